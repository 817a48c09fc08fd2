// Screenshots against a simulated desktop, real files and the fake service:
// capture, the markup window's state, upload and delivery, finishing.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/eventually.hpp"

#include "app_context/config.hpp"
#include "core/image.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/plugins/clipboard.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "platform/framework/plugins/store.hpp"
#include "platform/framework/window.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/editor.hpp"
#include "screenshot/files.hpp"
#include "screenshot/finish.hpp"
#include "screenshot/upload.hpp"
#include "service/auth_state.hpp"
#include "shell/area_select.hpp"
#include "shell/settings.hpp"
#include "support/fake_screenshots.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::screenshot {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using zolmi::test::FakeAnswer;

// The first two timings are zero so that captures do not spend real time waiting.
// WaitsEndAtTheirBounds copies this value and shortens only area_limit.
constexpr CaptureTimings kQuick{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                std::chrono::seconds(30)};

// A file that cannot be opened reads as an empty vector, so a missing file shows up as a failed
// comparison or decode.
std::vector<std::uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The grey value fills the alpha byte as well, so different values give pictures with different
// pixels. The size is widened before multiplying to keep the product out of 32 bits.
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
    core::RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, grey)};
    return CHECKED_VALUE(core::encode_png(image));
}

// A PNG with a pHYs chunk right after IHDR.
std::vector<std::uint8_t> with_phys(std::vector<std::uint8_t> png) {
    auto chunks = core::list_png_chunks(png);
    // A whole chunk: 4 bytes of length, 4 of type, 9 of data and 4 of checksum, 21 in total. The
    // carry-over test expects the file to grow by that number.
    const std::vector<std::uint8_t> phys = {0, 0, 0, 9, 'p', 'H', 'Y', 's', 0, 0, 0x0e, 0xc4, 0, 0, 0x0e, 0xc4, 1,
                                            0x95, 0x2b, 0x0e, 0x1b};
    // The offset was taken from the unchanged bytes, where the end of the first chunk is the place
    // right behind IHDR.
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(chunks->front().end), phys.begin(), phys.end());
    return png;
}

class ScreenshotTest : public ::testing::Test {
protected:
    // The environment is set before the app is built, so that data and pictures land in the
    // temporary directory. The fixture starts signed in, with the screenshot editor at its
    // default, which is on.
    ScreenshotTest() {
        ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
        ::setenv("XDG_PICTURES_DIR", (dir_.path() / "Pictures").c_str(), 1);
        desktop_ = std::make_shared<desktop::Desktop>(desktop::Scenario::builtin());
        auto auth = service::restore_auth_state(service_.origin(), std::nullopt, std::nullopt);
        auth_ = CHECKED_VALUE(auth);
        auth_->session = service::DesktopSession{"token-1", "2999-01-01T00:00:00Z", {"user-1", "a@example.com", {}, {}}};
        fw::Builder builder;
        // The configured origin ends in a slash on purpose; the upload test then shows that
        // joining it with a route does not double the slash.
        builder.desktop(desktop_)
            .plugin(std::make_shared<fw::StorePlugin>())
            .plugin(std::make_shared<fw::ClipboardPlugin>())
            .plugin(std::make_shared<fw::ShellPlugin>())
            .manage(auth_)
            .manage(std::make_shared<app_context::Config>(service_.origin() + "/"));
        auto app = builder.build(fw::test::test_context());
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }

    fw::AppHandle& app() { return loop_->handle(); }
    fs::path folder() const { return dir_.path() / "Pictures" / "Zolmi Screenshots"; }
    // When off, a capture delivers its picture straight away; when on, it opens the editor and
    // waits for a finish, a discard or a close.
    void editor(bool on) { ASSERT_TRUE(update_screenshot_editor(app(), on)); }
    // Takes the session's mutex because the app may read the session from another thread.
    void sign_out() {
        std::lock_guard lock(auth_->session_mutex);
        auth_->session.reset();
    }
    std::size_t files() const {
        // Iterating a missing folder would throw, and before the first screenshot the folder may
        // not exist. Whatever lies in it is counted, so a leftover temporary file would show up
        // too.
        if (!fs::exists(folder())) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
    }
    // Empty both when the clipboard cannot be opened and when it holds no picture.
    std::optional<std::vector<std::uint8_t>> clipboard_dib() {
        auto session = desktop_->clipboard().open();
        return session ? session->data(desktop::kFormatDib) : std::nullopt;
    }
    std::vector<std::string> opened() { return app().try_state<fw::Shell>()->opened(); }
    std::vector<nlohmann::json> finished_events() {
        std::vector<nlohmann::json> out;
        for (const auto& e : app().emitted_events()) {
            // Keeps the order of emission. A null payload survives the round trip as JSON null,
            // which is how the discard test recognises its event.
            if (e.name == kFinishedEvent) out.push_back(nlohmann::json::parse(e.payload.dump()));
        }
        return out;
    }
    // A capture that opens the editor; answers the waiting screenshot's id.
    std::uint64_t capture_into_editor(bool upload = true) {
        auto shot = capture_screenshot(app(), ScreenshotMode::display, upload, std::nullopt, kQuick);
        EXPECT_TRUE(shot && shot->editing) << (shot ? "" : shot.error().to_string());
        // The editor window is built on the main thread, after the answer.
        EXPECT_TRUE(zolmi::test::eventually([&] { return app().get_window(kEditorLabel).has_value(); }));
        auto pending = screenshot_editor_pending(app());
        EXPECT_TRUE(pending);
        // Answers 0 after a failed expectation instead of reading an absent value.
        return pending ? pending->id : 0;
    }
    // A missing body and an empty one are different requests: with nullopt the request carries no
    // body, with an empty vector it carries one of zero length. The span points into this
    // function's own copy of the body, which lives until the call returns.
    core::Result<ScreenshotFinished> finish(std::uint64_t id, std::string action,
                                            std::optional<std::vector<std::uint8_t>> body) {
        FinishRequest request;
        if (body) request.body = std::span<const std::uint8_t>(*body);
        request.id_header = std::to_string(id);
        request.action_header = std::move(action);
        return finish_screenshot(app(), request);
    }

