#pragma once

// The front-end bridge: stands in for the web views. One JSON object per line
// in each direction, so a script, a test or a real front end drives the
// program over standard input and output. Logs go to standard error while it
// runs.
//
// In (one per line):
//   {"id":N,"window":"main","cmd":"<command>","args":{...}}
//       optional: "origin" (page origin; default the app's own front end),
//       "headers" {name: value} with "body_base64" for a raw-bytes call
//       (then "args" is ignored); "window" may be null or absent.
//   {"id":N,"sim":"<verb>","args":{...}}       a person's action or a query
// Out:
//   {"id":N,"ok":<json>}  {"id":N,"ok_base64":"..."}  {"id":N,"err":<json>}
//   {"event":"<name>","target":<label or null>,"payload":<json>}   every emit
//   {"exit":<code>,"restart":<bool>}           last line, when the program ends
// An answer made item by item (a list of large records element by element,
// a large record member by member) is never held whole in memory: the same
// line, byte for byte, as the whole value would give. Its items are written
// to an unnamed file in the program's cache folder as they are made, while
// other lines (events, other answers) go out as usual; the finished line is
// then copied out, and lines that come during that copy wait for it in
// memory and follow it. A failure while the items are made answers
// {"id":N,"err":..} as usual. Without a cache folder (or when its file
// fails) the items are written to the line as they are made instead, every
// other line waiting behind it; a failure after the first item then closes
// the array or object and adds the failure:
// {"id":N,"ok":[...elements so far...],"err":<json>} or
// {"id":N,"ok":{...members so far...},"err":<json>}. A line with "err" is a
// failure, whatever else it holds. When the program ends while an answer's
// line is still being written, it waits for it (30 s) and then
// closes the line where it stands, every value open in it closed and
// "err":"the program ended before the answer was complete" added, so the
// line stays JSON (where it cannot be closed, it is ended and the failure
// follows as a plain {"id":N,"err":..} line). A reader that takes nothing
// for a few seconds past that is given up: the program ends without it.
// A line that is not a JSON object is answered {"id":<its id>,"err":"invalid bridge line: ..."},
// the id as for an over-long line below (null when none is found). A line is
// read with room in proportion to its length, up to the largest call the
// commands take. A line the program lacks the memory to read is answered
// {"id":<its id>,"err":"the program lacks the memory to read this call"}:
// it is never called invalid.
// A line longer than kMaxBridgeLineBytes is refused while it arrives (what
// follows the cap is read and dropped, never held or parsed):
// {"id":<its id when the envelope names one before the arguments, else null>,
//  "err":"invalid bridge line: longer than <cap> bytes"}.
// Lines are read strictly: at most 128 levels of nesting, the line's own
// object included (deeper is refused under the call's id); a key repeated in
// "args" refuses that call ("invalid args `{key}` for command `{cmd}`:
// duplicate field `{k}`"), elsewhere in the line the line. Output strings
// carry invalid UTF-8 as U+FFFD.
//
// Sim verbs (answers as above):
//   windows                      {"app":[...program windows...],"desktop":[...top-level windows...]}
//   monitors                     the monitors of the simulated desktop
//   tray                         [{"id","tooltip","title","has_icon","menu":[{"id","text","enabled"}|{"separator":true}]}]
//                                with "icon": {"width","height","rgba_base64"} when it has one
//   click_tray_item  {"id", "tray"?}              a menu pick (fails for unknown or disabled items)
//   click_tray_icon  {"tray"?, "kind"?: click|double_click|enter|move|leave,
//                     "button"?: left|right|middle, "state"?: up|down, "x"?, "y"?}
//                    (default: the icon in the primary monitor's notification area)
//   press_shortcut   {"shortcut":"Control+Alt+KeyR", "action"?: tap|press|release}   ok: whether a
//                    registered shortcut took it (tap = press then release)
//   move_pointer     {"x","y"}
//   input            {"x"?, "y"?, "keys"?: {"left"|"right"|"escape"|"control"|"left_control"|
//                    "right_control"|"windows": held}}   the pointer moves and buttons or keys stay
//                    held (true) or are let go (false); a modifier reads held under its generic and
//                    its sided code ("control" alone acts as the left Control key)
//   drag_window      {"label", "x", "y", "width"?, "height"?}   the user drags the window to the
//                    physical position (Moved) and, with a size, resizes it (Resized)
//   close_window     {"label"}    the title bar's close button (CloseRequested)
//   set_clipboard    {"text"}     another program copies text
//   read_clipboard                the clipboard's text
//   put_clipboard    {"formats":[{"format":"text"|"png"|"dib"|<registered name>,
//                     "text"|"base64"|"value" (32-bit)}]}   another program replaces the content;
//                    ok: the new sequence number
//   read_clipboard_formats        [{"format", "base64", "text"? (text format)}] in the order set
//   hold_clipboard   {"held"}     another program keeps the clipboard open (or lets it go)
//   fail_clipboard   {"step": allocate|lock|empty|set, "fail"?: true}   that step of a write fails
//   set_foreground   {"window": hwnd}   ok: whether that window came to the front
//   close_desktop_window {"window": hwnd}   the window goes away
//   input_journal                 synthetic key input so far: [{"key": virtual key, "up"}]
//   started_programs              argument vectors of the programs started
//   answer_dialog    {"confirmed": bool} or {"path": string|null}   answer for the next dialog
//   dialogs | notifications | opened_urls         what the program showed or opened (a message
//                                dialog adds "message_kind", "ok_label", "cancel_label")
//   updater_install_mode {"mode": "return"|"exit"}   "exit": an update install ends the process
//                                (exit code 0) once the package is in place, as an installer does
//   deep_link        {"args":[...]}   launch arguments handed over (links of the scheme are announced)
//   set_free_disk_space {"path", "bytes": N|null}   the volume holding `path` has N bytes free from now
//                    on (writes beyond them fail as on a full disk); null makes the query fail
//   hold_capture     {"ms"}       the screen capture's thread stalls for ms (1..60000): no new frame
//                    meanwhile; ok: {"held_threads": n}, 0 when no capture runs
//   hold_pump        {"ms"}       the same for the recording's encoder pump thread
//   unplug_camera    {"id"?}      the webcam with that symbolic link (the first one without an id)
//                    is unplugged: it leaves the camera list and an open stream fails its next read;
//                    ok: the camera's name
//   unplug_display   {"device_name"}   the display of that name is disconnected: it leaves the
//                    monitor list and a capture of it ends
//   hold_audio       {"device": "microphone"|"system", "ms"}   the default input (or output)
//                    device's buffers are held back for ms (at most kMaxAudioHoldMs), as when a busy
//                    machine starves its capture thread, then delivered at once with their own
//                    stamps; beyond the device's backlog the oldest are lost
//   system_sound     {"playing"}  the default output device plays (true, as at start) or plays
//                    nothing (false): its loopback then delivers no buffers at all
//   quit                          as the tray's quit: an exit request with code 0
// Standard input closing is a quit as well, once every call already sent has
// been answered (at most 30 s). Input is read only once the program is ready
// (its setup step has finished), as no web view can call before its window exists.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_cut.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

