/*
 * Brings one recording up in a fixed order: video source, microphone, system sound, encoder,
 * upload, encoder pump, ticker, trackers, then the stored session and its overlays. Frames and
 * sound chunks travel through channels from the sources to the pump, which takes over the encoder.
 * Until the session is built, `Partial` holds what must be undone, and a failure or cancel
 * releases it; after that the session owns those parts. Source and write failures that come before
 * the session is stored wait in shared slots and are acted on right after it.
 */
#include "recording/start_capture.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "capture/audio_capture.hpp"
#include "capture/camera_segmentation.hpp"
#include "capture/webcam_capture.hpp"
#include "capture/capture_target.hpp"
#include "capture/displays.hpp"
#include "capture/screen_capture.hpp"
#include "capture/windows.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "platform/capture/screen_capture.hpp"
#include "platform/desktop/desktop.hpp"
#include "recording/cancel_recording.hpp"
#include "recording/encoder.hpp"
#include "recording/encoder_pump.hpp"
#include "recording/mic_monitor.hpp"
#include "recording/output_size.hpp"
#include "recording/recording_errors.hpp"
#include "recording/recording_health.hpp"
#include "recording/recording_helpers.hpp"
#include "recording/share_link.hpp"
#include "recording/source_highlight.hpp"
#include "recording/start_failure.hpp"
#include "recording/start_recording.hpp"
#include "recording/state_ticker.hpp"
#include "recording/stop_recording.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStartCaptureLogTarget = "zolmi_desktop_lib::recording";

// Carries a typed cause beside the text, so a caller can recognise a cancel by type and need not
// compare strings.
core::Error cancelled_start_error() {
    return core::Error::with_cause(std::string(kCountdownCancelled), CaptureStartCancelled{});
}

// What the video source hands on to the rest of the pipeline.
struct VideoSource {
    core::Receiver<capture::CapturedFrame> frames;
    std::function<void()> stop_action;
    OutputSize output_size;
    // Relative to the monitor's top-left corner. Empty for a whole monitor and for a camera.
    std::optional<capture::CropRect> crop;
    // Filled by screen sources and left empty by the camera, which has no desktop rectangle; the
    // highlight frame, the webcam bubble and the cursor trail are skipped without it.
    std::optional<ScreenGeometry> geometry;
};

// The desktop outlives every recording; what reads it does not own it.
std::shared_ptr<const platform::desktop::Desktop> non_owning(const platform::desktop::Desktop* desktop) {
    if (desktop == nullptr) return nullptr;
    // The aliasing constructor with an empty owner gives a pointer that deletes nothing and keeps
    // nothing alive, so the desktop has to outlast each copy.
    return std::shared_ptr<const platform::desktop::Desktop>(std::shared_ptr<void>(), desktop);
}

// A floor, not a rounding to even numbers: 0, 1 and 2 give 2, while 3 stays 3.
std::uint32_t at_least_two(std::uint32_t value) { return value < 3 ? 2 : value; }