    zolmi::test::TempDir dir_;
    zolmi::test::FakeService service_;
    zolmi::test::FakeScreenshots shots_{service_};
    std::shared_ptr<desktop::Desktop> desktop_;
    std::shared_ptr<service::AuthState> auth_;
    // Declared last and so destroyed first: the loop thread stops before the desktop and the fake
    // service it works with are gone.
    std::optional<fw::test::LoopThread> loop_;
};

TEST_F(ScreenshotTest, DisplayCaptureWritesAnOpaquePngOfTheScreenAndCopiesIt) {
    editor(false);
    const auto monitor = CHECKED_VALUE(desktop_->primary_monitor());
    // A window whose pixels carry a fourth byte other than 255.
    desktop::DesktopWindow w;
    w.rect = {10, 10, 50, 40};
    w.visible = true;
    // The top byte is 0x10. Copied through as alpha it would make the window nearly transparent in
    // the PNG.
    w.colour = 0x10AABBCC;
    desktop_->create_window(w);

    auto shot = capture_screenshot(app(), ScreenshotMode::display, false, std::nullopt, kQuick);
    ASSERT_TRUE(shot) << shot.error().to_string();
    // Comparing the dumped text also checks the order of the keys and that absent values are
    // written as null rather than left out.
    EXPECT_EQ(to_json(*shot).dump(),
              nlohmann::ordered_json({{"path", shot->path}, {"shareUrl", nullptr}, {"clipboard", "image"},
                                      {"uploadError", nullptr}, {"shareUpdated", false}, {"editing", false}})
                  .dump());
    EXPECT_EQ(fs::path(shot->path).parent_path(), folder());
    auto image = core::decode_png(read_all(shot->path));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, static_cast<std::uint32_t>(monitor.bounds.width));
    ASSERT_EQ(image->height, static_cast<std::uint32_t>(monitor.bounds.height));
    // Starts at the fourth byte and steps by four, so it visits the alpha of each pixel.
    for (std::size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255) << i;
    // The byte offset of the pixel at (20, 20), inside the window that starts at (10, 10) and is
    // 50 by 40. Red comes first and blue third, so 0xAA and 0xCC also prove the channel order.
    const std::size_t inside = (20 * static_cast<std::size_t>(image->width) + 20) * 4;
    EXPECT_EQ(image->pixels[inside], 0xAA);
    EXPECT_EQ(image->pixels[inside + 2], 0xCC);
    auto dib = clipboard_dib();
    ASSERT_TRUE(dib);
    EXPECT_EQ(core::decode_dib(*dib)->width, image->width);
}

