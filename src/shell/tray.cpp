/*
 * Builds the tray icon and keeps its menu, tooltip, icon and title in step with the app. Setup
 * creates the icon, then subscribes to four events: recording state, local progress, sign-in and
 * staged updates. Recording events store the latest state, which the sign-in and update listeners
 * reuse to rebuild the menu. Progress events set a short title label that later recording events
 * write again. Listeners share one set of cells, and the tray lock comes before the label lock
 * wherever both are held.
 */
#include "shell/tray.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/timer.hpp"
#include "service/auth_state.hpp"
#include "service/update_state.hpp"
#include "shell/tray_actions.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::RecordingPhase;
using recording::RecordingStateDto;

namespace {

constexpr std::string_view kTrayLogTarget = "zolmi_desktop_lib::tray";
constexpr std::chrono::seconds kReadyLabelLifetime{4};

// The cells the tray's listeners share, each with its own lock. When both
// are needed, `tray` is locked before `label`.
struct TrayCells {
    // Shared separately so that the icon's click callback can hold this state without holding the
    // cells that own the icon.
    std::shared_ptr<LastTrayState> last = std::make_shared<LastTrayState>();
    std::mutex tray_mutex;
    // Empty until setup has built the icon; users check it under `tray_mutex`.
    std::optional<fw::TrayIcon> tray;
    std::mutex label_mutex;
    // Title text of the latest progress stage; no value means a blank title.
    std::optional<std::string> label;
    // Both images are filled in before the listeners are added and only read afterwards, so they
    // need no lock.
    fw::Image app_icon;
    fw::Image dot_icon;
};

// A state without an elapsed time counts as 0 and shows as 00:00.
std::uint64_t elapsed_of(const RecordingStateDto& state) { return state.elapsed_ms.value_or(0); }

void apply_state_to_tray(const std::shared_ptr<TrayCells>& cells, const fw::AppHandle& app,
                         const RecordingStateDto& state, bool phase_changed) {
    // Held to the end, so menu, tooltip, icon and title of one state are not mixed with another
    // update's.
    std::lock_guard tray_lock(cells->tray_mutex);
    if (!cells->tray) return;
    if (phase_changed) {
        auto menu = build_tray_menu(app, state, tray_signed_in(app));
        if (!menu) {
            // A failed menu rebuild leaves the old menu in place, and the tooltip, icon and title
            // are still updated.
            core::log::warn(kTrayLogTarget, "failed to rebuild tray menu: " + menu.error().chain());
        } else if (auto applied = cells->tray->set_menu(std::move(*menu)); !applied) {
            core::log::warn(kTrayLogTarget, "failed to apply rebuilt tray menu: " + applied.error().chain());
        }
    }
    (void)cells->tray->set_tooltip(tray_tooltip(state));
    const bool dot = state.phase == RecordingPhase::Recording || state.phase == RecordingPhase::Paused;
    (void)cells->tray->set_icon(dot ? cells->dot_icon : cells->app_icon);
    // The title is written from the stored label, not from the recording state, so a recording
    // event does not wipe a progress label.
    std::lock_guard label_lock(cells->label_mutex);
    (void)cells->tray->set_title(cells->label.value_or(""));
}

void on_recording_state_for_tray(const std::shared_ptr<TrayCells>& cells, const fw::AppHandle& app,
                                 const fw::Event& event) {
    auto state = recording::decode_recording_state_text(event.payload);
    if (!state) {
        core::log::warn(kTrayLogTarget, "failed to parse recording-state payload: " + state.error().chain());
        return;
    }
    RecordingPhase previous;
    {
        // Reading the old phase and storing the new state under one lock lets each event compare
        // with the state just before it. The lock is released before the tray lock is taken, so
        // the two never nest here.
        std::lock_guard lock(cells->last->mutex);
        previous = cells->last->state.phase;
        cells->last->state = *state;
    }
    // The 250 ms ticks of a running recording change only the tooltip, icon
    // and title; the menu follows phase changes.
    apply_state_to_tray(cells, app, *state, state->phase != previous);
}

// Runs as a blocking task because it sleeps for four seconds, and it takes its locks only after
// the sleep so that other tray updates go on meanwhile.
void clear_ready_label_later(const std::shared_ptr<TrayCells>& cells) {
    (void)core::spawn_blocking([cells] {
        core::sleep_for(kReadyLabelLifetime);
        std::lock_guard tray_lock(cells->tray_mutex);
        std::lock_guard label_lock(cells->label_mutex);
        // A newer stage may have replaced the label during the sleep. If "transcribing" has set
        // "Processing…", this returns and leaves that title alone.
        if (cells->label != "Ready") return;
        cells->label.reset();
        if (cells->tray) (void)cells->tray->set_title(std::string());
    });
}

void on_local_progress_for_tray(const std::shared_ptr<TrayCells>& cells, const fw::Event& event) {
    auto payload = core::json::parse(event.payload);
    std::string stage;
    std::string message;
    if (payload && payload->is_object()) {
        auto s = payload->find("stage");
        auto m = payload->find("message");
        if (s != payload->end() && s->is_string()) stage = s->get<std::string>();
        if (m != payload->end() && m->is_string()) message = m->get<std::string>();
    }
    // A non-empty string `stage` is required, while a missing `message` just gives an empty
    // tooltip. The payload is tested first because its error can be read only when parsing failed.
    if (!payload || !payload->is_object() || stage.empty()) {
        core::log::warn(kTrayLogTarget, "failed to parse local progress payload: " +
                                     (payload ? std::string("not a status object") : payload.error().chain()));
        return;
    }
    auto label = local_stage_label(stage);
    {
        // The label lock is released before the tray lock is taken. Holding it across both would
        // reverse the order used elsewhere and could deadlock.
        std::lock_guard lock(cells->label_mutex);
        cells->label = label;
    }
    {
        std::lock_guard lock(cells->tray_mutex);
        if (cells->tray) {
            (void)cells->tray->set_title(label.value_or(""));
            (void)cells->tray->set_tooltip(message);
        }
    }
    // Only "Ready" expires by itself; "Processing…" stays until another progress event replaces or
    // clears it.
    if (label == "Ready") clear_ready_label_later(cells);
}

// Sign-in and update events do not supply a recording state, so the menu is built from a copy of
// the last one. Building happens outside the locks, and only applying the menu needs the tray
// lock.
void rebuild_menu_for(const std::shared_ptr<TrayCells>& cells, const fw::AppHandle& app, std::string_view build_text,
                      std::string_view apply_text) {
    const bool signed_in = tray_signed_in(app);
    RecordingStateDto state;
    {
        std::lock_guard lock(cells->last->mutex);
        state = cells->last->state;
    }
    auto menu = build_tray_menu(app, state, signed_in);
    if (!menu) {
        core::log::warn(kTrayLogTarget, std::string(build_text) + menu.error().chain());
        return;
    }
    std::lock_guard lock(cells->tray_mutex);
    if (!cells->tray) return;
    if (auto applied = cells->tray->set_menu(std::move(*menu)); !applied) {
        core::log::warn(kTrayLogTarget, std::string(apply_text) + applied.error().chain());
    }
}

std::optional<fw::MenuEntry> restart_update_item(std::optional<std::string> version) {
    if (!version) return std::nullopt;
    return fw::MenuEntry::item("restart_update", "Restart to finish update (" + *version + ")");
}

}  // namespace