// The longest line a web view may send: the largest call is a camera track
// of at most 512 MiB in Base64, plus its envelope.
// The longest hold_audio a sim line may ask for.
inline constexpr std::uint64_t kMaxAudioHoldMs = 60000;
inline constexpr std::size_t kMaxBridgeLineBytes = (std::size_t{512} << 20) / 3 * 4 + 4 + (std::size_t{1} << 20);

// One input line's bytes in a block the allocator grows where it lies (a
// large block is remapped, not copied), so a line of hundreds of MB takes
// about its own size while it is read, never its old and new block at once.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { release(); }

    // False when there is no memory for the bytes (the line is unchanged).
    bool append(const char* bytes, std::size_t size);
    // Drops all but the first `size` bytes.
    void truncate(std::size_t size) { size_ = std::min(size, size_); }
    void clear() { size_ = 0; }
    // Gives back the block's room past its bytes.
    void shrink_to_fit();
    // Gives the block back.
    void release();
    std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class StdioBridge {
public:
    StdioBridge(AppHandle app, std::istream& in, std::ostream& out, std::size_t max_line_bytes = kMaxBridgeLineBytes);
    ~StdioBridge();
    StdioBridge(const StdioBridge&) = delete;
    StdioBridge& operator=(const StdioBridge&) = delete;

    // Forwards events and starts reading input on a thread of its own; lines
    // are delivered once `open_input` has been called.
    void start();
    // The program is ready for calls (its setup step has finished).
    void open_input();
    // Stops forwarding events and writes the closing line.
    void finish(int exit_code, bool restart);
    // One input line (the reader calls it; tests may too).
    void handle_line(std::string_view line);

private:
    // With `owned` (the line's own buffer), the line's bytes are given back
    // once it is parsed: a call's arguments may be hundreds of MB.
    void handle_line(std::string_view line, LineBuffer* owned);
    // Runs a parsed call (or answers why it cannot run).
    void take_call(core::json::OrderedValue parsed, std::optional<core::json::RepeatedKey> repeated);
    enum class LineRead { Line, TooLong, Starved, End };
    // The next line without its newline; past the cap only its start is kept.
    LineRead read_line(LineBuffer& line);
    // At least one byte of input (waiting for it), or 0 at its end.
    std::size_t read_some(char* buffer, std::size_t size);
    // Keys stay in the order written ("id" first). `answer`: the line
    // answers a call with a value, and may be cut short at the program's end.
    void write(const core::json::OrderedValue& message, bool answer = false);
    // A whole line, written now or after the streamed line that is open.
    void put_line(std::string line, bool answer = false);
    // {"id":..,"ok":<answer>} or {"id":..,"err":<answer>}, written without
    // copying the answer into a message first.
    void write_answer(const core::json::OrderedValue& id, std::string_view member,
                      const core::json::OrderedValue& answer);
    // The answer line of a call.
    void write_response(const core::json::OrderedValue& id, const std::string& command,
                        const InvokeResponse& response);
    // Writes a streamed answer item by item, pulling each from its source.
    void write_streamed(const core::json::OrderedValue& id, const std::string& cmd, const StreamedAnswer& answer);
    // Takes the output for one streamed line (waiting, bounded, for one
    // already open); false when it could not be had.
    bool open_streamed_line(std::unique_lock<std::mutex>& lock);
    // Writes one piece of the open streamed line; false when the line was
    // closed meanwhile (the program ended, the output failed).
    bool put_streamed(std::uint64_t line, std::string_view piece);
    // Ends the open streamed line with `ending` and writes the lines that
    // waited for it.
    void close_streamed_line(std::unique_lock<std::mutex>& lock, std::string_view ending);
    // The end of the open streamed line that fails it with `err_json`:
    // its values closed where they stand, or (where they cannot be) the line
    // ended and the failure answered on a line of its own.
    std::string failed_stream_ending(std::string_view err_json) const;

    // What writing a line's bytes came to.
    enum class Put { Done, Cut, Failed };
    // Writes `bytes` (the write mutex held). With `text` (the line so far),
    // stops where the line may be cut once the program's end is due and more
    // than `cut_above` bytes remain; fails when the output fails or nobody
    // has read it for too long past that end.
    Put emit(std::string_view bytes, core::json::TextInProgress* text, std::size_t cut_above);
    // A whole line (the write mutex held); an answer is cut short as above.
    void write_line_locked(std::string_view line, bool answer);
    void answer_sim(const core::json::OrderedValue& id, const std::string& verb, const nlohmann::json& args);
    nlohmann::json run_sim(const std::string& verb, const nlohmann::json& args);
    // The program is ending: the deadlines for lines still being written
    // start now (the first call sets them).
    void begin_end();
    // Waits, bounded, until every call delivered so far has been answered.
    void await_answers();

    AppHandle app_;
    std::istream& in_;
    std::ostream& out_;
    std::size_t max_line_bytes_;
    // Input read and not yet handed out (the reader's own).
    std::vector<char> pending_;
    std::size_t pending_begin_ = 0;
    std::size_t pending_end_ = 0;
    std::mutex write_mutex_;
    bool finished_ = false;
    // Standard output written directly (so a reader that stops reading
    // cannot hold a write past the program's end), or -1: through `out_`.
    int out_fd_ = -1;
    std::size_t out_slice_bytes_ = 64 * 1024;
    bool output_failed_ = false;
    // Once the program ends: from `cut_due_` lines still being written are
    // closed where they stand; from `give_up_` output nobody reads is
    // abandoned. Steady-clock nanoseconds, 0 while running.
    std::atomic<std::int64_t> cut_due_{0};
    std::atomic<std::int64_t> give_up_{0};
    // The streamed line being written (0: none), its text so far and its id,
    // and the lines that came while it was open, in order.
    std::uint64_t open_stream_ = 0;
    std::uint64_t next_stream_ = 1;
    core::json::TextInProgress stream_text_;
    std::string stream_id_text_;
    struct HeldLine {
        std::string text;
        bool answer = false;
    };
    std::vector<HeldLine> held_lines_;
    std::condition_variable stream_closed_;
    // Calls delivered and not yet answered, and whether input may be read.
    std::mutex flow_mutex_;
    std::condition_variable flow_changed_;
    std::size_t in_flight_ = 0;
    bool input_open_ = false;
    std::thread reader_;
};

}  // namespace zolmi::platform::framework
