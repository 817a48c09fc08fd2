/*
 * Tests how recording ids are made and read back from file names, which service origins an upload
 * may try, and where a chosen webcam look is kept. New ids go through a round trip: with an
 * extension added, they must parse back to themselves. The parsing and origin rules are tables of
 * inputs and expected results, and the webcam test uses a controller first without and then with a
 * session.
 */
#include <gtest/gtest.h>

#include <set>

#include "recording/recording_ids.hpp"

namespace zolmi::recording {
namespace {

TEST(RecordingIds, NewIdsAreVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = new_recording_id();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-');
        // Position 14 holds the version digit and position 19 the variant, which in a version 4
        // UUID is 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(parse_uuid_text(id + ".mp4"), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(RecordingIds, FileNamesCarryIds) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };
    // Only the last path component counts, and its hex digits come back in lower case. The entry
    // with the moved hyphen still has 36 characters, so length alone cannot reject it.
    const std::vector<Case> cases = {
        {"/r/67E55044-10B1-426F-9247-BB680E5FE0C8.mp4", id},
        {"/r/" + id + ".cursor.json", std::nullopt},  // only the last extension is dropped
        {"/r/" + id, id},
        {"/r/67e55044-10b1-426f-9247-bb680e5fe0c.mp4", std::nullopt},    // 35 characters
        {"/r/67e55044-10b1-426f-9247-bb680e5fe0c88.mp4", std::nullopt},  // 37
        {"/r/67e5504410b1-426f-9247-bb680e5fe0c8a.mp4", std::nullopt},   // hyphen moved
        {"/r/67e55044-10b1-426f-9247-bb680e5fe0cg.mp4", std::nullopt},   // beyond f
        {"/r/" + id + "/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_uuid_text(c.path), c.expected) << c.path;
}

TEST(RecordingIds, UploadOriginsAcceptOnlyHttpsSubdomainsOfTheService) {
    const std::string origin = "https://zolmi.app";
    using List = std::vector<std::string>;
    struct Case {
        std::optional<std::string> override_origin;
        List expected;
    };
    // An accepted override goes first, trimmed and in lower case, with the service origin behind
    // it; an override equal to that origin is not listed twice. A refused one is dropped without
    // an error. The dot before the service's name is part of the match, which is why evilzolmi.app
    // fails.
    const std::vector<Case> cases = {
        {std::nullopt, {origin}},
        {"https://upload.zolmi.app//", {"https://upload.zolmi.app", origin}},
        {" https://UPLOAD.zolmi.app ", {"https://upload.zolmi.app", origin}},
        {"https://zolmi.app", {origin}},
        {"http://upload.zolmi.app", {origin}},
        {"https://upload.zolmi.app:8443", {origin}},
        {"https://user@upload.zolmi.app", {origin}},
        {"https://upload.zolmi.app/path", {origin}},
        {"https://upload.zolmi.app?q=1", {origin}},
        {"https://upload.zolmi.app#f", {origin}},
        {"https://evilzolmi.app", {origin}},
        {"https://zolmi.app.evil.test", {origin}},
        {"not a url", {origin}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_origin_candidates(origin, c.override_origin), c.expected) << c.override_origin.value_or("-");
    }
}

TEST(RecordingIds, WebcamAppearanceGoesToTheRunningRecordingOnly) {
    auto controller = new_recording_controller("https://zolmi.test");
    store_webcam_appearance(controller, WebcamShapeDto::Circle, WebcamSizeDto::Large);
    EXPECT_FALSE(controller.session().with([](const auto& s) { return s.has_value(); }));
    // The first call did not create a session. Once one exists, storing the look gives it webcam
    // settings with the camera still off and no device chosen.
    controller.session().with([](std::optional<ActiveRecording>& s) { s.emplace(); });
    store_webcam_appearance(controller, WebcamShapeDto::Circle, WebcamSizeDto::Large);
    auto webcam = controller.session().with([](std::optional<ActiveRecording>& s) { return s->webcam; });
    ASSERT_TRUE(webcam);
    EXPECT_FALSE(webcam->enabled);
    EXPECT_EQ(webcam->layout, WebcamLayoutDto::Bubble);
    EXPECT_EQ(webcam->shape, WebcamShapeDto::Circle);
    EXPECT_EQ(webcam->size, WebcamSizeDto::Large);
    EXPECT_FALSE(webcam->device_id);
}

}  // namespace
}  // namespace zolmi::recording
