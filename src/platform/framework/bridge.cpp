#include "platform/framework/bridge.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <new>

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/confined_dir.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/json.hpp"
#include "core/json_budget.hpp"
#include "core/json_detail.hpp"
#include "core/log.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/faults.hpp"
#include "platform/framework/plugins/deep_link.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/framework/plugins/updater.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/shell.hpp"

namespace zolmi::platform::framework {
namespace {

// How long a streamed answer waits for one still being written before it,
// and how long the closing line waits for one to end.
constexpr auto kStreamTurnWait = std::chrono::minutes(5);
constexpr auto kStreamEndWait = std::chrono::seconds(30);
// How long past that a reader that takes nothing is waited for.
constexpr auto kStalledReaderWait = std::chrono::seconds(5);

// How much of a spooled answer is copied to the output at a time.
constexpr std::size_t kSpoolCopyBytes = std::size_t{1} << 20;

// A streamed answer's text while it is made: an unnamed file in the program's
// cache folder (made under a fresh name and unlinked at once, so nothing is
// left behind), and how many bytes of whole items it holds.
struct Spool {
    explicit Spool(core::UniqueFd file) : fd(std::move(file)) {}

    core::UniqueFd fd;
    std::uint64_t bytes = 0;

    // Appends `separator` and the item; false when the file failed (a full
    // disk), and then the item counts as not written: only `bytes` are
    // ever read back.
    bool append(std::string_view separator, const AnswerText& item) {
        std::uint64_t added = separator.size();
        bool ok = core::write_all(fd.get(), separator).has_value();
        item.for_each_part([&](std::string_view part) {
            ok = ok && core::write_all(fd.get(), part).has_value();
            added += part.size();
        });
        if (!ok) return false;
        bytes += added;
        return true;
    }
};

// None when the cache folder cannot be had; the answer is then written to
// the output as it is made.
std::optional<Spool> open_spool(const AppHandle& app) noexcept try {
    auto cache = app.path().app_cache_dir();
    if (!cache) return std::nullopt;
    auto folder = core::ConfinedDir::open_or_create(*cache);
    if (!folder) return std::nullopt;
    const std::string name = "answer-" + core::new_uuid_v4_text() + ".spool";
    auto fd = folder->create_file(name, true);
    if (!fd) return std::nullopt;
    if (auto removed = folder->remove_file(name); !removed) {
        core::log::warn("zolmi_desktop_lib", "a spooled answer's file could not be removed",
                        {{"file", name}, {"error", removed.error().to_string()}});
    }
    return Spool{std::move(*fd)};
} catch (...) {
    return std::nullopt;  // out of memory: written as it is made
}

// A sim verb that cannot be carried out.
struct SimError {
    std::string message;
};

template <class T>
T& plugin_state(const AppHandle& app, const char* plugin) {
    auto state = app.try_state<T>();
    if (!state) throw SimError{fmt::format("the {} plug-in is not registered", plugin)};
    return *state;
}

void check(const core::Status& status) {
    if (!status) throw SimError{status.error().to_string()};
}

TrayIcon find_tray(const AppHandle& app, const nlohmann::json& args) {
    if (args.contains("tray")) {
        auto tray = app.tray_by_id(args.at("tray").get<std::string>());
        if (!tray) throw SimError{"no tray icon with that id"};
        return *tray;
    }
    auto trays = app.trays();
    if (trays.empty()) throw SimError{"the program has no tray icon"};
    return trays.front();
}

nlohmann::json windows_json(const AppHandle& app) {
    nlohmann::json own = nlohmann::json::array();
    for (const auto& w : app.windows()) {
        auto position = w.outer_position();
        auto size = w.outer_size();
        if (!position || !size) continue;  // destroyed meanwhile
        own.push_back({{"label", w.label()},
                       {"title", w.title().value_or("")},
                       {"visible", w.is_visible().value_or(false)},
                       {"focused", w.is_focused().value_or(false)},
                       {"minimized", w.is_minimized().value_or(false)},
                       {"always_on_top", w.is_always_on_top().value_or(false)},
                       {"x", position->x},
                       {"y", position->y},
                       {"width", size->width},
                       {"height", size->height},
                       {"scale_factor", w.scale_factor().value_or(1.0)},
                       {"hwnd", w.hwnd()}});
    }
    nlohmann::json desktop = nlohmann::json::array();
    auto foreground = app.desktop().foreground_window();
    for (const auto& w : app.desktop().windows()) {
        desktop.push_back({{"hwnd", w.handle},
                           {"title", w.title},
                           {"app_name", w.app_name},
                           {"process_id", w.process_id},
                           {"visible", w.visible},
                           {"minimized", w.minimized},
                           {"cloaked", w.cloaked},
                           {"foreground", foreground == w.handle},
                           {"exclude_from_capture", w.affinity == desktop::DisplayAffinity::exclude_from_capture},
                           {"x", w.rect.x},
                           {"y", w.rect.y},
                           {"width", w.rect.width},
                           {"height", w.rect.height}});
    }
    return {{"app", own}, {"desktop", desktop}};
}

nlohmann::json tray_json(const AppHandle& app) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& tray : app.trays()) {
        auto state = tray.snapshot();
        nlohmann::json menu = nlohmann::json::array();
        if (state.menu) {
            for (const auto& entry : state.menu->items()) {
                if (entry.separator) {
                    menu.push_back({{"separator", true}});
                } else {
                    menu.push_back({{"id", entry.id}, {"text", entry.text}, {"enabled", entry.enabled}});
                }
            }
        }
        list.push_back({{"id", state.id},
                        {"tooltip", state.tooltip ? nlohmann::json(*state.tooltip) : nlohmann::json()},
                        {"title", state.title ? nlohmann::json(*state.title) : nlohmann::json()},
                        {"has_icon", state.icon.has_value()},
                        {"menu", menu}});
        if (state.icon) {
            list.back()["icon"] = {{"width", state.icon->width},
                                   {"height", state.icon->height},
                                   {"rgba_base64", core::base64_encode(state.icon->rgba)}};
        }
    }
    return list;
}

// An integer argument of a sim verb within 32 bits; `fallback` when absent.
std::int32_t int_arg(const nlohmann::json& args, const char* key, std::optional<std::int32_t> fallback = {}) {
    if (!args.is_object() || !args.contains(key)) {
        if (fallback) return *fallback;
        throw SimError{fmt::format("invalid sim arguments: {} is missing", key)};
    }
    const auto& value = args.at(key);
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                                       : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                             value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(value.get<std::int64_t>());
        }
    }
    throw SimError{fmt::format("invalid sim arguments: {} must be a 32-bit integer", key)};
}

