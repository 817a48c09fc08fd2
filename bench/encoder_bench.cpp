// The recording encoder against the ffmpeg command line on the same frames.
//
// 300 synthetic 1920x1080 BGRA frames (a pattern moving one step per frame)
// go once through Mp4Encoder (BGRA -> NV12 conversion on its conversion
// thread, overlapping the encoding of the frame before; libx264, fragmented
// MP4) and once through `ffmpeg` reading the same raw frames from a pipe with
// the same settings (ultrafast, zerolatency, GOP 60, 2 slice threads, NV12,
// fragmented MP4; its own swscale conversion). Each side's wall and CPU time
// is measured in the same run and the ratio printed.
//
// The limit: libx264 alone, with the same settings, encoding the same frames
// already converted to NV12 (no conversion, no muxing, no file; frames handed
// over by reference, as the encoder's are, so libavcodec copies none). The
// whole path's time over it shows what the conversion and the MP4 writing
// cost (goal: at most 1.10). The path and its limit run in paired rounds, one
// after the other, so both see the same load on a shared machine; the ratio
// of each pair is printed and their median is the figure held to the goal. The same path with the conversion in series shows
// what the overlap gains; the conversion's CPU time does not overlap away, so
// libx264's plus the conversion's is the path's CPU floor. The conversion
// alone is timed too, with the swscale conversion the encoder used before
// (fast bilinear, full-width colour input, four slice threads) beside it, so
// its share and what the change gained show in every run.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
Measured g_project;  // best of the rounds
Measured g_series;
Measured g_command_line;
Measured g_x264_alone;
Measured g_convert_swscale;
Measured g_convert;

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

// The path and its limit, measured back to back in each round.
constexpr int kRounds = 5;
struct Round {
    Measured project;
    Measured limit;
};
std::array<Round, kRounds> g_rounds;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void keep_best(Measured& measured, double wall_s, double cpu_s) {
    measured.wall_s = measured.ok ? std::min(measured.wall_s, wall_s) : wall_s;
    measured.cpu_s = measured.ok ? std::min(measured.cpu_s, cpu_s) : cpu_s;
    measured.ok = true;
}

