/*
 * Keeps the files of each local recording in a folder of its own and controls the one processing
 * job that may run at a time. File access goes through open_recording_folder, which opens the
 * store's folder first and the recording beneath it. Statuses and transcripts are checked field by
 * field when read, and a status is saved before it is broadcast. A start claims LocalState's busy
 * flag, prepares the folder, puts the job into the slot guarded by job_mutex and then spawns the
 * thread. Cancelling, ending and discarding find the job through that same slot.
 */
#include "local/local_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/confined_dir.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "local/local_state.hpp"
#include "local/pipeline.hpp"
#include "local/viewer.hpp"
#include "platform/framework/plugins/clipboard.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;
using Json = core::json::Value;
using OJson = core::json::OrderedValue;

// The text is for records, messages and the clipboard. Where bytes had to be replaced it no longer
// names the file, so file access keeps using the path itself.
std::string path_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

std::string folder_id(const fs::path& folder) {
    fs::path name = folder.filename();
    if (name.empty()) name = folder.parent_path().filename();  // "…/id/" still names "id"
    return core::utf8_lossy(name.native());
}

// A folder that cannot be opened, for whatever reason, also answers false, so false does not prove
// that the file is missing.
bool exists_no_follow(const fs::path& path) {
    auto folder = open_recording_folder(path.parent_path());
    return folder && folder->exists(path.filename());
}

// For "x/local-recordings/abc" the root is "x/local-recordings" and "abc" is opened inside it. A
// bare "abc" has no parent path, so the current directory serves as its root.
core::Result<core::ConfinedDir> open_recording_folder(const fs::path& folder) {
    // The store's root is the program's own folder; from there on nothing is
    // followed, the recording's own name included.
    auto root = core::ConfinedDir::open(folder.has_parent_path() ? folder.parent_path() : fs::path("."));
    if (!root) return core::fail(std::move(root.error()));
    return root->subdir(folder.filename());
}

core::Result<std::string> read_recording_file(const fs::path& folder, const fs::path& relative,
                                              std::uint64_t max_bytes) {
    auto confined = open_recording_folder(folder);
    if (!confined) return core::fail(std::move(confined.error()));
    return confined->read_file(relative, max_bytes);
}

core::Status remove_recording_file(const fs::path& path) {
    auto folder = open_recording_folder(path.parent_path());
    if (!folder) return core::fail(std::move(folder.error()));
    // A file that is already gone counts as removed, so calling this twice is harmless. A folder
    // that cannot be opened is still a failure, even when the reason is that it does not exist.
    if (auto removed = folder->remove_file(path.filename()); !removed && !core::is_not_found(removed.error())) {
        return removed;
    }
    return {};
}

// ---- Status ----------------------------------------------------------------

OJson to_json(const Status& s) {
    OJson out = OJson::object();
    out["updated_at_ms"] = s.updated_at_ms;
    out["id"] = s.id;
    out["stage"] = s.stage;
    out["message"] = s.message;
    out["directory"] = s.directory;
    // An absent value is written as null, which status_from_json reads back as absent.
    out["arec_path"] = s.arec_path ? OJson(*s.arec_path) : OJson(nullptr);
    out["bytes"] = s.bytes;
    out["kept"] = s.kept;
    out["expires_at_ms"] = s.expires_at_ms ? OJson(*s.expires_at_ms) : OJson(nullptr);
    out["arec_copied"] = s.arec_copied;
    return out;
}

namespace {

// A null is refused here as a wrong type, whereas the optional readers below treat null like a
// missing key.
core::Result<std::string> required_text(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return core::fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return core::fail(fmt::format("invalid type for `{}`, expected a string", key));
    return it->get<std::string>();
}

core::Result<std::uint64_t> optional_u64(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::uint64_t{0};
    // A number can be held as a signed integer and still fit: 5 stored as signed passes and -1
    // fails. A fraction type fails too, so 5.0 is refused.
    if (!it->is_number_unsigned()) {
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
        return core::fail(fmt::format("invalid type for `{}`, expected u64", key));
    }
    return it->get<std::uint64_t>();
}

// There is no conversion from other types: 0, 1 or "true" is an error, not a boolean.
core::Result<bool> optional_bool(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return false;
    if (!it->is_boolean()) return core::fail(fmt::format("invalid type for `{}`, expected a boolean", key));
    return it->get<bool>();
}

}  // namespace

