/*
 * Follows screen frames from the capture session through the frame handler into the bounded
 * channel that the recorder reads, along with the anchor that keeps the first frame's instant. The
 * handler tests call handle_captured_frame directly with a clock moved by hand, so instants, drops
 * and warnings can be predicted exactly. The session tests run against a simulated desktop whose
 * frames arrive while the test thread goes on, so they poll with a 30 s limit. WarningLog makes
 * drops and the closing of a session visible to both.
 */
#include "capture/screen_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/failure.hpp"
#include "core/log.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::capture {
namespace {

using namespace std::chrono_literals;
using PlatformFrame = platform::capture::Frame;
using platform::capture::HandlerAnswer;

// Records warnings while alive.
class WarningLog {
public:
    // The hook keeps a pointer to this object, so the object must stay where it is until its
    // destructor clears the hook.
    WarningLog() {
        core::log::set_hook([this](const core::log::Record& record) {
            // Info records are kept as well as warnings, so the tests pick records by their exact
            // message and not by level.
            if (record.level != core::log::Level::warn && record.level != core::log::Level::info) return;
            // The hook runs on whichever thread logs, which in the session tests need not be the
            // one that reads the records.
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }
    // Clears the hook rather than putting an earlier one back, so a WarningLog that is still alive
    // records nothing from here on.
    ~WarningLog() { core::log::set_hook({}); }
    std::size_t count(std::string_view message) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                       [&](const auto& r) { return r.message == message; }));
    }
    // Returns a copy, so a test can keep iterators into it while a running session adds more
    // records.
    std::vector<core::log::Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<core::log::Record> records_;
};

// A frame whose pixel i holds the byte value i % 251, rows padded with 0xEE.
PlatformFrame patterned(std::uint32_t width, std::uint32_t height, std::size_t padding) {
    // The distance between row starts in bytes: width 5 with padding 12 gives 32, of which 20 are
    // picture.
    const std::size_t pitch = width * 4 + padding;
    std::vector<std::uint8_t> bytes(pitch * height, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width * 4; ++x) {
            // The value follows the packed position, not the padded offset, so frames of one size
            // hold the same picture whatever their padding. With width 5, the first byte of row 1
            // is 20, though it sits at offset 32 when the padding is 12.
            bytes[y * pitch + x] = static_cast<std::uint8_t>((y * width * 4 + x) % 251);
        }
    }
    return PlatformFrame(width, height, pitch, std::move(bytes));
}

// Everything one handler call needs, plus the recorder's end of the channel. The state points at
// the clock inside the fixture, so a fixture must not be moved or copied.
struct HandlerFixture {
    explicit HandlerFixture(std::size_t capacity = kScreenFrameChannelCapacity) {
        auto [tx, rx] = core::Channel<CapturedFrame>::bounded(capacity);
        // Holding the receiver keeps the channel open; letting go of it is how a test plays a
        // recorder that has gone.
        receiver = std::move(rx);
        state.frames = std::move(tx);
        state.anchor = std::make_shared<FrameAnchor>();
        state.clock = &clock;
    }
    test::ManualClock clock;
    FrameHandlerState state;
    core::Receiver<CapturedFrame> receiver;
};

// One frame has rows of 32 bytes and the next rows of 20, yet both must come out as 60 bytes. The
// second frame, 16 ms later, must leave the anchor as the first one set it.
TEST(FrameHandler, PaddedRowsArrivePackedWithTheFirstFramesInstant) {
    HandlerFixture f;
    const auto first = f.clock.now();
    EXPECT_EQ(handle_captured_frame(f.state, patterned(5, 3, 12)), HandlerAnswer::carry_on);
    f.clock.advance(16ms);
    EXPECT_EQ(handle_captured_frame(f.state, patterned(5, 3, 0)), HandlerAnswer::carry_on);

    auto a = f.receiver.try_recv();
    auto b = f.receiver.try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pixels.size(), 5u * 3 * 4);
    EXPECT_EQ(a->pixels, b->pixels);  // padding gone, content kept
    EXPECT_EQ(a->pixels[20], 20);     // first byte of the second row
    EXPECT_EQ(a->captured_at, first);
    EXPECT_EQ(b->captured_at, first + 16ms);
    EXPECT_EQ(f.state.anchor->get(), first);
    EXPECT_EQ(f.state.frame_count, 2u);
}

