#include "recording/recording_records.hpp"

#include "recording/json_out.hpp"

namespace zolmi::recording {

namespace json = core::json;
using json_out::Json;

Json to_json(const RecordingMetadata& metadata) {
    Json out = Json::object();
    out["recording_id"] = metadata.recording_id;
    out["file_path"] = json_out::path(metadata.file_path);
    out["bytes"] = metadata.bytes;
    out["duration_ms"] = metadata.duration_ms;
    return out;
}

const json::Record<StudioRecordingDto>& studio_recording_record() {
    using S = StudioRecordingDto;
    static const auto record =
        json::Record<S>("StudioRecordingDto")
            .field("recording_id", &S::recording_id, json::text(), json::required)
            .field("public_id", &S::public_id, json::text(), json::required)
            .field("remote_public_id", &S::remote_public_id, json::text())
            .field("video_id", &S::video_id, json::text())
            .field("share_url", &S::share_url, json::text())
            .field("local_file_path", &S::local_file_path, json::path(), json::required)
            .field("cursor_path", &S::cursor_path, json::path())
            .field("zoom_path", &S::zoom_path, json::path())
            .field("camera_path", &S::camera_path, json::path())
            .field("project_path", &S::project_path, json::path())
            .field("oblaro_path", &S::oblaro_path, json::path())
            .field("cursor_json", &S::cursor_json, json::any_value())
            .field("zoom_json", &S::zoom_json, json::any_value())
            .field("project_json", &S::project_json, json::any_value())
            .field("oblaro_json", &S::oblaro_json, json::any_value())
            .field("webcam", &S::webcam, webcam_capture_record().kind())
            .field("audio", &S::audio, audio_options_record().kind())
            .field("bytes", &S::bytes, json::integer_u64(), json::required)
            .field("duration_ms", &S::duration_ms, json::integer_u64(), json::required);
    return record;
}

Json to_json(const StudioRecordingDto& studio) { return studio_recording_record().write(studio); }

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
