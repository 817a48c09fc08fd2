#pragma once

// The records a streaming upload hands to the rest of the program: the share
// link it ends with and the progress it reports. The recorder uses these same
// types (it sits above the service client), so their JSON forms exist once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zolmi::service {

// The share link of an uploaded recording; payload of "share-link-ready".
struct ShareLink {
    std::string video_id;
    std::string public_id;
    std::string url;

    bool operator==(const ShareLink&) const = default;
};
core::json::OrderedValue to_json(const ShareLink& link);  // {video_id, public_id, url}

enum class UploadStatus : std::uint8_t { Idle, Uploading, Completing, Completed, Failed, Aborted };
std::string_view spelling(UploadStatus status);  // "idle" .. "aborted"

// The payload of "upload-progress".
struct UploadProgress {
    std::string recording_id;
    std::uint64_t parts_uploaded = 0;
    std::uint64_t bytes_uploaded = 0;
    UploadStatus status = UploadStatus::Idle;
    std::optional<std::string> error;  // the last failure's text

    bool operator==(const UploadProgress&) const = default;
};
// {recording_id, parts_uploaded, bytes_uploaded, status, error}
core::json::OrderedValue to_json(const UploadProgress& progress);

}  // namespace zolmi::service