TEST(FrameHandler, StalledConsumerDropsBeyondSixteenAndWarnsOnEveryThirtiethFrameNumber) {
    WarningLog log;
    HandlerFixture f;
    const auto first = f.clock.now();
    // Frame i carries the instant first + i ms. Frames 0 to 15 fill the channel; from 16 on each
    // arrival pushes out the oldest, so 84 are lost in the end. The multiples of 30 among 16 to 99
    // give three warnings.
    for (int i = 0; i < 100; ++i) {
        handle_captured_frame(f.state, patterned(4, 2, 0));
        f.clock.advance(1ms);
    }
    EXPECT_EQ(f.receiver.size(), 16u);
    // The newest sixteen are kept: the next one read is frame 84.
    EXPECT_EQ(CHECKED_VALUE(f.receiver.try_recv()).captured_at, first + 84ms);
    EXPECT_EQ(f.receiver.size(), 15u);
    EXPECT_EQ(f.state.frame_count, 100u);
    // Frames 0..83 gave way to the newest; the warnings come at numbers 30,
    // 60 and 90.
    EXPECT_EQ(log.count("WGC video channel full; dropping frame"), 3u);

    // A first frame that is dropped warns at once (number 0).
    WarningLog second;
    HandlerFixture tiny(1);
    // Fills the single place through the handler's own sender, so the very first handled frame
    // finds no room.
    CHECKED_VALUE(tiny.state.frames.try_send(CapturedFrame{}));
    handle_captured_frame(tiny.state, patterned(4, 2, 0));
    EXPECT_EQ(second.count("WGC video channel full; dropping frame"), 1u);
}

// The capture runs on between the stop and its close: on a machine where the
// pump fell behind, frames from after the recording's end (or in a pause)
// would push the last pictures it still has to record out of the full
// channel. They are not queued at all.
TEST(FrameHandler, FramesTheRecordingLeavesOutDoNotPushOutFramesItKeeps) {
    HandlerFixture f(4);
    const auto first = f.clock.now();
    const auto end = first + 10ms;
    // The predicate is asked with the frame's instant, and the end itself is already left out.
    // Frames 0 to 9 reach the channel, which holds four, so 6 to 9 remain; 10 to 39 are turned
    // away before they can displace them.
    f.state.left_out = [end](core::Instant at) { return at >= end; };
    for (int i = 0; i < 40; ++i) {
        handle_captured_frame(f.state, patterned(4, 2, 0));
        f.clock.advance(1ms);
    }
    std::vector<core::Instant> queued;
    while (auto frame = f.receiver.try_recv()) queued.push_back(frame->captured_at);
    EXPECT_EQ(queued, (std::vector<core::Instant>{first + 6ms, first + 7ms, first + 8ms, first + 9ms}));
    // Frames left out are still counted, so the frame number tells how many were handled, not how
    // many were queued.
    EXPECT_EQ(f.state.frame_count, 40u);
}