TrayIconEvent icon_event(const AppHandle& app, const nlohmann::json& args) {
    TrayIconEvent event;
    std::string kind = args.value("kind", "click");
    if (kind == "click") {
        event.kind = TrayIconEvent::Kind::Click;
    } else if (kind == "double_click") {
        event.kind = TrayIconEvent::Kind::DoubleClick;
    } else if (kind == "enter") {
        event.kind = TrayIconEvent::Kind::Enter;
    } else if (kind == "move") {
        event.kind = TrayIconEvent::Kind::Move;
    } else if (kind == "leave") {
        event.kind = TrayIconEvent::Kind::Leave;
    } else {
        throw SimError{"unknown tray icon event kind: " + kind};
    }
    std::string button = args.value("button", "left");
    event.button = button == "right" ? MouseButton::Right : button == "middle" ? MouseButton::Middle : MouseButton::Left;
    event.button_state = args.value("state", "up") == "down" ? MouseButtonState::Down : MouseButtonState::Up;
    // Without a pointer position: the icon's place in the notification area
    // of the primary monitor's taskbar.
    desktop::Rect icon{1788, 1048, 24, 24};
    if (auto primary = app.desktop().primary_monitor()) icon = desktop::notification_icon_rect(*primary);
    event.position = {int_arg(args, "x", icon.x + icon.width / 2), int_arg(args, "y", icon.y + icon.height / 2)};
    event.rect_position = {event.position.x - 12, event.position.y - 12};
    event.rect_size = {24, 24};
    return event;
}

// A clipboard format named as the sim verbs name it: "text", "dib", "png"
// (the registered name "PNG") or any other registered name.
std::uint32_t sim_clipboard_format(desktop::Clipboard& clipboard, const std::string& name) {
    if (name == "text") return desktop::kFormatUnicodeText;
    if (name == "dib") return desktop::kFormatDib;
    auto format = clipboard.register_format(name == "png" ? "PNG" : name);
    if (!format) throw SimError{format.error().to_string()};
    return *format;
}

desktop::Bytes sim_format_bytes(const nlohmann::json& item) {
    if (item.contains("text")) return desktop::encode_clipboard_text(item.at("text").get<std::string>());
    if (item.contains("value")) {
        const auto value = item.at("value").get<std::uint32_t>();
        return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    }
    auto bytes = core::base64_decode(item.at("base64").get<std::string>());
    if (!bytes) throw SimError{"invalid sim arguments: " + bytes.error().to_string()};
    return std::move(*bytes);
}

std::string sim_format_name(desktop::Clipboard& clipboard, std::uint32_t format) {
    if (format == desktop::kFormatUnicodeText) return "text";
    if (format == desktop::kFormatDib) return "dib";
    auto name = clipboard.format_name(format);
    if (!name) return std::to_string(format);
    return *name == "PNG" ? "png" : *name;
}

desktop::ClipboardFault sim_clipboard_fault(const std::string& step) {
    if (step == "allocate") return desktop::ClipboardFault::allocate;
    if (step == "lock") return desktop::ClipboardFault::lock;
    if (step == "empty") return desktop::ClipboardFault::empty;
    if (step == "set") return desktop::ClipboardFault::set;
    throw SimError{"unknown clipboard step: " + step};
}

std::uint64_t sim_window(const nlohmann::json& args) { return args.at("window").get<std::uint64_t>(); }

// What of an over-long line is kept: enough for the envelope ("id", "cmd")
// that comes before the arguments.
constexpr std::size_t kOverlongPrefixBytes = 64 * 1024;

// The "id" of an object whose text is cut short: a SAX pass over the prefix
// that notes a scalar "id" member at the top level and stops at the cut.
// Null when there is none, when it is repeated, or when it is not a scalar.
class EnvelopeId : public nlohmann::json_sax<nlohmann::json> {
public:
    nlohmann::json id() const { return repeated_ ? nlohmann::json() : id_; }

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(v); }
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        at_id_ = depth_ == 1 && k == "id";
        if (at_id_ && seen_) repeated_ = true;
        if (at_id_) seen_ = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value(nlohmann::json v) {
        if (at_id_ && depth_ == 1) id_ = std::move(v);
        at_id_ = false;
        return true;
    }
    bool open() {
        at_id_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    nlohmann::json id_;
    std::size_t depth_ = 0;
    bool at_id_ = false;
    bool seen_ = false;
    bool repeated_ = false;
};

nlohmann::json overlong_line_id(std::string_view prefix) {
    EnvelopeId reader;
    try {
        nlohmann::json::sax_parse(prefix, &reader);
    } catch (const std::exception&) {
        return nullptr;
    }
    return reader.id();
}

// What parsing one line may cost: room for the largest call the commands
// take (a camera track of up to 512 MiB as one Base64 string; a studio
// project of millions of values), in proportion to the line, so a short
// line never gets the room of a long one.
core::json::Budget line_budget(std::size_t text_bytes) {
    constexpr std::size_t kTreeBytesPerTextByte = 64;
    constexpr std::size_t kSmallLineBytes = std::size_t{64} << 10;
    constexpr std::size_t kMostTreeBytes = 2 * kMaxBridgeLineBytes;
    const std::size_t tree = text_bytes > (kMostTreeBytes - kSmallLineBytes) / kTreeBytesPerTextByte
                                 ? kMostTreeBytes
                                 : text_bytes * kTreeBytesPerTextByte + kSmallLineBytes;
    return core::json::Budget{.max_nodes = text_bytes + 1, .max_bytes = tree};
}

// Where the value of the top-level "args" member lies in a line, found by a
// pass that follows strings and brackets only (the parser checks the rest).
struct ArgsSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<ArgsSpan> find_args_span(std::string_view line) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t string_begin = 0;
    std::string_view last_key;      // the last string closed at depth 1
    bool key_then_colon = false;    // that string was followed by ':'
    std::optional<std::size_t> begin;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (depth == 1) last_key = line.substr(string_begin, i - string_begin);
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                string_begin = i + 1;
                break;
            case ':':
                key_then_colon = depth == 1 && last_key == "args";
                break;
            case '{':
            case '[':
                if (depth == 1 && key_then_colon && !begin) begin = i;
                ++depth;
                break;
            case '}':
            case ']':
                if (depth == 0) return std::nullopt;
                --depth;
                if (depth == 1 && begin) return ArgsSpan{*begin, i + 1};
                break;
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                break;
            default:
                if (depth == 1) key_then_colon = false;
                break;
        }
        if (c == ',' && depth == 1) key_then_colon = false;
    }
    return std::nullopt;
}

