#include "recording/recording_records.hpp"

#include "recording/json_out.hpp"

namespace zolmi::recording {

using json_out::Json;

std::string_view spelling(UploadStatus status) {
    switch (status) {
        case UploadStatus::Idle: return "idle";
        case UploadStatus::Uploading: return "uploading";
        case UploadStatus::Completing: return "completing";
        case UploadStatus::Completed: return "completed";
        case UploadStatus::Failed: return "failed";
        case UploadStatus::Aborted: return "aborted";
    }
    return "idle";
}

Json to_json(const RecordingMetadata& metadata) {
    Json out = Json::object();
    out["recording_id"] = metadata.recording_id;
    out["file_path"] = json_out::path(metadata.file_path);
    out["bytes"] = metadata.bytes;
    out["duration_ms"] = metadata.duration_ms;
    return out;
}

Json to_json(const ShareLink& link) {
    Json out = Json::object();
    out["video_id"] = link.video_id;
    out["public_id"] = link.public_id;
    out["url"] = link.url;
    return out;
}

Json to_json(const UploadProgress& progress) {
    Json out = Json::object();
    out["recording_id"] = progress.recording_id;
    out["parts_uploaded"] = progress.parts_uploaded;
    out["bytes_uploaded"] = progress.bytes_uploaded;
    out["status"] = std::string(spelling(progress.status));
    out["error"] = json_out::optional_text(progress.error);
    return out;
}

Json to_json(const StudioRecordingDto& studio) {
    auto path = [](const std::filesystem::path& p) { return json_out::path(p); };
    auto value = [](const Json& v) { return v; };
    Json out = Json::object();
    out["recording_id"] = studio.recording_id;
    out["public_id"] = studio.public_id;
    out["remote_public_id"] = json_out::optional_text(studio.remote_public_id);
    out["video_id"] = json_out::optional_text(studio.video_id);
    out["share_url"] = json_out::optional_text(studio.share_url);
    out["local_file_path"] = json_out::path(studio.local_file_path);
    out["cursor_path"] = json_out::optional(studio.cursor_path, path);
    out["zoom_path"] = json_out::optional(studio.zoom_path, path);
    out["camera_path"] = json_out::optional(studio.camera_path, path);
    out["project_path"] = json_out::optional(studio.project_path, path);
    out["oblaro_path"] = json_out::optional(studio.oblaro_path, path);
    out["cursor_json"] = json_out::optional(studio.cursor_json, value);
    out["zoom_json"] = json_out::optional(studio.zoom_json, value);
    out["project_json"] = json_out::optional(studio.project_json, value);
    out["oblaro_json"] = json_out::optional(studio.oblaro_json, value);
    out["webcam"] = json_out::optional(studio.webcam, [](const auto& w) { return to_json(w); });
    out["audio"] = json_out::optional(studio.audio, [](const auto& a) { return to_json(a); });
    out["bytes"] = studio.bytes;
    out["duration_ms"] = studio.duration_ms;
    return out;
}

Json to_json(const MicCheckResultDto& result) {
    Json out = Json::object();
    out["device_name"] = result.device_name;
    out["level"] = json_out::f32(result.level);
    out["has_input"] = result.has_input;
    return out;
}

Json to_json(const RecoverableRecordingDto& row) {
    Json out = Json::object();
    out["recording_id"] = row.recording_id;
    out["bytes"] = row.bytes;
    out["updated_at_ms"] = row.updated_at_ms;
    out["expires_at_ms"] = row.expires_at_ms;
    return out;
}

Json to_json(const CursorPositionDto& position) {
    Json out = Json::object();
    out["x"] = json_out::f64(position.x);
    out["y"] = json_out::f64(position.y);
    return out;
}

}  // namespace zolmi::recording
