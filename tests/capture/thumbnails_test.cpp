// Small pictures of displays and windows for the source picker.

#include <gtest/gtest.h>

#include "capture/capture_target.hpp"
#include "capture/thumbnails.hpp"
#include "core/encoding.hpp"
#include "core/image.hpp"
#include "support/checked.hpp"

namespace zolmi::capture {
namespace {

using platform::desktop::Desktop;
using platform::desktop::DesktopWindow;
using platform::desktop::Scenario;

constexpr std::string_view kPrefix = "data:image/png;base64,";

// An empty thumbnail gives a default image and records no failure here, so the caller's size
// checks have to catch it. The checks are EXPECT because gtest's ASSERT macros return without a
// value, which this return type does not allow.
core::RgbaImage decode(const std::optional<std::string>& thumbnail) {
    if (!thumbnail) return {};
    EXPECT_EQ(CHECKED_VALUE(thumbnail).substr(0, kPrefix.size()), kPrefix);
    auto bytes = core::base64_decode(thumbnail->substr(kPrefix.size()));
    auto image = core::decode_png(CHECKED_VALUE(bytes));
    EXPECT_TRUE(image.has_value());
    return image ? *image : core::RgbaImage{};
}

TEST(Thumbnails, SizesKeepTheAspectAndNeverReachZero) {
    struct Case {
        std::uint32_t width, height, out_width, out_height;
    };
    // The longer side is capped at 256 and the other follows: 1080 * 256 / 1920 = 144. For 3000 x
    // 1 the short side would come to 0.085, so it is held at 1. Pictures within the cap, such as
    // 100 x 50, are not enlarged.
    for (const auto& c : std::vector<Case>{{1920, 1080, 256, 144}, {100, 50, 100, 50}, {3000, 1, 256, 1},
                                           {1, 3000, 1, 256}, {256, 256, 256, 256}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(c.width) * c.height * 4, 0);
        for (std::size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = 0x30;      // blue
            bgra[i + 2] = 0xC0;  // red
            bgra[i + 3] = 0;     // carries nothing: the picture is opaque
        }
        auto image = decode(thumbnail_to_png(bgra, c.width, c.height));
        EXPECT_EQ(image.width, c.out_width);
        EXPECT_EQ(image.height, c.out_height);
        ASSERT_GE(image.pixels.size(), 4u);
        EXPECT_EQ(image.pixels[0], 0xC0);  // red first: the bytes were swapped
        EXPECT_EQ(image.pixels[2], 0x30);
        EXPECT_EQ(image.pixels[3], 255);
    }
    // A 4 x 4 picture needs 64 bytes, so 10 must give no thumbnail.
    std::vector<std::uint8_t> short_pixels(10);
    EXPECT_FALSE(thumbnail_to_png(short_pixels, 4, 4));
}

TEST(Thumbnails, WindowPaintsItselfAndAMinimisedWindowHasNone) {
    Scenario s = Scenario::builtin();
    s.windows.clear();
    Desktop desktop(s);
    DesktopWindow covered;
    covered.rect = {100, 100, 400, 200};
    covered.colour = 0xFF112233;
    auto handle = desktop.create_window(covered);
    DesktopWindow above;
    above.rect = {0, 0, 1920, 1080};
    (void)desktop.create_window(above);
    // The second window spans the whole area of the first, so a copy taken from the screen would
    // show the wrong one. 400 x 200 scales to 256 x 128.
    auto image = decode(window_thumbnail(desktop, handle));
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 128u);
    EXPECT_EQ(image.pixels[0], 0x11);  // its own colour, not the window above
    ASSERT_TRUE(desktop.minimize_window(handle));
    EXPECT_FALSE(window_thumbnail(desktop, handle));
    EXPECT_FALSE(window_thumbnail(desktop, 0xDEAD));
}

TEST(Thumbnails, DisplayCopiesTheScreenAndAnOldWindowIdHasNone) {
    Desktop desktop;
    DisplayRegistry displays;
    WindowRegistry windows;
    // Listing fills the registries that the lookups below use to turn an id back into a display or
    // window, so it has to run first.
    auto listing = enumerate_capture_sources(desktop, displays, windows);
    ASSERT_FALSE(listing.displays.empty());
    auto image = decode(display_thumbnail(desktop, displays, listing.displays[0].id));
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 144u);
    EXPECT_FALSE(display_thumbnail(desktop, displays, 77));

    const std::uint32_t last_id = listing.windows.back().id;
    ASSERT_TRUE(resolve_window_handle(windows, last_id));
    // The id still resolved just before, so the empty result below comes from hiding the window
    // and listing again, not from an id that was bad from the start.
    ASSERT_TRUE(desktop.set_window_visible(CHECKED_VALUE(resolve_window_handle(windows, last_id)), false));
    (void)enumerate_capture_sources(desktop, displays, windows);
    EXPECT_FALSE(resolve_window_handle(windows, last_id));  // so the command answers null
}

}  // namespace
}  // namespace zolmi::capture
