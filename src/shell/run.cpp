#include "shell/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_context/app_context.hpp"
#include "app_context/config.hpp"
#include "app_context/deployment.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "local/local_state.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/capture/screen_capture.hpp"
#include "platform/camera/media_foundation.hpp"
#include "platform/crash/minidump.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/framework/plugins/clipboard.hpp"
#include "platform/framework/plugins/deep_link.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/process.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "platform/framework/plugins/single_instance.hpp"
#include "platform/framework/plugins/store.hpp"
#include "platform/framework/plugins/updater.hpp"
#include "recording/command_order.hpp"
#include "recording/recording_controller.hpp"
#include "service/update_state.hpp"
#include "shell/agent_bridge.hpp"
#include "shell/monitoring.hpp"
#include "shell/recorder_host.hpp"
#include "shell/run_events.hpp"
#include "shell/settings.hpp"
#include "shell/setup.hpp"
#include "shell/shortcut_handler.hpp"
#include "shell/webview_scale.hpp"
#include "shell/window_events.hpp"

#ifndef ZOLMI_DESKTOP_SENTRY_DSN
#define ZOLMI_DESKTOP_SENTRY_DSN ""
#endif

namespace zolmi {
namespace {

namespace framework = platform::framework;
namespace desktop = platform::desktop;
namespace crash = platform::crash;

constexpr std::string_view kRunLogTarget = "zolmi_desktop_lib";
constexpr std::size_t kStartupThreadStack = 8 * 1024 * 1024;

struct LaunchOptions {
    bool bridge = false;
    std::optional<std::string> scenario_path;
    std::optional<std::string> service_origin;
    std::vector<std::string> all_args;     // program path first, as given
    std::vector<std::string> launch_args;  // what the program sees as its arguments
};

LaunchOptions read_launch_options(int argc, char** argv) {
    LaunchOptions options;
    for (int i = 0; i < argc; ++i) options.all_args.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bridge=stdio") {
            options.bridge = true;
        } else if (arg.starts_with("--bridge=")) {
            std::fprintf(stderr, "unknown bridge %s (only --bridge=stdio)\n", arg.c_str());
            std::exit(2);
        } else if (arg.starts_with("--desktop=")) {
            options.scenario_path = arg.substr(10);
        } else if (arg.starts_with("--service-origin=")) {
            options.service_origin = arg.substr(17);
        } else {
            options.launch_args.push_back(std::move(arg));
        }
    }
    return options;
}

// The build's crash-report endpoint; the variable of the same name, when set,
// takes its place so a test can point reports at a local receiver.
std::string crash_report_endpoint() {
    const char* value = std::getenv("ZOLMI_DESKTOP_SENTRY_DSN");
    return value != nullptr ? value : ZOLMI_DESKTOP_SENTRY_DSN;
}

bool env_is_exactly_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

[[noreturn]] void panic(std::string_view message) {
    core::log::error(kRunLogTarget, message);
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
    crash::capture_message(std::string(message), crash::Level::fatal);
    crash::flush(std::chrono::seconds(2));
    std::abort();
}

}  // namespace

std::vector<std::shared_ptr<framework::Plugin>> startup_plugins() {
    return {
        std::make_shared<framework::SingleInstancePlugin>(
            [](framework::AppHandle& app, std::vector<std::string> args, std::string /*cwd: not used*/) {
                shell::on_second_instance(app, args);
            }),
        std::make_shared<framework::ShellPlugin>(),
        std::make_shared<framework::DeepLinkPlugin>(),
        std::make_shared<framework::DialogPlugin>(),
        std::make_shared<framework::StorePlugin>(std::chrono::milliseconds(100), shell::program_data_entries()),
        std::make_shared<framework::ClipboardPlugin>(),
        std::make_shared<framework::NotificationPlugin>(),
        std::make_shared<framework::UpdaterPlugin>(),
        std::make_shared<framework::ProcessPlugin>(),
        shell::webview_scale_plugin(),
        std::make_shared<framework::GlobalShortcutPlugin>(shell::handle_global_shortcut),
    };
}