// Draws an 18 by 18 RGBA disc. The centre is 8.5 because pixel indices run from 0 to 17. At row 8,
// column 1 is about 7.52 away and stays transparent, while column 2 is about 6.52 away and is
// filled, so the dot covers columns 2 to 15.
fw::Image recording_dot_icon() {
    fw::Image image;
    image.width = 18;
    image.height = 18;
    // Starting from zeros makes the skipped pixels fully transparent.
    image.rgba.assign(18 * 18 * 4, 0);
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 18; ++x) {
            if (std::hypot(x - 8.5, y - 8.5) > 7.0) continue;
            // Four bytes per pixel, row by row: column 2 of row 8 starts at (8 * 18 + 2) * 4 =
            // 584.
            auto* p = &image.rgba[static_cast<std::size_t>((y * 18 + x) * 4)];
            p[0] = 255;
            p[1] = 77;
            p[2] = 41;
            p[3] = 255;
        }
    }
    return image;
}

// Whole seconds, rounded down, with minutes that do not roll over into hours: 59999 gives 00:59,
// 65000 gives 01:05 and 3725000 gives 62:05.
std::string format_elapsed(std::uint64_t elapsed_ms) {
    return fmt::format("{:02}:{:02}", elapsed_ms / 60000, (elapsed_ms / 1000) % 60);
}

