// The recording encoder against the ffmpeg command line on the same frames.
//
// 300 synthetic 1920x1080 BGRA frames (a pattern moving one step per frame)
// go once through Mp4Encoder (BGRA -> NV12 conversion on its conversion
// thread, overlapping the encoding of the frame before; libx264, fragmented
// MP4) and once through `ffmpeg` reading the same raw frames from a pipe with
// the same settings (ultrafast, zerolatency, GOP 60, 2 slice threads, NV12,
// fast bilinear conversion with full-width colour input, fragmented MP4). Each side's wall and CPU time is
// measured in the same run and the ratio printed.
//
// The limit: libx264 alone, with the same settings, encoding the same frames
// already converted to NV12 (no conversion, no muxing, no file). The whole
// path's time over it shows what the conversion and the MP4 writing cost
// (goal: at most 1.10). The same path with the conversion in series shows
// what the overlap gains; the conversion's CPU time does not overlap away, so
// libx264's plus the conversion's is the path's CPU floor. The conversion
// alone is timed too, single-threaded and with the encoder's slice threads,
// so its share shows in every run.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"

#include "recording/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using zolmi::bench::process_cpu_seconds;

using namespace zolmi::recording;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
constexpr int kFps = 30;
constexpr std::uint64_t kBitrate = 3500000;  // the recorder's rate for 1080p
constexpr int kStepPixels = 4;

struct Measured {
    double wall_s = 0;
    double cpu_s = 0;
    bool ok = false;
};
Measured g_project;
Measured g_series;
Measured g_command_line;
Measured g_x264_alone;
Measured g_convert_single;
Measured g_convert_threaded;

// A canvas wider than a frame: frame i is the window starting i steps in, so
// every frame differs and none has to be generated while timing.
struct Canvas {
    int width = kWidth + kFrames * kStepPixels;
    std::vector<std::uint8_t> pixels;
    Canvas() : pixels(static_cast<std::size_t>(width) * kHeight * 4) {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                p[0] = static_cast<std::uint8_t>(x * 3 + y);
                p[1] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 180 + (y & 31));
                p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
                p[3] = 255;
            }
        }
    }
    const std::uint8_t* frame(int index) const { return &pixels[static_cast<std::size_t>(index) * kStepPixels * 4]; }
    int stride() const { return width * 4; }
};

const Canvas& canvas() {
    static const Canvas instance;
    return instance;
}

// Every measurement runs this often and the summary keeps the best wall and
// CPU time of each: on a shared machine the first run of a process and runs
// beside other work come out far slower, which is noise, not cost.
constexpr int kRuns = 3;

void keep_best(Measured& measured, double wall_s, double cpu_s) {
    measured.wall_s = measured.ok ? std::min(measured.wall_s, wall_s) : wall_s;
    measured.cpu_s = measured.ok ? std::min(measured.cpu_s, cpu_s) : cpu_s;
    measured.ok = true;
}

// Keeps one encoding run's times; the wall time is the benchmark's.
void record_run(Measured& measured, benchmark::State& state, std::chrono::steady_clock::time_point wall_start,
                double cpu_start) {
    const double cpu_s = process_cpu_seconds() - cpu_start;
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    keep_best(measured, wall_s, cpu_s);
    state.SetIterationTime(wall_s);
    state.counters["cpu_s"] = cpu_s;
    state.counters["realtime_x"] = (kFrames / static_cast<double>(kFps)) / wall_s;
}

std::filesystem::path scratch_dir() { return zolmi::bench::scratch_dir("zolmi-bench"); }

// The conversion and the encoding one after the other on the caller's thread.
zolmi::core::Status send_in_series(Mp4Encoder& encoder, const AVFrame& frame) {
    auto converted = encoder.convert_frame(frame);
    if (!converted) return std::unexpected(converted.error());
    return encoder.send_video_frame(**converted);
}

