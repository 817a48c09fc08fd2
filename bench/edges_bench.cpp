// The program's edges under load.
//
// Stop latency: 64 asynchronous commands stalled (each waits, as a window pick
// waits for the user), then a stop; from submitting the stop until its body
// runs. Project side: the command pool (core::spawn_command, where the
// dispatcher puts every asynchronous command), which adds a thread when all
// are busy. Baseline: the same on a fixed pool of one worker per processor
// (how asynchronous commands ran before), where the stop can only run once a
// stalled command lets go (released here after 200 ms so the run ends).
//
// Error body memory: a loopback service answers a chunk with 503 and a 100 MB
// body. Project side: the answer read as the upload reads error bodies
// (text_prefix at 64 KiB). Baseline: the whole body read (text with no real
// cap). Reported: peak resident memory above idle while each runs (sampled
// every 2 ms).
//
// Cancel latency: a request whose answer the service holds for 5 s is
// cancelled once the service has it; from the cancel until the call returns
// (goal: about 100 ms, the client's cancel check interval).
//
// Stop on the control lane: 64 jobs stalled on the blocking pool (all of it,
// as 64 window picks once held it) and 64 on the command pool, then a stop;
// from submitting it until its body runs. Project side: the control lane
// (core::spawn_control, where the stop, cancel, pause and resume of a
// recording and the hotkey and tray roads to them run). Baseline: the stop
// on the blocking pool, as the hotkey's task ran before, which can only run
// once a stalled job lets go (after 200 ms here so the run ends).
//
// Resident memory after 10,000 mixed commands: waves of 64 command-pool jobs
// that allocate and free a mix of sizes (small records, documents of tens of
// KB, a few large buffers), each side in a child process of its own. Project
// side: the allocator's arenas bounded (core::bound_allocator_arenas, done at
// the program's start). Baseline: the allocator's default (up to eight
// arenas per processor).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "bench_support.hpp"
#include "core/cancel.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zolmi;
using Clock = std::chrono::steady_clock;

constexpr int kStalled = 64;
constexpr std::size_t kErrorBodyBytes = 100 * 1000 * 1000;

pid_t g_service = -1;
int g_port = 0;

struct Results {
    double stop_growing_ms = 0;
    double stop_fixed_ms = 0;
    double capped_rss_mib = 0;
    double whole_rss_mib = 0;
    double cancel_ms = 0;
    double stop_control_ms = 0;
    double stop_blocking_ms = 0;
    double rss_bounded_mib = 0;
    double rss_default_mib = 0;
} g_results;

constexpr int kMixedCommands = 10000;

[[noreturn]] void run_service(int report_fd) {
    httplib::Server server;
    const std::string body(kErrorBodyBytes, 'e');
    server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(5s);
        response.set_content("{}", "application/json");
    });
    server.Post("/api/videos/raw-upload/chunk", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        response.set_content(body, "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (write(report_fd, &port, sizeof port) != sizeof port) _exit(1);
    close(report_fd);
    server.listen_after_bind();
    _exit(0);
}

// Peak resident memory above the level before `work`, sampled every 2 ms.
template <class F>
double peak_rss_above_idle(F&& work) {
    zolmi::bench::PeakSampler sampler;
    work();
    return sampler.above_idle();
}

// Stalls 64 jobs with `stall` (each given a job that waits), waits until
// `started` says they are all there, then submits a stop with `submit`; the
// stop's latency. The stalled jobs let go after `release_after`.
template <class Stall, class Started, class Submit>
double stop_latency_ms(Stall&& stall, Started&& started, Submit&& submit, std::chrono::milliseconds release_after) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<core::Task<void>> stalled;
    for (int i = 0; i < kStalled; ++i) stall(stalled, [released] { released.wait(); });
    while (!started()) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // every stalled job has started waiting
    std::promise<Clock::time_point> ran;
    auto ran_at = ran.get_future();
    const auto submitted = Clock::now();
    auto stop = submit([&ran] { ran.set_value(Clock::now()); });
    std::thread releaser([&] {
        std::this_thread::sleep_for(release_after);
        release.set_value();
    });
    const auto at = ran_at.get();
    releaser.join();
    (void)stop.join();
    for (auto& task : stalled) (void)task.join();
    return std::chrono::duration<double, std::milli>(at - submitted).count();
}

