/*
 * Carries out the user's commands on local recordings: list, set up, delete, retry, open and keep.
 * Commands that take an id first turn it into a folder and refuse it unless it opens as a real
 * folder of the store. Listing, deleting and the desktop checks run on the blocking pool while the
 * caller waits for the result. Retry passes through a fixed series of checks before it starts the
 * processing job.
 */
#include "local/local_commands.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "local/handover.hpp"
#include "local/listing.hpp"
#include "local/local_ops.hpp"
#include "local/local_state.hpp"
#include "local/service_links.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;
using Json = core::json::Value;

namespace {

// Runs `job` on the blocking pool and waits for it; an abnormal end of the
// job becomes its failure text.
template <class F>
auto on_blocking_pool(F job) -> decltype(job()) {
    // Two failures can come back: the join's own, when the job ended abnormally, and the one
    // inside the job's result, which is passed on unchanged.
    auto joined = core::spawn_blocking(std::move(job)).join();
    if (!joined) return core::fail(std::move(joined.error()));
    return std::move(*joined);
}

// A folder of the store itself, not a link to one elsewhere.
bool is_folder(const fs::path& path) { return open_recording_folder(path).has_value(); }

// Only success or failure counts here; `local_setup` runs the same operation but also reads its
// answer.
core::Status check_operation(const fw::AppHandle& app) {
    return on_blocking_pool([app]() -> core::Status {
        auto answer = run_local_op(app.desktop(), Json{{"op", "check"}, {"authorize", true}});
        if (!answer) return core::fail(std::move(answer.error()));
        return {};
    });
}

}  // namespace

core::Result<std::vector<Status>> list_local_recordings(const fw::AppHandle& app) {
    return on_blocking_pool([app] { return sweep_local_recordings(app); });
}

core::Result<Json> local_setup(const fw::AppHandle& app) {
    return on_blocking_pool([app]() -> core::Result<Json> {
        auto answer = run_local_op(app.desktop(), Json{{"op", "check"}, {"authorize", true}});
        if (!answer) return core::fail(std::move(answer.error()));
        // `find` gives the end iterator for an answer without the key, and also for one that is
        // not an object, so the caller gets "locale" as null rather than a missing member.
        auto it = answer->find("locale");
        return Json{{"locale", it != answer->end() ? *it : Json(nullptr)}};
    });
}

core::Status delete_local_recording(const fw::AppHandle& app, std::string_view id) {
    auto folder = local_recording_dir(app, id);
    if (!folder) return core::fail(std::move(folder.error()));
    auto state = app.try_state<LocalState>();
    if (!state) return core::fail("local recordings are not available");
    // The flag covers a job on any recording, so deletion is refused even when the job works in
    // another folder.
    if (state->busy.load()) return core::fail("Wait for the current local recording to finish processing");
    if (!is_folder(*folder)) return core::fail(std::string(kNoLongerHere));
    return on_blocking_pool([app, path = *folder] { return trash_local_recording(app, path); });
}

// The checks run in order and the first failure is answered: recorder, sign-in, desktop operation,
// folder, saved inputs. Nothing in the folder is looked at before the desktop check has passed.
core::Status retry_local_recording(const fw::AppHandle& app, bool recorder_idle, std::string_view id) {
    if (!recorder_idle) return core::fail("Stop recording before retrying local processing");
    auto links = service_links(app);
    // The accessor may itself be empty, so it is tested before it is called.
    if (!links.access_token || !links.access_token()) {
        return core::fail("Sign in to Zolmi to select local recording moments. No Gemini key is needed.");
    }
    if (auto checked = check_operation(app); !checked) return checked;
    auto folder = local_recording_dir(app, id);
    if (!folder) return core::fail(std::move(folder.error()));
    // A link at the recording's name (or nothing there) is no recording of
    // the store, as for keep, open and delete.
    if (!is_folder(*folder)) return core::fail(std::string(kNoLongerHere));
    if (auto inputs = check_retry_inputs(*folder); !inputs) {
        // Only this failure carries the mark; those above are answered with their outermost text.
        return core::fail(std::move(inputs.error()).attach(AnswerWithChain{}));
    }
    return start_local_processing(app, *folder);
}

core::Status open_local_recording(const fw::AppHandle& app, std::string_view id) {
    auto folder = local_recording_dir(app, id);
    if (!folder) return core::fail(std::move(folder.error()));
    // Explorer gets one argument, and only a folder of the store.
    if (!is_folder(*folder)) return core::fail(std::string(kNoLongerHere));
    return app.desktop().start_program({"explorer.exe", path_text(*folder)});
}

core::Status set_local_recording_kept(const fw::AppHandle& app, std::string_view id, bool kept) {
    auto folder = local_recording_dir(app, id);
    if (!folder) return core::fail(std::move(folder.error()));
    if (!is_folder(*folder)) return core::fail(std::string(kNoLongerHere));
    // The listing looks only at whether this file exists, not at its content. Expiry counts from
    // the last status update, so taking the marker off a recording older than 14 days lets the
    // next idle listing expire it.
    const fs::path marker = *folder / "keep";
    if (kept) return write_recording_file(marker, "keep");
    return remove_recording_file(marker);
}

}  // namespace zolmi::local
