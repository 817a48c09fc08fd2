/*
 * Loops until the recording ends, waiting one period, reading the recording state to decide
 * whether to measure, and turning each measurement into a telemetry event. run_health_sampler
 * fills a HealthSample from the upload provider, the output file and the probe, and health_event
 * converts it to the event's units. Processor time is cumulative, so the loop keeps the last
 * reading with its instant and processor_percent works on the difference. Probe calls run on the
 * blocking pool while the sampler waits for them. A reading that fails leaves its own field empty,
 * and the event still goes out.
 */
#include "recording/recording_health.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "core/timer.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::recording {

namespace {

constexpr double kMebibyte = 1048576.0;

std::optional<std::uint64_t> output_file_size(const std::filesystem::path& path) {
    // The error_code overload keeps a missing or unreadable file from throwing out of the
    // sampler's loop; it becomes an absent size instead.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

std::optional<double> megabytes(std::optional<std::uint64_t> bytes) {
    if (!bytes) return std::nullopt;
    return round_one_decimal(static_cast<double>(*bytes) / kMebibyte);
}

// Runs a measurement on the blocking pool; a job that ended abnormally
// measures nothing.
template <class F>
auto on_blocking_pool(F measure) -> std::invoke_result_t<F&> {
    auto joined = core::spawn_blocking(std::move(measure)).join();
    // The empty braces value-initialise the measurement's own type: an empty optional for a single
    // reading, a SystemSample with every field absent for the combined one.
    if (!joined) return {};
    return std::move(*joined);
}

std::optional<std::chrono::nanoseconds> cpu_time(const SystemProbe& probe) {
    if (!probe.process_cpu_time) return std::nullopt;
    // Capturing the probe by reference is sound only because on_blocking_pool joins the job before
    // returning. Without that wait the job could outlive the probe.
    return on_blocking_pool([&probe] { return probe.process_cpu_time(); });
}

struct SystemSample {
    SystemMemory memory;
    std::optional<std::uint64_t> private_bytes;
    std::optional<std::chrono::nanoseconds> cpu;
};

enum class Verdict { Measure, Skip, End };

}  // namespace

// Each of the three functions holds its own share of the desktop, so the probe can be copied or
// moved to the sampler's thread and keeps the desktop alive as long as it exists.
SystemProbe desktop_system_probe(std::shared_ptr<const platform::desktop::Desktop> desktop) {
    SystemProbe probe;
    probe.process_cpu_time = [desktop]() -> std::optional<std::chrono::nanoseconds> {
        const auto usage = desktop->process_usage();
        return std::chrono::milliseconds(usage.user_time_ms + usage.kernel_time_ms);
    };
    probe.process_private_bytes = [desktop]() -> std::optional<std::uint64_t> {
        return desktop->process_usage().working_set_bytes;
    };
    probe.system_memory = [desktop] {
        const auto values = desktop->system();
        return SystemMemory{values.total_memory_bytes, values.available_memory_bytes};
    };
    return probe;
}

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// The readings are running totals, so only their difference matters. With 1.5 s of processor time
// over 60 s of wall time, 1.5 / 60 * 100 gives 2.5. Work on several processors at once can exceed
// 100, and the result is not capped.
std::optional<double> processor_percent(core::Instant t0, std::chrono::nanoseconds c0, core::Instant t1,
                                        std::chrono::nanoseconds c1) {
    const auto wall = std::chrono::duration<double>(t1 - t0).count();
    if (!(wall > 0) || c1 < c0) return std::nullopt;
    const auto busy = std::chrono::duration<double>(c1 - c0).count();
    return std::round(busy / wall * 100.0 * 10.0) / 10.0;
}

service::TelemetryEvent health_event(const std::string& recording_id, const HealthSample& sample) {
    service::TelemetryEvent event("recording_health");
    event.with_recording_id(recording_id).with_stage(sample.paused ? "paused" : "recording");
    if (sample.upload_failed.value_or(false)) event.with_reason_code_str("upload_failed");
    event.with_elapsed_ms(sample.elapsed_ms);

    // The presence of `upload_failed` tells whether an upload provider exists at all. Without one,
    // the zero and false defaults of the other upload fields must not be reported as real values.
    const bool has_upload = sample.upload_failed.has_value();
    std::optional<double> backlog;
    if (sample.recorded_bytes && has_upload) {
        // Both counts are unsigned, so an upload count above the file size is held at 0 rather
        // than wrapping to a huge backlog. With 5 MiB recorded and 2 MiB uploaded, the backlog is
        // 3.0.
        const std::uint64_t behind =
            *sample.recorded_bytes > sample.bytes_uploaded ? *sample.recorded_bytes - sample.bytes_uploaded : 0;
        backlog = round_one_decimal(static_cast<double>(behind) / kMebibyte);
    }
    event.with_optional_int_property("sample", sample.sample_number)
        .with_optional_number_property("recorded_bytes", sample.recorded_bytes)
        .with_optional_number_property("bytesUploaded",
                                       has_upload ? std::optional<std::uint64_t>(sample.bytes_uploaded) : std::nullopt)
        .with_optional_float_property("upload_backlog_mb", backlog)
        .with_optional_bool_property("backpressure", has_upload ? std::optional<bool>(sample.backpressure) : std::nullopt)
        .with_optional_float_property("process_memory_mb", megabytes(sample.process_memory))
        .with_optional_float_property("system_memory_total_mb", megabytes(sample.system_memory_total))
        .with_optional_float_property("system_memory_available_mb", megabytes(sample.system_memory_available))
        .with_optional_float_property("cpu_percent", sample.processor_percent);
    return event;
}

void run_health_sampler(HealthSamplerInputs in) {
    const core::Clock& clock = *in.tick_clock;
    core::Interval interval(kHealthSamplePeriod, core::Interval::FirstTick::after_period, clock);
    std::uint32_t sample_number = 0;
    std::optional<std::pair<core::Instant, std::chrono::nanoseconds>> previous_cpu;
    // A baseline taken before the first wait lets the first event already carry a processor
    // percentage. If this reading fails, the first successful one in the loop becomes the
    // baseline.
    if (auto first = cpu_time(in.probe)) previous_cpu.emplace(clock.now(), *first);

    for (;;) {
        // A false tick means the token fired, so the sampler leaves without a last event.
        if (!interval.tick(in.cancel)) return;

        bool paused = false;
        // Only the decision is made inside the state callback; the slower file and system queries
        // wait until it has returned.
        const Verdict verdict = in.controller.state().with([&](const RecordingStateDto& s) {
            // The id is compared as well as the phase, because a newer recording may already be in
            // progress and its state must not be reported under this id.
            if (!s.recording_id || *s.recording_id != in.recording_id) return Verdict::End;
            switch (s.phase) {
                case RecordingPhase::Countdown: return Verdict::Skip;
                case RecordingPhase::Recording: return Verdict::Measure;
                case RecordingPhase::Paused: paused = true; return Verdict::Measure;
                default: return Verdict::End;
            }
        });
        if (verdict == Verdict::End) return;
        // A skipped tick leaves the sample number and the processor baseline untouched, so the
        // next measured percentage also covers the countdown.
        if (verdict == Verdict::Skip) continue;

        HealthSample sample;
        sample.paused = paused;
        // The clock answers in microseconds and the event wants milliseconds; the division drops
        // the remainder.
        sample.elapsed_ms = in.clock->active_elapsed_us(in.started_at) / 1000;
        if (in.upload_status) {
            const UploadStatusReport status = in.upload_status();
            sample.bytes_uploaded = status.bytes_uploaded;
            sample.backpressure = status.backpressure;
            sample.upload_failed = status.failed;
        }
        sample.recorded_bytes = output_file_size(in.output_path);

        // One job takes all the system readings together, so a sample costs a single trip to the
        // pool. Each function may be unset, and its field then stays absent.
        const SystemSample system = on_blocking_pool([&probe = in.probe] {
            SystemSample s;
            if (probe.system_memory) s.memory = probe.system_memory();
            if (probe.process_private_bytes) s.private_bytes = probe.process_private_bytes();
            if (probe.process_cpu_time) s.cpu = probe.process_cpu_time();
            return s;
        });
        sample.system_memory_total = system.memory.total_bytes;
        sample.system_memory_available = system.memory.available_bytes;
        sample.process_memory = system.private_bytes;

        // Read after the job has finished, just as the baseline instant is, so both ends of the
        // interval pair a reading with a time taken right after it.
        const core::Instant now = clock.now();
        if (system.cpu) {
            if (previous_cpu) sample.processor_percent = processor_percent(previous_cpu->first, previous_cpu->second, now, *system.cpu);
            // The baseline moves only on a successful reading. If one tick's reading fails, the
            // next percentage is averaged over about 120 s instead of 60, and stays correct.
            previous_cpu.emplace(now, *system.cpu);
        }

        // Numbers start at 1 and count measured samples, not ticks.
        sample.sample_number = ++sample_number;
        if (in.track_event) in.track_event(health_event(in.recording_id, sample));
    }
}

core::Result<core::Task<void>> spawn_health_sampler(HealthSamplerInputs inputs) {
    // The inputs move into the thread's closure, which must be mutable so they can be moved on
    // into the loop.
    return core::spawn_thread({.name = "zolmi-health"},
                              [inputs = std::move(inputs)]() mutable { run_health_sampler(std::move(inputs)); });
}

}  // namespace zolmi::recording
