#pragma once

// The application context: everything the framework needs before the
// application object is built. The program's configuration (the app_context
// library) fills it; the framework only reads it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/geometry.hpp"

namespace zolmi::platform::framework {

struct PackageInfo {
    std::string product_name;  // "Zolmi"
    std::string version;       // "1.1.82"
    std::string package_name;  // "zolmi-desktop"
    std::string description;
};

// A window's description: declared in the context or given to the builder.
struct WindowConfig {
    std::string label;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool create = true;  // created while the application starts (declared windows)
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool accept_first_mouse = false;
    bool content_protected = false;
    std::optional<std::array<std::uint8_t, 4>> background_color;  // red, green, blue, alpha
};

// One grant of the capability table: pages of the app's own front end
// (local) in windows whose label matches one of the patterns ("*" matches
// any run of characters).
struct Grant {
    bool local = true;
    std::vector<std::string> windows;
};

// Full command name ("plugin:<group>|<command>") to its grants.
using CapabilityTable = std::map<std::string, std::vector<Grant>>;

struct Context {
    std::string identifier;  // reverse-domain application identifier
    PackageInfo package;
    std::vector<WindowConfig> windows;  // declared windows, in creation order
    // Asset protocol scope: globs with "$APPDATA" and "$RESOURCE" standing for
    // the data and resource folders.
    std::vector<std::string> asset_scope;
    // Origins whose pages count as the app's own front end. The first one is
    // what the front-end bridge assumes when a call names no origin.
    std::vector<std::string> frontend_origins = {"http://zolmi.localhost"};
    std::vector<std::string> deep_link_schemes;
    nlohmann::json updater;  // endpoint(s) and public key, read by the updater plug-in
    CapabilityTable capabilities;
    std::optional<Image> default_window_icon;
};

}  // namespace zolmi::platform::framework
