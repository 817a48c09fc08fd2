/*
 * Checks the application framework from the outside: task forwarding to the main thread, setup and
 * exit, events and their journal, and window operations. Where a running loop is needed,
 * LoopThread runs the app on a second thread, which becomes the main thread, while the test thread
 * acts through the AppHandle. Callbacks raised by the loop run over there, so what they write is
 * read under a mutex, through an atomic, or after a wait or join. The event tests build an app
 * without running its loop, since emit calls listeners directly on the calling thread.
 */
#include "platform/framework/app.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/framework/app_fixture.hpp"
#include "platform/desktop/desktop.hpp"
#include "support/checked.hpp"

namespace zolmi::platform::framework {
namespace {

using test::eventually;
using test::LoopThread;
using test::test_context;

// Takes both arguments by value, so a test can move in a configured builder and still keep its own
// context.
App build(Builder builder = {}, Context context = test_context()) {
    auto app = builder.build(std::move(context));
    return CHECKED_VALUE(std::move(app));
}

TEST(MainThread, ForwardedTasksRunInOrderOnTheLoopThread) {
    LoopThread loop(build());
    auto app = loop.handle();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        // The counter is captured by value because the for loop moves on before the task runs. The
        // containers are captured by reference, which holds because the waiting call below returns
        // after these tasks are done.
        ASSERT_TRUE(app.run_on_main_thread([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    }
    // This task is queued behind the hundred others, so its return shows that they have run and
    // the vectors are complete.
    auto done = app.run_on_main_thread_and_wait<int>([] { return core::Result<int>(7); });
    ASSERT_EQ(CHECKED_VALUE(done), 7);
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, loop.main_id());
}

TEST(MainThread, RunsInlineOnTheMainThreadWithoutDeadlock) {
    LoopThread loop(build());
    auto app = loop.handle();
    std::vector<std::string> steps;
    // No mutex guards steps: the test thread is blocked until this task returns, and the nested
    // tasks run on the same thread. If the nested wait were queued instead, the main thread would
    // wait for itself.
    auto result = app.run_on_main_thread_and_wait<int>([&]() -> core::Result<int> {
        steps.push_back("outer");
        // Already on the main thread: runs at once, before the next line.
        EXPECT_TRUE(app.run_on_main_thread([&] { steps.push_back("inline"); }));
        steps.push_back("after");
        // Waiting from the main thread is served inline too.
        return app.run_on_main_thread_and_wait<int>([] { return core::Result<int>(3); });
    });
    EXPECT_EQ(CHECKED_VALUE(result), 3);
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inline", "after"}));

    // Many threads at once, each waiting for window work done on the main thread.
    auto window = WindowBuilder(app, "w", "index.html").visible(false).build();
    ASSERT_TRUE(window);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Another thread may resize the window between these two calls, so the size read
                // back is not compared. Only success counts: 8 threads * 25 rounds = 200.
                if (window->set_size(PhysicalSize{static_cast<std::uint32_t>(100 + t), 50}) && window->inner_size()) ++ok;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 200);
}

TEST(MainThread, FailsOnceTheLoopHasGone) {
    auto app_value = build();
    // The handle is taken before the App is moved away, and it outlives the loop. The inner block
    // ends the run, because LoopThread's destructor asks for exit and joins.
    auto app = app_value.handle();
    {
        LoopThread loop(std::move(app_value));
    }
    EXPECT_FALSE(app.run_on_main_thread([] {}));
    // The waiting form must report failure as well; with no loop left to serve the task, a plain
    // wait would have no end.
    EXPECT_FALSE(app.run_on_main_thread_and_wait<int>([] { return core::Result<int>(1); }));
}

TEST(App, SetupRunsOnTheMainThreadAfterDeclaredWindowsExistHidden) {
    Context context = test_context();
    for (std::string label : {"main", "countdown", "share"}) {
        WindowConfig config;
        config.label = label;
        config.visible = false;
        config.width = 340;
        config.height = 503;
        context.windows.push_back(config);
    }
    // Setup fills these on the loop thread. The test may read them without a lock because
    // LoopThread's constructor waits for the Ready event, and setup has to be finished by then.
    std::vector<std::string> labels;
    std::vector<bool> visible;
    std::thread::id setup_thread;
    Builder builder;
    builder.manage(std::make_shared<int>(42)).setup([&](AppHandle& app) -> core::Status {
        setup_thread = std::this_thread::get_id();
        for (auto& w : app.windows()) {
            labels.push_back(w.label());
            visible.push_back(CHECKED_VALUE(w.is_visible()));
        }
        // State registered at run time is found by type; a second one of the same type is refused.
        EXPECT_TRUE(app.manage(std::make_shared<std::string>("late")));
        // The refused value must not replace the first one, which is why state<std::string>()
        // still gives "late" below.
        EXPECT_FALSE(app.manage(std::make_shared<std::string>("again")));
        return {};
    });
    LoopThread loop(build(std::move(builder), context));
    EXPECT_EQ(setup_thread, loop.main_id());
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "countdown", "share"}));
    EXPECT_EQ(visible, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(*loop.handle().try_state<int>(), 42);
    EXPECT_EQ(loop.handle().state<std::string>(), "late");
    // A type that was not registered gives a null pointer, not an error.
    EXPECT_EQ(loop.handle().try_state<double>(), nullptr);
    // The program's windows are desktop windows of this process.
    auto hwnd = loop.handle().get_window("main")->hwnd();
    EXPECT_EQ(loop.handle().desktop().window(hwnd)->process_id, loop.handle().desktop().process_id());
}

