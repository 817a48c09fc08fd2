#pragma once

// The two service calls of local processing: transcription of the small
// audio copy (ticket, storage upload, job, polling) and moment selection
// (one request, brief retries, a strictly checked plan). Both block the
// calling thread; they end promptly when `cancel` fires, and take every wait
// and time budget from `clock`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "local/local_store.hpp"
#include "local/moments.hpp"
#include "local/service_links.hpp"

namespace zolmi::local {

// The typed cause of a call abandoned because the job was cancelled.
struct CallCancelled {};

struct ServerSegment {
    double start = 0;
    double end = 0;
    std::string text;
};

struct ServerResult {
    std::vector<ServerSegment> segments;
    std::optional<std::string> language;
};

inline constexpr std::size_t kTranscriptionAnswerCap = 4 * 1024 * 1024;
inline constexpr std::size_t kMomentPlanCap = 64 * 1024;
inline constexpr std::size_t kMomentRequestCap = 1'000'000;

core::Result<ServerResult> transcribe_on_server(const ServiceLinks& links, const std::filesystem::path& audio,
                                                double duration_seconds, const core::CancelToken& cancel,
                                                const core::Clock& clock = core::Clock::system());

// Timeline segments {endMs, startMs, text} (generic objects), in order,
// dropping unusable ones; `duration_ms` 0 means unknown.
std::vector<core::json::Value> server_segments_to_timeline(const std::vector<ServerSegment>& segments,
                                                           std::uint64_t duration_ms);

// Writes the retry status of the recording when the service does not answer.
using RetryStatusWriter = std::function<void(const std::string& message)>;

core::Result<std::vector<Moment>> select_moments_on_server(const ServiceLinks& links, const Transcript& transcript,
                                                           const core::json::Value& sidecar, std::uint64_t duration_ms,
                                                           const RetryStatusWriter& retry_status,
                                                           const core::CancelToken& cancel,
                                                           const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::local
