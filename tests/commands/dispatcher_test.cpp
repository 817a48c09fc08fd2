/*
 * Checks how a command name is found in a table, and how the entry's kind decides where its body
 * runs and when its answer arrives. The first tests go through the bridge with the program's
 * catalogue, and the next compare that catalogue with an expected list. The rest call dispatch
 * directly with small tables of test commands, recording answers through the responder of each
 * call. Some asynchronous bodies signal a promise and then wait on a latch, which lets a test look
 * between start and answer. The last tests cover bodies that throw and requests carrying a
 * repeated-key fault.
 */
#include "commands/dispatcher.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/catalogue.hpp"
#include "core/log.hpp"

namespace zolmi::commands {
namespace {

using Kind = fw::InvokeResponse::Kind;
using test::BridgeTest;

// ---- through the bridge, with the program's catalogue ----

TEST_F(BridgeTest, PingAnswersPongWhateverThePayloadHolds) {
    fw::RawBody raw{{1, 2, 3}, {{"x-zolmi-screenshot-id", "7"}}};
    // The bodies cover an object, an object with unrelated keys, a bare number, null and raw bytes
    // with a header. If `ping` began to read an argument, at least one of them would turn the
    // answer into a rejection.
    for (const auto& body : std::vector<std::variant<nlohmann::json, fw::RawBody>>{
             nlohmann::json::object(), nlohmann::json{{"x", 1}, {"app", "main"}}, nlohmann::json(42),
             nlohmann::json(nullptr), raw}) {
        auto response = call_with("ping", body);
        EXPECT_EQ(response.kind, Kind::Json);
        EXPECT_EQ(response.value, "pong");
    }
}

TEST_F(BridgeTest, NamesOutsideTheCatalogueAreNotFoundExactlyAsSent) {
    // Each name is a near miss: other case, added whitespace, one letter short or long, or a real
    // name with a suffix. The rejection must repeat the name untouched, so the empty name gives
    // two spaces in a row between "Command" and "not".
    for (std::string name : {"Ping", " ping", "ping ", "PING", "pin", "pingg", "", "get_recording_setting",
                             "stop_recording_now", "ping\n"}) {
        EXPECT_EQ(rejection(name, nlohmann::json::object()), "Command " + name + " not found") << name;
    }
}

TEST_F(BridgeTest, PluginCallsNeverReachTheHandler) {
    // The table admits the plug-in calls, so only the plug-in lookup stands
    // between them and the program's handler, which counts what it is given.
    auto context = fw::test::test_context();
    // Without these grants the two names would be refused with the "not allowed by ACL" text, and
    // the test would say nothing about the plug-in lookup.
    for (const char* name : {"plugin:ping|ping", "plugin:store|ping"}) {
        context.capabilities[name] = {fw::Grant{true, {"main"}}};
    }
    // Atomic, so that the count holds whichever thread the bridge uses to deliver a call.
    std::atomic<int> handled{0};
    start([&handled](fw::Invoke& call) {
        ++handled;
        return invoke_handler(call);
    }, context);

    EXPECT_EQ(rejection("plugin:ping|ping", nlohmann::json::object()), "Command plugin:ping|ping not found");
    EXPECT_EQ(rejection("plugin:store|ping", nlohmann::json::object()), "Command plugin:store|ping not found");
    // This name was given no grant above, so it stops one step earlier than the other two, and its
    // text differs accordingly.
    EXPECT_EQ(rejection("plugin:ping", nlohmann::json::object()), "Command plugin:ping not allowed by ACL");
    EXPECT_EQ(handled.load(), 0);
    // The same handler takes the program's own commands.
    EXPECT_EQ(call("ping").value, "pong");
    // Exactly one: the three plug-in calls added nothing and `ping` added one. This also shows
    // that the counting handler was really installed, without which the zero above would prove
    // nothing.
    EXPECT_EQ(handled.load(), 1);
}

TEST(CatalogueTest, NamesAreUniqueSnakeCaseAndFoundExactly) {
    std::set<std::string_view> seen;
    // The entry must be taken by reference, because its address is compared with what find_command
    // returns below. A copy would fail that check for every name.
    for (const CommandEntry& entry : command_catalogue()) {
        // The insert reports false in `second` when the name is already in the set, which is how a
        // duplicate shows up.
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
        EXPECT_GE(entry.name.size(), 4u);
        // The limits fit the names exactly: `ping` has 4 characters and
        // `get_native_studio_backgrounds_dir` has 33. A longer command name needs a higher limit
        // here.
        EXPECT_LE(entry.name.size(), 33u);
        for (char c : entry.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << entry.name;
        EXPECT_EQ(find_command(entry.name), &entry);
        // Which pointer an entry must carry depends on its kind, so each case checks only the
        // field that belongs to it. A new kind needs a case of its own here, or its entries go
        // unchecked.
        switch (entry.kind) {
            case CommandKind::Synchronous:
            case CommandKind::Inline: EXPECT_NE(entry.handler, nullptr) << entry.name; break;
            case CommandKind::Asynchronous: EXPECT_NE(entry.task, nullptr) << entry.name; break;
            case CommandKind::AsynchronousWithoutArguments: EXPECT_NE(entry.answer_task, nullptr) << entry.name; break;
            case CommandKind::RecorderStart:
            case CommandKind::RecorderControl: EXPECT_NE(entry.recorder_task, nullptr) << entry.name; break;
        }
    }
    EXPECT_TRUE(seen.contains("ping"));
    EXPECT_EQ(find_command("Ping"), nullptr);
    EXPECT_EQ(find_command("ping "), nullptr);
}

// Every command the front end calls, with the kind the command table gives it.
// A few bodies are deliberately asynchronous where the table says synchronous
// or inline: they read or write documents that can be hundreds of megabytes,
// or remove thousands of files, which must not stall the thread that
// delivers calls.
TEST(CatalogueTest, EveryCommandOfTheFrontEndIsThereWithItsKind) {
    constexpr auto S = CommandKind::Synchronous;
    constexpr auto A = CommandKind::Asynchronous;
    constexpr auto N = CommandKind::AsynchronousWithoutArguments;
    constexpr auto I = CommandKind::Inline;
    // The recorder's five take their place in the order of arrival; pause
    // and resume then run on the control lane with the stop and the cancel.
    constexpr auto R = CommandKind::RecorderStart;
    constexpr auto C = CommandKind::RecorderControl;
    // These are the kinds of the command table. Where the catalogue departs from it on purpose,
    // the row stays as it is and the map below overrides it.
    const std::map<std::string_view, CommandKind> kinds = {
        {"acknowledge_whats_new", S},
        {"analyze_native_studio_cleanup", A},
        {"begin_sign_in", A},
        {"camera_preview_url", S},
        {"cancel_area_select", S},
        {"cancel_recording", C},
        {"cancel_window_picker", S},
        {"capture_screenshot", A},
        {"check_desktop_permissions", S},
        {"check_for_updates", A},
        {"check_microphone_input", A},
        {"clear_annotations", I},
        {"clear_clipboard_history", I},
        {"clipboard_image", A},
        {"clipboard_image_thumbnail", A},
        {"close_screenshot_editor", A},
        {"complete_area_select", S},
        {"complete_window_picker", S},
        {"copy_clipboard_entry", A},
        {"cursor_position", S},
        {"delete_clipboard_entry", S},
        {"delete_local_recording", A},
        {"discard_recoverable_recording", A},
        {"discard_screenshot", A},
        {"edit_clipboard_entry", S},
        {"export_native_studio_project", A},
        {"finish_onboarding", A},
        {"finish_screenshot", A},
        {"get_annotation_color", I},
        {"get_annotation_width", I},
        {"get_app_settings", S},
        {"get_auth_state", S},
        {"get_camera_effects", S},
        {"get_clipboard_history", A},
        {"get_clipboard_history_enabled", I},
        {"get_clipboard_key_clash", I},
        {"get_cursor_trail_available", S},
        {"get_cursor_trail_enabled", S},
        {"get_last_share_link", S},
        {"get_login_item_status", S},
        {"get_native_studio_backgrounds_dir", S},
        {"get_native_studio_share_status", A},
        {"get_ready_update", S},
        {"get_recorder_shortcuts", S},
        {"get_recording_controls_hint", S},
        {"get_recording_settings", S},
        {"get_recording_state", S},
        {"get_recording_webcam_visible", S},
        {"get_source_thumbnail", A},
        {"get_studio_recording", S},
        {"get_webcam_bubble_state", S},
        {"get_whats_new_state", S},
        {"get_window_picker_snapshot", S},
        {"hide_area_select", S},
        {"hide_clipboard_history", S},
        {"hide_notes_window", I},
        {"hide_source_highlight", S},
        {"hide_webcam_bubble", A},
        {"import_camera_background", S},
        {"install_update_and_relaunch", A},
        {"list_audio_input_devices", N},
        {"list_capture_sources", N},
        {"list_local_recordings", A},
        {"list_native_studio_recordings", S},
        {"list_recoverable_recordings", A},
        {"list_webcam_devices", N},
        {"local_setup", N},
        {"mark_feature_tried", S},
        {"notes_window_visible", S},
        {"offer_onboarding_window", A},
        {"open_editor", A},
        {"open_local_recording", S},
        {"open_privacy_settings", A},
        {"open_tray_settings", S},
        {"paste_clipboard_entry", A},
        {"pause_recording", C},
        {"pick_window_at_click", A},
        {"pick_window_interactively", A},
        {"ping", I},
        {"probe_screen_capture", A},
        {"read_camera_background", S},
        {"read_local_recording", S},
        {"relaunch_app", S},
        {"relaunch_into_setup", A},
        {"report_webview_error", S},
        {"request_camera_permission", N},
        {"request_desktop_permission", S},
        {"restart_to_apply_update", A},
        {"resume_recording", C},
        {"retry_local_recording", A},
        {"retry_recoverable_recording", A},
        {"reveal_local_recording_file", S},
        {"reveal_screenshot", S},
        {"save_native_studio_project", S},
        {"save_webcam_sidecar", S},
        {"screenshot_editor_pending", S},
        {"screenshot_editor_source", A},
        {"set_annotation_color", I},
        {"set_annotation_width", I},
        {"set_camera_effects", S},
        {"set_clipboard_entry_favorite", S},
        {"set_clipboard_history_enabled", I},
        {"set_cursor_trail_enabled", S},
        {"set_launch_at_login", S},
        {"set_local_recording_kept", S},
        {"set_mic_muted", S},
        {"set_popover_height", S},
        {"set_recorder_shortcut", S},
        {"set_recording_controls_hint", S},
        {"set_recording_controls_layout", S},
        {"set_recording_controls_size", S},
        {"set_recording_hint_bounds", S},
        {"set_webcam_layout", S},
        {"share_native_studio_project", A},
        {"show_area_select", S},
        {"show_local_viewer", S},
        {"show_notes_window", A},
        {"show_onboarding_window", A},
        {"show_recorder_from_whats_new", S},
        {"show_screenshot_panel", S},
        {"show_source_highlight", S},
        {"show_webcam_bubble", A},
        {"show_whats_new_window", A},
        {"sign_out", S},
        {"snooze_whats_new", S},
        {"stage_screenshot_scene", S},
        {"stage_update_in_background", A},
        {"start_mic_monitor", S},
        {"start_recording", R},
        {"stop_mic_monitor", S},
        {"stop_recording", C},
        {"toggle_notes_window", A},
        {"toggle_recording_webcam", A},
        {"update_camera_look", S},
        {"update_hotkey", A},
        {"update_open_local_arec", S},
        {"update_persist_webcam_position", S},
        {"update_recording_settings", S},
        {"update_screenshot_editor", S},
        {"update_show_in_dock", S},
        {"update_show_recording_controls", S},
        {"update_webcam_appearance", S},
    };
    // A name listed here must also be in `kinds`: the loop below walks `kinds` and only looks
    // names up in this map, so a row found here alone would never be checked.
    const std::map<std::string_view, CommandKind> moved_off_the_delivering_thread = {
        {"get_studio_recording", A},  // reads and may rewrite the editor documents, up to 125 MB an hour of recording
        {"list_native_studio_recordings", A},  // parses studio documents of up to 125 MB an hour each
        {"save_native_studio_project", A},  // decodes and writes a project of up to 512 MiB
        {"save_webcam_sidecar", A},  // decodes and writes a camera file of up to 512 MiB
        {"clear_clipboard_history", A},        // removes up to 20,000 image files
        {"set_clipboard_history_enabled", A},  // switching off removes the history's files
        {"read_local_recording", A},           // parses a recording's documents, the cursor track up to 32 MiB
        {"delete_clipboard_entry", A},         // rewrites a history of up to 64 MiB
        {"edit_clipboard_entry", A},           // rewrites a history of up to 64 MiB
        {"set_clipboard_entry_favorite", A},   // rewrites a history of up to 64 MiB
    };
    // A map keeps only one row for a repeated key, so a name entered twice would leave the size
    // one short and fail here. Adding or removing a command means changing this number too.
    EXPECT_EQ(kinds.size(), 142u);
    // Equal sizes, together with every listed name being found below, rule out a catalogue entry
    // that the list lacks, given that catalogue names are unique.
    EXPECT_EQ(command_catalogue().size(), kinds.size());
    for (const auto& [name, kind] : kinds) {
        const CommandEntry* entry = find_command(name);
        // ASSERT rather than EXPECT, because the kind is read through this pointer two lines
        // further on.
        ASSERT_NE(entry, nullptr) << name;
        auto moved = moved_off_the_delivering_thread.find(name);
        // The override wins if there is one. `get_studio_recording` is Synchronous in `kinds` but
        // must be Asynchronous in the catalogue, while `ping` has no override and must stay
        // Inline.
        EXPECT_EQ(entry->kind, moved == moved_off_the_delivering_thread.end() ? kind : moved->second) << name;
    }
    for (std::string_view near : {"Start_recording", "start_recording ", " ping", "list_capture_source", "pinG"}) {
        EXPECT_EQ(find_command(near), nullptr) << near;
    }
}

// ---- the four kinds, with a table of test commands ----

// What the test commands saw; reset by each test.
struct Seen {
    std::atomic<bool> released_gate{false};
    // A plain field without a lock. The task writes it before fulfilling `task_started`, so a test
    // must wait on that promise's future before reading it, or the two threads race.
    std::thread::id ran_on;
    // A promise can be fulfilled only once, so a test may start only one task that signals it. A
    // second set_value would throw inside the task body.
    std::promise<void> task_started;
};
// The test commands are plain functions in a constexpr table and cannot capture the fixture, so
// they reach it through this pointer and `gate`. Both are valid only while a KindsTest object
// exists.
Seen* seen = nullptr;
std::latch* gate = nullptr;

void sync_handler(fw::Invoke& call) {
    seen->ran_on = std::this_thread::get_id();
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer_value(call, *id * 2);
}

void async_task(fw::Invoke call) {
    // The order matters: the thread is recorded first, then the start is announced, then the body
    // blocks. Arguments are read only after the gate opens, so even a rejection for a bad argument
    // cannot arrive early.
    seen->ran_on = std::this_thread::get_id();
    seen->task_started.set_value();
    gate->wait();
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer_value(call, *id);
}

void no_args_task(fw::AppHandle /*app*/, fw::Responder answer) {
    seen->ran_on = std::this_thread::get_id();
    seen->task_started.set_value();
    gate->wait();
    answer_json(answer, {1, 2});
}

// Dispatch gets the table as a parameter, so these names lead to the bodies above. Two of them,
// `copy_clipboard_entry` and `list_audio_input_devices`, are also catalogue names, but the
// program's own bodies are not run here.
constexpr CommandEntry kTestTable[] = {
    synchronous("double_it", sync_handler),
    asynchronous("copy_clipboard_entry", async_task),
    asynchronous_without_arguments("list_audio_input_devices", no_args_task),
    inline_steps("ping", ping),
};

// Gives each test its own record, gate and list of answers. Every call made through make_call has
// to be answered before the fixture goes away, because its responder writes into the fixture.
class KindsTest : public ::testing::Test {
protected:
    KindsTest() {
        seen = &seen_;
        gate = &gate_;
    }
    ~KindsTest() override {
        // Opens the gate for a test that ended without doing so, for instance after a failed
        // ASSERT, as a blocked task would never answer. It must not count down twice: the latch
        // starts at 1 and going below zero is undefined behaviour.
        if (!gate_released_) gate_.count_down();
        // Tasks may still be finishing on the runtime's workers.
        EXPECT_TRUE(fw::test::eventually([&] { return done_.load() >= expected_; }));
        seen = nullptr;
        gate = nullptr;
    }

    // A call as the bridge hands it over; the answer is recorded.
    fw::Invoke make_call(std::string cmd, nlohmann::json body) {
        fw::InvokeRequest request;
        request.cmd = cmd;
        request.body = std::move(body);
        // Counted when the call is made, not when it is dispatched, so a call that no command
        // takes must still be answered by the test itself.
        ++expected_;
        return fw::Invoke(nullptr, std::move(request), fw::Responder(cmd, [this](fw::InvokeResponse response) {
                              // The answer may come from a worker while the test thread reads the
                              // list, so both sides take the mutex.
                              std::lock_guard lock(mutex_);
                              answers_.push_back(std::move(response));
                              ++done_;
                          }));
    }
    // Returns a copy made under the lock, so a test can examine it while further answers arrive.
    std::vector<fw::InvokeResponse> answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // To be called at most once per test, since the latch allows a single count. The flag tells
    // the destructor that the gate is already open.
    void release() {
        gate_released_ = true;
        gate_.count_down();
    }

    Seen seen_;
    std::latch gate_{1};
    bool gate_released_ = false;
    std::mutex mutex_;
    std::vector<fw::InvokeResponse> answers_;
    std::atomic<int> done_{0};
    int expected_ = 0;
};

TEST_F(KindsTest, SynchronousCommandsAnswerOnTheDeliveringThreadBeforeReturning) {
    auto good = make_call("double_it", {{"id", 21}});
    EXPECT_TRUE(dispatch(kTestTable, good));
    EXPECT_EQ(seen_.ran_on, std::this_thread::get_id());
    // A negative id cannot be read as an unsigned count, so the handler takes its reject path.
    // Dispatch still returns true, because that result says the name was found and not that the
    // command succeeded.
    auto bad = make_call("double_it", {{"id", -1}});
    EXPECT_TRUE(dispatch(kTestTable, bad));
    auto got = answers();  // both answered already
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, Kind::Json);
    // The handler doubles the id: 21 becomes 42.
    EXPECT_EQ(got[0].value, 42);
    EXPECT_EQ(got[1].kind, Kind::Rejected);
    EXPECT_EQ(got[1].value, "invalid args `id` for command `double_it`: invalid value: integer `-1`, expected u64");
}

TEST_F(KindsTest, AsynchronousCommandsRunAsDetachedTasksThatAnswerLater) {
    auto call = make_call("copy_clipboard_entry", {{"id", -1}});
    EXPECT_TRUE(dispatch(kTestTable, call));  // returns while the task waits
    // Waiting here guarantees that the task has begun and that `ran_on` is written, while the
    // closed gate guarantees that it has not answered. The empty list below is therefore not a
    // matter of timing.
    seen_.task_started.get_future().wait();
    EXPECT_NE(seen_.ran_on, std::this_thread::get_id());
    EXPECT_TRUE(answers().empty());
    release();
    ASSERT_TRUE(fw::test::eventually([&] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0].kind, Kind::Rejected);
    EXPECT_EQ(answers()[0].value,
              "invalid args `id` for command `copy_clipboard_entry`: invalid value: integer `-1`, expected u64");
}

TEST_F(KindsTest, CommandsWithoutArgumentsTakeOnlyTheAnswerSlot) {
    auto call = make_call("list_audio_input_devices", {{"ignored", true}});
    EXPECT_TRUE(dispatch(kTestTable, call));
    // The slot has moved into the task: the call left behind holds no answer.
    EXPECT_TRUE(call.responder().answered());
    // Only the responder was moved out. The payload stays with the caller's call, since a body of
    // this kind is given just the app handle and the answer slot.
    EXPECT_TRUE(call.payload().contains("ignored"));
    seen_.task_started.get_future().wait();
    EXPECT_NE(seen_.ran_on, std::this_thread::get_id());
    release();
    ASSERT_TRUE(fw::test::eventually([&] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0].kind, Kind::Json);
    EXPECT_EQ(answers()[0].value, nlohmann::json({1, 2}));
}

TEST_F(KindsTest, UnknownNamesAreLeftUnanswered) {
    // The trailing space makes the name differ from `double_it`, so no entry matches. Dispatch
    // returns false and leaves the responder unused, which lets the caller word the answer.
    auto call = make_call("double_it ", {{"id", 1}});
    EXPECT_FALSE(dispatch(kTestTable, call));
    EXPECT_FALSE(call.responder().answered());
    // The double space is the one at the end of the name followed by the one in the text. This
    // answer also brings the fixture's count up to date, which its destructor waits for.
    call.reject("Command double_it  not found");  // what the bridge does next
    ASSERT_EQ(answers().size(), 1u);
}

}  // namespace
}  // namespace zolmi::commands