TEST(App, AFailingSetupStepEndsTheRun) {
    Builder builder;
    builder.setup([](AppHandle&) -> core::Status { return core::fail("tray could not be built"); });
    LoopThread loop(build(std::move(builder)));
    // Uses join, not stop, so that the exit code comes from the failed setup and not from a
    // request for code 0. The LoopThread constructor does not hang when Ready is not raised: it is
    // also released when run returns.
    EXPECT_EQ(loop.join(), 1);
}

TEST(App, ExitRequestsCanBePreventedAndRestartIsRecorded) {
    std::atomic<int> requests{0};
    // A plain optional is enough, as it is written on the loop thread and read after join.
    std::optional<int> last_code;
    LoopThread loop(build(), [&](AppHandle&, RunEvent& event) {
        if (event.kind() != RunEvent::Kind::ExitRequested) return;
        last_code = event.code();
        // The post-increment makes this true for the first request alone: exit(5) is held back and
        // the later restart goes through.
        if (requests++ == 0) event.prevent_exit();
    });
    auto app = loop.handle();
    app.exit(5);
    // Waits until exit(5) has been handled, so that the prevented request is surely that one and
    // not the restart.
    ASSERT_TRUE(eventually([&] { return requests.load() == 1; }));
    EXPECT_TRUE(app.run_on_main_thread([] {}));  // still running
    app.restart();
    EXPECT_EQ(loop.join(), kRestartExitCode);
    EXPECT_TRUE(app.restart_requested());
    EXPECT_EQ(last_code, kRestartExitCode);
}

