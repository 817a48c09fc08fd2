/*
 * Turns compile-time tables and constants into the one value the framework is started from.
 * build_app_context drives it: each row of the window table is expanded by one function that adds
 * the settings all windows share, the fixed address and version texts are parsed, and the updater
 * settings, capabilities, drawn icon and the caller's assets are attached. The version parser
 * reports bad text as an error result, and build_app_context ends the process on it, so a
 * half-filled context never reaches the caller. The file's own tables are constant, so the
 * builders need no particular call order.
 */
#include "app_context/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app_context/capabilities.hpp"
#include "app_context/deployment.hpp"

namespace zolmi::app_context {

namespace framework = platform::framework;

namespace {

// Asset protocol: pages may read recordings and the studio backgrounds only.
const std::vector<std::string> kAssetScope = {
    "$APPDATA/recordings/**",
    "$APPDATA/local-recordings/**",
    "$RESOURCE/resources/native-studio/backgrounds/**",
    "$RESOURCE/native-studio/backgrounds/**",
};

const std::vector<std::string> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

// The columns in which the declared windows differ.
struct WindowRow {
    const char* label;
    const char* url;
    const char* title;
    double width;
    double height;
    // One value serves as both minimum width and minimum height; empty leaves both unset.
    std::optional<double> min_size;
    bool center;
    bool focus;
    bool focusable;
    bool always_on_top;
    bool skip_taskbar;
    bool shadow;
    bool accept_first_mouse;
};

// Rows are filled by position, so their order must follow the fields of WindowRow. The last seven
// values are all bool, and swapping two of them still compiles. Row order is also the order
// declared_windows returns.
const WindowRow kWindowRows[] = {
    // label, url, title, width, height, min size, centred, focused, focusable, on top, skip taskbar, shadow, first mouse
    {"main", "index.html", "Zolmi", 340, 503, {}, false, true, true, false, false, true, true},
    {"countdown", "index.html#countdown", "Zolmi Countdown", 240, 240, {}, true, false, true, true, true, false, false},
    {"share", "index.html#share", "Zolmi — Recording shared", 340, 170, {}, true, true, true, true, true, true, false},
    {"webcam", "index.html#webcam", "Zolmi — Webcam", 240, 240, 120, false, true, true, true, true, false, true},
    {"webcam-controls", "index.html#webcam-controls", "Zolmi — Webcam controls", 132, 52, {}, false, false, true, true,
     true, false, true},
    {"stop-controls", "index.html#stop-controls", "Zolmi — Recording controls", 56, 396, {}, false, false, true, true,
     true, false, true},
    {"recording-hint", "index.html#recording-hint", "Zolmi Recording Hint", 208, 144, {}, false, false, true, true,
     true, false, false},
    {"source-highlight", "index.html#source-highlight", "Zolmi — Source Highlight", 1, 1, {}, false, false, true,
     true, true, false, false},
    {"area-select", "index.html#area-select", "Zolmi — Select Area", 1, 1, {}, false, false, true, true, true, false,
     true},
    {"cursor-trail", "index.html#cursor-trail", "Zolmi — Annotation", 1, 1, {}, false, false, false, true, true, false,
     true},
};

framework::WindowConfig declared_window(const WindowRow& row) {
    framework::WindowConfig w;
    w.label = row.label;
    w.url = row.url;
    w.title = row.title;
    w.width = row.width;
    w.height = row.height;
    w.min_width = row.min_size;
    w.min_height = row.min_size;
    // Shared by every declared window: created hidden at start-up, frameless,
    // transparent, fixed size.
    w.create = true;
    w.visible = false;
    w.transparent = true;
    w.decorations = false;
    w.resizable = false;
    w.maximizable = true;
    w.minimizable = true;
    w.closable = true;
    w.content_protected = false;
    // All four bytes are zero, alpha included, to go with the transparent setting; an opaque
    // colour here would defeat it.
    w.background_color = std::array<std::uint8_t, 4>{0, 0, 0, 0};
    w.center = row.center;
    w.focus = row.focus;
    w.focusable = row.focusable;
    w.always_on_top = row.always_on_top;
    w.skip_taskbar = row.skip_taskbar;
    w.shadow = row.shadow;
    w.accept_first_mouse = row.accept_first_mouse;
    return w;
}

// Accepts digits only: empty text, signs, spaces and leading zeros are refused, though "0" itself
// passes. The output is written only on success.
bool parse_decimal(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; for 6 the
        // limit drops to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

[[noreturn]] void build_fault(std::string_view what, const core::Error& error) {
    std::fprintf(stderr, "%s\n", fmt::format("{}: {}", what, error.chain()).c_str());
    std::abort();
}

}  // namespace

core::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    std::string_view rest = text;
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
        if (i < 2 && dot == std::string_view::npos) return core::fail(fmt::format("invalid version \"{}\"", text));
        if (!parse_decimal(rest.substr(0, dot), *parts[i])) return core::fail(fmt::format("invalid version \"{}\"", text));
        // A dot at the very end leaves an empty rest, so "1.2." fails on its empty third part.
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return version;
}

std::vector<framework::WindowConfig> declared_windows() {
    std::vector<framework::WindowConfig> windows;
    for (const auto& row : kWindowRows) windows.push_back(declared_window(row));
    return windows;
}

std::string updater_endpoint(std::string_view origin) {
    // The format call halves doubled braces, so four are needed for two to survive: the query ends
    // in platform={{target}}-{{arch}}&format=zolmi-updater-v1.
    return core::join_origin_path(
        origin, fmt::format("/api/releases/latest?channel=stable&platform={{{{target}}}}-{{{{arch}}}}&format={}",
                            kUpdaterManifestFormat));
}

nlohmann::json updater_settings(std::string_view origin, std::string_view public_key) {
    // Pairs that start with a string become object members. The explicit array call keeps
    // "endpoints" a list although it holds one entry.
    return {{"endpoints", nlohmann::json::array({updater_endpoint(origin)})}, {"pubkey", public_key}};
}

framework::Image default_window_icon() {
    // A record dot on a transparent square.
    constexpr std::uint32_t kSide = 32;
    // The zero fill makes every pixel transparent, so the loop writes only those inside the dot.
    framework::Image icon{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4, 0)};
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            // Distances run from pixel centres to the middle of the square, which keeps the dot
            // symmetric: columns 15 and 16 lie at -0.5 and +0.5.
            double dx = x + 0.5 - kSide / 2.0, dy = y + 0.5 - kSide / 2.0;
            // Compares squares to avoid a root. In row 15, column 2 gives 182.5 against 182.25 and
            // is skipped, while column 3 gives 156.5 and is painted, so the dot is 26 pixels wide
            // there.
            if (dx * dx + dy * dy > 13.5 * 13.5) continue;
            std::uint8_t* px = &icon.rgba[(y * kSide + x) * 4];
            px[0] = 0xff;
            px[1] = 0x4d;
            px[2] = 0x29;
            px[3] = 0xff;
        }
    }
    return icon;
}

