// Placement of the small windows: the webcam frame per layout, work-area
// clamping, unit conversions at several scales, the panel beside the tray
// icon for each taskbar edge, the notes window beside the panel, and the
// main-thread exchange's time limit.

#include "shell/placement.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "shell/main_panel.hpp"
#include "shell/notes_window.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace fw = platform::framework;
namespace desktop = platform::desktop;
using recording::WebcamLayoutDto;
using recording::WebcamShapeDto;
using recording::WebcamSizeDto;

void expect_rect(const RectF& got, const RectF& want) {
    EXPECT_NEAR(got.x, want.x, 0.01);
    EXPECT_NEAR(got.y, want.y, 0.01);
    EXPECT_NEAR(got.width, want.width, 0.01);
    EXPECT_NEAR(got.height, want.height, 0.01);
}

TEST(WebcamFrameForLayout, FollowsTheLayoutTable) {
    struct Case {
        WebcamLayoutDto layout;
        WebcamShapeDto shape;
        WebcamSizeDto size;
        RectF area;
        RectF want;
    };
    const RectF full{0, 0, 1920, 1080};
    const Case cases[] = {
        {WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium, full, {1592, 752, 300, 300}},
        {WebcamLayoutDto::Bubble, WebcamShapeDto::Pill, WebcamSizeDto::Small, full, {1565.75, 827, 326.25, 225}},
        {WebcamLayoutDto::Bubble, WebcamShapeDto::Circle, WebcamSizeDto::Large, full, {1442, 602, 450, 450}},
        {WebcamLayoutDto::Left, WebcamShapeDto::Circle, WebcamSizeDto::Medium, full, {28, 280, 320, 520}},
        {WebcamLayoutDto::Right, WebcamShapeDto::Square, WebcamSizeDto::Large, full, {1492, 215, 400, 650}},
        {WebcamLayoutDto::Top, WebcamShapeDto::Square, WebcamSizeDto::Small, full, {741.6, 28, 436.8, 202.176}},
        {WebcamLayoutDto::Bottom, WebcamShapeDto::Pill, WebcamSizeDto::Medium, full, {680, 792.8, 560, 259.2}},
        // A small area: the bubble keeps its minimum height of 120.
        {WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium, {10, 20, 300, 200},
         {162, 72, 120, 120}},
        // 22% of 800 is raised to 190; the height is 52% of 600.
        {WebcamLayoutDto::Left, WebcamShapeDto::Square, WebcamSizeDto::Medium, {0, 0, 800, 600}, {28, 144, 190, 312}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << recording::spelling(c.layout) << " in " << c.area.width << "x"
                                        << c.area.height);
        expect_rect(webcam_frame_for_layout(c.layout, c.shape, c.size, c.area), c.want);
    }
}

TEST(WebcamFrameForLayout, APillInANarrowAreaStaysInsideItsWidth) {
    const RectF area{0, 0, 400, 1000};
    auto frame = webcam_frame_for_layout(WebcamLayoutDto::Bubble, WebcamShapeDto::Pill, WebcamSizeDto::Large, area);
    EXPECT_LE(frame.width, area.width - 56 + 1e-9);
    EXPECT_NEAR(frame.width / frame.height, 1.45, 1e-9);
}

TEST(KeepInsideArea, ClampsEightPixelsFromEachEdge) {
    const RectF area{100, 50, 800, 600};
    struct Case {
        RectF rect;
        PointF want;
    };
    const Case cases[] = {
        {{400, 300, 100, 100}, {400, 300}},  // already inside
        {{0, 0, 100, 100}, {108, 58}},       // above and left
        {{900, 700, 100, 100}, {792, 542}},  // below and right
        {{300, 300, 790, 100}, {108, 300}},  // wider than the area less 16: the minimum
    };
    for (const auto& c : cases) {
        auto got = keep_inside_area(area, c.rect);
        EXPECT_DOUBLE_EQ(got.x, c.want.x);
        EXPECT_DOUBLE_EQ(got.y, c.want.y);
    }
}

