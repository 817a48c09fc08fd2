// Sound in a recording made through the program sits where it was recorded:
// a sound device that delivers late (held back, then everything at once, as
// on a busy machine) leaves neither a hole nor a lasting offset in the file.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/program_test.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000.0;

// The file's sound, left channel, 48 kHz floats; empty when it cannot be decoded.
std::vector<float> decode_left(const std::filesystem::path& file) {
    core::ProcessCommand command;
    command.program = "ffmpeg";
    command.args = {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "f32le", "-ac", "2", "-ar", "48000",
                    "pipe:1"};
    auto out = core::run_process(command);
    if (!out || !out->status.success()) return {};
    const std::string& bytes = out->standard_output;
    std::vector<float> left(bytes.size() / (2 * sizeof(float)));
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + i * 2 * sizeof(float), sizeof(float));
    return left;
}

class AudioPlacement : public test::ProgramTest {
protected:
    // Signed in, a local recording of a small screen with the sound sources
    // asked for, holding `device` back for `hold_ms` once a second is
    // recorded, stopped after 3.5 s. The recording's file.
    std::filesystem::path record_with_hold(const std::string& device, int hold_ms, bool mic, bool system_sound) {
        const auto scenario = home_ / ("hold-" + device + ".json");
        const nlohmann::json doc = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
            {"free_disk_space", {{(home_ / "data").string(), 10ULL << 30}}},
            {"capture", {{"refresh_hz", 30}}}};
        std::ofstream(scenario) << doc.dump();
        app_ = test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(),
                                       home_ / ("hold-" + device + ".log"));
        if (!app_) {
            ADD_FAILURE() << "the program did not start";
            return {};
        }
        sign_in(*app_);
        if (HasFatalFailure()) return {};
        const nlohmann::json audio = {{"includeMic", mic}, {"includeSystemAudio", system_sound}};
        auto started = call(*app_, {{"cmd", "start_recording"},
                                    {"args", {{"mode", "local"}, {"countdownSeconds", 0}, {"audio", audio}}}});
        if (!started.contains("ok")) {
            ADD_FAILURE() << started.dump();
            return {};
        }
        if (!recorded_until(1000)) return {};
        auto held = call(*app_, {{"sim", "hold_audio"}, {"args", {{"device", device}, {"ms", hold_ms}}}});
        EXPECT_TRUE(held.contains("ok")) << held.dump();
        if (!recorded_until(3500)) return {};
        auto stopped = call(*app_, {{"cmd", "stop_recording"}});
        if (!stopped.contains("ok")) {
            ADD_FAILURE() << stopped.dump();
            return {};
        }
        return stopped["ok"]["file_path"].get<std::string>();
    }

    // Until the recording's state says `ms` are recorded; false when it ended first.
    bool recorded_until(std::uint64_t ms) {
        if (bridge_.wait_recorded(*app_, ms)) return true;
        ADD_FAILURE() << "the recording did not reach " << ms << " ms";
        return false;
    }

    std::unique_ptr<test::AppChild> app_;
};

TEST_F(AudioPlacement, SystemSoundHeldBackStaysOneUnbrokenTone) {
    // 610 ms is not a whole number of the tone's periods: sound placed by
    // when it arrived would come out of phase after the hold.
    const auto file = record_with_hold("system", 610, false, true);
    ASSERT_FALSE(file.empty());
    const std::vector<float> left = decode_left(file);
    ASSERT_GT(left.size(), static_cast<std::size_t>(3 * kRate)) << "sound of the whole recording";

    // The speakers' 440 Hz tone (amplitude 0.25) in 20 ms windows: its level
    // and its phase against the file's own time stay the same throughout.
    constexpr std::size_t kWindow = 960;
    const double omega = 2 * std::numbers::pi * 440.0 / kRate;
    std::vector<double> phases;
    for (std::size_t from = static_cast<std::size_t>(0.2 * kRate); from + kWindow + 9600 <= left.size();
         from += kWindow) {
        double in_phase = 0, quadrature = 0, energy = 0;
        for (std::size_t i = from; i < from + kWindow; ++i) {
            in_phase += left[i] * std::sin(omega * static_cast<double>(i));
            quadrature += left[i] * std::cos(omega * static_cast<double>(i));
            energy += static_cast<double>(left[i]) * left[i];
        }
        const double rms = std::sqrt(energy / kWindow);
        ASSERT_NEAR(rms, 0.25 / std::sqrt(2.0), 0.04) << "a hole or a doubling at " << from / kRate << " s";
        phases.push_back(std::atan2(quadrature, in_phase));
    }
    ASSERT_GT(phases.size(), 100u);
    for (std::size_t w = 1; w < phases.size(); ++w) {
        double step = std::remainder(phases[w] - phases[0], 2 * std::numbers::pi);
        ASSERT_LT(std::abs(step), 0.35) << "the tone shifted by " << step / omega / kRate * 1000 << " ms at "
                                        << (0.2 + w * 0.02) << " s";
    }
}

TEST_F(AudioPlacement, MicrophoneHeldBackKeepsItsSyllablesEveryFourTenths) {
    const auto file = record_with_hold("microphone", 600, true, false);
    ASSERT_FALSE(file.empty());
    const std::vector<float> left = decode_left(file);
    ASSERT_GT(left.size(), static_cast<std::size_t>(3 * kRate)) << "sound of the whole recording";

    // The stand-in microphone speaks a 0.25 s syllable every 0.4 s with
    // silence between. Each whole syllable's energy centre, in the file's
    // time, must follow the previous one by 0.4 s: a hole, a doubling or an
    // offset after the hold moves it.
    constexpr std::size_t kBlock = 480;  // 10 ms: more than two periods of the voice
    std::vector<double> centres;
    double weighted = 0, total = 0;
    std::size_t run_blocks = 0;
    bool run_from_start = true;
    for (std::size_t from = 0; from + kBlock <= left.size(); from += kBlock) {
        double energy = 0;
        for (std::size_t i = from; i < from + kBlock; ++i) energy += static_cast<double>(left[i]) * left[i];
        const bool voiced = std::sqrt(energy / kBlock) > 0.01;
        if (voiced) {
            weighted += energy * (static_cast<double>(from) + kBlock / 2.0) / kRate;
            total += energy;
            ++run_blocks;
            continue;
        }
        // A syllable cut by the file's start is not whole.
        if (run_blocks >= 15 && !run_from_start) centres.push_back(weighted / total);
        weighted = total = 0;
        run_blocks = 0;
        run_from_start = false;
    }
    float peak = 0;
    for (float x : left) peak = std::max(peak, std::abs(x));
    ASSERT_GE(centres.size(), 7u) << "syllables throughout the 3.5 s; peak " << peak;
    // The first and the last may be cut too: the device can begin
    // delivering in the middle of a syllable, and the stop can end one.
    for (std::size_t s = 2; s + 1 < centres.size(); ++s) {
        EXPECT_NEAR(centres[s] - centres[s - 1], 0.4, 0.006) << "syllable at " << centres[s] << " s";
    }
}

}  // namespace
}  // namespace zolmi
