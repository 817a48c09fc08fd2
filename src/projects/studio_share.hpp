#pragma once

// A studio recording and the web service: whether the shared video is
// processed (`get_native_studio_share_status`) and publishing the edited
// project (`share_native_studio_project`: the side files, the project, and a
// new render).
//
// Every request has connect and total time limits and every answer body read
// has a cap; the remote id enters a URL only as one percent-encoded path
// segment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/confined_dir.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "projects/studio_results.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::projects {

// Larger uploads of the share are refused before anything is read whole.
inline constexpr std::uint64_t kMaxCameraUploadBytes = 512ULL << 20;
inline constexpr std::uint64_t kMaxBackgroundUploadBytes = 32ULL << 20;

// The origin without any trailing "/".
std::string trimmed_origin(std::string_view origin);

// `text` as one URL path segment: every byte except ASCII letters, digits
// and "-._~" percent-encoded, and "." or ".." spelled as escapes so they
// never act as a dot segment.
std::string encode_path_segment(std::string_view text);

// The image background's "path" at "/style/background" (when its "kind" is
// "image"), trimmed; none when blank or absent.
std::optional<std::filesystem::path> project_background_image_path(const core::json::Value& project);
// Sets "path" of the object at "/style/background"; fails with "Invalid image
// background project shape" when there is none.
core::Status set_project_background_path(core::json::Value& project, const std::string& remote_path);

// True when the bytes start as an image of that MIME type (PNG, JPEG, WebP).
bool image_signature_matches(std::string_view mime_type, std::string_view bytes);

// The service's answers, read: the video record reduced to the status
// ("share status response parse: {}"), the background upload's "path"
// ("background image response parse: {}", "background image response
// missing path"), the rebake's `queued` and `ready` ("rebake response
// parse: {}"). Members of another type count as absent.
core::Result<StudioShareStatusDto> read_share_status_answer(std::string_view body, std::string share_url);
core::Result<std::string> read_background_answer(std::string_view body);
core::Result<std::pair<bool, bool>> read_rebake_answer(std::string_view body);

core::Result<StudioShareStatusDto> get_native_studio_share_status(const recording::RecordingController& controller,
                                                                  const core::ConfinedDir& folder,
                                                                  const std::string& origin,
                                                                  const std::string& public_id);

// The signed-in user's token, asked for when the share needs it.
using AccessTokenSource = std::function<std::optional<std::string>()>;

core::Result<StudioShareResultDto> share_native_studio_project(const recording::RecordingController& controller,
                                                               const core::ConfinedDir& folder,
                                                               const std::string& origin,
                                                               const AccessTokenSource& access_token,
                                                               const std::string& public_id,
                                                               const core::json::Value& project,
                                                               const std::optional<core::json::Value>& cursor_json);

}  // namespace zolmi::projects
