// The tray's menu for each phase, sign-in state and staged update; its
// texts; the red dot; and how its listeners follow the recorder (no menu
// rebuild on the state ticks of one phase).

#include "shell/tray.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "service/update_state.hpp"
#include "shell/tray_actions.hpp"
#include "support/checked.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace zolmi::shell {
namespace {

namespace fw = platform::framework;
using recording::RecordingPhase;
using recording::RecordingStateDto;

// "id" for items, "-" for separators, "(x)" around disabled ones.
std::vector<std::string> shape(const fw::Menu& menu) {
    // Id, text and enabled state go into one string, so comparing two vectors checks the order,
    // wording and state of a whole menu at once.
    std::vector<std::string> out;
    for (const auto& entry : menu.items()) {
        if (entry.separator) {
            out.push_back("-");
        } else {
            out.push_back(entry.enabled ? entry.id + "=" + entry.text : "(" + entry.id + "=" + entry.text + ")");
        }
    }
    return out;
}

// elapsed_ms stays empty unless given. Tests use that to check that a missing time is shown as
// 00:00.
RecordingStateDto state(RecordingPhase phase, std::optional<std::uint64_t> elapsed_ms = std::nullopt) {
    RecordingStateDto s;
    s.phase = phase;
    s.elapsed_ms = elapsed_ms;
    return s;
}

// Runs an app with a tray on a made-up desktop. updates_ is shared between the fixture and the
// app, so what stage() puts there is what the menu builder finds.
class TrayTest : public testing::Test {
protected:
    TrayTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        fw::Builder builder;
        // The built-in scenario stands in for a real desktop. manage() receives the same shared
        // pointer that the fixture keeps.
        builder.desktop(std::make_shared<platform::desktop::Desktop>(platform::desktop::Scenario::builtin()))
            .manage(updates_);
        auto app = builder.build(fw::test::test_context());
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }
    fw::AppHandle& app() { return loop_->handle(); }
    std::vector<std::string> menu(const RecordingStateDto& s, bool signed_in) {
        auto built = build_tray_menu(app(), s, signed_in);
        // An ASSERT would not compile in a function that returns a value. A failed build is
        // reported here and gives an empty list.
        EXPECT_TRUE(built);
        return built ? shape(*built) : std::vector<std::string>{};
    }
    // Changes the shared data under its mutex and sends no event. A tray that already has its menu
    // needs "update-ready" as well before the entry shows up.
    void stage(std::string version) {
        std::lock_guard lock(updates_->staged_mutex);
        service::StagedUpdate staged;
        staged.update.version = std::move(version);
        staged.path = "/tmp/none";
        updates_->staged = std::move(staged);
    }

    zolmi::test::TempDir dir_;
    std::shared_ptr<service::UpdateReadyState> updates_ = std::make_shared<service::UpdateReadyState>();
    std::optional<fw::test::LoopThread> loop_;
};

TEST_F(TrayTest, MenuForEachPhase) {
    using V = std::vector<std::string>;
    const std::string open = "open_window=Open Zolmi";
    const std::string quit = "quit=Quit Zolmi";
    // Signed out, the first entry offers to sign in where a signed-in user finds Start Recording.
    // The rest of the idle menu is the same.
    EXPECT_EQ(menu(state(RecordingPhase::Idle), false),
              (V{"sign_in=Sign in to Zolmi…", "-", open, "whats_new=What's New…", "check_updates=Check for updates…",
                 "-", quit}));
    EXPECT_EQ(menu(state(RecordingPhase::Idle), true),
              (V{"start_record=Start Recording", "-", open, "whats_new=What's New…",
                 "check_updates=Check for updates…", "-", quit}));
    // Nothing takes this update away again, so the loop below runs with it staged and shows that
    // the other phases leave out the restart entry.
    stage("1.2.0");
    EXPECT_EQ(menu(state(RecordingPhase::Idle), true),
              (V{"start_record=Start Recording", "-", "restart_update=Restart to finish update (1.2.0)", open,
                 "whats_new=What's New…", "check_updates=Check for updates…", "-", quit}));
    // Only the idle menu depends on sign-in and a staged update.
    for (bool signed_in : {false, true}) {
        EXPECT_EQ(menu(state(RecordingPhase::Countdown), signed_in),
                  (V{"(starting=Starting…)", "cancel_record=Cancel", "-", open, "-", quit}));
        // 75 * 60000 + 7000 ms is 4507 s, or 75 minutes and 7 seconds. Minutes run on past 59 and
        // do not turn into hours.
        EXPECT_EQ(menu(state(RecordingPhase::Recording, 75 * 60000 + 7000), signed_in),
                  (V{"stop_record=Stop Recording  (75:07)", "pause_record=Pause Recording",
                     "cancel_record=Cancel & Discard", "-", open, "-", quit}));
        EXPECT_EQ(menu(state(RecordingPhase::Recording), signed_in)[0], "stop_record=Stop Recording  (00:00)");
        EXPECT_EQ(menu(state(RecordingPhase::Paused, 65000), signed_in),
                  (V{"resume_record=Resume Recording  (01:05)", "stop_record=Stop Recording",
                     "cancel_record=Cancel & Discard", "-", open, "-", quit}));
        EXPECT_EQ(menu(state(RecordingPhase::Stopping), signed_in), (V{"(stopping=Stopping…)", "-", open, "-", quit}));
        EXPECT_EQ(menu(state(RecordingPhase::Uploading), signed_in),
                  (V{"(uploading=Uploading…)", "cancel_record=Cancel Upload", "-", open, "-", quit}));
    }
}