// Stalls on the pool `submit` uses; the stop goes there too.
template <class Submit>
double stop_latency_ms(Submit&& submit, std::chrono::milliseconds release_after) {
    return stop_latency_ms([&](auto& stalled, auto job) { stalled.push_back(submit(std::move(job))); },
                           [] { return true; }, submit, release_after);
}

void BM_StopUnderStalledCommands(benchmark::State& state) {
    core::Runtime runtime({.name = "bench"});
    for (auto _ : state) {
        g_results.stop_growing_ms = stop_latency_ms([&](auto job) { return runtime.spawn_command(std::move(job)); }, 200ms);
        state.SetIterationTime(g_results.stop_growing_ms / 1000.0);
    }
}

void BM_StopUnderStalledCommandsFixedPool(benchmark::State& state) {
    core::Runtime runtime({.name = "fixed"});
    for (auto _ : state) {
        g_results.stop_fixed_ms = stop_latency_ms([&](auto job) { return runtime.spawn(std::move(job)); }, 200ms);
        state.SetIterationTime(g_results.stop_fixed_ms / 1000.0);
    }
}

// The whole blocking pool and 64 command threads stalled; the stop goes
// where `submit` puts it.
template <class Submit>
double stop_latency_beside_full_pools_ms(core::Runtime& runtime, Submit&& submit) {
    return stop_latency_ms(
        [&](auto& stalled, auto job) {
            stalled.push_back(runtime.spawn_blocking(job));
            stalled.push_back(runtime.spawn_command(std::move(job)));
        },
        [&] { return runtime.blocking_threads() >= static_cast<std::size_t>(kStalled); }, submit, 200ms);
}

void BM_StopOnControlLane(benchmark::State& state) {
    core::Runtime runtime({.name = "lane"});
    for (auto _ : state) {
        g_results.stop_control_ms =
            stop_latency_beside_full_pools_ms(runtime, [&](auto job) { return runtime.spawn_control(std::move(job)); });
        state.SetIterationTime(g_results.stop_control_ms / 1000.0);
    }
}

void BM_StopOnBlockingPool(benchmark::State& state) {
    core::Runtime runtime({.name = "blk"});
    for (auto _ : state) {
        g_results.stop_blocking_ms =
            stop_latency_beside_full_pools_ms(runtime, [&](auto job) { return runtime.spawn_blocking(std::move(job)); });
        state.SetIterationTime(g_results.stop_blocking_ms / 1000.0);
    }
}

// One command's allocations: mostly small records and strings, some
// documents of tens of KB, now and then a large buffer; part of it outlives
// the command in a shared keep-list, as caches and logs do.
void mixed_command(std::uint32_t seed, std::mutex& kept_mutex, std::vector<std::string>& kept) {
    std::mt19937 random(seed);
    std::vector<std::string> held;
    const int pieces = 50 + static_cast<int>(random() % 200);
    for (int i = 0; i < pieces; ++i) {
        const std::uint32_t roll = random() % 100;
        const std::size_t bytes = roll < 85 ? 16 + random() % 512 : roll < 99 ? 4096 + random() % 65536 : 1 << 20;
        held.emplace_back(bytes, static_cast<char>('a' + i % 26));
        if (held.size() > 32) held.erase(held.begin() + static_cast<long>(random() % held.size()));
    }
    benchmark::DoNotOptimize(held);
    if (random() % 20 == 0) {
        std::lock_guard lock(kept_mutex);
        kept.emplace_back(64 + random() % 256, 'k');
        if (kept.size() > 2000) kept.erase(kept.begin());
    }
}

// Resident MiB after kMixedCommands commands, measured in a child process.
double resident_after_mixed_commands(bool bounded) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (bounded) core::bound_allocator_arenas();
        double resident = 0;
        {
            core::Runtime runtime({.name = "mix"});
            std::mutex kept_mutex;
            std::vector<std::string> kept;
            std::uint32_t seed = 1;
            for (int done = 0; done < kMixedCommands;) {
                std::vector<core::Task<void>> wave;
                for (int i = 0; i < 64 && done < kMixedCommands; ++i, ++done) {
                    wave.push_back(runtime.spawn_command(
                        [s = seed++, &kept_mutex, &kept] { mixed_command(s, kept_mutex, kept); }));
                }
                for (auto& task : wave) (void)task.join();
            }
            resident = zolmi::bench::resident_mib();
        }
        if (write(report[1], &resident, sizeof resident) != sizeof resident) _exit(1);
        _exit(0);
    }
    close(report[1]);
    double resident = -1;
    if (read(report[0], &resident, sizeof resident) != sizeof resident) resident = -1;
    close(report[0]);
    waitpid(child, nullptr, 0);
    return resident;
}

