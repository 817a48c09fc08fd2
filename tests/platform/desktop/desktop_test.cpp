#include "platform/desktop/desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::platform::desktop {
namespace {

TEST(Clipboard, SequenceRisesOnEveryChangeAndFormatsRegisterOnce) {
    Clipboard clipboard;
    auto start = clipboard.sequence_number();
    ASSERT_TRUE(clipboard.write_text("hello"));  // empty + set: two changes
    EXPECT_EQ(clipboard.sequence_number(), start + 2);
    clipboard.set_by_other_program({{kFormatDib, Bytes{1, 2, 3}}});
    EXPECT_EQ(clipboard.sequence_number(), start + 3);
    EXPECT_TRUE(clipboard.is_format_available(kFormatDib));
    EXPECT_FALSE(clipboard.is_format_available(kFormatUnicodeText));

    auto png = clipboard.register_format("PNG");
    auto again = clipboard.register_format("png");
    auto other = clipboard.register_format("Clipboard Viewer Ignore");
    ASSERT_TRUE(png && again && other);
    EXPECT_EQ(*png, *again);
    EXPECT_NE(*png, *other);
    EXPECT_GE(*png, kFirstRegisteredFormat);
    EXPECT_EQ(clipboard.format_name(*other), "Clipboard Viewer Ignore");
    // Reading changes nothing.
    auto before = clipboard.sequence_number();
    (void)clipboard.read_text();
    EXPECT_EQ(clipboard.sequence_number(), before);
}

TEST(Clipboard, OpenIsRefusedWhileAnotherProgramOrSessionHoldsIt) {
    Clipboard clipboard;
    clipboard.hold_by_other_program(true);
    auto refused = clipboard.open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the clipboard is held open by another program");
    EXPECT_FALSE(clipboard.write_text("x"));
    EXPECT_FALSE(clipboard.read_text());
    clipboard.hold_by_other_program(false);
    {
        auto session = clipboard.open();
        ASSERT_TRUE(session);
        EXPECT_FALSE(clipboard.open());  // one holder at a time
    }
    EXPECT_TRUE(clipboard.open());  // closed with the session
}

TEST(Clipboard, TextIsUtf16WithTerminator) {
    Clipboard clipboard;
    const std::string text = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";  // "Grüß 😀"
    ASSERT_TRUE(clipboard.write_text(text));
    auto session = clipboard.open();
    ASSERT_TRUE(session);
    auto bytes = session->data(kFormatUnicodeText);
    ASSERT_TRUE(bytes);
    // 7 UTF-16 units (the emoji is a surrogate pair) plus the zero unit.
    ASSERT_EQ(bytes->size(), 16u);
    EXPECT_EQ((*bytes)[0], 'G');
    EXPECT_EQ((*bytes)[14], 0);
    EXPECT_EQ((*bytes)[15], 0);
    session->close();
    EXPECT_EQ(CHECKED_VALUE(clipboard.read_text()), text);

    clipboard.set_by_other_program({{kFormatUnicodeText, Bytes{0x00, 0xD8, 'a', 0, 0, 0}}});  // lone surrogate
    EXPECT_FALSE(clipboard.read_text());
}

TEST(Desktop, BuiltinScenarioHasOnePrimaryMonitorWindowsAndDevices) {
    Desktop desktop;
    auto monitors = desktop.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].bounds, (Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[0].scale, 1.0);
    EXPECT_GE(desktop.windows().size(), 3u);
    auto devices = desktop.devices();
    for (std::string kind : {"microphone", "speaker", "camera"}) {
        EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.kind == kind; }))
            << kind;
    }
    auto build = desktop.registry_value(RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                        "CurrentBuildNumber");
    ASSERT_TRUE(build);
    EXPECT_EQ(std::get<std::string>(*build), "22631");
}

