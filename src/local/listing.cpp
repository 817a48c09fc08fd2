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

constexpr std::string_view kReplacedSentence = "local PCM WAV chunks in `audio/`, named by start time in milliseconds";
constexpr std::string_view kInsertedSentence =
    "captured audio is in recording.mp4; no intermediate transcription audio remains in this recording folder";

void patch_report(const fs::path& folder) {
    const fs::path report = folder / "recording.arec";
    auto text = core::read_file(report);
    if (!text || text->find(kReplacedSentence) == std::string::npos) return;
    std::string patched = *text;
    for (std::size_t at = 0; (at = patched.find(kReplacedSentence, at)) != std::string::npos;) {
        patched.replace(at, kReplacedSentence.size(), kInsertedSentence);
        at += kInsertedSentence.size();
    }
    // Any failure leaves the report as it was.
    (void)core::write_file_atomic(report, patched, "recording.arec.tmp");
}

bool delete_file_counted(const fs::path& path, std::uint64_t& freed) {
    auto meta = core::metadata(path);
    if (!meta || meta->kind == core::FileKind::Dir) return false;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) return false;
    freed += meta->size;
    return true;
}

}  // namespace

std::uint64_t remove_intermediate_files(const fs::path& folder) {
    std::uint64_t freed = 0;
    for (const char* name : {"recording.oblaro.json", "recording.oblaro-project.json", "recording.player-props.json"}) {
        delete_file_counted(folder / name, freed);
    }
    if (auto entries = core::list_dir(folder / "audio")) {
        for (const auto& entry : *entries) {
            if (fs::path(entry.name).extension() == ".wav") delete_file_counted(entry.path, freed);
        }
        std::error_code ec;
        fs::remove(folder / "audio", ec);  // only when empty; a failure is of no consequence
    }
    return freed;
}

std::uint64_t folder_size(const fs::path& folder) {
    auto entries = core::list_dir(folder);
    if (!entries) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (!entry.metadata) continue;
        if (entry.metadata->kind == core::FileKind::File) total += entry.metadata->size;
        else if (entry.metadata->kind == core::FileKind::Dir) total += folder_size(entry.path);
    }
    return total;
}

core::Result<std::vector<Status>> list_local_recording_statuses(const fs::path& root, bool busy, std::uint64_t now_ms,
                                                                const TrashOperation& trash) {
    if (!core::metadata(root)) return std::vector<Status>{};
    auto entries = core::list_dir(root);
    if (!entries) return core::fail(std::move(entries.error()));
    std::vector<Status> list;
    for (const auto& entry : *entries) {
        const fs::path& folder = entry.path;
        auto text = core::read_file(folder / "status.json");
        if (!text) continue;
        auto parsed = parse_status(*text);
        if (!parsed) continue;
        Status status = std::move(*parsed);
        status.directory = path_text(folder);
        auto report = core::metadata(folder / "recording.arec");
        status.arec_path = report && report->kind == core::FileKind::File
                               ? std::optional<std::string>(path_text(folder / "recording.arec"))
                               : std::nullopt;
        if (!busy && status.stage != "ready" && status.stage != "failed") {
            status.stage = "failed";
            status.message = std::string(kInterruptedMessage);
        }
        status.kept = exists_no_follow(folder / "keep");
        if (status.kept) {
            status.expires_at_ms.reset();
        } else {
            std::uint64_t expires = status.updated_at_ms > UINT64_MAX - kRetentionMs ? UINT64_MAX
                                                                                     : status.updated_at_ms + kRetentionMs;
            status.expires_at_ms = expires;
            if (!busy && now_ms >= expires) {
                auto trashed = trash(folder);
                if (trashed) continue;
                core::log::warn(kTarget, fmt::format("could not expire local recording: {}", trashed.error().chain()));
            }
        }
        if (status.stage == "ready" && remove_intermediate_files(folder) > 0) patch_report(folder);
        status.bytes = folder_size(folder);
        list.push_back(std::move(status));
    }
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
    const bool busy = state->busy.load();
    auto root = local_recordings_root(app);
    if (!root) return core::fail(std::move(root.error()));
    auto now = unix_now_ms();
    if (!now) return core::fail(std::move(now.error()));
    return list_local_recording_statuses(*root, busy, *now,
                                         [app](const fs::path& folder) { return trash_local_recording(app, folder); });
}

void sweep_local_recordings_at_launch(const fw::AppHandle& app) {
    (void)core::spawn_blocking([app] {
        if (auto swept = sweep_local_recordings(app); !swept) {
            core::log::warn(kTarget, fmt::format("local recording sweep skipped at launch: {}", swept.error().chain()));
        }
    });
}

}  // namespace zolmi::local
