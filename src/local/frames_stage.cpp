/*
 * Asks the desktop side, in a single operation, for one image per moment, then sorts the answers
 * into index entries, gaps and failures. Results are matched to moments by position, so both lists
 * must keep the same order. The frame index is written before any failure is returned, and the
 * report is written last, only when no failure remains. Cancellation is checked before the
 * operation and again after it, ahead of the first write.
 */
#include "local/frames_stage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "local/arec.hpp"
#include "local/listing.hpp"
#include "local/local_ops.hpp"
#include "local/local_state.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;
using Json = core::json::Value;

// The zero padding makes name order equal time order for times of up to 12 digits: 83500 gives
// "frames/000000083500.jpg". The name depends on the time alone, so moments with equal timestamps
// share one file.
std::string frame_file_name(std::uint64_t timestamp_ms) { return fmt::format("frames/{:012}.jpg", timestamp_ms); }

namespace {

// The error text is placed inside a gap sentence that adds its own full stop; without this the
// sentence would show two.
std::string without_trailing_stops(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

core::Status extract_moment_frames(const fw::AppHandle& app, const fs::path& folder, const Json& metadata,
                                   const Transcript& transcript, const Json& sidecar, const std::vector<Moment>& moments,
                                   const std::atomic<bool>& cancel, bool plan_available) {
    if (cancel.load()) return core::fail("Local processing cancelled");
    const fs::path marker = folder / "cancelled";

    Json requests = Json::array();
    for (const Moment& m : moments) {
        // The picture is taken at frame_time_ms, but the file is named after the moment's own
        // timestamp, so the two times must not be interchanged.
        requests.push_back(Json{{"seconds", static_cast<double>(frame_time_ms(m)) / 1000.0},
                                {"output", path_text(folder / frame_file_name(m.timestamp_ms))}});
    }
    Json results = Json::array();
    // Without moments no operation is run, and the code below still writes an empty index and the
    // report.
    if (!requests.empty()) {
        Json request = {{"op", "frames"},
                        {"video", path_text(folder / "recording.mp4")},
                        {"frames", std::move(requests)},
                        {"cancel", path_text(marker)}};
        auto state = app.try_state<LocalState>();
        auto answer = run_local_op(app.desktop(), std::move(request), state ? *state->clock : core::Clock::system());
        if (!answer) return core::fail(std::move(answer.error()));
        if (auto it = answer->find("frames"); it != answer->end() && it->is_array()) results = *it;
    }
    // The atomic flag and the marker file are both consulted, since either can signal a cancel.
    // Returning here leaves the earlier index and report untouched.
    if (cancel.load() || exists_no_follow(marker)) return core::fail("Local processing cancelled");

    std::vector<Json> entries;
    std::vector<std::string> gaps;
    std::optional<std::string> failure;
    std::optional<std::string> first_undecodable;
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const Moment& m = moments[i];
        const Json result = i < results.size() ? results[i] : Json(nullptr);
        const Json* error = nullptr;
        if (result.is_object()) {
            if (auto it = result.find("error"); it != result.end() && it->is_string()) error = &*it;
        }
        if (!error) {
            double seconds = 0;
            if (result.is_object()) {
                if (auto it = result.find("seconds"); it != result.end() && it->is_number()) seconds = it->get<double>();
            }
            Json entry = {{"frame", frame_file_name(m.timestamp_ms)},
                          {"frameAtMs", frame_time_ms(m)},
                          {"frameTimeMs", seconds * 1000.0},
                          {"reason", m.reason},
                          {"timestampMs", m.timestamp_ms}};
            if (m.source) entry["source"] = *m.source;
            // Coordinates are written as a pair or not at all.
            if (m.x && m.y) {
                entry["x"] = *m.x;
                entry["y"] = *m.y;
            }
            entries.push_back(std::move(entry));
            continue;
        }
        const std::string text = error->get<std::string>();
        auto undecodable = result.find("undecodable");
        // A frame that cannot be decoded is a gap, which does not fail the stage by itself. Any
        // other error does fail it, but the loop goes on so that the remaining good frames are
        // still indexed.
        if (undecodable != result.end() && undecodable->is_boolean() && undecodable->get<bool>()) {
            core::log::warn(kTarget, fmt::format("local frame at {} ms skipped: {}", frame_time_ms(m), text));
            gaps.push_back(fmt::format("No screenshot for the moment at {} ms (frame {} ms): {}. Inspect recording.mp4 there.",
                                       m.timestamp_ms, frame_time_ms(m), without_trailing_stops(text)));
            if (!first_undecodable) first_undecodable = text;
            continue;
        }
        if (!failure) failure = text;
    }
    Json index = Json::array();
    for (const Json& entry : entries) index.push_back(entry);
    if (auto written = write_json_atomically(folder / "frames.json", index); !written) return written;
    if (gaps.empty()) {
        (void)remove_recording_file(folder / "frame-gaps.json");  // a gap file of an earlier run goes
    } else {
        Json list = gaps;
        if (auto written = write_json_atomically(folder / "frame-gaps.json", list); !written) return written;
        // When there are gaps and not a single frame succeeded, the first decoding error becomes
        // the failure of the stage.
        if (entries.empty() && !failure) failure = first_undecodable;
    }
    // By now the index and any gap list are saved, so a failed run keeps a record of the frames it
    // did get.
    if (failure) return core::fail(*failure);

    // Intermediate files are removed only when a moment plan was available; otherwise they stay
    // beside the partial report.
    if (plan_available) {
        (void)remove_intermediate_files(folder);
        return write_arec(folder, metadata, transcript, sidecar, entries, kArecComplete);
    }
    return write_arec(folder, metadata, transcript, sidecar, entries, kArecSelectionUnavailable);
}

}  // namespace zolmi::local
