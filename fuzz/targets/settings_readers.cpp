// The program's readers of "settings.json": whatever the file holds, the
// settings page's answer, the recording settings, the camera look, the
// what's-new state and the setup-flow flags must read without crashing or
// throwing, and keep to their documented ranges.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "driver.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins/store.hpp"
#include "shell/settings.hpp"
#include "shell/whats_new.hpp"

namespace {

namespace fw = zolmi::platform::framework;
namespace shell = zolmi::shell;

// Runs the settings readers over a real store whose file is replaced by each input. One session,
// built on the first input and reused, points the data folder at a temporary directory, builds an
// app with the store plugin and opens the settings store. Each run then overwrites the file,
// reloads the store and calls the readers through the app handle, aborting when a value leaves its
// range.
struct Session {
    std::filesystem::path folder;
    std::optional<fw::App> app;
    std::shared_ptr<fw::Store> store;

    Session() {
        char name[] = "/tmp/zolmi-fuzz-settings-XXXXXX";
        folder = ::mkdtemp(name);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        fw::Context context;
        context.identifier = "com.zolmi.desktopapp";
        context.package = {"Zolmi", "1.1.82", "zolmi-desktop", "fuzz"};
        fw::Builder builder;
        // The one-hour interval keeps automatic saves from replacing the planted file during a
        // run.
        builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1)));
        auto built = builder.build(context);
        if (!built) std::abort();
        app.emplace(std::move(*built));
        auto opened = shell::open_settings_store(app->handle());
        if (!opened) std::abort();
        store = *opened;
        // An output stream creates no missing folders, so without this the inputs would never
        // reach the disk.
        std::filesystem::create_directories(store->path().parent_path());
    }
    ~Session() {
        // The store is let go before the app, and the folder goes last, once neither is held. The
        // error code keeps a failed removal from throwing out of the destructor.
        store.reset();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Session& session() {
    static Session s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session& s = session();
    {
        // The inner scope closes the stream, so the bytes are flushed before the reload reads
        // them.
        std::ofstream out(s.store->path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // A file the store refuses ends the run; the checks below see only accepted contents.
    if (!s.store->reload()) return 0;
    const fw::AppHandle& app = s.app->handle();
    const auto settings = shell::get_app_settings(app);
    const double strength = settings.look.touch_up_strength;
    // Written as a negated range so that NaN, which fails both comparisons, aborts too.
    if (!(strength >= 0.0 && strength <= 1.0)) std::abort();
    (void)shell::to_json(settings).dump();
    if (auto recording = shell::get_recording_settings(app)) {
        if (recording->countdown_seconds > 10 || recording->share_domains.size() > 10) std::abort();
    }
    shell::load_tried_features(app);
    const auto notice = shell::whats_new_state(app);
    if (notice.tried.size() > 9) std::abort();
    (void)shell::to_json(notice).dump();
    for (std::string_view key : {shell::settings_key::onboarding_completed, shell::settings_key::onboarding_dismissed,
                                 shell::settings_key::onboarding_resume}) {
        (void)shell::read_settings_flag(app, key);
    }
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "1e999", "-0.2", "\\ud800", "\xff",
            "\"camera_touch_up_strength\"", "\"camera_touch_up_enabled\"", "\"features_tried\"",
            "\"whats_new_seen_version\"", "\"onboarding_completed\"", "\"recording_settings\"", "\"hotkey\"",
            "\"countdownSeconds\"", "\"shareDomains\""};
}
std::size_t target_max_length() { return 64 * 1024; }
}  // namespace zolmi::fuzz