TEST(Desktop, MonitorsComeAndGoAtRunTime) {
    Desktop desktop;
    Monitor second;
    second.device_name = "\\\\.\\DISPLAY2";
    second.bounds = {1920, 0, 2560, 1440};
    second.work_area = {1920, 0, 2560, 1400};
    second.scale = 1.5;
    auto handle = desktop.add_monitor(second);
    EXPECT_EQ(desktop.monitors().size(), 2u);
    EXPECT_EQ(desktop.virtual_screen(), (Rect{0, 0, 4480, 1440}));
    EXPECT_EQ(desktop.monitor_from_point({1920, 10})->handle, handle);  // left edge belongs to it
    EXPECT_FALSE(desktop.monitor_from_point({1919, 1200}));
    EXPECT_EQ(desktop.primary_monitor()->device_name, "\\\\.\\DISPLAY1");
    ASSERT_TRUE(desktop.remove_monitor(handle));
    EXPECT_EQ(desktop.monitors().size(), 1u);
    EXPECT_FALSE(desktop.remove_monitor(handle));
    desktop.fail_monitor_enumeration(true);
    EXPECT_FALSE(desktop.enumerate_monitors());
}

TEST(Desktop, WindowsKeepZOrderForegroundAffinityAndRegion) {
    Desktop desktop(Scenario{});
    DesktopWindow a;
    a.title = "A";
    a.rect = {0, 0, 100, 100};
    DesktopWindow b = a;
    b.title = "B";
    auto ha = desktop.create_window(a);
    auto hb = desktop.create_window(b);
    EXPECT_EQ(desktop.windows().front().handle, hb);  // newest on top
    ASSERT_TRUE(desktop.bring_to_top(ha));
    EXPECT_EQ(desktop.windows().front().handle, ha);
    ASSERT_TRUE(desktop.set_topmost(hb, true));
    DesktopWindow c = a;
    c.title = "C";
    auto hc = desktop.create_window(c);
    auto order = desktop.windows();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].handle, hb);  // the topmost band stays above new windows
    EXPECT_EQ(order[1].handle, hc);

    EXPECT_TRUE(desktop.set_foreground_window(ha));
    EXPECT_EQ(desktop.foreground_window(), ha);
    ASSERT_TRUE(desktop.set_window_visible(hc, false));
    EXPECT_FALSE(desktop.set_foreground_window(hc));
    ASSERT_TRUE(desktop.destroy_window(ha));
    EXPECT_FALSE(desktop.foreground_window());
    EXPECT_FALSE(desktop.set_foreground_window(ha));

    ASSERT_TRUE(desktop.set_display_affinity(hb, DisplayAffinity::exclude_from_capture));
    EXPECT_EQ(CHECKED_VALUE(desktop.display_affinity(hb)), DisplayAffinity::exclude_from_capture);
    desktop.fail_display_affinity(hb, true);
    EXPECT_FALSE(desktop.set_display_affinity(hb, DisplayAffinity::none));
    EXPECT_EQ(CHECKED_VALUE(desktop.display_affinity(hb)), DisplayAffinity::exclude_from_capture);
    EXPECT_TRUE(desktop.set_display_affinity(hc, DisplayAffinity::none));  // only that window fails
    desktop.fail_display_affinity(0, true);
    EXPECT_FALSE(desktop.set_display_affinity(hc, DisplayAffinity::none));

    ASSERT_TRUE(desktop.set_window_region(hc, std::vector<Rect>{{0, 0, 10, 10}}));
    EXPECT_EQ(CHECKED_VALUE(desktop.window_region(hc))->size(), 1u);
    ASSERT_TRUE(desktop.minimize_window(hc));
    EXPECT_TRUE(desktop.window(hc)->minimized);
    ASSERT_TRUE(desktop.restore_window(hc));
    EXPECT_FALSE(desktop.window(hc)->minimized);
    EXPECT_FALSE(desktop.set_window_title(0xDEAD, "x"));
}

TEST(Desktop, PointerCanFailAndSyntheticInputIsJournaled) {
    Desktop desktop;
    desktop.set_cursor_position({10, 20});
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{10, 20}));
    desktop.fail_cursor_position(true);
    EXPECT_FALSE(desktop.cursor_position());

    std::vector<KeyInput> ctrl_v{{kVkControl, false}, {0x56, false}, {0x56, true}, {kVkControl, true}};
    EXPECT_EQ(desktop.send_input(ctrl_v), 4u);
    EXPECT_EQ(desktop.input_journal(), ctrl_v);
    EXPECT_FALSE(desktop.is_key_down(kVkControl));
    desktop.fail_send_input(true);
    EXPECT_EQ(desktop.send_input(ctrl_v), 0u);
    EXPECT_EQ(desktop.input_journal().size(), 4u);

    desktop.set_key_down(kVkLeftButton, true);
    EXPECT_TRUE(desktop.is_key_down(kVkLeftButton));
}

