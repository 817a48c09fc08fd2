#include "shell/whats_new.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/settings.hpp"

namespace zolmi::shell {
namespace {

constexpr std::string_view kWhatsNewLogTarget = "zolmi_desktop_lib::whats_new";

// The order is the order of "features_tried"; a feature's bit is 1 << index.
constexpr std::array<std::string_view, 9> kTriedFeatures = {
    "flare",           "draw",       "clipboard", "screenshot_markup", "screenshot_style", "window_recording",
    "custom_size",     "local_ai",   "agent",
};

std::atomic<std::uint32_t> tried_feature_bits{0};
std::mutex tried_features_save_lock;

void save_tried_features(const platform::framework::AppHandle& app) {
    std::lock_guard lock(tried_features_save_lock);
    // Read now, so this save carries every feature marked up to here.
    const std::uint32_t bits = tried_feature_bits.load();
    core::json::OrderedValue names = core::json::OrderedValue::array();
    for (std::size_t i = 0; i < kTriedFeatures.size(); ++i) {
        if (bits & (1u << i)) names.push_back(std::string(kTriedFeatures[i]));
    }
    auto store = open_settings_store(app);
    if (!store) {
        core::log::warn(kWhatsNewLogTarget, fmt::format("could not open settings: {}", store.error().chain()));
        return;
    }
    (*store)->set(std::string(settings_key::features_tried), std::move(names));
    if (auto saved = (*store)->save(); !saved) {
        core::log::warn(kWhatsNewLogTarget, fmt::format("could not save tried features: {}", saved.error().chain()));
    }
}

std::optional<std::uint32_t> tried_feature_bit(std::string_view feature) {
    for (std::size_t i = 0; i < kTriedFeatures.size(); ++i) {
        if (kTriedFeatures[i] == feature) return 1u << i;
    }
    return std::nullopt;
}

}  // namespace

void load_tried_features(const platform::framework::AppHandle& app) {
    auto store = open_settings_store(app);
    if (!store) return;
    auto stored = (*store)->get(settings_key::features_tried);
    if (!stored || !stored->is_array()) return;
    std::uint32_t bits = 0;
    for (const auto& name : *stored) {
        if (!name.is_string()) continue;
        if (auto bit = tried_feature_bit(name.get<std::string>())) bits |= *bit;
    }
    tried_feature_bits.fetch_or(bits);
}

std::optional<core::Task<void>> record_feature_tried(const platform::framework::AppHandle& app,
                                                     std::string_view feature) {
    const auto bit = tried_feature_bit(feature);
    if (!bit) {
        core::log::warn(kWhatsNewLogTarget, fmt::format("unknown feature id: {}", feature));
        return std::nullopt;
    }
    if (tried_feature_bits.fetch_or(*bit) & *bit) return std::nullopt;
    return core::spawn_blocking([app] { save_tried_features(app); });
}

}  // namespace zolmi::shell
