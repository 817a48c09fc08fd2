/*
 * Exercises the plug-ins for links, dialogs, clipboard, notifications, shortcuts and restart
 * against one simulated desktop. The fixture builds an app holding them all and runs it on a loop
 * thread, while each test fetches a plug-in's state through the app handle and drives it from the
 * test thread. The desktop is shared with the app, so a test can play another program that holds
 * the clipboard or owns a hotkey. Shortcut callbacks arrive on the loop thread and are collected
 * under a mutex. The restart test ends the loop, so nothing that needs a running loop may follow
 * it there.
 */
#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/plugins/clipboard.hpp"
#include "platform/framework/plugins/deep_link.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/process.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "support/checked.hpp"

namespace zolmi::platform::framework {
namespace {

using test::eventually;

// One shortcut callback as it was received, with the thread it ran on, so that a test can check
// that it was the main one.
struct Pressed {
    std::string shortcut;
    ShortcutState state;
    std::thread::id thread;
};

class PluginsTest : public ::testing::Test {
protected:
    PluginsTest() {
        Context context = test::test_context();
        context.deep_link_schemes = {"zolmi"};
        desktop_ = std::make_shared<desktop::Desktop>();
        Builder builder;
        builder.desktop(desktop_)
            .args({"--flag", "zolmi://auth?code=1"})
            .plugin(std::make_shared<ShellPlugin>())
            .plugin(std::make_shared<DeepLinkPlugin>())
            .plugin(std::make_shared<DialogPlugin>())
            .plugin(std::make_shared<ClipboardPlugin>())
            .plugin(std::make_shared<NotificationPlugin>())
            .plugin(std::make_shared<ProcessPlugin>())
            .plugin(std::make_shared<GlobalShortcutPlugin>(
                [this](AppHandle&, const Shortcut& shortcut, ShortcutState state) {
                    // Runs on the loop thread while a test may be reading the list, so both sides
                    // take the lock.
                    std::lock_guard lock(mutex_);
                    pressed_.push_back({shortcut.to_string(), state, std::this_thread::get_id()});
                }));
        auto app = builder.build(std::move(context));
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }
    AppHandle app() { return loop_->handle(); }