// A line one level deeper than the reader takes, because the envelope adds
// its own level to the arguments: the arguments and the envelope are read
// apart and put together again, so a call may carry arguments nested as
// deep as the reader allows.
core::Result<core::json::OrderedValue> parse_args_apart(std::string_view line, std::optional<core::json::RepeatedKey>& repeated) {
    const auto span = find_args_span(line);
    if (!span) return core::fail("no arguments to read apart");
    std::optional<core::json::RepeatedKey> in_args;
    const std::string_view args_text = line.substr(span->begin, span->end - span->begin);
    auto args = core::json::parse_noting_repeats(args_text, in_args, line_budget(args_text.size()));
    if (!args) return core::fail(std::move(args.error()));
    std::string envelope_text;
    envelope_text.reserve(line.size() - args_text.size() + 2);
    envelope_text.append(line.substr(0, span->begin)).append("{}").append(line.substr(span->end));
    auto envelope = core::json::parse_noting_repeats(envelope_text, repeated, line_budget(envelope_text.size()));
    if (!envelope) return core::fail(std::move(envelope.error()));
    if (!envelope->is_object() || !envelope->contains("args")) return core::fail("not a JSON object");
    (*envelope)["args"] = std::move(*args);
    if (!repeated && in_args) {
        in_args->path.insert(in_args->path.begin(), "args");
        repeated = std::move(in_args);
    }
    return envelope;
}

}  // namespace

std::size_t StdioBridge::read_some(char* buffer, std::size_t size) {
    if (&in_ == &std::cin) {
        // Straight from the descriptor in large pieces: the synchronised
        // stream takes about 100 ns a byte, which a camera track's line of
        // hundreds of MB turns into minutes.
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, size);
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }
    const int first = in_.get();
    if (first == std::char_traits<char>::eof()) return 0;
    buffer[0] = static_cast<char>(first);
    const std::streamsize more = in_.readsome(buffer + 1, static_cast<std::streamsize>(size - 1));
    return 1 + static_cast<std::size_t>(std::max<std::streamsize>(0, more));
}

bool LineBuffer::append(const char* bytes, std::size_t size) {
    if (size == 0) return true;
    if (size > capacity_ - size_) {
        const std::size_t need = size_ + size;
        // A quarter more each time: a large block grows in place or is
        // remapped, so the slack matters more than the number of steps.
        const std::size_t grown = std::max({need, capacity_ + capacity_ / 4, std::size_t{64} << 10});
        auto* more = static_cast<char*>(std::realloc(data_, grown));
        if (more == nullptr) {
            more = static_cast<char*>(std::realloc(data_, need));
            if (more == nullptr) return false;
            capacity_ = need;
        } else {
            capacity_ = grown;
        }
        data_ = more;
    }
    std::memcpy(data_ + size_, bytes, size);
    size_ += size;
    return true;
}

void LineBuffer::shrink_to_fit() {
    if (data_ == nullptr || capacity_ == size_ || size_ == 0) return;
    if (auto* fitted = static_cast<char*>(std::realloc(data_, size_))) {
        data_ = fitted;
        capacity_ = size_;
    }
}

void LineBuffer::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

StdioBridge::LineRead StdioBridge::read_line(LineBuffer& line) {
    line.clear();
    bool overlong = false;
    bool starved = false;
    for (;;) {
        if (pending_begin_ == pending_end_) {
            if (pending_.empty()) pending_.resize(64 * 1024);
            const std::size_t got = read_some(pending_.data(), pending_.size());
            if (got == 0) {
                if (starved) return LineRead::Starved;
                if (overlong) return LineRead::TooLong;
                line.shrink_to_fit();
                return line.empty() ? LineRead::End : LineRead::Line;
            }
            pending_begin_ = 0;
            pending_end_ = got;
        }
        const char* start = pending_.data() + pending_begin_;
        const std::size_t available = pending_end_ - pending_begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - start) : available;
        if (!overlong && line.size() + take > max_line_bytes_) {
            overlong = true;
            line.truncate(kOverlongPrefixBytes);
        }
        bool kept = true;
        if (!overlong) {
            kept = line.append(start, take);
        } else if (line.size() < kOverlongPrefixBytes) {
            kept = line.append(start, std::min(take, kOverlongPrefixBytes - line.size()));
        }
        if (!kept) {
            // No room to hold the line: the rest of it is dropped as it
            // comes, and the call is told the program lacks the memory.
            overlong = true;
            starved = true;
            line.truncate(kOverlongPrefixBytes);
        }
        pending_begin_ += take + (newline != nullptr ? 1 : 0);
        if (newline != nullptr) {
            if (starved) return LineRead::Starved;
            if (overlong) return LineRead::TooLong;
            // The room grown past the line is not kept while it is handled.
            line.shrink_to_fit();
            return LineRead::Line;
        }
    }
}

StdioBridge::StdioBridge(AppHandle app, std::istream& in, std::ostream& out, std::size_t max_line_bytes)
    : app_(std::move(app)), in_(in), out_(out), max_line_bytes_(max_line_bytes) {
    if (&out_ == &std::cout) {
        std::cout.flush();
        out_fd_ = STDOUT_FILENO;
        // A pipe, a terminal or a socket that polls writable takes PIPE_BUF
        // bytes without blocking; a file never blocks for long.
        struct stat info {};
        out_slice_bytes_ = ::fstat(out_fd_, &info) == 0 && S_ISREG(info.st_mode) ? kSpoolCopyBytes : PIPE_BUF;
    }
}

StdioBridge::~StdioBridge() {
    app_.set_event_observer(nullptr);
    // The reader blocks on input that may never end; the process exits around it.
    if (reader_.joinable()) reader_.detach();
}

void StdioBridge::start() {
    app_.set_event_observer([this](const EmittedEvent& event) {
        write({{"event", event.name},
               {"target", event.target ? nlohmann::json(*event.target) : nlohmann::json()},
               {"payload", event.payload}});
    });
    reader_ = std::thread([this] {
        {
            std::unique_lock lock(flow_mutex_);
            flow_changed_.wait(lock, [this] { return input_open_; });
        }
        LineBuffer line;
        for (;;) {
            const LineRead read = read_line(line);
            if (read == LineRead::End) break;
            if (read == LineRead::Starved) {
                write({{"id", overlong_line_id(line.view())},
                       {"err", "the program lacks the memory to read this call"}});
            } else if (read == LineRead::TooLong) {
                // Refused as it arrived: never held whole, never parsed.
                write({{"id", overlong_line_id(line.view())},
                       {"err", fmt::format("invalid bridge line: longer than {} bytes", max_line_bytes_)}});
            } else if (!line.empty()) {
                handle_line(line.view(), &line);
            }
            // A large call's buffer is not kept for the lines after it.
            if (line.capacity() > kOverlongPrefixBytes) line.release();
        }
        // Standard input closed: the same as the tray's quit, once the calls
        // already sent have their answers.
        await_answers();
        begin_end();
        app_.exit(0);
    });
}