// Keeps one encoding run's times (also as the round's, when it is one); the
// wall time is the benchmark's.
void record_run(Measured& measured, Measured* round, benchmark::State& state,
                std::chrono::steady_clock::time_point wall_start, double cpu_start) {
    const double cpu_s = process_cpu_seconds() - cpu_start;
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    keep_best(measured, wall_s, cpu_s);
    if (round != nullptr) *round = Measured{wall_s, cpu_s, true};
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

// The encoder's own path (conversion overlapping the encoding), as one of
// the rounds; or (`overlapped` false) the same work in series, to show what
// the overlap gains.
void BM_Mp4Encoder(benchmark::State& state, bool overlapped, int round) {
    Measured& measured = overlapped ? g_project : g_series;
    Measured* in_round = overlapped ? &g_rounds[static_cast<std::size_t>(round)].project : nullptr;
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

        record_run(measured, in_round, state, wall_start, cpu_start);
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

// The canvas converted to NV12 once, with the encoder's conversion: frame i
// is again the window i steps in (a reference to the canvas's buffer), and a
// step of 4 pixels keeps the chroma pairs aligned.
struct Nv12Canvas {
    int width = kWidth + kFrames * kStepPixels;
    FramePtr nv12{av_frame_alloc()};
    bool ok = false;
    Nv12Canvas() {
        const Canvas& source = canvas();
        FramePtr bgra(av_frame_alloc());
        if (bgra == nullptr || nv12 == nullptr) return;
        bgra->format = AV_PIX_FMT_BGRA;
        bgra->width = width;
        bgra->height = kHeight;
        bgra->data[0] = const_cast<std::uint8_t*>(source.pixels.data());
        bgra->linesize[0] = source.stride();
        nv12->format = AV_PIX_FMT_NV12;
        nv12->width = width;
        nv12->height = kHeight;
        ok = av_frame_get_buffer(nv12.get(), 32) >= 0 && convert_bgra_to_nv12(*bgra, *nv12) == 0;
        bgra->data[0] = nullptr;
    }
    const std::uint8_t* luma(int index) const { return nv12->data[0] + static_cast<std::size_t>(index) * kStepPixels; }
    const std::uint8_t* chroma(int index) const { return nv12->data[1] + static_cast<std::size_t>(index) * kStepPixels; }
};

void BM_Libx264Alone(benchmark::State& state, int round) {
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
        AVPacket* packet = av_packet_alloc();
        bool failed = opened < 0 || packet == nullptr;
        const auto drain = [&] {
            while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
        };
        for (int i = 0; i < kFrames && !failed; ++i) {
            // A frame without a buffer reference would be copied whole by
            // libavcodec before encoding; the encoder's own frames are not.
            FramePtr frame(av_frame_alloc());
            failed = frame == nullptr || (frame->buf[0] = av_buffer_ref(source.nv12->buf[0])) == nullptr;
            if (failed) break;
            frame->format = AV_PIX_FMT_NV12;
            frame->width = kWidth;
            frame->height = kHeight;
            frame->data[0] = const_cast<std::uint8_t*>(source.luma(i));
            frame->data[1] = const_cast<std::uint8_t*>(source.chroma(i));
            frame->linesize[0] = source.nv12->linesize[0];
            frame->linesize[1] = source.nv12->linesize[1];
            frame->pts = static_cast<std::int64_t>(i) * 1000000 / kFps;
            failed = avcodec_send_frame(context, frame.get()) < 0;
            drain();
        }
        if (!failed) {
            avcodec_send_frame(context, nullptr);
            drain();
        }
        av_packet_free(&packet);
        avcodec_free_context(&context);
        if (failed) {
            state.SkipWithError("libx264 failed");
            return;
        }
        record_run(g_x264_alone, &g_rounds[static_cast<std::size_t>(round)].limit, state, wall_start, cpu_start);
    }
}

// The previous conversion: swscale, fast bilinear with full-width colour
// input, rows spread over four slice threads.
SwsContext* swscale_converter() {
    SwsContext* converter = sws_alloc_context();
    if (converter == nullptr) return nullptr;
    const bool set = av_opt_set_int(converter, "srcw", kWidth, 0) >= 0 &&
                     av_opt_set_int(converter, "srch", kHeight, 0) >= 0 &&
                     av_opt_set_int(converter, "src_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
                     av_opt_set_int(converter, "dstw", kWidth, 0) >= 0 &&
                     av_opt_set_int(converter, "dsth", kHeight, 0) >= 0 &&
                     av_opt_set_int(converter, "dst_format", AV_PIX_FMT_NV12, 0) >= 0 &&
                     av_opt_set_int(converter, "sws_flags", SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP, 0) >= 0 &&
                     av_opt_set_int(converter, "threads", 4, 0) >= 0;
    if (!set || sws_init_context(converter, nullptr, nullptr) < 0) {
        sws_freeContext(converter);
        return nullptr;
    }
    return converter;
}

// The conversion alone, BGRA to NV12 on the same frames: arg 1 the encoder's,
// arg 0 the swscale conversion it replaced.
void BM_Conversion(benchmark::State& state) {
    const bool encoders = state.range(0) != 0;
    Measured& measured = encoders ? g_convert : g_convert_swscale;
    const Canvas& source = canvas();
    for (auto _ : state) {
        SwsContext* previous = encoders ? nullptr : swscale_converter();
        FramePtr input(av_frame_alloc());
        FramePtr output(av_frame_alloc());
        if ((!encoders && previous == nullptr) || input == nullptr || output == nullptr) {
            sws_freeContext(previous);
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
            failed = encoders ? convert_bgra_to_nv12(*input, *output) != 0
                              : sws_scale(previous, input->data, input->linesize, 0, kHeight, output->data,
                                          output->linesize) != kHeight;
        }
        const double cpu_s = process_cpu_seconds() - cpu_start;
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        input->data[0] = nullptr;
        sws_freeContext(previous);
        if (failed) {
            state.SkipWithError("conversion failed");
            return;
        }
        keep_best(measured, wall_s, cpu_s);
        state.SetIterationTime(wall_s);
        state.counters["cpu_s"] = cpu_s;
    }
}

BENCHMARK(BM_Conversion)->Arg(0)->Arg(1)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegCommandLine)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    canvas();  // built before timing
    // The rounds, each pair led in turn by the path and by the limit, then
    // the path in series.
    for (int round = 0; round < kRounds; ++round) {
        const auto path = [round] {
            benchmark::RegisterBenchmark(fmt::format("BM_Mp4Encoder/round:{}", round + 1).c_str(), BM_Mp4Encoder,
                                         true, round)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        };
        const auto limit = [round] {
            benchmark::RegisterBenchmark(fmt::format("BM_Libx264Alone/round:{}", round + 1).c_str(), BM_Libx264Alone,
                                         round)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        };
        if (round % 2 == 0) {
            path();
            limit();
        } else {
            limit();
            path();
        }
    }
    benchmark::RegisterBenchmark("BM_Mp4Encoder/series", BM_Mp4Encoder, false, -1)
        ->Iterations(kRuns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_project.ok && g_command_line.ok) {
        std::printf("\n%d frames %dx%d at %d fps (%.1f s of video); best of %d runs each (%d rounds of the path and "
                    "its limit)\n",
                    kFrames, kWidth, kHeight, kFps, kFrames / static_cast<double>(kFps), kRuns, kRounds);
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
        std::vector<double> wall_ratios;
        std::vector<double> cpu_ratios;
        std::string listed;
        for (const Round& round : g_rounds) {
            if (!round.project.ok || !round.limit.ok) continue;
            wall_ratios.push_back(round.project.wall_s / round.limit.wall_s);
            cpu_ratios.push_back(round.project.cpu_s / round.limit.cpu_s);
            listed += fmt::format(" {:.3f}/{:.3f}", wall_ratios.back(), cpu_ratios.back());
        }
        if (!wall_ratios.empty()) {
            std::printf("project/limit in each round (wall/cpu):%s\n", listed.c_str());
            std::printf("ratio project/limit: wall %.3f, cpu %.3f (median of %zu rounds; goal: at most 1.10)\n",
                        median(wall_ratios), median(cpu_ratios), wall_ratios.size());
        }
        std::printf("ratio project/limit, best run of each: wall %.3f, cpu %.3f\n",
                    g_project.wall_s / g_x264_alone.wall_s, g_project.cpu_s / g_x264_alone.cpu_s);
    }
    if (g_project.ok && g_series.ok && g_x264_alone.ok) {
        std::printf("conversion in series (before the overlap): wall %.3f s, cpu %.3f s; ratio to limit: wall %.3f, cpu %.3f\n",
                    g_series.wall_s, g_series.cpu_s, g_series.wall_s / g_x264_alone.wall_s,
                    g_series.cpu_s / g_x264_alone.cpu_s);
    }
    if (g_convert.ok && g_convert_swscale.ok) {
        std::printf("BGRA -> NV12 alone: encoder's %.2f ms/frame (cpu %.2f); swscale before it %.2f ms/frame (cpu %.2f)\n",
                    g_convert.wall_s * 1000 / kFrames, g_convert.cpu_s * 1000 / kFrames,
                    g_convert_swscale.wall_s * 1000 / kFrames, g_convert_swscale.cpu_s * 1000 / kFrames);
    }
    if (g_project.ok && g_x264_alone.ok && g_convert.ok) {
        // The conversion's CPU time cannot overlap away: the path's CPU floor
        // is libx264's plus the conversion's.
        const double floor_cpu = g_x264_alone.cpu_s + g_convert.cpu_s;
        std::printf("cpu floor (libx264 alone + conversion alone): %.3f s, %.3f of the limit; project/floor %.3f\n",
                    floor_cpu, floor_cpu / g_x264_alone.cpu_s, g_project.cpu_s / floor_cpu);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir(), ignored);
    return 0;
}