namespace zolmi::commands {
namespace {

void throwing_handler(fw::Invoke&) { throw std::runtime_error("boom"); }
void throwing_task(fw::Invoke) { throw std::runtime_error("boom"); }
void throwing_answer_task(fw::AppHandle, fw::Responder) { throw std::runtime_error("boom"); }
// Answers, then throws: the answer stands.
void answers_then_throws(fw::Invoke call) {
    // Uses up the answer before the throw, so the fault can only be logged and can no longer
    // become a rejection.
    call.resolve(nlohmann::json(1));
    throw std::runtime_error("boom");
}
void reads_settings(fw::Invoke& call) {
    // The one body in this table that reads an argument, and so the one through which a
    // repeated-key fault in the request can surface.
    auto settings = read_arg(call, "settings", args::json_value());
    if (!settings) return reject(call, settings.error());
    answer_null(call.responder());
}

constexpr CommandEntry kThrowingTable[] = {
    synchronous("throws_at_once", throwing_handler),
    asynchronous("throws_later", throwing_task),
    synchronous("reads_settings", reads_settings),
    inline_steps("ping", ping),
    asynchronous_without_arguments("throws_later_unread", throwing_answer_task),
    asynchronous("answers_then_throws", answers_then_throws),
};

// The throw of an asynchronous body is logged before its call is answered:
// whoever acts on the answer (a test that ends, a quit) never races the log.
TEST(DispatchFaults, AnAsynchronousThrowIsLoggedBeforeTheCallIsAnswered) {
    struct Case {
        std::string cmd;
        fw::InvokeResponse::Kind kind;
        nlohmann::json value;
    };
    const std::vector<Case> cases = {
        {"throws_later", Kind::Rejected, "Command throws_later returned no answer"},
        {"throws_later_unread", Kind::Rejected, "Command throws_later_unread returned no answer"},
        {"answers_then_throws", Kind::Json, 1},
    };
    // Shared ownership keeps the counter alive for the hook and for each responder callback,
    // whichever of them is dropped last.
    auto logged = std::make_shared<std::atomic<int>>(0);
    core::log::set_hook([logged](const core::log::Record& record) {
        if (record.message == "command body threw") ++*logged;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // The counter runs on across the cases, so each one compares with its own starting value.
        // The three cases start at 0, 1 and 2.
        const int before = logged->load();
        struct Seen {
            fw::InvokeResponse response;
            int logged = 0;
        };
        auto answer = std::make_shared<std::promise<Seen>>();
        fw::InvokeRequest request;
        request.cmd = c.cmd;
        fw::Invoke call(nullptr, std::move(request), fw::Responder(c.cmd, [answer, logged](fw::InvokeResponse response) {
                            // Reads the log count at the moment the answer is delivered. Reading
                            // it after the future is ready would also accept a log entry written
                            // just after the answer, which is the order this test must catch.
                            answer->set_value({std::move(response), logged->load()});
                        }));
        EXPECT_TRUE(dispatch(kThrowingTable, call));
        auto future = answer->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);  // a bound, not a goal
        const Seen seen = future.get();
        EXPECT_EQ(seen.response.kind, c.kind);
        EXPECT_EQ(seen.response.value, c.value);
        if (c.kind == Kind::Rejected) {
            // The rejection follows from the throw, so the entry must already be counted: the
            // first case starts at 0 and has to see 1 in its answer.
            EXPECT_EQ(seen.logged, before + 1);
        } else {
            // An answer the body gave itself is not held back.
            EXPECT_EQ(seen.logged, before);
            // The body throws only after answering, so the entry may come a little later. Waiting
            // for it also keeps the hook in place until it has been counted.
            EXPECT_TRUE(fw::test::eventually([&] { return logged->load() == before + 1; }));
        }
    }
    // The hook is global to the logger, so it is taken out again before other tests run.
    core::log::set_hook(nullptr);
}

TEST(DispatchFaults, ThrowsAndRepeatedArgumentKeysBecomeRejections) {
    struct Case {
        std::string cmd;
        std::optional<fw::ArgsFault> fault;
        std::string text;
    };
    // A synchronous throw passes the exception's text on to the caller, while an asynchronous one
    // yields only "returned no answer". In the third case nothing throws: the fault comes back as
    // the error of read_arg.
    const std::vector<Case> cases = {
        {"throws_at_once", std::nullopt, "Command throws_at_once failed: boom"},
        {"throws_later", std::nullopt, "Command throws_later returned no answer"},
        {"reads_settings", fw::ArgsFault{"settings", "duplicate field `countdownSeconds`"},
         "invalid args `settings` for command `reads_settings`: duplicate field `countdownSeconds`"},
        // A command that reads no argument never meets the repeated key.
        {"throws_at_once", fw::ArgsFault{"settings", "duplicate field `countdownSeconds`"},
         "Command throws_at_once failed: boom"},
    };
    for (const auto& c : cases) {
        // Held by shared pointer because the responder callback may run on another thread and
        // needs the promise for as long as it exists.
        auto answer = std::make_shared<std::promise<fw::InvokeResponse>>();
        fw::InvokeRequest request;
        request.cmd = c.cmd;
        // The fault travels with the request and is not raised by dispatch itself. It takes effect
        // only when a body reads an argument.
        request.args_fault = c.fault;
        fw::Invoke call(nullptr, std::move(request),
                        fw::Responder(c.cmd, [answer](fw::InvokeResponse response) { answer->set_value(response); }));
        EXPECT_TRUE(dispatch(kThrowingTable, call));
        auto future = answer->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.cmd;  // a bound, not a goal
        auto response = future.get();
        EXPECT_EQ(response.kind, fw::InvokeResponse::Kind::Rejected);
        EXPECT_EQ(response.value, c.text);
    }

    // `ping` reads nothing: a repeated key changes nothing about its answer.
    auto answer = std::make_shared<std::promise<fw::InvokeResponse>>();
    fw::InvokeRequest request;
    request.cmd = "ping";
    request.args_fault = fw::ArgsFault{"a", "duplicate field `a`"};
    fw::Invoke call(nullptr, std::move(request),
                    fw::Responder("ping", [answer](fw::InvokeResponse response) { answer->set_value(response); }));
    EXPECT_TRUE(dispatch(kThrowingTable, call));
    auto response = answer->get_future().get();
    EXPECT_EQ(response.kind, fw::InvokeResponse::Kind::Json);
    EXPECT_EQ(response.value, "pong");
}

}  // namespace
}  // namespace zolmi::commands
