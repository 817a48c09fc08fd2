#include "shell/whats_new.hpp"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "platform/framework/app_fixture.hpp"
#include "shell/settings.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

using Json = core::json::Value;

// The tried features are process-wide: no other test marks these names.
TEST(RecordFeatureTriedTest, FirstMarksSaveEveryTriedFeatureInTableOrder) {
    zolmi::test::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    fw::Builder builder;
    builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1)));  // only explicit saves write
    auto app = CHECKED_VALUE(builder.build(fw::test::test_context()));
    // Only the names marked here: other tests of this process may have marked others.
    auto file = [&] {
        auto text = core::read_file(dir / "com.zolmi.desktopapp" / "settings.json");
        Json out = Json::object();
        if (!text) return out;
        Json stored = Json::parse(*text);
        if (!stored.contains("features_tried")) return out;
        out["features_tried"] = Json::array();
        for (const auto& name : stored["features_tried"]) {
            if (name == "window_recording" || name == "local_ai" || name == "screenshot_style") {
                out["features_tried"].push_back(name);
            }
        }
        return out;
    };
    auto mark = [&](std::string_view feature) {
        auto save = record_feature_tried(app.handle(), feature);
        if (save) {
            EXPECT_TRUE(save->join());
        }
        return save.has_value();
    };

    EXPECT_FALSE(mark("Window_recording"));  // names match exactly
    EXPECT_FALSE(file().contains("features_tried"));

    EXPECT_TRUE(mark("window_recording"));
    EXPECT_EQ(file()["features_tried"], Json::parse(R"(["window_recording"])"));
    EXPECT_FALSE(mark("window_recording"));  // a second mark writes nothing

    // A failed save keeps the mark; the next first mark writes the whole set.
    app.handle().state<fw::StoreCollection>().inject_save_failure(core::io_error(ENOSPC));
    EXPECT_TRUE(mark("local_ai"));
    EXPECT_EQ(file()["features_tried"], Json::parse(R"(["window_recording"])"));
    app.handle().state<fw::StoreCollection>().inject_save_failure(std::nullopt);
    EXPECT_TRUE(mark("screenshot_style"));
    EXPECT_EQ(file()["features_tried"], Json::parse(R"(["screenshot_style", "window_recording", "local_ai"])"));
}

// A new run starts from what earlier runs saved: its first mark adds to the
// stored set instead of replacing it. Foreign entries are dropped by that save.
TEST(RecordFeatureTriedTest, ANewRunKeepsTheFeaturesEarlierRunsSaved) {
    zolmi::test::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const auto settings = dir / "com.zolmi.desktopapp" / "settings.json";
    std::filesystem::create_directories(settings.parent_path());
    const std::string saved = R"({"features_tried":["draw",3,"nope","flare"]})";
    ASSERT_TRUE(core::write_file_atomic(settings, saved));
    fw::Builder builder;
    builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1)));
    auto app = CHECKED_VALUE(builder.build(fw::test::test_context()));

    load_tried_features(app.handle());
    EXPECT_EQ(core::read_file(settings).value_or(""), saved);  // loading writes nothing
    EXPECT_FALSE(record_feature_tried(app.handle(), "draw"));  // already tried in an earlier run

    auto save = record_feature_tried(app.handle(), "agent");
    ASSERT_TRUE(save);
    ASSERT_TRUE(save->join());
    const Json stored = Json::parse(CHECKED_VALUE(core::read_file(settings)));
    Json kept = Json::array();  // only the names this test owns: others may be marked in this process
    for (const auto& name : stored["features_tried"]) {
        if (name == "flare" || name == "draw" || name == "agent" || !name.is_string()) kept.push_back(name);
    }
    EXPECT_EQ(kept, Json::parse(R"(["flare", "draw", "agent"])"));
}

}  // namespace
}  // namespace zolmi::shell