// Arg 1: the encoder's own path (conversion overlapping the encoding);
// arg 0: the same work in series, to show what the overlap gains.
void BM_Mp4Encoder(benchmark::State& state) {
    const bool overlapped = state.range(0) != 0;
    Measured& measured = overlapped ? g_project : g_series;
    const Canvas& source = canvas();
    for (auto _ : state) {
        const auto path = scratch_dir() / "project.mp4";
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();

        auto opened = open_mp4_encoder(path, EncoderSettings{kBitrate, kWidth, kHeight, kFps});
        if (!opened) {
            state.SkipWithError(opened.error().chain().c_str());
            return;
        }
        Mp4Encoder& encoder = **opened;
        for (int i = 0; i < kFrames; ++i) {
            // The canvas outlives the encoder, so the frame may borrow its pixels.
            FramePtr frame(av_frame_alloc());
            if (frame == nullptr) {
                state.SkipWithError("out of memory");
                return;
            }
            frame->format = AV_PIX_FMT_BGRA;
            frame->width = kWidth;
            frame->height = kHeight;
            frame->data[0] = const_cast<std::uint8_t*>(source.frame(i));
            frame->linesize[0] = source.stride();
            frame->pts = static_cast<std::int64_t>(i) * 1000000 / kFps;
            zolmi::core::Status sent = overlapped ? encoder.send_bgra_frame(std::move(frame)) : send_in_series(encoder, *frame);
            if (!sent) {
                state.SkipWithError(sent.error().chain().c_str());
                return;
            }
        }
        auto finished = encoder.finish();
        if (!finished) {
            state.SkipWithError(finished.error().chain().c_str());
            return;
        }
        opened->reset();

        record_run(measured, state, wall_start, cpu_start);
    }
}