TEST_F(ScreenshotTest, GrabFailuresAndTheAreaLimits) {
    editor(false);
    desktop_->fail_screen_read(true);
    auto failed = capture_screenshot(app(), ScreenshotMode::display, false, std::nullopt, kQuick);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "could not read the screen");
    // A failed grab must not leave an empty or partial file behind.
    EXPECT_EQ(files(), 0u);

    const desktop::Rect display{0, 0, 1920, 1080};
    struct Case {
        std::int64_t x, y, w, h;
        // Empty when the clip has to fail with the empty-area error.
        std::optional<desktop::Rect> want;
    };
    for (const Case& c : std::vector<Case>{
             {10, 10, 0, 5, std::nullopt},
             {10, 10, -4, 5, std::nullopt},
             {5000, 10, 10, 10, std::nullopt},  // entirely off the display
             {100, 100, 1'000'000'000'000, 1'000'000'000'000, desktop::Rect{100, 100, 1820, 980}},
             {-50, -50, 100, 100, desktop::Rect{0, 0, 50, 50}},
         }) {
        // The rectangle is cut to the display. From (100, 100) a huge size leaves 1920 - 100 =
        // 1820 by 1080 - 100 = 980; from (-50, -50) a 100 by 100 area keeps only the 50 by 50 that
        // lies on the display.
        auto rect = clip_grab_rect(c.x, c.y, c.w, c.h, display);
        if (!c.want) {
            ASSERT_FALSE(rect);
            EXPECT_EQ(rect.error().to_string(), "the selected area is empty");
        } else {
            ASSERT_TRUE(rect);
            EXPECT_EQ(*rect, *c.want);
        }
    }
    // Halves round away from zero on both sides. Values beyond 32 bits stop at the limit and NaN
    // becomes 0, so no input reaches an undefined conversion.
    EXPECT_EQ(round_saturating(10.5), 11);
    EXPECT_EQ(round_saturating(-10.5), -11);
    EXPECT_EQ(round_saturating(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(round_saturating(std::nan("")), 0);
    // The stand-in refuses what the system would refuse.
    EXPECT_FALSE(desktop_->read_screen({0, 0, 100'000, 10}));
}

TEST_F(ScreenshotTest, AreaSelectionRoundsCancelsAndShowsMainAgain) {
    editor(false);
    // The area capture works with these two windows: the hidden overlay that would answer it and
    // the main window that must be visible again afterwards.
    ASSERT_TRUE(fw::WindowBuilder(app(), "area-select", "index.html#area-select").visible(false).build());
    ASSERT_TRUE(fw::WindowBuilder(app(), "main", "index.html").build());
    auto run_area = [&](std::optional<recording::SourceHighlightRectDto> selection) {
        std::optional<core::Result<ScreenshotFinished>> result;
        // The capture blocks until the overlay answers, so it runs on its own thread while this
        // one plays the overlay. 99 is not the id of a display here.
        std::thread capture([&] { result = capture_screenshot(app(), ScreenshotMode::area, false, 99, kQuick); });
        // Answer as the overlay does once the capture waits.
        while (true) {
            // Gives nothing until the capture is waiting. Taking the reply also removes it, so it
            // can be answered once.
            if (auto reply = shell::AreaSelectWaiter::process_wide().take()) {
                (void)reply->send(selection);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The result is written on the other thread and may be read only after this join.
        capture.join();
        return std::move(*result);
    };
    auto cancelled = run_area(std::nullopt);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), "cancelled");
    EXPECT_EQ(files(), 0u);
    // The main window has to come back after a cancel and, below, after a failed grab as well.
    EXPECT_TRUE(CHECKED_VALUE(app().get_window("main")->is_visible()));

    // A negative width gets through the selection and is refused when the rectangle is clipped.
    auto empty = run_area(recording::SourceHighlightRectDto{10, 10, -3, 40});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "the selected area is empty");
    EXPECT_TRUE(CHECKED_VALUE(app().get_window("main")->is_visible()));

    // An unknown display falls back to the pointer's display.
    auto grabbed = run_area(recording::SourceHighlightRectDto{10.5, 20, 30, 1e12});
    ASSERT_TRUE(grabbed) << grabbed.error().to_string();
    auto image = core::decode_png(read_all(grabbed->path));
    ASSERT_HAS_VALUE(image);
    const auto monitor = CHECKED_VALUE(desktop_->primary_monitor());
    // 10.5 rounds to 11 and the 30 pixels still fit. The height of 1e12 saturates and is then cut
    // at the bottom of the display, which leaves its height minus the 20 above.
    EXPECT_EQ(image->width, 30u);
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(monitor.bounds.height - 20));
}

TEST_F(ScreenshotTest, AGoneDisplayFallsBackToThePointersThenThePrimary) {
    editor(false);
    desktop::Monitor other;
    other.device_name = "\\\\.\\DISPLAY2";
    // Placed to the right of the primary display and given another size, so the picture's width
    // tells which display was grabbed.
    other.bounds = {1920, 0, 800, 600};
    other.work_area = other.bounds;
    desktop_->add_monitor(other);
    // The pointer is at (1925, 5), inside the second display.
    desktop_->set_cursor_position({other.bounds.x + 5, other.bounds.y + 5});
    auto at_pointer = capture_screenshot(app(), ScreenshotMode::display, false, 4242, kQuick);
    ASSERT_TRUE(at_pointer);
    EXPECT_EQ(core::decode_png(read_all(at_pointer->path))->width, static_cast<std::uint32_t>(other.bounds.width));
    // With the pointer unreadable as well, only the primary display is left to fall back to.
    desktop_->fail_cursor_position(true);
    auto primary = capture_screenshot(app(), ScreenshotMode::display, false, 4242, kQuick);
    ASSERT_TRUE(primary);
    auto image = core::decode_png(read_all(primary->path));
    ASSERT_HAS_VALUE(image);
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(desktop_->primary_monitor()->bounds.width));
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(desktop_->primary_monitor()->bounds.height));
}

TEST_F(ScreenshotTest, ScreenshotsInOneSecondKeepTheirOwnFiles) {
    // The writer is called directly here, so the test makes the folder itself.
    ASSERT_TRUE(fs::create_directories(folder()));
    // Passing the same second twice forces the name collision; the second file gets a number
    // instead of replacing the first.
    auto first = write_new_screenshot(folder(), 1700000000, "one");
    auto second = write_new_screenshot(folder(), 1700000000, "two");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "Zolmi Screenshot 1700000000.png");
    EXPECT_EQ(second->filename(), "Zolmi Screenshot 1700000000 (2).png");
    // Still three bytes: the second write did not append to the first file.
    EXPECT_EQ(read_all(*first).size(), 3u);
}