TEST(Events, EmitToAMissingWindowAndBadNamesFailBeforeAnythingIsSent) {
    auto app_value = build();
    auto app = app_value.handle();
    std::vector<std::string> heard;
    std::thread::id listener_thread;
    // The listener writes without a lock. That holds because the one emit that reaches it comes
    // from a thread that is joined before the results are read.
    app.listen("recording-state-changed", [&](const Event& event) {
        heard.push_back(event.payload);
        listener_thread = std::this_thread::get_id();
    });
    auto missing = app.emit_to("clipboard", "recording-state-changed", nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "window not found: clipboard");
    auto bad = app.emit("bad name!", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(app.emitted_events().empty());

    std::thread other([&] { ASSERT_TRUE(app.emit("recording-state-changed", {{"phase", "idle"}})); });
    // The id must be taken before join, after which the thread object no longer has one.
    auto other_id = other.get_id();
    other.join();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], R"({"phase":"idle"})");
    EXPECT_EQ(listener_thread, other_id);  // listeners run on the emitting thread

    ASSERT_TRUE(WindowBuilder(app, "clipboard", "index.html#clipboard").visible(false).build());
    ASSERT_TRUE(app.emit_to("clipboard", "clipboard-history-changed", nullptr));
    auto journal = app.emitted_events();
    // The two failed emits left no entry. What remains is the broadcast, which has no target, and
    // the event sent to the clipboard window.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].target, "clipboard");
    EXPECT_EQ(journal[1].name, "clipboard-history-changed");
    EXPECT_FALSE(journal[0].target);
}

TEST(Events, TheJournalKeepsTheNewestEventsWithinItsCountAndItsBytes) {
    auto app_value = build();
    auto app = app_value.handle();
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : app.emitted_events()) out.push_back(e.name);
        return out;
    };

    // Past the count, the oldest go first.
    for (std::size_t i = 0; i <= kEventJournalMaxEvents; ++i) ASSERT_TRUE(app.emit("n" + std::to_string(i), i));
    auto counted = names();
    ASSERT_EQ(counted.size(), kEventJournalMaxEvents);
    EXPECT_EQ(counted.front(), "n1");
    EXPECT_EQ(counted.back(), "n" + std::to_string(kEventJournalMaxEvents));

    // Large payloads: only as many as fit in the byte bound stay, newest kept.
    const std::string quarter(kEventJournalMaxBytes / 4, 'x');
    // Four quarters reach the byte bound by their characters alone, and three are expected to
    // stay. So big0 and big1 go, together with the small events before them.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.emit("big" + std::to_string(i), quarter));
    EXPECT_EQ(names(), (std::vector<std::string>{"big2", "big3", "big4"}));

    // One payload past the bound on its own is still the newest event.
    ASSERT_TRUE(app.emit("huge", std::string(kEventJournalMaxBytes + 1, 'y')));
    EXPECT_EQ(names(), std::vector<std::string>{"huge"});
    // Next to the oversized payload even a tiny event passes the bound, so the older one is
    // dropped and the newest stays.
    ASSERT_TRUE(app.emit("small", nullptr));
    EXPECT_EQ(names(), std::vector<std::string>{"small"});
}