// Fields are checked one after another and the first bad one ends the read with its own message,
// so the caller gets a complete Status or none.
core::Result<Status> status_from_json(const Json& doc) {
    if (!doc.is_object()) return core::fail("invalid type: expected a status object");
    Status s;
    auto updated = optional_u64(doc, "updated_at_ms");
    if (!updated) return core::fail(updated.error());
    s.updated_at_ms = *updated;
    // Each key is paired with a pointer to the member it fills, so one loop body checks and stores
    // all four required texts.
    for (auto [key, slot] : {std::pair{"id", &s.id}, std::pair{"stage", &s.stage}, std::pair{"message", &s.message},
                             std::pair{"directory", &s.directory}}) {
        auto text = required_text(doc, key);
        if (!text) return core::fail(text.error());
        *slot = std::move(*text);
    }
    if (auto it = doc.find("arec_path"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return core::fail("invalid type for `arec_path`, expected a string");
        s.arec_path = it->get<std::string>();
    }
    auto bytes = optional_u64(doc, "bytes");
    if (!bytes) return core::fail(bytes.error());
    s.bytes = *bytes;
    auto kept = optional_bool(doc, "kept");
    if (!kept) return core::fail(kept.error());
    s.kept = *kept;
    // The null check has to come first, because optional_u64 turns a missing or null value into 0.
    // Without it, a recording with no expiry would come back with an expiry time of 0.
    if (auto it = doc.find("expires_at_ms"); it != doc.end() && !it->is_null()) {
        auto expires = optional_u64(doc, "expires_at_ms");
        if (!expires) return core::fail(expires.error());
        s.expires_at_ms = *expires;
    }
    auto copied = optional_bool(doc, "arec_copied");
    if (!copied) return core::fail(copied.error());
    s.arec_copied = *copied;
    return s;
}

core::Result<Status> parse_status(std::string_view text) {
    auto doc = core::json::parse(text);
    if (!doc) return core::fail(std::move(doc.error()));
    return status_from_json(*doc);
}

// ---- Transcript ------------------------------------------------------------

OJson to_json(const Transcript& t) {
    OJson out = OJson::object();
    out["through_ms"] = t.through_ms;
    OJson segments = OJson::array();
    // Segments are generic objects: their keys come out sorted.
    for (const Json& segment : t.segments) segments.push_back(OJson::parse(segment.dump()));
    out["segments"] = std::move(segments);
    out["gaps"] = t.gaps;
    return out;
}

core::Result<Transcript> transcript_from_json(const Json& doc) {
    if (!doc.is_object()) return core::fail("invalid type: expected a transcript object");
    Transcript t;
    auto through = doc.find("through_ms");
    if (through == doc.end()) return core::fail("missing field `through_ms`");
    // The same number rule as optional_u64, but here a missing key or a null is an error and does
    // not become 0.
    if (!through->is_number_unsigned() && !(through->is_number_integer() && through->get<std::int64_t>() >= 0)) {
        return core::fail("invalid type for `through_ms`, expected u64");
    }
    t.through_ms = through->get<std::uint64_t>();
    auto segments = doc.find("segments");
    if (segments == doc.end()) return core::fail("missing field `segments`");
    if (!segments->is_array()) return core::fail("invalid type for `segments`, expected a sequence");
    // Only the outer shape of a segment is checked. Its times and text may be missing or have
    // another type, so code that uses them has to test them itself, as narration_tail does.
    for (const Json& segment : *segments) {
        if (!segment.is_object()) return core::fail("invalid type for a segment, expected a map");
        t.segments.push_back(segment);
    }
    auto gaps = doc.find("gaps");
    if (gaps == doc.end()) return core::fail("missing field `gaps`");
    if (!gaps->is_array()) return core::fail("invalid type for `gaps`, expected a sequence");
    for (const Json& gap : *gaps) {
        if (!gap.is_string()) return core::fail("invalid type for a gap, expected a string");
        t.gaps.push_back(gap.get<std::string>());
    }
    return t;
}

core::Result<Transcript> parse_transcript(std::string_view text) {
    auto doc = core::json::parse(text);
    if (!doc) return core::fail(std::move(doc.error()));
    return transcript_from_json(*doc);
}

// ---- folders ---------------------------------------------------------------

core::Result<fs::path> local_recordings_root(const fw::AppHandle& app) {
    auto data = app.path().app_data_dir();
    if (!data) return core::fail(std::move(data.error()));
    return *data / "local-recordings";
}

core::Result<fs::path> local_recording_dir(const fw::AppHandle& app, std::string_view id) {
    // The check keeps separators and ".." out of the id, so the joined path is a single entry
    // directly under the root. The parsed value is dropped: the same UUID in upper and in lower
    // case gives two different folder names.
    if (auto parsed = core::parse_uuid(id); !parsed) {
        return core::fail(std::move(parsed.error()).context("Invalid local recording id"));
    }
    auto root = local_recordings_root(app);
    if (!root) return root;
    return *root / fs::path(std::string(id));
}

// ---- writer ----------------------------------------------------------------

namespace {

// The document is written beneath its folder: a link planted at its name is
// replaced, never written through.
core::Status write_recording_text(const fs::path& target, std::string_view text) {
    auto folder = open_recording_folder(target.parent_path());
    if (!folder) return core::fail(std::move(folder.error()));
    return folder->write_file_atomic(target.filename(), text);
}

}  // namespace

// The parent of the path is taken as the recording folder. A file further down, such as
// "audio/recording.m4a", needs the other overload: here "audio" would be taken for the recording,
// and the recording's own entry would become part of the root.
core::Result<std::string> read_recording_file(const fs::path& path, std::uint64_t max_bytes) {
    return read_recording_file(path.parent_path(), path.filename(), max_bytes);
}

core::Status write_recording_file(const fs::path& target, std::string_view text) {
    return write_recording_text(target, text);
}

// The two overloads differ in key order only: this value type sorts its keys, while the ordered
// one keeps the order in which they were inserted.
core::Status write_json_atomically(const fs::path& target, const Json& value) {
    return write_recording_text(target, core::json::to_pretty_text(value));
}

core::Status write_json_atomically(const fs::path& target, const OJson& value) {
    return write_recording_text(target, core::json::to_pretty_text(value));
}

core::Result<std::uint64_t> unix_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return core::fail("the system clock lies before the Unix epoch");
    // Whole seconds and the rest are converted apart, and anything below a millisecond is cut off.
    // For 1.2345 s this gives 1 * 1000 + 234,500,000 / 1,000,000 = 1234.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Whether the capture exists and whether it is kept are read from the folder at the time of the
// call. The stage, the message, the copied flag and the time leave no such trace there, so the
// caller supplies them.
Status local_status(const fs::path& folder, std::string_view stage, std::string_view message, bool arec_copied,
                    std::uint64_t now_ms) {
    Status status;
    status.updated_at_ms = now_ms;
    status.id = folder_id(folder);
    status.stage = std::string(stage);
    status.message = std::string(message);
    status.directory = path_text(folder);
    if (exists_no_follow(folder / "recording.arec")) status.arec_path = path_text(folder / "recording.arec");
    // The mere presence of an entry named "keep" sets this; its content is not read.
    status.kept = exists_no_follow(folder / "keep");
    status.arec_copied = arec_copied;
    return status;
}

void emit_local_progress(const fw::AppHandle& app, const Status& status) {
    if (auto emitted = app.emit(kProgressEvent, to_json(status)); !emitted) {
        core::log::warn(kTarget, fmt::format("local progress emit failed: {}", emitted.error().chain()));
    }
}

core::Status write_local_status(const fw::AppHandle& app, const fs::path& folder, std::string_view stage,
                                std::string_view message, bool arec_copied) {
    auto now = unix_now_ms();
    if (!now) return core::fail(std::move(now.error()));
    const Status status = local_status(folder, stage, message, arec_copied, *now);
    // The file is saved before the event goes out, so a listener that reads "status.json" on the
    // event does not find the previous status. If the save fails, nothing is emitted.
    if (auto written = write_json_atomically(folder / "status.json", to_json(status)); !written) return written;
    emit_local_progress(app, status);
    return {};
}

// ---- job start and cancel --------------------------------------------------

core::Status start_local_processing(const fw::AppHandle& app, const fs::path& folder) {
    auto registered = app.try_state<LocalState>();
    if (!registered) return core::fail("local recordings are not available");
    LocalState& state = *registered;
    // The exchange tests and sets the flag in one step, so of two starts at the same moment only
    // one sees false. From here on every failing path must clear the flag again, or later starts
    // would be refused.
    if (state.busy.exchange(true)) return core::fail("Wait for the current local recording to finish processing");

    // Written before a job exists, so a folder that cannot take its status ends the start without
    // a thread having been created.
    if (auto written = write_local_status(app, folder, "recording", "Starting local recording", false); !written) {
        state.busy.store(false);
        return written;
    }

    LocalJob job;
    job.folder = folder;
    job.cancel_marker = folder / "cancelled";
    job.clock = state.clock;
    // This must happen before the job is put into the slot. Once it is there, a cancel may write
    // the marker at any time, and a removal after that would erase a real cancellation.
    if (auto removed = remove_recording_file(job.cancel_marker); !removed) {
        state.busy.store(false);
        return removed;
    }
    {
        std::lock_guard lock(state.job_mutex);
        // The slot and the thread each get a copy of the job. The cancel flag and the end reason
        // are held through pointers that both copies share, so a store made through the slot
        // reaches the running job.
        state.job = job;
    }

    // The thread owns its copies of the handle, the folder and the job, because the references
    // passed to this function may be gone before it ends. After a successful spawn this function
    // leaves the busy flag alone.
    auto started = core::spawn_thread({.name = "zolmi-local"}, [app, folder, job, registered]() mutable {
        run_local_processing_thread(app, folder, std::move(job), registered);
    });
    if (!started) {
        // The job never ran: free its slot as well as the busy flag, so the
        // next start does not find a stale job to cancel.
        {
            std::lock_guard lock(state.job_mutex);
            state.job.reset();
        }
        state.busy.store(false);
        return core::fail(std::move(started.error()));
    }
    return {};
}

namespace {

// A null reason is a plain cancel. With a reason, the job is stopped by the same flag, marker and
// token, but finds a failure to report.
void stop_local_job(const fw::AppHandle& app, const core::Error* reason) {
    auto state = app.try_state<LocalState>();
    if (!state) return;
    // Declared outside the locked block because it is used after the lock is released. Every path
    // that gets past that block has filled it, so it can be dereferenced without a test.
    std::optional<core::CancelToken> token;
    {
        std::lock_guard lock(state->job_mutex);
        if (!state->job) return;
        if (reason != nullptr) {
            // Before the flag: the job reads the reason once it sees the flag.
            std::lock_guard reason_lock(state->job->end_reason->mutex);  // inside job_mutex, never the other way
            // The first reason is kept; a later call cannot replace it.
            if (!state->job->end_reason->failure) state->job->end_reason->failure = *reason;
        }
        // The marker is best effort: the flag alone still stops the job. It
        // is written first, so the job that sees the flag finds the marker in
        // the folder it reports on.
        (void)write_recording_file(state->job->cancel_marker, "cancelled");
        state->job->cancel->store(true);
        // The token is copied out because the slot may be emptied as soon as the lock is released.
        token = state->job->token;
    }
    // Fired outside the slot's lock: its callbacks abort requests in flight.
    token->cancel();
}

}  // namespace

void cancel_local_processing(const fw::AppHandle& app) { stop_local_job(app, nullptr); }

void end_local_processing(const fw::AppHandle& app, const core::Error& reason) { stop_local_job(app, &reason); }

namespace {

// What the store and a job write into a folder before its capture is handed over.
constexpr std::string_view kBookkeepingFiles[] = {"status.json", "status.tmp", "cancelled",
                                                  "processing-diagnostic.json", "processing-diagnostic.tmp"};
// These are accepted only when empty; a single file inside one means that the folder holds more
// than bookkeeping.
constexpr std::string_view kBookkeepingFolders[] = {"audio", "frames"};

// Both the flag and the slot must agree, so a job that belongs to another folder does not count.
// Paths are compared as written, without looking at the disk, so two spellings of one folder are
// different here.
bool job_of_folder_runs(LocalState& state, const fs::path& folder) {
    if (!state.busy.load()) return false;
    std::lock_guard lock(state.job_mutex);
    return state.job && state.job->folder == folder;
}

// True when every entry of the folder is one of the store's own (its
// folders empty); nothing is removed otherwise.
bool holds_only_bookkeeping(const core::ConfinedDir& dir) {
    // Each doubt in this function, whether a failed listing or missing metadata, answers false,
    // because a true lets the caller delete the folder.
    auto entries = dir.list_dir();
    if (!entries) return false;
    for (const auto& entry : *entries) {
        const auto is = [&](std::string_view name) { return entry.name == name; };
        if (std::any_of(std::begin(kBookkeepingFiles), std::end(kBookkeepingFiles), is)) {
            // The name alone is not enough: a directory called "status.json" makes the answer
            // false.
            if (!entry.metadata || entry.metadata->kind != core::FileKind::File) return false;
            continue;
        }
        if (!std::any_of(std::begin(kBookkeepingFolders), std::end(kBookkeepingFolders), is)) return false;
        if (!entry.metadata || entry.metadata->kind != core::FileKind::Dir) return false;
        auto inside = dir.list_dir(entry.name);
        if (!inside || !inside->empty()) return false;
    }
    return true;
}

}  // namespace

bool discard_unrecorded_local_recording(const fw::AppHandle& app, const fs::path& folder,
                                        std::chrono::milliseconds limit) {
    // Without a registered state there is no job to stop or wait for, and the folder is examined
    // at once.
    auto state = app.try_state<LocalState>();
    if (state) {
        cancel_local_processing(app);
        // The job ends at its next look at its token; bounded all the same.
        const auto until = std::chrono::steady_clock::now() + limit;
        // The folder may be removed only after its job has ended, or the job could still be
        // writing into it. The deadline is tested before each 20 ms sleep: with a limit of 50 ms
        // the checks fall near 0, 20, 40 and 60 ms, and the last one gives up.
        while (job_of_folder_runs(*state, folder)) {
            if (std::chrono::steady_clock::now() >= until) {
                core::log::warn(kTarget, "local job of a refused start did not end in time",
                                {{"id", folder_id(folder)}});
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The root is opened here instead of through open_recording_folder because the folder's own
    // entry is to be removed, and that is done from its parent.
    auto root = core::ConfinedDir::open(folder.parent_path());
    if (!root) return false;
    auto dir = root->subdir(folder.filename());
    // A folder that does not exist is already the wanted result and answers true; any other
    // failure to open it answers false.
    if (!dir) return core::is_not_found(dir.error());
    if (!holds_only_bookkeeping(*dir)) return false;
    if (auto removed = root->remove_all(folder.filename()); !removed) {
        core::log::warn(kTarget, fmt::format("refused local recording could not be removed: {}", removed.error().chain()),
                        {{"id", folder_id(folder)}});
        return false;
    }
    return true;
}

// ---- end of a job ----------------------------------------------------------

bool copy_arec_path_to_clipboard(const fw::AppHandle& app, const fs::path& folder) {
    std::string text = path_text(folder / "recording.arec");
    auto clipboard = app.try_state<fw::ClipboardText>();
    // A missing plug-in is turned into the same kind of failure as a refused write, so both reach
    // the one log line below.
    core::Status written = clipboard ? clipboard->write_text(text)
                                     : core::Status(core::fail("the clipboard plug-in is not loaded"));
    if (!written) {
        core::log::warn(kTarget, fmt::format("local AREC path copy failed: {}", written.error().chain()));
        return false;
    }
    return true;
}

void schedule_local_viewer_open(const fw::AppHandle& app, const fs::path& folder) {
    // The id is taken out before the task is queued, so the task does not depend on the caller's
    // path. A task that could not be queued is not reported.
    std::string id = folder_id(folder);
    (void)core::spawn_blocking([app, id] { auto_open_local_viewer(app, id); });
}

}  // namespace zolmi::local