TEST_F(ScreenshotTest, DirectUploadPutsTheLinkOnTheClipboard) {
    editor(false);
    auto shot = capture_screenshot(app(), ScreenshotMode::display, true, std::nullopt, kQuick);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->clipboard, ClipboardOutcome::link);
    // The same link has to be in the answer and on the clipboard, where it takes the place of the
    // picture.
    EXPECT_EQ(shot->share_url, shots_.share_url("shot-1"));
    EXPECT_EQ(CHECKED_VALUE(desktop_->clipboard().read_text()), shots_.share_url("shot-1"));
    auto posts = service_.requests("POST", zolmi::test::kScreenshotsRoute);
    ASSERT_EQ(posts.size(), 1u);  // one slash after an origin ending in "/"
    EXPECT_EQ(posts[0].header("authorization"), "Bearer token-1");
    // The first part is the picture and the second the title; the test reads them by position.
    EXPECT_EQ(posts[0].parts[0].file_name, "screenshot.png");
    EXPECT_EQ(posts[0].parts[0].content_type, "image/png");
    EXPECT_EQ(posts[0].parts[1].bytes, "Screenshot");

    sign_out();
    auto signed_out = capture_screenshot(app(), ScreenshotMode::display, true, std::nullopt, kQuick);
    // A failed upload does not fail the capture. The reason goes into upload_error and the
    // clipboard gets the picture instead of a link.
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->upload_error, "Sign in to share screenshots");
    EXPECT_EQ(signed_out->clipboard, ClipboardOutcome::image);
}

TEST_F(ScreenshotTest, ServiceFailuresAreToldApart) {
    struct Case {
        int status;
        nlohmann::json body;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{
             {404, {{"error", "Screenshot not found"}}, "the screenshot was deleted"},
             {404, {{"error", "Gone away"}}, "Gone away"},
             {404, nullptr, "upload failed (404)"},
             {409, {{"error", "Conflict text"}}, "this screenshot was changed on the web. Upload again to replace it"},
             {500, {{"error", 5}}, "upload failed (500)"},
         }) {
        // Only the exact text "Screenshot not found" makes a 404 a deleted screenshot; other texts
        // are shown as they came. A 409 gets a fixed message whatever the service wrote, and a
        // missing or non-text error falls back to the status number.
        EXPECT_EQ(classify_upload_failure(c.status, c.body).display(), c.shown) << c.status;
    }
    // A success status without a publicId: the link alone is not enough for a usable answer.
    service_.enqueue("POST", zolmi::test::kScreenshotsRoute, FakeAnswer::json(201, {{"shareUrl", "https://x/s/1"}}));
    auto missing = upload_new_screenshot(app(), png_of(2, 2, 9), "Screenshot");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "upload response missing link");
    service_.enqueue("POST", zolmi::test::kScreenshotsRoute,
                     FakeAnswer::text(404, "<html>" + std::string(2 << 20, 'x') + "</html>", "text/html"));
    // The HTML body is over 2 MiB and is not JSON, so the message rests on the status alone.
    auto html = upload_new_screenshot(app(), png_of(2, 2, 9), "Screenshot");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().to_string(), "upload failed (404)");
    // The slash becomes %2F and the space %20, so an id stays one path segment. The dots stay as
    // they are, which is why ids made only of dots are refused instead.
    EXPECT_EQ(screenshot_path("a/../b c"), "/api/screenshots/a%2F..%2Fb%20c");
    // The HTTP client would remove these segments and send to "/api/image".
    for (std::string_view dots : {".", "..", ""}) EXPECT_FALSE(screenshot_path(dots, "/image")) << dots;

    // An answer is read up to 1 MiB: a longer one is no answer at all.
    service_.enqueue("POST", zolmi::test::kScreenshotsRoute,
                     FakeAnswer::json(201, {{"publicId", "p"},
                                            {"shareUrl", shots_.share_url("p")},
                                            {"padding", std::string(2 << 20, 'x')}}));
    // The id and the link in this answer are good; only the 2 MiB of padding puts it over the
    // limit.
    auto long_answer = upload_new_screenshot(app(), png_of(2, 2, 9), "Screenshot");
    ASSERT_FALSE(long_answer);
    EXPECT_EQ(long_answer.error().to_string(), "upload response missing link");
}