// Turns the chosen source into a monitor, an optional crop and a captured size, starts the
// capture, and hands it over only after a first frame has arrived. `on_lost` goes to the capture
// session for a source that stops later on.
core::Result<VideoSource> start_screen_source(const RecordingServices& services, const StartCaptureInputs& in,
                                              std::shared_ptr<const RecordingClock> clock,
                                              std::function<void(capture::CaptureFailure)> on_lost) {
    // Nothing runs yet, so an error can simply be returned; that holds for each return up to the
    // start of the capture session.
    if (services.capture_host == nullptr || services.desktop == nullptr || services.displays == nullptr ||
        services.windows == nullptr) {
        return core::fail("screen capture is not available");
    }
    auto& host = *services.capture_host;
    auto& desktop = *services.desktop;
    if (auto supported = capture::ensure_screen_capture_supported(host); !supported) {
        return core::fail(std::move(supported.error()));
    }
    auto [frame_tx, frame_rx] = core::Channel<capture::CapturedFrame>::bounded(capture::kScreenFrameChannelCapacity);
    // Shared with the capture session, so the wait further down can tell when the first frame has
    // come in.
    auto anchor = std::make_shared<capture::FrameAnchor>();

    // At most one of these three is set. When none is, the primary monitor is recorded.
    const auto* display = in.source ? std::get_if<CaptureSourceDto::Display>(&in.source->kind) : nullptr;
    const auto* area = in.source ? std::get_if<CaptureSourceDto::Area>(&in.source->kind) : nullptr;
    const auto* window = in.source ? std::get_if<CaptureSourceDto::Window>(&in.source->kind) : nullptr;

    platform::desktop::MonitorHandle monitor = 0;
    std::int32_t monitor_left = 0;
    std::int32_t monitor_top = 0;
    std::optional<capture::CropRect> crop;
    std::uint32_t captured_width = 0;
    std::uint32_t captured_height = 0;
    platform::desktop::WindowHandle window_handle = 0;

    if (window != nullptr) {
        auto handle = capture::resolve_unminimized_window(desktop, *services.windows, window->id);
        if (!handle) return core::fail(std::move(handle.error()));
        window_handle = *handle;
        // The window can close between resolving its handle and reading its bounds, so this lookup
        // has an error of its own.
        auto found = desktop.window(*handle);
        if (!found) return core::fail("could not read window bounds: Invalid window handle. (os error 1400)");
        auto place = capture::monitor_of_window(desktop, *handle);
        if (!place) return core::fail(std::move(place.error()));
        auto window_crop = capture::window_crop_on_display(desktop, found->rect, place->left, place->top, place->monitor);
        if (!window_crop) return core::fail(std::move(window_crop.error()));
        monitor = place->monitor;
        monitor_left = place->left;
        monitor_top = place->top;
        // The crop's size, and not the window rectangle's, becomes the captured size, because the
        // crop is what the pump will cut out.
        crop = *window_crop;
        captured_width = crop->width;
        captured_height = crop->height;
    } else {
        if (display != nullptr || area != nullptr) {
            auto resolved = capture::resolve_display_monitor(desktop, *services.displays,
                                                             display != nullptr ? display->id : area->display_id);
            if (!resolved) return core::fail(std::move(resolved.error()));
            monitor = *resolved;
        } else {
            // Windows places the primary monitor's top-left corner at the desktop's (0, 0), so the
            // monitor holding that point is the primary one.
            auto primary = desktop.monitor_from_point({0, 0});
            if (!primary) return core::fail("primary monitor lookup failed: no monitor contains the point (0, 0)");
            monitor = primary->handle;
        }
        // Kept optional because the two uses differ: a whole display falls back to 1920 by 1080
        // when its mode cannot be read, while the area crop is given the unknown size as it is.
        std::optional<std::uint32_t> mode_width;
        std::optional<std::uint32_t> mode_height;
        if (capture::monitor_device_name(desktop, monitor)) {
            if (auto w = capture::display_mode_width(desktop, monitor)) mode_width = *w;
            if (auto h = capture::display_mode_height(desktop, monitor)) mode_height = *h;
        }
        const std::uint32_t width = at_least_two(mode_width.value_or(1920));
        const std::uint32_t height = at_least_two(mode_height.value_or(1080));
        std::tie(monitor_left, monitor_top) = capture::monitor_origin(desktop, monitor);
        if (area != nullptr) {
            // The captured size is read back from the crop, which may differ from the area asked
            // for.
            crop = capture::area_crop(mode_width, mode_height, area->x, area->y, area->width, area->height);
            captured_width = crop->width;
            captured_height = crop->height;
        } else {
            captured_width = width;
            captured_height = height;
        }
    }

    VideoSource out;
    out.output_size = compute_output_size(captured_width, captured_height, in.max_height);
    out.crop = crop;

    capture::ScreenCaptureRequest request;
    request.monitor = monitor;
    request.cursor = capture::cursor_setting_for_capture(host);
    request.border = capture::border_setting_for_capture(host, window != nullptr || area != nullptr);
    request.window_source = window != nullptr;
    if (window != nullptr) request.window = window_handle;
    request.on_lost = std::move(on_lost);
    // Holding the clock by shared pointer keeps it alive for as long as the capture keeps this
    // callback.
    request.left_out = [clock = std::move(clock)](core::Instant at) { return clock->leaves_out(at); };
    auto session = capture::start_screen_capture(host, request, std::move(frame_tx), anchor);
    if (!session) return core::fail(std::move(session.error()));
    // The session moves into the stop action, so from here on a failing path has to call that
    // action before it returns.
    auto stop_action = capture::stop_screen_capture(std::move(*session));

    // A start ended meanwhile (a cancel, or a stop that gave up waiting)
    // lets go of the screen at once.
    const auto first = capture::wait_for_first_frame(*anchor, 5s, in.cancel, host.clock());
    // Both a cancel and five seconds without a frame end up here. The capture is stopped first in
    // either case, because a failed result gives the caller no stop action.
    if (!first.first) {
        stop_action();
        if (first.cancelled) return core::fail(cancelled_start_error());
        return core::fail(wgc_no_frames_failure());
    }
    out.frames = std::move(frame_rx);
    out.stop_action = std::move(stop_action);

    // A window's local rectangle starts at 0, an area's at its crop offset. With a monitor at left
    // 1920 and a crop at x 100, `recorded.x` is 2020 for both, while `local.x` is 100 for the area
    // and 0 for the window.
    const double crop_x = crop && window == nullptr ? crop->x : 0;
    const double crop_y = crop && window == nullptr ? crop->y : 0;
    ScreenGeometry geometry;
    geometry.recorded = {static_cast<double>(monitor_left) + (crop ? crop->x : 0),
                         static_cast<double>(monitor_top) + (crop ? crop->y : 0), static_cast<double>(captured_width),
                         static_cast<double>(captured_height)};
    geometry.local = {crop_x, crop_y, static_cast<double>(captured_width), static_cast<double>(captured_height)};
    geometry.output_width = out.output_size.width;
    geometry.output_height = out.output_size.height;
    out.geometry = geometry;
    return out;
}