TEST(Desktop, ModifierKeysReadHeldUnderTheirGenericAndSidedCodes) {
    Desktop desktop;
    // The generic key alone acts as the left one.
    desktop.set_key_down(kVkControl, true);
    EXPECT_TRUE(desktop.is_key_down(0xA2));
    desktop.set_key_down(kVkControl, false);
    EXPECT_FALSE(desktop.is_key_down(0xA2));
    // Either side holds the generic key until both are up.
    desktop.set_key_down(0xA3, true);
    desktop.set_key_down(0xA0, true);
    auto keys = desktop.key_states();
    EXPECT_TRUE(keys[kVkControl] && keys[0x10] && !keys[0xA2] && !keys[0x12]);
    EXPECT_EQ(desktop.send_input({{0xA2, false}, {0xA3, true}}), 2u);
    EXPECT_TRUE(desktop.is_key_down(kVkControl));
    EXPECT_EQ(desktop.send_input({{0xA2, true}}), 1u);
    EXPECT_FALSE(desktop.is_key_down(kVkControl));
    desktop.set_key_down(0xA0, false);
    EXPECT_FALSE(desktop.is_key_down(0x10));
}

TEST(Desktop, ScreenReadsDrawWindowsAndChangeEveryFrame) {
    Scenario scenario = Scenario::builtin();
    scenario.windows.clear();
    DesktopWindow red;
    red.rect = {100, 100, 50, 40};
    red.colour = 0xFFFF0000;
    scenario.windows.push_back(red);
    Desktop desktop(scenario);
    auto handle = desktop.windows().front().handle;

    auto first = desktop.read_screen({90, 90, 20, 20});
    auto second = desktop.read_screen({90, 90, 20, 20});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->width, 20u);
    EXPECT_EQ(first->bgra.size(), 20u * 20u * 4u);
    EXPECT_NE(first->bgra, second->bgra);  // the background moves
    // Pixel (15, 15) of the region is (105, 105): inside the window, blue-green-red order.
    std::size_t i = (15 * 20 + 15) * 4;
    EXPECT_EQ(first->bgra[i], 0);
    EXPECT_EQ(first->bgra[i + 1], 0);
    EXPECT_EQ(first->bgra[i + 2], 255);
    EXPECT_EQ(first->bgra[i + 3], 255);
    // Outside every monitor the screen is black.
    auto outside = desktop.read_screen({-10, 0, 5, 5});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->bgra[0], 0);

    auto window = desktop.read_window(handle);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 50u);
    EXPECT_EQ(window->height, 40u);
    ASSERT_TRUE(desktop.minimize_window(handle));
    EXPECT_FALSE(desktop.read_window(handle));
    EXPECT_FALSE(desktop.read_screen({0, 0, 0, 10}));
}

// The colour at screen point x, y of a read of `region`, as 0xAARRGGBB.
std::uint32_t argb_at(const Bitmap& bitmap, const Rect& region, std::int32_t x, std::int32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y - region.y) * bitmap.width + (x - region.x)) * 4;
    return std::uint32_t{bitmap.bgra[i + 3]} << 24 | std::uint32_t{bitmap.bgra[i + 2]} << 16 |
           std::uint32_t{bitmap.bgra[i + 1]} << 8 | bitmap.bgra[i];
}

