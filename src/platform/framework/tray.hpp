#pragma once

// Tray icons and their menus. Tests and the front-end bridge read a tray's
// current state and click its items or its icon like a person would; the
// handlers run on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "platform/framework/geometry.hpp"

namespace zolmi::platform::framework {

struct AppState;
struct TrayState;
class AppHandle;

// A text item (id, text, enabled; no accelerator) or the predefined
// separator, which may stand in a menu more than once.
struct MenuEntry {
    bool separator = false;
    std::string id;
    std::string text;
    bool enabled = true;

    static MenuEntry item(std::string id, std::string text, bool enabled = true) {
        return MenuEntry{false, std::move(id), std::move(text), enabled};
    }
    static MenuEntry make_separator() { return MenuEntry{true, {}, {}, true}; }
};

class Menu {
public:
    Menu() = default;
    // Fails on an item without an id or an id used twice (separators may
    // repeat).
    static core::Result<Menu> with_items(std::vector<MenuEntry> items);
    const std::vector<MenuEntry>& items() const { return items_; }

private:
    std::vector<MenuEntry> items_;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
    PhysicalPosition position;       // the pointer
    PhysicalPosition rect_position;  // the icon's rectangle on the screen
    PhysicalSize rect_size;
};

struct TraySnapshot {
    std::string id;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::optional<Image> icon;
    std::optional<Menu> menu;
    bool show_menu_on_left_click = true;
};

class TrayIcon {
public:
    TrayIcon(std::shared_ptr<AppState> app, std::shared_ptr<TrayState> state)
        : app_(std::move(app)), state_(std::move(state)) {}

    const std::string& id() const;
    core::Status set_menu(std::optional<Menu> menu) const;
    core::Status set_tooltip(std::optional<std::string> tooltip) const;
    // An image that is not a valid RGBA picture removes the icon.
    core::Status set_icon(std::optional<Image> icon) const;
    core::Status set_title(std::optional<std::string> title) const;
    TraySnapshot snapshot() const;

    // A person picks a menu item: delivered to the menu handler on the main
    // thread. Fails for an unknown or disabled item (no event then).
    core::Status click_menu_item(std::string_view item_id) const;
    // A person acts on the icon: delivered to the icon handler on the main thread.
    core::Status send_icon_event(const TrayIconEvent& event) const;

private:
    std::shared_ptr<AppState> app_;
    std::shared_ptr<TrayState> state_;
};

using TrayMenuHandler = std::function<void(AppHandle&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(AppHandle&, TrayIcon&, const TrayIconEvent&)>;

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
    // An image that cannot be turned into an icon builds the tray without one.
    TrayIconBuilder& icon(Image image);
    TrayIconBuilder& tooltip(std::string text);
    TrayIconBuilder& title(std::string text);
    TrayIconBuilder& menu(Menu menu);
    TrayIconBuilder& show_menu_on_left_click(bool show);
    TrayIconBuilder& on_menu_event(TrayMenuHandler handler);
    TrayIconBuilder& on_tray_icon_event(TrayIconHandler handler);
    // Fails when a tray with the id exists.
    core::Result<TrayIcon> build(const AppHandle& app) const;

private:
    std::string id_;
    std::optional<Image> icon_;
    std::optional<std::string> tooltip_;
    std::optional<std::string> title_;
    std::optional<Menu> menu_;
    bool show_menu_on_left_click_ = true;
    TrayMenuHandler on_menu_;
    TrayIconHandler on_icon_;
};

}  // namespace zolmi::platform::framework
