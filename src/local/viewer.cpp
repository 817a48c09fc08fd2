#include "local/viewer.hpp"

#include <chrono>
#include <cmath>
#include <semaphore>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json_budget.hpp"
#include "core/json_detail.hpp"
#include "core/log.hpp"
#include "platform/framework/window.hpp"
#include "local/listing.hpp"
#include "local/local_state.hpp"
#include "local/local_store.hpp"
#include "local/read_short.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;
using Json = core::json::Value;
using OJson = core::json::OrderedValue;

OJson to_json(const LocalRecordingView& v) {
    OJson out = OJson::object();
    out["id"] = v.id;
    out["directory"] = v.directory;
    out["videoPath"] = v.video_path;
    out["arecPath"] = v.arec_path;
    out["durationMs"] = v.duration_ms;
    out["recordedAtMs"] = v.recorded_at_ms;
    out["stage"] = v.stage;
    out["message"] = v.message;
    OJson segments = OJson::array();
    for (const auto& s : v.segments) {
        OJson item = OJson::object();
        item["startMs"] = s.start_ms;
        item["endMs"] = s.end_ms;
        item["text"] = s.text;
        segments.push_back(std::move(item));
    }
    out["segments"] = std::move(segments);
    OJson frames = OJson::array();
    for (const auto& f : v.frames) {
        OJson item = OJson::object();
        item["timestampMs"] = f.timestamp_ms;
        item["frameTimeMs"] = f.frame_time_ms;
        item["reason"] = f.reason;
        item["path"] = f.path;
        frames.push_back(std::move(item));
    }
    out["frames"] = std::move(frames);
    out["clickCount"] = v.click_count;
    return out;
}