TEST(Desktop, ATransparentWindowShowsOnlyWhatItDrawsOverWhatLiesBeneath) {
    Scenario scenario = Scenario::builtin();
    scenario.windows.clear();
    // Drawn by the window's content: an opaque red square at 10, 10 (10 x 10)
    // and a half-transparent blue one at 30, 10, relative to the window.
    std::atomic<int> painted{0};
    DesktopWindow overlay;
    overlay.rect = {100, 100, 60, 40};
    overlay.colour = 0xFF6A4CFF;  // never drawn: the window is transparent
    overlay.transparent = true;
    overlay.painter = std::make_shared<const WindowPainter>([&painted](const Rect& window) {
        ++painted;
        EXPECT_EQ(window, (Rect{100, 100, 60, 40}));
        auto picture = std::make_shared<WindowPicture>();
        picture->area = {10, 10, 30, 10};
        picture->pixels.width = 30;
        picture->pixels.height = 10;
        picture->pixels.bgra.assign(30 * 10 * 4, 0);
        for (std::uint32_t y = 0; y < 10; ++y) {
            for (std::uint32_t x = 0; x < 30; ++x) {
                std::uint8_t* p = &picture->pixels.bgra[(y * 30 + x) * 4];
                if (x < 10) p[2] = p[3] = 255;  // red, opaque
                if (x >= 20) {                  // blue, half
                    p[0] = 255;
                    p[3] = 128;
                }
            }
        }
        return std::shared_ptr<const WindowPicture>(picture);
    });
    scenario.windows.push_back(overlay);
    DesktopWindow grey;
    grey.rect = {80, 80, 100, 45};  // under the overlay, but for its bottom rows
    grey.colour = 0xFF808080;
    scenario.windows.push_back(grey);
    Desktop desktop(scenario);

    const Rect region{90, 90, 80, 60};
    auto screen = CHECKED_VALUE(desktop.read_screen(region));
    auto again = CHECKED_VALUE(desktop.read_screen(region));
    EXPECT_EQ(argb_at(screen, region, 115, 115), 0xFFFF0000u);  // what the window drew
    EXPECT_EQ(argb_at(screen, region, 105, 105), 0xFF808080u);  // the grey window beneath
    EXPECT_EQ(argb_at(screen, region, 150, 105), 0xFF808080u);
    // Below the grey window the moving background shows through the overlay:
    // it changes from read to read as everywhere off the windows.
    EXPECT_NE(argb_at(screen, region, 105, 130), argb_at(again, region, 105, 130));
    EXPECT_EQ(argb_at(screen, region, 105, 130) & 0xFFFFFF00u, 0xFF204000u);
    // Half blue over grey.
    EXPECT_EQ(argb_at(screen, region, 135, 115), 0xFF4040C0u);
    EXPECT_GE(painted.load(), 2);

    // A one-pixel read (a screenshot of a point) sees the same composition.
    auto point = CHECKED_VALUE(desktop.read_screen({115, 115, 1, 1}));
    EXPECT_EQ(argb_at(point, {115, 115, 1, 1}, 115, 115), 0xFFFF0000u);

    // The window painted on its own: nothing where it draws nothing.
    auto handle = desktop.windows().front().handle;
    auto own = CHECKED_VALUE(desktop.read_window(handle));
    ASSERT_EQ(own.width, 60u);
    EXPECT_EQ(argb_at(own, {0, 0, 60, 40}, 15, 15), 0xFFFF0000u);
    EXPECT_EQ(argb_at(own, {0, 0, 60, 40}, 5, 5), 0u);

    // Hidden or excluded from capture, it adds nothing.
    ASSERT_TRUE(desktop.set_display_affinity(handle, DisplayAffinity::exclude_from_capture));
    EXPECT_EQ(argb_at(CHECKED_VALUE(desktop.read_screen(region)), region, 115, 115), 0xFF808080u);
}

TEST(Desktop, AnOpaqueWindowKeepsItsFillUnderItsContentAndAFailingPainterDrawsNothing) {
    Scenario scenario = Scenario::builtin();
    scenario.windows.clear();
    DesktopWindow window;
    window.rect = {0, 0, 20, 20};
    window.colour = 0xFF00FF00;
    window.painter = std::make_shared<const WindowPainter>(
        [](const Rect&) -> std::shared_ptr<const WindowPicture> { throw std::bad_alloc(); });
    scenario.windows.push_back(window);
    DesktopWindow wrong = window;  // a picture whose pixels do not match its area
    wrong.rect = {40, 0, 20, 20};
    wrong.painter = std::make_shared<const WindowPainter>([](const Rect&) {
        auto picture = std::make_shared<WindowPicture>();
        picture->area = {0, 0, 20, 20};
        picture->pixels.width = 20;
        picture->pixels.height = 20;
        return std::shared_ptr<const WindowPicture>(picture);
    });
    scenario.windows.push_back(wrong);
    Desktop desktop(scenario);
    const Rect region{0, 0, 60, 20};
    auto screen = CHECKED_VALUE(desktop.read_screen(region));
    EXPECT_EQ(argb_at(screen, region, 10, 10), 0xFF00FF00u);
    EXPECT_EQ(argb_at(screen, region, 50, 10), 0xFF00FF00u);
}

