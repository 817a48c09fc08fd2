// Reliability: a recording uploaded while it grows, with the service
// answering a random (seeded, bounded) mix of faults.

#include <pthread.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/fake_upload.hpp"
#include "support/temp_dir.hpp"
#include "upload_test_support.hpp"

namespace zolmi::service {
namespace {

using namespace std::chrono_literals;
using zolmi::test::FakeAnswer;

TEST(UploadStorm, FaultStormStillGivesTheExactFileAndOneLink) {
    constexpr std::size_t MiB = 1024 * 1024;
    constexpr std::size_t kFileBytes = 40 * MiB;
    constexpr int kFaultBudget = 80;

    // The fault picker's state outlives the fake, whose removal waits for the picker's last call.
    std::mutex random_mutex;
    std::mt19937 random(20261216);
    int faults_left = kFaultBudget;

    zolmi::test::ManualClock clock;
    zolmi::test::FakeService service;
    zolmi::test::FakeUpload fake(service);
    fake.set_out_of_order_parts(true);
    zolmi::test::EventSink events;
    zolmi::test::TelemetrySink telemetry;
    zolmi::test::TempDir dir;
    auto media = dir / "storm.mp4";

    fake.set_fault_picker([&](zolmi::test::UploadEndpoint endpoint, std::uint64_t) -> std::optional<FakeAnswer> {
        if (endpoint != zolmi::test::UploadEndpoint::chunk && endpoint != zolmi::test::UploadEndpoint::finalize &&
            endpoint != zolmi::test::UploadEndpoint::complete) {
            return std::nullopt;
        }
        std::lock_guard lock(random_mutex);
        if (faults_left == 0 || std::uniform_int_distribution<int>(0, 99)(random) >= 50) return std::nullopt;
        --faults_left;
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
            case 0:
                return FakeAnswer::text(503, "busy");
            case 1:
                return FakeAnswer::text(429, "slow down");
            case 2:
                return FakeAnswer::text(408, "");
            case 3:
                return FakeAnswer::dropped();
            default: {
                FakeAnswer slow;  // the normal answer, late
                slow.status = 0;
                slow.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(random));
                return slow;
            }
        }
    });

    auto control = start_streaming_upload(zolmi::test::test_env(clock, events, telemetry), service.origin(), "bearer-1",
                                          "storm", media, 1080, false);
    ASSERT_TRUE(control) << control.error().chain();
    zolmi::test::ClockDriver driver(clock);

    // The encoder: appends uneven pieces until the file is complete.
    const std::string content = zolmi::test::pattern_bytes(kFileBytes, 42);
    std::size_t written = 0;
    std::mt19937 sizes(7);
    while (written < kFileBytes) {
        std::size_t piece = std::min(kFileBytes - written, std::uniform_int_distribution<std::size_t>(1, 3 * MiB)(sizes));
        zolmi::test::append_file(media, std::string_view(content).substr(written, piece));
        written += piece;
        std::this_thread::yield();
    }

    auto link = control->finish_upload().join();
    ASSERT_TRUE(link);
    ASSERT_TRUE(*link) << link->error().chain();
    EXPECT_TRUE(fake.parts_contiguous());
    EXPECT_EQ(fake.reassembled().size(), kFileBytes);
    EXPECT_TRUE(fake.reassembled() == content);
    EXPECT_EQ(fake.completes(), 1u);
    EXPECT_EQ(events.payloads("share-link-ready").size(), 1u);
    EXPECT_EQ(control->progress().status, UploadStatus::Completed);
    EXPECT_EQ(control->progress().bytes_uploaded, kFileBytes);
    EXPECT_LT(faults_left, kFaultBudget);  // the storm happened
    EXPECT_TRUE(telemetry.events().empty());
}

// A part worker that ends abnormally (here: its progress report throws after
// its second accepted part) takes no finalize with it: with one worker the
// later parts have nobody to take them, with three the others carry on, and
// either way the upload fails, nothing is finalized and the file stays.
TEST(UploadStorm, AWorkerThatDiesFailsTheUploadAndKeepsTheFile) {
    for (bool out_of_order : {false, true}) {
        SCOPED_TRACE(out_of_order ? "three workers" : "one worker");
        constexpr std::size_t kFileBytes = 12 * 1024 * 1024;
        zolmi::test::ManualClock clock;
        zolmi::test::FakeService service;
        zolmi::test::FakeUpload fake(service);
        fake.set_out_of_order_parts(out_of_order);
        zolmi::test::EventSink events;
        zolmi::test::TelemetrySink telemetry;
        zolmi::test::TempDir dir;
        auto media = dir / "dies.mp4";

        auto env = zolmi::test::test_env(clock, events, telemetry);
        std::atomic<int> worker_reports{0};
        env.emit = [inner = env.emit, &worker_reports](std::string_view name,
                                                       const core::json::OrderedValue& payload) {
            char thread[16] = {};
            pthread_getname_np(pthread_self(), thread, sizeof thread);
            // Only a part worker ("zolmi-upload-<n>") dies, never the tail pump.
            const std::string_view who(thread);
            const bool part_worker = who.starts_with("zolmi-upload-") && who.size() == 14 && who[13] >= '0' &&
                                     who[13] <= '9';
            if (name == "upload-progress" && part_worker && ++worker_reports == 2) {
                throw std::runtime_error("worker crashed");
            }
            inner(name, payload);
        };
        auto control = start_streaming_upload(std::move(env), service.origin(), "bearer-1", "dies", media, 1080, true);
        ASSERT_TRUE(control) << control.error().chain();
        zolmi::test::ClockDriver driver(clock);
        zolmi::test::append_file(media, zolmi::test::pattern_bytes(kFileBytes, 3));

        auto link = control->finish_upload().join();
        ASSERT_TRUE(link);
        ASSERT_FALSE(*link) << "an upload with a dead worker reported success";
        EXPECT_TRUE(service.requests("POST", "/api/videos/raw-upload/finalize").empty());
        EXPECT_EQ(fake.completes(), 0u);
        EXPECT_TRUE(events.payloads("share-link-ready").empty());
        EXPECT_EQ(control->progress().status, UploadStatus::Failed) << link->error().chain();
        EXPECT_TRUE(std::filesystem::exists(media));
        EXPECT_EQ(std::filesystem::file_size(media), kFileBytes);
    }
}

}  // namespace
}  // namespace zolmi::service