    std::shared_ptr<desktop::Desktop> desktop_;
    std::optional<test::LoopThread> loop_;
    std::mutex mutex_;
    std::vector<Pressed> pressed_;
};

TEST_F(PluginsTest, ShellOpensOnlyWebAndMailLinks) {
    auto& shell = app().state<Shell>();
    EXPECT_TRUE(shell.open("https://zolmi.example/desktop-login?state=x"));
    EXPECT_TRUE(shell.open("mailto:support@zolmi.example"));
    // Each fails differently: schemes that are not on the list, a web scheme with nothing after
    // it, and a bare program name without a scheme.
    for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ms-settings:privacy", "https:", "calc.exe"}) {
        EXPECT_FALSE(shell.open(url)) << url;
    }
    // Refused links leave no entry, so only the two accepted ones are counted.
    EXPECT_EQ(shell.opened().size(), 2u);
}

TEST_F(PluginsTest, DeepLinksFromLaunchArgumentsBecomeCurrentAndAreAnnounced) {
    auto& links = app().state<DeepLink>();
    // The launch arguments also held "--flag", which is not a link and was skipped.
    EXPECT_EQ(links.get_current(), (std::vector<std::string>{"zolmi://auth?code=1"}));
    std::vector<std::string> heard;
    app().listen("deep-link://new-url", [&](const Event& e) { heard.push_back(e.payload); });
    EXPECT_TRUE(links.handle_cli_arguments({"C:\\Zolmi\\Zolmi.exe", "--x"}).empty());
    // Only the link with the configured scheme is kept. `heard` is read right after this without
    // waiting, so the listener has to run before the call returns.
    links.handle_cli_arguments({"zolmi://local/abc", "other://x"});
    // One entry shows that the earlier call, which carried no link, announced nothing. The payload
    // is JSON text holding an array of links.
    EXPECT_EQ(heard, (std::vector<std::string>{R"(["zolmi://local/abc"])"}));
    // A new link replaces the launch link instead of joining it.
    EXPECT_EQ(links.get_current(), (std::vector<std::string>{"zolmi://local/abc"}));
    EXPECT_TRUE(links.register_scheme("zolmi"));
    EXPECT_FALSE(links.register_scheme("bad scheme"));
    links.fail_registration(true);
    EXPECT_FALSE(links.register_scheme("zolmi"));
}

TEST_F(PluginsTest, DialogsAreCancelledUnlessScriptedAndNeverBlockTheLoop) {
    auto& dialogs = app().state<Dialogs>();
    std::promise<bool> first, second;
    std::promise<std::optional<std::filesystem::path>> saved;
    // The scripted answer serves one dialog only: the first message gets true, the second finds
    // none and gets false.
    dialogs.script_message_answer(true);
    // Asked on the main thread: the answer comes after the asking task ends.
    std::atomic<bool> asking_done{false};
    std::atomic<bool> answered_after{false};
    ASSERT_TRUE(app().run_on_main_thread_and_wait<int>([&]() -> core::Result<int> {
        dialogs.message({MessageKind::Warning, "Update", "Restart now?", "Restart", "Later"}, [&](bool ok) {
            // Stored before the promise is set, so that the test thread sees it once the future is
            // ready. Had the callback run inside `message`, `asking_done` would still be false
            // here.
            answered_after = asking_done.load();
            first.set_value(ok);
        });
        asking_done = true;
        return 0;
    }));
    EXPECT_TRUE(first.get_future().get());
    EXPECT_TRUE(answered_after);
    dialogs.message({}, [&](bool ok) { second.set_value(ok); });
    EXPECT_FALSE(second.get_future().get());  // nobody answered: cancelled
    dialogs.script_save_answer(std::filesystem::path("/tmp/out.mp4"));
    dialogs.save_file({"Export", std::nullopt}, [&](auto path) { saved.set_value(path); });
    EXPECT_EQ(saved.get_future().get(), std::filesystem::path("/tmp/out.mp4"));
    // Two messages and one save dialog; unanswered ones are recorded as well.
    ASSERT_EQ(dialogs.shown().size(), 3u);
    EXPECT_EQ(dialogs.shown()[0].text, "Restart now?");
}

TEST_F(PluginsTest, ClipboardTextIsTheSystemClipboard) {
    auto& clipboard = app().state<ClipboardText>();
    // The sequence number must grow with a write, which shows that the text reached the desktop's
    // clipboard and not a private copy.
    auto before = desktop_->clipboard().sequence_number();
    ASSERT_TRUE(clipboard.write_text("copied \xE2\x9C\x93"));
    EXPECT_GT(desktop_->clipboard().sequence_number(), before);
    EXPECT_EQ(CHECKED_VALUE(desktop_->clipboard().read_text()), "copied \xE2\x9C\x93");
    // While another program holds the clipboard, reading and writing both report failure.
    desktop_->clipboard().hold_by_other_program(true);
    EXPECT_FALSE(clipboard.read_text());
    EXPECT_FALSE(clipboard.write_text("x"));
}

TEST_F(PluginsTest, NotificationsAreJournaledAndGrantedUnlessATestSaysOtherwise) {
    auto& notifications = app().state<Notifications>();
    EXPECT_EQ(notifications.permission_state(), PermissionState::Granted);
    ASSERT_TRUE(notifications.show("Clipboard history", "Copied. Zolmi couldn't paste it for you, so press Ctrl+V."));
    ASSERT_EQ(notifications.shown().size(), 1u);
    EXPECT_EQ(notifications.shown()[0].title, "Clipboard history");

    // What the front end hears for each state.
    auto ask = [&](std::string_view command) {
        InvokeRequest request;
        request.cmd = "plugin:notification|" + std::string(command);
        nlohmann::json answer;
        Invoke call(app().internal(), request,
                    Responder(request.cmd, [&](InvokeResponse response) { answer = nlohmann::json::parse(response.value.dump()); }));
        EXPECT_TRUE(app().plugin("notification")->invoke(command, call));
        return answer;
    };
    struct Case {
        PermissionState state;
        const char* name;
        const char* wire;
        bool granted;
    };
    // The front end's names are lower case with hyphens, unlike the state names. Only Granted
    // counts as granted; both prompt states answer false.
    for (const Case& c : {Case{PermissionState::Granted, "Granted", "granted", true},
                          Case{PermissionState::Denied, "Denied", "denied", false},
                          Case{PermissionState::Prompt, "Prompt", "prompt", false},
                          Case{PermissionState::PromptWithRationale, "PromptWithRationale", "prompt-with-rationale",
                               false}}) {
        notifications.set_permission_state(c.state);
        EXPECT_EQ(permission_state_name(notifications.permission_state()), c.name);
        EXPECT_EQ(ask("permission_state"), c.wire);
        EXPECT_EQ(ask("is_permission_granted"), c.granted);
    }
}

TEST_F(PluginsTest, GlobalShortcutsPressReleaseRepeatAndRefuseTakenKeys) {
    auto& shortcuts = app().state<GlobalShortcuts>();
    Shortcut start_stop{modifiers::kControl | modifiers::kAlt, "KeyR"};
    EXPECT_EQ(CHECKED_VALUE(parse_shortcut("Control+Alt+KeyR")), start_stop);
    // The short spelling gives the same shortcut: case is ignored and "r" stands for "KeyR".
    EXPECT_EQ(CHECKED_VALUE(parse_shortcut("ctrl+alt+r")), start_stop);
    EXPECT_FALSE(parse_shortcut("Hyper+KeyR"));
    EXPECT_EQ(start_stop.modifiers, 0x9u);

    EXPECT_FALSE(shortcuts.press(start_stop));  // not registered: the keys go elsewhere
    ASSERT_TRUE(shortcuts.register_shortcut(start_stop));
    // A second registration of the same keys fails and leaves the first in place.
    EXPECT_FALSE(shortcuts.register_shortcut(start_stop));
    EXPECT_TRUE(shortcuts.is_registered(start_stop));
    EXPECT_TRUE(shortcuts.press(start_stop));
    EXPECT_TRUE(shortcuts.press(start_stop));  // held: auto-repeat
    EXPECT_TRUE(shortcuts.release(start_stop));
    EXPECT_FALSE(shortcuts.release(start_stop));
    // The callbacks run on the loop thread, so the test polls for them. Two presses and one
    // release make three entries; the second release was refused and adds none. The lock is
    // dropped between polls so that the callback can append.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex_);
        return pressed_.size() == 3;
    }));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(pressed_[0].shortcut, "Control+Alt+KeyR");
        EXPECT_EQ(pressed_[1].state, ShortcutState::Pressed);
        EXPECT_EQ(pressed_[2].state, ShortcutState::Released);
        for (const auto& p : pressed_) EXPECT_EQ(p.thread, loop_->main_id());
    }

    Shortcut taken{modifiers::kShift | modifiers::kMeta, "KeyS"};
    // Marks the keys as owned by another program, so registration fails at the desktop and the
    // error names the shortcut in its printed form.
    desktop_->take_hotkey({taken.modifiers, taken.key}, true);
    auto refused = shortcuts.register_shortcut(taken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Shift+Meta+KeyS is already registered by another program");
    ASSERT_TRUE(shortcuts.unregister(start_stop));
    EXPECT_FALSE(shortcuts.is_registered(start_stop));
}

TEST_F(PluginsTest, ProcessRestartEndsTheLoopWithTheRestartCode) {
    InvokeRequest request;
    request.cmd = "plugin:process|restart";
    Invoke call(app().internal(), request, Responder(request.cmd, [](InvokeResponse) {}));
    ASSERT_TRUE(app().plugin("process")->invoke("restart", call));
    // Joining waits for the loop to end and returns its exit code, so the flag checked next is
    // read after the loop is done.
    EXPECT_EQ(loop_->join(), kRestartExitCode);
    EXPECT_TRUE(app().restart_requested());
}

}  // namespace
}  // namespace zolmi::platform::framework