// The composition a screen read must show, written pixel by pixel as plainly
// as possible: the moving bands on the monitors, then each window bottom-up,
// its fill where its region holds, then what it draws blended over that.
Bitmap composed_pixel_by_pixel(const Desktop& desktop, const Rect& region, std::uint64_t counter) {
    Bitmap out;
    out.width = static_cast<std::uint32_t>(region.width);
    out.height = static_cast<std::uint32_t>(region.height);
    out.bgra.assign(static_cast<std::size_t>(region.width) * region.height * 4, 0);
    const auto monitors = desktop.monitors();
    auto windows = desktop.windows();
    std::reverse(windows.begin(), windows.end());
    std::vector<std::pair<const DesktopWindow*, std::shared_ptr<const WindowPicture>>> drawn;
    for (const auto& w : windows) {
        if (!w.visible || w.minimized || w.cloaked || w.affinity == DisplayAffinity::exclude_from_capture) continue;
        drawn.emplace_back(&w, w.painter && *w.painter ? (*w.painter)(w.rect) : nullptr);
    }
    for (std::int32_t sy = region.y; sy < region.bottom(); ++sy) {
        for (std::int32_t sx = region.x; sx < region.right(); ++sx) {
            std::uint8_t* p = &out.bgra[(static_cast<std::size_t>(sy - region.y) * region.width + (sx - region.x)) * 4];
            const auto put = [p](std::uint32_t argb) {
                for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(argb >> (8 * c));
            };
            for (const auto& m : monitors) {
                if (m.bounds.contains({sx, sy})) {
                    put(0xFF204000u | static_cast<std::uint32_t>((sx + sy + static_cast<std::int64_t>(counter)) & 0xFF));
                    break;
                }
            }
            for (const auto& [w, picture] : drawn) {
                if (!w->rect.contains({sx, sy})) continue;
                const Point local{sx - w->rect.x, sy - w->rect.y};
                if (w->region && std::none_of(w->region->begin(), w->region->end(),
                                              [&](const Rect& r) { return r.contains(local); })) {
                    continue;
                }
                if (!w->transparent) put(w->colour);
                if (!picture || !picture->area.contains(local)) continue;
                const std::uint8_t* s = &picture->pixels.bgra[(static_cast<std::size_t>(local.y - picture->area.y) *
                                                                   picture->area.width +
                                                               (local.x - picture->area.x)) *
                                                              4];
                const unsigned alpha = s[3], rest = 255 - alpha;
                if (alpha == 0) continue;
                for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((s[c] * alpha + p[c] * rest + 127) / 255);
                p[3] = static_cast<std::uint8_t>(alpha + (p[3] * rest + 127) / 255);
            }
        }
    }
    return out;
}

// A picture of `area` whose alpha runs through every value along each row
// (clear, half and opaque runs side by side) in a colour of its own.
std::shared_ptr<const WindowPicture> gradient_picture(const Rect& area, std::uint8_t blue) {
    auto picture = std::make_shared<WindowPicture>();
    picture->area = area;
    picture->pixels.width = static_cast<std::uint32_t>(area.width);
    picture->pixels.height = static_cast<std::uint32_t>(area.height);
    picture->pixels.bgra.resize(static_cast<std::size_t>(area.width) * area.height * 4);
    for (std::int32_t y = 0; y < area.height; ++y) {
        for (std::int32_t x = 0; x < area.width; ++x) {
            std::uint8_t* p = &picture->pixels.bgra[(static_cast<std::size_t>(y) * area.width + x) * 4];
            const int phase = (x + 3 * y) % 40;
            p[0] = blue;
            p[1] = static_cast<std::uint8_t>(x * 7);
            p[2] = static_cast<std::uint8_t>(y * 5);
            p[3] = phase < 10 ? 0 : phase < 20 ? 255 : static_cast<std::uint8_t>(phase * 6);
        }
    }
    return picture;
}

