/*
 * Drives the microphone level monitor through a slot, against a built-in fake audio host whose
 * manual clock moves only when a test advances it. A started monitor works in the background: its
 * level events collect in the fake recorder host and its log messages in a list filled by a log
 * hook, each behind its own mutex. The tests therefore poll stream counts, levels or log texts
 * before they assert. Release handles come back from the slot, and waiting on them is how a test
 * knows that the microphone has been let go.
 */
#include "recording/mic_monitor.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fake_recorder_host.hpp"
#include "support/manual_clock.hpp"
#include "wait_until.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeRecorderHost;
namespace audio = platform::audio;

class MicMonitorTest : public ::testing::Test {
protected:
    MicMonitorTest() {
        host->set_signal(mic_id, {audio::SignalKind::tone, 440.0, 0.5f});
        // The hook holds its own shared pointer to the list, so a record logged during teardown
        // still has somewhere to go.
        core::log::set_hook([lines = lines](const core::log::Record& record) {
            std::lock_guard lock(lines->mutex);
            lines->messages.push_back(record.message);
        });
    }
    ~MicMonitorTest() override {
        // No monitor thread outlives the test's clock and host.
        wait_for_mic_monitors(slot.take());
        // Cleared only after the wait above, so messages logged while monitors shut down are still
        // collected, and later tests start without this hook.
        core::log::set_hook({});
    }

    // Copies the reported levels under the host's lock, since a monitor may be adding to them. It
    // also checks every event's name, so an event of another kind fails whichever test calls this.
    std::vector<float> levels() {
        std::lock_guard lock(app->mutex);
        std::vector<float> out;
        for (const auto& e : app->events) {
            EXPECT_EQ(e.name, "mic-monitor-level");
            out.push_back(e.payload.get<float>());
        }
        return out;
    }
    bool logged(std::string_view text) {
        std::lock_guard lock(lines->mutex);
        for (const auto& w : lines->messages) {
            if (w.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Declared before the host, which keeps a pointer to it: members are destroyed in reverse
    // order, so the clock goes last.
    zolmi::test::ManualClock clock;
    std::shared_ptr<audio::AudioHost> host = audio::AudioHost::create(audio::HostSpec::builtin(), {&clock});
    const std::string mic_id = audio::HostSpec::builtin().devices[0].id;
    std::shared_ptr<FakeRecorderHost> app = std::make_shared<FakeRecorderHost>();
    MicMonitorSlot slot;
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

TEST_F(MicMonitorTest, LevelsAtMostEvery50msAndZeroAfterTheRelease) {
    EXPECT_EQ(slot.start(app, std::nullopt, host), 1u);  // the first generation is 1
    ASSERT_TRUE(eventually([&] { return host->playing_streams(mic_id) == 1; }));

    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(100ms);  // ten buffers at once: the first is reported, the rest fall within 50 ms
    ASSERT_TRUE(eventually([&] { return levels().size() == 1; }));
    EXPECT_GT(levels()[0], 0.5f);
    EXPECT_LE(levels()[0], 1.0f);
    // Another 50 ms brings exactly one more level, which makes two measured ones before the stop.
    clock.advance(50ms);
    ASSERT_TRUE(eventually([&] { return levels().size() == 2; }));

    slot.stop(1);
    auto releases = slot.take();
    ASSERT_EQ(releases.size(), 1u);
    wait_for_mic_monitors(std::move(releases));
    EXPECT_EQ(host->playing_streams(mic_id), 0u);
    auto seen = levels();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back(), 0.0f);  // one final zero, after the microphone was released
}

TEST_F(MicMonitorTest, GenerationsGuardAgainstLateStops) {
    // The clock is never advanced in this test, so the levels seen are only closing zeros: one
    // from the replaced monitor, then one from the second after its stop.
    const auto first = slot.start(app, std::nullopt, host);
    const auto second = slot.start(app, std::nullopt, host);
    EXPECT_EQ(second, first + 1);
    // The replaced monitor stops by itself and releases the microphone.
    ASSERT_TRUE(eventually([&] { return host->playing_streams(mic_id) == 1 && levels() == std::vector<float>{0.0f}; }));

    slot.stop(first);  // a late stop of the replaced monitor: nothing
    ASSERT_TRUE(eventually([&] { return host->playing_streams(mic_id) == 1; }));
    EXPECT_EQ(levels().size(), 1u);

    slot.stop(second);
    ASSERT_TRUE(eventually([&] { return host->playing_streams(mic_id) == 0 && levels().size() == 2; }));
    // The stopped monitor is always handed over; the replaced one only when
    // it had not yet released the microphone when the second was retired
    // (released ones are pruned then). The wait needs no time to pass.
    auto releases = slot.take();
    EXPECT_GE(releases.size(), 1u);
    EXPECT_LE(releases.size(), 2u);
    wait_for_mic_monitors(std::move(releases), clock);
    EXPECT_FALSE(logged("mic monitor did not release the input"));
    // The first take emptied the slot, so a handle is given out once.
    EXPECT_TRUE(slot.take().empty());
}

TEST_F(MicMonitorTest, TakeStopsTheRunningMonitorAndRetireCurrentToo) {
    slot.start(app, std::nullopt, host);
    ASSERT_TRUE(eventually([&] { return host->playing_streams(mic_id) == 1; }));
    // There is no stop before this: take itself retires the running monitor and returns its
    // handle.
    wait_for_mic_monitors(slot.take(), clock);
    EXPECT_EQ(host->playing_streams(mic_id), 0u);

    slot.start(app, std::nullopt, host);
    ASSERT_TRUE(eventually([&] { return host->playing_streams(mic_id) == 1; }));
    slot.retire_current();
    ASSERT_TRUE(eventually([&] { return host->playing_streams(mic_id) == 0; }));
}

TEST_F(MicMonitorTest, AMicrophoneThatCannotOpenEmitsNothingAndCanStillBeStopped) {
    // The monitor is started without a device id, so it depends on the default input removed here.
    // The start still returns a generation, and the failure shows up only in the log.
    host->set_default_input(std::nullopt);
    const auto generation = slot.start(app, std::nullopt, host);
    ASSERT_TRUE(eventually([&] { return logged("mic monitor could not open the input: no default input device available"); }));
    slot.stop(generation);
    wait_for_mic_monitors(slot.take(), clock);
    EXPECT_TRUE(levels().empty());
    EXPECT_TRUE(slot.take().empty());
}

TEST_F(MicMonitorTest, TheWaitGivesUpAfterSevenAndAHalfSeconds) {
    // Nothing is ever sent through the held half, so the wait below can end only at its time
    // limit.
    auto [held, release] = core::Oneshot<void>::make();
    std::vector<MicMonitorRelease> releases;
    releases.push_back(std::move(release));
    std::atomic<bool> done = false;
    std::thread waiter([&] {
        wait_for_mic_monitors(std::move(releases), clock);
        done = true;
    });
    // The waiter must have set its timer before time moves. Otherwise the limit would count from
    // the later time and the join below would hang.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(7499ms);
    // At 7499 ms the timer is still pending; the last millisecond makes 7500 and lets the waiter
    // finish.
    ASSERT_TRUE(clock.wait_for_timers(1));
    EXPECT_FALSE(done);
    clock.advance(1ms);
    waiter.join();
    EXPECT_TRUE(logged("mic monitor did not release the input within 7.5s"));
    (void)held;
}

}  // namespace
}  // namespace zolmi::recording
