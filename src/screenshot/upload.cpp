/*
 * Sends screenshots to the web service and puts the outcome on the clipboard. Creating, replacing
 * and deleting a web copy all go through send_screenshot_request, which adds the bearer token held
 * by AuthState, bounds the time and the answer size, and turns a refused request into a
 * ScreenshotUploadError. Ids are checked before they enter a path, and a share link before it is
 * handed on. deliver_screenshot sits on top: it reads the file, optionally creates a web copy, and
 * records failures in its result instead of returning an error.
 */
#include "screenshot/upload.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app_context/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "platform/desktop/desktop.hpp"
#include "screenshot/files.hpp"
#include "service/auth_state.hpp"

namespace zolmi::screenshot {
namespace http = core::http;

namespace {
constexpr std::string_view kUploadLogTarget = "zolmi_desktop_lib::screenshot_upload";

// Without a registered Config a default-constructed one supplies the origin. Requests and the
// share link check both ask here, so a link is measured against the origin the upload went to.
std::string service_origin(const fw::AppHandle& app) {
    auto config = app.try_state<app_context::Config>();
    return config ? config->origin() : app_context::Config().origin();
}

// Typed as a JSON result so that the delete can return it as it is; the replace, which has no
// value to give, takes only the error out.
UploadResult<nlohmann::json> unusable_id() {
    return std::unexpected(ScreenshotUploadError::message("the service gave an unusable screenshot id"));
}
}  // namespace

// The first two kinds have fixed wording and ignore `text`; only a message error shows what it
// carries.
std::string ScreenshotUploadError::display() const {
    switch (kind) {
        case Kind::deleted: return "the screenshot was deleted";
        case Kind::changed_on_web: return "this screenshot was changed on the web. Upload again to replace it";
        case Kind::message: break;
    }
    return text;
}

// A 409 decides alone, whatever the body says. A 404 means deleted only together with the exact
// text "Screenshot not found": with another "error" string that string is shown, and with none the
// result is "upload failed (404)".
ScreenshotUploadError classify_upload_failure(int status, const nlohmann::json& body) {
    std::optional<std::string> error;
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) error = it->get<std::string>();
    }
    if (status == 409) return {ScreenshotUploadError::Kind::changed_on_web, {}};
    if (status == 404 && error == "Screenshot not found") return {ScreenshotUploadError::Kind::deleted, {}};
    if (error) return ScreenshotUploadError::message(*error);
    return ScreenshotUploadError::message(fmt::format("upload failed ({})", status));
}

std::optional<std::string> screenshot_path(std::string_view public_id, std::string_view tail) {
    auto segment = core::url_path_segment(public_id);
    if (!segment) return std::nullopt;
    return fmt::format("/api/screenshots/{}{}", *segment, tail);
}

bool acceptable_share_url(std::string_view url, std::string_view service_origin) {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could compare
            // as -61, fall below 0x20 and be taken for a control character.
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        })) {
        return false;
    }
    // Both sides are parsed and compared as origins, not as text prefixes, so a longer host name
    // that merely begins with the service's host does not match.
    auto link = core::parse_url(url);
    auto service = core::parse_url(service_origin);
    if (!link || !service || !link->host || link->host->empty()) return false;
    // A password counts as soon as it is present, even if it is empty.
    if (!link->username.empty() || link->password) return false;
    // The production origin is https, so this takes https links only there.
    return link->origin() == service->origin();
}

UploadResult<nlohmann::json> send_screenshot_request(const fw::AppHandle& app, http::Method method,
                                                     std::string_view path, std::optional<http::Multipart> form,
                                                     const core::CancelToken& cancel) {
    // The token is looked up for each request. No AuthState, no session and an expired session all
    // end here with the same sign-in text, before anything is sent.
    auto auth = app.try_state<service::AuthState>();
    std::optional<std::string> token = auth ? service::current_access_token(*auth) : std::nullopt;
    if (!token) return std::unexpected(ScreenshotUploadError::message("Sign in to share screenshots"));
    http::ClientOptions options;
    auto limit = app.try_state<ScreenshotRequestLimit>();
    options.timeout = limit ? limit->limit : std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    // The time limit is part of the client's options, so a client is built per request and a
    // changed ScreenshotRequestLimit applies to the next one.
    auto client = http::Client::build(options);
    if (!client) return std::unexpected(ScreenshotUploadError::message(client.error().to_string()));
    http::Request request(method, core::join_origin_path(service_origin(app), path));
    request.bearer_auth(*token);
    if (form) request.multipart(std::move(*form));
    auto response = client->send(request, cancel);
    if (!response) return std::unexpected(ScreenshotUploadError::message("upload: " + response.error().to_string()));
    // Stays null when the answer is too long, unreadable or not JSON. That alone is no failure: a
    // successful status still returns the null, so callers that need members must check for an
    // object first.
    nlohmann::json body = nullptr;
    if (auto text = response->text(kMaxAnswerBytes)) {
        if (auto parsed = core::json::parse(*text)) body = std::move(*parsed);
    }
    // Checked after the body is read, because the classification needs the service's "error" text.
    if (!response->is_success()) return std::unexpected(classify_upload_failure(response->status(), body));
    return body;
}