// Screen reads are drawn row by row over spans; every place where that could
// part from the plain pixel-by-pixel composition: monitor edges and the gap
// between monitors, a scaled monitor left of and above the primary, a window
// across a monitor edge and partly off every monitor, a region of
// overlapping rectangles, transparent windows over each other whose pictures
// reach past their windows, and a window excluded from capture.
TEST(Desktop, ScreenReadsComposeAsPixelByPixelAtEdgesScalesAndOverlaps) {
    Scenario scenario = Scenario::builtin();
    scenario.monitors.clear();
    scenario.windows.clear();
    Monitor primary;
    primary.bounds = {0, 0, 320, 200};
    primary.primary = true;
    Monitor scaled;  // left of and above the primary, a gap of 8 pixels to it
    scaled.bounds = {-248, -60, 240, 150};
    scaled.scale = 1.5;
    scenario.monitors = {primary, scaled};

    DesktopWindow excluded;  // on top, but never in a screen read
    excluded.rect = {0, 0, 320, 200};
    excluded.colour = 0xFFFFFFFF;
    excluded.affinity = DisplayAffinity::exclude_from_capture;
    DesktopWindow upper;  // transparent, its picture reaching past its left edge
    upper.rect = {40, 30, 90, 60};
    upper.transparent = true;
    upper.painter = std::make_shared<const WindowPainter>(
        [](const Rect&) { return gradient_picture({-10, 5, 120, 50}, 0x30); });
    DesktopWindow lower;  // transparent beneath it, with a region of overlapping rectangles
    lower.rect = {20, 20, 100, 80};
    lower.transparent = true;
    lower.region = std::vector<Rect>{{0, 0, 60, 40}, {30, 20, 60, 50}, {-5, 60, 20, 30}};
    lower.painter = std::make_shared<const WindowPainter>(
        [](const Rect&) { return gradient_picture({0, 0, 100, 80}, 0xC0); });
    DesktopWindow across;  // opaque, across the monitors' gap and beyond the top, with content
    across.rect = {-40, -80, 100, 130};
    across.colour = 0xFF1E90FF;
    across.painter = std::make_shared<const WindowPainter>(
        [](const Rect&) { return gradient_picture({10, 70, 50, 30}, 0x90); });
    DesktopWindow shaped;  // opaque, cut to two overlapping rectangles, past the right edge
    shaped.rect = {280, 150, 80, 80};
    shaped.colour = 0xFF2B6CB0;
    shaped.region = std::vector<Rect>{{0, 0, 50, 30}, {20, 10, 50, 50}};
    scenario.windows = {excluded, upper, lower, across, shaped};
    Desktop desktop(scenario);

    const Rect regions[] = {
        {-248, -80, 568, 260},  // the virtual screen's size, from above its top
        {-20, -10, 60, 40},     // the gap between the monitors and the window across it
        {100, 50, 40, 40},      // the two transparent windows over each other
        {300, 170, 20, 30},     // the shaped window at the primary's corner
        {-9, 89, 3, 3},         // a few pixels off every monitor
        {55, 66, 1, 1},         // one pixel
    };
    for (const Rect& region : regions) {
        SCOPED_TRACE(testing::Message() << region.x << ", " << region.y << " " << region.width << " x " << region.height);
        const std::uint64_t counter = desktop.frame_counter();
        auto screen = desktop.read_screen(region);
        ASSERT_TRUE(screen) << screen.error().chain();
        const Bitmap expected = composed_pixel_by_pixel(desktop, region, counter);
        ASSERT_EQ(screen->bgra.size(), expected.bgra.size());
        std::size_t differing = 0, first = 0;
        for (std::size_t i = 0; i < expected.bgra.size(); ++i) {
            if (screen->bgra[i] != expected.bgra[i] && differing++ == 0) first = i / 4;
        }
        EXPECT_EQ(differing, 0u) << "first at " << region.x + static_cast<std::int32_t>(first % region.width) << ", "
                                 << region.y + static_cast<std::int32_t>(first / region.width);
    }

    // A few pixels pinned by value, so the composition above is not only
    // checked against itself.
    const Rect all{-248, -60, 568, 260};
    const std::uint64_t counter = desktop.frame_counter();
    const auto screen = CHECKED_VALUE(desktop.read_screen(all));
    const auto band = [&](std::int32_t x, std::int32_t y) {
        return 0xFF204000u | static_cast<std::uint32_t>((x + y + static_cast<std::int64_t>(counter)) & 0xFF);
    };
    EXPECT_EQ(argb_at(screen, all, 319, 149), band(319, 149));  // the primary's last column
    EXPECT_EQ(argb_at(screen, all, -9, 80), band(-9, 80));      // the scaled monitor's last column
    EXPECT_EQ(argb_at(screen, all, -8, 100), 0u);               // in the gap, under no window
    EXPECT_EQ(argb_at(screen, all, -248, 89), band(-248, 89));  // the scaled monitor's first pixel of its last row
    EXPECT_EQ(argb_at(screen, all, -248, 90), 0u);              // below it
    EXPECT_EQ(argb_at(screen, all, -8, -30), 0xFF1E90FFu);      // the window over the gap
    EXPECT_EQ(argb_at(screen, all, 315, 155), 0xFF2B6CB0u);     // the shaped window's first rectangle
    EXPECT_EQ(argb_at(screen, all, 285, 195), band(285, 195));  // outside both of its rectangles
    EXPECT_EQ(argb_at(screen, all, 110, 100), band(110, 100));  // under the transparent windows, where neither draws
}

