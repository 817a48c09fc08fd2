/*
 * Tests the health report sent once a minute while a recording runs. The first tests turn a filled
 * sample into an event, check rounding and processor share, and read values through a simulated
 * desktop. The fixture then runs the sampler against a hand-driven clock, a scripted probe and a 1
 * MiB file, and collects the events it sends. The sampler works beside the test thread, so the
 * fixture's mutex guards the queue and the events, and a test waits for a pending timer before it
 * moves the clock.
 */
#include "recording/recording_health.hpp"

#include <deque>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "wait_until.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr std::uint64_t MiB = 1048576;

TEST(HealthEvent, PropertiesPresentOnlyWithTheirValues) {
    HealthSample sample;
    sample.recorded_bytes = 10 * MiB;
    sample.bytes_uploaded = 7 * MiB + MiB / 2;
    sample.upload_failed = false;
    sample.backpressure = true;
    sample.process_memory = 123456789;
    sample.system_memory_total = 16 * 1024 * MiB;
    sample.system_memory_available = 3 * MiB + MiB / 4;  // 3.25: half away from zero
    sample.processor_percent = 12.3;
    sample.elapsed_ms = 61000;
    sample.sample_number = 1;
    auto event = health_event("rec-1", sample);
    EXPECT_EQ(event.name, "recording_health");
    EXPECT_EQ(event.recording_id, "rec-1");
    EXPECT_EQ(event.stage, "recording");
    EXPECT_EQ(event.reason_code, std::nullopt);
    EXPECT_EQ(event.elapsed_ms, 61000u);
    // The megabyte figures are bytes divided by MiB, rounded to one decimal: 123456789 / 1048576
    // is 117.74, so 117.7, and 10 - 7.5 leaves a backlog of 2.5. Both sides are JSON values, so
    // key order does not matter, but an extra or missing key fails.
    EXPECT_EQ(event.properties, nlohmann::json::parse(R"({"sample": 1, "recorded_bytes": 10485760, "bytesUploaded": 7864320,
        "upload_backlog_mb": 2.5, "backpressure": true, "process_memory_mb": 117.7,
        "system_memory_total_mb": 16384.0, "system_memory_available_mb": 3.3, "cpu_percent": 12.3})"));

    // More uploaded than written: no negative backlog. A failed upload is the reason code.
    sample.bytes_uploaded = 11 * MiB;
    sample.upload_failed = true;
    sample.paused = true;
    event = health_event("rec-1", sample);
    // 10 MiB less 11 MiB would give -1.0; the value is held at zero and the key stays present.
    EXPECT_EQ(event.properties["upload_backlog_mb"], 0.0);
    EXPECT_EQ(event.reason_code, "upload_failed");
    EXPECT_EQ(event.stage, "paused");

    // No upload status and nothing measured: only the sample number.
    HealthSample bare;
    bare.sample_number = 3;
    EXPECT_EQ(health_event("rec-1", bare).properties, nlohmann::json::parse(R"({"sample": 3})"));
}

TEST(HealthEvent, RoundingAndProcessorShare) {
    // 2.25 has an exact binary form, so it is a true tie and shows the direction of rounding.
    EXPECT_EQ(round_one_decimal(2.25), 2.3);
    EXPECT_EQ(round_one_decimal(2.24), 2.2);
    EXPECT_EQ(round_one_decimal(-2.25), -2.3);
    const core::Instant t0{};
    // Processor time spent over wall time passed: 0.5 s in 60 s. The result is not divided by the
    // number of processors, hence the 250 percent below.
    EXPECT_EQ(processor_percent(t0, 1s, t0 + 60s, 1500ms), 0.8);  // 0.833...
    EXPECT_EQ(processor_percent(t0, 0s, t0 + 1s, 2500ms), 250.0);  // more than one processor
    // A processor time that runs backwards, or no time between the two readings, gives no value
    // instead of a negative share or a division by zero.
    EXPECT_EQ(processor_percent(t0, 2s, t0 + 1s, 1s), std::nullopt);
    EXPECT_EQ(processor_percent(t0, 0s, t0, 1s), std::nullopt);
}

