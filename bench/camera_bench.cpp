// Camera effects on one core: 720p frames of the simulated webcam through
// person segmentation and compositing, once with background blur and once
// with the person on a canvas. Prints frames per second and the share of
// each stage, and the ratio of the compositing stage against the ffmpeg
// command line applying the same filter graph to the same frames and masks.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "bench_support.hpp"
#include "capture/camera_canvas.hpp"
#include "capture/camera_compositor.hpp"
#include "capture/camera_segmentation.hpp"
#include "platform/camera/pattern.hpp"

namespace {

using namespace zolmi;
using zolmi::bench::process_cpu_seconds;

// ffmpeg splits the raw pipe into frames by size alone, so each drawn frame has to fill exactly
// 1280 x 720 x 4 = 3,686,400 bytes of bgra.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
// Also the numerator of each fps figure and the number of canvas copies written for ffmpeg.
constexpr int kFrames = 48;
constexpr std::int64_t kModelSide = 256;

std::filesystem::path scratch() { return zolmi::bench::scratch_dir("zolmi-camera-bench"); }

// Built on the first call and then shared, so both sides of the comparison get identical pixels.
// main calls it early to keep the drawing out of the measured times.
const std::vector<capture::CapturedFrame>& frames() {
    static const auto out = [] {
        std::vector<capture::CapturedFrame> list;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            // Capture times step by 33 ms, so frame 3 is stamped start + 99 ms. The loop index
            // picks the pattern, which keeps the sequence the same from run to run.
            list.push_back({platform::camera::draw_pattern(kWidth, kHeight, static_cast<std::uint64_t>(i)),
                            start + std::chrono::milliseconds(33 * i), kWidth, kHeight});
        }
        return list;
    }();
    return out;
}

// The stage times are sums over the frames of one run. The masks stay in frame order because the
// baseline replays them beside the same frames.
struct Measured {
    bool ok = false;
    double segment_s = 0;
    double composite_s = 0;
    double cpu_s = 0;
    std::vector<capture::SegmentationMask> masks;
};

// Wall time here runs from before the child is started until it has been reaped, while CPU time is
// the child's own.
struct Baseline {
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;
};

// Keyed by "blur" or "canvas". Looking up a name that has not run inserts an entry whose ok is
// false, so readers must test ok before using the figures.
std::map<std::string, Measured> g_project;
std::map<std::string, Baseline> g_command_line;

// Any name other than "blur" selects the canvas. Both the project run and the command line graph
// take their settings from here, which keeps the two comparable.
capture::EffectSettings settings_for(const std::string& name) {
    capture::EffectSettings s;
    if (name == "blur") {
        s.background = capture::Background::blur;
    } else {
        s.background = capture::Background::remove;
        s.canvas = capture::Canvas::aurora;
    }
    return s;
}

void BM_Project(benchmark::State& state, const std::string& name) {
    const auto model = scratch() / "model.onnx";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the segmenter is given its path.
    std::ofstream(model) << platform::segmentation::model_file_text({1, 3, kModelSide, kModelSide});
    for (auto _ : state) {
        Measured m;
        capture::Segmenter segmenter(std::make_shared<platform::segmentation::WindowsMl>(), model);
        std::size_t delivered = 0;
        capture::CameraCompositor compositor([&](capture::CapturedFrame) { ++delivered; return true; },
                                             [&](const std::string& text) { state.SkipWithError(text.c_str()); });
        const double cpu_start = process_cpu_seconds();
        for (const auto& frame : frames()) {
            const auto t0 = std::chrono::steady_clock::now();
            auto mask = segmenter.segment(frame);
            const auto t1 = std::chrono::steady_clock::now();
            if (!mask) {
                state.SkipWithError(mask.error().to_string().c_str());
                return;
            }
            // Copied before the move below empties the mask, since the baseline needs it later.
            // This copy falls between t1 and t2 and so counts towards compositing.
            m.masks.push_back(*mask);
            capture::CameraEffectsMessage message{frame, std::move(*mask), settings_for(name)};
            compositor.handle(std::move(message));
            const auto t2 = std::chrono::steady_clock::now();
            m.segment_s += std::chrono::duration<double>(t1 - t0).count();
            m.composite_s += std::chrono::duration<double>(t2 - t1).count();
        }
        m.cpu_s = process_cpu_seconds() - cpu_start;
        // If nothing was delivered the run stays not ok; the baseline of the same name is then
        // skipped and main prints nothing for it.
        m.ok = delivered > 0;
        // The sum of the two stages, so building the segmenter and compositor is left out of the
        // reported time.
        state.SetIterationTime(m.segment_s + m.composite_s);
        state.counters["fps"] = kFrames / (m.segment_s + m.composite_s);
        g_project[name] = std::move(m);
    }
}

