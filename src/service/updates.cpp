#include "service/updates.hpp"

#include <span>

#include "core/cancel.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/framework/plugins/updater.hpp"
#include "service/update_state.hpp"

namespace zolmi::service {
namespace fw = platform::framework;

namespace {

constexpr std::string_view kUpdatesLogTarget = "zolmi_desktop_lib::updater";
// A package larger than this is not an update of this program.
constexpr std::uint64_t kMaxPackageBytes = 512ULL << 20;

nlohmann::json update_to_json(const fw::Update& update) {
    return {{"version", update.version},
            {"current_version", update.current_version},
            {"notes", update.notes ? nlohmann::json(*update.notes) : nlohmann::json()},
            {"date", update.date ? nlohmann::json(*update.date) : nlohmann::json()},
            {"download_url", update.download_url},
            {"signature", update.signature}};
}

fw::Update update_from_json(const nlohmann::json& value) {
    fw::Update update;
    update.version = value.value("version", "");
    update.current_version = value.value("current_version", "");
    if (value.contains("notes") && value["notes"].is_string()) update.notes = value["notes"].get<std::string>();
    if (value.contains("date") && value["date"].is_string()) update.date = value["date"].get<std::string>();
    update.download_url = value.value("download_url", "");
    update.signature = value.value("signature", "");
    return update;
}

}  // namespace

core::Status check_and_stage_update(const fw::AppHandle& app) {
    auto ready = app.try_state<UpdateReadyState>();
    if (!ready) return core::fail("the update state is not registered");
    auto permit = ready->update_check_lock.acquire();
    auto updater = fw::build_updater(app);
    if (!updater) return core::fail(std::move(updater.error()));
    core::CancelToken never;
    auto offered = updater->check(never);
    if (!offered) return core::fail(std::move(offered.error()));
    if (!*offered) return {};
    const fw::Update& update = **offered;
    auto bytes = updater->download(update, never);
    if (!bytes) return core::fail(std::move(bytes.error()));
    auto cache = app.path().app_cache_dir();
    if (!cache) return core::fail(std::move(cache.error()));
    const auto path = *cache / "staged-update" / "package.bin";
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (auto written = core::write_file_atomic(
            path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        !written) {
        return core::fail(std::move(written.error()));
    }
    {
        std::lock_guard lock(ready->staged_mutex);
        ready->staged = StagedUpdate{update_to_json(update), path};
    }
    core::log::info(kUpdatesLogTarget, "update staged", {{"version", update.version}});
    (void)app.emit("update-ready", nlohmann::json{{"version", update.version}});
    return {};
}

core::Status install_staged_update(const fw::AppHandle& app, bool recording_in_progress, bool upload_finishing) {
    if (recording_in_progress) return core::fail("A recording is in progress — stop it before restarting.");
    if (upload_finishing) return core::fail("An upload is still finishing — try again in a moment.");
    auto ready = app.try_state<UpdateReadyState>();
    if (!ready) return core::fail("No update is staged.");
    auto permit = ready->update_check_lock.acquire();
    std::optional<StagedUpdate> staged;
    {
        std::lock_guard lock(ready->staged_mutex);
        staged = ready->staged;
    }
    if (!staged) return core::fail("No update is staged.");
    auto bytes = core::read_file(staged->path, kMaxPackageBytes);
    if (!bytes) return core::fail(std::move(bytes.error()));
    auto updater = fw::build_updater(app);
    if (!updater) return core::fail(std::move(updater.error()));
    // The installer verifies the signature again before it takes the package.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    if (auto installed = updater->install(update_from_json(staged->update), std::span(data, bytes->size()));
        !installed) {
        return core::fail(std::move(installed.error()));
    }
    app.restart();
    return {};
}

}  // namespace zolmi::service