TEST(TrayTexts, ElapsedTooltipAndStageLabel) {
    struct Elapsed {
        std::uint64_t ms;
        const char* text;
    };
    // Parts of a second are cut off, not rounded: 999 ms is still 00:00, and 7999 ms beyond 125
    // minutes gives 125:07.
    for (const auto& c : {Elapsed{0, "00:00"}, Elapsed{999, "00:00"}, Elapsed{65000, "01:05"},
                          Elapsed{125 * 60000 + 7999, "125:07"}}) {
        EXPECT_EQ(format_elapsed(c.ms), c.text);
    }
    struct Tip {
        RecordingStateDto state;
        const char* text;
    };
    // The paused row carries no elapsed time and must read 00:00, as the menu does.
    for (const auto& c : {Tip{state(RecordingPhase::Idle), "Zolmi"},
                          Tip{state(RecordingPhase::Countdown), "Zolmi — starting…"},
                          Tip{state(RecordingPhase::Recording, 1000), "Zolmi — recording 00:01"},
                          Tip{state(RecordingPhase::Paused), "Zolmi — paused at 00:00"},
                          Tip{state(RecordingPhase::Stopping), "Zolmi — stopping…"},
                          Tip{state(RecordingPhase::Uploading), "Zolmi — uploading…"}}) {
        EXPECT_EQ(tray_tooltip(c.state), c.text);
    }
    // Three working stages share one label. A stage without a label gives nullopt, which is not
    // the same as an empty text; the listener test below sees the title become empty for "failed".
    EXPECT_EQ(local_stage_label("transcribing"), "Processing…");
    EXPECT_EQ(local_stage_label("selecting"), "Processing…");
    EXPECT_EQ(local_stage_label("extracting"), "Processing…");
    EXPECT_EQ(local_stage_label("ready"), "Ready");
    EXPECT_EQ(local_stage_label("failed"), std::nullopt);
    EXPECT_EQ(local_stage_label("recording"), std::nullopt);
}

TEST(TrayTexts, RecordingDotIsAnOrangeRedDiscOfRadiusSeven) {
    auto dot = recording_dot_icon();
    ASSERT_EQ(dot.width, 18u);
    ASSERT_EQ(dot.height, 18u);
    ASSERT_EQ(dot.rgba.size(), 18u * 18u * 4u);
    int opaque = 0;
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 18; ++x) {
            const auto* p = &dot.rgba[static_cast<std::size_t>((y * 18 + x) * 4)];
            // Pixels run from 0 to 17, so the centre lies at 8.5, between two of them. In row 8, x
            // = 15 is about 6.5 away and inside, while x = 16 is about 7.5 away and outside.
            // Pixels outside must be zero in all four channels, not just in alpha.
            const bool inside = std::sqrt((x - 8.5) * (x - 8.5) + (y - 8.5) * (y - 8.5)) <= 7.0;
            const std::array<std::uint8_t, 4> want = inside ? std::array<std::uint8_t, 4>{255, 77, 41, 255}
                                                            : std::array<std::uint8_t, 4>{0, 0, 0, 0};
            // The extra parentheses keep the commas inside the braces from being read as separate
            // macro arguments.
            EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), want) << x << "," << y;
            opaque += inside;
        }
    }
    // A disc of radius 7 covers about 154 pixels (pi times 49). The bounds check the test's own
    // formula, which would otherwise be compared only with the icon.
    EXPECT_GT(opaque, 140);
    EXPECT_LT(opaque, 160);
}