TEST(DesktopSystemProbe, ReadsTheDesktopsValues) {
    auto desktop = std::make_shared<platform::desktop::Desktop>();
    platform::desktop::SystemValues values = desktop->system();
    values.total_memory_bytes = 32 * 1024 * MiB;
    values.available_memory_bytes = 5 * MiB;
    desktop->set_system(values);
    auto probe = desktop_system_probe(desktop);
    auto memory = probe.system_memory();
    EXPECT_EQ(memory.total_bytes, 32 * 1024 * MiB);
    EXPECT_EQ(memory.available_bytes, 5 * MiB);
    EXPECT_GT(probe.process_private_bytes().value_or(0), 0u);
    // Checks only that a value came back; a time of zero would pass too.
    EXPECT_TRUE(probe.process_cpu_time());
}

// Supplies the sampler with scripted inputs and gathers its events. The lambdas made by inputs()
// hold this, so a sampler has to be finished before the fixture goes.
class HealthSamplerTest : public ::testing::Test {
protected:
    HealthSamplerTest() {
        controller.state().with([](RecordingStateDto& s) {
            s.phase = RecordingPhase::Recording;
            s.recording_id = "rec-1";
        });
        // The temporary stream closes at the end of the statement, so the whole MiB is written out
        // before a sampler looks at the file.
        std::ofstream(dir / "rec-1.mp4") << std::string(MiB, 'x');
    }

    HealthSamplerInputs inputs() {
        SystemProbe probe;
        // Hands out one scripted reading per query, in order. An empty entry and an exhausted
        // queue both stand for a failed query.
        probe.process_cpu_time = [this]() -> std::optional<std::chrono::nanoseconds> {
            std::lock_guard lock(mutex);
            if (cpu_times.empty()) return std::nullopt;
            auto value = cpu_times.front();
            cpu_times.pop_front();
            return value;
        };
        probe.process_private_bytes = [] { return std::optional<std::uint64_t>(200 * MiB); };
        probe.system_memory = [] { return SystemMemory{16 * 1024 * MiB, std::nullopt}; };
        return HealthSamplerInputs{
            .track_event =
                [this](service::TelemetryEvent event) {
                    std::lock_guard lock(mutex);
                    events.push_back(std::move(event));
                },
            .recording_id = "rec-1",
            .controller = controller,
            .clock = clock,
            .started_at = ticks.now(),
            .output_path = dir / "rec-1.mp4",
            .upload_status = [] { return UploadStatusReport{MiB / 4, false, false}; },
            .probe = std::move(probe),
            .tick_clock = &ticks,
            .cancel = {},
        };
    }

    // Waits for the n-th event, counted from 1, and returns a copy so that the caller needs no
    // lock. A timed-out wait does not leave the function; at() then throws instead of reading past
    // the end.
    service::TelemetryEvent event(std::size_t n) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return events.size() >= n;
        }));
        std::lock_guard lock(mutex);
        return events.at(n - 1);
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    void set_phase(RecordingPhase phase) {
        controller.state().with([&](RecordingStateDto& s) { s.phase = phase; });
    }

    zolmi::test::TempDir dir;
    zolmi::test::ManualClock ticks;
    RecordingController controller = new_recording_controller("https://zolmi.test");
    // Reads ticks through this, so ticks has to be declared earlier. One manual clock thus drives
    // both the recording's elapsed time and the sampler's timer.
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>([this] { return ticks.now(); });
    std::mutex mutex;
    std::deque<std::optional<std::chrono::nanoseconds>> cpu_times;
    std::vector<service::TelemetryEvent> events;
};

