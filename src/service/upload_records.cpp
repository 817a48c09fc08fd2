/*
 * Turns the upload records into JSON objects and upload states into the lowercase words used
 * there. Progress takes its status word from the same function, so a new state needs its word
 * added in that switch.
 */
#include "service/upload_records.hpp"
#include <nlohmann/json.hpp>

namespace zolmi::service {

std::string_view spelling(UploadStatus status) {
    switch (status) {
        case UploadStatus::Idle:
            return "idle";
        case UploadStatus::Uploading:
            return "uploading";
        case UploadStatus::Completing:
            return "completing";
        case UploadStatus::Completed:
            return "completed";
        case UploadStatus::Failed:
            return "failed";
        case UploadStatus::Aborted:
            return "aborted";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "idle";
}

core::json::OrderedValue to_json(const ShareLink& link) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["video_id"] = link.video_id;
    out["public_id"] = link.public_id;
    out["url"] = link.url;
    return out;
}

core::json::OrderedValue to_json(const UploadProgress& progress) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["recording_id"] = progress.recording_id;
    out["parts_uploaded"] = progress.parts_uploaded;
    out["bytes_uploaded"] = progress.bytes_uploaded;
    out["status"] = std::string(spelling(progress.status));
    // Without an error the key is still written, with a null value.
    out["error"] = progress.error ? core::json::OrderedValue(*progress.error) : core::json::OrderedValue();
    return out;
}

}  // namespace zolmi::service