std::string tray_tooltip(const RecordingStateDto& state) {
    switch (state.phase) {
        case RecordingPhase::Idle: return "Zolmi";
        case RecordingPhase::Countdown: return "Zolmi — starting…";
        case RecordingPhase::Recording: return "Zolmi — recording " + format_elapsed(elapsed_of(state));
        case RecordingPhase::Paused: return "Zolmi — paused at " + format_elapsed(elapsed_of(state));
        case RecordingPhase::Stopping: return "Zolmi — stopping…";
        case RecordingPhase::Uploading: return "Zolmi — uploading…";
    }
    // Serves a phase value that matches none of the cases.
    return "Zolmi";
}

std::optional<std::string> local_stage_label(std::string_view stage) {
    if (stage == "transcribing" || stage == "selecting" || stage == "extracting") return "Processing…";
    // The listener and the delayed clearing compare against this exact text, so all three places
    // must change together.
    if (stage == "ready") return "Ready";
    // Any other stage has no label, which makes the progress listener blank the title.
    return std::nullopt;
}

bool tray_signed_in(const fw::AppHandle& app) {
    // Without a registered auth state the user counts as signed out.
    auto auth = app.try_state<service::AuthState>();
    // Only whether a token exists matters; the copy is dropped at once.
    return auth && service::current_access_token(*auth).has_value();
}

// Makes a complete menu for one phase. The item ids are what the tray's menu callback passes to
// `handle_tray_menu_event`, so renaming one here means changing it there too.
core::Result<fw::Menu> build_tray_menu(const fw::AppHandle& app, const RecordingStateDto& state, bool signed_in) {
    using fw::MenuEntry;
    const MenuEntry separator = MenuEntry::make_separator();
    const MenuEntry open_window = MenuEntry::item("open_window", "Open Zolmi");
    const MenuEntry check_updates = MenuEntry::item("check_updates", "Check for updates…");
    const MenuEntry quit = MenuEntry::item("quit", "Quit Zolmi");
    const MenuEntry whats_new = MenuEntry::item("whats_new", "What's New…");
    // Fixed when the menu is built. A recording paused at 65000 ms offers "Resume Recording
    // (01:05)", and the text stays until the next rebuild.
    const std::string elapsed = format_elapsed(elapsed_of(state));
    std::vector<MenuEntry> items;
    switch (state.phase) {
        case RecordingPhase::Idle: {
            // Sign-in affects the idle menu alone; the other phases ignore `signed_in`.
            items.push_back(signed_in ? MenuEntry::item("start_record", "Start Recording")
                                      : MenuEntry::item("sign_in", "Sign in to Zolmi…"));
            items.push_back(separator);
            std::optional<std::string> staged;
            if (auto updates = app.try_state<service::UpdateReadyState>()) staged = service::staged_update_version(*updates);
            // The restart entry appears only when a staged version exists, just above "Open
            // Zolmi". An update staged during a recording shows up once the phase returns to idle
            // and the menu is rebuilt.
            if (auto restart = restart_update_item(staged)) items.push_back(*restart);
            items.insert(items.end(), {open_window, whats_new, check_updates, separator, quit});
            break;
        }
        case RecordingPhase::Countdown:
            items = {MenuEntry::item("starting", "Starting…", false), MenuEntry::item("cancel_record", "Cancel"),
                     separator, open_window, separator, quit};
            break;
        case RecordingPhase::Recording:
            items = {MenuEntry::item("stop_record", "Stop Recording  (" + elapsed + ")"),
                     MenuEntry::item("pause_record", "Pause Recording"),
                     MenuEntry::item("cancel_record", "Cancel & Discard"), separator, open_window, separator, quit};
            break;
        case RecordingPhase::Paused:
            items = {MenuEntry::item("resume_record", "Resume Recording  (" + elapsed + ")"),
                     MenuEntry::item("stop_record", "Stop Recording"),
                     MenuEntry::item("cancel_record", "Cancel & Discard"), separator, open_window, separator, quit};
            break;
        case RecordingPhase::Stopping:
            items = {MenuEntry::item("stopping", "Stopping…", false), separator, open_window, separator, quit};
            break;
        case RecordingPhase::Uploading:
            items = {MenuEntry::item("uploading", "Uploading…", false), MenuEntry::item("cancel_record", "Cancel Upload"),
                     separator, open_window, separator, quit};
            break;
    }
    return fw::Menu::with_items(std::move(items));
}