AppContext build_app_context(EmbeddedAssets assets) {
    AppContext context;
    auto& fw = context.framework;

    fw.identifier = std::string(kIdentifier);
    fw.windows = declared_windows();
    fw.asset_scope = kAssetScope;

    auto dev_server = core::parse_url(kDevServerUrl);
    if (!dev_server) build_fault("development server address", dev_server.error());
    context.dev_server = std::move(*dev_server);
    context.frontend_dist = std::string(kFrontendDist);
    context.bundle_icons = kBundleIcons;

    fw.deep_link_schemes = {std::string(kDeepLinkScheme)};
    fw.updater = updater_settings(service_origin_setting(), updater_public_key_setting());

    // The parsed numbers and the package's version text come from the same constant, so the two
    // cannot disagree.
    auto version = parse_semantic_version(kVersion);
    if (!version) build_fault("application version", version.error());
    context.version = *version;
    fw.package = {std::string(kProductName), std::string(kVersion), std::string(kPackageName),
                  std::string(kDescription)};

    fw.capabilities = capability_table();

    // The map was taken by value, so a caller that moves it in hands over the embedded files
    // without copying them.
    context.assets = std::move(assets);
    fw.default_window_icon = default_window_icon();
    return context;
}

}  // namespace zolmi::app_context
