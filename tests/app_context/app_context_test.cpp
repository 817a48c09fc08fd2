/*
 * Pins down what build_app_context returns, first as plain data and then as a running framework.
 * The data tests compare the context with literal values, while the smaller tests check the
 * endpoint builder, the build settings and the version parser it is put together from.
 * BuiltAppTest then passes the same context through the framework's builder and looks at the
 * resulting windows and file scope. Both window tests walk kExpected by index, so a new or moved
 * window needs the same change in that table.
 */
#include "app_context/app_context.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app_context/deployment.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::app_context {
namespace {

namespace framework = platform::framework;

// One row of the expected table. Rows are brace-initialised by position, so the order of the
// fields here must match the order of the values in every row.
struct ExpectedWindow {
    std::string label;
    std::string url;
    std::string title;
    double width;
    double height;
    // A single value stands for both axes and is compared with min_width and min_height alike;
    // empty means the window declares neither.
    std::optional<double> min_size;
    // Seven neighbouring bools convert without complaint if two are swapped, so read a row against
    // this list. The webcam row ends false, true, true, true, true, false, true: not centred,
    // focused, focusable, on top, off the taskbar, no shadow, first click accepted.
    bool center, focus, focusable, always_on_top, skip_taskbar, shadow, accept_first_mouse;
};

// Row order is part of the expectation, because row i is compared with window i in both window
// tests. The three-part rows with 1 by 1 sizes are ordinary entries and are checked for exactly
// that size.
const std::vector<ExpectedWindow> kExpected = {
    {"main", "index.html", "Zolmi", 340, 503, {}, false, true, true, false, false, true, true},
    {"countdown", "index.html#countdown", "Zolmi Countdown", 240, 240, {}, true, false, true, true, true, false, false},
    {"share", "index.html#share", "Zolmi — Recording shared", 340, 170, {}, true, true, true, true, true, true, false},
    {"webcam", "index.html#webcam", "Zolmi — Webcam", 240, 240, 120, false, true, true, true, true, false, true},
    {"webcam-controls", "index.html#webcam-controls", "Zolmi — Webcam controls", 132, 52, {}, false, false, true, true,
     true, false, true},
    {"stop-controls", "index.html#stop-controls", "Zolmi — Recording controls", 56, 396, {}, false, false, true, true,
     true, false, true},
    {"recording-hint", "index.html#recording-hint", "Zolmi Recording Hint", 208, 144, {}, false, false, true, true, true,
     false, false},
    {"source-highlight", "index.html#source-highlight", "Zolmi — Source Highlight", 1, 1, {}, false, false, true, true,
     true, false, false},
    {"area-select", "index.html#area-select", "Zolmi — Select Area", 1, 1, {}, false, false, true, true, true, false,
     true},
    {"cursor-trail", "index.html#cursor-trail", "Zolmi — Annotation", 1, 1, {}, false, false, false, true, true, false,
     true},
};

TEST(AppContextTest, TenDeclaredWindowsInTableOrderWithTheirFlags) {
    auto context = build_app_context({});
    const auto& windows = context.framework.windows;
    // This has to stop the test rather than just record a failure, since the loop indexes
    // kExpected with the context's window count.
    ASSERT_EQ(windows.size(), kExpected.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        const auto& e = kExpected[i];
        SCOPED_TRACE(e.label);
        EXPECT_EQ(w.label, e.label);
        EXPECT_EQ(w.url, e.url);
        EXPECT_EQ(w.title, e.title);
        EXPECT_EQ(w.width, e.width);
        EXPECT_EQ(w.height, e.height);
        // Only the webcam row carries a number, 120, so for the other nine windows this line and
        // the next check that no minimum is set.
        EXPECT_EQ(w.min_width, e.min_size);
        EXPECT_EQ(w.min_height, e.min_size);
        EXPECT_EQ(w.center, e.center);
        EXPECT_EQ(w.focus, e.focus);
        EXPECT_EQ(w.focusable, e.focusable);
        EXPECT_EQ(w.always_on_top, e.always_on_top);
        EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
        EXPECT_EQ(w.shadow, e.shadow);
        EXPECT_EQ(w.accept_first_mouse, e.accept_first_mouse);
        // Shared by every declared window.
        EXPECT_TRUE(w.create);
        EXPECT_FALSE(w.visible);
        EXPECT_TRUE(w.transparent);
        EXPECT_FALSE(w.decorations);
        EXPECT_FALSE(w.resizable);
        EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
        EXPECT_FALSE(w.content_protected);
        // One set value among the four fails the line, so a declared window carries neither a
        // fixed position nor a maximum size.
        EXPECT_FALSE(w.x || w.y || w.max_width || w.max_height);
        // All four channels are zero, in keeping with the transparent flag checked above.
        EXPECT_EQ(w.background_color, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    }
}

TEST(AppContextTest, IdentityScopeIconsAndPluginSettings) {
    // A tiny asset map with one three-byte entry. It is kept in a named variable so that the
    // context's copy can be compared with it after the build.
    EmbeddedAssets assets = {{"/index.html", {1, 2, 3}}};
    auto context = build_app_context(assets);
    const auto& fw = context.framework;
    EXPECT_EQ(fw.identifier, "com.zolmi.desktopapp");
    // The length follows from the text: 4 for "com.", 6 for "zolmi." and 10 for "desktopapp". The
    // same identifier names the data folder in the asset scope test below.
    EXPECT_EQ(fw.identifier.size(), 20u);
    EXPECT_EQ(fw.package.product_name, "Zolmi");
    EXPECT_EQ(fw.package.version, "1.1.82");
    EXPECT_EQ(fw.package.package_name, "zolmi-desktop");
    EXPECT_EQ(fw.package.description, "Zolmi screen recorder — cross-platform desktop app");
    // The parsed form of the version text checked above. The two must change together, and the
    // capability and analytics tests repeat the same number.
    EXPECT_EQ(context.version, (SemanticVersion{1, 1, 82}));
    EXPECT_EQ(context.assets, assets);

    // Vector equality also fixes the order of the patterns. The two $APPDATA entries are the ones
    // AssetProtocolReadsRecordingsOnly tries out on real files.
    EXPECT_EQ(fw.asset_scope, (std::vector<std::string>{"$APPDATA/recordings/**", "$APPDATA/local-recordings/**",
                                                        "$RESOURCE/resources/native-studio/backgrounds/**",
                                                        "$RESOURCE/native-studio/backgrounds/**"}));
    // The textual form ends in a slash after the port, so the expected text needs it too.
    EXPECT_EQ(context.dev_server.to_string(), "http://127.0.0.1:1420/");
    EXPECT_EQ(context.frontend_dist, "../dist");
    EXPECT_EQ(context.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                              "icons/128x128@2x.png", "icons/icon.icns",
                                                              "icons/icon.ico"}));
    // Stops here if there is no icon, because the next lines dereference it.
    ASSERT_TRUE(fw.default_window_icon);
    EXPECT_TRUE(fw.default_window_icon->valid());
    EXPECT_EQ(fw.default_window_icon->width, 32u);
    // 32 x 32 pixels at 4 bytes each make 4096 bytes, so with the width of 32 this also settles
    // the height.
    EXPECT_EQ(fw.default_window_icon->rgba.size(), 4096u);

