/*
 * Decides at launch whether the application was updated since the user last saw the notice, and
 * keeps track of which features the user has tried. The decision is made once per run from the
 * preview variable, the stored seen version and the onboarding flag, and later writes to the
 * settings do not change it. Acknowledging, snoozing and marking a feature change flags shared by
 * the whole run, and each then sends the pages a fresh state. Acknowledgement and tried features
 * are also saved in the settings, while a snooze lives in memory alone.
 */
#include "shell/whats_new.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/framework/first_use_state.hpp"
#include "shell/main_panel.hpp"
#include "shell/settings.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
namespace {

constexpr std::string_view kWhatsNewLogTarget = "zolmi_desktop_lib::whats_new";

// The order is the order of "features_tried"; a feature's bit is 1 << index.
constexpr std::array<std::string_view, 9> kTriedFeatures = {
    "flare",           "draw",       "clipboard", "screenshot_markup", "screenshot_style", "window_recording",
    "custom_size",     "local_ai",   "agent",
};

// What the notice keeps for one run of the application. Never persisted as
// such: the seen version and the tried list live in the settings file.
struct WhatsNewRun {
    // One bit per entry of the feature table, so marking is a single atomic step and needs no
    // lock.
    std::atomic<std::uint32_t> tried_feature_bits{0};
    std::atomic<bool> acknowledged{false};
    std::atomic<bool> snoozed{false};
    // Puts saves in order. Without it a slow save could write an older set over a newer one.
    std::mutex tried_features_save_lock;
    std::once_flag launch_once;
    // Written inside the call_once and only read afterwards, so readers that went through
    // load_whats_new_launch need no lock.
    WhatsNewLaunch launch;
};

// The reference is good only while the application keeps its states; work that may outlast them
// has to hold the pointer itself, as save_tried_features does.
WhatsNewRun& whats_new_run(const fw::AppHandle& app) { return *fw::state_on_first_use<WhatsNewRun>(app); }

// "clipboard" is at index 2 and gives 4; a name outside the table gives none.
std::optional<std::uint32_t> tried_feature_bit(std::string_view feature) {
    for (std::size_t i = 0; i < kTriedFeatures.size(); ++i) {
        if (kTriedFeatures[i] == feature) return 1u << i;
    }
    return std::nullopt;
}

// Names come out in table order, not in the order they were tried: bits 5 gives "flare" and
// "clipboard".
std::vector<std::string> tried_names(std::uint32_t bits) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kTriedFeatures.size(); ++i) {
        if (bits & (1u << i)) names.emplace_back(kTriedFeatures[i]);
    }
    return names;
}

void save_tried_features(const fw::AppHandle& app) {
    // Held through the save: a quit may let the application's states go meanwhile.
    const auto held = fw::state_on_first_use<WhatsNewRun>(app);
    WhatsNewRun& run = *held;
    {
        std::lock_guard lock(run.tried_features_save_lock);
        // Read now, so this save carries every feature marked up to here.
        core::json::OrderedValue names = core::json::OrderedValue::array();
        for (auto& name : tried_names(run.tried_feature_bits.load())) names.push_back(std::move(name));
        if (auto store = open_settings_store(app); !store) {
            core::log::warn(kWhatsNewLogTarget, fmt::format("could not open settings: {}", store.error().to_string()));
        } else if (auto saved = write_settings(app, {{std::string(settings_key::features_tried), std::move(names)}});
                   !saved) {
            core::log::warn(kWhatsNewLogTarget, fmt::format("could not save tried features: {}", saved.error().to_string()));
        }
    }
    // Announced after the save, whatever its outcome, so the page reads the
    // set that was just written.
    emit_whats_new_changed(app);
}

// A store that does not open, a missing key and a value that is not a string all read as no seen
// version.
std::optional<std::string> read_seen_version(const fw::AppHandle& app) {
    auto store = open_settings_store(app);
    if (!store) return std::nullopt;
    auto value = (*store)->get(settings_key::whats_new_seen_version);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

core::Status write_seen_version(const fw::AppHandle& app, const std::string& version) {
    return write_settings(app, {{std::string(settings_key::whats_new_seen_version), version}});
}

// The preview variable, trimmed; unset, blank or not valid UTF-8 give none.
std::optional<std::string> whats_new_from_variable() {
    const char* value = std::getenv(std::string(kWhatsNewFromVariable).c_str());
    if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// One leading plus is dropped, then anything but digits makes the whole part 0: "12" gives 12,
// "1a" and "" give 0.
std::uint64_t version_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t out = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
    }
    // The digits were checked above, so what can still fail is a number too large for 64 bits,
    // which also becomes 0.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    if (ec != std::errc() || end != part.data() + part.size()) return 0;
    return out;
}

