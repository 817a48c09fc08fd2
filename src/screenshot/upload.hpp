#pragma once

// The screenshot requests to the web service (create a web copy, attach the
// annotated image, remove a copy), how their failures are told apart, and
// the plain delivery of a screenshot: optional upload, then the share link
// or the picture on the clipboard.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "screenshot/pending.hpp"

namespace zolmi::screenshot {

// Each request is bounded (a 60 s limit) and its answer too: the service's
// answers here are a few hundred bytes of JSON.
inline constexpr std::chrono::seconds kRequestLimit{60};
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Registered by whoever needs another bound on the screenshot requests (a
// slow network's setting); without it each request has kRequestLimit.
struct ScreenshotRequestLimit {
    std::chrono::milliseconds limit{kRequestLimit};
};

struct ScreenshotUploadError {
    enum class Kind { deleted, changed_on_web, message };
    Kind kind = Kind::message;
    std::string text;  // for message

    std::string display() const;
    static ScreenshotUploadError message(std::string text) { return {Kind::message, std::move(text)}; }
};

template <class T>
using UploadResult = std::expected<T, ScreenshotUploadError>;

ScreenshotUploadError classify_upload_failure(int status, const nlohmann::json& body);

// The answer parsed as JSON (null when it is not JSON or cannot be read).
UploadResult<nlohmann::json> send_screenshot_request(const fw::AppHandle& app, core::http::Method method,
                                                     std::string_view path,
                                                     std::optional<core::http::Multipart> form,
                                                     const core::CancelToken& cancel = {});

core::http::Multipart screenshot_file_part(std::vector<std::uint8_t> png);

struct CreatedShare {
    std::string public_id;
    std::string share_url;
};
core::Result<CreatedShare> upload_new_screenshot(const fw::AppHandle& app, std::vector<std::uint8_t> png,
                                                 std::string_view name);
UploadResult<void> replace_screenshot_image(const fw::AppHandle& app, std::vector<std::uint8_t> png,
                                            std::string_view scene, std::string_view public_id);
UploadResult<nlohmann::json> delete_screenshot_copy(const fw::AppHandle& app, std::string_view public_id);

// "/api/screenshots/{id}" with the id encoded as one path segment; none for
// an id that cannot be one ("", ".", "..").
std::optional<std::string> screenshot_path(std::string_view public_id, std::string_view tail = {});

// A share link the service gave that may go to the clipboard and the browser:
// an absolute URL on the service's own origin (scheme, host and port), with
// no user name or password and no control characters.
bool acceptable_share_url(std::string_view url, std::string_view service_origin);

// Never fails: problems end up in uploadError or clipboard "none".
ScreenshotFinished deliver_screenshot(const fw::AppHandle& app, const std::filesystem::path& path, bool upload);

}  // namespace zolmi::screenshot
