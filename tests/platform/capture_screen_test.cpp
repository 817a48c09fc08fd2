/*
 * Runs capture sessions on a small simulated desktop and checks which bytes reach the frame
 * handler, when they arrive and how a session ends. The handler runs on the session's own thread
 * and copies frames into a Seen, while the test thread blocks on that Seen until enough are in.
 * stop() joins the session's thread, so final counts are read after it. A session is declared
 * after the Seen its handler refers to and is therefore destroyed first. The last two tests need
 * no frames: one compares start errors as text, the other parses scenario JSON.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/capture/screen_capture.hpp"
#include "platform/desktop/desktop.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::platform::capture {
namespace {

using namespace std::chrono_literals;

// The monitor starts at the origin, so desktop and frame coordinates are the same, and the first
// test looks for the cursor at (10, 10) in the frame.
desktop::Scenario small_desktop() {
    desktop::Scenario scenario;
    desktop::Monitor monitor;
    monitor.device_name = "\\\\.\\DISPLAY1";
    monitor.bounds = {0, 0, 64, 48};
    monitor.primary = true;
    scenario.monitors.push_back(monitor);
    scenario.cursor = {10, 10};
    return scenario;
}

// Collects what a session's handler sees.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    // Only row_pitch is read from these after the handler has returned; pixel checks use the bytes
    // in copies, at the same index.
    std::vector<MappedPixels> frames;
    std::vector<std::vector<std::uint8_t>> copies;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::atomic<bool> closed{false};

    // A frame that fails to map updates the size and wakes the waiters but is not counted, so
    // wait_for() keeps waiting. The answer is passed back unchanged, which lets a test end the
    // session from its handler.
    HandlerAnswer take(const Frame& frame, HandlerAnswer answer = HandlerAnswer::carry_on) {
        auto mapped = frame.map();
        std::lock_guard lock(mutex);
        width = frame.width();
        height = frame.height();
        if (mapped) {
            frames.push_back(*mapped);
            copies.emplace_back(mapped->data, mapped->data + mapped->size);
        }
        changed.notify_all();
        return answer;
    }
    // Returns false after 30 seconds without enough frames. The predicate is tested before
    // sleeping, so frames that came earlier count too.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return frames.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

TEST(CaptureHost, DeliversPaddedBgraRowsOfTheMonitorAndDrawsTheCursor) {
    desktop::Desktop desk(small_desktop());
    CaptureHost host(desk, {.pacing = Pacing::unpaced, .row_padding_bytes = 16});
    const auto monitor = desk.monitors().front().handle;
    Seen seen;
    auto session = host.start({monitor, CursorSetting::drawn, BorderSetting::hidden},
                              [&](const Frame& f) { return seen.take(f); }, {});
    ASSERT_TRUE(session) << session.error().chain();
    ASSERT_TRUE(seen.wait_for(2));
    ASSERT_TRUE((*session)->stop());

    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.width, 64u);
    EXPECT_EQ(seen.height, 48u);
    const MappedPixels& first = seen.frames.front();
    // A row is 64 * 4 + 16 = 272 bytes, and the last row carries its padding too: 272 * 48 = 13056
    // bytes in all.
    EXPECT_EQ(first.row_pitch, 64u * 4 + 16);
    EXPECT_EQ(seen.copies.front().size(), first.row_pitch * 48);
    // The cursor's tip is black on the moving background.
    const auto& px = seen.copies.front();
    // Row 10 starts at 10 * 272 = 2720 and column 10 is 40 bytes further, so the tip is at 2760.
    // Leaving out the padding would give 2600, which lies in row 9.
    const std::size_t tip = 10 * first.row_pitch + 10 * 4;
    EXPECT_EQ(px[tip], 0);
    EXPECT_EQ(px[tip + 1], 0);
    EXPECT_EQ(px[tip + 2], 0);
    // Successive frames differ (the desktop's pattern moves).
    EXPECT_NE(seen.copies[0], seen.copies[1]);
    EXPECT_EQ(host.sessions().front().settings.border, BorderSetting::hidden);
    EXPECT_FALSE(host.sessions().front().running);
}

TEST(CaptureHost, PacesFramesAtTheMonitorRefreshOnTheHostClock) {
    zolmi::test::ManualClock clock;
    desktop::Desktop desk(small_desktop());
    CaptureHost host(desk, {.clock = &clock});
    const auto monitor = desk.monitors().front().handle;
    host.set_refresh_rate(monitor, 50);  // 20 ms
    Seen seen;
    auto session = host.start({monitor}, [&](const Frame& f) { return seen.take(f); }, {});
    ASSERT_TRUE(session);
    ASSERT_TRUE(seen.wait_for(1));  // the first frame comes at once
    for (int i = 0; i < 3; ++i) {
        // The session must have its timer set before the clock moves. Advancing earlier would
        // leave the timer due 20 ms after the new time, and the wait for the next frame would run
        // out.
        ASSERT_TRUE(clock.wait_for_timers(1));
        EXPECT_EQ(seen.count(), static_cast<std::size_t>(1 + i));
        clock.advance(20ms);
        ASSERT_TRUE(seen.wait_for(static_cast<std::size_t>(2 + i)));
    }
    ASSERT_TRUE((*session)->stop());
    EXPECT_EQ(host.sessions().front().frames_delivered, 4u);
}

TEST(CaptureHost, HandlerStopsTheSessionFromInsideAndStopJoinsFromOutside) {
    desktop::Desktop desk(small_desktop());
    CaptureHost host(desk, {.pacing = Pacing::unpaced});
    const auto monitor = desk.monitors().front().handle;
    Seen seen;
    auto session = host.start({monitor}, [&](const Frame& f) { return seen.take(f, HandlerAnswer::stop); }, {});
    ASSERT_TRUE(session);
    ASSERT_TRUE(seen.wait_for(1));
    // Succeeds on a session that has already ended itself, and joins its thread, so the count
    // below is final.
    ASSERT_TRUE((*session)->stop());
    EXPECT_EQ(seen.count(), 1u);
    EXPECT_TRUE((*session)->finished());

    // stop() called from the handler itself cannot join its own thread.
    std::unique_ptr<CaptureSession> self;
    std::mutex self_mutex;
    std::optional<core::Status> inner;
    // Held across start() because the handler may run before self is assigned. It blocks on this
    // mutex until self points to the session; without that it would call stop() through a null
    // pointer.
    std::unique_lock hold(self_mutex);
    auto second = host.start({monitor},
                             [&](const Frame&) {
                                 std::lock_guard lock(self_mutex);
                                 if (!inner) inner = self->stop();
                                 return HandlerAnswer::stop;
                             },
                             {});
    ASSERT_TRUE(second);
    self = std::move(*second);
    hold.unlock();
    // Waiting for finished() first makes sure the handler has made its own stop() call before the
    // one below.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!self->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(self->stop());
    ASSERT_TRUE(inner.has_value());
    // Two levels: the optional shows that the handler ran, the status inside it that stop() was
    // refused there.
    EXPECT_FALSE(*inner);
}

TEST(CaptureHost, RemovedMonitorClosesTheSession) {
    desktop::Desktop desk(small_desktop());
    CaptureHost host(desk, {.pacing = Pacing::unpaced});
    desktop::Monitor second;
    second.device_name = "\\\\.\\DISPLAY2";
    second.bounds = {64, 0, 32, 32};
    const auto handle = desk.add_monitor(second);
    Seen seen;
    auto session = host.start({handle}, [&](const Frame& f) { return seen.take(f); }, [&] { seen.closed = true; });
    ASSERT_TRUE(session);
    ASSERT_TRUE(seen.wait_for(1));
    ASSERT_TRUE(desk.remove_monitor(handle));
    // The session notices at its next frame and ends by itself.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seen.closed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(seen.closed);
    EXPECT_TRUE((*session)->finished());
    ASSERT_TRUE((*session)->stop());
}

TEST(CaptureHost, StartFailuresNameTheirKind) {
    desktop::Desktop desk(small_desktop());
    CaptureHost host(desk);
    const auto monitor = desk.monitors().front().handle;
    auto start = [&](SessionSettings settings) {
        auto session = host.start(settings, [](const Frame&) { return HandlerAnswer::carry_on; }, {});
        return session ? std::string("started") : session.error().chain();
    };

    host.set_start_failure(StartFailure{StartErrorKind::Direct3DFailure, 0x887A0005});
    EXPECT_EQ(start({monitor}),
              "Direct3DFailure(Error { code: HRESULT(0x887A0005), message: \"The operation failed.\" })");
    host.set_start_failure(StartFailure{StartErrorKind::Unsupported, std::nullopt, true});
    EXPECT_EQ(start({monitor}), "GraphicsCaptureApiError(Unsupported)");
    // Cleared, or the injected failure would hide the errors checked next.
    host.set_start_failure(std::nullopt);

    EXPECT_NE(start({monitor + 99}).find("CaptureItemCreateFailed"), std::string::npos);
    host.set_support({.border_property = QueryAnswer::no, .cursor_property = QueryAnswer::fails});
    EXPECT_EQ(start({monitor, CursorSetting::system_default, BorderSetting::hidden}), "BorderSettingUnsupported");
    EXPECT_EQ(start({monitor, CursorSetting::drawn}), "CursorSettingUnsupported");
    // A cursor query that fails reads as absent, while the border answer comes as a result that
    // has to be checked first.
    EXPECT_FALSE(host.is_cursor_property_present());
    EXPECT_EQ(CHECKED_VALUE(host.is_border_property_present()), false);
    host.set_support({.session_supported = QueryAnswer::no});
    EXPECT_EQ(start({monitor}), "Unsupported");
    EXPECT_TRUE(host.sessions().empty());
}

TEST(CaptureScenario, ReadsTheCaptureMemberOfAScenarioFile) {
    auto scenario = parse_capture_scenario(R"({
        "monitors": [],
        "capture": {"support": {"border": "no", "cursor": "fails"},
                    "start_failure": {"kind": "CaptureItemCreateFailed", "hresult": "0x80070005"},
                    "refresh_hz": 30, "row_padding": 64, "first_frame_delay_ms": 250, "deliver_frames": false}})");
    ASSERT_TRUE(scenario) << scenario.error().chain();
    EXPECT_EQ(scenario->support.border_property, QueryAnswer::no);
    EXPECT_EQ(scenario->support.cursor_property, QueryAnswer::fails);
    // Not named in the JSON, so it keeps its default.
    EXPECT_EQ(scenario->support.session_supported, QueryAnswer::yes);
    ASSERT_TRUE(scenario->start_failure);
    EXPECT_EQ(start_failure_text(*scenario->start_failure),
              "CaptureItemCreateFailed(Error { code: HRESULT(0x80070005), message: \"The operation failed.\" })");
    EXPECT_EQ(scenario->refresh_hz, 30u);
    EXPECT_EQ(scenario->row_padding_bytes, 64u);
    EXPECT_EQ(scenario->first_frame_delay, 250ms);
    EXPECT_FALSE(scenario->deliver_frames);

    auto plain = parse_capture_scenario(R"({"monitors": []})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->start_failure);
    // An unknown word is an error, not a silent fallback to a default.
    EXPECT_FALSE(parse_capture_scenario(R"({"capture": {"start_failure": {"kind": "Nope"}}})"));
    EXPECT_FALSE(parse_capture_scenario(R"({"capture": {"support": {"border": "maybe"}}})"));
}

}  // namespace
}  // namespace zolmi::platform::capture