TEST(Desktop, ShellRecordsProgramsAndRecyclesIntoTrash) {
    zolmi::test::TempDir dir;
    Desktop desktop;
    desktop.set_trash_folder(dir / "trash");
    ASSERT_TRUE(desktop.start_program({"explorer.exe", "/select,C:\\a b\\c.mp4"}));
    ASSERT_EQ(desktop.started_programs().size(), 1u);
    EXPECT_EQ(desktop.started_programs()[0][1], "/select,C:\\a b\\c.mp4");

    std::ofstream(dir / "a.txt") << "x";
    std::filesystem::create_directories(dir / "folder" / "inner");
    ASSERT_TRUE(desktop.recycle(dir / "a.txt"));
    ASSERT_TRUE(desktop.recycle(dir / "folder"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "trash" / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "trash" / "folder" / "inner"));
    std::ofstream(dir / "a.txt") << "y";
    ASSERT_TRUE(desktop.recycle(dir / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "trash" / "a (1).txt"));

    EXPECT_FALSE(desktop.recycle(dir / "missing"));
    std::ofstream(dir / "b.txt") << "z";
    desktop.fail_recycle(true);
    EXPECT_FALSE(desktop.recycle(dir / "b.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "b.txt"));
}

TEST(Desktop, FreeDiskSpaceIsInjectedPerVolume) {
    zolmi::test::TempDir dir;
    Desktop desktop;
    EXPECT_TRUE(desktop.free_disk_space(dir.path()));  // the real file system
    desktop.set_free_disk_space(dir.path(), 4ULL << 30);
    desktop.set_free_disk_space(dir / "full", std::nullopt);
    EXPECT_EQ(CHECKED_VALUE(desktop.free_disk_space(dir / "recordings" / "x.mp4")), 4ULL << 30);
    EXPECT_FALSE(desktop.free_disk_space(dir / "full" / "x"));
}

// Writes take their bytes from an injected volume; the one that no longer
// fits fails as on a full disk and leaves the volume full.
TEST(Desktop, WritesFillAnInjectedVolume) {
    zolmi::test::TempDir dir;
    Desktop desktop;
    EXPECT_TRUE(desktop.claim_disk_space(dir / "x.mp4", 1ULL << 40));  // not injected: the file system decides
    desktop.set_free_disk_space(dir.path(), 1000);
    EXPECT_TRUE(desktop.claim_disk_space(dir / "x.mp4", 600));
    EXPECT_EQ(CHECKED_VALUE(desktop.free_disk_space(dir.path())), 400u);
    auto full = desktop.claim_disk_space(dir / "x.mp4", 401);
    ASSERT_FALSE(full);
    const auto* io = full.error().find<zolmi::core::IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, zolmi::core::IoErrorKind::StorageFull);
    EXPECT_EQ(CHECKED_VALUE(desktop.free_disk_space(dir.path())), 0u);
    EXPECT_FALSE(desktop.claim_disk_space(dir / "x.mp4", 1));
}

// The other applications' process ids in a scenario are made up; one that
// happens to equal the program's real id must still belong to another
// program, or the window listing and the clipboard watcher would take that
// window for the program's own.
TEST(Desktop, AScenarioWindowWithTheProgramsRealProcessIdIsStillAnotherPrograms) {
    Scenario scenario = Scenario::builtin();
    ASSERT_FALSE(scenario.windows.empty());
    const auto real = static_cast<std::uint32_t>(::getpid());
    scenario.windows[0].process_id = real;
    Desktop desktop(scenario);
    EXPECT_NE(desktop.process_id(), real);
    EXPECT_EQ(desktop.windows()[0].process_id, real);
    DesktopWindow own;
    own.title = "panel";
    own.rect = {0, 0, 10, 10};
    const auto handle = desktop.create_window(own);
    EXPECT_EQ(CHECKED_VALUE(desktop.window(handle)).process_id, desktop.process_id());
    // Without a collision the program keeps its real id.
    EXPECT_EQ(Desktop(Scenario::builtin()).process_id(), real);
}

TEST(Desktop, ScenarioFileOverridesTheDefaults) {
    zolmi::test::TempDir dir;
    std::ofstream(dir / "s.json") << R"({
      "monitors": [{"device_name": "\\\\.\\DISPLAY7", "x": 0, "y": 0, "width": 2560, "height": 1440, "scale": 1.25},
                   {"device_name": "\\\\.\\DISPLAY8", "x": 2560, "y": 0, "width": 1920, "height": 1080, "primary": true}],
      "windows": [{"title": "Top", "app_name": "a.exe", "process_id": 7, "x": 1, "y": 2, "width": 30, "height": 40,
                   "colour": "#00ff00"},
                  {"title": "Tool", "ex_style": 128, "width": 10, "height": 10, "cloaked": true}],
      "foreground": 1,
      "cursor": {"x": 5, "y": 6},
      "registry": [{"root": "HKLM", "key": "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                    "name": "CurrentBuildNumber", "string": "19045"},
                   {"root": "HKCU", "key": "K", "name": "D", "dword": 3}],
      "system": {"session_id": null, "remote_session": true},
      "taken_hotkeys": [{"modifiers": 9, "key": "KeyR"}]
    })";
    auto scenario = load_scenario(dir / "s.json");
    ASSERT_TRUE(scenario) << scenario.error().chain();
    Desktop desktop(*scenario);
    EXPECT_EQ(desktop.monitors().size(), 2u);
    EXPECT_EQ(desktop.primary_monitor()->device_name, "\\\\.\\DISPLAY8");
    auto windows = desktop.windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].title, "Top");
    EXPECT_EQ(windows[0].colour, 0xFF00FF00u);
    EXPECT_EQ(windows[1].ex_style, kExStyleToolWindow);
    EXPECT_TRUE(windows[1].cloaked);
    EXPECT_EQ(desktop.foreground_window(), windows[1].handle);
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{5, 6}));
    EXPECT_EQ(std::get<std::string>(*desktop.registry_value(
                  RegistryRoot::local_machine, "software\\microsoft\\windows nt\\currentversion", "CurrentBuildNumber")),
              "19045");
    EXPECT_EQ(std::get<std::uint32_t>(CHECKED_VALUE(desktop.registry_value(RegistryRoot::current_user, "K", "D"))), 3u);
    EXPECT_FALSE(desktop.system().session_id);
    EXPECT_TRUE(desktop.system().remote_session);
    EXPECT_TRUE(desktop.hotkey_taken({9, "KeyR"}));

    std::ofstream(dir / "bad.json") << R"({"monitors": [{"width": "wide"}]})";
    auto bad = load_scenario(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().chain().find("invalid desktop scenario"), std::string::npos);
    EXPECT_FALSE(load_scenario(dir / "missing.json"));
}