    EXPECT_EQ(fw.deep_link_schemes, std::vector<std::string>{"zolmi"});
    // The origin is a build setting, so the expected address is worked out with the same helper
    // instead of being spelled out; the helper's own output is checked against literal text in the
    // next test. The updater gets exactly one endpoint.
    EXPECT_EQ(fw.updater["endpoints"], nlohmann::json::array({updater_endpoint(service_origin_setting())}));
    EXPECT_EQ(fw.updater["pubkey"], std::string(updater_public_key_setting()));
}

TEST(AppContextTest, UpdaterEndpointHasOneSlashAfterTheOrigin) {
    // None, one or two trailing slashes must all lead to the same address. The {{target}} and
    // {{arch}} markers stay in the text unfilled.
    for (std::string origin : {"https://zolmi.test", "https://zolmi.test/", "https://zolmi.test//"}) {
        EXPECT_EQ(updater_endpoint(origin),
                  "https://zolmi.test/api/releases/latest?channel=stable&platform={{target}}-{{arch}}&format=" +
                      std::string(kUpdaterManifestFormat));
    }
}

TEST(AppContextTest, UpdaterKeySettingIsAMinisignKeyWhenSupplied) {
    // A release build supplies the key as Base64 of the two-line minisign
    // public key; the plug-in must be able to read it.
    std::string_view key = updater_public_key_setting();
    // A build without a key is a valid configuration, so the test reports itself as skipped
    // instead of failing.
    if (key.empty()) GTEST_SKIP() << "this build supplies no updater key";
    // 152 is a multiple of four, as padded Base64 requires, and decodes to at most 114 bytes.
    EXPECT_EQ(key.size(), 152u);
    auto text = core::base64_decode(key);
    ASSERT_TRUE(text);
    EXPECT_TRUE(core::minisign::parse_public_key(std::string(text->begin(), text->end())));
}

TEST(AppContextTest, ServiceOriginSettingIsAnHttpsOrigin) {
    auto url = core::parse_url(service_origin_setting());
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    // Comparing the parsed origin with the whole setting rules out anything beyond scheme, host
    // and port, such as a path.
    EXPECT_EQ(url->origin(), service_origin_setting());
}