void StdioBridge::open_input() {
    {
        std::lock_guard lock(flow_mutex_);
        input_open_ = true;
    }
    flow_changed_.notify_all();
}

void StdioBridge::await_answers() {
    constexpr auto kAnswerWait = std::chrono::seconds(30);
    std::unique_lock lock(flow_mutex_);
    if (!flow_changed_.wait_for(lock, kAnswerWait, [this] { return in_flight_ == 0; })) {
        core::log::warn("zolmi_desktop_lib", "input ended with calls still unanswered",
                        {{"calls", in_flight_}});
    }
}

namespace {

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point steady_at(std::int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

constexpr std::string_view kCutShortErr = R"("the program ended before the answer was complete")";

// Where an answer line may be cut: inside its value (never in the envelope,
// whose id must stay whole), between two of its values, `next` following.
bool may_cut(const core::json::TextInProgress& text, std::string_view next = {}) {
    return text.depth() >= 2 && text.closable_before(next);
}

// The line's values closed where they stand and the failure added to it.
std::string cut_ending(const core::json::TextInProgress& text, std::string_view err_json) {
    std::string out = text.closing(1);
    out += text.holds_values(1) ? ",\"err\":" : "\"err\":";
    out += err_json;
    out += '}';
    return out;
}

}  // namespace

void StdioBridge::begin_end() {
    const std::int64_t cut_due = steady_now_ns() + std::chrono::nanoseconds(kStreamEndWait).count();
    const std::int64_t give_up = cut_due + std::chrono::nanoseconds(kStalledReaderWait).count();
    std::int64_t unset = 0;
    cut_due_.compare_exchange_strong(unset, cut_due);
    unset = 0;
    give_up_.compare_exchange_strong(unset, give_up);
}

void StdioBridge::finish(int exit_code, bool restart) {
    app_.set_event_observer(nullptr);
    const std::string exit_line =
        core::json::to_text(core::json::OrderedValue{{"exit", exit_code}, {"restart", restart}});
    // Lines still being written get a while to end; past it they are closed
    // where they stand (still JSON), and a reader that takes nothing more for
    // a while after that is given up, so the end never waits on it unbounded.
    begin_end();
    // A writer holding the output lets go by the give-up time at the latest.
    std::unique_lock lock(write_mutex_);
    if (finished_) return;
    if (open_stream_ != 0) {
        // The streamed line's writer cuts it once due; one busy making its
        // next item (between items, where the line can be closed) is cut here.
        const auto ended = [this] { return open_stream_ == 0 || finished_; };
        if (!stream_closed_.wait_until(lock, steady_at(cut_due_.load()), ended)) {
            if (may_cut(stream_text_)) {
                close_streamed_line(lock, cut_ending(stream_text_, kCutShortErr));
            } else if (!stream_closed_.wait_until(lock, steady_at(give_up_.load()), ended)) {
                close_streamed_line(lock, failed_stream_ending(kCutShortErr));
            }
        }
    }
    if (finished_) return;
    finished_ = true;
    write_line_locked(exit_line, false);
    stream_closed_.notify_all();
}

StdioBridge::Put StdioBridge::emit(std::string_view bytes, core::json::TextInProgress* text, std::size_t cut_above) {
    while (!bytes.empty()) {
        if (output_failed_) return Put::Failed;
        const std::int64_t now = steady_now_ns();
        std::size_t take = std::min(bytes.size(), out_slice_bytes_);
        const std::int64_t cut_due = cut_due_.load();
        if (text != nullptr && cut_due != 0 && now >= cut_due && bytes.size() > cut_above) {
            if (may_cut(*text, bytes)) return Put::Cut;
            // Only as far as the next point where it can be cut.
            take = std::max<std::size_t>(1, std::min(take, text->bytes_to_closable(bytes.substr(0, take))));
        }
        const std::int64_t give_up = give_up_.load();
        if (give_up != 0 && now >= give_up) {
            output_failed_ = true;
            core::log::warn("zolmi_desktop_lib", "the front end stopped reading; its output is abandoned",
                            {{"bytes_left", bytes.size()}});
            return Put::Failed;
        }
        std::size_t wrote = 0;
        if (out_fd_ >= 0) {
            pollfd ready{.fd = out_fd_, .events = POLLOUT, .revents = 0};
            const int polled = ::poll(&ready, 1, 100);
            if (polled < 0 && errno != EINTR) {
                output_failed_ = true;
                return Put::Failed;
            }
            if (polled <= 0) continue;
            if ((ready.revents & POLLOUT) == 0) {
                output_failed_ = true;  // the reader is gone
                return Put::Failed;
            }
            const ssize_t count = ::write(out_fd_, bytes.data(), take);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                output_failed_ = true;
                return Put::Failed;
            }
            wrote = static_cast<std::size_t>(count);
        } else {
            out_.write(bytes.data(), static_cast<std::streamsize>(take));
            if (!out_.good()) {
                output_failed_ = true;
                return Put::Failed;
            }
            wrote = take;
        }
        if (text != nullptr) text->feed(bytes.substr(0, wrote));
        bytes.remove_prefix(wrote);
    }
    return Put::Done;
}

void StdioBridge::write_line_locked(std::string_view line, bool answer) {
    if (output_failed_) return;
    // A line with less than this left is finished rather than cut.
    constexpr std::size_t kCutAbove = std::size_t{1} << 20;
    std::optional<core::json::TextInProgress> text;
    if (answer) text.emplace();
    const Put put = emit(line, text ? &*text : nullptr, kCutAbove);
    if (put == Put::Cut && emit(cut_ending(*text, kCutShortErr), nullptr, 0) != Put::Done) return;
    if (put != Put::Failed) emit("\n", nullptr, 0);
    if (out_fd_ < 0) out_.flush();
}

void StdioBridge::write(const core::json::OrderedValue& message, bool answer) {
    // The project's writer: keys as built, invalid UTF-8 replaced, never throws
    // on the content.
    put_line(core::json::to_text(message), answer);
}

void StdioBridge::put_line(std::string line, bool answer) {
    std::lock_guard lock(write_mutex_);
    if (finished_) return;
    if (open_stream_ != 0) {
        // A streamed answer's line is open: this line follows it.
        held_lines_.push_back({std::move(line), answer});
        return;
    }
    write_line_locked(line, answer);
}