namespace {

// Each document read for the viewer, with a cap sized to what its writer
// puts there. The tree of a document is limited by the parser's budget for
// that cap, and each document is read, used and freed before the next.
struct ViewerDocument {
    const char* name;
    std::uint64_t max_bytes;
};
// The status record: ten fields, a message and a folder path.
constexpr ViewerDocument kStatusDocument{"status.json", 64 * 1024};
// The capture hand-over record: seven fields and the video's path.
constexpr ViewerDocument kMetadataDocument{"metadata.json", 64 * 1024};
// Speech of at most 30 minutes (longer recordings are not transcribed):
// about 6,000 words in segments of a second or more, some 250 KB written.
constexpr ViewerDocument kTranscriptDocument{"transcript.json", 1024 * 1024};
// One entry per key moment (a few dozen), about 200 bytes each.
constexpr ViewerDocument kFramesDocument{"frames.json", 1024 * 1024};
// The cursor track: 60 samples a second at most, some 140 bytes each
// written, so an hour is about 30 MB. It is never built into a tree (see
// count_clicks).
constexpr ViewerDocument kCursorDocument{"recording.cursor.json", kRecordingJsonMaxBytes};

// Whether a failed read or parse failed for want of memory (or of the room a
// parse may take) rather than because of what the file holds.
bool ran_short(const core::Error& error) {
    return core::json::is_out_of_memory(error) || error.to_string().starts_with("document too large: ");
}

// Null when the document is missing, unreadable or not valid JSON; an error
// when reading it ran out of memory.
core::Result<Json> read_json_or_null(const fs::path& folder, const ViewerDocument& document) {
    try {
        auto text = read_recording_file(folder / document.name, document.max_bytes);
        if (!text) {
            if (core::json::is_out_of_memory(text.error())) return core::fail(memory_ran_short(document.name));
            return Json(nullptr);
        }
        auto doc = core::json::parse(*text, core::json::Budget::for_text(document.max_bytes));
        if (!doc) {
            if (ran_short(doc.error())) return core::fail(memory_ran_short(document.name));
            return Json(nullptr);
        }
        return std::move(*doc);
    } catch (const std::bad_alloc&) {
        return core::fail(memory_ran_short(document.name));
    }
}

// Counts the `down` events of a cursor track as the text is read, keeping no
// tree: the track of a long recording holds hundreds of thousands of events
// and only their `kind` is wanted. The rules of every other reader still
// hold (one valid document, no repeated key, nesting at most 128 deep);
// otherwise the track counts as absent.
class ClickCounter final : public nlohmann::json_sax<Json> {
public:
    std::uint64_t clicks = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return false; }
    bool string(string_t& value) override {
        if (!open_.empty() && open_.back().role == Role::Event && open_.back().key == "kind" && value == "down") ++clicks;
        return true;
    }
    bool start_object(std::size_t) override {
        return open(open_.empty() ? Role::Root : !open_.empty() && open_.back().role == Role::Events ? Role::Event
                                                                                                    : Role::Other);
    }
    bool key(string_t& name) override {
        Open& object = open_.back();
        if (!object.keys.insert(name).second) return false;  // a repeated key
        object.key = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        const bool events = !open_.empty() && open_.back().role == Role::Root && open_.back().key == "events";
        return open(events ? Role::Events : Role::Other);
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Role { Root, Events, Event, Other };
    struct Open {
        Role role;
        std::unordered_set<std::string> keys;
        std::string key;  // the member being read
    };
    static constexpr std::size_t kMaxDepth = 128;

    bool open(Role role) {
        if (open_.size() >= kMaxDepth) return false;
        open_.push_back(Open{role, {}, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    std::vector<Open> open_;
};

// 0 for a track that is missing, unreadable or not valid; an error when
// reading it ran out of memory.
core::Result<std::uint64_t> count_clicks(const fs::path& folder) {
    try {
        auto text = read_recording_file(folder / kCursorDocument.name, kCursorDocument.max_bytes);
        if (!text) {
            if (core::json::is_out_of_memory(text.error())) return core::fail(memory_ran_short(kCursorDocument.name));
            return 0;
        }
        ClickCounter counter;
        try {
            if (!Json::sax_parse(*text, &counter, nlohmann::json::input_format_t::json, true)) return 0;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            return 0;
        }
        return counter.clicks;
    } catch (const std::bad_alloc&) {
        return core::fail(memory_ran_short(kCursorDocument.name));
    }
}

std::optional<std::uint64_t> u64_member(const Json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
}

std::string text_member(const Json& doc, const char* key) {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<ViewerFrame> read_frame_entry(const fs::path& folder, const Json& element) {
    auto timestamp = u64_member(element, "timestampMs");
    if (!timestamp) return std::nullopt;
    ViewerFrame frame;
    frame.timestamp_ms = *timestamp;
    frame.frame_time_ms = *timestamp;
    if (auto it = element.find("frameTimeMs"); it != element.end() && it->is_number()) {
        double v = std::round(it->get<double>());
        frame.frame_time_ms = !(v > 0) ? 0 : v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    }
    frame.reason = text_member(element, "reason");
    auto path = element.find("frame");
    if (path == element.end() || !path->is_string()) return std::nullopt;
    frame.path = path_text(folder / path->get<std::string>());
    return frame;
}

}  // namespace

core::Result<LocalRecordingView> load_local_recording(const fw::AppHandle& app, std::string_view id) {
    auto folder = local_recording_dir(app, id);
    if (!folder) return core::fail(std::move(folder.error()));
    auto view = read_local_recording_view(*folder, id);
    // As in the listing: a stage no job can still change is not shown as live.
    if (auto state = app.try_state<LocalState>(); view && state && !view->stage.empty()) {
        settle_interrupted_stage(view->stage, view->message, state->may_write_status_of(folder_id(*folder)));
    }
    return view;
}

namespace {

core::Result<LocalRecordingView> read_view(const fs::path& folder, std::string_view id) {
    auto status = read_json_or_null(folder, kStatusDocument);
    if (!status) return core::fail(std::move(status.error()));
    // Each document is let go of without allocating, even while memory runs out.
    const core::json::DismantleOnExit status_gone(*status);
    if (status->is_null()) return core::fail(fmt::format("Recording not found on this {}", kPcName));

    LocalRecordingView view;
    view.id = std::string(id);
    view.directory = path_text(folder);
    view.video_path = path_text(folder / "recording.mp4");
    view.arec_path = path_text(folder / "recording.arec");
    {
        auto metadata = read_json_or_null(folder, kMetadataDocument);
        if (!metadata) return core::fail(std::move(metadata.error()));
        const core::json::DismantleOnExit metadata_gone(*metadata);
        view.duration_ms = u64_member(*metadata, "duration_ms").value_or(0);
    }
    view.recorded_at_ms = u64_member(*status, "updated_at_ms").value_or(0);
    view.stage = text_member(*status, "stage");
    view.message = text_member(*status, "message");
    {
        auto transcript = read_json_or_null(folder, kTranscriptDocument);
        if (!transcript) return core::fail(std::move(transcript.error()));
        const core::json::DismantleOnExit transcript_gone(*transcript);
        if (auto it = transcript->find("segments"); transcript->is_object() && it != transcript->end() && it->is_array()) {
            for (const Json& element : *it) {
                // Only an object is a segment (as for frames); anything else was not written by us.
                if (!element.is_object()) continue;
                view.segments.push_back({u64_member(element, "startMs").value_or(0),
                                         u64_member(element, "endMs").value_or(0), text_member(element, "text")});
            }
        }
    }
    {
        auto frames = read_json_or_null(folder, kFramesDocument);
        if (!frames) return core::fail(std::move(frames.error()));
        const core::json::DismantleOnExit frames_gone(*frames);
        if (frames->is_array()) {
            for (const Json& element : *frames) {
                if (auto frame = element.is_object() ? read_frame_entry(folder, element) : std::nullopt) {
                    view.frames.push_back(std::move(*frame));
                }
            }
        }
    }
    auto clicks = count_clicks(folder);
    if (!clicks) return core::fail(std::move(clicks.error()));
    view.click_count = *clicks;
    return view;
}

}  // namespace

namespace {

constexpr std::ptrdiff_t kViewerReadTurns = 8;
constexpr auto kViewerTurnWait = std::chrono::seconds(60);

std::counting_semaphore<kViewerReadTurns>& viewer_read_turns() {
    // Never destroyed: a read on another thread may still end at exit.
    static auto* turns = new std::counting_semaphore<kViewerReadTurns>(kViewerReadTurns);
    return *turns;
}

}  // namespace

ViewerReadTurn::ViewerReadTurn() : held_(viewer_read_turns().try_acquire_for(kViewerTurnWait)) {}

ViewerReadTurn::~ViewerReadTurn() {
    if (held_) viewer_read_turns().release();
}

core::Result<LocalRecordingView> read_local_recording_view(const fs::path& folder, std::string_view id) {
    try {
        return read_view(folder, id);
    } catch (const std::bad_alloc&) {
        return core::fail(memory_ran_short("the recording's documents"));
    }
}

core::Status open_local_viewer_window(const fw::AppHandle& app, std::string_view id, bool automatic) {
    if (auto loaded = load_local_recording(app, id); !loaded) return core::fail(std::move(loaded.error()));
    const std::string label = fmt::format("viewer-{}", id);
    if (auto window = app.get_window(label)) {
        if (auto restored = window->unminimize(); !restored) return restored;
        (void)window->show();
        return window->set_focus();
    }
    std::string url = fmt::format("index.html#viewer?id={}", id);
    if (automatic) url += "&auto=1";
    auto window = fw::WindowBuilder(app, label, url).title("Zolmi recording").inner_size(1200, 780).min_inner_size(900, 600).build();
    if (!window) return core::fail(std::move(window.error()).context("open viewer window"));
    (void)window->set_focus();
    return {};
}

void auto_open_local_viewer(const fw::AppHandle& app, const std::string& id) {
    if (auto opened = open_local_viewer_window(app, id, true); !opened) {
        core::log::warn(kTarget, fmt::format("local viewer open failed: {}", opened.error().chain()));
    }
}

}  // namespace zolmi::local