// Both failure exits come before the first listener is added, so a failed setup leaves no
// subscriptions behind.
core::Status setup_tray(const fw::AppHandle& app) {
    auto cells = std::make_shared<TrayCells>();
    // Without a window icon an empty image stands in, and the tray has no icon.
    if (const auto& icon = app.default_window_icon()) cells->app_icon = *icon;
    cells->dot_icon = recording_dot_icon();
    auto menu = build_tray_menu(app, cells->last->state, tray_signed_in(app));
    if (!menu) return core::fail(std::move(menu.error()));
    auto last = cells->last;
    // Listeners keep a weak handle so that they do not keep the app alive themselves. If the
    // upgrade fails, the event is dropped.
    auto weak = app.downgrade();
    fw::TrayIconBuilder builder{std::string(kTrayId)};
    // A left click does not open the menu; it goes to the icon event callback, which also receives
    // the last recording state.
    builder.menu(std::move(*menu))
        .show_menu_on_left_click(false)
        .icon(cells->app_icon)
        .tooltip("Zolmi")
        .on_tray_icon_event([last](fw::AppHandle& handle, fw::TrayIcon&, const fw::TrayIconEvent& event) {
            handle_tray_icon_event(last, handle, event);
        })
        .on_menu_event([](fw::AppHandle& handle, const std::string& id) { handle_tray_menu_event(handle, id); });
    auto tray = builder.build(app);
    if (!tray) return core::fail(std::move(tray.error()));
    {
        // Stored before the listeners are added, since an event that finds no icon returns without
        // updating anything.
        std::lock_guard lock(cells->tray_mutex);
        cells->tray = std::move(*tray);
    }
    app.listen("recording-state-changed", [cells, weak](const fw::Event& event) {
        if (auto app = weak.upgrade()) on_recording_state_for_tray(cells, *app, event);
    });
    // Needs no app handle, because progress changes only the title and tooltip and never rebuilds
    // the menu.
    app.listen("local-recording-progress", [cells](const fw::Event& event) { on_local_progress_for_tray(cells, event); });
    app.listen("auth-state-changed", [cells, weak](const fw::Event&) {
        if (auto app = weak.upgrade()) {
            rebuild_menu_for(cells, *app, "failed to rebuild tray menu after auth change: ",
                             "failed to apply auth-aware tray menu: ");
        }
    });
    app.listen("update-ready", [cells, weak](const fw::Event&) {
        if (auto app = weak.upgrade()) {
            rebuild_menu_for(cells, *app, "failed to rebuild tray menu after update staged: ",
                             "failed to apply update-ready tray menu: ");
        }
    });
    return {};
}

}  // namespace zolmi::shell