// The same graph for the command line: its buffer sources become the
// command's inputs (camera frames on a pipe, masks and canvas from files).
std::string command_line_graph(const std::string& name, const capture::SegmentationMask& mask) {
    capture::EffectGraphKey key;
    key.width = kWidth;
    key.height = kHeight;
    key.mask_width = mask.width;
    key.mask_height = mask.height;
    key.background = settings_for(name).background;
    key.canvas = settings_for(name).canvas;
    std::string text = capture::effect_graph_text(key);
    // Replaces the first match only and leaves the text alone when there is none, as with the
    // background source in a graph that lacks one. The patterns must match the generated graph
    // text character for character.
    const auto replace = [&text](const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    replace(fmt::format("buffer@camera=video_size={}x{}:pix_fmt=bgra:time_base=1/30:pixel_aspect=1/1,", kWidth,
                        kHeight),
            "[0:v]");
    replace(fmt::format("buffer@mask=video_size={}x{}:pix_fmt=gray:time_base=1/30:pixel_aspect=1/1[m];[m]",
                        mask.width, mask.height),
            "[1:v]");
    replace(fmt::format("buffer@background=video_size={}x{}:pix_fmt=yuv420p:time_base=1/30:pixel_aspect=1/1[back]",
                        kWidth, kHeight),
            "[2:v]null[back]");
    // Without the sink the last filter's output has no label, and ffmpeg sends it to the first
    // output by itself.
    replace(",buffersink@out", "");
    return text;
}

// Needs the project run of the same name to have finished first, because its masks become the
// second input.
void BM_FfmpegCommandLine(benchmark::State& state, const std::string& name) {
    const auto& project = g_project[name];
    if (!project.ok) {
        state.SkipWithError("the project run did not finish");
        return;
    }
    const auto masks_path = scratch() / (name + "-masks.gray");
    {
        std::ofstream out(masks_path, std::ios::binary);
        // Masks are written back to back without headers; ffmpeg separates them by the size of the
        // first mask, so all must share it.
        for (const auto& mask : project.masks) out.write(reinterpret_cast<const char*>(mask.bytes.data()), mask.bytes.size());
    }
    // Input order fixes the numbers used in the graph: 0 is the pipe, 1 the masks, 2 the canvas.
    // The -nostdin option keeps ffmpeg from reading standard input as key commands, as it carries
    // the frames.
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y",
                                          "-f", "rawvideo", "-pix_fmt", "bgra", "-s", fmt::format("{}x{}", kWidth, kHeight),
                                          "-r", "30", "-i", "pipe:0",
                                          "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                                          fmt::format("{}x{}", project.masks[0].width, project.masks[0].height),
                                          "-r", "30", "-i", masks_path.string()};
    if (name != "blur") {
        const auto canvas_path = scratch() / (name + "-canvas.yuv");
        auto canvas = capture::build_canvas_background(settings_for(name).canvas, {0, 0, 0}, kWidth, kHeight);
        if (!canvas) {
            state.SkipWithError(canvas.error().to_string().c_str());
            return;
        }
        std::ofstream out(canvas_path, std::ios::binary);
        // The still canvas is repeated once per frame so that this input lasts as long as the
        // other two.
        for (int i = 0; i < kFrames; ++i) {
            const AVFrame& f = **canvas;
            for (int plane = 0; plane < 3; ++plane) {
                // Chroma planes are halved with rounding up: 640x360 here, which makes 1,382,400
                // bytes per canvas frame.
                const int w = plane == 0 ? f.width : (f.width + 1) / 2, h = plane == 0 ? f.height : (f.height + 1) / 2;
                // Written row by row because linesize may exceed the visible width, and the
                // padding would shift the raw picture.
                for (int y = 0; y < h; ++y) out.write(reinterpret_cast<const char*>(f.data[plane] + y * f.linesize[plane]), w);
            }
        }
        for (const char* a : {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s"}) arguments.emplace_back(a);
        arguments.push_back(fmt::format("{}x{}", kWidth, kHeight));
        for (const char* a : {"-r", "30", "-i"}) arguments.emplace_back(a);
        arguments.push_back(canvas_path.string());
    }
    arguments.push_back("-filter_complex");
    arguments.push_back(command_line_graph(name, project.masks[0]));
    for (const char* a : {"-f", "null", "-"}) arguments.emplace_back(a);

    for (auto _ : state) {
        // Started before the fork, so ffmpeg's start-up is part of the baseline's wall time.
        const auto wall_start = std::chrono::steady_clock::now();
        auto child = zolmi::bench::start_piped_child(arguments);
        if (!child) {
            state.SkipWithError("could not start the baseline command");
            return;
        }
        bool write_failed = false;
        for (const auto& frame : frames()) {
            std::size_t done = 0;
            // One write may take only part of a frame, so the loop goes on from the bytes already
            // accepted.
            while (done < frame.pixels.size()) {
                const ssize_t wrote = write(child->input, frame.pixels.data() + done, frame.pixels.size() - done);
                if (wrote <= 0) {
                    write_failed = true;
                    break;
                }
                done += static_cast<std::size_t>(wrote);
            }
            if (write_failed) break;
        }
        // Closing the write end is what tells ffmpeg the input is over; otherwise it would wait
        // for more frames and the wait below would not return.
        close(child->input);
        int status = 0;
        rusage usage{};
        // Reaps the child and returns the resource usage of that process alone, separate from this
        // program's.
        wait4(child->pid, &status, 0, &usage);
        Baseline b;
        b.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        b.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (write_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        b.ok = true;
        state.SetIterationTime(b.wall_s);
        state.counters["fps"] = kFrames / b.wall_s;
        g_command_line[name] = b;
    }
}

// Benchmarks run in the order registered, so each project run must stay ahead of its command line
// partner.
BENCHMARK_CAPTURE(BM_Project, blur, std::string("blur"))->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegCommandLine, blur, std::string("blur"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Project, canvas, std::string("canvas"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegCommandLine, canvas, std::string("canvas"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // One core for this process and the baseline command it starts.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // Done before anything else starts, since later threads and the forked ffmpeg inherit the
    // affinity.
    sched_setaffinity(0, sizeof one, &one);
    frames();  // drawn before timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d frames %ux%u on one core\n", kFrames, kWidth, kHeight);
    for (const char* name : {"blur", "canvas"}) {
        const auto& p = g_project[name];
        const auto& b = g_command_line[name];
        if (!p.ok) continue;
        const double total = p.segment_s + p.composite_s;
        // With 1.2 s of segmentation and 0.4 s of compositing, this prints 48 / 1.6 = 30.0 fps,
        // 75% and 25%.
        std::printf("%-7s project: %.1f fps (segmentation %.0f%%, compositing %.0f%%), cpu %.3f s\n", name,
                    kFrames / total, 100 * p.segment_s / total, 100 * p.composite_s / total, p.cpu_s);
        if (b.ok) {
            std::printf("%-7s ffmpeg command line (same graph, masks given): %.1f fps, cpu %.3f s\n", name,
                        kFrames / b.wall_s, b.cpu_s);
            // Below 1 means the project was faster. With those times and a 0.8 s baseline the
            // ratios are 0.500 and 2.000.
            std::printf("%-7s ratio compositing/ffmpeg: wall %.3f; whole pipeline/ffmpeg: wall %.3f\n", name,
                        p.composite_s / b.wall_s, total / b.wall_s);
        }
    }
    std::error_code ignored;
    // Runs last because the model, mask and canvas files live here; a failed removal does not
    // change the exit code.
    std::filesystem::remove_all(scratch(), ignored);
    return 0;
}
