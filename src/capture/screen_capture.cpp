/*
 * Turns the frames of a platform capture session into tightly packed pictures on the recorder's
 * channel. `start_screen_capture` wires two handlers around one shared `FrameHandlerState`: the
 * frame handler checks that a recorded window still exists and then calls `handle_captured_frame`,
 * and the closed handler reports a lost source. The first frame handled also sets the
 * `FrameAnchor`, which wakes a starter blocked in `wait_for_first_frame`. The host must outlive
 * the session, because the handlers keep plain pointers to its clock and desktop.
 */
#include "capture/screen_capture.hpp"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "capture/failure.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"

namespace zolmi::capture {
namespace {

constexpr std::string_view kScreenCaptureLogTarget = "zolmi_desktop_lib::capture";

using platform::capture::HandlerAnswer;

}  // namespace

void FrameAnchor::set_once(core::Instant at) {
    std::lock_guard lock(mutex_);
    // Later frames return here, so the anchor keeps the earliest instant and waiters are woken a
    // single time. A waiter added after that gets no wake-up, so whoever registers one has to
    // check `is_ready` as well.
    if (first_) return;
    first_ = at;
    waiters_.wake_all();
}

void FrameAnchor::add_waiter(const std::shared_ptr<core::detail::Waiter>& waiter) const {
    std::lock_guard lock(mutex_);
    waiters_.add(waiter);
}

void FrameAnchor::remove_waiter(const std::shared_ptr<core::detail::Waiter>& waiter) const {
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
}

std::optional<core::Instant> FrameAnchor::get() const {
    std::lock_guard lock(mutex_);
    return first_;
}

namespace {

FirstFrameWait wait_on(const FrameAnchor& anchor, std::chrono::nanoseconds timeout, const core::CancelToken* cancel,
                       const core::Clock& clock) {
    const core::Instant deadline = clock.now() + timeout;
    const core::Selectable* sources[] = {&anchor};
    const auto ended = core::detail::block_on(sources, [&] { return anchor.is_ready(); }, cancel, deadline, clock);
    FirstFrameWait out;
    if (ended == core::WaitEnd::ready) {
        // Being woken is not enough: the instant itself must lie before the deadline. With a 5 s
        // timeout, a frame stamped exactly 5 s after the start leaves `first` empty and
        // `cancelled` false, the same result as a timeout.
        if (auto first = anchor.get(); first && *first < deadline) out.first = first;
    } else {
        out.cancelled = ended == core::WaitEnd::cancelled;
    }
    return out;
}

}  // namespace

FirstFrameWait wait_for_first_frame(const FrameAnchor& anchor, std::chrono::nanoseconds timeout,
                                    const core::CancelToken& cancel, const core::Clock& clock) {
    return wait_on(anchor, timeout, &cancel, clock);
}

std::optional<core::Instant> wait_for_first_frame(const FrameAnchor& anchor, std::chrono::nanoseconds timeout,
                                                  const core::Clock& clock) {
    return wait_on(anchor, timeout, nullptr, clock).first;
}

HandlerAnswer handle_captured_frame(FrameHandlerState& state, const platform::capture::Frame& frame) {
    // Stamped before the pixels are mapped and copied, so the time that work takes does not shift
    // the frame. The anchor is set from the same instant even if the frame is then left out or
    // cannot be read.
    const core::Instant captured_at = state.clock->now();
    if (state.anchor) state.anchor->set_once(captured_at);
    if (state.left_out && state.left_out(captured_at)) {
        ++state.frame_count;
        return HandlerAnswer::carry_on;
    }

    const std::uint32_t width = frame.width();
    const std::uint32_t height = frame.height();
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t expected = row * height;

    auto mapped = frame.map();
    if (!mapped) {
        core::log::warn(kScreenCaptureLogTarget, fmt::format("could not read the captured frame's pixels: {}",
                                                mapped.error().chain()));
        return HandlerAnswer::carry_on;
    }

    const std::uint8_t* data = mapped->data;
    std::size_t available = std::min(mapped->size, mapped->row_pitch * height);
    if (mapped->row_pitch != row) {
        // Padded rows: keep the first width x 4 bytes of every row present.
        state.packed.assign(expected, 0);
        std::size_t copied = 0;
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::size_t offset = y * mapped->row_pitch;
            // Tests the row without its padding, since the last row may lack it. With a width of
            // 1366 a row is 5464 bytes; at a pitch of 5632, row 1 starts at 5632 and needs 11096
            // bytes in all. The first incomplete row ends the copy, and `copied` then falls short
            // of `expected`.
            if (offset + row > mapped->size) break;
            std::memcpy(&state.packed[y * row], data + offset, row);
            copied += row;
        }
        data = state.packed.data();
        available = copied;
    }

