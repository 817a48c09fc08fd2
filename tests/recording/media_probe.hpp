#pragma once

// Test helpers that look at real media files: ffprobe and ffmpeg run as child
// processes, and a walk over the top-level MP4 boxes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "recording/encoder.hpp"

namespace zolmi::recording::test {

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output only
};

// Runs a program with an argument vector (no shell) and collects its output.
CommandResult run_program(const std::vector<std::string>& arguments);

// ffprobe's JSON for the file's streams and format (frames counted).
nlohmann::json probe(const std::filesystem::path& file);
// The stream of the given type ("video", "audio") from a probe.
nlohmann::json stream_of(const nlohmann::json& probed, const std::string& type);

// The four-letter types of the file's top-level boxes, in order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& file);

// The file's first audio stream decoded to interleaved stereo 48 kHz floats.
std::vector<float> decode_audio(const std::filesystem::path& file);

// A BGRA frame of the given size with a pattern that moves with `index`.
FramePtr make_bgra_frame(int width, int height, int index, std::int64_t pts_us);

// A planar float stereo 48 kHz frame with every sample of the left channel
// `left` and of the right channel `right`.
FramePtr make_audio_frame(std::int64_t pts, int samples, float left, float right,
                          AVSampleFormat format = AV_SAMPLE_FMT_FLTP, int sample_rate = 48000,
                          int channels = 2);

}  // namespace zolmi::recording::test
