// The streaming upload against `curl` on the same parts, plus its memory and
// abort latency.
//
// A loopback sink in a child process plays the raw-upload endpoints (it
// accepts every part and keeps nothing), so the server's memory is not
// counted with the upload's.
//
// Project side: a 256 MiB recording already on disk uploaded with
// start_streaming_upload and finish_upload (tail reads of 4 MiB parts, one
// part worker, multipart posts, finalize, complete). Reported: throughput,
// and the peak resident memory during the upload above the process's size
// just before it (sampled every 2 ms).
//
// Baseline: the same 64 parts, cut to files beforehand, posted with one
// `curl` command (`--next` between the parts, so it reuses its connection)
// to the same sink with the same form fields (no "Expect: 100-continue"
// round trip, as the program sends none).
//
// Camera share: a 400 MiB camera track sent as the studio share sends it
// (one multipart PUT whose file part is read from the open file while it
// goes out), against `curl -F file=@...` on the same file. Reported: time,
// and the peak resident memory above the process's size just before it.
//
// Abort latency: an upload whose first part the sink holds unanswered;
// from cancel_upload() until the abort_upload() task has ended (the part
// request abandoned, the workers joined, the abort request answered).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>

#include "bench_support.hpp"
#include "core/http.hpp"
#include "service/upload.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zolmi;
using zolmi::bench::scratch_dir;

constexpr std::uint64_t kPartBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kParts = 64;
constexpr std::uint64_t kFileBytes = kPartBytes * kParts;  // 256 MiB

pid_t g_sink = -1;
int g_port = 0;

struct Results {
    bool ok = false;
    double upload_s = 0;
    double curl_s = 0;
    double peak_rss_mib = 0;
    double abort_ms = 0;
    bool camera_ok = false;
    double camera_s = 0;
    double camera_curl_s = 0;
    double camera_peak_rss_mib = 0;
} g_results;

constexpr std::uint64_t kCameraBytes = 400ULL << 20;

// The child: answers the raw-upload endpoints on 127.0.0.1, reports its
// port through the pipe, and never returns.
[[noreturn]] void run_sink(int report_fd) {
    httplib::Server server;
    auto json = [](httplib::Response& response, const std::string& body) {
        response.set_content(body, "application/json");
    };
    server.Post("/api/videos/raw-upload/initiate", [&](const httplib::Request&, httplib::Response& response) {
        json(response, R"({"uploadToken":"bench-token"})");
    });
    server.Post("/api/videos/raw-upload/chunk", [&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_file_value("recordingId").content == "slow") std::this_thread::sleep_for(600s);
        if (!request.has_file("file")) response.status = 400;
        json(response, R"({"ok":true})");
    });
    server.Post("/api/videos/raw-upload/finalize", [&](const httplib::Request&, httplib::Response& response) {
        json(response, R"({"totalBytes":0})");
    });
    server.Post("/api/videos/raw-upload/complete", [&](const httplib::Request&, httplib::Response& response) {
        json(response, R"({"id":"v1","public_id":"p1"})");
    });
    server.Post("/api/videos/raw-upload/abort", [&](const httplib::Request&, httplib::Response& response) {
        json(response, R"({"ok":true})");
    });
    // The camera track is read and dropped as it arrives.
    server.Put(R"(/api/videos/[^/]+/camera)",
               [&](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
                   std::uint64_t received = 0;
                   reader([](const httplib::MultipartFormData&) { return true; },
                          [&](const char*, std::size_t size) {
                              received += size;
                              return true;
                          });
                   response.status = received == kCameraBytes ? 200 : 400;
                   json(response, R"({"ok":true})");
               });
    int port = server.bind_to_any_port("127.0.0.1");
    if (write(report_fd, &port, sizeof port) != sizeof port) _exit(1);
    close(report_fd);
    server.listen_after_bind();
    _exit(0);
}

std::string origin() { return fmt::format("http://127.0.0.1:{}", g_port); }

