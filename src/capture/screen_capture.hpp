#pragma once

// The screen side of a recording: a capture session on a monitor whose every
// frame becomes a `CapturedFrame` of packed BGRA pixels on a bounded channel.
// The capture thread never waits on the recorder: a full channel drops the
// frame. The first frame's instant is kept in the session's `FrameAnchor` so
// the start of a recording can wait for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/select.hpp"
#include "capture/failure.hpp"
#include "core/error.hpp"
#include "platform/capture/screen_capture.hpp"

namespace zolmi::capture {

// One frame for the recorder: rows of exactly width x 4 bytes, blue, green,
// red, alpha.
struct CapturedFrame {
    std::vector<std::uint8_t> pixels;
    core::Instant captured_at{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::size_t kScreenFrameChannelCapacity = 16;

// The instant of a session's first frame; set once by the frame handler.
// Ready (as a selectable source) once it holds one.
class FrameAnchor final : public core::Selectable {
public:
    // Stores `at` unless an instant is already held, and wakes the waiters.
    void set_once(core::Instant at);
    std::optional<core::Instant> get() const;

    bool is_ready() const override { return get().has_value(); }
    void add_waiter(const std::shared_ptr<core::detail::Waiter>& waiter) const override;
    void remove_waiter(const std::shared_ptr<core::detail::Waiter>& waiter) const override;

private:
    mutable std::mutex mutex_;
    std::optional<core::Instant> first_;
    mutable core::detail::WaiterList waiters_;
};

// How the wait for a first frame ended: its instant, or none because the
// time ran out or the token fired.
struct FirstFrameWait {
    std::optional<core::Instant> first;
    bool cancelled = false;
};

// Blocks until the anchor holds an instant, `timeout` has passed on `clock`
// or `cancel` fires, whichever comes first; woken by the frame itself. A
// first frame captured once the time is up comes too late.
FirstFrameWait wait_for_first_frame(const FrameAnchor& anchor, std::chrono::nanoseconds timeout,
                                    const core::CancelToken& cancel, const core::Clock& clock = core::Clock::system());
// The same without a token.
std::optional<core::Instant> wait_for_first_frame(const FrameAnchor& anchor, std::chrono::nanoseconds timeout,
                                                  const core::Clock& clock = core::Clock::system());

// What the frame handler keeps between frames; lives on the capture thread.
struct FrameHandlerState {
    core::Sender<CapturedFrame> frames;
    std::shared_ptr<FrameAnchor> anchor;
    const core::Clock* clock = &core::Clock::system();
    // Frames finished with (sent or dropped), not those that could not be read.
    std::uint64_t frame_count = 0;
    // Rows repacked here when the system pads them; reused between frames.
    std::vector<std::uint8_t> packed;
    // True for a frame captured when the recording leaves it out (empty: never).
    std::function<bool(core::Instant)> left_out;
};

// Turns one delivered frame into a `CapturedFrame` and offers it to the
// channel without waiting. Answers `stop` once the recorder is gone.
platform::capture::HandlerAnswer handle_captured_frame(FrameHandlerState& state,
                                                       const platform::capture::Frame& frame);

struct ScreenCaptureRequest {
    platform::desktop::MonitorHandle monitor = 0;
    platform::capture::CursorSetting cursor = platform::capture::CursorSetting::system_default;
    platform::capture::BorderSetting border = platform::capture::BorderSetting::system_default;
    bool window_source = false;  // the start failure is logged as the window variant
    // The recorded window: once it is closed no frame is sent any more and
    // the session ends as lost.
    std::optional<platform::desktop::WindowHandle> window = std::nullopt;
    // Called once, on the capture thread, when the source goes away by itself
    // (its display disconnected, its window closed); never after `stop`.
    std::function<void(CaptureFailure)> on_lost = nullptr;
    // Whether the recording leaves out a frame captured at this instant
    // (after its end, in a pause). Such frames are not queued: they would
    // push out of a full channel the frames a pump that fell behind still
    // has to record (between the stop and the capture's close, say).
    std::function<bool(core::Instant)> left_out = nullptr;
};

// A running capture session of a recording.
class ScreenCapture {
public:
    explicit ScreenCapture(std::unique_ptr<platform::capture::CaptureSession> session);
    // Stops the session (ends the capture thread and waits for it); a failure
    // is logged and not passed on. Later calls do nothing.
    void stop();

private:
    std::unique_ptr<platform::capture::CaptureSession> session_;
};

// Starts the session. A failed start is logged and classified into a
// `CaptureFailure` (the error carries it). The handler's clock is the host's.
core::Result<std::unique_ptr<ScreenCapture>> start_screen_capture(platform::capture::CaptureHost& host,
                                                                  const ScreenCaptureRequest& request,
                                                                  core::Sender<CapturedFrame> frames,
                                                                  std::shared_ptr<FrameAnchor> anchor);

// The boxed stop action the recording session keeps; runs the stop once.
std::function<void()> stop_screen_capture(std::unique_ptr<ScreenCapture> capture);

}  // namespace zolmi::capture