// The camera thread's view of the application, through the recorder's host.
class HostCameraApp final : public capture::CameraApp {
public:
    // Shares ownership of the host, since the camera thread can outlast the start that created it
    // when a stop gives up waiting.
    explicit HostCameraApp(std::shared_ptr<const RecorderHost> host) : host_(std::move(host)) {}
    core::Status emit(std::string_view event, const core::json::OrderedValue& payload) const override {
        return host_->emit(event, payload);
    }
    core::Status emit_to(std::string_view window, std::string_view event,
                         const core::json::OrderedValue& payload) const override {
        return host_->emit_to(window, event, payload);
    }
    core::Status run_on_main_thread(std::function<void()> job) const override {
        return host_->run_on_main_thread(std::move(job));
    }
    void hide_native_webcam_preview() const override {
        (void)host_->emit_to("webcam", "native-webcam-stop", nullptr);
        // Runs whether or not the event above got through, as that result is dropped.
        host_->dismiss_webcam_bubble();
    }

private:
    std::shared_ptr<const RecorderHost> host_;
};

// Sets the camera's stop flag and waits (at most `limit`) for its thread.
void stop_camera(const std::shared_ptr<std::atomic<bool>>& stop, core::Task<void>& thread,
                 std::chrono::nanoseconds limit) {
    // The flag has to be raised before the wait; without it the thread has no request to end and
    // the wait would run to its limit.
    stop->store(true);
    if (!thread.valid()) return;
    // The task moves into the blocking job, so the caller's handle is spent afterwards. Two
    // results come back: `joined` is an error when the job itself failed, and `*joined` is false
    // when the thread missed the limit. Both lead to the same warning.
    auto joined = core::spawn_blocking([task = std::move(thread), limit]() mutable { return task.join_for(limit); }).join();
    if (!joined || !*joined) {
        core::log::warn(kStartCaptureLogTarget, "camera thread did not stop after a failed start; leaving it to finish");
    }
}

// A video source that stopped by itself. The recording ends once, and only
// after its session is stored: a loss while the start still runs waits for
// that, and goes with the start's parts when the start fails or is cancelled.
// Locks: `mutex_`, then the noted failure's own (in `published`); never the
// other way round.
class SourceLossReport {
public:
    SourceLossReport(std::shared_ptr<Locked<std::optional<core::Error>>> noted, std::function<void(core::Error)> end)
        : noted_(std::move(noted)), end_(std::move(end)) {}

    // The source's report, from its own thread.
    void lost(core::Error failure) {
        // Noted before `mutex_` is taken, so no interleaving with `published` loses a loss: either
        // `published` runs later and finds the note, or it has already run and this call ends the
        // recording itself. If it slips in between, it sees the note and sets `ended_`, and this
        // call returns.
        noted_->replace(failure);
        {
            std::lock_guard lock(mutex_);
            // Before the session is stored the note is enough, because `published` reads it. After
            // an end, a further loss replaces the note and does nothing more.
            if (!published_ || ended_) return;
            ended_ = true;
        }
        // Called with the lock released, so the code that ends the recording can take its own
        // locks or call back here without a deadlock on `mutex_`.
        end_(std::move(failure));
    }

    // The session is stored: a loss reported before ends the recording now.
    void published() {
        std::optional<core::Error> failure;
        {
            std::lock_guard lock(mutex_);
            published_ = true;
            // A first call cannot find this set, since `lost` sets it only once `published_` is
            // true; the check keeps a repeated call from ending the recording twice.
            if (ended_) return;
            failure = noted_->copy();
            if (failure) ended_ = true;
        }
        if (failure) end_(std::move(*failure));
    }

private:
    // The same slot goes into the session as `source_lost`, so the session can see the failure as
    // well.
    std::shared_ptr<Locked<std::optional<core::Error>>> noted_;
    std::function<void(core::Error)> end_;
    std::mutex mutex_;
    // Goes from false to true once and is never reset; guarded by `mutex_`, like `ended_`.
    bool published_ = false;
    // Whichever of `lost` and `published` sets this first is the one that calls `end_`.
    bool ended_ = false;
};

// How long a stop waits for the camera thread; one that is still reading
// afterwards is left to finish by itself.
constexpr auto kCameraStopLimit = 5s;