TEST_F(ScreenshotTest, UnusableIdsAndLinksFromTheServiceAreNeverUsed) {
    editor(false);
    const std::string good_url = shots_.share_url("p");
    // The port after the last colon goes into the URLs below, so that they differ from the
    // service's origin in host or user part and not in port.
    const std::string port = service_.origin().substr(service_.origin().rfind(':') + 1);
    struct Case {
        std::string id, url;
    };
    // The first two cases pair a bad id with a good link, the others a good id with a bad link.
    // Either fault is enough to drop the whole answer.
    for (const Case& c : std::vector<Case>{
             {"..", good_url},
             {".", good_url},
             {"p", "https://evil.example/s/p"},
             {"p", "http://localhost:" + port + "/s/p"},
             {"p", good_url + "\r\nX-Evil: 1"},
             {"p", good_url + "\x7f"},
             {"p", "http://user@127.0.0.1:" + port + "/s/p"},
             {"p", "javascript:alert(1)"},
             {"p", "/s/p"},
         }) {
        SCOPED_TRACE(c.id + " " + c.url);
        // Answered with 201, so the refusal comes from checking the contents and not from the
        // status.
        service_.enqueue("POST", zolmi::test::kScreenshotsRoute,
                         FakeAnswer::json(201, {{"publicId", c.id}, {"shareUrl", c.url}}));
        auto shot = capture_screenshot(app(), ScreenshotMode::display, true, std::nullopt, kQuick);
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->upload_error, "upload response missing link");
        EXPECT_EQ(shot->share_url, std::nullopt);
        EXPECT_EQ(shot->clipboard, ClipboardOutcome::image);
        EXPECT_TRUE(clipboard_dib());
    }

    // Edited: a ".." id never reaches a replace or a delete.
    editor(true);
    const std::uint64_t id = capture_into_editor();
    // With a staged scene the upload would normally be followed by a PUT of the annotated picture,
    // which needs the id that the service gives out.
    ASSERT_TRUE(stage_screenshot_scene(app(), id, "{}"));
    service_.enqueue("POST", zolmi::test::kScreenshotsRoute, FakeAnswer::json(201, {{"publicId", ".."}, {"shareUrl", good_url}}));
    auto edited = finish(id, "upload", png_of(8, 8, 3));
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->upload_error, "upload response missing link");
    EXPECT_EQ(edited->clipboard, ClipboardOutcome::image);
    // With an unusable id there is no copy to address, so neither the replace nor the clean-up
    // delete is sent.
    EXPECT_TRUE(service_.requests("PUT", zolmi::test::kScreenshotImageRoute).empty());
    EXPECT_TRUE(service_.requests("DELETE", zolmi::test::kScreenshotRoute).empty());
    EXPECT_TRUE(opened().empty());
}

TEST_F(ScreenshotTest, ImageCopyFailuresAreReportedWithTheirStep) {
    editor(false);
    // Supplies a real file for the copies below, made while the clipboard still works.
    auto shot = capture_screenshot(app(), ScreenshotMode::display, false, std::nullopt, kQuick);
    ASSERT_TRUE(shot);
    const fs::path path = shot->path;
    struct Case {
        std::optional<desktop::ClipboardFault> fault;  // none: another program holds the clipboard
        std::string prefix;
    };
    for (const Case& c : std::vector<Case>{
             {desktop::ClipboardFault::allocate, "clipboard memory: "},
             {desktop::ClipboardFault::lock, "clipboard memory could not be locked"},
             {desktop::ClipboardFault::empty, "clear clipboard: "},
             {desktop::ClipboardFault::set, "write clipboard: "},
             {std::nullopt, "open clipboard: "},
         }) {
        SCOPED_TRACE(c.prefix);
        // A known text that shows afterwards whether the failed copy touched the clipboard.
        ASSERT_TRUE(desktop_->clipboard().write_text("before"));
        if (c.fault) {
            desktop_->clipboard().inject_failure(*c.fault, true);
        } else {
            desktop_->clipboard().hold_by_other_program(true);
        }
        auto copied = copy_screenshot_image(*desktop_, path);
        ASSERT_FALSE(copied);
        EXPECT_TRUE(copied.error().to_string().starts_with(c.prefix)) << copied.error().to_string();
        // The same fault inside a whole capture: the capture succeeds and reports that nothing
        // reached the clipboard.
        auto direct = capture_screenshot(app(), ScreenshotMode::display, false, std::nullopt, kQuick);
        ASSERT_TRUE(direct);
        EXPECT_EQ(direct->clipboard, ClipboardOutcome::none);
        // The fault is lifted before the check below, which has to open the clipboard itself.
        if (c.fault) {
            desktop_->clipboard().inject_failure(*c.fault, false);
        } else {
            desktop_->clipboard().hold_by_other_program(false);
        }
        // Memory is allocated and locked before the clipboard is cleared, so failing at those
        // steps or at opening keeps the old text. Failures at clearing or writing come too late
        // for that promise and are left out.
        if (c.fault != desktop::ClipboardFault::empty && c.fault != desktop::ClipboardFault::set) {
            EXPECT_EQ(CHECKED_VALUE(desktop_->clipboard().read_text()), "before");
        }
    }
    // The one format the copy puts there.
    ASSERT_TRUE(copy_screenshot_image(*desktop_, path));
    EXPECT_EQ(desktop_->clipboard().formats(), std::vector<std::uint32_t>{desktop::kFormatDib});
}

