/*
 * Turns the recording folders under one root into a list of statuses and does the housekeeping on
 * the way. A folder's status.json is read first, then its stage is settled and its expiry worked
 * out; an expired folder goes to the trash callback, and a ready one loses its intermediate files
 * before its size is measured. The sweep gathers the busy flag, the root and the clock and passes
 * them to the listing as arguments. Folder contents are reached through core::ConfinedDir handles,
 * while plain paths serve for texts and the trash operation.
 */
#include "local/listing.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "local/local_ops.hpp"
#include "local/local_state.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;

namespace {

// status.json is a few fields; the report is a page of text.
constexpr std::uint64_t kStatusFileMaxBytes = 1024 * 1024;
constexpr std::uint64_t kReportFileMaxBytes = 16 * 1024 * 1024;

// Matched byte for byte in the report, so a change in the wording there must be made here too, or
// the patch finds nothing.
constexpr std::string_view kReplacedSentence = "local PCM WAV chunks in `audio/`, named by start time in milliseconds";
constexpr std::string_view kInsertedSentence =
    "captured audio is in recording.mp4; no intermediate transcription audio remains in this recording folder";

// Swaps the sentence about WAV chunks for one that fits the folder after clean-up. A report
// without the sentence is not rewritten, so a second run changes nothing.
void patch_report(const core::ConfinedDir& folder) {
    auto text = folder.read_file("recording.arec", kReportFileMaxBytes);
    if (!text || text->find(kReplacedSentence) == std::string::npos) return;
    std::string patched = *text;
    for (std::size_t at = 0; (at = patched.find(kReplacedSentence, at)) != std::string::npos;) {
        patched.replace(at, kReplacedSentence.size(), kInsertedSentence);
        // Continues behind the inserted text, so each pass moves forward and inserted text is not
        // searched again.
        at += kInsertedSentence.size();
    }
    // Any failure leaves the report as it was.
    (void)folder.write_file_atomic("recording.arec", patched);
}

// Removes the entry itself (a link is removed, what it points at stays).
bool delete_file_counted(const core::ConfinedDir& folder, const fs::path& name, std::uint64_t& freed) {
    // The size has to be taken before the removal. Directories are refused, and a removed link
    // adds nothing to `freed`, which counts regular files only.
    auto meta = folder.metadata(name);
    if (!meta || meta->kind == core::FileKind::Dir) return false;
    if (!folder.remove_file(name)) return false;
    if (meta->kind == core::FileKind::File) freed += meta->size;
    return true;
}

}  // namespace

// The answer is bytes, not a number of files; the listing takes a value above zero as the sign
// that the report needs patching.
std::uint64_t remove_intermediate_files(const core::ConfinedDir& folder) {
    std::uint64_t freed = 0;
    for (const char* name : {"recording.oblaro.json", "recording.oblaro-project.json", "recording.player-props.json"}) {
        delete_file_counted(folder, name, freed);
    }
    // Only names ending in exactly ".wav" go; anything else in "audio" stays and keeps the folder
    // alive. The folder is listed a second time because `entries` still names the deleted files.
    if (auto entries = folder.list_dir("audio")) {
        for (const auto& entry : *entries) {
            if (fs::path(entry.name).extension() == ".wav") delete_file_counted(folder, fs::path("audio") / entry.name, freed);
        }
        // Only when empty; a failure is of no consequence.
        if (auto left = folder.list_dir("audio"); left && left->empty()) (void)folder.remove_all("audio");
    }
    return freed;
}

std::uint64_t remove_intermediate_files(const fs::path& folder) {
    auto confined = open_recording_folder(folder);
    return confined ? remove_intermediate_files(*confined) : 0;
}

// Adds up sizes by recursion through handles opened beneath the parent. What cannot be listed or
// opened counts as 0, so the sum may be lower than the real size.
std::uint64_t folder_size(const core::ConfinedDir& folder) {
    auto entries = folder.list_dir();
    if (!entries) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (!entry.metadata) continue;
        if (entry.metadata->kind == core::FileKind::File) {
            total += entry.metadata->size;
        } else if (entry.metadata->kind == core::FileKind::Dir) {
            if (auto inner = folder.subdir(entry.name)) total += folder_size(*inner);
        }
    }
    return total;
}

std::uint64_t folder_size(const fs::path& folder) {
    auto confined = open_recording_folder(folder);
    return confined ? folder_size(*confined) : 0;
}

// Changes only the strings passed in; status.json keeps the old stage, so the check is repeated at
// each listing.
void settle_interrupted_stage(std::string& stage, std::string& message, bool job_may_write) {
    if (job_may_write || stage == "ready" || stage == "failed") return;
    stage = "failed";
    message = std::string(kInterruptedMessage);
}