    if (available < expected) {
        // Counting dropped frames too makes this a rate limit: in a run of short frames the
        // warning appears at counts 0, 30, 60 and so on.
        if (state.frame_count % 30 == 0) {
            core::log::warn(kScreenCaptureLogTarget, "WGC frame buffer smaller than its dimensions; dropping",
                            {{"width", width}, {"height", height}, {"got", available}, {"expected", expected}});
        }
        ++state.frame_count;
        return HandlerAnswer::carry_on;
    }

    CapturedFrame captured;
    captured.pixels.assign(data, data + expected);
    captured.captured_at = captured_at;
    captured.width = width;
    captured.height = height;

    // A full channel (the recorder fell behind, or is still setting up)
    // gives up its oldest frame: the newest is what the recording needs, so
    // the frame that begins a recording is the one on screen when it began.
    auto sent = state.frames.send_displacing_oldest(std::move(captured));
    HandlerAnswer answer = HandlerAnswer::carry_on;
    // An error means the receiving side is gone and ends the session. A true value means an older
    // frame was pushed out to make room, which is worth a warning but still counts as success.
    if (!sent) {
        answer = HandlerAnswer::stop;  // the recorder is gone
    } else if (*sent) {
        if (state.frame_count % 30 == 0) core::log::warn(kScreenCaptureLogTarget, "WGC video channel full; dropping frame");
    }
    ++state.frame_count;
    return answer;
}

ScreenCapture::ScreenCapture(std::unique_ptr<platform::capture::CaptureSession> session)
    : session_(std::move(session)) {}

void ScreenCapture::stop() {
    if (!session_) return;
    auto stopped = session_->stop();
    if (!stopped) {
        core::log::warn(kScreenCaptureLogTarget, fmt::format("screen capture control stop failed: {}", stopped.error().chain()));
    }
    // Released even when the stop failed, which is what makes a later call return at the top.
    session_.reset();
}

core::Result<std::unique_ptr<ScreenCapture>> start_screen_capture(platform::capture::CaptureHost& host,
                                                                  const ScreenCaptureRequest& request,
                                                                  core::Sender<CapturedFrame> frames,
                                                                  std::shared_ptr<FrameAnchor> anchor) {
    platform::capture::SessionSettings settings;
    settings.monitor = request.monitor;
    settings.cursor = request.cursor;
    settings.border = request.border;
    settings.pixel_format = platform::capture::kPixelFormatBgra8;

    // The state is owned by the capture thread's handler; the count is shared
    // with the closed handler, which runs on the same thread.
    auto state = std::make_shared<FrameHandlerState>();
    state->frames = std::move(frames);
    state->anchor = std::move(anchor);
    state->clock = &host.clock();
    state->left_out = request.left_out;

    // The source's end by itself, reported once from the capture thread.
    auto report_lost = [on_lost = request.on_lost, reported = std::make_shared<std::atomic<bool>>(false)](
                           CaptureFailure failure) {
        // The exchange lets one report through, whichever handler comes first. When a closed
        // window ends the capture, that loss is already reported if the closed handler runs
        // afterwards, so its display loss is swallowed.
        if (!on_lost || reported->exchange(true)) return;
        on_lost(std::move(failure));
    };
    platform::desktop::Desktop* desktop = &host.desktop();
    auto session = host.start(
        settings,
        [state, report_lost, desktop, window = request.window](const platform::capture::Frame& frame) {
            if (window && !desktop->is_window(*window)) {
                core::log::warn(kScreenCaptureLogTarget, "the recorded window was closed; ending the capture",
                                {{"frames", state->frame_count}});
                report_lost(window_lost_failure());
                return HandlerAnswer::stop;
            }
            return handle_captured_frame(*state, frame);
        },
        [state, report_lost] {
            core::log::info(kScreenCaptureLogTarget, "WGC capture session closed", {{"frames", state->frame_count}});
            report_lost(display_lost_failure());
        });
    if (!session) {
        // The whole chain goes to the classifier, because it works from the text alone and the
        // telling detail may sit in an inner link.
        const std::string text = session.error().chain();
        core::log::warn(kScreenCaptureLogTarget, fmt::format("{}: {}",
                                                request.window_source ? "failed to start screen capture (window)"
                                                                      : "failed to start screen capture",
                                                text));
        return core::fail(capture_failure_error(classify_wgc_start_error(text)));
    }
    return std::make_unique<ScreenCapture>(std::move(*session));
}

std::function<void()> stop_screen_capture(std::unique_ptr<ScreenCapture> capture) {
    // `std::function` needs a copyable callable, so the unique pointer becomes a shared one.
    // Copies of the action then stop the same capture, and a null capture gives an action that
    // does nothing.
    std::shared_ptr<ScreenCapture> shared(std::move(capture));
    return [shared] {
        if (shared) shared->stop();
    };
}

}  // namespace zolmi::capture