std::filesystem::path camera_file() {
    auto path = scratch_dir("zolmi-upload-bench") / "camera.webm";
    if (std::filesystem::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    std::string block(4 << 20, '\0');
    std::uint32_t x = 7;
    for (std::uint64_t done = 0; done < kCameraBytes; done += block.size()) {
        for (auto& c : block) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return path;
}

using zolmi::bench::PeakSampler;
using zolmi::bench::resident_mib;

std::filesystem::path recording_file() {
    auto path = scratch_dir("zolmi-upload-bench") / "recording.mp4";
    if (std::filesystem::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    std::string block(kPartBytes, '\0');
    std::uint32_t x = 1;
    for (std::uint64_t part = 0; part < kParts; ++part) {
        for (auto& c : block) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return path;
}

// Runs a command (the baseline `curl`); its time, and whether it exited 0.
std::pair<double, bool> run_command(std::vector<std::string> args) {
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return {seconds, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

service::UploadEnv bench_env() {
    service::UploadEnv env;
    env.emit = [](std::string_view, const core::json::OrderedValue&) {};
    return env;
}

void BM_StreamingUpload(benchmark::State& state) {
    auto path = recording_file();
    for (auto _ : state) {
        PeakSampler sampler;
        auto started = std::chrono::steady_clock::now();
        auto control = service::start_streaming_upload(bench_env(), origin(), "bench", "r1", path, 1080, false);
        bool ok = false;
        if (control) {
            auto link = control->finish_upload().join();
            ok = link && *link;
            if (!ok) std::fprintf(stderr, "upload failed: %s\n", link ? link->error().chain().c_str() : "join");
        } else {
            std::fprintf(stderr, "start failed: %s\n", control.error().chain().c_str());
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        g_results.ok = ok;
        g_results.upload_s = seconds;
        g_results.peak_rss_mib = sampler.above_idle();
    }
    state.counters["MiB_per_s"] = static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / g_results.upload_s;
    state.counters["peak_rss_above_idle_MiB"] = g_results.peak_rss_mib;
}

void BM_CurlSameParts(benchmark::State& state) {
    auto path = recording_file();
    auto parts_dir = scratch_dir("zolmi-upload-bench") / "parts";
    std::filesystem::create_directories(parts_dir);
    {
        std::ifstream in(path, std::ios::binary);
        std::string block(kPartBytes, '\0');
        for (std::uint64_t part = 1; part <= kParts; ++part) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            std::ofstream out(parts_dir / fmt::format("r1-{}.mp4", part), std::ios::binary);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::vector<std::string> args = {"curl", "-s", "-S", "-o", "/dev/null"};
    for (std::uint64_t part = 1; part <= kParts; ++part) {
        if (part > 1) args.insert(args.end(), {"--next", "-s", "-S", "-o", "/dev/null"});
        args.insert(args.end(), {"-H", "Authorization: Bearer bench", "-H", "Expect:", "-F", "recordingId=r1", "-F",
                                 "uploadToken=bench-token", "-F", fmt::format("partNumber={}", part), "-F",
                                 fmt::format("file=@{};filename=r1-{}.mp4;type=video/mp4",
                                             (parts_dir / fmt::format("r1-{}.mp4", part)).string(), part),
                                 origin() + "/api/videos/raw-upload/chunk"});
    }
    for (auto _ : state) {
        const auto [seconds, exited_ok] = run_command(args);
        state.SetIterationTime(seconds);
        g_results.curl_s = seconds;
        if (!exited_ok) g_results.ok = false;
    }
    state.counters["MiB_per_s"] = static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / g_results.curl_s;
}

void BM_AbortLatency(benchmark::State& state) {
    auto path = recording_file();
    for (auto _ : state) {
        auto control = service::start_streaming_upload(bench_env(), origin(), "bench", "slow", path, 1080, false);
        if (!control) {
            g_results.ok = false;
            state.SetIterationTime(0);
            continue;
        }
        // Let the first part reach the sink, which holds it unanswered.
        std::this_thread::sleep_for(300ms);
        auto started = std::chrono::steady_clock::now();
        control->cancel_upload();
        auto aborted = control->abort_upload().join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!aborted || !*aborted) g_results.ok = false;
        state.SetIterationTime(seconds);
        g_results.abort_ms = seconds * 1000.0;
    }
    state.counters["abort_ms"] = g_results.abort_ms;
}

void BM_CameraShare(benchmark::State& state) {
    auto path = camera_file();
    for (auto _ : state) {
        PeakSampler sampler;
        auto started = std::chrono::steady_clock::now();
        bool ok = false;
        auto client = core::http::Client::build();
        auto fd = std::make_shared<const core::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (client && *fd) {
            core::http::Multipart form;
            form.file("file", core::http::FileSource{fd, kCameraBytes, "camera file"}, "camera.webm", "video/webm");
            auto request = core::http::Request::put(origin() + "/api/videos/p1/camera");
            request.bearer_auth("bench").multipart(std::move(form));
            auto response = client->send(request, core::CancelToken());
            ok = response && response->is_success();
            if (!response) std::fprintf(stderr, "camera share failed: %s\n", response.error().chain().c_str());
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        g_results.camera_ok = ok;
        g_results.camera_s = seconds;
        g_results.camera_peak_rss_mib = sampler.above_idle();
    }
    state.counters["peak_rss_above_idle_MiB"] = g_results.camera_peak_rss_mib;
}

void BM_CurlCameraShare(benchmark::State& state) {
    auto path = camera_file();
    std::vector<std::string> args = {"curl", "-s", "-S", "-f", "-o", "/dev/null", "-X", "PUT",
                                     "-H", "Authorization: Bearer bench", "-H", "Expect:", "-F",
                                     fmt::format("file=@{};filename=camera.webm;type=video/webm", path.string()),
                                     origin() + "/api/videos/p1/camera"};
    for (auto _ : state) {
        const auto [seconds, exited_ok] = run_command(args);
        state.SetIterationTime(seconds);
        g_results.camera_curl_s = seconds;
        if (!exited_ok) g_results.camera_ok = false;
    }
}

BENCHMARK(BM_CameraShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCameraShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSameParts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbortLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_port = zolmi::bench::fork_loopback_service(g_sink, run_sink);
    if (g_port == 0) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_results.upload_s > 0 && g_results.curl_s > 0) {
        double ours = static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / g_results.upload_s;
        double curl = static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / g_results.curl_s;
        std::printf("\n256 MiB in 64 parts of 4 MiB to a loopback sink%s\n", g_results.ok ? "" : " (A RUN FAILED)");
        std::printf("streaming upload: %.2f s, %.1f MiB/s, peak resident +%.1f MiB above idle (goal <= 32)\n",
                    g_results.upload_s, ours, g_results.peak_rss_mib);
        std::printf("curl (baseline):  %.2f s, %.1f MiB/s\n", g_results.curl_s, curl);
        std::printf("ratio upload/curl throughput: %.3f (goal >= 0.9)\n", ours / curl);
        std::printf("abort latency (cancel to abort task done, one part in flight): %.1f ms\n", g_results.abort_ms);
    }
    if (g_results.camera_s > 0 && g_results.camera_curl_s > 0) {
        std::printf("\n400 MiB camera track in one multipart PUT%s\n", g_results.camera_ok ? "" : " (A RUN FAILED)");
        std::printf("camera share: %.2f s, peak resident +%.1f MiB above idle (goal <= 32)\n", g_results.camera_s,
                    g_results.camera_peak_rss_mib);
        std::printf("curl (baseline): %.2f s; ratio share/curl time: %.3f\n", g_results.camera_curl_s,
                    g_results.camera_s / g_results.camera_curl_s);
    }
    kill(g_sink, SIGKILL);
    waitpid(g_sink, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir("zolmi-upload-bench"), ignored);
    return 0;
}
