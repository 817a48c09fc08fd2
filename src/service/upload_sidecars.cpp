// The cursor side file of a completed recording, sent to the service.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json_budget.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "service/upload_shared.hpp"

namespace zolmi::service {

namespace {

// Used for error texts only. The file name and the request path below spell the word out
// themselves, so a change here reaches neither.
constexpr std::string_view kKind = "cursor";
// A cursor track of hours is tens of MiB; anything past this is not one.
constexpr std::size_t kMaxSidecarBytes = 256 * 1024 * 1024;

// The side file's text, read through one descriptor so that what was checked
// is what is read.
core::Result<std::string> read_sidecar(const std::filesystem::path& sidecar) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, even one put
    // there after the caller looked. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    int fd = ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return core::fail(core::io_error(errno).context(fmt::format("open {} sidecar", kKind)));
    // Declared once the descriptor is known to be valid, so each return below closes it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return core::fail(core::io_error(errno).context(fmt::format("inspect open {} sidecar", kKind)));
    }
    // A directory can also be opened read-only, so a successful open does not yet prove a regular
    // file.
    if (!S_ISREG(info.st_mode)) return core::fail(fmt::format("{} sidecar must be a regular file", kKind));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            return core::fail(core::io_error(errno).context(fmt::format("read {} sidecar", kKind)));
        }
        if (n == 0) break;
        // Tested on the running total before appending, so a file that grows while being read is
        // stopped too. Exactly 268435456 bytes still pass; one more fails.
        if (text.size() + static_cast<std::size_t>(n) > kMaxSidecarBytes) {
            return core::fail(core::io_error(core::IoErrorKind::FileTooLarge,
                                             fmt::format("file is larger than {} bytes", kMaxSidecarBytes))
                                  .context(fmt::format("read {} sidecar", kKind)));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

core::Result<core::http::Response> post_json(const core::http::Client& client, const std::string& url,
                                             const std::string& token, const core::json::Value& body) {
    // Nothing fires this token, so an abort of the upload does not end these requests.
    core::CancelToken never;
    auto request = core::http::Request::post(url);
    request.bearer_auth(token).json(body);
    return client.send(request, never);
}

}  // namespace

// Needs status 422, the general phrase and one of the two details together. The match is on exact
// text, so a reworded answer from the service would no longer lead to the fallback.
bool is_legacy_cursor_rejection(int status, std::string_view body) {
    return status == 422 && body.find("Invalid cursor track") != std::string_view::npos &&
           (body.find("unknown event.kind") != std::string_view::npos ||
            body.find("event.{x,y} must be finite numbers") != std::string_view::npos);
}

// Builds a reduced body holding only "move", "down" and "up" events, in their old order. Events of
// kinds move, scroll, up become move, up. Gives nothing if the body lacks the expected shape.
std::optional<core::json::Value> legacy_cursor_sidecar_body(const core::json::Value& body) {
    if (!body.is_object()) return std::nullopt;
    auto cursor = body.find("cursor");
    if (cursor == body.end() || !cursor->is_object()) return std::nullopt;
    auto events = cursor->find("events");
    if (events == cursor->end() || !events->is_array()) return std::nullopt;
    core::json::Value kept = core::json::Value::array();
    for (const auto& event : *events) {
        if (!event.is_object()) continue;
        auto kind = event.find("kind");
        if (kind == event.end() || !kind->is_string()) continue;
        const auto& name = kind->get_ref<const std::string&>();
        if (name == "move" || name == "down" || name == "up") kept.push_back(event);
    }
    // Nothing was dropped, so a second request would repeat the rejected events. An empty list
    // ends here too.
    if (kept.size() == events->size()) return std::nullopt;
    // Copies the whole track so that its other fields survive; only the events are replaced.
    core::json::Value legacy_cursor = *cursor;
    legacy_cursor["events"] = std::move(kept);
    core::json::Value legacy = core::json::Value::object();
    // At the top level only these two ids and the cursor are carried over; any other key is left
    // behind.
    for (const char* key : {"recordingId", "videoId"}) {
        if (auto found = body.find(key); found != body.end()) legacy[key] = *found;
    }
    legacy["cursor"] = std::move(legacy_cursor);
    return legacy;
}