TEST(PlacePanel, OpensBesideTheIconForEachTaskbarEdge) {
    // Monitor 1920 x 1080 at scale 1; the work area leaves room for a 48 px
    // taskbar; the icon is 24 x 24 in its notification area. Panel 340 x 503.
    struct Case {
        const char* edge;
        desktop::TaskbarEdge taskbar;
        PointF want;
    };
    const Case cases[] = {
        // Above the icon, 8 px from the area's bottom, kept 8 px from the right.
        {"bottom", desktop::TaskbarEdge::bottom, {1920 - 340 - 8, 1032 - 503 - 8}},
        // Below the icon (its bottom at 36 + 6), raised to the work area's top.
        {"top", desktop::TaskbarEdge::top, {1920 - 340 - 8, 48}},
        {"left", desktop::TaskbarEdge::left, {48 + 8, 1080 - 503 - 8}},     // beside it, kept in the area
        {"right", desktop::TaskbarEdge::right, {1920 - 48 - 340 - 8, 1080 - 503 - 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edge);
        desktop::Monitor monitor;
        monitor.bounds = {0, 0, 1920, 1080};
        monitor.work_area = desktop::work_area_for_taskbar(monitor.bounds, c.taskbar);
        EXPECT_EQ(desktop::taskbar_edge(monitor), c.taskbar);
        const auto icon = desktop::notification_icon_rect(monitor);
        const RectF area{static_cast<double>(monitor.work_area.x), static_cast<double>(monitor.work_area.y),
                         static_cast<double>(monitor.work_area.width), static_cast<double>(monitor.work_area.height)};
        const RectF anchor{static_cast<double>(icon.x), static_cast<double>(icon.y), 24, 24};
        auto at = place_panel_in_work_area(area, anchor, 340, 503);
        EXPECT_DOUBLE_EQ(at.x, c.want.x);
        EXPECT_DOUBLE_EQ(at.y, c.want.y);
    }
}

TEST(PlacePanel, ScaledAnchorAndNarrowArea) {
    // Icon at physical x 1800, width 24, on a monitor of scale 1.5: anchor
    // logical x 1200, width 16, centre 1208, so x = 1038.
    auto at = place_panel_in_work_area({0, 0, 2560 / 1.5, 693}, {1200, 720, 16, 16}, 340, 503);
    EXPECT_DOUBLE_EQ(at.x, 1038);
    EXPECT_DOUBLE_EQ(at.y, 693 - 503 - 8);
    // A work area narrower than the panel plus 16: the left bound wins.
    at = place_panel_in_work_area({100, 0, 300, 1000}, {200, 0, 24, 24}, 340, 503);
    EXPECT_DOUBLE_EQ(at.x, 108);
}

TEST(NotesPosition, GoesLeftOfAnOverlappingPanel) {
    const RectF area{0, 0, 1920, 1040};
    auto at = notes_position_in(area, std::pair{1560.0, 1900.0});
    EXPECT_DOUBLE_EQ(at.x, 1236);
    EXPECT_DOUBLE_EQ(at.y, 24);
    EXPECT_DOUBLE_EQ(notes_position_in(area, std::pair{100.0, 440.0}).x, 1596);
    EXPECT_DOUBLE_EQ(notes_position_in(area, std::nullopt).x, 1596);
    // A narrow area: the left move is raised back to the margin.
    EXPECT_DOUBLE_EQ(notes_position_in({0, 0, 600, 800}, std::pair{200.0, 540.0}).x, 24);
}

// An application on two monitors: the primary 1920 x 1080 at `primary_scale`
// and, to its right, 2560 x 1440 at scale 1.5 with a 2560 x 1400 work area.
class PlacementWithApp : public testing::Test {
protected:
    void start(double primary_scale) {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        auto scenario = desktop::Scenario::builtin();
        scenario.monitors[0].bounds = {0, 0, 1920, 1080};
        scenario.monitors[0].work_area = {0, 0, 1920, 1040};
        scenario.monitors[0].scale = primary_scale;
        desktop::Monitor second = scenario.monitors[0];
        second.device_name = "\\\\.\\DISPLAY2";
        second.primary = false;
        second.bounds = {1920, 0, 2560, 1440};
        second.work_area = {1920, 0, 2560, 1400};
        second.scale = 1.5;
        scenario.monitors.push_back(second);
        fw::Context context = fw::test::test_context();
        fw::WindowConfig main;
        main.label = "main";
        main.width = 340;
        main.height = 503;
        main.visible = false;
        context.windows.push_back(main);
        fw::Builder builder;
        builder.desktop(std::make_shared<desktop::Desktop>(scenario));
        auto app = builder.build(std::move(context));
        ASSERT_TRUE(app);
        loop_.emplace(std::move(*app));
    }
    fw::AppHandle& handle() { return loop_->handle(); }
    fw::Window main() { return CHECKED_VALUE(handle().get_window("main")); }

    zolmi::test::TempDir dir_;
    std::optional<fw::test::LoopThread> loop_;
};

TEST_F(PlacementWithApp, ClampRectToMonitorPicksTheMonitorUnderTheCentre) {
    start(1.0);
    // Centre 1950, 850: inside the second monitor's logical bounds.
    auto at = clamp_rect_to_monitor(main(), {1800, 700, 300, 300});
    EXPECT_NEAR(at.x, 1800, 1e-9);
    EXPECT_NEAR(at.y, 1400 / 1.5 - 300 - 12, 1e-9);
    // Centre on no monitor: the primary's work area.
    at = clamp_rect_to_monitor(main(), {-5000, -5000, 300, 300});
    EXPECT_DOUBLE_EQ(at.x, 12);
    EXPECT_DOUBLE_EQ(at.y, 12);
    // With the primary at 1.5 (logical 0 to 1280), a centre exactly on the
    // second monitor's left bound (1280 logical) belongs to that monitor.
    loop_.reset();
    start(1.5);
    at = clamp_rect_to_monitor(main(), {1130, 100, 300, 300});
    EXPECT_NEAR(at.x, 1280 + 12, 1e-9);
}

TEST_F(PlacementWithApp, RectToLogicalUsesTheScaleUnderTheCentre) {
    for (double scale : {1.0, 1.25, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        loop_.reset();
        start(scale);
        expect_rect(rect_to_logical(main(), {100, 200, 400, 300}), {100 / scale, 200 / scale, 400 / scale, 300 / scale});
        // On the second monitor its own 1.5 counts.
        expect_rect(rect_to_logical(main(), {2100, 300, 300, 150}), {1400, 200, 200, 100});
        // On no monitor, the window's own scale.
        const double own = main().scale_factor().value_or(0);
        expect_rect(rect_to_logical(main(), {-9000, 0, 100, 100}), {-9000 / own, 0, 100 / own, 100 / own});
        auto size = logical_outer_size(main());
        ASSERT_TRUE(size);
        EXPECT_NEAR(size->first, 340, 0.5);
        EXPECT_NEAR(size->second, 503, 0.5);
    }
}

TEST_F(PlacementWithApp, PopoverHeightIsClampedToTheWorkArea) {
    start(1.0);
    struct Case {
        double asked;
        double applied;
    };
    // Work area 1040 high at scale 1: bound 760.
    for (const auto& c : {Case{400, 503}, Case{900, 760}, Case{612.4, 612}}) {
        auto applied = set_popover_height(handle(), c.asked);
        ASSERT_TRUE(applied) << applied.error().chain();
        EXPECT_EQ(*applied, c.applied);
        EXPECT_EQ(main().outer_size()->height, static_cast<std::uint32_t>(c.applied));
        EXPECT_EQ(main().outer_size()->width, 340u);
    }
    EXPECT_EQ(set_popover_height(handle(), std::nan("")).error().to_string(), "popover height must be a finite number");
    EXPECT_EQ(set_popover_height(handle(), INFINITY).error().to_string(), "popover height must be a finite number");
}

TEST_F(PlacementWithApp, TheExchangeGivesUpAfterItsLimitButTheWorkStillRuns) {
    start(1.0);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> ran;
    auto done = ran.get_future();
    auto status = run_on_main_thread_with_reply(
        handle(), "show cursor trail",
        [released, &ran](const fw::AppHandle&) -> core::Status {
            released.wait();
            ran.set_value();
            return core::fail("too late");
        },
        std::chrono::milliseconds(20));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "show cursor trail main-thread response failed: timed out waiting on channel");
    release.set_value();
    done.wait();

    // A reply in time comes back unchanged; on the main thread as well.
    auto reply = run_on_main_thread_with_reply(handle(), "x", [](const fw::AppHandle&) -> core::Status {
        return core::fail("closure error");
    });
    EXPECT_EQ(reply.error().to_string(), "closure error");
    auto inline_reply = handle().run_on_main_thread_and_wait<bool>([this]() -> core::Result<bool> {
        return static_cast<bool>(run_on_main_thread_with_reply(handle(), "y", [](const fw::AppHandle&) {
            return core::Status{};
        }));
    });
    ASSERT_TRUE(inline_reply);
    EXPECT_TRUE(*inline_reply);
}

}  // namespace
}  // namespace zolmi::shell
