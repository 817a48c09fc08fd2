#pragma once

// Once a minute while an instant recording streams to the service, one
// "recording_health" telemetry event: file size, bytes uploaded and the
// backlog, back-pressure, and the program's memory and processor use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "recording/recording_clock.hpp"
#include "recording/recording_controller.hpp"
#include "service/telemetry_event.hpp"

namespace zolmi::platform::desktop {
class Desktop;
}

namespace zolmi::recording {

inline constexpr std::chrono::seconds kHealthSamplePeriod{60};

// What the upload status provider answers, read under the status lock.
struct UploadStatusReport {
    std::uint64_t bytes_uploaded = 0;
    bool backpressure = false;
    bool failed = false;
};
using UploadStatusProvider = std::function<UploadStatusReport()>;

struct SystemMemory {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> available_bytes;
};

// The system measurements the sampler takes (on the blocking pool). Each
// answers nothing when its query fails.
struct SystemProbe {
    std::function<std::optional<std::chrono::nanoseconds>()> process_cpu_time;  // kernel + user
    std::function<std::optional<std::uint64_t>()> process_private_bytes;
    std::function<SystemMemory()> system_memory;
};

// The probe over the simulated desktop's system values and process usage.
SystemProbe desktop_system_probe(std::shared_ptr<const platform::desktop::Desktop> desktop);

struct HealthSample {
    std::optional<std::uint64_t> recorded_bytes;
    std::optional<std::uint64_t> process_memory;
    std::optional<std::uint64_t> system_memory_total;
    std::optional<std::uint64_t> system_memory_available;
    std::optional<double> processor_percent;
    std::uint64_t bytes_uploaded = 0;
    bool backpressure = false;
    std::optional<bool> upload_failed;  // absent without an upload status provider
    std::uint64_t elapsed_ms = 0;
    std::uint32_t sample_number = 0;
    bool paused = false;
};

// round(value x 10) / 10, halves away from zero.
double round_one_decimal(double value);
// Processor use between two samples, relative to one processor; none when
// no time passed or the processor time went backwards.
std::optional<double> processor_percent(core::Instant t0, std::chrono::nanoseconds c0, core::Instant t1,
                                        std::chrono::nanoseconds c1);
service::TelemetryEvent health_event(const std::string& recording_id, const HealthSample& sample);

struct HealthSamplerInputs {
    service::TrackEvent track_event;
    std::string recording_id;
    RecordingController controller;
    std::shared_ptr<RecordingClock> clock;
    Instant started_at{};
    std::filesystem::path output_path;
    UploadStatusProvider upload_status;  // empty: no upload status
    SystemProbe probe;
    const core::Clock* tick_clock = &core::Clock::system();
    // Fired by the end of the recording: the sampler returns at once instead
    // of up to a minute later at its next tick.
    core::CancelToken cancel;
};

// The sampler's loop: returns on the first tick after the recording stopped,
// was cancelled or was replaced, or as soon as `cancel` fires. Never fails.
void run_health_sampler(HealthSamplerInputs inputs);
// Runs it on a thread of its own ("zolmi-health").
core::Result<core::Task<void>> spawn_health_sampler(HealthSamplerInputs inputs);

}  // namespace zolmi::recording
