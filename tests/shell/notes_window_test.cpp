// Opening the notes window from two calls at once: both find one window.

#include "shell/notes_window.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "overlay_app.hpp"

namespace zolmi::shell {
namespace {

TEST(NotesWindow, TwoOpensAtOnceBothSucceedOnOneWindow) {
    // The race is between the look-up and the build: many rounds make the
    // losing open hit a window built in between.
    for (int round = 0; round < 40; ++round) {
        test::OverlayApp overlay(test::overlay_options({"main"}));
        auto& app = overlay.app();
        std::latch start(2);
        core::Status first;
        core::Status second;
        std::thread a([&] {
            start.arrive_and_wait();
            first = open_notes_window(app, false);
        });
        std::thread b([&] {
            start.arrive_and_wait();
            second = open_notes_window(app, false);
        });
        a.join();
        b.join();
        ASSERT_TRUE(first) << "round " << round << ": " << first.error().chain();
        ASSERT_TRUE(second) << "round " << round << ": " << second.error().chain();
        EXPECT_TRUE(notes_window_visible(app));
    }
}

}  // namespace
}  // namespace zolmi::shell
