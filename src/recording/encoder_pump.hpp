#pragma once

// The encoder pump: the one task of a recording that turns captured frames
// and sound chunks into the MP4 file. It owns the encoder, the audio lanes,
// the mixer and the scalers, so none of them is locked; it shares only the
// recording clock, `MicActivity` (atomics) and the silence state (read once,
// at the end).
//
// Time stamps count from the recording's origin, the instant the program said
// it was recording, with paused time cut out; media captured during a pause
// is dropped, and so is media recorded before the origin, but for the newest
// frame, which shows from the origin on.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/audio_chunk.hpp"
#include "capture/capture_target.hpp"
#include "capture/screen_capture.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "recording/encoder.hpp"
#include "recording/output_size.hpp"
#include "recording/recording_clock.hpp"

struct SwsContext;

namespace zolmi::recording {

// Microphone activity since the state ticker last took it; the pump adds,
// the ticker swaps with 0.
struct MicActivity {
    std::atomic<std::uint64_t> chunks{0};
    // Bit pattern of a non-negative float: the largest absolute sample.
    std::atomic<std::uint64_t> peak_bits{0};
    // Set once the first frame has been handed to the encoder.
    std::atomic<bool> started{false};

    // Raises the peak to `peak` when larger.
    void raise_peak(float peak);
    // Takes the peak and resets it to 0.
    float take_peak();
};

// Frames the encoder accepted and when the last one came; held by the pump.
struct VideoCounters {
    explicit VideoCounters(Instant created_at) : created(created_at) {}
    std::uint64_t frames = 0;
    std::uint64_t last_frame_ms = 0;  // since `created`
    Instant created;
};

// The microphone silence state as the state ticker shares it.
struct MicSilenceSnapshot {
    std::uint64_t counted_ms = 0;
    std::uint8_t raised_kind = 2;  // 0 quiet, 1 no data, 2 none
    bool warned = false;
    bool signal_seen = false;
    bool operator==(const MicSilenceSnapshot&) const = default;
};

// What the pump leaves in the per-recording registry when it ends.
struct RecordingRegistryEntry {
    std::uint64_t source_video_frames = 0;
    std::optional<std::uint64_t> last_source_frame_ms;  // present when a frame was accepted
    std::optional<std::string> mic_error_code;
    std::optional<MicSilenceSnapshot> mic_silence;  // present when the microphone started
    std::uint64_t mic_chunks = 0;
    std::uint64_t loopback_chunks = 0;
    bool include_mic = false;
    bool include_system_audio = false;
    bool mic_started = false;
};

void store_recording_registry_entry(const std::string& recording_id, RecordingRegistryEntry entry);
std::optional<RecordingRegistryEntry> lookup_recording_registry_entry(const std::string& recording_id);

// The scaler from cropped captures to the output size; kept while the
// cropped size stays.
class CaptureScaler {
public:
    explicit CaptureScaler(OutputSize output) : output_(output) {}
    ~CaptureScaler();
    CaptureScaler(const CaptureScaler&) = delete;
    CaptureScaler& operator=(const CaptureScaler&) = delete;

    OutputSize output() const { return output_; }
    // The context for frames of this size (made or replaced as needed).
    core::Result<SwsContext*> context_for(std::uint32_t width, std::uint32_t height);

private:
    OutputSize output_;
    std::uint32_t source_width_ = 0;
    std::uint32_t source_height_ = 0;
    SwsContext* context_ = nullptr;
};

// Crops, time-stamps, scales and converts one frame and sends it to the
// encoder. The frame is consumed either way.
core::Status queue_win_video(Mp4Encoder& encoder, CaptureScaler& scaler, const std::optional<capture::CropRect>& crop,
                             capture::CapturedFrame frame, Instant origin, const RecordingClock& clock);

// The crop as the video path applies it to a frame of `width` x `height`.
capture::CropRect clamp_crop_to_frame(const capture::CropRect& crop, std::uint32_t width, std::uint32_t height);

// Microseconds from `origin` to `at` without paused time (0 when earlier).
std::int64_t video_timestamp_us(const RecordingClock& clock, Instant origin, Instant at);

struct EncoderPumpInputs {
    std::unique_ptr<Mp4Encoder> encoder;
    std::string recording_id;
    std::filesystem::path output_path;
    // The instant the program said it was recording: the recording's zero.
    Instant origin{};
    core::Receiver<capture::CapturedFrame> video;
    std::shared_ptr<RecordingClock> clock;
    VideoCounters video_counters{Instant{}};
    std::shared_ptr<MicActivity> mic_activity;
    // Reads the shared silence state (under its lock); called once, at the end.
    std::function<MicSilenceSnapshot()> mic_silence;
    std::optional<core::Receiver<capture::AudioChunk>> mic;
    std::optional<core::Receiver<capture::AudioChunk>> system_audio;
    core::OneshotReceiver<void> stop;
    std::optional<std::string> mic_error_code;
    std::optional<capture::CropRect> crop;
    OutputSize output_size;
    bool noise_reduction = false;
    bool include_mic = false;
    bool include_system_audio = false;
    bool mic_started = false;
    // Called once, on the pump's thread, when the recording file can no
    // longer be written (the disk is full). The pump writes nothing more and
    // takes media without encoding it until the stop signal.
    std::function<void(const core::Error&)> on_write_failure;
};

// Runs the pump to its end: the size of the finished file (0 when it cannot
// be read), or the error that ended it.
core::Result<std::uint64_t> run_encoder_pump(EncoderPumpInputs inputs);

// The pump on a thread of its own ("zolmi-pump").
core::Result<core::Task<core::Result<std::uint64_t>>> spawn_encoder_pump(EncoderPumpInputs inputs);

}  // namespace zolmi::recording