bool StdioBridge::open_streamed_line(std::unique_lock<std::mutex>& lock) {
    if (!stream_closed_.wait_for(lock, kStreamTurnWait, [this] { return open_stream_ == 0 || finished_; })) {
        return false;
    }
    if (finished_) return false;
    open_stream_ = next_stream_++;
    return true;
}

void StdioBridge::write_answer(const core::json::OrderedValue& id, std::string_view member,
                               const core::json::OrderedValue& answer) {
    // The same text as write() gives the message {"id":..,member:answer}.
    std::string line = "{\"id\":";
    line += core::json::to_text(id);
    line += ",\"";
    line += member;
    line += "\":";
    line += core::json::to_text(answer);
    line += '}';
    put_line(std::move(line), member == "ok");
}

std::string StdioBridge::failed_stream_ending(std::string_view err_json) const {
    if (may_cut(stream_text_)) return cut_ending(stream_text_, err_json);
    std::string out = "\n{\"id\":";
    out += stream_id_text_;
    out += ",\"err\":";
    out += err_json;
    out += '}';
    return out;
}

bool StdioBridge::put_streamed(std::uint64_t line, std::string_view piece) {
    std::unique_lock lock(write_mutex_);
    if (open_stream_ != line) return false;  // closed by the program's end
    const Put put = emit(piece, &stream_text_, 0);
    if (out_fd_ < 0) out_.flush();
    if (put == Put::Done) return true;
    // Cut short at the program's end, or nobody reads the output any more:
    // making the rest would be wasted.
    close_streamed_line(lock, put == Put::Cut ? cut_ending(stream_text_, kCutShortErr) : std::string());
    return false;
}

void StdioBridge::close_streamed_line(std::unique_lock<std::mutex>& lock, std::string_view ending) {
    (void)lock;  // held by the caller
    if (emit(ending, nullptr, 0) == Put::Done) emit("\n", nullptr, 0);
    open_stream_ = 0;
    std::vector<HeldLine> held;
    held.swap(held_lines_);
    for (const HeldLine& line : held) write_line_locked(line.text, line.answer);
    if (out_fd_ < 0) out_.flush();
    stream_closed_.notify_all();
}

void StdioBridge::write_streamed(const core::json::OrderedValue& id, const std::string& cmd,
                                 const StreamedAnswer& answer) {
    const bool object = answer.shape == StreamedAnswer::Shape::Object;
    // The failure text, once there is one; a fixed text when even that
    // cannot be made, so a failure is never lost.
    bool failed = false;
    std::string failure;
    const auto fail_with = [&](const auto& make_text) {
        failed = true;
        try {
            failure = make_text();
        } catch (...) {
            failure = "Command failed: out of memory";
        }
    };
    // The next item, checked to be one line.
    const auto next = [&]() -> std::optional<AnswerText> {
        try {
            auto item = answer.items();
            if (item && !item->one_line()) {
                fail_with([&] {
                    return fmt::format("Command {} failed: an answer {} is not one line of JSON", cmd,
                                       object ? "member" : "element");
                });
                return std::nullopt;
            }
            return item;
        } catch (const std::exception& e) {
            fail_with([&] { return fmt::format("Command {} failed: {}", cmd, e.what()); });
        } catch (...) {
            fail_with([&] { return fmt::format("Command {} failed", cmd); });
        }
        return std::nullopt;
    };
    // The first item is made before anything is written, so a failure that
    // comes at once is an ordinary rejection.
    std::optional<AnswerText> item = next();
    if (failed) {
        write({{"id", id}, {"err", failure}});
        return;
    }
    // The items go to a spool file first: the output stays free for events
    // and other answers while they are made, and a failure on the way is an
    // ordinary rejection. The output waits only while the finished text is
    // copied. Should the file fail, what it holds and the rest are written
    // as they come.
    bool first = true;
    std::optional<Spool> spool = open_spool(app_);
    if (spool) {
        while (item && spool->append(first ? "" : ",", *item)) {
            first = false;
            item.reset();  // released before the next one is made
            item = next();
        }
        if (failed) {
            write({{"id", id}, {"err", failure}});
            return;
        }
    }
    const std::string head = "{\"id\":" + core::json::to_text(id) + (object ? ",\"ok\":{" : ",\"ok\":[");
    std::uint64_t line = 0;
    {
        std::unique_lock lock(write_mutex_);
        if (!open_streamed_line(lock)) {
            const bool ended = finished_;
            lock.unlock();
            if (!ended) {
                write({{"id", id},
                       {"err", fmt::format("Command {} failed: another answer is still being written", cmd)}});
            }
            return;
        }
        line = open_stream_;
        stream_text_ = core::json::TextInProgress();
        stream_id_text_ = core::json::to_text(id);
        if (emit(head, &stream_text_, SIZE_MAX) != Put::Done) {
            close_streamed_line(lock, std::string());
            return;
        }
    }
    // From here on the line is closed whatever happens, with the failure if
    // there was one, and the lines held behind it are written.
    struct Closer {
        StdioBridge* bridge;
        std::uint64_t line;
        bool object;
        const bool& failed;
        const std::string& failure;
        ~Closer() {
            std::unique_lock lock(bridge->write_mutex_);
            if (bridge->open_stream_ != line) return;
            // Items end whole (or the line was cut), so the line is closed
            // between two of them.
            std::string_view ending = object ? std::string_view("}}") : std::string_view("]}");
            if (failed) {
                ending = object ? std::string_view(R"(},"err":"Command failed: out of memory"})")
                                : std::string_view(R"(],"err":"Command failed: out of memory"})");
            }
            std::string built;
            try {
                if (failed) built = bridge->failed_stream_ending(core::json::to_text(core::json::OrderedValue(failure)));
                if (!built.empty()) ending = built;
            } catch (...) {
                // The fixed text above stands.
            }
            bridge->close_streamed_line(lock, ending);
        }
    } closer{this, line, object, failed, failure};
    // The spooled items, copied into the line a piece at a time (read back
    // before the output is taken).
    const auto copy_spooled = [&]() {
        if (!spool || spool->bytes == 0) return true;
        std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolCopyBytes, spool->bytes)));
        std::uint64_t copied = 0;
        while (copied < spool->bytes) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), spool->bytes - copied));
            const ssize_t count = ::pread(spool->fd.get(), chunk.data(), want, static_cast<off_t>(copied));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw std::runtime_error("its spooled answer could not be read back");
            if (!put_streamed(line, std::string_view(chunk.data(), static_cast<std::size_t>(count)))) return false;
            copied += static_cast<std::uint64_t>(count);
        }
        return true;
    };
    try {
        if (!copy_spooled()) return;
    } catch (const std::exception& e) {
        fail_with([&] { return fmt::format("Command {} failed: {}", cmd, e.what()); });
        return;
    }
    for (; item; first = false) {
        if (!first && !put_streamed(line, ",")) return;
        bool put = true;
        item->for_each_part([&](std::string_view part) { put = put && put_streamed(line, part); });
        if (!put) return;
        item.reset();  // released before the next one is made
        item = next();
    }
}