// Reuses the open window when there is one, otherwise builds it. Failing to show it is an error;
// failing to restore or focus it is not.
core::Status present_whats_new_window(const fw::AppHandle& app, const std::optional<std::string>& feature) {
    if (auto window = app.get_window(kWhatsNewLabel)) {
        if (auto shown = window->show(); !shown) return shown;
        (void)window->unminimize();
        (void)window->set_focus();
        // The open page is kept; the feature travels to it as an event.
        if (feature) (void)app.emit_to(kWhatsNewLabel, "whats-new-focus", *feature);
        return {};
    }
    // A page that is only now being loaded cannot have received an event, so the feature goes into
    // its address instead.
    const std::string url =
        feature ? fmt::format("index.html#whats-new/{}", *feature) : std::string("index.html#whats-new");
    auto built = fw::WindowBuilder(app, std::string(kWhatsNewLabel), url)
                     .title("What's new in Zolmi")
                     .inner_size(860, 600)
                     .resizable(false)
                     .maximizable(false)
                     .build();
    if (built) {
        (void)built->set_focus();
        return {};
    }
    // Another request may have built it meanwhile.
    if (auto window = app.get_window(kWhatsNewLabel)) {
        if (auto shown = window->show(); !shown) return shown;
        (void)window->set_focus();
        return {};
    }
    return core::fail(fmt::format("open What's new: {}", built.error().to_string()));
}

}  // namespace

// A missing previous version is written as null, so the key is present in either case.
core::json::OrderedValue to_json(const WhatsNewState& state) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["currentVersion"] = state.current_version;
    out["previousVersion"] = state.previous_version ? core::json::OrderedValue(*state.previous_version)
                                                    : core::json::OrderedValue(nullptr);
    out["updated"] = state.updated;
    out["pending"] = state.pending;
    out["tried"] = state.tried;
    return out;
}