TEST(FrameHandler, ShortAndUnreadableFramesAreDroppedAndOnlyShortOnesCounted) {
    WarningLog log;
    HandlerFixture f;
    // An unreadable frame leaves the count at 0, so the short frame after it is still number 0 and
    // warns at once.
    handle_captured_frame(f.state, PlatformFrame::unreadable(4, 2, "E_FAIL"));
    EXPECT_EQ(f.state.frame_count, 0u);
    // A picture of 4 by 2 pixels needs 32 bytes, and this buffer has 20.
    handle_captured_frame(f.state, PlatformFrame(4, 2, 16, std::vector<std::uint8_t>(20)));
    // The second row starts at byte 20 and needs 16 more, up to 36, but the buffer ends at 30.
    handle_captured_frame(f.state, PlatformFrame(4, 2, 20, std::vector<std::uint8_t>(30)));  // padded, second row cut
    EXPECT_EQ(f.state.frame_count, 2u);
    EXPECT_EQ(f.receiver.size(), 0u);
    auto records = log.records();
    auto short_warning = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message == "WGC frame buffer smaller than its dimensions; dropping";
    });
    ASSERT_NE(short_warning, records.end());
    // The order of the fields is part of the check: the size received comes third and the size
    // needed, 4 * 2 * 4, fourth.
    EXPECT_EQ(short_warning->fields.at(2).name, "got");
    EXPECT_EQ(short_warning->fields.at(2).value, "20");
    EXPECT_EQ(short_warning->fields.at(3).value, "32");
    // Only frame number 0 warns; frame 1 is not a multiple of 30.
    EXPECT_EQ(log.count("WGC frame buffer smaller than its dimensions; dropping"), 1u);
}

TEST(FrameHandler, GoneRecorderStopsTheSession) {
    HandlerFixture f;
    // Assigning an empty receiver drops the real one, so the handler finds nobody at the other end
    // when it sends.
    f.receiver = {};
    EXPECT_EQ(handle_captured_frame(f.state, patterned(4, 2, 0)), HandlerAnswer::stop);
    EXPECT_EQ(f.state.frame_count, 1u);
}

// A clock whose sleeps take no real time: a wait with a deadline moves the
// time to it, then runs what the test scheduled up to that moment. So the
// 20 ms polls of the first-frame wait run one after the other, in order.
class SteppingClock final : public core::Clock {
public:
    core::Instant now() const override { return now_; }
    core::SystemTime wall_now() const override { return core::SystemTime{} + now_.time_since_epoch(); }
    // Returns at once in real time and ignores the waiter. With a deadline it first moves the time
    // there; without one nothing changes. The method is const, as the base class wants, which is
    // why the fields are mutable.
    void wait(const std::shared_ptr<core::detail::Waiter>&, std::optional<core::Instant> deadline) const override {
        if (!deadline) return;
        // Time must not run backwards when the deadline has already passed.
        now_ = std::max(now_, *deadline);
        if (event_ && now_ >= event_at_) {
            // The event is taken out before it runs, so it fires once and may schedule another
            // through at() without that one being wiped. The reset is needed because a moved-from
            // std::function may still hold something.
            auto event = std::move(event_);
            event_ = nullptr;
            // Hands over the planned moment instead of the current time, so a frame keeps its
            // exact instant even if a wait jumps past it.
            event(event_at_);
        }
    }
    // Holds a single event; a second call replaces one that has not run yet.
    void at(core::Instant when, std::function<void(core::Instant)> event) {
        event_at_ = when;
        event_ = std::move(event);
    }

private:
    // The expected instants in the first-frame test are computed from this starting hour, so the
    // two must change together.
    mutable core::Instant now_ = core::Instant{} + std::chrono::hours(1);
    mutable core::Instant event_at_{};
    mutable std::function<void(core::Instant)> event_;
};

// The start of a recording waits 5 s for the first frame, woken by the frame.
std::optional<core::Instant> wait_with_first_frame_at(std::chrono::milliseconds at) {
    SteppingClock clock;
    FrameAnchor anchor;
    const auto start = clock.now();
    // The event refers to the local anchor and runs inside the wait below, while the anchor is
    // still alive.
    clock.at(start + at, [&](core::Instant when) { anchor.set_once(when); });
    return wait_for_first_frame(anchor, 5s, clock);
}

// The frame at 4900 ms is there when the 20 ms polls reach it, on the 245th step. The one at 5000
// ms falls exactly on the deadline and is refused, so the limit itself is outside.
TEST(FirstFrameWait, FrameAt4900MsStartsAndFrameAt5sIsTooLate) {
    auto in_time = wait_with_first_frame_at(4900ms);
    ASSERT_TRUE(in_time);
    EXPECT_EQ(*in_time, core::Instant{} + std::chrono::hours(1) + 4900ms);
    auto too_late = wait_with_first_frame_at(5000ms);
    EXPECT_FALSE(too_late);
}