void StdioBridge::handle_line(std::string_view line) { handle_line(line, nullptr); }

void StdioBridge::handle_line(std::string_view line, LineBuffer* owned) {
    // The id the line names, for a refusal once its bytes are given back.
    nlohmann::json line_id;
    try {
        line_id = overlong_line_id(line.substr(0, kOverlongPrefixBytes));
    } catch (const std::bad_alloc&) {
    }
    const auto lacks_memory = [&] {
        // The line may well be valid: it is the program that lacks the room.
        try {
            write({{"id", line_id}, {"err", "the program lacks the memory to read this call"}});
        } catch (...) {
        }
    };
    std::optional<core::Result<core::json::OrderedValue>> parsed_line;
    std::optional<core::json::RepeatedKey> repeated;
    try {
        // The strict reader (nesting limit, exact numbers); a repeated key is
        // noted rather than fatal so that the call it lies in can be refused
        // under its own id.
        parsed_line.emplace(core::json::parse_noting_repeats(line, repeated, line_budget(line.size())));
        auto& parsed = *parsed_line;
        if (!parsed && parsed.error().to_string().starts_with("recursion limit exceeded")) {
            std::optional<core::json::RepeatedKey> repeated_apart;
            if (auto apart = parse_args_apart(line, repeated_apart)) {
                parsed = std::move(apart);
                repeated = std::move(repeated_apart);
            }
        }
    } catch (const std::bad_alloc&) {
        return lacks_memory();
    }
    // Parsed once; the text is not needed any more.
    if (owned != nullptr) owned->release();
    auto& parsed = *parsed_line;
    if (!parsed || !parsed->is_object()) {
        // Refused under the call's own id where the line names one before
        // whatever made it unreadable, so the caller is not left waiting.
        if (!parsed && core::json::is_out_of_memory(parsed.error())) return lacks_memory();
        const std::string reason = parsed ? "not a JSON object" : parsed.error().to_string();
        write({{"id", line_id}, {"err", "invalid bridge line: " + reason}});
        return;
    }
    try {
        take_call(std::move(*parsed), std::move(repeated));
    } catch (const std::bad_alloc&) {
        // Out of memory while the call was taken apart: it never ran.
        lacks_memory();
    }
}

void StdioBridge::take_call(core::json::OrderedValue parsed, std::optional<core::json::RepeatedKey> repeated) {
    // Whatever is still held when this ends, an allocation failure included,
    // is let go of without the JSON library allocating.
    const core::json::DismantleOnExit parsed_gone(parsed);
    core::json::OrderedValue& message = parsed;
    auto member = [&message](const char* key) -> core::json::OrderedValue* {
        auto it = message.find(key);
        return it == message.end() ? nullptr : &*it;
    };
    core::json::OrderedValue id = member("id") ? *member("id") : core::json::OrderedValue();
    if (repeated && (repeated->path.empty() || repeated->path.front() != "args")) {
        // In the envelope itself: which "id" to answer is not known.
        if (repeated->path.empty() && repeated->key == "id") id = nullptr;
        write({{"id", id}, {"err", fmt::format("invalid bridge line: duplicate field `{}`", repeated->key)}});
        return;
    }
    std::optional<ArgsFault> fault;
    if (repeated) {
        std::string key = repeated->path.size() > 1 ? repeated->path[1] : repeated->key;
        fault = ArgsFault{std::move(key), fmt::format("duplicate field `{}`", repeated->key)};
    }
    // Moved out, not copied: a call's arguments may be hundreds of MB.
    core::json::OrderedValue args = member("args") ? std::move(*member("args")) : core::json::OrderedValue::object();
    const core::json::DismantleOnExit args_gone(args);
    if (const auto* sim = member("sim")) {
        if (!sim->is_string()) {
            write({{"id", id}, {"err", "invalid bridge line: sim must be a string"}});
            return;
        }
        if (fault) {
            write({{"id", id}, {"err", "invalid sim arguments: " + fault->reason}});
            return;
        }
        answer_sim(id, sim->get<std::string>(), nlohmann::json(args));
        return;
    }
    const auto* cmd = member("cmd");
    if (cmd == nullptr || !cmd->is_string()) {
        write({{"id", id}, {"err", "invalid bridge line: needs cmd or sim"}});
        return;
    }
    InvokeRequest request;
    struct ArgsGone {
        InvokeRequest& request;
        ~ArgsGone() {
            if (request.ordered_args) core::json::dismantle(*request.ordered_args);
        }
    } request_args_gone{request};
    request.cmd = cmd->get<std::string>();
    if (const auto* window = member("window"); window && window->is_string()) {
        request.window_label = window->get<std::string>();
    }
    if (const auto* origin = member("origin"); origin && origin->is_string()) request.origin = origin->get<std::string>();
    if (const auto* body = member("body_base64")) {
        RawBody raw;
        auto bytes = body->is_string() ? core::base64_decode(body->get<std::string>())
                                       : core::Result<std::vector<std::uint8_t>>(core::fail("body_base64 must be a string"));
        if (!bytes) {
            write({{"id", id}, {"err", "invalid bridge line: " + bytes.error().to_string()}});
            return;
        }
        raw.bytes = std::move(*bytes);
        if (const auto* headers = member("headers"); headers && headers->is_object()) {
            for (const auto& [name, value] : headers->items()) {
                if (!value.is_string()) continue;
                std::string key = name;
                for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                raw.headers[key] = value.get<std::string>();
            }
        }
        request.body = std::move(raw);
    } else {
        // The payload commands read is made from these when first asked for.
        request.ordered_args = std::move(args);
        request.args_fault = std::move(fault);
    }
    {
        std::lock_guard lock(flow_mutex_);
        ++in_flight_;
    }
    request.takes_streamed_answers = true;
    const std::string command = request.cmd;
    app_.invoke(std::move(request), [this, id, command](InvokeResponse response) {
        struct Answered {
            StdioBridge* bridge;
            ~Answered() {
                // Told under the lock: a waiter that sees the last answer
                // can return (and the bridge go) only after this thread has
                // let go of it.
                std::lock_guard lock(bridge->flow_mutex_);
                --bridge->in_flight_;
                bridge->flow_changed_.notify_all();
            }
        } answered{this};
        try {
            write_response(id, command, response);
        } catch (...) {
            // Out of memory while making the line: the call still gets one
            // that says it failed (a streamed answer reports its own).
            try {
                if (response.kind != InvokeResponse::Kind::Streamed) {
                    write_answer(id, "err", "Command failed: out of memory");
                }
            } catch (...) {
            }
        }
    });
}