void BM_FfmpegCommandLine(benchmark::State& state) {
    const Canvas& source = canvas();
    for (auto _ : state) {
        const auto path = scratch_dir() / "command_line.mp4";
        const std::vector<std::string> arguments = {
            "ffmpeg", "-nostdin", "-v", "error", "-y",
            "-f", "rawvideo", "-pix_fmt", "bgra", "-s", fmt::format("{}x{}", kWidth, kHeight),
            "-r", std::to_string(kFps), "-i", "pipe:0", "-an",
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
            "-g", std::to_string(2 * kFps), "-keyint_min", std::to_string(2 * kFps),
            "-threads", "2", "-thread_type", "0",
            "-b:v", std::to_string(kBitrate), "-maxrate", std::to_string(kBitrate * 3 / 2),
            "-pix_fmt", "nv12", "-sws_flags", "fast_bilinear+full_chroma_inp",
            "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof+skip_trailer",
            "-frag_duration", "1000000", "-flush_packets", "1", path.string()};

        const auto wall_start = std::chrono::steady_clock::now();
        auto child_process = zolmi::bench::start_piped_child(arguments);
        if (!child_process) {
            state.SkipWithError("could not start the baseline command");
            return;
        }
        const pid_t child = child_process->pid;
        bool write_failed = false;
        for (int i = 0; i < kFrames && !write_failed; ++i) {
            const std::uint8_t* frame = source.frame(i);
            for (int y = 0; y < kHeight && !write_failed; ++y) {
                const std::uint8_t* row = frame + static_cast<std::size_t>(y) * source.stride();
                std::size_t left = kWidth * 4;
                while (left > 0) {
                    const ssize_t wrote = write(child_process->input, row + (kWidth * 4 - left), left);
                    if (wrote <= 0) {
                        write_failed = true;
                        break;
                    }
                    left -= static_cast<std::size_t>(wrote);
                }
            }
        }
        close(child_process->input);
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const double cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (write_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        keep_best(g_command_line, wall_s, cpu_s);
        state.SetIterationTime(wall_s);
        state.counters["cpu_s"] = cpu_s;
        state.counters["realtime_x"] = (kFrames / static_cast<double>(kFps)) / wall_s;
    }
}

// The canvas converted to NV12 once, with the encoder's conversion (fast
// bilinear, BGRA to NV12): frame i is again the window i steps in, and a
// step of 4 pixels keeps the chroma pairs aligned.
struct Nv12Canvas {
    int width = kWidth + kFrames * kStepPixels;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
    bool ok = false;
    Nv12Canvas() : luma(static_cast<std::size_t>(width) * kHeight), chroma(static_cast<std::size_t>(width) * kHeight / 2) {
        const Canvas& source = canvas();
        SwsContext* converter = sws_getContext(width, kHeight, AV_PIX_FMT_BGRA, width, kHeight, AV_PIX_FMT_NV12,
                                               kBgraToNv12Flags, nullptr, nullptr, nullptr);
        if (converter == nullptr) return;
        const std::uint8_t* in[1] = {source.pixels.data()};
        const int in_stride[1] = {source.stride()};
        std::uint8_t* out[2] = {luma.data(), chroma.data()};
        const int out_stride[2] = {width, width};
        ok = sws_scale(converter, in, in_stride, 0, kHeight, out, out_stride) == kHeight;
        sws_freeContext(converter);
    }
};

void BM_Libx264Alone(benchmark::State& state) {
    static const Nv12Canvas source;
    if (!source.ok) {
        state.SkipWithError("could not convert the canvas to NV12");
        return;
    }
    for (auto _ : state) {
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();

        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (context == nullptr) {
            state.SkipWithError("libx264 is not available");
            return;
        }
        context->thread_count = 2;
        context->thread_type = 0;
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        context->width = kWidth;
        context->height = kHeight;
        context->pix_fmt = AV_PIX_FMT_NV12;
        context->time_base = AVRational{1, 1000000};
        context->framerate = AVRational{kFps, 1};
        context->bit_rate = static_cast<std::int64_t>(kBitrate);
        context->rc_max_rate = static_cast<std::int64_t>(kBitrate * 3 / 2);
        context->gop_size = 2 * kFps;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "g", std::to_string(2 * kFps).c_str(), 0);
        av_dict_set(&options, "keyint_min", std::to_string(2 * kFps).c_str(), 0);
        const int opened = avcodec_open2(context, codec, &options);
        av_dict_free(&options);
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        bool failed = opened < 0 || frame == nullptr || packet == nullptr;
        if (!failed) {
            frame->format = AV_PIX_FMT_NV12;
            frame->width = kWidth;
            frame->height = kHeight;
        }
        const auto drain = [&] {
            while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
        };
        for (int i = 0; i < kFrames && !failed; ++i) {
            const std::size_t offset = static_cast<std::size_t>(i) * kStepPixels;
            frame->data[0] = const_cast<std::uint8_t*>(source.luma.data() + offset);
            frame->data[1] = const_cast<std::uint8_t*>(source.chroma.data() + offset);
            frame->linesize[0] = source.width;
            frame->linesize[1] = source.width;
            frame->pts = static_cast<std::int64_t>(i) * 1000000 / kFps;
            failed = avcodec_send_frame(context, frame) < 0;
            drain();
        }
        if (!failed) {
            avcodec_send_frame(context, nullptr);
            drain();
        }
        if (frame != nullptr) frame->data[0] = frame->data[1] = nullptr;
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        if (failed) {
            state.SkipWithError("libx264 failed");
            return;
        }
        record_run(g_x264_alone, state, wall_start, cpu_start);
    }
}