TEST(AppContextTest, SemanticVersionTexts) {
    EXPECT_EQ(parse_semantic_version("10.0.3"), (SemanticVersion{10, 0, 3}));
    // In turn: empty text, too few parts, too many parts, an empty part, a leading zero, a letter,
    // a trailing blank and a sign. The parser takes the whole text or nothing.
    for (std::string bad : {"", "1.1", "1.1.82.4", "1..2", "01.1.2", "1.1.x", "1.1.82 ", "-1.1.2"}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
    // The minor number decides, 1 against 10, so the larger patch number 82 on the left does not
    // count.
    EXPECT_LT(CHECKED_VALUE(parse_semantic_version("1.1.82")), CHECKED_VALUE(parse_semantic_version("1.10.0")));
}

// The framework built from the context: windows, asset protocol.
class BuiltAppTest : public ::testing::Test {
protected:
    // The data folder variable is set before the framework is built, so that $APPDATA resolves
    // inside the temporary folder and not in the user's own data. The loop thread can only be
    // created here, once the built app exists, which is why loop_ is an optional.
    BuiltAppTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        framework::Builder builder;
        auto app = builder.build(build_app_context({}).framework);
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }
    framework::AppHandle& handle() { return loop_->handle(); }

    // Declared before loop_ and so destroyed after it: the loop stops while its data folder is
    // still there.
    zolmi::test::TempDir dir_;
    std::optional<framework::test::LoopThread> loop_;
};

TEST_F(BuiltAppTest, EveryDeclaredWindowExistsHiddenInTableOrder) {
    auto windows = handle().windows();
    ASSERT_EQ(windows.size(), kExpected.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(kExpected[i].label);
        EXPECT_EQ(windows[i].label(), kExpected[i].label);
        EXPECT_EQ(windows[i].is_visible(), false);
        EXPECT_EQ(windows[i].is_always_on_top(), kExpected[i].always_on_top);
        EXPECT_EQ(windows[i].is_focusable(), kExpected[i].focusable);
        // Only "main" is listed in the taskbar.
        auto native = handle().desktop().window(windows[i].hwnd());
        ASSERT_TRUE(native);
        // The tool window style keeps a window off the taskbar, so this is the native side of the
        // skip_taskbar column, which is false for "main" alone.
        EXPECT_EQ((native->ex_style & platform::desktop::kExStyleToolWindow) != 0, kExpected[i].label != "main");
    }
    // The cursor trail never takes the focus, even when shown.
    auto trail = handle().get_window("cursor-trail");
    ASSERT_TRUE(trail);
    // The window has to be showing first; a hidden window without focus would prove nothing.
    ASSERT_TRUE(trail->show());
    (void)trail->set_focus();  // refused or ignored: either way no focus
    EXPECT_EQ(trail->is_focused(), false);
    // The webcam bubble is created at no less than its minimum size.
    auto webcam = handle().get_window("webcam");
    ASSERT_TRUE(webcam);
    auto size = webcam->inner_size();
    ASSERT_TRUE(size);
    // The table asks for 240, but only the lower bound of 120 is required here.
    EXPECT_GE(size->width, 120u);
    EXPECT_GE(size->height, 120u);
}

TEST_F(BuiltAppTest, AssetProtocolReadsRecordingsOnly) {
    // $APPDATA is the data home set in the constructor plus the application's identifier.
    auto data = dir_ / "com.zolmi.desktopapp";
    std::filesystem::create_directories(data / "recordings" / "r1");
    std::filesystem::create_directories(data / "local-recordings");
    std::filesystem::create_directories(data / "other");
    // All four files really exist, so a refusal below comes from the scope and not from a missing
    // file.
    for (auto path : {data / "recordings" / "r1" / "a.mp4", data / "local-recordings" / "b.mp4",
                      data / "other" / "c.mp4", data / "session.json"}) {
        std::ofstream(path) << "x";
    }
    const auto& scope = handle().asset_protocol_scope();
    // The file lies two levels below recordings, which shows that ** reaches into nested folders.
    EXPECT_TRUE(scope.is_allowed(data / "recordings" / "r1" / "a.mp4"));
    EXPECT_TRUE(scope.is_allowed(data / "local-recordings" / "b.mp4"));
    EXPECT_FALSE(scope.is_allowed(data / "other" / "c.mp4"));
    EXPECT_FALSE(scope.is_allowed(data / "session.json"));
    // This path starts with an allowed folder but climbs back out to data/session.json, so
    // matching the written prefix alone would wrongly admit it.
    EXPECT_FALSE(scope.is_allowed(data / "recordings" / ".." / "session.json"));
}

}  // namespace
}  // namespace zolmi::app_context