TEST_F(ScreenshotTest, WaitsEndAtTheirBounds) {
    editor(false);
    // A request the service never answers ends at the request limit.
    app().manage(std::make_shared<ScreenshotRequestLimit>(ScreenshotRequestLimit{std::chrono::milliseconds(300)}));
    // The answer would come after ten minutes, so only the 300 ms request limit can end the upload
    // early.
    service_.enqueue("POST", zolmi::test::kScreenshotsRoute,
                     FakeAnswer::json(201, {{"publicId", "p"}, {"shareUrl", shots_.share_url("p")}})
                         .after(std::chrono::minutes(10)));
    auto upload = std::async(std::launch::async, [&] {
        return capture_screenshot(app(), ScreenshotMode::display, true, std::nullopt, kQuick);
    });
    // The 30 s is the test's own bound; the limit under test is far shorter.
    ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto uploaded = upload.get();
    ASSERT_TRUE(uploaded);
    EXPECT_TRUE(uploaded->upload_error && uploaded->upload_error->starts_with("upload: ")) << *uploaded->upload_error;
    EXPECT_EQ(uploaded->clipboard, ClipboardOutcome::image);

    // An area nobody selects ends as cancelled, and the overlay can no longer answer.
    ASSERT_TRUE(fw::WindowBuilder(app(), "area-select", "index.html#area-select").visible(false).build());
    CaptureTimings short_area = kQuick;
    short_area.area_limit = std::chrono::milliseconds(200);
    auto area = std::async(std::launch::async, [&] {
        return capture_screenshot(app(), ScreenshotMode::area, false, std::nullopt, short_area);
    });
    const bool ended = area.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // If the capture is still waiting, it is answered here. The future comes from std::async and
    // its destructor waits for the task, so a failing test would otherwise hang.
    if (!ended) {
        if (auto reply = shell::AreaSelectWaiter::process_wide().take()) (void)reply->send(std::nullopt);
    }
    ASSERT_TRUE(ended);
    auto selected = area.get();
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().to_string(), "cancelled");
    // The expired wait took its reply slot with it, so a late answer finds nobody waiting.
    EXPECT_FALSE(shell::AreaSelectWaiter::process_wide().take());
    // The one file is from the upload above.
    EXPECT_EQ(files(), 1u);  // nothing grabbed for the area
}

TEST_F(ScreenshotTest, EditorStateServesThePage) {
    EXPECT_FALSE(screenshot_editor_pending(app()));
    const std::uint64_t id = capture_into_editor(false);
    // While one screenshot waits in the editor, a second capture is refused before it writes a
    // file.
    auto again = capture_screenshot(app(), ScreenshotMode::display, false, std::nullopt, kQuick);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "screenshot-editor-open");
    EXPECT_EQ(files(), 1u);
    // canUpload is true because the fixture is signed in; uploadByDefault repeats the false given
    // to the capture.
    EXPECT_EQ(to_json(CHECKED_VALUE(screenshot_editor_pending(app()))).dump(),
              nlohmann::ordered_json({{"id", id}, {"uploadByDefault", false}, {"canUpload", true}, {"delivered", false},
                                      {"linked", false}, {"editWritten", false}, {"scene", nullptr}})
                  .dump());
    const fs::path path = CHECKED_VALUE(pending_slot(app()).source_path(id));
    EXPECT_EQ(CHECKED_VALUE(screenshot_editor_source(app(), id)), read_all(path));

    // Exactly the limit is still accepted; one byte more, below, is not.
    EXPECT_TRUE(stage_screenshot_scene(app(), id, std::string(kMaxSceneBytes, 'a')));
    // The unknown id gets the same message as the real one, so the size is checked before the id
    // is looked up.
    for (std::uint64_t target : {id, id + 100}) {
        auto big = stage_screenshot_scene(app(), target, std::string(kMaxSceneBytes + 1, 'a'));
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().to_string(), "Too many annotations to upload. Remove a few, or use Copy image instead.");
    }
    EXPECT_EQ(stage_screenshot_scene(app(), id + 100, "x").error().to_string(), kGoneText);

    // Closing without a finish copies the picture.
    close_screenshot_editor(app());
    // The window closes on the main thread some time after the call, so the events are read only
    // once it is gone.
    EXPECT_TRUE(zolmi::test::eventually([&] { return !app().get_window(kEditorLabel); }));
    ASSERT_EQ(finished_events().size(), 1u);
    EXPECT_EQ(finished_events()[0]["clipboard"], "image");
    EXPECT_TRUE(clipboard_dib());
    EXPECT_FALSE(screenshot_editor_pending(app()));
}

TEST_F(ScreenshotTest, DiscardOfAFileAlreadyGoneStillCloses) {
    const std::uint64_t id = capture_into_editor();
    // Takes the file away behind the editor's back; the discard must treat that as done and not as
    // an error.
    fs::remove(CHECKED_VALUE(pending_slot(app()).source_path(id)));
    ASSERT_TRUE(discard_screenshot(app(), id));
    EXPECT_TRUE(zolmi::test::eventually([&] { return !app().get_window(kEditorLabel); }));
    ASSERT_EQ(finished_events().size(), 1u);
    // A null payload tells listeners that the editor ended without a screenshot.
    EXPECT_TRUE(finished_events()[0].is_null());
    // The first discard emptied the slot, so the same id is no longer known.
    EXPECT_EQ(discard_screenshot(app(), id).error().to_string(), kGoneText);
}

TEST_F(ScreenshotTest, RevealShowsOnlyScreenshots) {
    editor(false);
    auto shot = capture_screenshot(app(), ScreenshotMode::display, false, std::nullopt, kQuick);
    ASSERT_TRUE(shot);
    ASSERT_TRUE(reveal_screenshot(app(), shot->path));
    EXPECT_EQ(desktop_->started_programs().back(),
              (std::vector<std::string>{"explorer.exe", "/select," + shot->path}));
    // The second path begins with the screenshots folder but leaves it through "..", so comparing
    // the start of the text would not be enough.
    for (const fs::path& outside : {dir_.path() / "data" / "x.png", folder() / ".." / "evil.png", fs::path("/etc/passwd")}) {
        EXPECT_FALSE(reveal_screenshot(app(), outside)) << outside;
    }
    // Still only the program started for the real screenshot: a refused path starts nothing.
    EXPECT_EQ(desktop_->started_programs().size(), 1u);
}