void StdioBridge::write_response(const core::json::OrderedValue& id, const std::string& command,
                                 const InvokeResponse& response) {
    switch (response.kind) {
        case InvokeResponse::Kind::Json:
            write_answer(id, "ok", response.value);
            return;
        case InvokeResponse::Kind::Raw:
            write({{"id", id}, {"ok_base64", core::base64_encode(response.bytes)}}, true);
            return;
        case InvokeResponse::Kind::Rejected:
            write_answer(id, "err", response.value);
            return;
        case InvokeResponse::Kind::Streamed:
            write_streamed(id, command, response.streamed);
            return;
    }
}

void StdioBridge::answer_sim(const core::json::OrderedValue& id, const std::string& verb,
                             const nlohmann::json& args) {
    // On the main thread, in order with the commands before it.
    auto posted = app_.run_on_main_thread([this, id, verb, args] {
        try {
            write({{"id", id}, {"ok", run_sim(verb, args)}}, true);
        } catch (const SimError& e) {
            write({{"id", id}, {"err", e.message}});
        } catch (const nlohmann::json::exception& e) {
            write({{"id", id}, {"err", std::string("invalid sim arguments: ") + e.what()}});
        } catch (const std::exception& e) {
            write({{"id", id}, {"err", std::string("sim failed: ") + e.what()}});
        }
    });
    if (!posted) write({{"id", id}, {"err", posted.error().to_string()}});
}

