// The upload's pure pieces: tail cutting, part counting, backlog, hosts,
// diagnostics and request bodies.

#include <gtest/gtest.h>

#include "service/diagnostics.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"
#include "upload_test_support.hpp"

namespace zolmi::service {
namespace {

using zolmi::test::append_file;
using zolmi::test::pattern_bytes;

// Shared upload state with no workers, for calling the upload's functions directly. Only the clock
// is set in the environment, and as a pointer, so a clock passed in has to outlive the result.
std::shared_ptr<UploadShared> bare_shared(const core::Clock& clock = core::Clock::system()) {
    UploadEnv env;
    env.clock = &clock;
    auto shared = std::make_shared<UploadShared>(std::move(env), CHECKED_VALUE(core::http::Client::build()));
    shared->state.recording_id = "r1";
    return shared;
}

// Takes the parts out of the channel without waiting and stops at the first empty read, so
// everything has to be queued before the call. Each pair is the part number and its size in bytes.
std::vector<std::pair<std::uint64_t, std::size_t>> drain(PartsReceiver& rx) {
    std::vector<std::pair<std::uint64_t, std::size_t>> out;
    while (auto part = rx.try_recv()) out.emplace_back(part->part_number, part->bytes->size());
    return out;
}

// New bytes are cut into parts of 4 MiB. A shorter rest is sent during the recording only if it
// has at least 256 KiB (262144 bytes); at the finish any rest is sent.
TEST(UploadTail, CutsNewBytesIntoParts) {
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t MiB = 1024 * KiB;
    struct Case {
        const char* name;
        std::size_t size;
        bool finished;
        std::vector<std::size_t> parts;
    };
    const Case cases[] = {
        {"10 MiB while recording", 10 * MiB, false, {4 * MiB, 4 * MiB, 2 * MiB}},
        {"one byte short of 256 KiB while recording", 262143, false, {}},
        {"exactly 256 KiB while recording", 262144, false, {262144}},
        {"200 KiB while recording", 200 * KiB, false, {}},
        {"200 KiB at the finish", 200 * KiB, true, {200 * KiB}},
        {"4 MiB and 100 KiB while recording", 4 * MiB + 100 * KiB, false, {4 * MiB}},
        {"4 MiB and 100 KiB at the finish", 4 * MiB + 100 * KiB, true, {4 * MiB, 100 * KiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zolmi::test::TempDir dir;
        auto path = dir / "r1.mp4";
        const std::string content = pattern_bytes(c.size);
        append_file(path, content);
        auto shared = bare_shared();
        // Nobody receives while the tail is read on this same thread, so the channel needs room
        // for all the parts of a case, three at most.
        auto [tx, rx] = core::Channel<UploadPart>::bounded(16);
        std::uint64_t offset = 0;
        ASSERT_TRUE(read_upload_tail(path, offset, *shared, tx, c.finished));
        auto parts = drain(rx);
        ASSERT_EQ(parts.size(), c.parts.size());
        // The offset moves only past bytes that were queued. For 4 MiB and 100 KiB while recording
        // it stops at 4194304, which leaves the last 102400 bytes for a later read.
        std::uint64_t expected_offset = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].first, i + 1);
            EXPECT_EQ(parts[i].second, c.parts[i]);
            expected_offset += c.parts[i];
        }
        EXPECT_EQ(offset, expected_offset);
        EXPECT_EQ(shared->state.parts_enqueued, parts.size());
    }
}

// The first read sends 300000 bytes as one part, being over 256 KiB. The second starts at that
// offset and cuts 5000000 bytes into 4194304 and 805696, so three parts arrive in all.
TEST(UploadTail, ContinuesFromTheOffsetAndKeepsTheBytes) {
    zolmi::test::TempDir dir;
    auto path = dir / "r1.mp4";
    // Different seeds give the two pieces different bytes, so a repeated or skipped stretch at the
    // seam would show in the comparison.
    const std::string first = pattern_bytes(300000, 1);
    const std::string second = pattern_bytes(5000000, 2);
    auto shared = bare_shared();
    auto [tx, rx] = core::Channel<UploadPart>::bounded(16);
    std::uint64_t offset = 0;

    ASSERT_TRUE(read_upload_tail(path, offset, *shared, tx, false));  // no file yet: nothing, no error
    EXPECT_EQ(rx.size(), 0u);

    append_file(path, first);
    ASSERT_TRUE(read_upload_tail(path, offset, *shared, tx, false));
    append_file(path, second);
    ASSERT_TRUE(read_upload_tail(path, offset, *shared, tx, true));
    std::string joined;
    std::uint64_t expected_number = 1;
    while (auto part = rx.try_recv()) {
        EXPECT_EQ(part->part_number, expected_number++);
        joined.append(part->bytes->begin(), part->bytes->end());
    }
    // Compares the bytes as well as the sizes: the parts, joined in number order, have to give the
    // file back.
    EXPECT_EQ(joined, first + second);
}

// Without the abort these 9 MiB would give three parts. An aborted read still returns success, so
// the caller has to look at the abort state itself to tell it from an empty tail.
TEST(UploadTail, ReadsNothingOnceAborted) {
    zolmi::test::TempDir dir;
    auto path = dir / "r1.mp4";
    append_file(path, pattern_bytes(9 * 1024 * 1024));
    auto shared = bare_shared();
    shared->abort.cancel();
    auto [tx, rx] = core::Channel<UploadPart>::bounded(16);
    std::uint64_t offset = 0;
    ASSERT_TRUE(read_upload_tail(path, offset, *shared, tx, true));
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_EQ(shared->state.parts_enqueued, 0u);
}

// parts_uploaded is the length of the unbroken run from part 1, not the number of parts done.
// Parts 2 and 3 therefore wait in parts_done_ahead until part 1 arrives, and then the count jumps
// from 0 to 3. The bytes are added at once, whatever the order: 10 + 10 + 5 = 25.
TEST(UploadCounters, OutOfOrderPartsCloseTheGap) {
    UploadState state;
    record_part_uploaded(state, 2, 10);
    record_part_uploaded(state, 3, 10);
    EXPECT_EQ(state.parts_uploaded, 0u);
    EXPECT_EQ(state.parts_done_ahead, (std::set<std::uint64_t>{2, 3}));
    record_part_uploaded(state, 1, 5);
    EXPECT_EQ(state.parts_uploaded, 3u);
    EXPECT_TRUE(state.parts_done_ahead.empty());
    EXPECT_EQ(state.bytes_uploaded, 25u);
}

TEST(UploadCounters, BacklogCountsPendingParts) {
    UploadState state;
    state.parts_enqueued = 9;
    // Parts 1 to 3 form the run and part 5 is done ahead of it. Both count as done, so 9 - 3 - 1 =
    // 5 are pending.
    for (std::uint64_t part : {1, 2, 3, 5}) record_part_uploaded(state, part, 1);
    auto backlog = backlog_of(state, 1);
    EXPECT_FALSE(backlog.backpressure);  // 5 pending
    EXPECT_FALSE(backlog.failed);
    // One more makes 6 pending, which is over the limit for a second argument of 1 but not for 3:
    // the limit grows with that argument.
    state.parts_enqueued = 10;
    EXPECT_TRUE(backlog_of(state, 1).backpressure);
    EXPECT_FALSE(backlog_of(state, 3).backpressure);

    state.status = UploadStatus::Failed;
    state.error = "boom";
    // 96 parts are pending now, yet a failed upload reports only the failure and no backpressure.
    state.parts_enqueued = 100;
    backlog = backlog_of(state, 1);
    EXPECT_TRUE(backlog.failed);
    EXPECT_FALSE(backlog.backpressure);
}

// A direct upload base is used only if it is https, lies on a subdomain of the origin's host, and
// has no port, user, path, query or fragment; a single trailing slash is dropped. The origin stays
// last in the list as the fallback. A base that breaks a rule is left out without an error, and
// one equal to the origin is not listed twice.
TEST(UploadHosts, DirectUploadBaseRules) {
    const std::string origin = "https://zolmi.example";
    struct Case {
        std::optional<std::string> base;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {std::nullopt, {origin}},
        {"https://upload.zolmi.example", {"https://upload.zolmi.example", origin}},
        {"https://upload.zolmi.example/", {"https://upload.zolmi.example", origin}},
        {"https://zolmi.example", {origin}},
        {"http://upload.zolmi.example", {origin}},
        {"https://upload.zolmi.example:8443", {origin}},
        {"https://user@upload.zolmi.example", {origin}},
        {"https://user:pw@upload.zolmi.example", {origin}},
        {"https://upload.zolmi.example/api", {origin}},
        {"https://upload.zolmi.example/?a=1", {origin}},
        {"https://upload.zolmi.example/#x", {origin}},
        {"https://evilzolmi.example", {origin}},
        {"https://zolmi.example.evil.test", {origin}},
        {"https://other.test", {origin}},
        {"not a url", {origin}},
    };
    // The subdomain test needs the dot: "evilzolmi.example" ends with the origin's host name but
    // is a different domain, so only the origin remains.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.value_or("(none)"));
        EXPECT_EQ(service_origin_candidates(origin, c.base), c.hosts);
    }
}