// "v1.4.2-beta" gives 1, 4, 2. The result has at least one part: empty text gives a single 0.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
    text = core::trim(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    // Cutting at the first hyphen or plus makes a pre-release compare equal to its release.
    if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
    std::vector<std::uint64_t> parts;
    while (true) {
        const auto dot = text.find('.');
        parts.push_back(version_part(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// Parts compare as numbers and missing ones count as 0, so 1.10 is above 1.9, and 1.2 equals
// 1.2.0.
int compare_versions(std::string_view a, std::string_view b) {
    const auto left = parse_version_parts(a);
    const auto right = parse_version_parts(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::uint64_t x = i < left.size() ? left[i] : 0;
        const std::uint64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The sources are tried in order: the variable, the stored version, then the onboarding flag. The
// first one that has a value settles the answer.
WhatsNewLaunch decide_whats_new_launch(const std::optional<std::string>& from_variable,
                                       const std::optional<std::string>& seen_version,
                                       std::string_view current_version, bool onboarding_completed) {
    if (from_variable) {
        const std::string_view trimmed = core::trim(*from_variable);
        // A set variable counts as an update without any comparison, even when it names the
        // current version. One that is blank after trimming falls through to the stored version.
        if (!trimmed.empty()) return {std::string(trimmed), true};
    }
    // Strictly below: running the same version again, or an older one than was seen, is no update.
    if (seen_version) return {*seen_version, compare_versions(*seen_version, current_version) < 0};
    // No seen version: an installation that finished setup before the notice
    // existed counts as updated; a fresh one does not.
    return {std::nullopt, onboarding_completed};
}

std::string current_app_version(const fw::AppHandle& app) { return app.package_info().version; }

// The first caller computes the record and concurrent callers wait for it. Since it is kept for
// the run, writing the seen version later leaves `updated` as it was.
const WhatsNewLaunch& load_whats_new_launch(const fw::AppHandle& app) {
    WhatsNewRun& run = whats_new_run(app);
    std::call_once(run.launch_once, [&] {
        run.launch = decide_whats_new_launch(whats_new_from_variable(), read_seen_version(app),
                                             current_app_version(app),
                                             read_settings_flag(app, settings_key::onboarding_completed));
    });
    return run.launch;
}

void init_whats_new_at_setup(const fw::AppHandle& app) {
    load_tried_features(app);
    const WhatsNewLaunch& launch = load_whats_new_launch(app);
    core::log::info(kWhatsNewLogTarget, "what's new at launch",
                    {{"updated", launch.updated}, {"previous", launch.previous.value_or("none")}});
    // The first run records its own version, after the launch record was
    // fixed, so the first run itself never counts as an update.
    if (!read_seen_version(app) && !read_settings_flag(app, settings_key::onboarding_completed)) {
        // An installation that finished onboarding but has no seen version is not recorded here,
        // so its notice is due again at each launch until it is acknowledged.
        if (auto written = write_seen_version(app, current_app_version(app)); !written) {
            core::log::warn(kWhatsNewLogTarget,
                            fmt::format("could not record the first-run version: {}", written.error().to_string()));
        }
    }
}

// Stored entries that are not strings or not in the table are skipped, so the next save drops
// them.
void load_tried_features(const fw::AppHandle& app) {
    auto store = open_settings_store(app);
    if (!store) return;
    auto stored = (*store)->get(settings_key::features_tried);
    if (!stored || !stored->is_array()) return;
    std::uint32_t bits = 0;
    for (const auto& name : *stored) {
        if (!name.is_string()) continue;
        if (auto bit = tried_feature_bit(name.get<std::string>())) bits |= *bit;
    }
    // Merged rather than stored, so a feature marked before this load is not lost.
    whats_new_run(app).tried_feature_bits.fetch_or(bits);
}

// Gives a task only when a save was started, so a caller can wait for it. An unknown name or a
// feature already marked gives none.
std::optional<core::Task<void>> record_feature_tried(const fw::AppHandle& app, std::string_view feature) {
    const auto bit = tried_feature_bit(feature);
    if (!bit) {
        core::log::warn(kWhatsNewLogTarget, fmt::format("unknown feature id: {}", feature));
        return std::nullopt;
    }
    // fetch_or returns the bits from before: if this bit was already among them, an earlier call
    // has started the save. Of two simultaneous calls for one feature, just one goes on.
    if (whats_new_run(app).tried_feature_bits.fetch_or(*bit) & *bit) return std::nullopt;
    return core::spawn_blocking([app] { save_tried_features(app); });
}

// Unlike record_feature_tried, an unknown name is an error for the caller. Success means the
// feature is marked in memory; the save runs in the background and its failure is only logged.
core::Status mark_feature_tried(const fw::AppHandle& app, std::string_view feature) {
    if (!tried_feature_bit(feature)) return core::fail(fmt::format("unknown feature: {}", feature));
    (void)record_feature_tried(app, feature);
    return {};
}

WhatsNewState whats_new_state(const fw::AppHandle& app) {
    const WhatsNewLaunch& launch = load_whats_new_launch(app);
    WhatsNewRun& run = whats_new_run(app);
    WhatsNewState state;
    state.current_version = current_app_version(app);
    state.previous_version = launch.previous;
    state.updated = launch.updated;
    // `updated` stays true for the whole run; acknowledging or snoozing clears only `pending`.
    state.pending = launch.updated && !run.acknowledged.load() && !run.snoozed.load();
    state.tried = tried_names(run.tried_feature_bits.load());
    return state;
}

void emit_whats_new_changed(const fw::AppHandle& app) {
    // A window that cannot be reached reads the state on its next request.
    (void)app.emit("whats-new-changed", to_json(whats_new_state(app)));
}

// The flag is set before the write and stays set if the write fails: the notice is gone for this
// run, while the version on disk is unchanged. Pages are told before the error is returned.
core::Status acknowledge_whats_new(const fw::AppHandle& app) {
    whats_new_run(app).acknowledged.store(true);
    auto written = write_seen_version(app, current_app_version(app));
    emit_whats_new_changed(app);
    if (!written) return core::fail(fmt::format("Zolmi couldn't save that: {}", written.error().to_string()));
    return {};
}

// Nothing is written, so the next launch decides from the same stored version again.
void snooze_whats_new(const fw::AppHandle& app) {
    (void)whats_new_run(app).snoozed.exchange(true);
    emit_whats_new_changed(app);
}

core::Status open_whats_new(const fw::AppHandle& app, std::optional<std::string> feature) {
    if (is_capture_active(app)) return core::fail("Finish the recording first.");
    // An unknown feature is dropped rather than refused, and the window opens without a focus.
    if (feature && !tried_feature_bit(*feature)) feature.reset();
    if (auto presented = present_whats_new_window(app, feature); !presented) return presented;
    // Opening the window after an update counts as acknowledging it, once per run. The window is
    // already up by then, so a failed write is logged and the call still succeeds.
    if (load_whats_new_launch(app).updated && !whats_new_run(app).acknowledged.load()) {
        if (auto acknowledged = acknowledge_whats_new(app); !acknowledged) {
            core::log::warn(kWhatsNewLogTarget, acknowledged.error().to_string());
        }
    }
    return {};
}

// Runs as a task so the tray does not wait for the window. Nobody receives the result, so a
// refusal during a recording ends up in the log.
void open_whats_new_from_tray(const fw::AppHandle& app) {
    (void)core::spawn([app] {
        if (auto opened = open_whats_new(app, std::nullopt); !opened) {
            core::log::warn(kWhatsNewLogTarget, fmt::format("open What's new: {}", opened.error().to_string()));
        }
    });
}

}  // namespace zolmi::shell