// Runs the camera on its own thread and blocks until that thread answers through a one-shot
// channel, with either the started size or an error text. The preview is queued only after a good
// answer.
core::Result<VideoSource> start_camera_source(std::shared_ptr<const RecorderHost> host, const RecordingServices& services,
                                              const StartCaptureInputs& in, const CaptureSourceDto::Camera& camera,
                                              std::shared_ptr<SourceLossReport> loss) {
    ensure_ffmpeg_initialised();
    // "native-webcam-start" goes once, when the preview is shown (below).
    auto [frame_tx, frame_rx] = core::Channel<capture::CapturedFrame>::bounded(capture::kCameraFrameChannelCapacity);
    auto [reply_tx, reply_rx] = core::Oneshot<capture::CameraStartReply>::make();
    capture::CameraThreadConfig config;
    config.app = std::make_shared<HostCameraApp>(host);
    config.device_id = camera.device_id;
    if (services.resource_dir) {
        // Without a resource folder `model_path` keeps its default and the camera starts all the
        // same.
        if (auto resources = services.resource_dir()) config.model_path = capture::segmentation_model_path(*resources);
    }
    config.start_reply = std::make_shared<capture::CameraStartReplySlot>(std::move(reply_tx));
    config.frames_out = std::move(frame_tx);
    // `fetch_add` returns the old count, so one is added to get this thread's own number: with the
    // counter at 4, both the thread and the counter end at 5.
    config.generation = capture::camera_generation().fetch_add(1) + 1;
    // The camera is given 1080 when no limit was chosen, while the output size below is computed
    // from the limit as it was given.
    config.max_height = in.max_height.value_or(1080);
    config.on_lost = [loss = std::move(loss)](capture::CaptureFailure failure) {
        loss->lost(capture::capture_failure_error(std::move(failure)));
    };
    // Copied before the configuration moves into the thread; afterwards there would be no handle
    // left for stopping it.
    auto stop = config.stop;
    auto spawned = core::spawn_thread({.name = "zolmi-camera"},
                                      [c = std::move(config)]() mutable { capture::camera_thread_main(std::move(c)); });
    if (!spawned) return core::fail(fmt::format("camera thread: {}", spawned.error().chain()));
    // The stop action is a `std::function`, which needs copyable captures, so the task is held
    // through a shared pointer. Copies of the action then refer to the same thread.
    auto thread = std::make_shared<core::Task<void>>(std::move(*spawned));

    // In short slices: a cancelled start lets go of the camera at once.
    auto waited = core::spawn_blocking([rx = std::move(reply_rx), cancel = in.cancel]() mutable {
                      // One deadline for the whole wait: 100 ms slices add up to about 12 seconds
                      // at most, and a cancel is noticed within about one slice.
                      const auto until = std::chrono::steady_clock::now() + 12s;
                      for (;;) {
                          auto got = rx.recv_for(100ms);
                          // Only a timeout with time left and no cancel loops again. A value or a
                          // closed channel returns at once; a cancel or the deadline returns the
                          // last result, usually `timed_out`.
                          if (got || got.error() != core::RecvError::timed_out || cancel.is_cancelled() ||
                              std::chrono::steady_clock::now() >= until) {
                              return got;
                          }
                      }
                  }).join();
    if (!waited) return core::fail(fmt::format("camera start: {}", waited.error().chain()));
    std::optional<std::string> failure;
    // An answer is not yet a success: the reply itself may hold the camera's error text.
    if (waited->has_value()) {
        const capture::CameraStartReply& reply = **waited;
        if (!reply) failure = reply.error();
    } else if (waited->error() == core::RecvError::timed_out) {
        // A cancelled wait can get this text too. `start_capture` replaces it with the cancel
        // error, because its `fail` looks at the token.
        failure = "Camera did not deliver a frame. Check camera privacy settings and try again.";
    } else {
        failure = "Camera stopped before delivering a frame.";
    }
    if (failure) {
        // A failed result carries no stop action, so the thread has to be stopped here or it would
        // go on holding the camera.
        stop_camera(stop, *thread, 3s);
        return core::fail(*failure);
    }
    // Unwraps three layers, each checked above: the blocking job's result, the received message,
    // and the reply inside it.
    const capture::CameraStarted started = ***waited;
    // Raised before the job is queued, because the main thread may run that job before this
    // function goes on.
    capture::native_camera_preview_active().store(true);
    queue_native_webcam_preview(*host);
    VideoSource out;
    out.frames = std::move(frame_rx);
    // Based on the size the camera reported when it started, not on a size that was asked for.
    out.output_size = compute_output_size(started.width, started.height, in.max_height);
    out.stop_action = [stop, thread] {
        stop->store(true);
        if (!thread->valid()) return;
        if (!thread->join_for(kCameraStopLimit)) {
            core::log::warn(kStartCaptureLogTarget, "camera thread did not stop within 5s; leaving it to finish");
        }
    };
    return out;
}

// Looks for a typed I/O error inside the error, so a full disk is recognised whatever the message
// text says.
bool is_disk_full(const core::Error& error) {
    const auto* io = error.find<core::IoError>();
    return io != nullptr && io->kind == core::IoErrorKind::StorageFull;
}

