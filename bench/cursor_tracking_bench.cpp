// An hour of cursor tracking and the editor files made from it.
//
// A scripted person moves the pointer without a pause and clicks every two
// seconds for 60 minutes; the tracker's sampling pass runs every 16 ms of a
// replaced clock, as fast as it can (225,000 passes), storing into the
// bounded event buffer under its lock as the tracker thread does. Reported:
// the passes per second, the most events the buffer held and its bytes (the
// budget is 50,000 events), then the time to write the cursor track file,
// the raw input events file and the zoom file, and the planner's time. The
// baseline in the same run writes the cursor file's bytes with one plain
// write, so the ratio shows what building the text costs over the disk.
// Last, every side file of that hour's recording (cursor, zoom, raw input
// events and the Oblaro-compatible document with its projections) written
// as the stop of a studio recording writes them: time, bytes and the growth
// of the process's peak resident memory, which stays a few MiB because the
// per-frame arrays stream into the files instead of being built whole.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <sys/resource.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "platform/desktop/input_timeline.hpp"
#include "projects/cursor_tracker.hpp"
#include "projects/raw_input_events.hpp"
#include "projects/sidecar_writer.hpp"
#include "projects/zoom_planner.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zolmi;
namespace desk = platform::desktop;

constexpr auto kRecording = 60min;
constexpr std::uint64_t kDurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(kRecording).count();

// A clock that moves only when told; nothing sleeps on it here.
class SteppedClock final : public core::Clock {
public:
    core::Instant now() const override { return now_; }
    core::SystemTime wall_now() const override { return core::SystemTime{}; }
    void wait(const std::shared_ptr<core::detail::Waiter>&, std::optional<core::Instant>) const override {}
    void advance(std::chrono::nanoseconds by) { now_ += by; }

private:
    core::Instant now_{};
};

std::vector<desk::InputStep> hour_of_input() {
    desk::InputTimeline timeline;
    // Round trips across a 1920 x 1080 screen, one move per 16 ms sample.
    for (auto t = 0ms; t < kRecording; t += 4000ms) {
        timeline.glide(t, t + 2000ms, {100, 100}, {1800, 950}, 16ms);
        timeline.glide(t + 2000ms, t + 4000ms, {1800, 950}, {100, 100}, 16ms);
    }
    // A quick click moves less than the 18 px that make a press a drag.
    for (auto t = 1000ms; t < kRecording; t += 2000ms) timeline.click(t, desk::kVkLeftButton, 16ms);
    return timeline.steps();
}

struct Tracked {
    projects::CursorTrack track;
    std::size_t peak_events = 0;
    std::uint64_t compactions = 0;
};

Tracked track_an_hour() {
    SteppedClock clock;
    desk::Desktop desktop;
    desktop.script_input(hour_of_input(), clock);
    projects::SharedCursorBuffer shared;
    projects::CursorSampler sampler(desktop);
    Tracked out;
    auto push = [&](projects::CursorEvent event) {
        std::lock_guard lock(shared.mutex);
        projects::push_cursor_event(shared.buffer, std::move(event));
        out.peak_events = std::max(out.peak_events, shared.buffer.events.size());
    };
    for (std::uint64_t ms = 0; ms < kDurationMs; ms += 16) {
        sampler.sample(static_cast<double>(ms), push);
        clock.advance(16ms);
    }
    out.compactions = shared.buffer.compactions;
    out.track.events.assign(shared.buffer.events.begin(), shared.buffer.events.end());
    out.track.capture = projects::CaptureViewport::area(0, 0, 1920, 1080, 1920, 1080);
    return out;
}

const Tracked& tracked() {
    static const Tracked value = track_an_hour();
    return value;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void BM_TrackOneHour(benchmark::State& state) {
    Tracked result;
    for (auto _ : state) {
        result = track_an_hour();
        benchmark::DoNotOptimize(result.track.events.data());
    }
    const double passes = static_cast<double>(kDurationMs / 16);
    state.counters["passes_per_s"] = benchmark::Counter(passes * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_events"] = static_cast<double>(result.peak_events);
    state.counters["peak_buffer_MiB"] =
        static_cast<double>(result.peak_events * sizeof(projects::CursorEvent)) / (1024.0 * 1024.0);
    state.counters["events_kept"] = static_cast<double>(result.track.events.size());
    state.counters["compactions"] = static_cast<double>(result.compactions);
}
BENCHMARK(BM_TrackOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WriteCursorTrackFile(benchmark::State& state) {
    const auto path = bench::scratch_dir("zolmi-cursor-bench") / "hour.cursor.json";
    tracked();  // the hour of tracking is made before the clock runs
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = projects::cursor_track_to_pretty_text(tracked().track);
        write_text(path, text);
        bytes = text.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteCursorTrackFile)->Unit(benchmark::kMillisecond);

void BM_BaselinePlainWriteOfTheCursorFileBytes(benchmark::State& state) {
    const auto path = bench::scratch_dir("zolmi-cursor-bench") / "plain.bin";
    const std::string text = projects::cursor_track_to_pretty_text(tracked().track);
    for (auto _ : state) write_text(path, text);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BaselinePlainWriteOfTheCursorFileBytes)->Unit(benchmark::kMillisecond);

void BM_WriteInputEventsFile(benchmark::State& state) {
    const auto path = bench::scratch_dir("zolmi-cursor-bench") / "hour.input-events.json";
    tracked();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto& t = tracked().track;
        const std::string text = core::json::to_pretty_text(projects::build_raw_input_events(t, t.capture));
        write_text(path, text);
        bytes = text.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteInputEventsFile)->Unit(benchmark::kMillisecond);

void BM_PlanAndWriteZoomFile(benchmark::State& state) {
    const auto path = bench::scratch_dir("zolmi-cursor-bench") / "hour.zoom.json";
    tracked();
    std::size_t segments = 0;
    for (auto _ : state) {
        auto plan = projects::plan_zoom_segments(tracked().track, kDurationMs);
        write_text(path, projects::zoom_file_text(plan));
        segments = plan.size();
    }
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_PlanAndWriteZoomFile)->Unit(benchmark::kMillisecond);

void BM_PlanZoomSegments(benchmark::State& state) {
    tracked();
    for (auto _ : state) benchmark::DoNotOptimize(projects::plan_zoom_segments(tracked().track, kDurationMs));
}
BENCHMARK(BM_PlanZoomSegments)->Unit(benchmark::kMillisecond);

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WriteAllSideFilesOfAnHour(benchmark::State& state) {
    const auto dir = bench::scratch_dir("zolmi-cursor-bench") / "sidecars";
    std::filesystem::create_directories(dir);
    const auto video = dir / "hour.mp4";
    std::ofstream(video) << "video";
    const projects::CursorTrack& track = tracked().track;
    const double before = peak_rss_mib();
    for (auto _ : state) {
        projects::write_recording_sidecars(video, track, kDurationMs, track.capture, std::nullopt,
                                           recording::AudioOptionsDto{}, std::nullopt, std::nullopt, true);
    }
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) bytes += entry.file_size();
    state.counters["events"] = static_cast<double>(track.events.size());
    state.counters["bytes_written"] = static_cast<double>(bytes);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - before;
}
BENCHMARK(BM_WriteAllSideFilesOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