TEST(Windows, OperationsFromOtherThreadsRaiseEventsOnTheMainThread) {
    auto desktop = std::make_shared<desktop::Desktop>();
    desktop::Monitor second;
    second.device_name = "\\\\.\\DISPLAY2";
    second.bounds = {1920, 0, 2560, 1440};
    second.scale = 1.5;
    desktop->add_monitor(second);
    // The mutex and the vector are declared before the loop, so they outlive the thread whose
    // handler uses them.
    std::mutex mutex;
    std::vector<std::pair<WindowEvent::Kind, std::thread::id>> events;
    Builder builder;
    builder.desktop(desktop).on_window_event([&](Window&, const WindowEvent& event) {
        std::lock_guard lock(mutex);
        events.emplace_back(event.kind, std::this_thread::get_id());
    });
    LoopThread loop(build(std::move(builder)));
    auto app = loop.handle();

    auto window = WindowBuilder(app, "webcam", "index.html#webcam").inner_size(240, 240).visible(true).build();
    ASSERT_TRUE(window) << window.error().chain();
    EXPECT_FALSE(WindowBuilder(app, "webcam", "index.html").build());  // labels are unique
    EXPECT_EQ(CHECKED_VALUE(window->outer_size()), (PhysicalSize{240, 240}));
    EXPECT_TRUE(CHECKED_VALUE(window->is_focused()));
    // The window still has scale 1 here, so logical 2000 is physical 2000, right of the second
    // monitor's left edge at 1920. From then on its scale is 1.5.
    ASSERT_TRUE(window->set_position(LogicalPosition{2000, 100}));
    EXPECT_EQ(CHECKED_VALUE(window->scale_factor()), 1.5);
    ASSERT_TRUE(window->set_size(LogicalSize{100, 100}));
    // 100 logical * 1.5 = 150 physical. Setting the size before the move would have used the first
    // monitor's scale.
    EXPECT_EQ(CHECKED_VALUE(window->inner_size()), (PhysicalSize{150, 150}));
    EXPECT_EQ(CHECKED_VALUE(window->current_monitor())->name, "\\\\.\\DISPLAY2");
    ASSERT_TRUE(window->set_always_on_top(true));
    EXPECT_TRUE(CHECKED_VALUE(window->is_always_on_top()));
    ASSERT_TRUE(window->hide());
    EXPECT_FALSE(CHECKED_VALUE(window->is_visible()));
    EXPECT_FALSE(CHECKED_VALUE(window->is_focused()));

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.first == WindowEvent::Kind::Resized; });
    }));
    // Declared after the loop, so this lock is released before LoopThread's destructor joins; a
    // handler waiting for the mutex can still finish.
    std::lock_guard lock(mutex);
    auto has = [&](WindowEvent::Kind kind) {
        return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == kind; });
    };
    EXPECT_TRUE(has(WindowEvent::Kind::Moved));
    EXPECT_TRUE(has(WindowEvent::Kind::ScaleFactorChanged));
    EXPECT_TRUE(has(WindowEvent::Kind::Focused));
    // The operations were called on the test thread, yet their events must arrive on the loop
    // thread.
    for (const auto& e : events) EXPECT_EQ(e.second, loop.main_id());
}

TEST(Windows, CloseCanBePreventedAndDestructionFreesTheLabel) {
    LoopThread loop(build());
    auto app = loop.handle();
    auto main = WindowBuilder(app, "main", "index.html").visible(false).build();
    auto notes = WindowBuilder(app, "notes", "index.html#notes").visible(false).build();
    ASSERT_TRUE(main && notes);
    main->on_window_event([](Window&, const WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close();
    });
    std::atomic<bool> destroyed{false};
    notes->on_window_event([&](Window&, const WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::Destroyed) destroyed = true;
    });
    // close is a request: it succeeds here even though the handler prevents the closing.
    ASSERT_TRUE(main->close());
    ASSERT_TRUE(notes->close());
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_TRUE(app.get_window("main"));
    EXPECT_FALSE(app.get_window("notes"));
    // The Window object outlives the window it stands for. Operations on it then fail, while its
    // hwnd can still be read.
    EXPECT_FALSE(notes->show());
    EXPECT_FALSE(app.desktop().is_window(notes->hwnd()));
    EXPECT_TRUE(WindowBuilder(app, "notes", "index.html#notes").visible(false).build());
}

TEST(Windows, AMonitorScaleChangeReachesTheWindowsOnIt) {
    auto desktop = std::make_shared<desktop::Desktop>();
    std::atomic<double> reported{0};
    Builder builder;
    builder.desktop(desktop).on_window_event([&](Window&, const WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::ScaleFactorChanged) reported = event.scale_factor;
    });
    LoopThread loop(build(std::move(builder)));
    auto window = WindowBuilder(loop.handle(), "main", "index.html").visible(false).build();
    ASSERT_TRUE(window);
    ASSERT_TRUE(desktop->set_monitor_scale(desktop->primary_monitor()->handle, 1.5));
    EXPECT_EQ(CHECKED_VALUE(window->scale_factor()), 1.0);  // until the change is announced
    // Makes the windows take up the scale set above. The event comes through the handler on the
    // loop thread, hence the wait on the atomic.
    loop.handle().displays_changed();
    ASSERT_TRUE(eventually([&] { return reported.load() == 1.5; }));
    EXPECT_EQ(CHECKED_VALUE(window->scale_factor()), 1.5);
}