// A start whose file could not be written for a full disk answers as the
// start's own free-space check does, not with the encoder's technical text.
core::Error disk_full_at_start(const RecordingServices& services, const std::filesystem::path& folder) {
    std::string sentence =
        "Your disk is full, so Zolmi could not start the recording. Free up some space, then record again.";
    if (services.desktop != nullptr) {
        // Space may have been freed since the write failed. The sentence with the figure is used
        // only if the reading succeeds and is still below the required amount; otherwise the
        // general one stays.
        if (auto free = services.desktop->free_disk_space(folder); free && *free < kRequiredFreeBytes) {
            sentence = not_enough_disk_space_text(folder, *free);
        }
    }
    capture::CaptureFailure failure = capture::make_capture_failure("disk_full", std::move(sentence));
    failure.error_name = "storage_full";
    // The encoder stage is added here, so `start_capture` passes this error on without adding it
    // again.
    return with_encoder_stage(capture::capture_failure_error(std::move(failure)));
}

}  // namespace

core::Error disk_full_sentence_if_full(const RecordingServices& services, const std::filesystem::path& folder,
                                       const core::Error& error) {
    // An error that already carries a `CaptureFailure` has its own wording and goes back
    // unchanged, even when a full disk is among its causes.
    if (error.find<capture::CaptureFailure>() == nullptr && is_disk_full(error)) {
        return disk_full_at_start(services, folder);
    }
    return error;
}

