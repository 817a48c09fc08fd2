/*
 * Builds a running application around one simulated desktop and one temporary data folder, both of
 * which outlast a restart. start_app() ends any earlier application, points the data folder at the
 * temporary one, starts the new application and only then hands it the shortcut table and, if
 * asked, an empty history. Tests act from outside through the copy helpers, which write to the
 * desktop's clipboard as another program would, and from inside through commands sent by the base
 * fixture. The flags and counters of the fake shortcut table steer and record what the commands do
 * with the shortcut.
 */
#pragma once

// An application on the simulated desktop with the plug-ins the clipboard
// history uses (settings store, clipboard text, notifications) and the
// program's command handler; the history is registered without its watcher
// thread, so tests drive the watcher one tick at a time.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clipboard/clipboard_history.hpp"
#include "clipboard/clipboard_shortcuts.hpp"
#include "commands/bridge_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "core/image.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/plugins/clipboard.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/store.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::clipboard::test {

namespace fw = platform::framework;
namespace desktop = platform::desktop;

// The shell's shortcut table as the history sees it.
struct FakeShortcuts {
    // Atomic because a test changes these from its own thread while commands may run on others.
    std::atomic<bool> live = true;
    std::atomic<bool> key = true;
    std::atomic<bool> refuse = false;
    std::atomic<int> registered = 0;
    std::atomic<int> unregistered = 0;

    // The callbacks hold a plain pointer to this object and read the flags at each call, so a test
    // can flip a flag after the table is registered.
    std::shared_ptr<ClipboardShortcuts> table() {
        auto out = std::make_shared<ClipboardShortcuts>();
        out->owns_live_shortcut = [this](ClipboardShortcuts::App) { return live.load(); };
        out->has_shortcut = [this](ClipboardShortcuts::App) { return key.load(); };
        out->register_shortcut = [this](ClipboardShortcuts::App) -> core::Status {
            // Counted before the refusal, so a refused attempt counts as well.
            ++registered;
            if (refuse) return core::fail("That shortcut is already used by another Zolmi shortcut.");
            return {};
        };
        out->unregister_shortcut = [this](ClipboardShortcuts::App) { ++unregistered; };
        return out;
    }
};

// Opaque pixels with a repeating pattern: every fourth byte is 255, the others are i * 7 + seed
// cut to eight bits, so byte 40 with seed 0 is 280 - 256 = 24. Another seed gives another picture
// of the same size.
inline core::RgbaImage test_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 0) {
    core::RgbaImage image{width, height, {}};
    image.pixels.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(i * 7 + seed);
    }
    return image;
}

// A DIB block as another program writes it: a 40-byte header with the size
// in signed 32 bits and 24-bit pixels, and (when asked) its rows of pixels.
inline Bytes dib24_block(std::int32_t width, std::int32_t height, bool with_pixels) {
    Bytes b(40, 0);
    b[0] = 40;
    for (int i = 0; i < 4; ++i) {
        // Little-endian, lowest byte first: 300 becomes 2C 01 00 00. Going through unsigned keeps
        // a negative size's bit pattern, so -1 becomes four FF bytes.
        b[4 + i] = static_cast<std::uint8_t>(std::uint32_t(width) >> (8 * i));
        b[8 + i] = static_cast<std::uint8_t>(std::uint32_t(height) >> (8 * i));
    }
    b[12] = 1;
    b[14] = 24;
    if (with_pixels) {
        // Rows are padded to a multiple of four bytes: a width of 3 needs 9 bytes and takes 12.
        // The absolute value is used because a DIB may give a negative height for rows stored top
        // to bottom.
        const std::uint64_t stride = (std::uint64_t(std::llabs(width)) * 3 + 3) / 4 * 4;
        b.resize(40 + stride * std::uint64_t(std::llabs(height)), 0x80);
    }
    return b;
}

// Counts direct entries of any kind, subfolders included, without going into them. A missing
// folder throws.
inline std::size_t files_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

inline Bytes png_of(const core::RgbaImage& image) { return CHECKED_VALUE(core::encode_png(image)); }

class ClipboardAppTest : public commands::test::BridgeTest {
protected:
    void SetUp() override { start_app(); }

    // May be called again to restart on the same files. Passing false leaves the history out, so
    // that a test can run the program's own set-up for it.
    void start_app(bool register_history = true) {
        // The earlier application has to be gone before another one opens the same desktop and
        // data folder.
        loop_.reset();
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        // Made only once, so clipboard contents survive a restart.
        if (!desktop_) desktop_ = std::make_shared<desktop::Desktop>();
        fw::Builder builder;
        builder.desktop(desktop_)
            .plugin(std::make_shared<fw::StorePlugin>())
            .plugin(std::make_shared<fw::ClipboardPlugin>())
            .plugin(std::make_shared<fw::NotificationPlugin>())
            .invoke_handler(commands::invoke_handler);
        auto app = builder.build(fw::test::test_context());
        ASSERT_TRUE(app);
        loop_.emplace(std::move(*app));
        // Known only once the application runs, and needed for the history's path below.
        app_data_ = *this->app().path().app_data_dir();
        this->app().manage(shortcuts_->table());
        if (register_history) {
            history_ = std::make_shared<ClipboardHistory>(app_data_ / kHistoryFileName, std::vector<ClipEntry>{}, true);
            this->app().manage(history_);
        }
    }

    desktop::Clipboard& clip() { return desktop_->clipboard(); }
    std::filesystem::path history_file() const { return app_data_ / kHistoryFileName; }
    std::filesystem::path images_dir() const { return app_data_ / kImagesFolderName; }

    std::string rejection(std::string cmd, nlohmann::json body = nlohmann::json::object()) {
        return BridgeTest::rejection(std::move(cmd), std::move(body));
    }
    // Any answer but a rejection passes; the value itself is not looked at.
    void expect_ok(std::string cmd, nlohmann::json body = nlohmann::json::object()) {
        auto response = call(cmd, std::move(body));
        EXPECT_NE(response.kind, fw::InvokeResponse::Kind::Rejected) << cmd << ": " << response.value.dump();
    }

    // Another program copies these formats.
    void copy_formats(const std::vector<std::pair<std::uint32_t, Bytes>>& formats) {
        clip().set_by_other_program(formats);
    }
    void copy_text(const std::string& text) {
        copy_formats({{desktop::kFormatUnicodeText, desktop::encode_clipboard_text(text)}});
    }
    std::uint32_t png_format() { return CHECKED_VALUE(clip().register_format("PNG")); }

    std::shared_ptr<desktop::Desktop> desktop_;
    std::filesystem::path app_data_;
    std::shared_ptr<FakeShortcuts> shortcuts_ = std::make_shared<FakeShortcuts>();
    // After start_app(false) this still points at the history of the earlier start, if there was
    // one. The running one must then be fetched from the application's state.
    std::shared_ptr<ClipboardHistory> history_;
};

}  // namespace zolmi::clipboard::test