// An error on the root ends the call, while an entry that cannot be opened, read or parsed is left
// out and the others are still listed.
core::Result<std::vector<Status>> list_local_recording_statuses(const fs::path& root, bool busy, std::uint64_t now_ms,
                                                                const TrashOperation& trash,
                                                                const StatusWriterCheck& job_may_write) {
    auto dir = core::ConfinedDir::open(root);
    if (!dir && core::is_not_found(dir.error())) return std::vector<Status>{};
    if (!dir) return core::fail(std::move(dir.error()));
    auto entries = dir->list_dir();
    if (!entries) return core::fail(std::move(entries.error()));
    std::vector<Status> list;
    for (const auto& entry : *entries) {
        // A link placed among the recordings is never followed: reading,
        // cleaning or expiring through it would touch another folder.
        if (!entry.metadata || entry.metadata->kind != core::FileKind::Dir) continue;
        auto recording = dir->subdir(entry.name);
        if (!recording) continue;
        const fs::path& folder = entry.path;
        auto text = recording->read_file("status.json", kStatusFileMaxBytes);
        if (!text) continue;
        auto parsed = parse_status(*text);
        if (!parsed) continue;
        Status status = std::move(*parsed);
        // The location is taken from where the folder was found, whatever status.json says about
        // it.
        status.directory = path_text(folder);
        auto report = recording->metadata("recording.arec");
        status.arec_path = report && report->kind == core::FileKind::File
                               ? std::optional<std::string>(path_text(folder / "recording.arec"))
                               : std::nullopt;
        // Asked only now that the status is read: a job that starts meanwhile
        // is already busy when its first status lands.
        settle_interrupted_stage(status.stage, status.message, job_may_write ? job_may_write(entry.name) : busy);
        status.kept = recording->exists("keep");
        if (status.kept) {
            status.expires_at_ms.reset();
        } else {
            // The sum saturates: with `updated_at_ms` near UINT64_MAX it would otherwise wrap to a
            // small number and the recording would expire at once. An update at 1,000 gives an
            // expiry at 1,209,601,000.
            std::uint64_t expires = status.updated_at_ms > UINT64_MAX - kRetentionMs ? UINT64_MAX
                                                                                     : status.updated_at_ms + kRetentionMs;
            status.expires_at_ms = expires;
            // A busy job holds back expiry for all folders, not just its own. A folder that could
            // not be trashed stays in the list and is tried again at the next listing.
            if (!busy && now_ms >= expires) {
                auto trashed = trash(folder);
                if (trashed) continue;
                core::log::warn(kTarget, fmt::format("could not expire local recording: {}", trashed.error().chain()));
            }
        }
        // Runs on the settled stage, so failed and unfinished recordings keep their chunks. It
        // comes before the size is taken, so `bytes` shows what is left.
        if (status.stage == "ready" && remove_intermediate_files(*recording) > 0) patch_report(*recording);
        status.bytes = folder_size(*recording);
        list.push_back(std::move(status));
    }
    // Recordings with the same update time keep the order in which the directory listed them.
    std::stable_sort(list.begin(), list.end(),
                     [](const Status& a, const Status& b) { return a.updated_at_ms > b.updated_at_ms; });
    return list;
}

core::Status trash_local_recording(const fw::AppHandle& app, const fs::path& folder) {
    auto answer = run_local_op(app.desktop(), core::json::Value{{"op", "trash"}, {"directory", path_text(folder)}});
    if (!answer) return core::fail(std::move(answer.error()));
    return {};
}

core::Result<std::vector<Status>> sweep_local_recordings(const fw::AppHandle& app) {
    auto state = app.try_state<LocalState>();
    if (!state) return core::fail("local recordings are not available");
    // Read once for the whole sweep, whereas the per-folder check below asks the state anew for
    // each recording.
    const bool busy = state->busy.load();
    auto root = local_recordings_root(app);
    if (!root) return core::fail(std::move(root.error()));
    auto now = unix_now_ms();
    if (!now) return core::fail(std::move(now.error()));
    // A job's stage is live only in its own folder: another folder left in
    // mid-processing (its job ended without a last status) is interrupted,
    // even while a job runs elsewhere.
    return list_local_recording_statuses(
        *root, busy, *now, [app](const fs::path& folder) { return trash_local_recording(app, folder); },
        [state](std::string_view name) { return state->may_write_status_of(name); });
}

void sweep_local_recordings_at_launch(const fw::AppHandle& app) {
    (void)core::spawn_blocking([app] {
        if (auto swept = sweep_local_recordings(app); !swept) {
            core::log::warn(kTarget, fmt::format("local recording sweep skipped at launch: {}", swept.error().chain()));
        }
    });
}

}  // namespace zolmi::local