void BM_ResidentAfterMixedCommandsBounded(benchmark::State& state) {
    for (auto _ : state) g_results.rss_bounded_mib = resident_after_mixed_commands(true);
    state.counters["resident_MiB"] = g_results.rss_bounded_mib;
}

void BM_ResidentAfterMixedCommandsDefault(benchmark::State& state) {
    for (auto _ : state) g_results.rss_default_mib = resident_after_mixed_commands(false);
    state.counters["resident_MiB"] = g_results.rss_default_mib;
}

double read_error_answer(bool capped) {
    auto client = core::http::Client::build().value();
    return peak_rss_above_idle([&] {
        auto response = client.send(
            core::http::Request::post(fmt::format("http://127.0.0.1:{}/api/videos/raw-upload/chunk", g_port)).body("x"),
            core::CancelToken{});
        if (!response) return;
        auto text = capped ? response->text_prefix(core::http::kErrorBodyMaxBytes)
                           : response->text(std::numeric_limits<std::size_t>::max());
        benchmark::DoNotOptimize(text);
    });
}

void BM_ErrorBodyCapped(benchmark::State& state) {
    for (auto _ : state) g_results.capped_rss_mib = read_error_answer(true);
    state.counters["peak_rss_above_idle_MiB"] = g_results.capped_rss_mib;
}

void BM_ErrorBodyWhole(benchmark::State& state) {
    for (auto _ : state) g_results.whole_rss_mib = read_error_answer(false);
    state.counters["peak_rss_above_idle_MiB"] = g_results.whole_rss_mib;
}

void BM_CancelRequestInFlight(benchmark::State& state) {
    auto client = core::http::Client::build().value();
    for (auto _ : state) {
        core::CancelToken cancel;
        std::atomic<bool> sent{false};
        Clock::time_point cancelled_at;
        std::thread canceller([&] {
            // The request is out once the service has had a moment to accept it.
            while (!sent.load()) std::this_thread::yield();
            std::this_thread::sleep_for(50ms);
            cancelled_at = Clock::now();
            cancel.cancel();
        });
        sent.store(true);
        auto response = client.send(core::http::Request::get(fmt::format("http://127.0.0.1:{}/slow", g_port)), cancel);
        const auto returned = Clock::now();
        canceller.join();
        if (response) state.SkipWithError("the request was answered, not cancelled");
        g_results.cancel_ms = std::chrono::duration<double, std::milli>(returned - cancelled_at).count();
        state.SetIterationTime(g_results.cancel_ms / 1000.0);
    }
}

}  // namespace

BENCHMARK(BM_ResidentAfterMixedCommandsBounded)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentAfterMixedCommandsDefault)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopOnControlLane)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopOnBlockingPool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopUnderStalledCommands)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopUnderStalledCommandsFixedPool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErrorBodyCapped)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErrorBodyWhole)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelRequestInFlight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_port = zolmi::bench::fork_loopback_service(g_service, run_service);
    if (g_port == 0) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nstop under %d stalled commands: %.2f ms on the command pool (goal <= 100), "
                "%.1f ms on a fixed pool (baseline; its stalled commands let go after 200 ms)\n",
                kStalled, g_results.stop_growing_ms, g_results.stop_fixed_ms);
    std::printf("a 100 MB error body: peak resident +%.1f MiB read capped (goal: bounded by the 64 KiB cap), "
                "+%.1f MiB read whole (baseline)\n",
                g_results.capped_rss_mib, g_results.whole_rss_mib);
    std::printf("cancelling a request in flight: the call returned %.1f ms after the cancel (goal about 100)\n",
                g_results.cancel_ms);
    std::printf("a stop beside a full blocking pool and %d stalled commands: %.2f ms on the control lane "
                "(goal <= 100), %.1f ms on the blocking pool (baseline; its stalled jobs let go after 200 ms)\n",
                kStalled, g_results.stop_control_ms, g_results.stop_blocking_ms);
    std::printf("resident memory after %d mixed commands: %.1f MiB with the arenas bounded, %.1f MiB with the "
                "allocator's default (baseline)\n",
                kMixedCommands, g_results.rss_bounded_mib, g_results.rss_default_mib);
    kill(g_service, SIGKILL);
    waitpid(g_service, nullptr, 0);
    return 0;
}
