#include "shell/cursor_trail.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/desktop/input_timeline.hpp"
#include "platform/framework/app_fixture.hpp"
#include "shell/overlays.hpp"
#include "shell/one_monitor.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace desktop = platform::desktop;
namespace fw = platform::framework;

class CursorTrailTest : public testing::Test {
protected:
    void start(bool with_overlay) {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        std::vector<std::string> windows;
        if (with_overlay) windows.push_back("cursor-trail");
        loop_.emplace(test::app_on_one_monitor(windows));
    }
    fw::AppHandle& app() { return loop_->handle(); }
    bool point_sent(const std::string& payload) {
        for (const auto& e : app().emitted_events()) {
            if (e.name == "cursor-trail-point" && e.payload.dump() == payload) return true;
        }
        return false;
    }

    zolmi::test::TempDir dir_;
    std::optional<fw::test::LoopThread> loop_;
};

TEST_F(CursorTrailTest, TheOverlayCoversTheAreaFollowsAControlGestureAndStopsWithTheRecording) {
    start(true);
    auto window = *app().get_window("cursor-trail");
    ASSERT_TRUE(start_cursor_trail(app(), RectF{0, 0, 1, 600}));  // too narrow: no overlay
    EXPECT_FALSE(window.is_visible().value());

    auto started = start_cursor_trail(app(), RectF{100, 50, 800, 600});
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_TRUE(window.is_visible().value());
    EXPECT_TRUE(window.ignores_cursor_events().value());  // clicks reach what is recorded
    EXPECT_TRUE(window.is_always_on_top().value());
    EXPECT_EQ(window.outer_position()->x, 100);
    EXPECT_EQ(window.outer_size()->width, 800u);

    // Holding Control draws at the pointer, relative to the overlay; the
    // gesture owns annotation mode until it is released.
    auto& desk = app().desktop();
    desk.set_cursor_position({400, 250});
    desk.set_key_down(desktop::kVkLeftControl, true);
    EXPECT_TRUE(fw::test::eventually([&] { return point_sent(R"({"x":300.0,"y":200.0,"visible":true})"); }));
    EXPECT_TRUE(desk.annotation_mode_active());
    desk.set_key_down(desktop::kVkLeftControl, false);
    EXPECT_TRUE(fw::test::eventually([&] { return point_sent(R"({"x":0.0,"y":0.0,"visible":false})"); }));
    EXPECT_FALSE(desk.annotation_mode_active());

    stop_cursor_trail(app());
    EXPECT_TRUE(fw::test::eventually([&] { return !window.is_visible().value_or(true); }));
}

TEST_F(CursorTrailTest, WithoutTheOverlayWindowTheStartFailsAndNoThreadRuns) {
    start(false);
    auto started = start_cursor_trail(app(), RectF{0, 0, 800, 600});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), "cursor trail window missing");
    stop_cursor_trail(app());  // nothing to end
}

}  // namespace
}  // namespace zolmi::shell
