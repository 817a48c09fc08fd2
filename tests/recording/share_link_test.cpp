/*
 * Tests what happens to a new share link: it is copied, opened in the browser and shown in the
 * share window, in that order, and a failed step is logged without stopping the next. Another test
 * checks that the native webcam preview is handed to the main thread. The fake host records
 * attempted calls, failing ones included.
 */
#include "recording/share_link.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fake_recorder_host.hpp"

namespace zolmi::recording {
namespace {

using Strings = std::vector<std::string>;

TEST(AnnounceShareLink, ClipboardBrowserThenTheShareWindow) {
    test::FakeRecorderHost host;
    host.windows["share"] = true;
    announce_share_link(host, ShareLink{"v1", "p1", "https://zolmi.test/s/p1"});
    EXPECT_EQ(host.take_calls(),
              (Strings{"clipboard https://zolmi.test/s/p1", "open https://zolmi.test/s/p1", "show share"}));
}

TEST(AnnounceShareLink, FailuresAreLoggedAndTheRestStillRuns) {
    std::mutex warnings_mutex;  // any thread may log while the hook is set
    std::vector<std::string> warnings;
    core::log::set_hook([&](const core::log::Record& record) {
        if (record.level != core::log::Level::warn) return;
        std::lock_guard lock(warnings_mutex);
        warnings.push_back(record.message);
    });
    test::FakeRecorderHost host;  // no "share" window
    host.fail_clipboard = true;
    host.fail_open = true;
    announce_share_link(host, ShareLink{"v1", "p1", "https://zolmi.test/s/p1"});
    // The hook refers to the locals above, so it has to be removed before they go out of scope.
    core::log::set_hook({});
    EXPECT_EQ(host.take_calls(), (Strings{"clipboard https://zolmi.test/s/p1", "open https://zolmi.test/s/p1"}));
    // The missing share window adds neither a call nor a warning.
    EXPECT_EQ(warnings, (Strings{"clipboard write failed: clipboard busy", "share link browser open failed: no browser"}));
}

TEST(QueueNativeWebcamPreview, RunsThePreviewOnTheMainThreadOrDropsIt) {
    test::FakeRecorderHost host;
    queue_native_webcam_preview(host);
    EXPECT_EQ(host.take_calls(), (Strings{"run_on_main_thread", "show_native_webcam_preview"}));
    // When the hand-over fails, the preview does not run on the calling thread instead.
    host.fail_main_thread = true;
    queue_native_webcam_preview(host);
    EXPECT_EQ(host.take_calls(), Strings{"run_on_main_thread"});
}

}  // namespace
}  // namespace zolmi::recording
