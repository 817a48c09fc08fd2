/*
 * Talks to the web service about one studio recording, either asking how far its shared video is
 * or publishing an edited project. Both entry points look up the local record, take the remote id
 * from it and stop before any request when that id is still empty. Publishing runs in a fixed
 * order: local save, cursor data, camera track, background image, project, rebake. The background
 * upload must precede the project, because its answer supplies the path written into the uploaded
 * copy. The first failure ends the sequence, and nothing already sent is taken back.
 */
#include "projects/studio_share.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "projects/studio_files.hpp"
#include "projects/studio_library.hpp"
#include "projects/studio_records.hpp"

namespace zolmi::projects {

namespace http = core::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Value = core::json::Value;

namespace {

// JSON answers of the service are small; error bodies are shown to the user.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// The status poll is quick; uploads of a long camera track may take minutes.
constexpr auto kStatusTimeout = std::chrono::seconds(60);
// The default of the client that publishes; in practice it governs the camera upload, since the
// other requests of that client set the shorter limit below.
constexpr auto kUploadTimeout = std::chrono::minutes(30);
constexpr auto kSmallRequestTimeout = std::chrono::seconds(120);

// An answer body as text; one that cannot be read (or is too long) counts
// as empty.
std::string body_text(http::Response& response) { return response.text(kMaxAnswerBytes).value_or(""); }

// The service's own words end up in the message. When the body is unreadable or over the cap, the
// text simply ends after the colon, so the status is still reported.
std::string failed(std::string_view what, http::Response& response) {
    return fmt::format("{} failed ({}): {}", what, response.status_text(), body_text(response));
}

// An answer that is not an object, a missing key, a null and a value of another type all give the
// same empty result, so callers need no shape checks of their own.
std::optional<std::string> text_member(const Value& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Only a JSON `true` counts; the number 1 or the string "true" gives false.
bool flag_member(const Value& object, const char* key) {
    if (!object.is_object()) return false;
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A share address stored in the record wins over one built here. Otherwise the id is encoded into
// the path, so an id of "a/b" ends in "/video/a%2Fb" and adds no extra path level.
std::string share_url_of(const recording::StudioRecordingDto& record, const std::string& origin,
                         const std::string& remote_id) {
    if (record.share_url) return *record.share_url;
    return fmt::format("{}/video/{}", origin, encode_path_segment(remote_id));
}

// `rest` is appended as it stands, without encoding, so it has to start with "/" and be valid URL
// text already; the callers pass fixed suffixes such as "/camera".
std::string video_url(const std::string& origin, const std::string& remote_id, std::string_view rest = {}) {
    return fmt::format("{}/api/videos/{}{}", origin, encode_path_segment(remote_id), rest);
}

// `wanted` must be lower case and without the dot, because only the file's side is folded:
// "clip.MP4" gives ".MP4", then "MP4", and matches "mp4". Folding by hand touches ASCII letters
// only and does not depend on the locale.
bool valid_utf8_extension_is(const fs::path& path, std::string_view wanted) {
    const std::string extension = path.extension().string();
    if (extension.empty() || !core::is_valid_utf8(extension)) return false;
    const std::string_view name = std::string_view(extension).substr(1);
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != wanted[i]) return false;
    }
    return true;
}

// The name goes into the multipart form, so one that is empty or not valid UTF-8 is replaced by
// the fallback.
std::string file_name_or(const fs::path& path, std::string fallback) {
    const std::string name = path.filename().string();
    return core::is_valid_utf8(name) && !name.empty() ? name : fallback;
}

// The camera track opened beneath the folder; the request reads it in pieces
// while it is sent (a track may be hundreds of MB).
core::Result<http::FileSource> open_camera_track(const core::ConfinedDir& folder, const fs::path& camera) {
    // The path is first made relative to the folder and then opened through the folder object, so
    // a camera path that lies elsewhere is refused before any open.
    const auto relative = folder.relative_inside(camera);
    if (!relative) {
        return core::fail(
            core::io_error(core::IoErrorKind::InvalidFilename, camera.string() + " is not a path inside the folder"));
    }
    auto file = folder.open_read(*relative);
    if (!file) return core::fail(std::move(file.error()));
    // The size comes from the opened file rather than from a separate lookup by path. A file of
    // exactly 512 MiB (536870912 bytes) still passes; one byte more is refused.
    if (file->size > kMaxCameraUploadBytes) {
        return core::fail(core::io_error(core::IoErrorKind::FileTooLarge,
                                         fmt::format("file is larger than {} bytes", kMaxCameraUploadBytes)));
    }
    // The descriptor is moved into shared ownership, so it stays open for as long as the request,
    // or any copy of this source, still needs to read from it.
    return http::FileSource{std::make_shared<const core::UniqueFd>(std::move(file->fd)), file->size, "camera file"};
}

std::shared_ptr<const http::Bytes> as_bytes(const std::string& text) {
    return std::make_shared<const http::Bytes>(text.begin(), text.end());
}

}  // namespace

// Callers append paths that begin with "/", so a trailing slash left here would double it. An
// origin made only of slashes becomes empty.
std::string trimmed_origin(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return std::string(origin);
}

std::string encode_path_segment(std::string_view text) {
    // Dots count as plain bytes in the loop below, so these two names need a case of their own; a
    // longer run such as "..." passes through unchanged.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // `char` may be signed, and a byte above 127 would then be negative and print as a
        // negative number. Through the cast, the two UTF-8 bytes of "é" become "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

std::optional<fs::path> project_background_image_path(const Value& project) {
    const Value* background = nullptr;
    // The pointer lookups can throw on a document of an unexpected shape; that is treated like a
    // project without an image background, not as an error.
    try {
        const auto pointer = core::json::Value::json_pointer("/style/background");
        if (!project.contains(pointer)) return std::nullopt;
        background = &project.at(pointer);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!background->is_object()) return std::nullopt;
    auto kind = background->find("kind");
    if (kind == background->end() || !kind->is_string() || kind->get<std::string>() != "image") return std::nullopt;
    auto path = background->find("path");
    if (path == background->end() || !path->is_string()) return std::nullopt;
    // The trimmed view points into the string held by the project, which is why the value is taken
    // by reference; a copy made in this expression would be gone by the next line.
    const std::string_view trimmed = core::trim(path->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return fs::path(std::string(trimmed));
}

// Replaces only "path", or adds it when missing, and leaves the background's other members alone.
// Unlike the reader above it does not look at "kind", so call it once the background is known to
// be an image.
core::Status set_project_background_path(Value& project, const std::string& remote_path) {
    try {
        const auto pointer = core::json::Value::json_pointer("/style/background");
        if (project.contains(pointer)) {
            Value& background = project.at(pointer);
            if (background.is_object()) {
                background["path"] = remote_path;
                return {};
            }
        }
    } catch (const std::exception&) {
    }
    return core::fail("Invalid image background project shape");
}

bool image_signature_matches(std::string_view mime_type, std::string_view bytes) {
    // PNG's signature is eight bytes long and the length is given explicitly, so all of them,
    // including the line-ending bytes, take part in the comparison.
    if (mime_type == "image/png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    if (mime_type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
    // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file and is skipped. The
    // length test comes first because `substr(8, 4)` throws on fewer than eight bytes.
    if (mime_type == "image/webp") return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
    return false;
}

core::Result<StudioShareStatusDto> read_share_status_answer(std::string_view body, std::string share_url) {
    auto answer = core::json::parse(body);
    if (!answer) return core::fail("share status response parse: " + answer.error().to_string());
    StudioShareStatusDto out;
    out.share_url = std::move(share_url);
    out.video_url = text_member(*answer, "video_url");
    out.processing_status = text_member(*answer, "processing_status");
    out.processing_error = text_member(*answer, "processing_error");
    // Readiness is derived from the status text, and a "ready" member in the answer would not be
    // read. The match is exact, and an absent status compares unequal, giving false.
    out.ready = out.processing_status == "ready";
    return out;
}

core::Result<std::string> read_background_answer(std::string_view body) {
    auto answer = core::json::parse(body);
    if (!answer) return core::fail("background image response parse: " + answer.error().to_string());
    auto path = text_member(*answer, "path");
    if (!path) return core::fail("background image response missing path");
    return std::move(*path);
}

core::Result<std::pair<bool, bool>> read_rebake_answer(std::string_view body) {
    auto answer = core::json::parse(body);
    if (!answer) return core::fail("rebake response parse: " + answer.error().to_string());
    // Missing flags are not an error: the answer `{}` succeeds with both values false.
    return std::pair{flag_member(*answer, "queued"), flag_member(*answer, "ready")};
}

core::Result<StudioShareStatusDto> get_native_studio_share_status(const recording::RecordingController& controller,
                                                                  const core::ConfinedDir& folder,
                                                                  const std::string& origin_text,
                                                                  const std::string& public_id) {
    auto record = current_studio_record_paths(controller, folder, public_id);
    if (!record) return core::fail("Studio recording not found");
    // The remote id is known only once the upload has got far enough; without it there is no
    // address to ask, so the caller is told to try again.
    const std::string remote_id = studio_remote_public_id(*record);
    if (remote_id.empty()) return core::fail("Upload is still finishing. Try again when the share link is ready.");
    const std::string origin = trimmed_origin(origin_text);

    auto client = http::Client::build({.connect_timeout = 10s, .timeout = kStatusTimeout});
    if (!client) return core::fail("share status request: " + client.error().to_string());
    // Sent without an access token. The cancel token is a fresh one that nobody else holds, so
    // only the ten-second connect limit and the total limit can end the wait.
    auto response = client->send(http::Request::get(video_url(origin, remote_id)), core::CancelToken());
    if (!response) return core::fail("share status request: " + response.error().chain());
    if (!response->is_success()) return core::fail(failed("share status", *response));
    // Here the body is the answer itself, so failing to read it is an error, unlike in
    // `body_text`, where it merely shortens a message.
    auto body = response->text(kMaxAnswerBytes);
    if (!body) return core::fail("share status response parse: " + body.error().to_string());
    return read_share_status_answer(*body, share_url_of(*record, origin, remote_id));
}

core::Result<StudioShareResultDto> share_native_studio_project(const recording::RecordingController& controller,
                                                               const core::ConfinedDir& folder,
                                                               const std::string& origin_text,
                                                               const AccessTokenSource& access_token,
                                                               const std::string& public_id, const Value& project,
                                                               const std::optional<Value>& cursor_json) {
    // 1. The project is saved locally first, whatever happens next.
    if (auto saved = save_native_studio_project(controller, folder, public_id, project); !saved) {
        return core::fail(std::move(saved.error()));
    }
    // Calling an empty `std::function` throws, so a missing source is handled as not being signed
    // in. The token is fetched once and serves every request below, however long the uploads take.
    const auto token = access_token ? access_token() : std::nullopt;
    if (!token) return core::fail("Not signed in");
    auto record = current_studio_record_paths(controller, folder, public_id);
    if (!record) return core::fail("Studio recording not found");
    const std::string remote_id = studio_remote_public_id(*record);
    if (remote_id.empty()) return core::fail("Upload is still finishing. Try again when the share link is ready.");
    const std::string origin = trimmed_origin(origin_text);
    auto client = http::Client::build({.connect_timeout = 10s, .timeout = kUploadTimeout});
    if (!client) return core::fail("create http client: " + client.error().to_string());
    // No one can trigger this token, so a share that has started ends only by success, failure or
    // a time limit.
    const core::CancelToken never;

    // The uploaded copy gets the service's background path; the saved
    // project keeps the local one.
    Value copy = project;

    // `source_what`: the file a streamed part reads, named when reading it fails.
    const auto send = [&](http::Request request, std::string_view what,
                          std::string_view source_what = {}) -> core::Result<http::Response> {
        // Every request of the share passes through here, so the token and the wording of failures
        // are handled in one place. A returned response has therefore already passed the success
        // check, and callers need only look at its body.
        request.bearer_auth(*token);
        auto response = client->send(request, never);
        // This kind of error arises while reading the file being streamed, not from the network,
        // so the message names the file. Only the camera upload passes `source_what`, as the other
        // bodies are already in memory.
        if (!response && http::http_error_kind(response.error()) == http::HttpErrorKind::BodySource) {
            return core::fail(fmt::format("read {}: {}", source_what, response.error().to_string()));
        }
        if (!response) return core::fail(fmt::format("{} request: {}", what, response.error().chain()));
        if (!response->is_success()) return core::fail(failed(what, *response));
        return response;
    };

    if (cursor_json) {
        Value body = {{"cursor", *cursor_json}, {"recordingId", record->recording_id}};
        // The record's own video id identifies the video when there is one; an absent or empty id
        // falls back to the public id.
        if (record->video_id && !record->video_id->empty()) {
            body["videoId"] = *record->video_id;
        } else {
            body["videoPublicId"] = remote_id;
        }
        auto request = http::Request::post(origin + "/api/videos/raw-upload/cursor");
        request.json(body).timeout(kSmallRequestTimeout);
        if (auto sent = send(std::move(request), "fallback cursor sidecar upload"); !sent) {
            return core::fail(std::move(sent.error()));
        }
    }

    // Found beneath the folder just now (a regular file, no link).
    const std::optional<fs::path> camera = record->camera_path;
    if (camera) {
        auto track = open_camera_track(folder, *camera);
        if (!track) return core::fail("read camera sidecar: " + track.error().to_string());
        // Everything other than an mp4 extension is sent as WebM, including a file with no
        // extension.
        const std::string type = valid_utf8_extension_is(*camera, "mp4") ? "video/mp4" : "video/webm";
        http::Multipart form;
        form.file("file", std::move(*track), file_name_or(*camera, "camera.webm"), type);
        auto request = http::Request::put(video_url(origin, remote_id, "/camera"));
        // No shorter limit is set here, on purpose for a large file: the client's thirty minutes
        // apply.
        request.multipart(std::move(form));
        if (auto sent = send(std::move(request), "camera sidecar upload", "camera sidecar"); !sent) {
            return core::fail(std::move(sent.error()));
        }
    }

    // The image may lie anywhere on the disk, so it is read by the outside-file reader instead of
    // through `folder`, and it is held in memory whole, up to 32 MiB.
    if (auto background = project_background_image_path(copy)) {
        if (!core::metadata(*background)) return core::fail("Background image is missing: " + background->string());
        const auto mime = image_mime_type(*background);
        if (!mime) return core::fail("Background image must be PNG, JPEG, or WebP");
        auto bytes = read_outside_studio_file(*background, kMaxBackgroundUploadBytes);
        if (!bytes) return core::fail("read background image: " + bytes.error().to_string());
        // Only an image of the named kind leaves this computer.
        if (!image_signature_matches(*mime, *bytes)) return core::fail("Background image must be PNG, JPEG, or WebP");
        http::Multipart form;
        form.file("file", as_bytes(*bytes), file_name_or(*background, "background.png"), *mime);
        auto request = http::Request::put(video_url(origin, remote_id, "/background"));
        request.multipart(std::move(form)).timeout(kSmallRequestTimeout);
        auto sent = send(std::move(request), "background image upload");
        if (!sent) return core::fail(std::move(sent.error()));
        auto body = sent->text(kMaxAnswerBytes);
        if (!body) return core::fail("background image response parse: " + body.error().to_string());
        auto path = read_background_answer(*body);
        if (!path) return core::fail(std::move(path.error()));
        // Without this step the remote project would name a path that exists only on this
        // computer.
        if (auto set = set_project_background_path(copy, *path); !set) {
            return core::fail(std::move(set.error()));
        }
    }

    {
        // The copy goes out only now, after its background path has been replaced, and before the
        // rebake request, which carries no project data itself.
        auto request = http::Request::put(video_url(origin, remote_id, "/project"));
        request.json(Value{{"project", copy}}).timeout(kSmallRequestTimeout);
        if (auto sent = send(std::move(request), "save remote project"); !sent) {
            return core::fail(std::move(sent.error()));
        }
    }

    // Comes last so that the side files and the project are already with the service when the new
    // render is asked for.
    auto request = http::Request::post(video_url(origin, remote_id, "/rebake"));
    request.timeout(kSmallRequestTimeout);
    auto rebaked = send(std::move(request), "rebake");
    if (!rebaked) return core::fail(std::move(rebaked.error()));
    auto body = rebaked->text(kMaxAnswerBytes);
    if (!body) return core::fail("rebake response parse: " + body.error().to_string());
    auto flags = read_rebake_answer(*body);
    if (!flags) return core::fail(std::move(flags.error()));
    // Both flags may be false in a successful result; they are passed on exactly as the service
    // reported them.
    return StudioShareResultDto{share_url_of(*record, origin, remote_id), flags->first, flags->second};
}

}  // namespace zolmi::projects
