/*
 * Checks when an install ping goes out, which event it names and what it carries, against a
 * loopback fake service and a hand-driven clock. The tests call send_install_ping directly, or run
 * the hourly loop on a thread, and then read the requests the fake received. The day saved under
 * install_ping_day links one call to the next: it decides whether an unforced ping is sent and
 * whether the event is first_launch or daily_active.
 */
#include "service/install_ping.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform/framework/plugins/store.hpp"
#include "service/service_fixture.hpp"
#include "service/telemetry.hpp"
#include "support/checked.hpp"

namespace zolmi::service {
namespace {

namespace fw = platform::framework;
using std::chrono::hours;
using std::chrono::seconds;
using zolmi::test::FakeAnswer;
using zolmi::test::kInstallRoute;

core::SystemTime at(std::int64_t unix_seconds) { return core::SystemTime{} + seconds(unix_seconds); }

TEST(UnixDayTest, WholeUtcDays) {
    EXPECT_EQ(unix_day(at(0)), 0u);
    EXPECT_EQ(unix_day(at(86'399)), 0u);
    EXPECT_EQ(unix_day(at(86'400)), 1u);
    // An instant before the epoch counts as day 0 instead of going negative.
    EXPECT_EQ(unix_day(at(-1)), 0u);
    // 21,990 x 86,400 s is 1,899,936,000 s; the 64,000 s left over are part of a day and are
    // dropped.
    EXPECT_EQ(unix_day(at(1'900'000'000)), 21'990u);
}

class InstallPingTest : public test::ServiceFixture {
protected:
    // 2030-01-01T23:30:00Z, day 21915.
    static constexpr std::int64_t kStart = 1'893'540'600;
    // Day 21,915 begins at 1,893,456,000 s and kStart lies 84,600 s later, so advancing the clock
    // by one hour crosses into day 21,916.
    static constexpr std::uint64_t kDay = 21'915;

    void SetUp() override {
        ServiceFixture::SetUp();
        clock_.set_wall(at(kStart));
        store_ = CHECKED_VALUE(fw::open_store(app(), "settings.json"));
    }
    // The events of the pings sent since the last call.
    std::vector<std::string> pings() {
        std::vector<std::string> out;
        // The fake returns its whole history, so taken_ remembers how much of it earlier calls
        // have handed out.
        auto requests = service_.requests("POST", kInstallRoute);
        for (std::size_t i = taken_; i < requests.size(); ++i) out.push_back(requests[i].json()["event"]);
        taken_ = requests.size();
        return out;
    }
    std::shared_ptr<fw::Store> store_;
    std::size_t taken_ = 0;
};

TEST_F(InstallPingTest, OncePerDayFirstLaunchUntilAccepted) {
    using Events = std::vector<std::string>;
    send_install_ping(app(), false, clock_);
    auto requests = service_.requests("POST", kInstallRoute);
    ASSERT_EQ(requests.size(), 1u);
    auto install_id = CHECKED_VALUE(store_->get("install_id")).get<std::string>();
    EXPECT_EQ(requests[0].body,
              R"({"client":"windows","event":"first_launch","installId":")" + install_id + R"(","version":"1.1.82"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(store_->get("install_ping_day"), nlohmann::json(kDay));
    // The first request was read directly above, so the cursor is moved past it by hand; otherwise
    // the next pings() would return it again.
    taken_ = 1;

    send_install_ping(app(), false, clock_);
    EXPECT_EQ(pings(), Events{});
    // The forced flag sends a second ping on a day already recorded, and the stored day makes it
    // daily_active.
    send_install_ping(app(), true, clock_);
    EXPECT_EQ(pings(), Events{"daily_active"});

    clock_.advance(hours(1));  // the next UTC day
    service_.enqueue("POST", kInstallRoute, FakeAnswer::json(500, nlohmann::json::object()));
    send_install_ping(app(), false, clock_);
    EXPECT_EQ(pings(), Events{"daily_active"});
    EXPECT_EQ(store_->get("install_ping_day"), nlohmann::json(kDay));  // refused: the day stays
    send_install_ping(app(), false, clock_);
    EXPECT_EQ(pings(), Events{"daily_active"});
    EXPECT_EQ(store_->get("install_ping_day"), nlohmann::json(kDay + 1));
}

TEST_F(InstallPingTest, AStoredDayThatIsNotAnIntegerCountsAsNone) {
    // The text "21915" and the float 21915.0 both look like today, yet neither holds the ping
    // back. The last value is an integer, but 2^63 is too large for a signed 64-bit number.
    for (const auto& stored : {nlohmann::json("21915"), nlohmann::json(21915.0), nlohmann::json(nullptr),
                               nlohmann::json(2.5), nlohmann::json(std::uint64_t{1} << 63)}) {
        SCOPED_TRACE(stored.dump());
        // Replaces the day recorded by the previous round's ping, which would hold this one back.
        store_->set("install_ping_day", stored);
        send_install_ping(app(), false, clock_);
        EXPECT_EQ(pings(), std::vector<std::string>{"first_launch"});
    }
    store_->remove("install_ping_day");
    send_install_ping(app(), true, clock_);
    EXPECT_EQ(pings(), std::vector<std::string>{"first_launch"});
}

TEST_F(InstallPingTest, BearerTokenOfAFreshSessionButNotTheDevelopmentOne) {
    for (const auto& [development_token, authorization] :
         {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, "Bearer tok"},
          {"tok", std::nullopt}}) {
        start(service_.origin(), std::nullopt, development_token);
        auth_->session = DesktopSession{"tok", "2999-01-01T00:00:00Z", {"u", "e", std::nullopt, std::nullopt}};
        service_.clear_requests();
        // Forced, so that a day recorded in the first round cannot suppress the ping of the
        // second.
        send_install_ping(app(), true, clock_);
        auto requests = service_.requests("POST", kInstallRoute);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization"), authorization);
    }
}

TEST_F(InstallPingTest, TheLoopPingsAtOnceThenHourly) {
    core::CancelToken stop;
    std::thread loop([&] { run_install_ping_loop(app(), stop, clock_); });
    // A pending timer means the loop has sent its first ping and gone to sleep, so the advance
    // below is certain to wake it.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    EXPECT_EQ(pings(), std::vector<std::string>{"first_launch"});
    clock_.advance(hours(1));  // past midnight UTC
    ASSERT_TRUE(service_.wait_for_requests("POST", kInstallRoute, 2));
    ASSERT_TRUE(clock_.wait_for_timers(1));
    EXPECT_EQ(pings(), std::vector<std::string>{"daily_active"});
    clock_.advance(hours(1));  // the same day: nothing to send
    ASSERT_TRUE(clock_.wait_for_timers(1));
    // The loop runs until it is cancelled, so join() would block without this.
    stop.cancel();
    loop.join();
    EXPECT_EQ(pings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolmi::service