TEST(Desktop, ConcurrentUseIsSafe) {
    Desktop desktop;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                DesktopWindow w;
                w.rect = {t, i, 10, 10};
                auto h = desktop.create_window(w);
                (void)desktop.clipboard().write_text("x");
                desktop.set_cursor_position({i, t});
                (void)desktop.destroy_window(h);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(desktop.windows().size(), 3u);
}

}  // namespace
}  // namespace zolmi::platform::desktop

namespace zolmi::platform::desktop {
namespace {

TEST(Desktop, ScriptedInputTakesEffectAsTheClockMoves) {
    zolmi::test::ManualClock clock;
    Desktop desktop;
    desktop.set_cursor_position({0, 0});
    using std::chrono::milliseconds;
    desktop.script_input({{milliseconds(32), Point{20, 20}, {}},
                          {milliseconds(16), Point{10, 10}, {{kVkLeftButton, true}}},
                          {milliseconds(48), std::nullopt, {{kVkLeftButton, false}}}},
                         clock);
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{0, 0}));
    clock.advance(milliseconds(16));
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{10, 10}));
    EXPECT_TRUE(desktop.is_key_down(kVkLeftButton));
    clock.advance(milliseconds(40));
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{20, 20}));
    EXPECT_FALSE(desktop.is_key_down(kVkLeftButton));
}

}  // namespace
}  // namespace zolmi::platform::desktop