nlohmann::json StdioBridge::run_sim(const std::string& verb, const nlohmann::json& args) {
    if (verb == "windows") return windows_json(app_);
    if (verb == "monitors") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& m : app_.desktop().monitors()) {
            list.push_back({{"device_name", m.device_name},
                            {"friendly_name", m.friendly_name},
                            {"x", m.bounds.x},
                            {"y", m.bounds.y},
                            {"width", m.bounds.width},
                            {"height", m.bounds.height},
                            {"scale", m.scale},
                            {"primary", m.primary}});
        }
        return list;
    }
    if (verb == "tray") return tray_json(app_);
    if (verb == "click_tray_item") {
        check(find_tray(app_, args).click_menu_item(args.at("id").get<std::string>()));
        return nullptr;
    }
    if (verb == "click_tray_icon") {
        check(find_tray(app_, args).send_icon_event(icon_event(app_, args)));
        return nullptr;
    }
    if (verb == "press_shortcut") {
        auto& shortcuts = plugin_state<GlobalShortcuts>(app_, "global-shortcut");
        auto shortcut = parse_shortcut(args.at("shortcut").get<std::string>());
        if (!shortcut) throw SimError{shortcut.error().to_string()};
        std::string action = args.value("action", "tap");
        if (action == "press") return shortcuts.press(*shortcut);
        if (action == "release") return shortcuts.release(*shortcut);
        bool taken = shortcuts.press(*shortcut);
        shortcuts.release(*shortcut);
        return taken;
    }
    if (verb == "move_pointer") {
        app_.desktop().set_cursor_position({int_arg(args, "x"), int_arg(args, "y")});
        return nullptr;
    }
    if (verb == "input") {
        // A person's hands: the pointer moves, then named buttons and keys are
        // held (true) or let go (false) until the next "input".
        auto& desk = app_.desktop();
        if (args.is_object() && args.contains("x") && args.contains("y")) {
            desk.set_cursor_position({int_arg(args, "x"), int_arg(args, "y")});
        }
        static const std::map<std::string, std::uint8_t> kKeys = {
            {"left", desktop::kVkLeftButton}, {"right", desktop::kVkRightButton}, {"escape", 0x1B},
            {"control", desktop::kVkControl},  {"left_control", 0xA2},        {"right_control", 0xA3},
            {"windows", 0x5B}};
        const nlohmann::json keys = args.value("keys", nlohmann::json::object());
        for (const auto& [name, held] : keys.items()) {
            auto key = kKeys.find(name);
            if (key == kKeys.end()) throw SimError{"unknown key: " + name};
            if (!held.is_boolean()) throw SimError{"invalid sim arguments: keys." + name + " must be true or false"};
            desk.set_key_down(key->second, held.get<bool>());
        }
        return nullptr;
    }
    if (verb == "drag_window" || verb == "close_window") {
        if (!args.is_object() || !args.contains("label") || !args.at("label").is_string()) {
            throw SimError{"invalid sim arguments: label is missing"};
        }
        auto window = app_.get_window(args.at("label").get<std::string>());
        if (!window) throw SimError{"no window with that label"};
        // From the title bar, as the framework reports it: CloseRequested,
        // then the window goes unless a handler keeps it.
        if (verb == "close_window") {
            check(window->close());
            return nullptr;
        }
        // A drag by the user: the window moves (Moved) and, when a new size
        // is given, is resized at its edge (Resized); physical pixels.
        if (args.contains("width") || args.contains("height")) {
            const auto size = window->outer_size();
            if (!size) throw SimError{size.error().to_string()};
            const std::int32_t width = int_arg(args, "width", static_cast<std::int32_t>(size->width));
            const std::int32_t height = int_arg(args, "height", static_cast<std::int32_t>(size->height));
            if (width < 1 || height < 1) throw SimError{"invalid sim arguments: width and height must be positive"};
            check(window->set_size(PhysicalSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}));
        }
        check(window->set_position(PhysicalPosition{int_arg(args, "x"), int_arg(args, "y")}));
        return nullptr;
    }
    if (verb == "set_clipboard") {
        app_.desktop().clipboard().set_by_other_program(
            {{desktop::kFormatUnicodeText, desktop::encode_clipboard_text(args.at("text").get<std::string>())}});
        return nullptr;
    }
    if (verb == "read_clipboard") {
        auto text = app_.desktop().clipboard().read_text();
        if (!text) throw SimError{text.error().to_string()};
        return *text;
    }
    if (verb == "put_clipboard") {
        auto& clipboard = app_.desktop().clipboard();
        std::vector<std::pair<std::uint32_t, desktop::Bytes>> formats;
        for (const auto& item : args.at("formats")) {
            formats.emplace_back(sim_clipboard_format(clipboard, item.at("format").get<std::string>()),
                                 sim_format_bytes(item));
        }
        clipboard.set_by_other_program(formats);
        return clipboard.sequence_number();
    }
    if (verb == "read_clipboard_formats") {
        auto& clipboard = app_.desktop().clipboard();
        auto session = clipboard.open();
        if (!session) throw SimError{session.error().to_string()};
        nlohmann::json list = nlohmann::json::array();
        for (std::uint32_t format : clipboard.formats()) {
            auto data = session->data(format).value_or(desktop::Bytes{});
            nlohmann::json item = {{"format", sim_format_name(clipboard, format)}, {"base64", core::base64_encode(data)}};
            if (format == desktop::kFormatUnicodeText) {
                if (auto text = desktop::decode_clipboard_text(data)) item["text"] = *text;
            }
            list.push_back(std::move(item));
        }
        return list;
    }
    if (verb == "hold_clipboard") {
        app_.desktop().clipboard().hold_by_other_program(args.at("held").get<bool>());
        return nullptr;
    }
    if (verb == "fail_clipboard") {
        app_.desktop().clipboard().inject_failure(sim_clipboard_fault(args.at("step").get<std::string>()),
                                                  args.value("fail", true));
        return nullptr;
    }
    if (verb == "set_foreground") return app_.desktop().set_foreground_window(sim_window(args));
    if (verb == "close_desktop_window") {
        check(app_.desktop().destroy_window(sim_window(args)));
        return nullptr;
    }
    if (verb == "input_journal") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& input : app_.desktop().input_journal()) {
            list.push_back({{"key", input.virtual_key}, {"up", input.key_up}});
        }
        return list;
    }
    if (verb == "started_programs") return app_.desktop().started_programs();
    if (verb == "answer_dialog") {
        auto& dialogs = plugin_state<Dialogs>(app_, "dialog");
        if (args.contains("path")) {
            dialogs.script_save_answer(args["path"].is_string()
                                           ? std::optional<std::filesystem::path>(args["path"].get<std::string>())
                                           : std::nullopt);
        } else {
            dialogs.script_message_answer(args.value("confirmed", false));
        }
        return nullptr;
    }
    if (verb == "dialogs") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : plugin_state<Dialogs>(app_, "dialog").shown()) {
            nlohmann::json shown = {{"kind", d.kind}, {"title", d.title}, {"text", d.text}, {"answer", d.answer}};
            if (d.kind == "message") {
                shown["message_kind"] = d.message_kind;
                shown["ok_label"] = d.ok_label ? nlohmann::json(*d.ok_label) : nlohmann::json();
                shown["cancel_label"] = d.cancel_label ? nlohmann::json(*d.cancel_label) : nlohmann::json();
            }
            list.push_back(std::move(shown));
        }
        return list;
    }
    if (verb == "notifications") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& n : plugin_state<Notifications>(app_, "notification").shown()) {
            list.push_back({{"title", n.title}, {"body", n.body}});
        }
        return list;
    }
    if (verb == "updater_install_mode") {
        auto mode = args.value("mode", std::string());
        if (mode != "return" && mode != "exit") throw SimError{"invalid sim arguments: mode must be \"return\" or \"exit\""};
        plugin_state<UpdaterState>(app_, "updater").set_install_ends_process(mode == "exit");
        return nullptr;
    }
    if (verb == "opened_urls") return plugin_state<Shell>(app_, "shell").opened();
    if (verb == "deep_link") {
        return plugin_state<DeepLink>(app_, "deep-link")
            .handle_cli_arguments(args.at("args").get<std::vector<std::string>>());
    }
    if (verb == "set_free_disk_space") {
        // Another program fills (or frees) the volume that holds `path`.
        const auto& bytes = args.at("bytes");
        app_.desktop().set_free_disk_space(args.at("path").get<std::string>(),
                                           bytes.is_null() ? std::nullopt
                                                           : std::optional<std::uint64_t>(bytes.get<std::uint64_t>()));
        return nullptr;
    }
    if (verb == "unplug_camera") {
        // The user pulls the webcam's cable.
        auto cameras = app_.desktop().cameras();
        auto unplugged = cameras.begin();
        if (args.is_object() && args.contains("id")) {
            const std::string id = args.at("id").get<std::string>();
            unplugged = std::find_if(cameras.begin(), cameras.end(),
                                     [&](const desktop::Camera& camera) { return camera.symbolic_link == id; });
        }
        if (unplugged == cameras.end()) throw SimError{"no camera with that id is plugged in"};
        const std::string name = unplugged->name;
        cameras.erase(unplugged);
        app_.desktop().set_cameras(std::move(cameras));
        return name;
    }
    if (verb == "unplug_display") {
        // The user disconnects a display.
        const std::string name = args.at("device_name").get<std::string>();
        for (const auto& monitor : app_.desktop().monitors()) {
            if (monitor.device_name != name) continue;
            check(app_.desktop().remove_monitor(monitor.handle));
            return nullptr;
        }
        throw SimError{"no display with that name"};
    }
    // A busy machine: the capture or the pump thread stalls for a while.
    if (verb == "hold_capture" || verb == "hold_pump") {
        const std::int32_t ms = int_arg(args, "ms");
        auto held = hold_threads_named(verb == "hold_capture" ? "zolmi-capture" : "zolmi-pump",
                                       std::chrono::milliseconds(ms));
        if (!held) throw SimError{"invalid sim arguments: " + held.error().to_string()};
        return {{"held_threads", *held}};
    }
    if (verb == "hold_audio") {
        // A busy machine keeps a sound device's capture thread from running:
        // its buffers come late, then all at once, each with its own stamp.
        const std::string device = args.at("device").get<std::string>();
        const std::uint64_t ms = args.at("ms").get<std::uint64_t>();
        if (ms > kMaxAudioHoldMs) throw SimError{fmt::format("a hold lasts at most {} ms", kMaxAudioHoldMs)};
        auto host = audio::system_host();
        std::optional<audio::Device> held;
        if (device == "microphone") {
            held = host->default_input_device();
        } else if (device == "system") {
            held = host->default_output_device();
        } else {
            throw SimError{"device is \"microphone\" or \"system\""};
        }
        if (!held) throw SimError{"no such sound device is plugged in"};
        host->hold_device(held->id(), std::chrono::milliseconds(ms));
        return nullptr;
    }
    if (verb == "system_sound") {
        // The speakers play (or fall silent): their loopback delivers nothing while nothing plays.
        auto output = audio::system_host()->default_output_device();
        if (!output) throw SimError{"no such sound device is plugged in"};
        audio::system_host()->set_render_playing(output->id(), args.at("playing").get<bool>());
        return nullptr;
    }
    if (verb == "quit") {
        // From now on lines are written to a deadline: the main thread that
        // ends the program writes too, and must not wait on a reader that
        // has stopped reading.
        begin_end();
        app_.exit(0);
        return nullptr;
    }
    throw SimError{"unknown sim verb: " + verb};
}

}  // namespace zolmi::platform::framework
