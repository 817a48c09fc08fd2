#pragma once

// The other records the recorder exchanges as JSON: a finished recording's
// metadata, the share link, the streaming upload's progress, the studio
// record in its compact form, and the answers of a few device, recovery and
// pointer commands.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/record_decoder.hpp"
#include "platform/framework/invoke.hpp"
#include "recording/recording_options.hpp"
#include "service/upload_records.hpp"

namespace zolmi::recording {

struct RecordingMetadata {
    std::string recording_id;
    std::filesystem::path file_path;
    std::uint64_t bytes = 0;
    std::uint64_t duration_ms = 0;

    bool operator==(const RecordingMetadata&) const = default;
};

// The share link and the upload progress are the streaming upload's own
// records; the recorder passes them on as they are.
using service::ShareLink;
using service::UploadProgress;
using service::UploadStatus;
using service::spelling;  // UploadStatus: "idle" .. "aborted"
using service::to_json;   // ShareLink, UploadProgress

// The compact form of the studio record; its meaning and its file form
// belong to the editor projects.
struct StudioRecordingDto {
    std::string recording_id;
    std::string public_id;
    std::optional<std::string> remote_public_id;
    std::optional<std::string> video_id;
    std::optional<std::string> share_url;
    std::filesystem::path local_file_path;
    std::optional<std::filesystem::path> cursor_path;
    std::optional<std::filesystem::path> zoom_path;
    std::optional<std::filesystem::path> camera_path;
    std::optional<std::filesystem::path> project_path;
    std::optional<std::filesystem::path> oblaro_path;
    // Parsed contents of the companion files, nested as JSON documents.
    std::optional<core::json::Value> cursor_json;
    std::optional<core::json::Value> zoom_json;
    std::optional<core::json::Value> project_json;
    std::optional<core::json::Value> oblaro_json;
    std::optional<WebcamCaptureDto> webcam;
    std::optional<AudioOptionsDto> audio;
    std::uint64_t bytes = 0;
    std::uint64_t duration_ms = 0;

    bool operator==(const StudioRecordingDto&) const = default;
};

struct MicCheckResultDto {
    std::string device_name;
    float level = 0;
    bool has_input = false;
};

struct RecoverableRecordingDto {
    std::string recording_id;
    std::uint64_t bytes = 0;
    std::uint64_t updated_at_ms = 0;
    std::uint64_t expires_at_ms = 0;

    bool operator==(const RecoverableRecordingDto&) const = default;
};

struct CursorPositionDto {
    double x = 0;
    double y = 0;
};

core::json::OrderedValue to_json(const RecordingMetadata& metadata);
const core::json::Record<StudioRecordingDto>& studio_recording_record();
core::json::OrderedValue to_json(const StudioRecordingDto& studio);
// The same JSON form one member at a time, for an answer written as it goes:
// each `"key":value` in the order to_json gives, as the text to_json's value
// is written with. The companion contents are taken from the record: parts
// held as their text (text nodes) are moved into the members, never copied.
std::vector<platform::framework::AnswerText> to_json_members(StudioRecordingDto studio);
// The companions' contents taken out of the record (which then holds none),
// each beside the key to_json writes it under.
using StudioCompanions = std::array<std::pair<std::string_view, std::optional<core::json::Value>>, 4>;
StudioCompanions take_studio_companions(StudioRecordingDto& studio);
core::json::OrderedValue to_json(const MicCheckResultDto& result);
core::json::OrderedValue to_json(const RecoverableRecordingDto& row);
core::json::OrderedValue to_json(const CursorPositionDto& position);

}  // namespace zolmi::recording