// Takes the image bytes over and moves them into shared storage, so a large picture is not copied
// on its way into the form.
http::Multipart screenshot_file_part(std::vector<std::uint8_t> png) {
    http::Multipart form;
    form.file("file", std::make_shared<const http::Bytes>(std::move(png)), "screenshot.png", "image/png");
    return form;
}

core::Result<CreatedShare> upload_new_screenshot(const fw::AppHandle& app, std::vector<std::uint8_t> png,
                                                 std::string_view name) {
    http::Multipart form = screenshot_file_part(std::move(png));
    form.text("name", name);
    auto answer = send_screenshot_request(app, http::Method::Post, "/api/screenshots", std::move(form));
    if (!answer) return core::fail(answer.error().display());
    // Both lookups fall back to end() for an answer that is not an object; the condition below
    // tests for that before either iterator is dereferenced.
    auto id = answer->is_object() ? answer->find("publicId") : answer->end();
    auto url = answer->is_object() ? answer->find("shareUrl") : answer->end();
    if (!answer->is_object() || id == answer->end() || !id->is_string() || url == answer->end() ||
        !url->is_string()) {
        return core::fail("upload response missing link");
    }
    // The id goes into later request paths, the link to the clipboard and the
    // browser: one that cannot serve is no link.
    if (!core::url_path_segment(id->get<std::string>()) ||
        !acceptable_share_url(url->get<std::string>(), service_origin(app))) {
        core::log::warn(kUploadLogTarget, "screenshot upload answered an unusable link");
        return core::fail("upload response missing link");
    }
    return CreatedShare{id->get<std::string>(), url->get<std::string>()};
}

UploadResult<void> replace_screenshot_image(const fw::AppHandle& app, std::vector<std::uint8_t> png,
                                            std::string_view scene, std::string_view public_id) {
    http::Multipart form = screenshot_file_part(std::move(png));
    form.text("annotations", scene);
    // An id that cannot be a path segment ends the call here, before a request is made.
    auto path = screenshot_path(public_id, "/image");
    if (!path) return std::unexpected(unusable_id().error());
    auto answer = send_screenshot_request(app, http::Method::Put, *path, std::move(form));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

UploadResult<nlohmann::json> delete_screenshot_copy(const fw::AppHandle& app, std::string_view public_id) {
    auto path = screenshot_path(public_id);
    if (!path) return unusable_id();
    return send_screenshot_request(app, http::Method::Delete, *path, std::nullopt);
}

// The clipboard gets the share link if possible, otherwise the picture. A failed read or upload
// sets upload_error and still falls through to the picture copy.
ScreenshotFinished deliver_screenshot(const fw::AppHandle& app, const std::filesystem::path& path, bool upload) {
    ScreenshotFinished out;
    out.path = path_text(path);
    if (upload) {
        auto bytes = read_screenshot_bytes(path);
        if (!bytes) {
            out.upload_error = "read screenshot: " + bytes.error().chain();
        } else if (auto created = upload_new_screenshot(app, std::move(*bytes), "Screenshot"); !created) {
            out.upload_error = created.error().to_string();
        } else {
            // Stored before the clipboard is tried, so the link reaches the caller even when
            // copying it fails.
            out.share_url = created->share_url;
            if (auto written = write_clipboard_text(app, created->share_url)) {
                out.clipboard = ClipboardOutcome::link;
            } else {
                core::log::warn(kUploadLogTarget, "screenshot link copy failed: " + written.error().to_string());
            }
        }
    }
    // Reached with nothing copied in three cases: no upload was asked for, the upload failed, or
    // the link could not be written.
    if (out.clipboard == ClipboardOutcome::none) {
        if (auto copied = copy_screenshot_image(app.desktop(), path)) {
            out.clipboard = ClipboardOutcome::image;
        } else {
            core::log::warn(kUploadLogTarget, "screenshot image copy failed: " + copied.error().to_string());
        }
    }
    return out;
}

}  // namespace zolmi::screenshot