// The conversion alone, BGRA to NV12 on the same frames: the single-threaded
// converter against the encoder's (same output, rows spread over threads).
void BM_Conversion(benchmark::State& state) {
    const bool threaded = state.range(0) != 0;
    Measured& measured = threaded ? g_convert_threaded : g_convert_single;
    const Canvas& source = canvas();
    for (auto _ : state) {
        SwsContext* converter =
            create_bgra_to_nv12_converter(kWidth, kHeight, threaded ? converter_thread_count() : 1);
        FramePtr input(av_frame_alloc());
        FramePtr output(av_frame_alloc());
        if (converter == nullptr || input == nullptr || output == nullptr) {
            sws_freeContext(converter);
            state.SkipWithError("could not create the converter");
            return;
        }
        input->format = AV_PIX_FMT_BGRA;
        input->width = kWidth;
        input->height = kHeight;
        output->format = AV_PIX_FMT_NV12;
        output->width = kWidth;
        output->height = kHeight;
        bool failed = av_frame_get_buffer(output.get(), 32) < 0;
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        for (int i = 0; i < kFrames && !failed; ++i) {
            input->data[0] = const_cast<std::uint8_t*>(source.frame(i));
            input->linesize[0] = source.stride();
            failed = convert_bgra_to_nv12(converter, *input, *output) < 0;
        }
        const double cpu_s = process_cpu_seconds() - cpu_start;
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        input->data[0] = nullptr;
        sws_freeContext(converter);
        if (failed) {
            state.SkipWithError("conversion failed");
            return;
        }
        keep_best(measured, wall_s, cpu_s);
        state.SetIterationTime(wall_s);
        state.counters["cpu_s"] = cpu_s;
    }
}

BENCHMARK(BM_Mp4Encoder)->Arg(1)->Arg(0)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libx264Alone)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversion)->Arg(0)->Arg(1)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegCommandLine)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    canvas();  // built before timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_project.ok && g_command_line.ok) {
        std::printf("\n%d frames %dx%d at %d fps (%.1f s of video); best of %d runs each\n", kFrames, kWidth, kHeight,
                    kFps, kFrames / static_cast<double>(kFps), kRuns);
        std::printf("Mp4Encoder:        wall %.3f s, cpu %.3f s, %.2fx real time\n", g_project.wall_s,
                    g_project.cpu_s, (kFrames / static_cast<double>(kFps)) / g_project.wall_s);
        std::printf("ffmpeg (baseline): wall %.3f s, cpu %.3f s, %.2fx real time\n", g_command_line.wall_s,
                    g_command_line.cpu_s, (kFrames / static_cast<double>(kFps)) / g_command_line.wall_s);
        std::printf("ratio project/ffmpeg: wall %.3f, cpu %.3f\n", g_project.wall_s / g_command_line.wall_s,
                    g_project.cpu_s / g_command_line.cpu_s);
    }
    if (g_project.ok && g_x264_alone.ok) {
        std::printf("libx264 alone (limit, NV12 ready): wall %.3f s, cpu %.3f s\n", g_x264_alone.wall_s,
                    g_x264_alone.cpu_s);
        std::printf("ratio project/limit: wall %.3f, cpu %.3f (goal: at most 1.10)\n",
                    g_project.wall_s / g_x264_alone.wall_s, g_project.cpu_s / g_x264_alone.cpu_s);
    }
    if (g_project.ok && g_series.ok && g_x264_alone.ok) {
        std::printf("conversion in series (before the overlap): wall %.3f s, cpu %.3f s; ratio to limit: wall %.3f, cpu %.3f\n",
                    g_series.wall_s, g_series.cpu_s, g_series.wall_s / g_x264_alone.wall_s,
                    g_series.cpu_s / g_x264_alone.cpu_s);
    }
    if (g_convert_single.ok && g_convert_threaded.ok) {
        std::printf("BGRA -> NV12 alone: single thread %.2f ms/frame (cpu %.2f), %d threads %.2f ms/frame (cpu %.2f)\n",
                    g_convert_single.wall_s * 1000 / kFrames, g_convert_single.cpu_s * 1000 / kFrames,
                    converter_thread_count(), g_convert_threaded.wall_s * 1000 / kFrames,
                    g_convert_threaded.cpu_s * 1000 / kFrames);
    }
    if (g_project.ok && g_x264_alone.ok && g_convert_threaded.ok) {
        // The conversion's CPU time cannot overlap away: the path's CPU floor
        // is libx264's plus the conversion's.
        const double floor_cpu = g_x264_alone.cpu_s + g_convert_threaded.cpu_s;
        std::printf("cpu floor (libx264 alone + conversion alone): %.3f s, %.3f of the limit; project/floor %.3f\n",
                    floor_cpu, floor_cpu / g_x264_alone.cpu_s, g_project.cpu_s / floor_cpu);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir(), ignored);
    return 0;
}
