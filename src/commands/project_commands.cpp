/*
 * Serves the studio project commands: it looks up shared state, reads arguments, calls the project
 * code and answers. Most of the tasks only move the call to the blocking pool, where a body from
 * the unnamed namespace does the work and answers after the task has let go of it. Fetching a
 * single recording stays in its own task, and two quick lookups answer before they return. Pool
 * bodies that need injected state ask for it before the arguments, so a missing state is reported
 * first.
 */
#include "commands/project_commands.hpp"

#include <exception>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <utility>

#include "app_context/config.hpp"
#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "core/runtime.hpp"
#include "platform/framework/bridge.hpp"
#include "projects/cursor_tracker.hpp"
#include "projects/studio_library.hpp"
#include "projects/studio_records.hpp"
#include "projects/studio_renderer.hpp"
#include "projects/studio_share.hpp"
#include "recording/recording_controller.hpp"
#include "service/auth_state.hpp"

namespace zolmi::commands {

namespace {

// The bridge refuses longer lines while they arrive: a camera track the
// sidecar check accepts must fit in one, with room for its envelope.
static_assert(fw::kMaxBridgeLineBytes >= (projects::kMaxCameraSidecarBytes + 2) / 3 * 4 + 64 * 1024);

using Body = void (*)(fw::Invoke& call);

// Returns the heap's free pages to the system (glibc keeps them otherwise).
void release_freed_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Runs the body on the blocking pool; whatever it throws (an allocation
// failure on a huge document, say) is answered as its text, never lost.
void on_blocking_pool(fw::Invoke call, Body body) {
    // The job owns the call because the body only borrows it and may still be working after this
    // function has returned. The lambda is mutable so that the body can take a non-const
    // reference.
    auto moved = core::spawn_blocking([call = std::move(call), body]() mutable {
        try {
            // Passed by reference, not moved: the handlers below still need the call's responder
            // if the body throws.
            body(call);
        } catch (const std::bad_alloc&) {
            // Caught ahead of std::exception, its base class, which would otherwise answer with
            // the library's wording.
            reject_text(call.responder(), "out of memory");
        } catch (const std::exception& e) {
            reject_text(call.responder(), e.what());
        }
    });
    (void)moved;  // detached: the job answers the call itself
}

// Twenty hour-long records make an answer of more than a GB: each record is
// read, written and let go before the next, and the folder's failures come
// before the first one.
void list_recordings(fw::Invoke& call) {
    auto limit = read_optional_arg(call, "limit", args::count());
    if (!limit) return reject(call, limit.error());
    // The data directory's result is handed over unopened, so a failure there is left to the
    // listing to deal with.
    auto listing = projects::open_native_studio_recordings(call.app().path().app_data_dir(), *limit);
    if (!listing) return reject(call, listing.error());
    // The lambda takes the listing over and asks it for one more record each time the writer
    // calls; it is mutable because next is called on its own captured listing.
    answer_array_stream(call.responder(), [listing = std::move(*listing)]() mutable { return listing.next(); });
    // The answer is written by now: the heap pages its records passed
    // through go back to the system instead of staying with the process.
    release_freed_memory();
}

void save_project(fw::Invoke& call) {
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    auto public_id = read_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    // Unlike the export, which reads a json_value of its own, the save works on the document in
    // place: project holds a handle to it, hence the double dereference below, and the call must
    // outlive the save.
    auto project = read_json_arg_in_place(call, "project");
    if (!project) return reject(call, project.error());
    auto folder = projects::studio_recordings_folder(call.app().path().app_data_dir());
    // The reason is dropped: whatever went wrong in finding the folder, the caller reads the same
    // fixed text.
    if (!folder) return reject_text(call.responder(), "Studio recording not found");
    answer(call, projects::save_native_studio_project(**controller, *folder, *public_id, **project));
}

void save_webcam(fw::Invoke& call) {
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    auto recording_id = read_arg(call, "recordingId", args::text());
    if (!recording_id) return reject(call, recording_id.error());
    // Base64 spends 4 characters on every 3 bytes, so a track of 3,000,000 bytes arrives as
    // 4,000,000 characters. This is the growth the assertion on the bridge's line length allows
    // for.
    auto data = read_text_arg_in_place(call, "dataBase64");
    if (!data) return reject(call, data.error());
    auto mime = read_arg(call, "mimeType", args::text());
    if (!mime) return reject(call, mime.error());
    answer(call, projects::save_webcam_sidecar(call.app(), **controller, *recording_id, *data, *mime));
}

void share_status(fw::Invoke& call) {
    auto config = injected_state<app_context::Config>(call, "config");
    if (!config) return reject(call, config.error());
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    auto public_id = read_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    auto folder = projects::studio_recordings_folder(call.app().path().app_data_dir());
    if (!folder) return reject_text(call.responder(), "Studio recording not found");
    // The origin comes from the program's configuration, not from the call's arguments.
    answer(call, projects::get_native_studio_share_status(**controller, *folder, (*config)->origin(), *public_id));
}

void export_project(fw::Invoke& call) {
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    auto public_id = read_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    auto project = read_arg(call, "project", args::json_value());
    if (!project) return reject(call, project.error());
    // outputPath, format and cursorJson may be absent; each then reaches the export as an empty
    // optional, and no default is filled in here.
    auto output_path = read_optional_arg(call, "outputPath", args::text());
    if (!output_path) return reject(call, output_path.error());
    auto format = read_optional_arg(call, "format", args::text());
    if (!format) return reject(call, format.error());
    auto cursor = read_optional_arg(call, "cursorJson", args::json_value());
    if (!cursor) return reject(call, cursor.error());
    answer(call, projects::export_native_studio_project(call.app(), **controller, *public_id, *project, *output_path,
                                                        *format, *cursor));
}

void analyze_cleanup(fw::Invoke& call) {
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    auto public_id = read_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    answer(call, projects::analyze_native_studio_cleanup(call.app(), **controller, *public_id));
}

// Everything the share needs is gathered before it starts, in a fixed order: state, arguments,
// folder. A call that is wrong in several ways is answered for the first of them only.
void share_project(fw::Invoke& call) {
    auto config = injected_state<app_context::Config>(call, "config");
    if (!config) return reject(call, config.error());
    auto auth = injected_state<service::AuthState>(call, "auth");
    if (!auth) return reject(call, auth.error());
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    auto public_id = read_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    auto project = read_arg(call, "project", args::json_value());
    if (!project) return reject(call, project.error());
    auto cursor = read_optional_arg(call, "cursorJson", args::json_value());
    if (!cursor) return reject(call, cursor.error());
    auto folder = projects::studio_recordings_folder(call.app().path().app_data_dir());
    if (!folder) return reject_text(call.responder(), "Studio recording not found");
    // A function rather than a token string: each use asks the auth state again, so a token that
    // changes during a long share is seen the next time the share asks. The capture copies the
    // state handle out of its result, so the function does not depend on the local result object.
    const auto token = [auth = *auth] { return service::current_access_token(*auth); };
    answer(call, projects::share_native_studio_project(**controller, *folder, (*config)->origin(), token, *public_id,
                                                       *project, *cursor));
}

}  // namespace

void handle_cursor_position(fw::Invoke& call) {
    answer_json(call.responder(), projects::cursor_position(call.app().desktop()));
}

void get_studio_recording_task(fw::Invoke call) {
    // Here the argument is read before the state, the reverse of the pool bodies, so a bad
    // publicId is reported ahead of a missing controller.
    auto public_id = read_optional_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    std::optional<std::filesystem::path> data_folder;
    if (auto folder = call.app().path().app_data_dir()) data_folder = std::move(*folder);
    // data_folder is empty when the data directory could not be resolved. That alone does not
    // reject the call: the lookup still runs and decides.
    auto record = projects::get_studio_recording(**controller, *public_id, data_folder);
    if (!record) return reject(call, record.error());
    // The record is moved, so this function does not hold a second copy of its texts while they
    // are written out.
    answer_record_stream(call.responder(), std::move(*record));
    // The answer is written by now: the heap pages its texts passed through
    // go back to the system instead of staying with the process.
    release_freed_memory();
}

// Each pool task passes ownership of the call to the job and returns without waiting; the body
// named beside it gives the answer.
void list_native_studio_recordings_task(fw::Invoke call) { on_blocking_pool(std::move(call), list_recordings); }
void save_native_studio_project_task(fw::Invoke call) { on_blocking_pool(std::move(call), save_project); }
void save_webcam_sidecar_task(fw::Invoke call) { on_blocking_pool(std::move(call), save_webcam); }
// A look at a few folders: answered on the delivering thread.
void handle_get_native_studio_backgrounds_dir(fw::Invoke& call) {
    answer(call, projects::get_native_studio_backgrounds_dir(call.app()));
}
void get_native_studio_share_status_task(fw::Invoke call) { on_blocking_pool(std::move(call), share_status); }
void export_native_studio_project_task(fw::Invoke call) { on_blocking_pool(std::move(call), export_project); }
void analyze_native_studio_cleanup_task(fw::Invoke call) { on_blocking_pool(std::move(call), analyze_cleanup); }
void share_native_studio_project_task(fw::Invoke call) { on_blocking_pool(std::move(call), share_project); }

}  // namespace zolmi::commands
