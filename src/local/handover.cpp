/*
 * Moves a finished capture into local processing, checks that a saved one can be processed again,
 * and records what a failed run left behind. The first two are tied together by a pair of files:
 * capture.json is written first as a checkpoint and metadata.json last, as the sign that the
 * handover completed. If the handover stops in between, the retry check can rebuild metadata.json
 * from the checkpoint. The diagnostic reads the folder's state and writes only its own file.
 */
#include "local/handover.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json_detail.hpp"
#include "core/text.hpp"
#include "local/arec.hpp"
#include "local/local_store.hpp"
#include "local/moment_merge.hpp"
#include "local/json_numbers.hpp"
#include "local/read_short.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;
using Json = core::json::Value;

// Each step returns on failure, so metadata.json never appears without the checkpoint and the
// first report having been written.
core::Status finish_local_capture(const fs::path& folder, const RecordingMetadata& metadata) {
    if (metadata.bytes == 0) {
        return core::fail(fmt::format("Local capture produced no usable video. Saved files remain on this {}.", kPcName));
    }
    // JSON text must be UTF-8, so a path that is not is refused before it enters the document.
    if (!core::is_valid_utf8(metadata.file_path)) return core::fail("path contains invalid UTF-8 characters");
    Json document = Json::object();
    document["recording_id"] = metadata.recording_id;
    document["file_path"] = metadata.file_path;
    document["bytes"] = metadata.bytes;
    document["duration_ms"] = metadata.duration_ms;
    document["mode"] = "local";
    document["mediaType"] = "video/mp4";
    // The video's own entry, beneath the store: a link there is not followed.
    auto confined = open_recording_folder(folder);
    if (!confined) return core::fail(std::move(confined.error()));
    const auto video = confined->relative_inside(fs::path(metadata.file_path));
    // The creation time is optional: a path outside the folder, an unreadable entry, a non-regular
    // file or a missing time just leaves createdAtMs out, and the handover continues.
    if (auto meta = video ? confined->metadata(*video) : core::Result<core::Metadata>(core::fail("outside"));
        meta && meta->kind == core::FileKind::File && meta->created) {
        auto since = meta->created->time_since_epoch();
        // A time before 1970 would wrap to a huge value in the unsigned conversion below, so it is
        // omitted.
        if (since.count() >= 0) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
            auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
            // Whole seconds and the leftover nanoseconds are converted separately, dropping the
            // part below a millisecond: 1700000000 s and 123456789 ns give 1700000000123.
            document["createdAtMs"] =
                static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
        }
    }
    if (auto written = write_json_atomically(folder / "capture.json", document); !written) return written;
    auto transcript = read_saved_transcript(folder);
    if (!transcript) return core::fail(std::move(transcript.error()));
    auto sidecar = read_cursor_sidecar(folder);
    if (!sidecar) return core::fail(std::move(sidecar.error()));
    if (auto report = write_arec(folder, document, *transcript, *sidecar, {}, kArecPreparing); !report) return report;
    // Must remain the last write, because check_retry_inputs takes the mere presence of this file
    // as proof of a complete handover.
    return write_json_atomically(folder / "metadata.json", document);
}

