/*
 * Keeps each tray icon as a shared state of one snapshot and two handlers: the builder fills it
 * and registers it with the application, and TrayIcon handles read or change it afterwards.
 * Setters replace one part of the snapshot under the state's mutex, and readers get a copy of the
 * whole. Clicks and icon events copy the handler under that mutex, release it and post the call to
 * the application's loop, so a handler may itself change the tray.
 */
#include "platform/framework/tray.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/framework/detail/app_state.hpp"

namespace zolmi::platform::framework {

// All entries are checked before they are moved into the menu, so a failure leaves no half-built
// menu. Ids are compared exactly: "open" and "Open" can stand together, a second "open" fails.
core::Result<Menu> Menu::with_items(std::vector<MenuEntry> items) {
    std::set<std::string> ids;
    for (const auto& entry : items) {
        const auto* item = &entry;
        if (item->separator) continue;
        if (item->id.empty()) return core::fail("a menu item needs an id");
        if (!ids.insert(item->id).second) return core::fail(fmt::format("menu item id `{}` used twice", item->id));
    }
    Menu menu;
    menu.items_ = std::move(items);
    return menu;
}

// Returns a reference without locking; this works because build() sets the id before the state is
// shared and no setter here changes it.
const std::string& TrayIcon::id() const { return state_->snapshot.id; }

core::Status TrayIcon::set_menu(std::optional<Menu> menu) const {
    std::lock_guard lock(state_->mutex);
    state_->snapshot.menu = std::move(menu);
    return {};
}

core::Status TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
    std::lock_guard lock(state_->mutex);
    state_->snapshot.tooltip = std::move(tooltip);
    return {};
}

core::Status TrayIcon::set_icon(std::optional<Image> icon) const {
    std::lock_guard lock(state_->mutex);
    if (icon && !icon->valid()) icon.reset();
    state_->snapshot.icon = std::move(icon);
    return {};
}

core::Status TrayIcon::set_title(std::optional<std::string> title) const {
    std::lock_guard lock(state_->mutex);
    state_->snapshot.title = std::move(title);
    return {};
}

TraySnapshot TrayIcon::snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->snapshot;
}

core::Status TrayIcon::click_menu_item(std::string_view item_id) const {
    TrayMenuHandler handler;
    {
        std::lock_guard lock(state_->mutex);
        const MenuEntry* found = nullptr;
        if (state_->snapshot.menu) {
            for (const auto& entry : state_->snapshot.menu->items()) {
                if (!entry.separator && entry.id == item_id) found = &entry;
            }
        }
        if (found == nullptr) return core::fail(fmt::format("the tray menu has no item `{}`", item_id));
        if (!found->enabled) return core::fail(fmt::format("the tray menu item `{}` is disabled", item_id));
        // The handler is copied out so it can be called without the lock. `found` points into the
        // locked menu and must not be used after this block.
        handler = state_->on_menu;
    }
    if (!handler) return {};
    auto app = app_;
    // The id is copied because `item_id` may no longer exist when the loop runs the task. The
    // returned status covers the posting, not what the handler does.
    return app->loop.post([app, handler, id = std::string(item_id)] {
        AppHandle handle(app);
        handler(handle, id);
    });
}

core::Status TrayIcon::send_icon_event(const TrayIconEvent& event) const {
    TrayIconHandler handler;
    {
        std::lock_guard lock(state_->mutex);
        handler = state_->on_icon;
    }
    if (!handler) return {};
    auto app = app_;
    // Holding the state in the task keeps the tray's data alive until the event is delivered, even
    // if the caller drops its handle.
    auto state = state_;
    return app->loop.post([app, state, handler, event] {
        AppHandle handle(app);
        TrayIcon tray(app, state);
        handler(handle, tray, event);
    });
}

TrayIconBuilder& TrayIconBuilder::icon(Image image) {
    icon_ = std::move(image);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::title(std::string text) {
    title_ = std::move(text);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
    menu_ = std::move(menu);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool show) {
    show_menu_on_left_click_ = show;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(TrayMenuHandler handler) {
    on_menu_ = std::move(handler);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconHandler handler) {
    on_icon_ = std::move(handler);
    return *this;
}

core::Result<TrayIcon> TrayIconBuilder::build(const AppHandle& app) const {
    auto state = std::make_shared<TrayState>();
    state->snapshot.id = id_;
    // An image that cannot become an icon leaves the tray without one.
    if (icon_ && icon_->valid()) state->snapshot.icon = icon_;
    state->snapshot.tooltip = tooltip_;
    state->snapshot.title = title_;
    state->snapshot.menu = menu_;
    state->snapshot.show_menu_on_left_click = show_menu_on_left_click_;
    state->on_menu = on_menu_;
    state->on_icon = on_icon_;
    auto app_state = app.internal();
    {
        // The search for the id and the registration share one lock, so two builds with the same
        // id cannot both succeed.
        std::lock_guard lock(app_state->mutex);
        for (const auto& tray : app_state->trays) {
            if (tray->snapshot.id == id_) return core::fail(fmt::format("a tray icon with id `{}` already exists", id_));
        }
        app_state->trays.push_back(state);
    }
    return TrayIcon(app_state, state);
}

}  // namespace zolmi::platform::framework
