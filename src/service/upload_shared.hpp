#pragma once

// The inside of a streaming upload: its shared record, the objects its
// threads share, and the steps each thread runs. The public face is
// service/upload.hpp; this header is for the upload's own files and tests.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/http.hpp"
#include "core/sync.hpp"
#include "service/upload.hpp"
#include "service/upload_network.hpp"

namespace zolmi::service {

inline constexpr std::uint64_t kMinRunningPartBytes = 262144;  // 256 KiB
inline constexpr std::uint64_t kMaxPartBytes = 4194304;        // 4 MiB
inline constexpr std::size_t kPartsQueue = 4;
inline constexpr std::uint64_t kOutOfOrderWindow = 16;
inline constexpr std::uint32_t kSuspectRetries = 7;
inline constexpr std::chrono::milliseconds kTailTick{250};
inline constexpr std::chrono::milliseconds kPathRecheck{100};
inline constexpr std::chrono::seconds kWindowRecheck{1};

// ---- initiate --------------------------------------------------------------

struct InitiateResponse {
    std::string upload_token;
    bool out_of_order_parts = false;
    std::optional<std::string> direct_upload_base;
};

// The initiate answer: "uploadToken" required text, "outOfOrderParts"
// optional boolean, "directUploadBase" optional text or null.
core::Result<InitiateResponse> parse_initiate_response(std::string_view body);

// The request body of the initiate request.
core::json::Value initiate_request_body(const std::string& recording_id, std::optional<std::uint32_t> target_height,
                                        const std::optional<std::string>& os_version);

// Up to three attempts, retrying transport failures, 5xx, 408 and 429 after
// 1 and 2 seconds on `clock`.
core::Result<InitiateResponse> initiate_streaming_upload(const core::http::Client& client, const std::string& origin,
                                                         const std::string& token, const std::string& recording_id,
                                                         std::optional<std::uint32_t> target_height,
                                                         const UploadEnv& env);

// The origins part requests go to: an acceptable direct upload base (https,
// a host alone that is the origin's host or a subdomain of it) first, the
// origin always last.
std::vector<std::string> service_origin_candidates(const std::string& origin,
                                                   const std::optional<std::string>& direct_upload_base);

// ---- shared record ---------------------------------------------------------

struct UploadState {
    std::string recording_id;
    std::string upload_token;
    std::optional<std::string> error;
    std::optional<ApiRefusal> failure_refusal;
    std::optional<std::uint32_t> target_height;
    core::Instant started_at{};
    std::uint64_t parts_enqueued = 0;
    std::uint64_t parts_uploaded = 0;
    std::set<std::uint64_t> parts_done_ahead;
    std::uint64_t bytes_uploaded = 0;
    UploadStatus status = UploadStatus::Uploading;
};

// Counts an accepted part (the caller holds the state lock).
void record_part_uploaded(UploadState& state, std::uint64_t part_number, std::uint64_t size);
UploadProgress snapshot_upload_progress(const UploadState& state);
UploadBacklog backlog_of(const UploadState& state, std::size_t workers);

struct UploadPart {
    std::shared_ptr<const core::http::Bytes> bytes;
    std::uint64_t part_number = 0;
};

struct FinishSignal {
    core::OneshotSender<core::Result<ShareLink>> reply;
};
struct AbortSignal {
    core::OneshotSender<core::Status> reply;
};
using UploadSignal = std::variant<FinishSignal, AbortSignal>;

// What every thread and control of one upload shares.
struct UploadShared {
    UploadEnv env;
    std::string origin;  // without trailing "/"
    std::string token;
    core::http::Client client;
    std::vector<std::string> hosts;
    std::size_t workers = 1;
    std::filesystem::path path;
    bool delete_local_after_upload = false;

    mutable std::mutex state_mutex;  // held for single reads and updates only
    UploadState state;

    // The abort flag: fired once, never reset. Requests of the upload run
    // under it, so firing it ends them at once.
    core::CancelToken abort;
    core::Notify wake;
    core::Notify part_done;
    // Set by the first abort request sent to the service: one per upload.
    std::atomic<bool> abort_sent{false};

    UploadShared(UploadEnv upload_env, core::http::Client http) : env(std::move(upload_env)), client(std::move(http)) {}