// The limits 720, 1080 and 1440 belong to the lower step, so each is tested together with the next
// height up. A missing height is treated like the tallest video, with 8000000 bits per second and
// "pro_4k".
TEST(UploadDiagnostics, HeightDecidesBitrateAndTier) {
    struct Case {
        std::optional<std::uint32_t> height;
        std::uint64_t bitrate;
        const char* tier;
    };
    const Case cases[] = {
        {std::nullopt, 8000000, "pro_4k"}, {720, 2700000, "standard"},  {721, 3500000, "standard"},
        {1080, 3500000, "standard"},       {1081, 4700000, "pro_1440"}, {1440, 4700000, "pro_1440"},
        {1441, 8000000, "pro_4k"},         {2160, 8000000, "pro_4k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height ? std::to_string(*c.height) : "none");
        auto body = initiate_request_body("r1", c.height, std::nullopt);
        EXPECT_EQ(body["sourceBitrateBps"], c.bitrate);
        EXPECT_EQ(body["requestedQualityTier"], c.tier);
        // The bitrate appears twice in the body, and both places have to agree.
        EXPECT_EQ(body["recordingDiagnostics"]["capture"]["video_bitrate_bps"], c.bitrate);
    }
}

TEST(UploadDiagnostics, DocumentWithoutAndWithStats) {
    // Without stats there is no "health" section, while an unknown height or system version stays
    // in the document as null. The exact text also fixes the order of the keys.
    auto plain = build_recording_diagnostics(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(core::json::to_text(plain),
              R"({"capture":{"frame_rate":30,"height":null,"source":"native","video_bitrate_bps":8000000},)"
              R"("client":{"name":"zolmi-desktop","version":"1.1.82"},)"
              R"("runtime":{"architecture":"x86_64","os_name":"windows","os_version":null},)"
              R"("schema_version":1,"source":"windows"})");

    UploadStats stats;
    // The duration is held in 128 bits but written as a 64-bit number. 2^64 is one too large, so
    // it is capped at 18446744073709551615 instead of wrapping to 0.
    stats.upload_duration_ms = static_cast<unsigned __int128>(1) << 64;  // does not fit 64 bits
    stats.finalization_duration_ms = 1500;
    stats.parts = 3;
    stats.bytes = 1048576;
    auto done = build_recording_diagnostics(1080, stats, "10.0");
    EXPECT_EQ(core::json::to_text(done["health"]),
              R"({"finalization_duration_ms":1500,"stop_reason":"completed","upload_bytes":1048576,)"
              R"("upload_duration_ms":18446744073709551615,"upload_parts":3})");
    EXPECT_EQ(done["runtime"]["os_version"], "10.0");
}

TEST(UploadCompleteBody, ShareIntentAndSetting) {
    auto diagnostics = core::json::Value::object();
    // The description is missing in this intent, so its key has to be left out of the body, not
    // sent as null. A name given here also sets nameIsUserProvided.
    UploadShareIntent intent{"Demo", std::nullopt, "restricted", {"acme.com"}};
    auto with_intent = build_complete_body("r1", "t1", diagnostics, intent, std::nullopt);
    EXPECT_EQ(with_intent["name"], "Demo");
    EXPECT_EQ(with_intent["nameIsUserProvided"], true);
    EXPECT_EQ(with_intent["accessMode"], "restricted");
    EXPECT_EQ(with_intent["allowedDomains"], core::json::Value({"acme.com"}));
    EXPECT_FALSE(with_intent.contains("description"));

    auto bare = build_complete_body("r1", "t1", diagnostics, std::nullopt, std::nullopt);
    for (const char* key : {"name", "nameIsUserProvided", "description", "accessMode", "allowedDomains"}) {
        EXPECT_FALSE(bare.contains(key)) << key;
    }

    // A share setting supplies the access mode when there is no intent. Its empty domain list
    // leaves the key out instead of sending an empty array.
    auto with_setting = build_complete_body("r1", "t1", diagnostics, std::nullopt, UploadShareSetting{"public", {}});
    EXPECT_EQ(with_setting["accessMode"], "public");
    EXPECT_FALSE(with_setting.contains("allowedDomains"));
}

}  // namespace
}  // namespace zolmi::service