TEST_F(ScreenshotTest, FinishChecksItsHeadersAndBody) {
    // One leading plus is accepted. Spaces, a minus or a sign without digits are not, so the
    // header has to be a whole number from end to end.
    for (std::string_view good : {"42", "+42"}) EXPECT_EQ(parse_screenshot_id(good), 42u);
    for (std::string_view bad : {"-", "-1", " 42", "42 ", "4 2", "", "+", "x"}) {
        EXPECT_FALSE(parse_screenshot_id(bad)) << bad;
    }
    EXPECT_FALSE(parse_screenshot_action("Upload"));
    const std::uint64_t id = capture_into_editor();
    // Action names are case-sensitive, and one that is not recognised is reported the same way as
    // a missing one.
    FinishRequest no_action{std::nullopt, std::to_string(id), "Upload"};
    EXPECT_EQ(finish_screenshot(app(), no_action).error().to_string(), "missing screenshot action");

    // One byte over the limit. These zeros are not a PNG either, so getting the size message shows
    // that the size is checked first; cut to the limit, the same bytes fail on the signature.
    std::vector<std::uint8_t> big(kMaxAnnotatedBytes + 1, 0);
    EXPECT_EQ(validate_annotated_png(big).error().to_string(), "The annotated screenshot is too large to save.");
    EXPECT_EQ(validate_annotated_png(std::span(big).first(kMaxAnnotatedBytes)).error().to_string(),
              "The annotated screenshot is not a PNG.");
    // The first seven of the eight signature bytes: too short to compare in full, and refused
    // rather than read past the end.
    auto seven = finish(id, "copy", std::vector<std::uint8_t>{137, 80, 78, 71, 13, 10, 26});
    EXPECT_EQ(seven.error().to_string(), "The annotated screenshot is not a PNG.");

    // An empty body copies the file as it is.
    const fs::path path = CHECKED_VALUE(pending_slot(app()).source_path(id));
    const auto before = read_all(path);
    auto copied = finish(id, "copy", std::vector<std::uint8_t>{});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->clipboard, ClipboardOutcome::image);
    EXPECT_EQ(read_all(path), before);
    // Delivered but not edited: copying without annotations leaves the file alone and keeps the
    // screenshot waiting in the editor.
    EXPECT_FALSE(screenshot_editor_pending(app())->edit_written);
    EXPECT_TRUE(screenshot_editor_pending(app())->delivered);

    sign_out();
    // Refused for want of a session. The screenshot has to stay in the editor so that the person
    // can sign in and try again.
    EXPECT_EQ(finish(id, "upload", std::nullopt).error().to_string(), "Sign in to Zolmi to upload screenshots.");
    EXPECT_TRUE(screenshot_editor_pending(app()));  // put back

    // The window went away meanwhile: the screenshot is not put back.
    ASSERT_TRUE(app().get_window(kEditorLabel)->close());
    ASSERT_TRUE(finish(id, "copy", std::nullopt));
    EXPECT_FALSE(screenshot_editor_pending(app()));
}

TEST_F(ScreenshotTest, PhysChunkIsCarriedOverOnlyWhenMissing) {
    const auto source = with_phys(png_of(4, 4, 1));
    const auto annotated = png_of(4, 4, 200);
    auto carried = carry_over_phys_chunk(source, annotated);
    // The growth is exactly the 21 bytes of the chunk, so nothing else came over from the source.
    EXPECT_EQ(carried.size(), annotated.size() + 21);
    auto chunks = core::list_png_chunks(carried);
    ASSERT_HAS_VALUE(chunks);
    // Index 1 is right behind IHDR. PNG requires this chunk to come before the image data.
    EXPECT_EQ((*chunks)[1].type_name(), "pHYs");
    // The pixels come from the annotated picture; only the resolution is taken from the source.
    EXPECT_EQ(core::decode_png(carried)->pixels, core::decode_png(annotated)->pixels);
    const auto own = with_phys(png_of(4, 4, 7));
    // A picture with its own chunk comes back byte for byte, without a second one.
    EXPECT_EQ(carry_over_phys_chunk(source, own), own);
}

