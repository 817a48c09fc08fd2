/*
 * Builds one tray icon on a running application, replaces its menu twice and sends clicks to it
 * from the test thread. Accepted clicks come back through the callbacks given to the builder, and
 * the menu callback must run on the application's main thread. The callbacks and the test share a
 * few variables under one mutex, and the test polls until the expected events have arrived.
 */
#include "platform/framework/tray.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::platform::framework {
namespace {

using test::eventually;

// The signed-in and signed-out menus differ in their first entry alone, so replacing one by the
// other shows whether the old id stops working.
Menu idle_menu(bool signed_in) {
    std::vector<MenuEntry> items;
    auto separator = MenuEntry::make_separator();
    items.push_back(signed_in ? MenuEntry::item("start_record", "Start Recording")
                              : MenuEntry::item("sign_in", "Sign in to Zolmi\u2026"));
    items.push_back(separator);
    items.push_back(MenuEntry::item("open_window", "Open Zolmi"));
    items.push_back(separator);
    items.push_back(MenuEntry::item("quit", "Quit Zolmi"));
    return CHECKED_VALUE(Menu::with_items(items));
}

TEST(Tray, MenuIsRebuiltAndClickedOnTheMainThread) {
    auto built = Builder().build(test::test_context());
    ASSERT_TRUE(built);
    test::LoopThread loop(std::move(*built));
    auto app = loop.handle();

    std::mutex mutex;
    std::vector<std::string> clicks;
    std::vector<TrayIconEvent::Kind> icon_events;
    std::thread::id handler_thread;
    // At four bytes a pixel, 32 by 32 needs 4096 bytes, so 10 cannot fill the image.
    Image broken{32, 32, std::vector<std::uint8_t>(10)};
    auto tray = TrayIconBuilder("zolmi-tray")
                    .icon(broken)  // cannot become an icon: built without one, no error
                    .tooltip("Zolmi")
                    .menu(idle_menu(false))
                    .show_menu_on_left_click(false)
                    .on_menu_event([&](AppHandle&, const std::string& id) {
                        std::lock_guard lock(mutex);
                        clicks.push_back(id);
                        handler_thread = std::this_thread::get_id();
                    })
                    .on_tray_icon_event([&](AppHandle&, TrayIcon&, const TrayIconEvent& event) {
                        std::lock_guard lock(mutex);
                        icon_events.push_back(event.kind);
                    })
                    .build(app);
    ASSERT_TRUE(tray) << tray.error().chain();
    // The id is taken while the first tray exists, so a second build with it fails.
    EXPECT_FALSE(TrayIconBuilder("zolmi-tray").build(app));
    auto state = tray->snapshot();
    EXPECT_FALSE(state.icon);
    EXPECT_EQ(state.tooltip, "Zolmi");
    EXPECT_FALSE(state.show_menu_on_left_click);
    EXPECT_EQ(state.menu->items()[0].id, "sign_in");

    // Rebuilt after signing in: the old item is gone.
    ASSERT_TRUE(tray->set_menu(idle_menu(true)));
    EXPECT_FALSE(tray->click_menu_item("sign_in"));
    ASSERT_TRUE(tray->click_menu_item("start_record"));
    ASSERT_TRUE(tray->click_menu_item("quit"));

    auto separator = MenuEntry::make_separator();
    std::vector<MenuEntry> recording{MenuEntry::item("stopping", "Stopping\u2026", false), separator, separator,
                                     MenuEntry::item("quit", "Quit Zolmi")};
    auto menu = Menu::with_items(recording);
    ASSERT_TRUE(menu);  // one separator may stand twice
    ASSERT_TRUE(tray->set_menu(*menu));
    // Refused clicks return an error and never reach the handler, which is why the wait below
    // expects two clicks and not four.
    auto disabled = tray->click_menu_item("stopping");
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().to_string(), "the tray menu item `stopping` is disabled");

    TrayIconEvent click;
    click.kind = TrayIconEvent::Kind::Click;
    ASSERT_TRUE(tray->send_icon_event(click));
    Image dot{18, 18, std::vector<std::uint8_t>(18 * 18 * 4, 255)};
    ASSERT_TRUE(tray->set_icon(dot));
    EXPECT_EQ(tray->snapshot().icon->width, 18u);
    EXPECT_EQ(app.tray_by_id("zolmi-tray")->snapshot().tooltip, "Zolmi");

    // The lock is taken afresh for each poll, so the callbacks can get the mutex between polls.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return clicks.size() == 2 && icon_events.size() == 1;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(clicks, (std::vector<std::string>{"start_record", "quit"}));
    EXPECT_EQ(handler_thread, loop.main_id());
    // Two items may not share an id, although a separator may repeat.
    EXPECT_FALSE(Menu::with_items({MenuEntry::item("a", "A"), MenuEntry::item("a", "B")}));
}

}  // namespace
}  // namespace zolmi::platform::framework