// Finds the side file next to the media file, checks and parses it, then posts it, with at most
// one further post in the reduced form. A missing side file counts as success, since there is
// nothing to send.
core::Status upload_recording_sidecars(const std::string& origin, const std::string& token,
                                       const std::string& recording_id, const std::string& video_id,
                                       const core::http::Client& client, const std::filesystem::path& media) {
    // A bare "rec.mp4" is refused here, while "/v/rec.mp4" leads to "/v/rec.cursor.json".
    if (!media.has_parent_path()) return core::fail("mp4 path has no parent");
    std::filesystem::path folder = media.parent_path();
    std::string stem = media.stem().string();
    if (!media.has_stem() || stem.empty() || !core::is_valid_utf8(stem)) return core::fail("mp4 path has no usable stem");
    std::filesystem::path sidecar = folder / fmt::format("{}.cursor.json", stem);

    auto meta = core::symlink_metadata(sidecar);
    if (!meta) {
        if (core::is_not_found(meta.error())) {
            core::log::info(kUploadLogTarget,
                            fmt::format("no cursor sidecar found at {} — skipping upload", folder.string()));
            return {};
        }
        return core::fail(std::move(meta.error()).context(fmt::format("inspect {} sidecar", kKind)));
    }
    // The metadata describes the path itself and not a link's target, so a symbolic link is
    // refused here.
    if (meta->kind != core::FileKind::File) return core::fail(fmt::format("{} sidecar must be a regular file", kKind));

    auto text = read_sidecar(sidecar);
    if (!text) return core::fail(std::move(text.error()));
    // A long recording's cursor track is a larger tree than the default
    // budget allows any document; this one still refuses the densest text.
    constexpr core::json::Budget kCursorBudget{std::size_t{16} << 20, std::size_t{1} << 30};
    auto cursor = core::json::parse(*text, kCursorBudget);
    if (!cursor) return core::fail(std::move(cursor.error()).context(fmt::format("parse {} sidecar JSON", kKind)));

    // Kept after the first post, because the reduced form is derived from it.
    core::json::Value body = {{"cursor", std::move(*cursor)}, {"recordingId", recording_id}, {"videoId", video_id}};
    std::string url = core::join_origin_path(origin, "/api/videos/raw-upload/cursor");
    auto response = post_json(client, url, token, body);
    if (!response) return core::fail(std::move(response.error()).context("sidecar upload POST"));
    if (response->is_success()) {
        core::log::info(kUploadLogTarget, fmt::format("uploaded cursor sidecar to {}", url));
        return {};
    }
    int first_status = response->status();
    // An unreadable body becomes empty text, which cannot match the known rejection, so the first
    // status is then reported as the failure.
    std::string first_body = response->text_prefix(core::http::kErrorBodyMaxBytes).value_or("");
    // Empty either when the rejection is a different one or when reducing would change nothing;
    // both end with the first answer as the error.
    auto legacy = is_legacy_cursor_rejection(first_status, first_body) ? legacy_cursor_sidecar_body(body) : std::nullopt;
    if (!legacy) {
        return core::fail(fmt::format("sidecar upload returned {}: {}", core::http::status_text(first_status),
                                      core::http::body_excerpt(first_body)));
    }
    core::log::warn(kUploadLogTarget,
                    fmt::format("retrying sidecar upload with legacy cursor event subset after server rejected "
                                "richer cursor schema: {}",
                                core::http::body_excerpt(first_body)));
    auto retried = post_json(client, url, token, *legacy);
    if (!retried) return core::fail(std::move(retried.error()).context("legacy sidecar upload POST"));
    if (retried->is_success()) {
        core::log::info(kUploadLogTarget,
                        fmt::format("uploaded 1 recording sidecars to {} using legacy cursor fallback", url));
        return {};
    }
    std::string second_body = retried->text_prefix(core::http::kErrorBodyMaxBytes).value_or("");
    // Names both answers, because the first one tells why the reduced form was tried.
    return core::fail(fmt::format("sidecar upload returned {}: {}; legacy retry returned {}: {}",
                                  core::http::status_text(first_status), core::http::body_excerpt(first_body),
                                  retried->status_text(), core::http::body_excerpt(second_body)));
}

// Takes its arguments by value, so it does not depend on the caller's objects while it runs. A
// returned error ends here as a warning, and the caller gets no result to check.
void upload_sidecars_non_fatal(std::string origin, std::string token, std::string recording_id, std::string video_id,
                               core::http::Client client, std::filesystem::path media) {
    if (auto uploaded = upload_recording_sidecars(origin, token, recording_id, video_id, client, media); !uploaded) {
        core::log::warn(kUploadLogTarget,
                        fmt::format("sidecar upload failed (non-fatal): {}", uploaded.error().chain()));
    }
}

}  // namespace zolmi::service
