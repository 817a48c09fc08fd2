/*
 * Runs an outside script as a child process for two jobs, exporting an edited recording and
 * analysing a recording for cuts, and turns its exit status and output into a result or an error
 * text. Both entry points look up the record, check that its video exists, and go through one
 * helper that picks the packaged script or the developer checkout and then waits for the child. An
 * export also saves the project first and hands its settings over in a temporary JSON file, while
 * an analysis passes just the video path and parses what the script prints. The runs share one
 * cancel token and one counter, held by an application state object whose destruction stops them.
 */
#include "projects/studio_renderer.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "projects/studio_files.hpp"
#include "projects/studio_library.hpp"
#include "projects/studio_records.hpp"

namespace zolmi::projects {

namespace fs = std::filesystem;
using Value = core::json::Value;

namespace {

constexpr std::string_view kRendererLog = "zolmi_desktop_lib::commands";
constexpr auto kExportTimeout = std::chrono::hours(4);
constexpr auto kCleanupTimeout = std::chrono::hours(1);
// How long the program's exit waits for killed renderers to be reaped.
constexpr auto kExitGrace = std::chrono::seconds(2);

// Renderer runs in flight, so the program's exit can end them: a child runs
// in a process group of its own and would otherwise outlive us.
class RendererRuns {
public:
    // Runs are all given this one token, so a single cancel reaches every child in flight. It is
    // not renewed after a cancel, so stop_all is a final step and not a way to interrupt one
    // export.
    core::CancelToken token() const { return token_; }
    void started() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    // Has to be paired with exactly one started(): a missing call makes stop_all wait its full
    // grace time, and an extra one lets it return while a child is still running.
    void finished() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        // Notified after the lock is released, so the woken waiter can take the mutex at once
        // instead of blocking on it.
        changed_.notify_all();
    }
    // Kills every run and waits, briefly, until they are reaped.
    void stop_all() {
        // The cancel comes before the wait because it is what makes the runs end; waiting first
        // would just use up the grace time.
        token_.cancel();
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex, which finished() needs to lower the count. With no runs the
        // condition holds at once and there is no delay; with a child that does not end, the wait
        // gives up after two seconds and the exit goes on.
        changed_.wait_for(lock, kExitGrace, [this] { return running_ == 0; });
    }

private:
    core::CancelToken token_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_; counts calls of run_renderer_process that have begun and not yet
    // returned.
    int running_ = 0;
};

// Registered with the application as a state object: the framework drops
// its state objects when the event loop ends, and this one then ends the
// renderers still running (the jobs hold the runs, not the guard).
class RendererExitGuard {
public:
    RendererExitGuard() : runs_(std::make_shared<RendererRuns>()) {}
    // Blocks for up to the grace time. The runs object is shared, so a job still unwinding after
    // that can call finished() on a live object even though this guard is gone.
    ~RendererExitGuard() { runs_->stop_all(); }
    RendererExitGuard(const RendererExitGuard&) = delete;
    RendererExitGuard& operator=(const RendererExitGuard&) = delete;
    std::shared_ptr<RendererRuns> runs() const { return runs_; }

private:
    std::shared_ptr<RendererRuns> runs_;
};

// Creates the guard on first use. The lock makes the lookup and the registration one step: without
// it, two first runs could both find no guard and make one each, and a run counted by an
// unregistered guard would not be stopped at exit.
std::shared_ptr<RendererRuns> renderer_runs(const platform::framework::AppHandle& app) {
    static std::mutex registering;
    std::lock_guard lock(registering);
    if (auto guard = app.try_state<RendererExitGuard>()) return guard->runs();
    auto guard = std::make_shared<RendererExitGuard>();
    app.manage(guard);
    return guard->runs();
}

// Decoded before trimming, so child output that is not valid UTF-8 can still go into an error
// text. The result is an owned string, not a view into the temporary decoded text.
std::string trimmed_lossy(const std::string& bytes) { return std::string(core::trim(core::utf8_lossy(bytes))); }

// `wanted` has to be lower case and without the dot, as only the path's side is folded. For
// "clip.MP4" and "mp4" the extension ".MP4" has 4 bytes, which equals 3 + 1, and the loop skips
// the dot and compares "mp4" byte by byte.
bool extension_is(const fs::path& path, std::string_view wanted) {
    const std::string extension = path.extension().string();
    if (extension.size() != wanted.size() + 1 || !core::is_valid_utf8(extension)) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        char c = extension[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

// An absent path becomes an explicit null, so the payload has the same keys whatever companions a
// recording has.
Value path_or_null(const std::optional<fs::path>& path) {
    return path ? Value(path->string()) : Value(nullptr);
}

// The texts of one kind of renderer run: its two log lines and its failures.
struct RendererTexts {
    // Callers fill these by position, so the order of the fields matters. They are views, so the
    // texts have to outlive the run; string literals do.
    std::string_view packaged_log;
    std::string_view dev_log;
    std::string_view none_found;
    std::string_view start_packaged;
    std::string_view start_dev;
};

// Runs a script with the argument: packaged with node, else from the
// developer's named checkout through npm. The error is the command's text.
core::Result<core::ProcessOutput> run_renderer(const platform::framework::AppHandle& app, std::string_view script,
                                               std::string_view dev_script, const std::string& argument,
                                               std::chrono::milliseconds timeout, const RendererTexts& texts) {
    core::ProcessCommand command;
    bool packaged = false;
    // The packaged script wins whenever it is found; the checkout is looked for only after that
    // fails.
    if (auto found = native_studio_renderer_dir(app, script)) {
        const std::string node = node_binary();
        core::log::info(kRendererLog, texts.packaged_log, {{"renderer", found->string()}, {"node", node}});
        command = core::ProcessCommand{node, {found->string(), argument}, {}, {}};
        // The child starts in the script's own folder, as the developer run starts in the
        // checkout's root.
        if (found->has_parent_path()) command.working_dir = found->parent_path();
        packaged = true;
    } else if (auto checkout = find_native_studio_checkout()) {
        core::log::info(kRendererLog, texts.dev_log, {{"repo_root", checkout->string()}});
        // "--no": npm must never fetch a package that is not installed.
        command = core::ProcessCommand{"npm", {"exec", "--no", "tsx", "--", std::string(dev_script), argument},
                                       *checkout, {}};
    } else {
        return core::fail(std::string(texts.none_found));
    }
    // An error here means the child did not start or was stopped. A script that ran and exited
    // with a failure status comes back as a normal output, so each caller has to check the status
    // itself.
    auto output = run_renderer_process(app, command, timeout);
    if (!output) {
        return core::fail(fmt::format("{}: {}", packaged ? texts.start_packaged : texts.start_dev,
                                      output.error().to_string()));
    }
    return std::move(*output);
}

}  // namespace

std::string_view export_format_extension(ExportFormat format) { return format == ExportFormat::Gif ? "gif" : "mp4"; }

core::Result<ExportFormat> parse_export_format(const std::optional<std::string>& text) {
    if (!text) return ExportFormat::Mp4;
    const std::string_view trimmed = core::trim(*text);
    if (trimmed.empty() || trimmed == "mp4") return ExportFormat::Mp4;
    if (trimmed == "gif") return ExportFormat::Gif;
    return core::fail(fmt::format("unsupported export format: {}", trimmed));
}

// Only the last extension counts: for MP4, "take.v2" becomes "take.mp4" and "take" becomes
// "take.mp4", while "take.MP4" is kept with its spelling.
fs::path export_output_file(const fs::path& requested, ExportFormat format) {
    const std::string_view extension = export_format_extension(format);
    if (extension_is(requested, extension)) return requested;
    fs::path out = requested;
    out.replace_extension(std::string(extension));
    return out;
}

std::optional<fs::path> native_studio_renderer_dir(const platform::framework::AppHandle& app,
                                                   std::string_view script) {
    // A named folder that lacks the script is not an error; the search goes on in the
    // application's resources.
    if (auto named = studio_environment(kRendererDirVariable)) {
        const fs::path candidate = fs::path(*named) / std::string(script);
        if (path_exists(candidate)) return candidate;
    }
    auto resources = app.path().resource_dir();
    if (!resources) return std::nullopt;
    for (const fs::path& candidate : {*resources / "resources" / "native-studio" / std::string(script),
                                      *resources / "native-studio" / std::string(script)}) {
        if (path_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string node_binary() { return studio_environment(kNodeVariable).value_or("node"); }

core::Result<core::ProcessOutput> run_renderer_process(const platform::framework::AppHandle& app,
                                                       const core::ProcessCommand& command,
                                                       std::chrono::milliseconds timeout) {
    const auto runs = renderer_runs(app);
    // Counted before the child is started, so an exit that begins in between still waits for this
    // run.
    runs->started();
    struct Finished {
        RendererRuns& runs;
        // Lowers the count on every way out, an exception included, and only after run_process has
        // returned. It is declared after `runs`, so it is destroyed first and its reference is
        // still valid.
        ~Finished() { runs.finished(); }
    } finished{*runs};
    return core::run_process(
        command, {.cancel = runs->token(), .timeout = timeout, .max_output_bytes = kMaxRendererOutputBytes});
}

core::Result<StudioExportResultDto> export_native_studio_project(const platform::framework::AppHandle& app,
                                                                 const recording::RecordingController& controller,
                                                                 const std::string& public_id, const Value& project,
                                                                 const std::optional<std::string>& output_path,
                                                                 const std::optional<std::string>& format_text,
                                                                 const std::optional<Value>& cursor_json) {
    auto folder = studio_recordings_folder(app.path().app_data_dir());
    if (!folder) return core::fail("Studio recording not found");
    // The payload names the project by path and does not carry its contents, so the save has to
    // come before the renderer starts. It also comes before the format is checked, so an
    // unsupported format fails the export but leaves the edits saved.
    if (auto saved = save_native_studio_project(controller, *folder, public_id, project); !saved) {
        return core::fail(std::move(saved.error()));
    }
    auto format = parse_export_format(format_text);
    if (!format) return core::fail(std::move(format.error()));
    auto record = current_studio_record_paths(controller, *folder, public_id);
    if (!record) return core::fail("Studio recording not found");
    // The record can outlive its video, so the file is checked before any folder or payload is
    // made.
    if (!studio_file_exists(*folder, record->local_file_path)) return core::fail("Local recording file is missing.");
    // The id names files in the recordings folder.
    if (!plain_file_stem(record->recording_id)) return core::fail("Studio recording not found");
    const fs::path recordings = folder->root();

    fs::path output;
    // A blank path counts as none. The default name depends on the recording and format alone: id
    // "abc" as GIF gives "exports/abc-edited.gif" on each export.
    if (output_path && !core::trim(*output_path).empty()) {
        output = export_output_file(fs::path(*output_path), *format);
    } else {
        const fs::path exports = recordings / "exports";
        if (auto created = folder->create_dirs("exports"); !created) {
            return core::fail("create exports dir: " + created.error().to_string());
        }
        output = exports / fmt::format("{}-edited.{}", record->recording_id, export_format_extension(*format));
    }
    // A bare name such as "clip.mp4" has no parent to create. A folder that already exists is not
    // an error, so the default path passes through here unchanged.
    if (output.has_parent_path()) {
        std::error_code created;
        fs::create_directories(output.parent_path(), created);
        if (created) return core::fail("create export dir: " + core::io_error(created.value()).to_string());
    }

    // The payload names the record's own companions only: a record read from
    // disk is refused unless its paths are the ones derived from its video.
    const std::optional<fs::path> camera = find_studio_camera_sidecar(*folder, record->local_file_path);
    std::string payload_text;
    // Building the document and turning it into text can both throw, so both are inside the try
    // and reach the caller as an ordinary error.
    try {
        // A generic document: its keys come out sorted.
        const Value payload = {{"cameraPath", path_or_null(camera)},
                               {"cursorJson", cursor_json ? *cursor_json : Value(nullptr)},
                               {"cursorPath", path_or_null(record->cursor_path)},
                               {"format", std::string(export_format_extension(*format))},
                               {"outputPath", output.string()},
                               {"projectPath", path_or_null(record->project_path)},
                               {"sourcePath", record->local_file_path.string()},
                               {"zoomPath", path_or_null(record->zoom_path)}};
        payload_text = core::json::to_pretty_text(payload);
    } catch (const std::exception& e) {
        return core::fail(fmt::format("serialize export payload: {}", e.what()));
    }
    // One payload per run, so two exports of one recording never render
    // each other's settings; it is removed once the renderer is done.
    const fs::path payload_name =
        fmt::format("{}-export-payload-{}.json", record->recording_id, core::new_uuid_v4_text());
    // The same file under two names: the confined folder works with the relative one, and the
    // child process needs the full one.
    const fs::path payload_file = folder->full_path(payload_name);
    if (auto written = folder->write_file_atomic(payload_name, payload_text); !written) {
        return core::fail("write export payload: " + written.error().to_string());
    }
    // Made only once the write has succeeded, and it removes the payload on each return below,
    // failures included. It refers to `folder`, which is declared earlier and so outlives it.
    struct RemovePayload {
        const core::ConfinedDir& folder;
        fs::path name;
        ~RemovePayload() { (void)folder.remove_file(name); }  // a payload left behind is harmless
    } remove_payload{*folder, payload_name};

    auto result = run_renderer(app, kExportScript, kDevExportScript, payload_file.string(), kExportTimeout,
                               {"native Studio export using bundled renderer", "native Studio export using dev renderer",
                                "Local MP4 export needs either the packaged Native Studio renderer resource or the "
                                "development repo checkout.",
                                "start packaged Studio export", "start local export"});
    if (!result) return core::fail(std::move(result.error()));
    // The error text leads with standard error and adds standard output on a new line only if it
    // is not blank: "bad frame" and "step 3" give "local export failed: bad frame", then "step 3".
    if (!result->status.success()) {
        const std::string out = trimmed_lossy(result->standard_output);
        return core::fail(fmt::format("local export failed: {}{}", trimmed_lossy(result->standard_error),
                                      out.empty() ? std::string() : "\n" + out));
    }
    // The answer is the path chosen above, not one read from the renderer's output.
    return StudioExportResultDto{output.string()};
}

core::Result<NativeStudioCleanupDto> analyze_native_studio_cleanup(const platform::framework::AppHandle& app,
                                                                   const recording::RecordingController& controller,
                                                                   const std::string& public_id) {
    auto folder = studio_recordings_folder(app.path().app_data_dir());
    if (!folder) return core::fail("Studio recording not found");
    auto record = current_studio_record_paths(controller, *folder, public_id);
    if (!record) return core::fail("Studio recording not found");
    if (!studio_file_exists(*folder, record->local_file_path)) return core::fail("Local recording file is missing.");
    // The video path is the script's whole input, so unlike an export this run saves no project
    // and writes no payload file.
    auto result = run_renderer(app, kCleanupScript, kDevCleanupScript, record->local_file_path.string(),
                               kCleanupTimeout,
                               {"native Studio cleanup using bundled analyzer", "native Studio cleanup using dev analyzer",
                                "Smart cleanup needs either the packaged Native Studio analyzer resource or the "
                                "development repo checkout.",
                                "start packaged smart cleanup", "start smart cleanup"});
    if (!result) return core::fail(std::move(result.error()));
    if (!result->status.success()) {
        return core::fail("smart cleanup failed: " + trimmed_lossy(result->standard_error));
    }
    // Standard output is the analysis itself, so it is parsed only after a successful exit; a
    // failed run is reported from standard error alone.
    auto parsed = parse_native_studio_cleanup(result->standard_output);
    if (!parsed) return core::fail("parse smart cleanup output: " + parsed.error().to_string());
    return parsed;
}

}  // namespace zolmi::projects
