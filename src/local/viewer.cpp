#include "local/viewer.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/framework/window.hpp"
#include "local/listing.hpp"
#include "local/local_state.hpp"
#include "local/local_store.hpp"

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

Json read_json_or_null(const fs::path& path) {
    auto text = read_recording_file(path, kRecordingJsonMaxBytes);
    if (!text) return nullptr;
    auto doc = core::json::parse(*text);
    return doc ? *doc : Json(nullptr);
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
    const Json status = read_json_or_null(*folder / "status.json");
    if (status.is_null()) return core::fail(fmt::format("Recording not found on this {}", kPcName));
    const Json metadata = read_json_or_null(*folder / "metadata.json");
    const Json transcript = read_json_or_null(*folder / "transcript.json");
    const Json sidecar = read_json_or_null(*folder / "recording.cursor.json");
    const Json frames = read_json_or_null(*folder / "frames.json");

    LocalRecordingView view;
    view.id = std::string(id);
    view.directory = path_text(*folder);
    view.video_path = path_text(*folder / "recording.mp4");
    view.arec_path = path_text(*folder / "recording.arec");
    view.duration_ms = u64_member(metadata, "duration_ms").value_or(0);
    view.recorded_at_ms = u64_member(status, "updated_at_ms").value_or(0);
    view.stage = text_member(status, "stage");
    view.message = text_member(status, "message");
    // As in the listing: a stage no job can still change is not shown as live.
    if (auto state = app.try_state<LocalState>(); state && !view.stage.empty()) {
        settle_interrupted_stage(view.stage, view.message, state->may_write_status_of(folder_id(*folder)));
    }
    if (transcript.is_object()) {
        if (auto it = transcript.find("segments"); it != transcript.end() && it->is_array()) {
            for (const Json& element : *it) {
                view.segments.push_back({u64_member(element, "startMs").value_or(0),
                                         u64_member(element, "endMs").value_or(0), text_member(element, "text")});
            }
        }
    }
    if (frames.is_array()) {
        for (const Json& element : frames) {
            if (auto frame = element.is_object() ? read_frame_entry(*folder, element) : std::nullopt) {
                view.frames.push_back(std::move(*frame));
            }
        }
    }
    if (sidecar.is_object()) {
        if (auto it = sidecar.find("events"); it != sidecar.end() && it->is_array()) {
            for (const Json& event : *it) view.click_count += text_member(event, "kind") == "down" ? 1 : 0;
        }
    }
    return view;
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