TEST_F(ScreenshotTest, EditedUploadsReplaceTheirWebCopy) {
    const std::uint64_t id = capture_into_editor();
    const fs::path path = CHECKED_VALUE(pending_slot(app()).source_path(id));
    // The unannotated bytes, kept to compare with after the edit has overwritten the file.
    const auto clean = read_all(path);
    ASSERT_TRUE(stage_screenshot_scene(app(), id, "{\"shapes\":1}"));
    const auto annotated = png_of(8, 8, 77);

    auto first = finish(id, "upload", annotated);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->share_url, shots_.share_url("shot-1"));
    // The first upload makes a new link, so it does not count as an update even though it takes
    // two requests.
    EXPECT_FALSE(first->share_updated);
    EXPECT_EQ(first->clipboard, ClipboardOutcome::link);
    EXPECT_EQ(read_all(path), annotated);
    // The file on disk now holds the annotations, yet the editor still gets the clean picture, so
    // later edits do not draw over earlier ones.
    EXPECT_EQ(CHECKED_VALUE(screenshot_editor_source(app(), id)), clean);
    // The hidden neighbour with this name is only for the time of the write and must not stay in
    // the folder.
    EXPECT_FALSE(fs::exists(path.parent_path() / ("." + path.filename().string() + ".zolmi-edit")));
    auto posts = service_.requests("POST", zolmi::test::kScreenshotsRoute);
    ASSERT_EQ(posts.size(), 1u);
    // The clean picture goes up first as the original; the PUT then attaches the annotated version
    // together with its scene.
    EXPECT_EQ(posts[0].parts[0].bytes, std::string(clean.begin(), clean.end()));
    auto puts = service_.requests("PUT", zolmi::test::kScreenshotImageRoute);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].parts[1].bytes, "{\"shapes\":1}");
    // The browser opens for a link the person has not seen yet.
    EXPECT_EQ(opened().size(), 1u);
    auto pending = CHECKED_VALUE(screenshot_editor_pending(app()));
    EXPECT_TRUE(pending.linked && pending.edit_written && pending.delivered);

    auto second = finish(id, "upload", annotated);
    ASSERT_TRUE(second);
    // The second upload sends only a PUT to the known copy: the link stays the same, no POST is
    // added and the browser is not opened again.
    EXPECT_TRUE(second->share_updated);
    EXPECT_EQ(second->share_url, shots_.share_url("shot-1"));
    EXPECT_EQ(opened().size(), 1u);
    EXPECT_EQ(service_.requests("POST", zolmi::test::kScreenshotsRoute).size(), 1u);

    // Deleted on the web: a new copy with a new link.
    service_.enqueue("PUT", zolmi::test::kScreenshotImageRoute, zolmi::test::FakeScreenshots::not_found());
    // Without a body the finish uses the edit saved earlier. The 404 on the PUT makes it start
    // over with a POST, which gives shot-2.
    auto third = finish(id, "upload", std::nullopt);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->share_url, shots_.share_url("shot-2"));
    EXPECT_FALSE(third->share_updated);
    EXPECT_EQ(opened().size(), 2u);

    // A conflict keeps the share and reports it.
    service_.enqueue("PUT", zolmi::test::kScreenshotImageRoute, FakeAnswer::json(409, {{"error", "x"}}));
    auto fourth = finish(id, "upload", std::nullopt);
    ASSERT_TRUE(fourth);
    // Unlike a deleted copy, a conflict does not lead to a new upload; the person gets the message
    // and the picture on the clipboard.
    EXPECT_EQ(fourth->upload_error, "this screenshot was changed on the web. Upload again to replace it");
    EXPECT_EQ(fourth->clipboard, ClipboardOutcome::image);
    // One event for each of the four finishes, the one with the conflict included.
    EXPECT_EQ(finished_events().size(), 4u);
}

TEST_F(ScreenshotTest, AFailedAttachmentRemovesTheNewCopy) {
    const std::uint64_t id = capture_into_editor();
    // Copying with a body saves the annotations into the file, so the later uploads need no body
    // to send them.
    ASSERT_TRUE(finish(id, "copy", png_of(8, 8, 5)));  // annotated, never uploaded
    service_.enqueue("PUT", zolmi::test::kScreenshotImageRoute, FakeAnswer::json(500, {{"error", "disk full"}}));
    // The POST succeeds and the PUT fails, so the copy on the web lacks the annotations. It is
    // deleted again, and the answer carries no link.
    auto failed = finish(id, "upload", std::nullopt);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->share_url, std::nullopt);
    EXPECT_EQ(failed->upload_error, "Upload failed: disk full");
    EXPECT_EQ(failed->clipboard, ClipboardOutcome::image);
    EXPECT_FALSE(shots_.exists("shot-1"));

    service_.enqueue("PUT", zolmi::test::kScreenshotImageRoute, FakeAnswer::json(500, {{"error", "disk full"}}));
    // With the delete failing too, the incomplete copy stays on the web, so the message has to
    // name its link.
    service_.enqueue("DELETE", zolmi::test::kScreenshotRoute, FakeAnswer::json(500, {{"error", "no"}}));
    auto half = finish(id, "upload", std::nullopt);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->upload_error, shots_.share_url("shot-2") +
                                      " went up without your annotations: disk full. Upload again to fix it, or "
                                      "delete it in your Zolmi library.");
    // The leftover copy is remembered for the next try but does not count as a shared link yet.
    EXPECT_FALSE(screenshot_editor_pending(app())->linked);

    // The next upload completes that copy: it is new to the person, so the
    // browser opens.
    const std::size_t opened_before = opened().size();
    auto fixed = finish(id, "upload", std::nullopt);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->upload_error, std::nullopt);
    // Again shot-2: the retry fills in the copy already there instead of posting a third one.
    EXPECT_EQ(fixed->share_url, shots_.share_url("shot-2"));
    // Not an update from the person's side, since this link was not handed out as a finished share
    // before.
    EXPECT_FALSE(fixed->share_updated);
    EXPECT_EQ(opened().size(), opened_before + 1);
    EXPECT_TRUE(screenshot_editor_pending(app())->linked);
}

}  // namespace
}  // namespace zolmi::screenshot
