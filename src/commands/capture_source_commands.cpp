/*
 * Serves the commands that list, preview and pick what to record, and those that drive the
 * highlight, the area selection and the recording controls. Most handlers read their arguments in
 * order, reject at the first bad one, and only then call the capture or shell subsystem, so a
 * rejected argument leaves the windows as they were. Listing and thumbnails share the process-wide
 * display and window registries, through which a source's id is resolved later. The click pick is
 * the one with a strict order of steps, because it hides the main window and has to bring it back.
 */
#include "commands/capture_source_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "capture/capture_target.hpp"
#include "capture/thumbnails.hpp"
#include "capture/window_picker.hpp"
#include "capture/windows.hpp"
#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/object_readers.hpp"
#include "core/runtime.hpp"
#include "core/timer.hpp"
#include "recording/capture_source.hpp"
#include "shell/area_select.hpp"
#include "shell/recording_controls.hpp"
#include "shell/source_highlight_window.hpp"

namespace zolmi::commands {
namespace {

using namespace std::chrono_literals;

// Filled by position, so the values must follow the member order of the DTO; two swapped
// coordinates of the same type would still compile.
recording::DisplaySourceDto display_dto(const capture::DisplaySource& d) {
    return {d.id, d.name, d.x, d.y, d.width, d.height};
}

// Also filled by position: the application name comes before the title, and a swap of the two
// would go unnoticed by the compiler.
recording::WindowSourceDto window_dto(const capture::WindowSource& w) {
    return {w.id, w.app_name, w.title, w.x, w.y, w.width, w.height};
}

// Uses the same process-wide registries as source_thumbnail, so that an id from this listing can
// be looked up there in a later call.
capture::CaptureSourceList list_sources(const fw::AppHandle& app) {
    return capture::enumerate_capture_sources(app.desktop(), capture::DisplayRegistry::process_wide(),
                                              capture::WindowRegistry::process_wide());
}

// Gives the window picks a pair of callbacks, one that frames a window and one that removes the
// frame. Both hold their own copy of the app handle, so they do not depend on the caller's
// reference staying alive.
capture::PickerHighlight highlight_of(const fw::AppHandle& app) {
    return {[app](const capture::WindowSource& w) {
                return shell::show_source_highlight(
                    app, {w.x, w.y, static_cast<double>(w.width), static_cast<double>(w.height)});
            },
            [app] { return shell::hide_source_highlight(app); }};
}

// The blocking half of "get_source_thumbnail".
std::optional<std::string> source_thumbnail(fw::AppHandle app, const recording::CaptureSourceDto& source) {
    // Runs on a blocking-pool thread, started by get_source_thumbnail_task. An empty result means
    // that there is no picture, and the command answers with it instead of rejecting.
    auto& desktop = app.desktop();
    const auto& displays = capture::DisplayRegistry::process_wide();
    if (const auto* window = std::get_if<recording::CaptureSourceDto::Window>(&source.kind)) {
        auto handle = capture::resolve_window_handle(capture::WindowRegistry::process_wide(), window->id);
        // The id comes from the caller and may no longer resolve to a window; that counts as no
        // picture, not as an error.
        if (!handle) return std::nullopt;
        return capture::window_thumbnail(desktop, *handle);
    }
    if (const auto* display = std::get_if<recording::CaptureSourceDto::Display>(&source.kind)) {
        return capture::display_thumbnail(desktop, displays, display->id);
    }
    if (const auto* area = std::get_if<recording::CaptureSourceDto::Area>(&source.kind)) {
        return capture::display_thumbnail(desktop, displays, area->display_id);  // the whole display
    }
    // Reached for a source that is none of the three kinds above; the command answers camera
    // sources itself before it starts this job.
    return std::nullopt;
}

// Focus is tried only after the window was shown. Both steps write to the same status, so a
// failure of either one ends in the same message with its own cause.
core::Status restore_main(const fw::Window& main) {
    auto shown = main.show();
    if (shown) shown = main.set_focus();
    if (!shown) {
        return core::fail(fmt::format("restore main window after source selection: {}", shown.error().to_string()));
    }
    return {};
}

}  // namespace

void list_capture_sources_task(fw::AppHandle app, fw::Responder answer) {
    capture::CaptureSourceList list = list_sources(app);
    recording::CaptureSourceListDto dto;
    // Displays and windows keep the order in which the enumeration gave them.
    for (const auto& d : list.displays) dto.displays.push_back(display_dto(d));
    for (const auto& w : list.windows) dto.windows.push_back(window_dto(w));
    answer_value(answer, dto);
}

void get_source_thumbnail_task(fw::Invoke call) {
    auto source = read_capture_source_arg(call, "source");
    if (!source) return reject(call, source.error());
    // Answered with null at once, without taking a thread of the blocking pool for a source that
    // source_thumbnail has no picture for.
    if (std::holds_alternative<recording::CaptureSourceDto::Camera>(source->kind)) {
        return answer_json(call.responder(), nullptr);
    }
    // The job captures copies of the app handle and the source, so it borrows nothing from this
    // call.
    auto job = core::spawn_blocking([app = injected_app(call), source = *source] { return source_thumbnail(app, source); });
    auto joined = job.join();
    // A failed join means that the job itself broke down. A source without a picture is a
    // successful join that holds an empty optional.
    if (!joined) {
        return reject_text(call.responder(), fmt::format("thumbnail task panicked: {}", joined.error().chain()));
    }
    answer_value(call, *joined);
}

// Hides the main window, lets the user click a window, and shows the main window again before
// answering. A value, a failure or a std::exception from the wait all lead to restore_main, so the
// user gets the panel back whichever way the wait ends.
void pick_window_at_click_task(fw::Invoke call) {
    fw::AppHandle app = injected_app(call);
    auto main = app.get_window("main");
    if (!main) return reject_text(call.responder(), "main window missing");
    // Done before the main window is hidden, so that a failure here can return without anything to
    // restore.
    if (auto hidden = shell::hide_source_highlight(app); !hidden) return reject(call, hidden.error());
    if (auto hidden = main->hide(); !hidden) {
        return reject_text(call.responder(),
                           fmt::format("hide main window for source selection: {}", hidden.error().to_string()));
    }
    // The panel's fade-out must end before the pointer hits windows below it.
    core::sleep_for(180ms);
    // The wait runs here, on this command's own thread: up to a minute on
    // the blocking pool would let a few dozen picks hold every one of its
    // threads, and the file and device work of everything else with them.
    core::Result<std::optional<std::uint32_t>> picked = std::optional<std::uint32_t>();
    // Listed only after the panel is hidden and the pause is over, so that the click is matched
    // against the windows as they are at that moment and not as they were when the command
    // arrived.
    capture::CaptureSourceList listing = list_sources(app);
    try {
        picked = capture::wait_for_window_click(app.desktop(), listing.windows, highlight_of(app));
    } catch (const std::exception& e) {
        // Turned into an ordinary failure so that control reaches the restore below; an exception
        // that left the function here would leave the main window hidden.
        picked = core::fail(fmt::format("window click selection task panicked: {}", e.what()));
    }
    (void)shell::hide_source_highlight(app);  // the panel comes back whatever the frame does
    // The outcome is kept and both results are checked afterwards. If the pick and the restore
    // both fail, the caller is told of the pick's error only.
    auto restored = restore_main(*main);
    if (!picked) return reject(call, picked.error());
    if (!restored) return reject(call, restored.error());
    // The optional may be empty: a wait that ended without a window is an answer, not a rejection.
    answer_value(call, *picked);
}

void pick_window_interactively_task(fw::Invoke call) {
    fw::AppHandle app = injected_app(call);
    capture::PickerHighlight highlight = highlight_of(app);
    answer(call, capture::pick_window_interactively(app, highlight));
}

// The label of the calling window tells the picker state which snapshot is wanted, so the command
// reads nothing from the payload and is refused for a web view without a window.
void handle_get_window_picker_snapshot(fw::Invoke& call) {
    auto window = injected_window(call);
    if (!window) return reject(call, window.error());
    auto snapshot =
        capture::get_window_picker_snapshot(*capture::window_picker_state(injected_app(call)), window->label());
    if (!snapshot) return reject(call, snapshot.error());
    core::json::OrderedValue windows = core::json::OrderedValue::array();
    for (const auto& w : snapshot->windows) windows.push_back(recording::to_json(window_dto(w)));
    // The ordered JSON value keeps insertion order, so "display" comes before "windows" in the
    // answer.
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["display"] = recording::to_json(display_dto(snapshot->display));
    out["windows"] = std::move(windows);
    answer_value(call, out);
}

// A missing or null id is passed on as an empty optional. An id that is not an integer from 0 to
// 4294967295, such as -1, rejects the call before the picker state is touched.
void handle_complete_window_picker(fw::Invoke& call) {
    auto window = injected_window(call);
    if (!window) return reject(call, window.error());
    auto id = read_optional_arg(call, "id", args::small_count());
    if (!id) return reject(call, id.error());
    answer(call, capture::complete_window_picker(*capture::window_picker_state(injected_app(call)), window->label(), *id));
}

// Unlike the two picker handlers above, this one does not ask for the calling window, so it also
// works from a web view that has none.
void handle_cancel_window_picker(fw::Invoke& call) {
    answer(call, capture::cancel_window_picker(*capture::window_picker_state(injected_app(call))));
}

void handle_show_source_highlight(fw::Invoke& call) {
    auto rect = read_rect_arg(call, "rect");
    if (!rect) return reject(call, rect.error());
    answer(call, shell::show_source_highlight(injected_app(call), *rect));
}

void handle_hide_source_highlight(fw::Invoke& call) {
    answer(call, shell::hide_source_highlight(injected_app(call)));
}

// If both arguments are bad, the error for `rect` is the one reported, because it is read first.
void handle_show_area_select(fw::Invoke& call) {
    auto rect = read_rect_arg(call, "rect");
    if (!rect) return reject(call, rect.error());
    auto purpose = read_area_select_purpose_arg(call, "purpose");
    if (!purpose) return reject(call, purpose.error());
    answer(call, shell::show_area_select(injected_app(call), *rect, *purpose));
}

void handle_hide_area_select(fw::Invoke& call) { answer(call, shell::hide_area_select(injected_app(call))); }

void handle_cancel_area_select(fw::Invoke& call) { answer(call, shell::cancel_area_select(injected_app(call))); }

void handle_complete_area_select(fw::Invoke& call) {
    auto rect = read_rect_arg(call, "rect");
    if (!rect) return reject(call, rect.error());
    answer(call, shell::complete_area_select(injected_app(call), *rect));
}

void handle_set_recording_controls_layout(fw::Invoke& call) {
    auto rect = read_optional_rect_arg(call, "rect");
    if (!rect) return reject(call, rect.error());
    // A missing or null webcam goes to the shell as an empty optional, while one that is present
    // but malformed rejects the call before the layout is changed.
    auto webcam = read_optional_arg(call, "webcam", recording::webcam_capture_record().kind());
    if (!webcam) return reject(call, webcam.error());
    answer(call, shell::set_recording_controls_layout(injected_app(call), *rect, *webcam));
}

// Only the height is required. A payload of {"height": 320} gives the shell the height 320, an
// empty width and collapsed as false; a height given as the string "320" is refused.
void handle_set_recording_controls_size(fw::Invoke& call) {
    auto window = injected_window(call);
    if (!window) return reject(call, window.error());
    auto height = read_arg(call, "height", args::number());
    if (!height) return reject(call, height.error());
    auto width = read_optional_arg(call, "width", args::number());
    if (!width) return reject(call, width.error());
    auto collapsed = read_optional_arg(call, "collapsed", args::flag());
    if (!collapsed) return reject(call, collapsed.error());
    auto dock = injected_state<shell::ControlsDockState>(call, "dock");
    if (!dock) return reject(call, dock.error());
    // Absence is treated in two ways: the width stays optional, so the shell can tell that none
    // was given, while a missing or null collapsed flag becomes false here.
    answer(call, shell::set_recording_controls_size(*window, **dock, *height, *width, collapsed->value_or(false)));
}

// Works on the same registered RecordingControlsHintState that handle_get_recording_controls_hint
// reads. A missing or null hint is not refused but passed on as an empty optional.
void handle_set_recording_controls_hint(fw::Invoke& call) {
    auto window = injected_window(call);
    if (!window) return reject(call, window.error());
    auto hint = read_optional_arg(call, "hint", shell::hint_record().kind());
    if (!hint) return reject(call, hint.error());
    auto state = injected_state<shell::RecordingControlsHintState>(call, "state");
    if (!state) return reject(call, state.error());
    answer(call, shell::set_recording_controls_hint(*window, **state, *hint));
}

void handle_get_recording_controls_hint(fw::Invoke& call) {
    auto state = injected_state<shell::RecordingControlsHintState>(call, "state");
    if (!state) return reject(call, state.error());
    auto hint = shell::get_recording_controls_hint(**state);
    // Having no hint is a normal state and is answered with null; only an unregistered state
    // object rejects the call.
    if (!hint) return answer_json(call.responder(), nullptr);
    answer_value(call, shell::to_json(*hint));
}

void handle_set_recording_hint_bounds(fw::Invoke& call) {
    auto window = injected_window(call);
    if (!window) return reject(call, window.error());
    auto bounds = read_arg(call, "bounds", shell::hint_bounds_record().kind());
    if (!bounds) return reject(call, bounds.error());
    // A second check, on the numbers after decoding: bounds of the right shape can still be
    // refused here, before the shell gets them.
    if (auto bounded = check_coordinates(call, "bounds", {bounds->x, bounds->y, bounds->width, bounds->height});
        !bounded) {
        return reject(call, bounded.error());
    }
    answer(call, shell::set_recording_hint_bounds_command(*window, *bounds));
}

}  // namespace zolmi::commands
