#pragma once

// The media work on a local recording's video, done here with FFmpeg: the
// small mono sound copy sent for transcription, one JPEG per key moment, and
// the video's duration. Each runs on the caller's thread; the long ones look
// for the cancel marker file while they work.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace zolmi::local {

struct AudioCopy {
    double duration_seconds = 0;  // samples written / 16000
    std::uint64_t bytes = 0;      // size of the written file, 0 when unreadable
};

// AAC, mono, 16 kHz, 32 kb/s into `audio` (the container follows its name).
// None when the video has no audio stream (nothing is created). Fails with
// "Local transcription cancelled." once the marker file appears.
core::Result<std::optional<AudioCopy>> extract_transcription_audio(const std::filesystem::path& video,
                                                                   const std::filesystem::path& audio,
                                                                   const std::filesystem::path& cancel_marker);

struct FrameRequest {
    double seconds = 0;
    std::filesystem::path output;
};

// Per request: the time in seconds of the frame written, or the failure text.
using FrameOutcome = std::variant<double, std::string>;

inline constexpr std::chrono::seconds kFrameBudget{300};

// One JPEG per request (long side at most 1920 px), outcomes in request
// order. Fails as a whole only when the video cannot be opened, has no video
// stream or its decoder cannot be opened. The 300 s budget runs on `clock`.
core::Result<std::vector<FrameOutcome>> extract_jpeg_frames(const std::filesystem::path& video,
                                                            const std::vector<FrameRequest>& requests,
                                                            const std::filesystem::path& cancel_marker,
                                                            const core::Clock& clock = core::Clock::system());

// The container's duration, else the longest stream duration, else 0.
core::Result<double> probe_duration_seconds(const std::filesystem::path& video);

// The JPEG size for a decoded frame: long side at most 1920, even, at least 2.
std::pair<std::uint32_t, std::uint32_t> jpeg_output_size(int width, int height);

}  // namespace zolmi::local
