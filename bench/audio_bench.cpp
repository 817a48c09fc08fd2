// The audio path of a recording, measured as a real-time factor.
//
// Sixty seconds of a 44.1 kHz mono microphone (makeup gain, resampling to
// 48 kHz, noise suppression) and of 48 kHz stereo system sound go in 10 ms
// chunks through their lanes, the mixer and the soft limiter into the AAC
// encoder of a real Mp4Encoder. The figure is seconds of sound handled per
// second of wall time, measured in one run; CPU time is printed beside it.
// The baseline in the same run is the AAC encoder alone fed the very frames
// the mixer produced, so the ratio shows what the lanes, the suppressor and
// the mixer add on top of the encoding.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "capture/audio_chunk.hpp"
#include "recording/audio_lanes.hpp"
#include "recording/encoder.hpp"

namespace {

using zolmi::bench::process_cpu_seconds;

using namespace zolmi;
using namespace zolmi::recording;

constexpr int kSeconds = 60;
constexpr int kChunksPerSecond = 100;

struct Measured {
    double wall_s = 0;
    double cpu_s = 0;
    bool ok = false;
};
Measured g_audio;
Measured g_aac_only;

// Speech-like tone with noise for the microphone, music-like chords for the
// system sound; generated before timing.
std::vector<capture::AudioChunk> make_chunks(std::uint32_t rate, std::uint16_t channels, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    const std::size_t frames = rate / kChunksPerSecond;
    std::vector<capture::AudioChunk> chunks;
    for (int c = 0; c < kSeconds * kChunksPerSecond; ++c) {
        capture::AudioChunk chunk{std::vector<float>(frames * channels), {}, rate, channels};
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(c * frames + i) / rate;
            const float value = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(t * 3)) +
                                                   0.1 * std::sin(2 * M_PI * 330 * t)) +
                                noise(random);
            for (std::uint16_t ch = 0; ch < channels; ++ch) chunk.samples[i * channels + ch] = value;
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// Keeps the mixed frames so the baseline can encode exactly the same sound.
class CollectingSink : public AudioFrameSink {
public:
    zolmi::core::Status push_audio_frame(FramePtr frame) override {
        frames.push_back(std::move(frame));
        return {};
    }
    std::vector<FramePtr> frames;
};

// Every chunk through makeup gain and meter (mic), its lane and the mixer.
zolmi::core::Status run_lanes(AudioFrameSink& sink, const std::vector<capture::AudioChunk>& mic_chunks,
                              const std::vector<capture::AudioChunk>& loopback_chunks) {
    AudioMixer mixer;
    AudioLane mic = new_audio_lane(true);
    AudioLane loopback = new_loopback_lane();
    MakeupGain makeup;
    std::uint64_t mixed = 0;
    RecordingClock clock;
    const Instant origin = Instant{} + std::chrono::hours(1);
    for (std::size_t c = 0; c < mic_chunks.size(); ++c) {
        const Instant at = origin + std::chrono::milliseconds(10 * c);
        capture::AudioChunk mic_chunk = mic_chunks[c];
        mic_chunk.capture_instant = at;
        update_mic_level(clock, mic_chunk.samples);
        apply_mic_makeup_gain(makeup, mic_chunk.samples, mic_chunk.channels);
        auto queued = queue_win_audio(sink, mixer, mic, kMicLaneIndex, mic_chunk, origin, clock, mixed);
        if (!queued) return queued;
        capture::AudioChunk loopback_chunk = loopback_chunks[c];
        loopback_chunk.capture_instant = at;
        queued = queue_win_audio(sink, mixer, loopback, kLoopbackLaneIndex, loopback_chunk, origin, clock, mixed);
        if (!queued) return queued;
    }
    auto flushed = flush_mixer(mixer, sink);
    if (!flushed) return std::unexpected(flushed.error());
    return {};
}

std::filesystem::path make_scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolmi-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

const std::vector<capture::AudioChunk>& mic_chunks() {
    static const auto chunks = make_chunks(44100, 1, 1);
    return chunks;
}
const std::vector<capture::AudioChunk>& loopback_chunks() {
    static const auto chunks = make_chunks(48000, 2, 2);
    return chunks;
}

void BM_AudioPath(benchmark::State& state) {
    const std::filesystem::path dir = make_scratch_dir();
    for (auto _ : state) {
        auto opened = open_mp4_encoder(dir / "audio.mp4", EncoderSettings{1000000, 320, 240, 30});
        if (!opened) {
            state.SkipWithError(opened.error().chain().c_str());
            return;
        }
        Mp4Encoder& encoder = **opened;
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        auto ran = run_lanes(encoder, mic_chunks(), loopback_chunks());
        if (ran) ran = encoder.finish();
        if (!ran) {
            state.SkipWithError(ran.error().chain().c_str());
            return;
        }
        g_audio.cpu_s = process_cpu_seconds() - cpu_start;
        g_audio.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        g_audio.ok = true;
        state.SetIterationTime(g_audio.wall_s);
        opened->reset();
    }
    state.counters["cpu_s"] = g_audio.cpu_s;
    state.counters["realtime_x"] = kSeconds / g_audio.wall_s;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void BM_AacEncoderOnly(benchmark::State& state) {
    const std::filesystem::path dir = make_scratch_dir();
    for (auto _ : state) {
        // The same mixed frames, made before timing.
        CollectingSink collected;
        auto ran = run_lanes(collected, mic_chunks(), loopback_chunks());
        if (!ran) {
            state.SkipWithError(ran.error().chain().c_str());
            return;
        }
        auto opened = open_mp4_encoder(dir / "aac.mp4", EncoderSettings{1000000, 320, 240, 30});
        if (!opened) {
            state.SkipWithError(opened.error().chain().c_str());
            return;
        }
        Mp4Encoder& encoder = **opened;
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        for (FramePtr& frame : collected.frames) {
            auto pushed = encoder.push_audio_frame(std::move(frame));
            if (!pushed) {
                state.SkipWithError(pushed.error().chain().c_str());
                return;
            }
        }
        if (!encoder.finish()) {
            state.SkipWithError("finish failed");
            return;
        }
        g_aac_only.cpu_s = process_cpu_seconds() - cpu_start;
        g_aac_only.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        g_aac_only.ok = true;
        state.SetIterationTime(g_aac_only.wall_s);
        opened->reset();
    }
    state.counters["cpu_s"] = g_aac_only.cpu_s;
    state.counters["realtime_x"] = kSeconds / g_aac_only.wall_s;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

BENCHMARK(BM_AudioPath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacEncoderOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    mic_chunks();  // generated before timing
    loopback_chunks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_audio.ok) {
        std::printf("\n%d s of 44.1 kHz mono mic (denoised) + 48 kHz stereo system sound\n", kSeconds);
        std::printf("wall %.3f s, cpu %.3f s: real-time factor %.1fx (wall), %.1fx (cpu)\n", g_audio.wall_s,
                    g_audio.cpu_s, kSeconds / g_audio.wall_s, kSeconds / g_audio.cpu_s);
    }
    if (g_audio.ok && g_aac_only.ok) {
        std::printf("AAC encoder alone (baseline): wall %.3f s, cpu %.3f s: %.1fx real time\n", g_aac_only.wall_s,
                    g_aac_only.cpu_s, kSeconds / g_aac_only.wall_s);
        std::printf("ratio whole path/AAC alone: wall %.3f, cpu %.3f\n", g_audio.wall_s / g_aac_only.wall_s,
                    g_audio.cpu_s / g_aac_only.cpu_s);
    }
    return 0;
}
