#include "commands/studio_editor.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::commands {
namespace {

namespace fw = platform::framework;

TEST(OpenStudioEditorTest, OnlyAPlainIdOpensTheEditorAndAnOpenEditorIsNeverClosedUnasked) {
    zolmi::test::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    fw::Builder builder;
    auto built = builder.build(fw::test::test_context());
    ASSERT_TRUE(built);
    fw::test::LoopThread loop(std::move(*built));
    const fw::AppHandle& app = loop.handle();

    // The id goes into the page address as it stands: nothing else may pass.
    for (std::string_view bad : {"", "a/b", "x?publicId=y", "../x", "id with space", "a#b", "\xff\xfe"}) {
        auto opened = open_studio_editor(app, bad);
        ASSERT_FALSE(opened) << bad;
        EXPECT_EQ(opened.error().to_string(), "invalid public_id") << bad;
    }
    EXPECT_FALSE(app.get_window("editor"));

    ASSERT_TRUE(open_studio_editor(app, "local-3f2a_9"));
    auto first = app.get_window("editor");
    ASSERT_TRUE(first);
    EXPECT_EQ(CHECKED_VALUE(first->title()), "Zolmi Studio");
    EXPECT_EQ(first->inner_size()->width, 1280u);
    EXPECT_EQ(first->inner_size()->height, 800u);

    // The same recording again: the window is brought forward as it is.
    ASSERT_TRUE(first->minimize());
    ASSERT_TRUE(open_studio_editor(app, "local-3f2a_9"));
    EXPECT_EQ(app.get_window("editor")->hwnd(), first->hwnd());
    EXPECT_FALSE(CHECKED_VALUE(first->is_minimized()));

    // Another recording: the open editor may hold unsaved edits, so it stays
    // and its page is asked to save and move on.
    const std::size_t before = app.emitted_events().size();
    auto other = open_studio_editor(app, "Vidéo_٣");  // letters and digits of any script
    ASSERT_TRUE(other) << other.error().chain();
    auto still = app.get_window("editor");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->hwnd(), first->hwnd());
    EXPECT_EQ(still->config().url, "index.html#studio?publicId=local-3f2a_9");
    const auto events = app.emitted_events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, "editor-open-requested");
    EXPECT_EQ(events.back().target, "editor");
    EXPECT_EQ(events.back().payload.dump(), R"({"publicId":"Vidéo_٣"})");

    // Back to the first recording: the page now shows the other one, so it is
    // asked to move again although the window was built for the first; asked
    // once more, the window only comes forward.
    ASSERT_TRUE(open_studio_editor(app, "local-3f2a_9"));
    auto back = app.emitted_events();
    ASSERT_EQ(back.size(), before + 2);
    EXPECT_EQ(back.back().name, "editor-open-requested");
    EXPECT_EQ(back.back().payload.dump(), R"({"publicId":"local-3f2a_9"})");
    ASSERT_TRUE(open_studio_editor(app, "local-3f2a_9"));
    EXPECT_EQ(app.emitted_events().size(), before + 2);
    EXPECT_EQ(app.get_window("editor")->hwnd(), first->hwnd());
}

}  // namespace
}  // namespace zolmi::commands