    const core::Clock& clock() const { return *env.clock; }
    bool aborted() const { return abort.is_cancelled(); }
    template <class F>
    auto with_state(F&& f) const {
        std::lock_guard lock(state_mutex);
        return f(state);
    }
    template <class F>
    auto with_state(F&& f) {
        std::lock_guard lock(state_mutex);
        return f(state);
    }
};

void emit_upload_progress(const UploadShared& shared);
// Marks the upload failed with the error's chain and any refusal in it.
void record_upload_failure(UploadShared& shared, const core::Error& error);
// Marks the upload failed with a text and no refusal.
void record_upload_failure_text(UploadShared& shared, std::string text);
// The recorded failure as an error (the refusal stays among the causes).
std::optional<core::Error> snapshot_upload_extras(const UploadShared& shared);

// ---- guards every request goes through ---------------------------------------

// Waits while the network path is unavailable; the generation of the path,
// or "streaming upload aborted".
core::Result<std::uint64_t> wait_for_network_path(NetworkPathSubscription& subscription, const UploadShared& shared);

// How a guarded request ended.
enum class GuardEnd { done, path_changed, aborted };

// Runs `body(token)` (a request and its reads) under a token that fires when
// the upload is aborted or the network path changes from `generation`.
template <class T, class F>
std::pair<GuardEnd, std::optional<core::Result<T>>> until_upload_aborted(const UploadShared& shared,
                                                                         std::uint64_t generation, F&& body) {
    core::CancelToken attempt = shared.abort.child();
    auto changed = std::make_shared<std::atomic<bool>>(false);
    auto subscription = subscribe_network_path();
    auto callback = subscription.on_publish([attempt, changed, generation](const NetworkPathState& state) {
        if (state.unavailable() || state.generation != generation) {
            changed->store(true);
            attempt.cancel();
        }
    });
    core::Result<T> result = body(attempt);
    if (!result && core::http::http_error_kind(result.error()) == core::http::HttpErrorKind::Cancelled) {
        if (changed->load()) return {GuardEnd::path_changed, std::nullopt};
        return {GuardEnd::aborted, std::nullopt};
    }
    return {GuardEnd::done, std::move(result)};
}

// Waits `delay` on the upload's clock, or less when the wake signal is
// raised, the upload is aborted or the network path changes.
void retry_sleep(std::chrono::seconds delay, const UploadShared& shared);

// 2^min(attempt, 5) seconds, at most 30.
std::chrono::seconds retry_delay(std::uint32_t attempt);

// ---- threads -----------------------------------------------------------------

using PartsSender = core::Sender<UploadPart>;
using PartsReceiver = core::Receiver<UploadPart>;

// Hands out what was appended since `offset` as parts; see tail_reader.cpp.
core::Status read_upload_tail(const std::filesystem::path& path, std::uint64_t& offset, UploadShared& shared,
                              PartsSender& parts, bool finished);

struct SharedPartsReceiver {
    std::mutex mutex;  // held while one worker waits for the next part
    PartsReceiver receiver;
};
void upload_stream_parts(const std::shared_ptr<UploadShared>& shared,
                         const std::shared_ptr<SharedPartsReceiver>& parts);
void run_uploader(std::shared_ptr<UploadShared> shared, PartsReceiver parts);

void pump_upload_tail(std::shared_ptr<UploadShared> shared, core::Receiver<UploadSignal> control, PartsSender parts,
                      core::Task<void> uploader);

core::Result<ShareLink> finish_streaming_upload(const std::shared_ptr<UploadShared>& shared, std::uint64_t offset,
                                                PartsSender parts, core::Task<void> uploader);

core::Status abort_streaming_upload(const core::http::Client& client, const std::string& origin,
                                    const std::string& token, const std::string& recording_id,
                                    const std::string& upload_token);
// Sends the upload's abort request unless one was sent already.
core::Status abort_on_service_once(UploadShared& shared);
// An upload that ended without completing is still open on the service:
// abort it there (once), logging a refusal. For a cancel or an abort only.
void abort_unfinished_on_service(UploadShared& shared);

// ---- finish pieces -------------------------------------------------------------

core::json::Value build_complete_body(const std::string& recording_id, const std::string& upload_token,
                                      core::json::Value diagnostics, const std::optional<UploadShareIntent>& intent,
                                      const std::optional<UploadShareSetting>& setting);
void add_recording_health(core::json::Value& diagnostics, const UploadHealthEntry& entry);

// ---- cursor side file --------------------------------------------------------

core::Status upload_recording_sidecars(const std::string& origin, const std::string& token,
                                       const std::string& recording_id, const std::string& video_id,
                                       const core::http::Client& client, const std::filesystem::path& media);
void upload_sidecars_non_fatal(std::string origin, std::string token, std::string recording_id, std::string video_id,
                               core::http::Client client, std::filesystem::path media);
bool is_legacy_cursor_rejection(int status, std::string_view body);
std::optional<core::json::Value> legacy_cursor_sidecar_body(const core::json::Value& body);

}  // namespace zolmi::service