namespace {

// Left and top of the recorded rectangle as the highlight window takes them.
std::int32_t rounded_coordinate(double value) {
    // Infinities become 0 here together with not-a-number, so they do not land on the edge of the
    // integer range. Finite halves round away from zero: -1919.5 gives -1920.
    if (!std::isfinite(value)) return 0;
    const double rounded = std::round(value);
    // Compared as doubles before the cast, which is undefined for a value outside the 32-bit
    // range.
    if (rounded < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (rounded > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

// Everything the start made before a fatal failure, released in the stop's order.
struct Partial {
    std::function<void()> stop_action;
    std::optional<capture::MicCapture> mic;
    std::optional<capture::LoopbackCapture> loopback;
    std::optional<UploadHandle> upload;

    void release() {
        // Each part is taken out of its member before it is stopped, so a second `release`, or one
        // after the session took the parts, finds nothing to do.
        if (stop_action) std::exchange(stop_action, nullptr)();
        if (mic) capture::stop_mic_capture(std::move(*std::exchange(mic, std::nullopt)));
        if (loopback) capture::stop_loopback_capture(std::move(*std::exchange(loopback, std::nullopt)));
        if (upload) {
            auto handle = std::move(*std::exchange(upload, std::nullopt));
            // The control and the abort function are both optional in a handle, so each is checked
            // by itself.
            if (handle.control) handle.control->abort();
            // The abort task ends on its own once it has told the service.
            if (handle.abort) (void)handle.abort();
        }
    }
};

void show_screen_overlays(const RecorderHost& host, const RecordingServices& services, const StartCaptureInputs& in,
                          const VideoSource& video);

}  // namespace

core::Status start_capture(std::shared_ptr<const RecorderHost> host, const RecordingServices& services,
                           const RecordingController& controller, StartCaptureInputs in) {
    Partial partial;
    // A start that was cancelled meanwhile answers the cancel, whatever
    // failed on the way (an initiation cut short fails, for one).
    auto fail = [&](core::Error error) -> core::Status {
        // Released before the token is read, so a cancel that arrives during the clean-up still
        // decides the answer.
        partial.release();
        if (in.cancel.is_cancelled()) return core::fail(cancelled_start_error());
        return core::fail(std::move(error));
    };
    // Asked again after the slow steps, so a cancelled start does not go on to open the next
    // device or the upload.
    auto cancelled = [&] { return in.cancel.is_cancelled(); };

    // A. The video source. A source that stops by itself (a camera lost, a
    // display disconnected, a window closed) ends the recording, keeping what
    // was recorded, so it never goes on without its picture.
    const auto* camera = in.source ? std::get_if<CaptureSourceDto::Camera>(&in.source->kind) : nullptr;
    // Made before the source because the screen capture already asks it which moments to leave
    // out; the later parts share it, so their times agree.
    auto clock = std::make_shared<RecordingClock>();
    auto source_lost = std::make_shared<Locked<std::optional<core::Error>>>();
    // The callback captures copies of the host pointer, services, controller and id, because the
    // source may report a loss long after this function has returned.
    auto loss = std::make_shared<SourceLossReport>(
        source_lost, [host, services, controller, id = in.recording_id](core::Error failure) {
            end_recording_after_source_loss(host, services, controller, id, std::move(failure));
        });
    core::Result<VideoSource> video = camera != nullptr ? start_camera_source(host, services, in, *camera, loss)
                                                        : start_screen_source(services, in, clock, [loss](capture::CaptureFailure failure) {
                                                              loss->lost(capture::capture_failure_error(std::move(failure)));
                                                          });
    if (!video) {
        return fail(camera != nullptr ? with_camera_capture_stage(std::move(video.error()))
                                      : with_screen_capture_stage(std::move(video.error())));
    }
    // A copy, so that `fail` can end the source from here on.
    partial.stop_action = video->stop_action;
    if (cancelled()) return fail(cancelled_start_error());

    // B. Microphone monitors let go of the input first.
    if (auto releases = take_mic_monitors(); !releases.empty()) wait_for_mic_monitors(std::move(releases));

    // C. Microphone.
    std::optional<std::string> mic_error_code;
    if (in.audio.include_mic) {
        auto mic = capture::start_mic_capture(in.audio.mic_device_id);
        if (mic) {
            partial.mic = std::move(*mic);
        } else {
            // The code goes to both the log and the pump, so the reason for the missing microphone
            // stays with the recording.
            mic_error_code = mic_start_failure_code(mic.error(), desktop_registry_reader(non_owning(services.desktop)));
            core::log::warn(kStartCaptureLogTarget, "Windows mic capture unavailable; recording without mic: " + mic.error().chain(),
                            {{"mic_error", *mic_error_code}});
        }
    }
    // Remembered separately, because `partial.mic` is emptied when the session takes it and step M
    // still needs the answer.
    const bool mic_started = partial.mic.has_value();
    if (cancelled()) return fail(cancelled_start_error());

    // D. System sound.
    if (in.audio.include_system_audio) {
        auto loopback = capture::start_loopback_capture();
        if (loopback) {
            partial.loopback = std::move(*loopback);
        } else {
            core::log::warn(kStartCaptureLogTarget,
                            "Windows system-audio loopback unavailable; recording without it: " + loopback.error().chain());
        }
    }

    // E. Encoder.
    ensure_ffmpeg_initialised();
    WriteGuard write_guard;
    if (services.desktop != nullptr) {
        // Captures the plain desktop pointer, so the desktop has to outlive the encoder that holds
        // this guard. Without a desktop the guard stays empty.
        write_guard = [desktop = services.desktop, path = in.output_path](std::uint64_t bytes) {
            return desktop->claim_disk_space(path, bytes);
        };
    }
    // Opened at the source's output size, which is why the video source has to be running before
    // this step.
    auto encoder = open_mp4_encoder(in.output_path,
                                    EncoderSettings{video_bitrate_bps(in.max_height), video->output_size.width,
                                                    video->output_size.height, 30},
                                    std::move(write_guard));
    if (!encoder) {
        // Free space is looked up for the folder, not for the file that could not be written.
        if (is_disk_full(encoder.error())) return fail(disk_full_at_start(services, in.output_path.parent_path()));
        return fail(with_encoder_stage(std::move(encoder.error())));
    }
    (*encoder)->set_silent_prefill(true);
    if (cancelled()) return fail(cancelled_start_error());

    // F. Streaming upload.
    const bool dev_skip = is_development_session(in.session_token, services.development_session_token) &&
                          !is_local_api_base(in.service_origin);
    // A development session still uploads when the service address is a local one; with another
    // address it is treated like local mode, and `partial.upload` stays empty.
    if (in.mode == RecordingMode::Local || dev_skip) {
        core::log::info(kStartCaptureLogTarget, "dev session: skipping streaming upload (local studio)");
    } else {
        // A missing upload function fails the start here instead of quietly recording without an
        // upload.
        if (!services.start_streaming_upload) {
            return fail(with_streaming_upload_stage(core::Error("streaming upload is not available in this build")));
        }
        // The upload gets the cancel token too, so a cancel can cut its initiation short while
        // this call is waiting.
        auto upload = services.start_streaming_upload(StreamingUploadRequest{
            in.service_origin, in.session_token, in.recording_id, in.output_path, in.max_height,
            in.mode == RecordingMode::Instant, in.cancel});
        if (!upload) return fail(with_streaming_upload_stage(std::move(upload.error())));
        partial.upload = std::move(*upload);
    }
    if (cancelled()) return fail(cancelled_start_error());

    // G. Encoder pump.
    auto [stop_tx, stop_rx] = core::Oneshot<void>::make();
    // Shared by the pump and the ticker, as is the silence state below, so both work from the same
    // picture of the microphone.
    auto mic_activity = std::make_shared<MicActivity>();
    auto silence = std::make_shared<SharedMicSilenceState>();
    // Fired by the stop or the cancel: the ticker and the sampler end at once.
    core::CancelToken periodic_cancel;
    EncoderPumpInputs pump_in;
    // The pump owns the encoder from here on; `Partial` has no member for it, so the pump is what
    // finishes the file.
    pump_in.encoder = std::move(*encoder);
    pump_in.recording_id = in.recording_id;
    pump_in.output_path = in.output_path;
    // The recording's zero is the instant it starts to count (the ticker's
    // elapsed time, which the front end shows as recorded).
    const Instant started_at = clock->now();
    // Read after the slow steps above, so the time spent on opening devices and the upload does
    // not count as recorded.
    pump_in.origin = started_at;
    pump_in.video = std::move(video->frames);
    pump_in.clock = clock;
    pump_in.video_counters = VideoCounters(clock->now());
    pump_in.mic_activity = mic_activity;
    // A callback and not a value, so the pump gets the state as it is at the moment of asking.
    pump_in.mic_silence = [silence] { return silence->copy(); };
    // Only the chunk receiver moves to the pump. The capture object stays in `partial`, which
    // still needs it to stop the device.
    if (partial.mic) pump_in.mic = std::move(partial.mic->chunks);
    if (partial.loopback) pump_in.system_audio = std::move(partial.loopback->chunks);
    pump_in.stop = std::move(stop_rx);
    pump_in.mic_error_code = mic_error_code;
    pump_in.crop = video->crop;
    pump_in.output_size = video->output_size;
    pump_in.noise_reduction = in.audio.reduce_noise && mic_started;
    // What was asked for and what runs are passed separately: a microphone that failed to start
    // gives `include_mic` true and `mic_started` false.
    pump_in.include_mic = in.audio.include_mic;
    pump_in.include_system_audio = in.audio.include_system_audio;
    pump_in.mic_started = mic_started;
    // A failed write of the file ends the recording at once, keeping what was written.
    auto write_failure = std::make_shared<Locked<std::optional<core::Error>>>();
    // The error is noted before the recording is ended. If the session is not stored yet, the
    // ending finds nothing to stop, and the check after step L makes up for it by reading the
    // note.
    pump_in.on_write_failure = [write_failure, host, services, controller, id = in.recording_id](const core::Error& error) {
        write_failure->replace(error);
        end_recording_after_write_failure(host, services, controller, id, error);
    };
    auto pump = spawn_encoder_pump(std::move(pump_in));
    if (!pump) return fail(std::move(pump.error()).context("start encoder pump"));

    // H. The microphone shows as active with the recording phase (publish_started_session).

    // I. State ticker.
    std::optional<std::string> mic_warning;
    if (in.audio.include_mic && !mic_started) mic_warning = std::string(kMicStartWarning);
    // The chunk counter is taken while `partial` still holds the microphone, and is null when none
    // started.
    StateTickerInputs ticker_in{.app = host,
                                .controller = controller,
                                .output_path = in.output_path,
                                .clock = clock,
                                .started_at = started_at,
                                .mic_activity = mic_activity,
                                .silence = silence,
                                .device_chunk_counter = partial.mic ? partial.mic->chunk_counter : nullptr,
                                .mic_started = mic_started,
                                .mic_start_warning = mic_warning,
                                .cancel = periodic_cancel};
    auto ticker = spawn_state_ticker(std::move(ticker_in));
    if (!ticker) {
        // The pump finishes the file it started; nothing of it is kept.
        stop_tx.send();
        (void)pump->join();
        return fail(std::move(ticker.error()).context("start state ticker"));
    }

    // J. Cursor tracker (screen sources).
    std::optional<CursorTracking> cursor;
    // The tracker function is optional, and a tracker that fails to start costs the cursor data
    // but not the recording.
    if (camera == nullptr && services.start_cursor_tracker) {
        auto started = services.start_cursor_tracker(clock);
        if (started) {
            cursor = std::move(*started);
        } else {
            core::log::warn(kStartCaptureLogTarget, "cursor tracker unavailable: " + started.error().chain());
        }
    }

    // K. Health sampler (instant recordings with an upload); runs detached.
    if (partial.upload && in.mode == RecordingMode::Instant) {
        // The sampler calls `track_event` without a check, so a function that does nothing stands
        // in when the services have none.
        HealthSamplerInputs health{
            .track_event = services.track_event ? services.track_event : service::TrackEvent([](auto) {}),
            .recording_id = in.recording_id,
            .controller = controller,
            .clock = clock,
            .started_at = started_at,
            .output_path = in.output_path,
            .upload_status = {},
            .probe = {},
            .tick_clock = &core::Clock::system(),
            .cancel = periodic_cancel};
        // The status function is copied out of the handle, so the sampler can go on using it after
        // the handle has moved into the session.
        if (auto status = partial.upload->status) {
            health.upload_status = [status] {
                auto sample = status();
                return UploadStatusReport{sample.bytes_uploaded, sample.backpressure, sample.failed};
            };
        }
        if (services.desktop != nullptr) {
            health.probe = desktop_system_probe(non_owning(services.desktop));
        }
        if (auto sampler = spawn_health_sampler(std::move(health)); !sampler) {
            core::log::warn(kStartCaptureLogTarget, "health sampler unavailable: " + sampler.error().chain());
        }
    }

    // L. The session.
    ActiveRecording active;
    // Each exchange moves a part into the session and leaves `partial` empty, so exactly one of
    // the two is responsible for stopping it.
    active.stop_action = std::exchange(partial.stop_action, nullptr);
    active.screen_geometry = video->geometry;
    active.recording_id = in.recording_id;
    active.output_path = in.output_path;
    active.session_token = in.session_token;
    active.service_origin = in.service_origin;
    active.audio = in.audio;
    active.capture_source_metadata = in.capture_source_metadata;
    active.webcam = in.webcam;
    active.started_at = started_at;
    active.clock = clock;
    active.encoder_pump = std::move(*pump);
    active.pump_stop = std::move(stop_tx);
    active.state_ticker = std::move(*ticker);
    // The same token the ticker and the sampler were given, so the session can end both at once.
    active.periodic_cancel = periodic_cancel;
    active.upload = std::exchange(partial.upload, std::nullopt);
    active.write_failure = write_failure;
    active.source_lost = source_lost;
    active.mic = std::exchange(partial.mic, std::nullopt);
    active.loopback = std::exchange(partial.loopback, std::nullopt);
    active.cursor_tracker = std::move(cursor);
    active.output_size = video->output_size;
    active.mode = in.mode;
    // A window recording captures the window alone: a bubble beside it is not in the video.
    active.camera_excluded = in.source && std::holds_alternative<CaptureSourceDto::Window>(in.source->kind);
    // Stored only into an empty slot while the countdown is still this
    // recording's, together with the move to recording: a recording
    // cancelled meanwhile is torn down here, and no other session is ever
    // dropped without being stopped.
    if (auto published = controller.publish_started_session(*host, std::move(active), in.cancel); !published) {
        // A refused session comes back as the error value, so its parts are torn down from there;
        // `partial` is already empty and could not do it.
        discard_recording_parts(services, std::move(published.error()));
        return core::fail(cancelled_start_error());
    }
    // A write that failed before the session was stored found nothing to stop.
    if (write_failure->copy()) stop_recording_after_write_failure(host, services, controller, in.recording_id);
    // Has to follow the storing of the session, since ending a recording that is not stored yet
    // would find nothing to stop.
    loss->published();

    // M. The microphone warning.
    if (in.audio.include_mic && !mic_started) {
        core::json::OrderedValue payload;
        payload["message"] = std::string(kMicStartWarning);
        (void)host->emit("recording-audio-warning", payload);
        // The notification is optional; the event above is sent either way.
        if (services.show_notification) services.show_notification("Zolmi", kMicStartWarning);
    }

    // N. The frame around an area.
    const bool area_source = in.source && std::holds_alternative<CaptureSourceDto::Area>(in.source->kind);
    // A window recording has a crop and a geometry as well, so the kind of source is what decides
    // here.
    if (area_source && video->crop && video->geometry) {
        const auto& recorded = video->geometry->recorded;
        // The position comes from the desktop rectangle, because the crop is relative to its
        // monitor. With a monitor at left 1920, a crop at x 100 and width 800, and scale 1, the
        // frame starts at 2020 - 8 = 2012 and is 816 wide.
        show_source_highlight_window(*host, rounded_coordinate(recorded.x), rounded_coordinate(recorded.y),
                                     SourceHighlightRectDto{static_cast<double>(video->crop->x),
                                                            static_cast<double>(video->crop->y),
                                                            static_cast<double>(video->crop->width),
                                                            static_cast<double>(video->crop->height)});
    }

    // O. Overlays.
    if (camera != nullptr) {
        // A camera recording has no desktop rectangle to draw a trail over, and its preview was
        // already queued when the source started, so no other overlay is needed.
        host->stop_cursor_trail();
        return {};
    }
    show_screen_overlays(*host, services, in, *video);
    // A stop or cancel that ended this recording while the overlays came up
    // has already put them away; they go again.
    const bool still_running = controller.state().with([&](const RecordingStateDto& s) {
        // Paused counts as running, because the user can pause while the overlays are still coming
        // up.
        return s.recording_id == in.recording_id &&
               (s.phase == RecordingPhase::Recording || s.phase == RecordingPhase::Paused);
    });
    if (!still_running) {
        host->dismiss_webcam_bubble();
        host->stop_cursor_trail();
        // The frame from step N goes too, as it was also shown after the session was stored and
        // may have come up after the stop cleared it.
        clear_source_highlight(*host);
    }
    // A recording that has already been stopped still counts as a successful start.
    return {};
}

namespace {

// Shows the webcam bubble and the cursor trail over the recorded rectangle. A failure is logged
// and does not keep the other overlay from being tried.
void show_screen_overlays(const RecorderHost& host, const RecordingServices& services, const StartCaptureInputs& in,
                          const VideoSource& video) {
    // The enabled flag is checked besides the setting's presence, so a webcam that is configured
    // but switched off shows no bubble.
    if (in.webcam && in.webcam->enabled && services.prepare_webcam_for_recording && video.geometry) {
        // The bubble is laid out in desktop pixels over what is recorded.
        if (auto shown = services.prepare_webcam_for_recording(*in.webcam, video.geometry->recorded,
                                                               in.mode == RecordingMode::Instant);
            !shown) {
            core::log::error(kStartCaptureLogTarget, "webcam bubble activation failed: " + shown.error().to_string());
        }
    }
    if (in.mode == RecordingMode::Studio) {
        // Studio recordings go without the live trail, and one left from before is stopped; the
        // other modes start it over the recorded rectangle when the service exists.
        host.stop_cursor_trail();
    } else if (services.start_cursor_trail && video.geometry) {
        if (auto shown = services.start_cursor_trail(video.geometry->recorded); !shown) {
            core::log::warn(kStartCaptureLogTarget, "cursor trail overlay activation failed: " + shown.error().to_string());
        }
    }
}

}  // namespace

}  // namespace zolmi::recording
