#pragma once

// The application context: the product's identity, the ten declared windows,
// the asset scope, the plug-in settings and the capability table, fixed for
// the life of the process. Built once at start-up, off the main thread, and
// handed to the framework's application builder:
//
//     auto context = app_context::build_app_context(std::move(assets));
//     auto app = builder.build(std::move(context.framework));

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/url.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/geometry.hpp"

namespace zolmi::app_context {

inline constexpr std::string_view kProductName = "Zolmi";
inline constexpr std::string_view kVersion = "1.1.82";
inline constexpr std::string_view kIdentifier = "com.zolmi.desktopapp";
inline constexpr std::string_view kPackageName = "zolmi-desktop";
inline constexpr std::string_view kDescription = "Zolmi screen recorder — cross-platform desktop app";
// The URL scheme of the program's links.
inline constexpr std::string_view kDeepLinkScheme = "zolmi";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";
// Names the manifest format the updater plug-in reads.
inline constexpr std::string_view kUpdaterManifestFormat = "zolmi-updater-v1";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};

// "1.1.82": three dot-separated decimal numbers without leading zeros.
core::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The front end's embedded files: path ("/index.html", "/assets/...") to
// compressed content.
using EmbeddedAssets = std::map<std::string, std::vector<std::uint8_t>>;

struct AppContext {
    // What the application builder takes: identity, package information,
    // windows, asset scope, deep-link and updater settings, capability table,
    // default window icon.
    platform::framework::Context framework;
    SemanticVersion version;
    core::Url dev_server;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    EmbeddedAssets assets;
};

// Takes no other input; a failure to parse its fixed texts is a fault of the
// build and ends the process.
AppContext build_app_context(EmbeddedAssets assets);

// The ten declared windows, in creation order.
std::vector<platform::framework::WindowConfig> declared_windows();

// The update endpoint under a service origin, with the "{{target}}" and
// "{{arch}}" placeholders the updater plug-in fills in.
std::string updater_endpoint(std::string_view origin);

// The updater plug-in's settings: {"endpoints": [...], "pubkey": "..."}.
nlohmann::json updater_settings(std::string_view origin, std::string_view public_key);

// 32 x 32 RGBA, compiled in: the default window icon and the tray's idle icon.
platform::framework::Image default_window_icon();

}  // namespace zolmi::app_context