// A single monitor of 32 by 24 pixels keeps each frame at 3072 bytes, cheap enough to copy without
// pacing.
platform::desktop::Scenario one_small_monitor() {
    platform::desktop::Scenario scenario;
    platform::desktop::Monitor monitor;
    monitor.device_name = "\\\\.\\DISPLAY1";
    monitor.bounds = {0, 0, 32, 24};
    monitor.primary = true;
    scenario.monitors.push_back(monitor);
    return scenario;
}

TEST(ScreenCapture, StartFailuresBecomeClassifiedCaptureFailures) {
    platform::desktop::Desktop desktop(one_small_monitor());
    platform::capture::CaptureHost host(desktop);
    const auto monitor = desktop.monitors().front().handle;
    using platform::capture::StartErrorKind;
    struct Case {
        platform::capture::StartFailure failure;
        std::string reason;
        std::optional<std::string> error_name;
    };
    // Builds a start failure from its parts; by default it carries no HRESULT and is not wrapped.
    auto failure = [](StartErrorKind kind, std::optional<std::uint32_t> hresult = std::nullopt, bool wrapped = false) {
        platform::capture::StartFailure f;
        f.kind = kind;
        f.hresult = hresult;
        f.wrapped = wrapped;
        return f;
    };
    // An HRESULT, where there is one, is appended to the kind in lower-case hex. Unsupported must
    // come out the same whether it is wrapped or not.
    const std::vector<Case> cases = {
        {failure(StartErrorKind::Direct3DFailure, 0x887A0005), "wgc_directx_unavailable", "Direct3DFailure_887a0005"},
        {failure(StartErrorKind::CaptureItemCreateFailed), "wgc_item_failed", "CaptureItemCreateFailed"},
        {failure(StartErrorKind::DispatcherQueueCreateFailed, 0x80004005), "wgc_runtime_failed",
         "DispatcherQueueCreateFailed_80004005"},
        {failure(StartErrorKind::CursorSettingUnsupported), "wgc_option_unsupported", "CursorSettingUnsupported"},
        {failure(StartErrorKind::Direct3DFeatureLevelTooLow), "wgc_directx_unavailable", "Direct3DFeatureLevelTooLow"},
        {failure(StartErrorKind::Unsupported), "wgc_unsupported", "Unsupported"},
        {failure(StartErrorKind::Unsupported, std::nullopt, true), "wgc_unsupported", "Unsupported"},
    };
    for (const auto& c : cases) {
        host.set_start_failure(c.failure);
        // Each start takes over the sender, so every case needs a channel of its own.
        auto [tx, rx] = core::Channel<CapturedFrame>::bounded(16);
        auto started = start_screen_capture(host, {monitor}, std::move(tx), std::make_shared<FrameAnchor>());
        ASSERT_FALSE(started);
        // Inside the loop this pointer hides the lambda of the same name.
        const auto* failure = started.error().find<CaptureFailure>();
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->reason, c.reason);
        EXPECT_EQ(failure->error_name, c.error_name);
    }

    // The same through a scenario file's capture member.
    auto scenario = platform::capture::parse_capture_scenario(
        R"({"capture": {"start_failure": {"kind": "WindowFailure", "hresult": "0x80070578"}}})");
    ASSERT_TRUE(scenario);
    auto from_scenario = platform::capture::make_capture_host(desktop, *scenario);
    auto [tx, rx] = core::Channel<CapturedFrame>::bounded(16);
    auto started = start_screen_capture(*from_scenario, {monitor, {}, {}, true}, std::move(tx),
                                        std::make_shared<FrameAnchor>());
    ASSERT_FALSE(started);
    const auto* classified = started.error().find<CaptureFailure>();
    ASSERT_NE(classified, nullptr);
    EXPECT_EQ(classified->reason, "wgc_item_failed");
    // The text "0x80070578" from the scenario ends up in the same form as a number set in code:
    // the kind, an underscore and the digits without their prefix.
    EXPECT_EQ(classified->error_name, "WindowFailure_80070578");
    EXPECT_EQ(classified->message,
              "Windows could not open that screen or window for capture. Pick the source again, then retry.");
}

