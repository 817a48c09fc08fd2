/*
 * Makes the two service calls of a local job over HTTP. transcribe_on_server obtains an upload
 * ticket, uploads the audio, starts a job and polls it; its segments are then turned into timeline
 * entries by server_segments_to_timeline. select_moments_on_server posts transcript and
 * interactions, retries for a short while, and lets validate_moment_plan judge the answer. Both
 * fetch the access token once at their start, report it as rejected on a 401, cap the size of
 * answers and return a typed error when cancelled.
 */
#include "local/service_clients.hpp"

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/timer.hpp"
#include "local/local_store.hpp"
#include "local/moment_merge.hpp"

namespace zolmi::local {

namespace http = core::http;
namespace fs = std::filesystem;
using Json = core::json::Value;
using namespace std::chrono_literals;

namespace {

// The typed cause lets a caller recognise a cancel without comparing message text.
core::Error cancelled_error() { return core::Error::with_cause("request cancelled", CallCancelled{}); }

// Both signs are asked because a request broken off by the token may surface as some other
// transport error, and a cancel must not be shown as a network failure.
bool was_cancelled(const core::Error& error, const core::CancelToken& cancel) {
    return cancel.is_cancelled() || http::http_error_kind(error) == http::HttpErrorKind::Cancelled;
}

// The request paths are appended with a leading slash, so an origin that ends in one or more
// slashes would otherwise give a double slash.
std::string trimmed_origin(const std::string& origin) {
    std::string out = origin;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// JSON has no way to write NaN or infinity, so an unusable length is sent as null.
Json seconds_or_null(double seconds) { return std::isfinite(seconds) ? Json(seconds) : Json(nullptr); }

// ---- records of the transcription service ------------------------------------

const Json* member(const Json& doc, const char* key) {
    // Null and absent are the same here, unlike in required_string and required_number, which
    // refuse null as a wrong type. The pointer refers into doc and is good only while doc lives.
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    return &*it;
}

core::Result<std::string> required_string(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return core::fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return core::fail(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
}

// Integers are accepted as well, so 3 is read as 3.0.
core::Result<double> required_number(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return core::fail(fmt::format("missing field `{}`", key));
    if (!it->is_number()) return core::fail(fmt::format("invalid type for `{}`: expected f64", key));
    return it->get<double>();
}

// One malformed segment refuses the whole result, while unknown keys are ignored. Times are
// checked for type only; their range, order and blank texts are left to
// server_segments_to_timeline.
core::Result<ServerResult> parse_result(const Json& doc) {
    if (!doc.is_object()) return core::fail("invalid type: expected struct ServerResult");
    ServerResult result;
    auto segments = doc.find("segments");
    if (segments == doc.end()) return core::fail("missing field `segments`");
    if (!segments->is_array()) return core::fail("invalid type for `segments`: expected a sequence");
    for (const Json& item : *segments) {
        if (!item.is_object()) return core::fail("invalid type: expected struct ServerSegment");
        ServerSegment segment;
        auto start = required_number(item, "start");
        if (!start) return core::fail(start.error());
        auto end = required_number(item, "end");
        if (!end) return core::fail(end.error());
        auto text = required_string(item, "text");
        if (!text) return core::fail(text.error());
        result.segments.push_back({*start, *end, std::move(*text)});
    }
    if (const Json* language = member(doc, "language")) {
        if (!language->is_string()) return core::fail("invalid type for `language`: expected a string");
        result.language = language->get<std::string>();
    }
    return result;
}

// Only state has to be present. A result is expected with "completed", and error supplies the
// wording for "failed".
struct StatusReply {
    std::string state;
    std::optional<ServerResult> result;
    std::optional<std::string> error;
};

// Parses the body text as one JSON object and hands it to `read`.
template <class T, class F>
core::Result<T> parse_record(std::string_view text, F&& read) {
    auto doc = core::json::parse(text);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_object()) return core::fail("invalid type: expected a map");
    // doc ends with this call, so read has to return copies and not references into it.
    return read(*doc);
}

constexpr const char* kReachFailure = "Could not reach Zolmi; your recording remains on this PC";
constexpr const char* kSignInAgain = "Sign in to Zolmi again and retry. Your recording remains on this PC.";
// Used when there is no token to send, whereas the text above it follows a token that the service
// refused.
constexpr const char* kSignIn = "Sign in to Zolmi and retry. Your recording remains on this PC.";

// The common answer rule of the ticket, job and status requests: the body
// text of a 2xx answer, or the failure.
core::Result<std::string> transcription_exchange(const http::Client& client, const http::Request& request,
                                                 const ServiceLinks& links, const std::string& token,
                                                 const core::CancelToken& cancel) {
    auto response = client.send(request, cancel);
    if (!response) {
        // Asked before the general failure, so that a cancelled request is not reported as a
        // service out of reach.
        if (was_cancelled(response.error(), cancel)) return core::fail(cancelled_error());
        return core::fail(std::move(response.error()).context(kReachFailure));
    }
    // Handled ahead of the other status codes. The callback gets the very token that was sent,
    // which may no longer be the current one by the time the answer arrives.
    if (response->status() == 401) {
        links.token_rejected(token);
        return core::fail(kSignInAgain);
    }
    if (!response->is_success()) {
        return core::fail(fmt::format(
            "Zolmi transcription returned HTTP {}. Your recording remains on this PC; retry later.", response->status()));
    }
    auto body = response->bytes(kTranscriptionAnswerCap);
    // The body is read after the status, so this second step can be cancelled or fail on its own.
    // An answer above the cap gets a message that says so.
    if (!body) {
        if (was_cancelled(body.error(), cancel)) return core::fail(cancelled_error());
        if (http::http_error_kind(body.error()) == http::HttpErrorKind::BodyTooLarge) {
            return core::fail("Zolmi returned an oversized transcription response; your recording remains on this PC");
        }
        return core::fail(std::move(body.error()));
    }
    return std::string(body->begin(), body->end());
}

// The result type must be named by the caller, since it cannot be deduced from the error.
template <class T>
core::Result<T> invalid_transcription(core::Error cause) {
    return core::fail(std::move(cause).context("Zolmi returned an invalid transcription response"));
}

}  // namespace

// Runs ticket, upload, job and polling in that order, because each needs what the one before
// returned: the ticket gives the upload address and the key, the key starts the job, and the job
// id addresses the status requests. A failure ends the run without a retry. Deleting the local
// audio copy is left to transcribe_local_recording.
core::Result<ServerResult> transcribe_on_server(const ServiceLinks& links, const fs::path& audio,
                                                double duration_seconds, const core::CancelToken& cancel,
                                                const core::Clock& clock) {
    // The callback itself may be unset, which counts the same as having no token.
    auto token_value = links.access_token ? links.access_token() : std::nullopt;
    if (!token_value) return core::fail(kSignIn);
    const std::string token = *token_value;
    const std::string origin = trimmed_origin(links.origin);

    // Redirects are not followed, so a request that carries the token goes no further than the
    // configured origin; a 3xx answer ends up as an HTTP failure.
    auto client = http::Client::build({.timeout = 60s, .follow_redirects = false});
    if (!client) return core::fail(std::move(client.error()));

    // "<folder>/audio/<name>", read beneath the store.
    auto audio_bytes = read_recording_file(audio.parent_path().parent_path(),
                                           audio.parent_path().filename() / audio.filename(), kTranscriptionAudioMaxBytes);
    if (!audio_bytes) return core::fail(std::move(audio_bytes.error()).context("read audio for transcription"));
    // Reading a long recording can take a while, so a cancel is looked for before the first
    // request goes out.
    if (cancel.is_cancelled()) return core::fail(cancelled_error());
    // The upload takes its body through this shared pointer, and the ticket states its exact size.
    auto shared = std::make_shared<const http::Bytes>(audio_bytes->begin(), audio_bytes->end());
    // The first copy is let go before the network work starts. clear alone would keep the memory
    // reserved, hence the request to shrink.
    audio_bytes->clear();
    audio_bytes->shrink_to_fit();

    // Ticket.
    Json ticket_request = {{"contentType", "audio/mp4"},
                           {"durationSeconds", seconds_or_null(duration_seconds)},
                           {"sizeBytes", static_cast<std::uint64_t>(shared->size())}};
    auto ticket_text = transcription_exchange(
        *client,
        http::Request::post(origin + "/api/desktop/local-transcript/upload")
            .bearer_auth(token)
            .header("Content-Type", "application/json")
            .body(core::json::to_text(ticket_request)),
        links, token, cancel);
    if (!ticket_text) return core::fail(std::move(ticket_text.error()));
    struct Ticket {
        std::string upload_url, key;
    };
    // Both strings are copied into the ticket, since the parsed document is gone when parse_record
    // returns.
    auto ticket = parse_record<Ticket>(*ticket_text, [](const Json& doc) -> core::Result<Ticket> {
        auto url = required_string(doc, "uploadUrl");
        if (!url) return core::fail(url.error());
        auto key = required_string(doc, "b2Key");
        if (!key) return core::fail(key.error());
        return Ticket{*url, *key};
    });
    if (!ticket) return invalid_transcription<ServerResult>(std::move(ticket.error()));

    // Upload to the storage address, without the session's token.
    {
        // A client of its own because the upload may take up to 600 s, where the small JSON
        // requests are given 60 s, and because it sends no user agent.
        auto uploader = http::Client::build({.user_agent = std::nullopt, .timeout = 600s, .follow_redirects = false});
        if (!uploader) return core::fail(std::move(uploader.error()));
        auto put = uploader->send(http::Request::put(ticket->upload_url).header("Content-Type", "audio/mp4").body(shared),
                                  cancel);
        if (!put) {
            if (was_cancelled(put.error(), cancel)) return core::fail(cancelled_error());
            return core::fail(std::move(put.error())
                                  .context("Could not upload the audio for transcription; your recording remains on "
                                           "this PC"));
        }
        // Unlike in transcription_exchange, a 401 gets no special treatment: the session's token
        // was not part of this request, so the answer says nothing about it.
        if (!put->is_success()) {
            return core::fail(fmt::format(
                "Audio upload for transcription returned HTTP {}. Your recording remains on this PC; retry later.",
                put->status()));
        }
    }
    // Gives up this function's hold on the audio before polling, which may go on for half an hour.
    shared.reset();

    // Job.
    Json job_request = {{"b2Key", ticket->key}, {"durationSeconds", seconds_or_null(duration_seconds)}};
    // Names the uploaded audio by its key; the sound itself is not sent again.
    auto job_text = transcription_exchange(*client,
                                           http::Request::post(origin + "/api/desktop/local-transcript")
                                               .bearer_auth(token)
                                               .header("Content-Type", "application/json")
                                               .body(core::json::to_text(job_request)),
                                           links, token, cancel);
    if (!job_text) return core::fail(std::move(job_text.error()));
    auto job_id = parse_record<std::string>(*job_text, [](const Json& doc) { return required_string(doc, "jobId"); });
    if (!job_id) return invalid_transcription<ServerResult>(std::move(job_id.error()));
    // The job id becomes a path segment of the status URL (sent with the
    // token): refused unless it is one plain segment.
    const std::optional<std::string> job_segment = core::url_path_segment(*job_id);
    // The length limit applies to the id as received, before it is made into a path segment.
    if (!job_segment || job_id->size() > 128) {
        return core::fail("Zolmi returned an invalid transcription job; your recording remains on this PC");
    }

    // Poll.
    const core::Instant started = clock.now();
    for (;;) {
        // The pause comes first, so the earliest status request goes out 3 s after the job was
        // accepted. A pause broken off by a cancel ends the call at once.
        if (!core::sleep_for(3s, cancel, clock)) return core::fail(cancelled_error());
        // Checked before each request: at 1800 s exactly one more is still sent. With pauses of 3
        // s this allows at most about 600 polls, fewer when answers are slow.
        if (clock.now() - started > 1800s) {
            return core::fail("Zolmi transcription timed out. Your recording remains on this PC; retry later.");
        }
        auto status_text = transcription_exchange(
            *client, http::Request::get(origin + "/api/desktop/local-transcript/" + *job_segment).bearer_auth(token), links,
            token, cancel);
        // A single failed status request ends the transcription; the loop repeats for unfinished
        // jobs, not for errors.
        if (!status_text) return core::fail(std::move(status_text.error()));
        auto reply = parse_record<StatusReply>(*status_text, [](const Json& doc) -> core::Result<StatusReply> {
            StatusReply out;
            auto state = required_string(doc, "state");
            if (!state) return core::fail(state.error());
            out.state = *state;
            // result and error may be missing or null while the job is still running. When present
            // they must be well formed, whatever the state says.
            if (const Json* result = member(doc, "result")) {
                auto parsed = parse_result(*result);
                if (!parsed) return core::fail(parsed.error());
                out.result = std::move(*parsed);
            }
            if (const Json* error = member(doc, "error")) {
                if (!error->is_string()) return core::fail("invalid type for `error`: expected a string");
                out.error = error->get<std::string>();
            }
            return out;
        });
        if (!reply) return invalid_transcription<ServerResult>(std::move(reply.error()));
        const std::string& state = reply->state;
        // These four states mean that the job is not finished, and they are the only way back to
        // the top of the loop.
        if (state == "queued" || state == "active" || state == "waiting" || state == "delayed") continue;
        if (state == "completed") {
            // An empty list of segments is a valid result and passes; this is for an answer with
            // no result at all.
            if (!reply->result) return core::fail("Zolmi returned a transcript without segments");
            return std::move(*reply->result);
        }
        if (state == "failed") {
            return core::fail(fmt::format("Zolmi transcription failed: {}. Your recording remains on this PC.",
                                          reply->error.value_or("unknown error")));
        }
        // A state that is not known here ends the call at once instead of being polled until the
        // time limit.
        return core::fail(fmt::format(
            "Zolmi transcription is no longer available ({}). Your recording remains on this PC; retry later.", state));
    }
}

namespace {

// Rounds to the nearest millisecond: 1.2346 s gives 1235. The negated test sends NaN to 0 together
// with zero and negative times, and very large values are held at the maximum because the cast
// could not represent them.
std::uint64_t to_ms(double seconds) {
    double ms = seconds * 1000.0;
    if (!(ms > 0)) return 0;
    double r = std::round(ms);
    return r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(r);
}

}  // namespace

// Converts seconds to milliseconds and keeps the entries inside the recording, in the order
// received. With a duration of 60000, a segment from 58.5 to 61.2 s becomes 58500 to 60000, and
// one that starts at 60.0 s is dropped. Segments with a time that is not finite, or with nothing
// but white space as text, are left out.
std::vector<Json> server_segments_to_timeline(const std::vector<ServerSegment>& segments, std::uint64_t duration_ms) {
    std::vector<Json> out;
    for (const ServerSegment& segment : segments) {
        if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) continue;
        std::string_view text = core::trim(segment.text);
        if (text.empty()) continue;
        std::uint64_t start = to_ms(segment.start);
        std::uint64_t end = to_ms(segment.end);
        // A duration of 0 means that the length is not known, so nothing is dropped or clipped
        // against it.
        if (duration_ms != 0) {
            if (start >= duration_ms) continue;
            end = std::min(end, duration_ms);
        }
        // Keeps the end from lying before the start: a segment from 5.0 to 4.0 s becomes 5000 to
        // 5000 and its text is kept.
        end = std::max(end, start);
        // text is a view into the segment, so the entry gets its own string.
        out.push_back(Json{{"startMs", start}, {"endMs", end}, {"text", std::string(text)}});
    }
    return out;
}

// ---- moment selection ------------------------------------------------------------

core::Result<std::vector<Moment>> select_moments_on_server(const ServiceLinks& links, const Transcript& transcript,
                                                           const Json& sidecar, std::uint64_t duration_ms,
                                                           const RetryStatusWriter& retry_status,
                                                           const core::CancelToken& cancel, const core::Clock& clock) {
    // The size is tested before a token is fetched or a connection opened, so a request that is
    // too large fails without any network traffic.
    const std::string body = core::json::to_text(build_moment_request(transcript, sidecar, duration_ms));
    if (body.size() > kMomentRequestCap) {
        return core::fail("Transcript is too large for this experiment. All evidence is saved locally.");
    }
    auto token_value = links.access_token ? links.access_token() : std::nullopt;
    if (!token_value) return core::fail(kSignIn);
    const std::string token = *token_value;
    auto client = http::Client::build({.timeout = 90s, .follow_redirects = false});
    if (!client) return core::fail(std::move(client.error()));
    // Built once and sent unchanged on each attempt.
    const auto request = http::Request::post(trimmed_origin(links.origin) + "/api/desktop/local-moments")
                             .bearer_auth(token)
                             .header("Content-Type", "application/json")
                             .body(body);

    // Taken before the first attempt, so the 150 s below include both the requests and the pauses
    // between them.
    const core::Instant started = clock.now();
    int attempt = 1;
    for (;;) {
        auto response = client->send(request, cancel);
        // A cancel leaves before the retry decision, or it would be counted as one more attempt
        // without an answer.
        if (!response && was_cancelled(response.error(), cancel)) return core::fail(cancelled_error());
        // Among the answers, 503 and 504 are the ones worth another try. Others, a 500 or a 401
        // for instance, are final at once.
        const bool unavailable = response && (response->status() == 503 || response->status() == 504);
        // At most three attempts are made, and fewer when they are slow: if the first two each run
        // into the 90 s timeout, 90 + 2 + 90 = 182 s have gone by and the second is already the
        // last.
        const bool final_attempt = (response && !unavailable) || attempt > 2 || clock.now() - started >= 150s;
        if (!final_attempt) {
            core::log::warn(kTarget, "local moment selection failed, retrying",
                            {{"attempt", attempt},
                             {"status", response ? std::to_string(response->status()) : std::string("none")}});
            auto pause = attempt == 1 ? 2s : 5s;
            // Raised before the message is built, so the status names the attempt about to start:
            // after the first failure it reads "attempt 2 of 3".
            ++attempt;
            // A cancelled call leaves the status to the job that ends now.
            if (cancel.is_cancelled()) return core::fail(cancelled_error());
            // The callback may be empty, in which case the retry goes on without a note.
            if (retry_status) {
                retry_status(fmt::format("Zolmi moment selection did not answer; retrying (attempt {} of {})", attempt, 3));
            }
            if (!core::sleep_for(pause, cancel, clock)) return core::fail(cancelled_error());
            continue;
        }
        // Here the attempts are used up or the time is over, and the last one brought no answer at
        // all. A last 503 or 504 goes on to the status checks below.
        if (!response) {
            return core::fail(std::move(response.error())
                                  .context(fmt::format("Could not reach Zolmi after {} attempts; evidence remains local",
                                                       attempt)));
        }
        if (response->status() == 401) {
            links.token_rejected(token);
            return core::fail(kSignInAgain);
        }
        if (!response->is_success()) {
            // The number of attempts is mentioned only when there was more than one.
            return core::fail(fmt::format("Zolmi moment selection returned HTTP {}{}. Your files remain local.",
                                          response->status(),
                                          attempt == 1 ? std::string() : fmt::format(" after {} attempts", attempt)));
        }
        auto bytes = response->bytes(kMomentPlanCap);
        // Reading the body is outside the retry rule: an answer that breaks off or is too large
        // ends the call.
        if (!bytes) {
            if (was_cancelled(bytes.error(), cancel)) return core::fail(cancelled_error());
            if (http::http_error_kind(bytes.error()) == http::HttpErrorKind::BodyTooLarge) {
                return core::fail("Zolmi returned an oversized moment plan; saved evidence is unchanged");
            }
            return core::fail(std::move(bytes.error()));
        }
        std::string text(bytes->begin(), bytes->end());
        // Checked on the raw text before parsing, so broken encoding gets its own message.
        if (!core::is_valid_utf8(text)) {
            return core::fail(core::Error("invalid utf-8 sequence").context("Invalid Zolmi response"));
        }
        // A plan that fails validation is returned as an error and not asked for again;
        // process_local_recording then falls back to gestures and sample moments.
        return validate_moment_plan(text, duration_ms);
    }
}

}  // namespace zolmi::local