// Events are sent as the recorder and the updater would send them, and the tray is read right
// after each one without waiting. The listeners must therefore be done when emit returns. The
// steps build on each other, since the phase seen last decides whether the menu is rebuilt.
TEST_F(TrayTest, ListenersFollowTheRecorderAndRebuildOnlyOnPhaseChanges) {
    ASSERT_TRUE(setup_tray(app()));
    auto tray = app().tray_by_id(kTrayId);
    ASSERT_TRUE(tray);
    auto snap = tray->snapshot();
    EXPECT_EQ(snap.tooltip, "Zolmi");
    EXPECT_FALSE(snap.show_menu_on_left_click);
    EXPECT_EQ(shape(*snap.menu)[0], "sign_in=Sign in to Zolmi…");

    // The record passes through text to become the nlohmann value given to emit. A failed ASSERT
    // in here leaves only the lambda, not the test.
    auto emit_state = [&](const RecordingStateDto& s) {
        ASSERT_TRUE(app().emit("recording-state-changed", nlohmann::json::parse(recording::to_json(s).dump())));
    };
    emit_state(state(RecordingPhase::Recording, 500));
    snap = tray->snapshot();
    EXPECT_EQ(shape(*snap.menu)[0], "stop_record=Stop Recording  (00:00)");
    ASSERT_TRUE(snap.icon);
    // The width of 18 is how this test recognises the recording dot.
    EXPECT_EQ(snap.icon->width, 18u);
    // A tick of the same phase: tooltip only, the menu keeps its text.
    emit_state(state(RecordingPhase::Recording, 61000));
    // 61000 ms is 01:01 in the tooltip, while the menu still says 00:00 from the event that began
    // the phase. That old text is the proof that no rebuild took place.
    snap = tray->snapshot();
    EXPECT_EQ(snap.tooltip, "Zolmi — recording 01:01");
    EXPECT_EQ(shape(*snap.menu)[0], "stop_record=Stop Recording  (00:00)");
    // A payload that is not a state record changes nothing.
    ASSERT_TRUE(app().emit("recording-state-changed", nlohmann::json{{"phase", "flying"}}));
    EXPECT_EQ(tray->snapshot().tooltip, "Zolmi — recording 01:01");
    // The countdown, stopping and uploading show the application icon.
    emit_state(state(RecordingPhase::Stopping));
    snap = tray->snapshot();
    EXPECT_EQ(shape(*snap.menu)[0], "(stopping=Stopping…)");
    // Either no icon or one of another width will do; only the dot is ruled out.
    EXPECT_FALSE(snap.icon && snap.icon->width == 18u);

    // A staged update appears at once in the idle menu.
    emit_state(state(RecordingPhase::Idle));
    // The idle menu was built before this line, so it does not have the entry yet. The event that
    // follows must cause a rebuild although the phase stays the same.
    stage("2.0.0");
    ASSERT_TRUE(app().emit("update-ready", nlohmann::json{{"version", "2.0.0"}}));
    EXPECT_EQ(shape(*tray->snapshot().menu)[2], "restart_update=Restart to finish update (2.0.0)");

    // Local processing: the title and the tooltip follow its status.
    ASSERT_TRUE(app().emit("local-recording-progress", nlohmann::json{{"stage", "transcribing"}, {"message", "Transcribing…"}}));
    snap = tray->snapshot();
    // The title comes from the label of the stage and the tooltip from the message of the event,
    // so the two can differ.
    EXPECT_EQ(snap.title, "Processing…");
    EXPECT_EQ(snap.tooltip, "Transcribing…");
    ASSERT_TRUE(app().emit("local-recording-progress", nlohmann::json{{"stage", "failed"}, {"message", "It failed"}}));
    // "failed" has no label, so the title is cleared instead of keeping "Processing…".
    EXPECT_EQ(tray->snapshot().title, "");
}

}  // namespace
}  // namespace zolmi::shell

namespace zolmi::shell {
namespace {

TEST_F(TrayTest, UpdateChecksPressedWhileOneWaitsAddNoThreads) {
    // The lock must be taken before the first press. Otherwise a check could finish between two
    // presses, and the later ones would find none waiting.
    auto held = updates_->update_check_lock.acquire();  // a download holds it
    for (int i = 0; i < 40; ++i) handle_tray_menu_event(app(), "check_updates");
    // The threads the presses started name themselves as they begin: watch
    // them a while after the first is there.
    ASSERT_TRUE(zolmi::test::eventually([] { return zolmi::test::threads_named("zolmi-update-ch") >= 1; }));
    int most = 0;
    // Samples for half a second, because a surplus thread may take a while to appear. The loop
    // ends early once two are seen, as the test has then failed.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         std::chrono::steady_clock::now() < until && most <= 1;) {
        most = std::max(most, zolmi::test::threads_named("zolmi-update-ch"));
    }
    EXPECT_EQ(most, 1);
    // With the lock free, the waiting check can go on and its thread must end.
    held.release();
    EXPECT_TRUE(zolmi::test::eventually([] { return zolmi::test::threads_named("zolmi-update-ch") == 0; }));
}

}  // namespace
}  // namespace zolmi::shell