// Success means that recording.mp4 is a non-empty regular file and metadata.json exists, the
// latter restored from the checkpoint where necessary.
core::Status check_retry_inputs(const fs::path& folder) {
    auto confined = open_recording_folder(folder);
    if (!confined) return core::fail(std::move(confined.error()).context("Saved recording.mp4 is missing; open the recording folder"));
    auto video = confined->metadata("recording.mp4");
    if (!video) return core::fail(std::move(video.error()).context("Saved recording.mp4 is missing; open the recording folder"));
    if (video->kind != core::FileKind::File || video->size == 0) {
        return core::fail("Saved recording.mp4 is empty or not a regular file");
    }
    // The existing file is not read or validated here; its presence ends the check.
    if (confined->exists("metadata.json")) return {};
    auto text = read_recording_file(folder / "capture.json", kRecordingJsonMaxBytes);
    if (!text) {
        return core::fail(std::move(text.error()).context("Recording did not finish cleanly. Open its folder to recover the raw video."));
    }
    auto document = core::json::parse(*text);
    if (!document) {
        return core::fail(std::move(document.error()).context("Capture checkpoint is unreadable; open the recording folder"));
    }
    const Json& doc = *document;
    // Each contains test must come before the matching lookup: indexing a const JSON object with
    // an absent key is undefined behaviour. The byte count must be above zero, whereas a duration
    // of 0 is accepted.
    bool complete = doc.is_object() && doc.contains("bytes") && is_u64(doc["bytes"]) &&
                    doc["bytes"].get<std::uint64_t>() != 0 && doc.contains("duration_ms") &&
                    is_u64(doc["duration_ms"]) && doc.contains("recording_id") && doc["recording_id"].is_string();
    if (!complete) return core::fail("Capture checkpoint is incomplete; open the recording folder");
    return write_json_atomically(folder / "metadata.json", doc);
}

// Collects the last known stage, the state of each expected artifact and the kind of I/O error,
// and replaces any earlier diagnostic.
core::Status write_processing_diagnostic(const fs::path& folder, std::string_view code, const core::Error& failure) {
    // A status that is missing, unreadable or not valid leaves the last stage
    // unknown; one that could not be held fails the diagnostic instead of
    // writing one that says no stage was reached.
    Json last_stage = nullptr;
    if (auto text = read_recording_file(folder / "status.json", kRecordingJsonMaxBytes)) {
        auto doc = core::json::parse(*text);
        if (!doc && core::json::is_out_of_memory(doc.error())) return core::fail(memory_ran_short("status.json"));
        if (doc && doc->is_object()) {
            if (auto it = doc->find("stage"); it != doc->end() && it->is_string()) last_stage = *it;
        }
    } else if (core::json::is_out_of_memory(text.error())) {
        return core::fail(memory_ran_short("status.json"));
    }
    Json artifacts = Json::object();
    auto confined = open_recording_folder(folder);
    for (const char* name : {"recording.mp4", "capture.json", "metadata.json", "transcript.json", "recording.cursor.json",
                             "moments.json", "frames.json", "frame-gaps.json", "recording.arec", "audio", "frames",
                             "cancelled"}) {
        // These defaults describe an absent item. If the folder itself cannot be opened, each name
        // is listed this way and the diagnostic is still written.
        Json entry = {{"bytes", nullptr}, {"entries", nullptr}, {"present", false}};
        if (auto meta = confined ? confined->metadata(name) : core::Result<core::Metadata>(core::fail(confined.error()))) {
            entry["present"] = true;
            if (meta->kind == core::FileKind::Dir) {
                // A directory that exists but cannot be listed stays present with a null entry
                // count, which differs from 0 for an empty one.
                if (auto listed = confined->list_dir(name)) {
                    std::uint64_t count = 0;
                    // Counts only the items whose metadata could be obtained.
                    for (const auto& item : *listed) count += item.metadata.has_value() ? 1 : 0;
                    entry["entries"] = count;
                }
            } else {
                entry["bytes"] = meta->size;
            }
        }
        artifacts[name] = std::move(entry);
    }
    Json io_kind = nullptr;
    // Stays null when the failure carries no I/O error, so a reader can tell other kinds of
    // failure apart.
    if (const auto* io = failure.find<core::IoError>()) io_kind = std::string(core::io_error_kind_name(io->kind));
    auto now = unix_now_ms();
    if (!now) return core::fail(std::move(now.error()));
    Json document = {{"schemaVersion", 1},        {"appVersion", "1.1.82"}, {"platform", "windows"},
                     {"capturedAtMs", *now},      {"failure", std::string(code)}, {"ioErrorKind", io_kind},
                     {"lastStage", last_stage},   {"artifacts", std::move(artifacts)}};
    return write_json_atomically(folder / "processing-diagnostic.json", document);
}

}  // namespace zolmi::local