void run(int argc, char** argv, framework::InvokeHandler commands) {
    LaunchOptions launch = read_launch_options(argc, argv);
    // A front end (or log reader) that closes its end makes the next write
    // fail with an error the writer handles; the signal would end the program
    // mid-recording instead. Child processes get the default back.
    std::signal(SIGPIPE, SIG_IGN);

    // 1. Crash reporting.
    std::optional<crash::Guard> crash_guard;
    if (auto guard = shell::init_crash_reporting(crash_report_endpoint())) {
        if (guard->active()) crash_guard = std::move(*guard);
    } else {
        // A malformed endpoint is a build fault; start without crash reporting.
        std::fprintf(stderr, "crash reporting unavailable: %s\n", guard.error().chain().c_str());
    }
    const bool crash_reporting = crash_guard.has_value();

    // 2. Logging: filter, formatter, crash-report layer.
    core::log::init(launch.bridge);
    core::log::set_hook(shell::forward_log_record);

    // 3.
    core::log::info(kRunLogTarget, crash_reporting ? "sentry enabled" : "sentry disabled (no ZOLMI_DESKTOP_SENTRY_DSN)",
                    {{"crash_reporting", crash_reporting}});

    // 4. Smoke test. The crash-reporter process inherits the variable; only
    // the program itself sends the test event, so exactly one arrives.
    const bool reporter_process = crash::is_crash_reporter_process(launch.all_args);
    if (env_is_exactly_one("ZOLMI_SENTRY_SMOKE_TEST") && !reporter_process) {
        core::log::error(kRunLogTarget, "Zolmi Sentry smoke test log",
                         {{"surface", shell::kNativeSurface}, {"smoke_test", true}});
    }

    // 5, 6. The minidump reporter.
    std::unique_ptr<crash::MinidumpHandle> minidump;
    if (crash_reporting) {
        auto armed = crash::arm_minidump_reporter(crash::current(), launch.all_args);
        if (armed) {
            minidump = std::move(*armed);
            core::log::info(kRunLogTarget, "native crash reporter armed (minidump)");
        } else {
            core::log::warn(kRunLogTarget, "native crash reporter unavailable: " + armed.error().chain());
            if (reporter_process) {
                crash::flush(std::chrono::seconds(2));
                std::exit(1);
            }
        }
    }

    // 7. Forced crash.
    if (env_is_exactly_one("ZOLMI_DESKTOP_FORCE_NATIVE_CRASH")) {
        core::log::error(kRunLogTarget, "forcing a native abort to verify native crash reporting");
        std::abort();
    }

    // The simulated desktop stands in for the Windows session.
    auto scenario = launch.scenario_path ? desktop::load_scenario(*launch.scenario_path) : desktop::Scenario::builtin();
    if (!scenario) {
        // A usage error of the stand-in, not a fault of the program.
        core::log::error(kRunLogTarget, "could not load the desktop scenario", {{"error", scenario.error().chain()}});
        std::exit(2);
    }
    auto simulated = std::make_shared<desktop::Desktop>(*scenario);
    // The sound devices of that desktop, as the capture code finds them.
    platform::audio::install_system_host(
        platform::audio::AudioHost::create(platform::audio::HostSpec::from_desktop(*simulated)));
    // And its webcams.
    platform::camera::install_system_media_foundation(std::make_shared<platform::camera::MediaFoundation>(*simulated));

    // The screen capture of that desktop, set up by the scenario's "capture" member.
    platform::capture::CaptureScenario capture_scenario;
    if (launch.scenario_path) {
        auto loaded = platform::capture::load_capture_scenario(*launch.scenario_path);
        if (!loaded) {
            core::log::error(kRunLogTarget, "could not load the capture scenario", {{"error", loaded.error().chain()}});
            std::exit(2);
        }
        capture_scenario = *loaded;
    }
    std::shared_ptr<platform::capture::CaptureHost> capture_host =
        platform::capture::make_capture_host(*simulated, capture_scenario);

    // 8-11. Configuration, builder, recording controller, state objects.
    // On this platform `--service-origin=` points the program at another
    // service (the loopback fake of tests and scripts/run).
    auto config = std::make_shared<app_context::Config>();
    if (launch.service_origin) {
        config = std::make_shared<app_context::Config>(*launch.service_origin, config->development_token());
    }
    framework::Builder builder;
    builder.desktop(simulated).args(launch.launch_args);
    auto controller = std::make_shared<recording::RecordingController>(
        recording::new_recording_controller(config->origin()));
    builder.manage(controller)
        .manage(std::make_shared<recording::RecorderCommandOrder>())
        .manage(std::make_shared<local::LocalState>())
        .manage(std::make_shared<service::UpdatePolicyState>())
        .manage(std::make_shared<service::UpdateReadyState>())
        .manage(config)
        .manage(capture_host);

    // 12. Plug-ins and the window-event handler, in their order.
    for (auto& plugin : startup_plugins()) builder.plugin(std::move(plugin));
    builder.on_window_event(shell::handle_window_event);

    // 13. The command dispatcher and the setup step.
    builder.invoke_handler(std::move(commands)).setup(shell::setup_app);

    // 14. The application context, built on a thread with an 8 MiB stack.
    auto context_thread = core::spawn_thread({.name = "zolmi-build-context", .stack_size = kStartupThreadStack},
                                             [] { return app_context::build_app_context({}); });
    if (!context_thread) panic("unable to create thread with 8MiB stack");
    auto context = context_thread->join();
    if (!context) panic("building the application context failed: " + context.error().chain());
    // The updater asks the same service as everything else.
    context->framework.updater =
        app_context::updater_settings(config->origin(), app_context::updater_public_key_setting());

    // 15. The application.
    auto app = builder.build(std::move(context->framework));
    if (!app) panic("error while building Zolmi desktop: " + app.error().chain());
    auto handle = app->handle();
    handle.manage(std::static_pointer_cast<recording::RecorderHost>(
        std::make_shared<shell::AppRecorderHost>(handle.downgrade())));

    // 16. The event loop.
    std::optional<framework::StdioBridge> stdio;
    if (launch.bridge) {
        stdio.emplace(handle, std::cin, std::cout);
        stdio->start();
    }
    // Calls are delivered once the setup step has finished (at Ready).
    int code = app->run([&stdio](framework::AppHandle& app_handle, framework::RunEvent& event) {
        if (stdio && event.kind() == framework::RunEvent::Kind::Ready) stdio->open_input();
        shell::on_run_event(app_handle, event);
    });
    const bool restart = handle.restart_requested();
    if (stdio) stdio->finish(code, restart);
    std::cout.flush();
    // Not fflush(nullptr): it would wait for standard input, which the
    // bridge's reader holds while it blocks on a read.
    std::fflush(stdout);
    std::fflush(stderr);
    minidump.reset();
    crash_guard.reset();
    if (restart && !launch.bridge) {
        ::execv("/proc/self/exe", argv);
        core::log::error(kRunLogTarget, "restart failed", {{"errno", errno}});
    }
    // The bridge's reader may still wait on standard input: end here.
    std::_Exit(code);
}

}  // namespace zolmi