TEST(ScreenCapture, SessionFeedsTheChannelSetsTheAnchorAndEndsWhenTheRecorderGoes) {
    WarningLog log;
    platform::desktop::Desktop desktop(one_small_monitor());
    // Eight padding bytes make each row 136 bytes long instead of 128, so the size check further
    // down also shows that the padding is removed on the way through a real session.
    platform::capture::CaptureHost host(desktop, {.pacing = platform::capture::Pacing::unpaced,
                                                  .row_padding_bytes = 8});
    const auto monitor = desktop.monitors().front().handle;
    auto anchor = std::make_shared<FrameAnchor>();
    auto [tx, rx] = core::Channel<CapturedFrame>::bounded(kScreenFrameChannelCapacity);
    auto capture = start_screen_capture(host, {monitor}, std::move(tx), anchor);
    ASSERT_TRUE(capture) << capture.error().chain();
    ASSERT_TRUE(wait_for_first_frame(*anchor, 30s));

    // The recorder does not read: the channel fills and the oldest frames
    // give way to the newest.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // One limit serves this loop and the one after the receiver is dropped, so the two together
    // may take 30 s.
    while (log.count("WGC video channel full; dropping frame") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(log.count("WGC video channel full; dropping frame"), 1u);
    EXPECT_EQ(rx.size(), kScreenFrameChannelCapacity);
    auto frame = rx.try_recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels.size(), 32u * 24 * 4);
    // The first frame, whose instant the anchor holds, has been pushed out by now, so the oldest
    // one still queued must be strictly later.
    EXPECT_GT(frame->captured_at, CHECKED_VALUE(anchor->get()));

    // Once the receiver is gone the next frame stops the session by itself.
    rx = {};
    while (host.sessions().front().running && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(host.sessions().front().running);
    // stop_screen_capture returns a callable, which is run here at once. It has to cope with a
    // session that has already ended by itself.
    stop_screen_capture(std::move(*capture))();
}

TEST(ScreenCapture, ClosedSessionLogsTheFramesHandled) {
    WarningLog log;
    platform::desktop::Desktop desktop(one_small_monitor());
    platform::capture::CaptureHost host(desktop, {.pacing = platform::capture::Pacing::unpaced});
    platform::desktop::Monitor extra;
    extra.device_name = "\\\\.\\DISPLAY2";
    extra.bounds = {32, 0, 16, 16};
    // The capture uses a second monitor, so that unplugging it ends the session while the desktop
    // still has a screen.
    const auto handle = desktop.add_monitor(extra);
    auto anchor = std::make_shared<FrameAnchor>();
    // Nobody reads this channel. The session keeps going by dropping old frames, which must not
    // lower the count it logs.
    auto [tx, rx] = core::Channel<CapturedFrame>::bounded(4);
    auto capture = start_screen_capture(host, {handle}, std::move(tx), anchor);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(wait_for_first_frame(*anchor, 30s));
    ASSERT_TRUE(desktop.remove_monitor(handle));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log.count("WGC capture session closed") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    auto records = log.records();
    auto closed = std::find_if(records.begin(), records.end(),
                               [](const auto& r) { return r.message == "WGC capture session closed"; });
    ASSERT_NE(closed, records.end());
    EXPECT_EQ(closed->fields.at(0).name, "frames");
    // The handler's own count must equal the number the host says it delivered, frames later
    // pushed out of the channel included.
    EXPECT_EQ(closed->fields.at(0).value, std::to_string(host.sessions().front().frames_delivered));
    (*capture)->stop();
}

}  // namespace
}  // namespace zolmi::capture