TEST_F(HealthSamplerTest, OneEventPerMinuteUntilTheRecordingEnds) {
    // Before the first tick, then at each sample; the second sample's query fails.
    cpu_times = {1s, 1500ms, std::nullopt, 2100ms};
    auto sampler = spawn_health_sampler(inputs());
    ASSERT_TRUE(sampler);

    // Advance only once the sampler is waiting; otherwise the clock could move before the timer is
    // set, and the minute would be counted from a later moment.
    ASSERT_TRUE(ticks.wait_for_timers(1));
    ticks.advance(59s);
    ASSERT_TRUE(ticks.wait_for_timers(1));
    EXPECT_EQ(event_count(), 0u);  // not yet a minute
    ticks.advance(1s);
    auto first = event(1);
    EXPECT_EQ(first.stage, "recording");
    EXPECT_EQ(first.elapsed_ms, 60000u);
    EXPECT_EQ(first.properties["sample"], 1);
    EXPECT_EQ(first.properties["recorded_bytes"], MiB);
    EXPECT_EQ(first.properties["upload_backlog_mb"], 0.8);  // 0.75 MiB behind
    EXPECT_EQ(first.properties["process_memory_mb"], 200.0);
    EXPECT_FALSE(first.properties.contains("system_memory_available_mb"));
    // 1.5 s less the 1 s read at the start is 0.5 s over 60 s.
    EXPECT_EQ(first.properties["cpu_percent"], 0.8);

    // Paused at the minute mark; the processor query fails for this sample.
    clock->pause_recording_clock();
    set_phase(RecordingPhase::Paused);
    ASSERT_TRUE(ticks.wait_for_timers(1));
    ticks.advance(60s);
    auto second = event(2);
    EXPECT_EQ(second.stage, "paused");
    // Elapsed time comes from the recording clock, which was paused, so it stays at 60000 although
    // the ticks have reached 120 s.
    EXPECT_EQ(second.elapsed_ms, 60000u);
    EXPECT_FALSE(second.properties.contains("cpu_percent"));

    // The next sample compares against the last successful one (minute 1).
    clock->resume_recording_clock(true);
    set_phase(RecordingPhase::Recording);
    ASSERT_TRUE(ticks.wait_for_timers(1));
    ticks.advance(60s);
    auto third = event(3);
    EXPECT_EQ(third.properties["sample"], 3);
    EXPECT_EQ(third.properties["cpu_percent"], 0.5);  // 0.6 s over 120 s

    // Stopped between two ticks: the next tick ends the task without an event.
    set_phase(RecordingPhase::Stopping);
    ASSERT_TRUE(ticks.wait_for_timers(1));
    ticks.advance(60s);
    EXPECT_TRUE(sampler->join());
    EXPECT_EQ(event_count(), 3u);
}

TEST_F(HealthSamplerTest, ShortOrReplacedRecordingsSendNothing) {
    auto sampler = spawn_health_sampler(inputs());
    ASSERT_TRUE(sampler);
    // Another recording took the controller's state before the first minute.
    controller.state().with([](RecordingStateDto& s) { s.recording_id = "rec-2"; });
    ASSERT_TRUE(ticks.wait_for_timers(1));
    ticks.advance(60s);
    // The phase is still Recording; the changed id alone makes the sampler end at its tick.
    EXPECT_TRUE(sampler->join());
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(HealthSamplerTest, TheEndOfTheRecordingEndsTheSamplerWithoutWaitingForItsTick) {
    auto in = inputs();
    // Keep a copy before the inputs are moved away. Copies share one state, so cancelling this one
    // reaches the sampler.
    core::CancelToken cancel = in.cancel;
    auto sampler = spawn_health_sampler(std::move(in));
    ASSERT_TRUE(sampler);
    ASSERT_TRUE(ticks.wait_for_timers(1));
    set_phase(RecordingPhase::Stopping);
    cancel.cancel();
    // The manual clock stands still: only the token can end the wait.
    auto joined = sampler->join_for(std::chrono::seconds(30));
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(*joined);
    EXPECT_EQ(event_count(), 0u);
}

}  // namespace
}  // namespace zolmi::recording