TEST(Windows, AnotherProgramTakingTheForegroundTakesTheFocus) {
    std::mutex mutex;
    std::vector<bool> focus_events;
    LoopThread loop(build());
    auto app = loop.handle();
    auto clipboard = WindowBuilder(app, "clipboard", "index.html#clipboard").visible(false).build();
    ASSERT_TRUE(clipboard);
    clipboard->on_window_event([&](Window&, const WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::Focused) return;
        std::lock_guard lock(mutex);
        focus_events.push_back(event.focused);
    });
    ASSERT_TRUE(clipboard->show());
    ASSERT_TRUE(clipboard->set_focus());
    ASSERT_TRUE(CHECKED_VALUE(clipboard->is_focused()));
    // The last window in the list must not be the clipboard window itself, or the focus would not
    // leave it and the wait below would run out.
    auto other = app.desktop().windows().back().handle;  // a window of another program
    ASSERT_TRUE(app.desktop().set_foreground_window(other));
    ASSERT_TRUE(eventually([&] { return !CHECKED_VALUE(clipboard->is_focused()); }));
    ASSERT_TRUE(app.desktop().set_foreground_window(clipboard->hwnd()));
    ASSERT_TRUE(eventually([&] { return CHECKED_VALUE(clipboard->is_focused()); }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // An exact match, so show followed by set_focus may report gaining focus just once; a
        // repeated event would make this fail.
        return focus_events == std::vector<bool>{true, false, true};
    }));
}

TEST(Windows, NewWebViewsAreOfferedToPlugins) {
    struct ScalePin : Plugin {
        std::string_view name() const override { return "webview-scale"; }
        void on_webview_ready(Window& window) override {
            // If the scale can't be read, 1.0 is used. The value is copied into the callback,
            // which therefore doesn't depend on this local variable.
            double scale = window.scale_factor().value_or(1.0);
            (void)window.with_webview([scale](Webview& webview) {
                webview.set_should_detect_monitor_scale_changes(false);
                webview.set_rasterization_scale(scale);
            });
        }
    };
    Builder builder;
    builder.plugin(std::make_shared<ScalePin>());
    LoopThread loop(build(std::move(builder)));
    auto window = WindowBuilder(loop.handle(), "notes", "index.html#notes").build();
    ASSERT_TRUE(window);
    // The journal is read right after build, so the plugin hook and its callback must be done by
    // then. It also fixes the order: detection goes off before the scale is set.
    EXPECT_EQ(window->webview().journal(), (std::vector<std::string>{"detect=false", "scale=1"}));
}

}  // namespace
}  // namespace zolmi::platform::framework

namespace zolmi::platform::framework {
namespace {

TEST(Events, PayloadsKeepTheirOrderAndBadTextOrAFailingListenerNeverThrows) {
    auto app_value = build();
    auto app = app_value.handle();
    std::vector<std::string> heard;
    // Registered first, so the second listener hearing the event shows that an exception neither
    // stops the others nor reaches the caller of emit.
    app.listen("probe", [](const Event&) { throw std::runtime_error("listener failed"); });
    app.listen("probe", [&](const Event& event) { heard.push_back(event.payload); });
    // The outer object keeps its insertion order, zeta before alpha, while the nested
    // nlohmann::json sorts its keys, so y, x comes out as x, y. The byte 0xff is not valid UTF-8
    // and becomes U+FFFD.
    core::json::OrderedValue payload{{"zeta", "\xff"}, {"alpha", nlohmann::json{{"y", 1}, {"x", 2}}}};
    ASSERT_TRUE(app.emit("probe", payload));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "{\"zeta\":\"\uFFFD\",\"alpha\":{\"x\":2,\"y\":1}}");
    EXPECT_EQ(core::json::to_text(app.emitted_events().back().payload), heard[0]);
}

}  // namespace
}  // namespace zolmi::platform::framework
