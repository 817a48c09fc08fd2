#pragma once

// The camera thread of a camera recording ("zolmi-camera"). It opens the
// chosen webcam through the source reader, picks a native mode and an output
// pixel format, converts every frame to packed BGRA and hands it to the
// effects workers: camera -> segmentation (2, dropped when full) ->
// compositing (2, the segmentation worker waits) -> the recording's frame
// channel (8, dropped when full) and the native preview (1, dropped when
// full). Nothing waits on a slow consumer: a slow stage costs frames, never
// the camera's pace.
//
// The capture pipeline spawns the thread with `camera_thread_main`, waits for
// the `CameraStartReply`, and sets `stop` to end it (then joins it). A camera
// that stops delivering by itself while recording (unplugged, failed, stream
// ended) is reported through `on_lost` as a "camera_lost" failure, so the
// recording never goes on without its picture.
//
//     auto [reply_tx, reply_rx] = core::Oneshot<capture::CameraStartReply>::make();
//     capture::CameraThreadConfig config{...};
//     config.start_reply = std::make_shared<capture::CameraStartReplySlot>(std::move(reply_tx));
//     auto thread = core::spawn_thread({.name = "zolmi-camera"}, [c = std::move(config)]() mutable {
//         capture::camera_thread_main(std::move(c));
//     });
//     auto reply = reply_rx.recv_for(12s);   // first frame's size, or the failure text
//     ...
//     stop->store(true); thread->join_for(3s);

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/camera_compositor.hpp"
#include "capture/camera_frames.hpp"
#include "capture/failure.hpp"
#include "capture/screen_capture.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/camera/media_foundation.hpp"
#include "platform/segmentation/windows_ml.hpp"

struct SwsContext;

namespace zolmi::capture {

// What the camera thread needs of the application: events to the windows
// and the main thread's dismissal of the native preview.
class CameraApp {
public:
    virtual ~CameraApp() = default;
    virtual core::Status emit(std::string_view event, const core::json::OrderedValue& payload) const = 0;
    virtual core::Status emit_to(std::string_view window, std::string_view event,
                                 const core::json::OrderedValue& payload) const = 0;
    // Hands a job to the main thread and returns at once.
    virtual core::Status run_on_main_thread(std::function<void()> job) const = 0;
    // Sends "native-webcam-stop" to the "webcam" window and hides the webcam
    // windows; called on the main thread.
    virtual void hide_native_webcam_preview() const = 0;
};

struct CameraStarted {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    core::Instant captured_at{};
};
// The first delivered frame's size and instant, or the failure text.
using CameraStartReply = std::expected<CameraStarted, std::string>;

// Holds the reply's sender; only the first answer is delivered.
class CameraStartReplySlot {
public:
    explicit CameraStartReplySlot(core::OneshotSender<CameraStartReply> sender) : sender_(std::move(sender)) {}
    void send(CameraStartReply reply);

private:
    std::mutex mutex_;
    std::optional<core::OneshotSender<CameraStartReply>> sender_;
};

inline constexpr std::size_t kCameraFrameChannelCapacity = 8;

struct CameraThreadConfig {
    std::shared_ptr<const CameraApp> app;
    // The camera's symbolic link (letter case ignored); empty: the first camera.
    std::string device_id;
    std::filesystem::path model_path;
    std::shared_ptr<CameraStartReplySlot> start_reply;
    // The recording's frame channel (capacity 8).
    core::Sender<CapturedFrame> frames_out;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t generation = 0;
    std::uint32_t max_height = 1080;
    // Called once, on the camera thread once it has let go of the camera,
    // when the camera stopped delivering on its own in the middle of a
    // recording (a read failed or the stream ended); never after `stop`, nor
    // when the frame channel closed. Every frame it made is in `frames_out`.
    std::function<void(CaptureFailure)> on_lost;
    // The systems the camera and the model run on.
    std::shared_ptr<platform::camera::MediaFoundation> media = platform::camera::system_media_foundation();
    std::shared_ptr<platform::segmentation::WindowsMl> ml = platform::segmentation::system_windows_ml();
    const core::Clock* clock = &core::Clock::system();
};

// Process-wide: the capture pipeline increments the generation for every
// camera start and sets the flag when a start succeeded; the ending thread
// of the same generation clears it.
std::atomic<std::uint64_t>& camera_generation();
std::atomic<bool>& native_camera_preview_active();

// ---- formats ----------------------------------------------------------------

enum class CameraPixelFormat : std::uint8_t { Nv12, Yuy2, Rgb32 };
std::string_view camera_pixel_format_name(CameraPixelFormat format);
// Recognised only on the standard FourCC base.
std::optional<CameraPixelFormat> camera_pixel_format_of(const platform::camera::Guid& subtype);
std::int32_t default_camera_stride(CameraPixelFormat format, std::uint32_t width);

struct CameraFormatCandidate {
    std::int64_t fps_score = 0;
    std::uint32_t height_key = 0;
    bool fps_ok = false;
    bool fits = false;
    bool supported = false;
    platform::camera::MediaType native;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<CameraPixelFormat> format;
};

// The candidate of one native type; none when its size is unreadable or
// below 2.
std::optional<CameraFormatCandidate> camera_format_candidate(const platform::camera::MediaType& type,
                                                             std::uint32_t max_height);
// Best first, stable.
void sort_camera_candidates(std::vector<CameraFormatCandidate>& candidates);

// ---- conversion -------------------------------------------------------------

class CameraFrameConverter {
public:
    CameraFrameConverter() = default;
    ~CameraFrameConverter();
    CameraFrameConverter(const CameraFrameConverter&) = delete;
    CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

    // One locked buffer (its top row at `address`, rows `stride` bytes
    // apart, `length` bytes when known) to packed top-down BGRA in `out`.
    core::Status convert(CameraPixelFormat format, std::uint32_t width, std::uint32_t height,
                         const std::uint8_t* address, std::int32_t stride, std::optional<std::size_t> length,
                         std::vector<std::uint8_t>& out);

private:
    SwsContext* scaler_ = nullptr;
    AvFramePtr source_;
    AvFramePtr destination_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::optional<CameraPixelFormat> format_;
};

// ---- the open camera ---------------------------------------------------------

struct CameraReader {
    std::unique_ptr<platform::camera::SourceReader> reader;
    std::unique_ptr<platform::camera::MediaSource> source;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t stride = 0;
    CameraPixelFormat format = CameraPixelFormat::Nv12;

    // Releases the reader and shuts the source down.
    void close();
};

enum class CameraRead { frame, no_sample, end_of_stream };

// Reads the current format back (after a choice or a change).
core::Status refresh_camera_format(CameraReader& reader);
// One ReadSample; a converted frame lands in `out`.
core::Result<CameraRead> read_camera_frame(CameraReader& reader, CameraFrameConverter& converter,
                                           std::vector<std::uint8_t>& out);
// Chooses the mode and output format of an opened reader.
core::Status choose_camera_format(CameraReader& reader, std::uint32_t max_height);

// ---- the thread --------------------------------------------------------------

// The capture: start-up with retries, then the read loop until `stop`. Its
// success holds the camera's loss when the camera stopped on its own.
core::Result<std::optional<CaptureFailure>> run_camera_capture(CameraThreadConfig& config,
                                                               const core::Sender<CapturedFrame>& preview,
                                                               const EffectsErrorReporter& reporter);

// Body of the thread "zolmi-camera".
void camera_thread_main(CameraThreadConfig config);

}  // namespace zolmi::capture
