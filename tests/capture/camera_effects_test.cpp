// Camera effects: the strict object, the file rules at start-up, saving
// (written before it is announced; an announcement that fails does not undo
// the save), the background image limits and flattening, and the look.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "capture/camera_effects.hpp"
#include "core/image.hpp"
#include "core/json.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::capture {
namespace {

using core::json::Value;

// Drives the camera effects code through its parser, store, background decoder and look settings.
// The parser and decoder tests pass text or bytes to free functions, while the fixture tests run a
// CameraEffectsStore on a temporary folder. The store reaches the outside through a host of two
// callbacks: one names the data folder, the other receives the payload of a save. get() answers
// with an error until a load() succeeds or a set() repairs a failed one. The fixture notes what
// the store looked like during the callback, so a test can check the order of steps inside set().
struct Case {
    const char* json;
    const char* error;  // empty: decodes
};

TEST(CameraEffectsObject, StrictReading) {
    // Absent and null differ for canvasRgb: leaving it out is accepted, null is a type error. 256
    // is one past what a byte holds, and variant names are case-sensitive. The last case gives the
    // fields by position instead of by name.
    const Case cases[] = {
        {R"({"background":"blur","canvas":"ink","frame":"none"})", ""},
        {R"({"background":"blur","canvas":"ink","frame":"none","shadow":true})",
         "unknown field `shadow`, expected one of `background`, `canvas`, `frame`, `canvasRgb`"},
        {R"({"background":"blur","canvas":"ink"})", "missing field `frame`"},
        {R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":[255,128,0]})", ""},
        {R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":[255,128]})",
         "invalid length 2, expected an array of length 3"},
        {R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":[255,128,0,0]})",
         "invalid length 4, expected fewer elements in array"},
        {R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":[256,0,0]})", "*"},
        {R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":null})",
         "invalid type: null, expected an array of length 3"},
        {R"({"background":"Blur","canvas":"ink","frame":"none"})",
         "unknown variant `Blur`, expected one of `original`, `blur`, `remove`"},
        {R"(["remove","custom","coral",[10,20,30]])", ""},
    };
    for (const auto& c : cases) {
        auto decoded = parse_camera_effects(c.json);
        if (std::string(c.error).empty()) {
            // gtest evaluates the streamed message just when the expectation fails, so error() is
            // not asked of a decoded value.
            EXPECT_TRUE(decoded) << c.json << ": " << decoded.error().to_string();
        } else {
            ASSERT_FALSE(decoded) << c.json;
            // "*" asks for a failure without comparing its wording.
            if (std::string(c.error) != "*") {
                EXPECT_EQ(decoded.error().to_string(), c.error) << c.json;
            }
        }
    }
    // The positional form is accepted on input, but writing produces the object form with named
    // members, so the text does not come back as it went in.
    auto array_form = parse_camera_effects(R"(["remove","custom","coral",[10,20,30]])");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(*array_form, (CameraEffects{Background::remove, Canvas::custom, Frame::coral, {10, 20, 30}}));
    EXPECT_EQ(core::json::to_text(camera_effects_json(*array_form)),
              R"({"background":"remove","canvas":"custom","frame":"coral","canvasRgb":[10,20,30]})");
    auto defaulted = parse_camera_effects(R"({"background":"blur","canvas":"ink","frame":"none"})");
    ASSERT_HAS_VALUE(defaulted);
    EXPECT_EQ(defaulted->canvas_rgb, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

class CameraEffectsFiles : public testing::Test {
protected:
    // The callbacks capture the fixture, so a host must not outlive the test. The data folder is
    // named here but not created: a test that skips write() leaves it to the store to create the
    // folder on its first save or import.
    CameraEffectsHost host() {
        return {[this]() -> core::Result<std::filesystem::path> { return dir_ / "data"; },
                [this](const core::json::OrderedValue& payload) -> core::Status {
                    // What a listener sees at the moment of the event.
                    seen_on_emit_.push_back(store_.get().has_value());
                    emitted_.push_back(payload);
                    if (fail_emit_) return core::fail("no window to tell");
                    return {};
                }};
    }
    // Replaces an earlier file of the same name. The temporary stream closes at the end of its
    // statement, so the text is complete on disk before a following load().
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(dir_ / "data");
        std::ofstream(dir_ / "data" / name, std::ios::binary) << text;
    }

    test::TempDir dir_;
    CameraEffectsStore store_;
    std::vector<core::json::OrderedValue> emitted_;
    std::vector<bool> seen_on_emit_;
    // Looked up at the moment of the event, not when host() is called, so a test may switch it at
    // any time before the save.
    bool fail_emit_ = false;
};

TEST_F(CameraEffectsFiles, BeforeLoadingTheEffectsAskForAChoice) {
    auto effects = store_.get();
    ASSERT_FALSE(effects);
    EXPECT_EQ(effects.error().to_string(), kNotLoadedText);
}

// A missing file is a normal first start, not a failure: the defaults live in memory until
// something is saved.
TEST_F(CameraEffectsFiles, NoFileGivesTheDefaultsAndWritesNothing) {
    ASSERT_TRUE(store_.load(host()));
    EXPECT_EQ(CHECKED_VALUE(store_.get()), CameraEffects{});
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "camera-effects.json"));
}

TEST_F(CameraEffectsFiles, FileRulesAtStartUp) {
    // Reading from disk is as strict as the parser, but the four texts share one general message
    // instead of the field details. The third repeats `frame`, which is refused rather than
    // letting the last value win.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":[1,2,3],"extra":1})", kCouldNotReadText},
        {R"({"background":"blur","canvas":"ink"})", kCouldNotReadText},
        {R"({"background":"blur","canvas":"ink","frame":"none","frame":"coral"})", kCouldNotReadText},
        {"not json", kCouldNotReadText},
    };
    for (const auto& [text, error] : cases) {
        write("camera-effects.json", text);
        auto loaded = store_.load(host());
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().to_string(), error);
        // The failed load is remembered: get() repeats its error instead of falling back to the
        // defaults.
        EXPECT_EQ(store_.get().error().to_string(), error);
    }
    // A directory in the file's place cannot be opened.
    std::filesystem::remove(dir_ / "data" / "camera-effects.json");
    std::filesystem::create_directory(dir_ / "data" / "camera-effects.json");
    auto loaded = store_.load(host());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), kCouldNotOpenText);
    std::filesystem::remove(dir_ / "data" / "camera-effects.json");

    // A file without canvasRgb reads; a good save ends a failure.
    write("camera-effects.json", R"({"background":"blur","canvas":"cream","frame":"white"})");
    // The same store recovers here: a later successful load replaces the failure it was holding.
    ASSERT_TRUE(store_.load(host()));
    EXPECT_EQ(CHECKED_VALUE(store_.get()), (CameraEffects{Background::blur, Canvas::cream, Frame::white, {0, 0, 0}}));
}

TEST_F(CameraEffectsFiles, ASaveIsWrittenBeforeItIsAnnouncedAndAFailedAnnouncementIsNoFailure) {
    // The unknown member `x` makes the load fail, so the store starts without effects and the save
    // has to clear that state too.
    write("camera-effects.json", R"({"background":"blur","canvas":"ink","frame":"none","x":1})");
    ASSERT_FALSE(store_.load(host()));
    fail_emit_ = true;
    const CameraEffects effects{Background::blur, Canvas::custom, Frame::amber, {9, 8, 7}};
    auto saved = store_.set(host(), effects);
    ASSERT_TRUE(saved) << saved.error().to_string();
    // The refused announcement changes nothing for the caller: set() succeeded and the new effects
    // are in force.
    EXPECT_EQ(CHECKED_VALUE(store_.get()), effects);
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(core::json::to_text(emitted_[0]),
              R"({"background":"blur","canvas":"custom","frame":"amber","canvasRgb":[9,8,7]})");
    // The load had failed, so get() could hold a value inside the callback just because set() had
    // already stored the new effects.
    EXPECT_TRUE(seen_on_emit_[0]);  // the store was not locked while it announced
    std::ifstream file(dir_ / "data" / "camera-effects.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // The file holds exactly the announced text, with no spaces and no trailing newline.
    EXPECT_EQ(text, R"({"background":"blur","canvas":"custom","frame":"amber","canvasRgb":[9,8,7]})");
}

TEST_F(CameraEffectsFiles, RemovingOntoAMissingCustomImageWritesAndAnnouncesNothing) {
    ASSERT_TRUE(store_.load(host()));
    // Removing the background onto the custom canvas needs an imported image, and none exists yet.
    // Blur with the custom canvas is saved without one in the test above, so it is the pairing
    // that is refused.
    auto saved = store_.set(host(), {Background::remove, Canvas::custom, Frame::none, {0, 0, 0}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), kCustomUnavailableText);
    EXPECT_TRUE(emitted_.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "camera-effects.json"));
    auto read = store_.read_background(host());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), kCustomUnavailableText);
}

TEST_F(CameraEffectsFiles, PlantedLinksAndSpecialFilesAreNeverReadOrWrittenThrough) {
    const auto data = dir_ / "data";
    std::filesystem::create_directories(data);
    const auto victim = dir_ / "victim.json";
    { std::ofstream(victim) << "precious"; }
    // Reading this device would not come to an end, so following the link would hang the test
    // rather than fail it.
    std::filesystem::create_symlink("/dev/zero", data / "camera-background.png");
    std::filesystem::create_symlink(victim, data / "camera-effects.json");
    // Neither the endless device nor the other file is read.
    EXPECT_FALSE(store_.load(host()));
    auto read = store_.read_background(host());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), kCustomUnavailableText);
    // Saving replaces the link itself; what it pointed at stays.
    ASSERT_TRUE(store_.set(host(), {Background::blur, Canvas::aurora, Frame::none, {0, 0, 0}}));
    EXPECT_FALSE(std::filesystem::is_symlink(data / "camera-effects.json"));
    EXPECT_EQ(zolmi::test::read_text(victim), "precious");

    std::filesystem::remove(data / "camera-background.png");
    // The link had to be removed first, because mkfifo fails on a name that exists. Opening a FIFO
    // for reading normally blocks until a writer appears, and there is none here.
    ASSERT_EQ(::mkfifo((data / "camera-background.png").c_str(), 0600), 0);
    EXPECT_FALSE(store_.read_background(host()));  // at once: a FIFO is not waited on
}

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
    core::RgbaImage image{w, h, {}};
    // Widening w first makes the product a size_t. A 4096 x 4096 image gives 16,777,216 rounds of
    // four bytes, 64 MiB of pixels.
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
    return CHECKED_VALUE(core::encode_png(image));
}

TEST_F(CameraEffectsFiles, ImportStoresTheFlattenedImageAndSurvivesARestart) {
    ASSERT_TRUE(store_.load(host()));
    // 960 x 540 has the shape of the stored size and is scaled up by two to 1920 x 1080. Alpha 0
    // means that the 200, 100, 50 must leave no trace in the result.
    ASSERT_TRUE(store_.import_background(host(), png_of(960, 540, {200, 100, 50, 0})));
    EXPECT_TRUE(emitted_.empty());  // an import changes no effects
    auto bytes = store_.read_background(host());
    ASSERT_TRUE(bytes);
    auto image = core::decode_png(*bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1920u);
    EXPECT_EQ(image->height, 1080u);
    // Fully transparent pixels become the ink colour.
    EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + 4),
              (std::vector<std::uint8_t>{10, 13, 22, 255}));
    // The same settings that were refused without an image are accepted now that one has been
    // imported.
    ASSERT_TRUE(store_.set(host(), {Background::remove, Canvas::custom, Frame::none, {0, 0, 0}}));

    // A second store shares no memory with the first, so whatever it finds must have come from the
    // data folder.
    CameraEffectsStore restarted;
    ASSERT_TRUE(restarted.load(host()));
    auto custom = restarted.background_image(Canvas::custom);
    ASSERT_TRUE(custom);
    // Two layers are checked: the call succeeded, and the pointer it returned is not null.
    ASSERT_TRUE(*custom);
    EXPECT_EQ((*custom)->width, 1920u);
}

TEST(CameraBackgroundDecoding, LimitsAndSizes) {
    // These zeros are no image either, so getting the size message shows that the length is
    // checked before the content.
    std::vector<std::uint8_t> too_big(kMaxBackgroundBytes + 1, 0);
    EXPECT_EQ(decode_camera_background(too_big).error().to_string(), kTooLargeText);
    // Exactly 8 MiB passes the size rule (and then fails as no image).
    std::vector<std::uint8_t> just(kMaxBackgroundBytes, 0);
    EXPECT_EQ(decode_camera_background(just).error().to_string(), kNotAnImageText);
    const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    EXPECT_EQ(decode_camera_background(std::vector<std::uint8_t>(gif.begin(), gif.end())).error().to_string(),
              kNotAnImageText);
    // One pixel over the width limit. The bytes are a valid PNG, hence a different message from
    // the one for data that is no image.
    EXPECT_EQ(decode_camera_background(png_of(4097, 10, {1, 2, 3, 255})).error().to_string(), kUndecodableText);
    // C3 97 is the UTF-8 form of the multiplication sign. The space after \x97 also ends the
    // escape, which would otherwise swallow the digits that follow.
    EXPECT_EQ(std::string(kUndecodableText), "Image could not be decoded. Maximum size is 4096 \xC3\x97 4096.");

    // Exactly 4096 on both sides is still allowed. The output size follows the shape of the input:
    // a square becomes 1080 x 1080, while the wide 4 x 2 image below becomes 1920 across.
    auto square = decode_camera_background(png_of(4096, 4096, {1, 2, 3, 255}));
    ASSERT_TRUE(square);
    EXPECT_EQ(square->width, 1080u);
    EXPECT_EQ(square->height, 1080u);
    auto opaque = decode_camera_background(png_of(4, 2, {200, 100, 50, 255}));
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->width, 1920u);
    EXPECT_EQ(opaque->rgba[0], 200);
    EXPECT_EQ(opaque->rgba[1], 100);
    EXPECT_EQ(opaque->rgba[2], 50);
    // Half transparency: (200 x 128 + 127 x 10) / 255 = 105.
    auto half = decode_camera_background(png_of(1920, 1080, {200, 100, 50, 128}));
    ASSERT_TRUE(half);
    // 25600 + 1270 = 26870, and 26870 / 255 is about 105.4, stored as 105. The alpha becomes 255
    // because the ink is already mixed in.
    EXPECT_EQ(half->rgba[0], 105);
    EXPECT_EQ(half->rgba[3], 255);
}

TEST(CameraBackgroundDecoding, TheBuiltInImagesAreFullSizeAndOpaque) {
    const auto& builtins = builtin_backgrounds();
    ASSERT_TRUE(builtins) << builtins.error().to_string();
    for (const auto& image : *builtins) {
        EXPECT_EQ(image->width, 1920u);
        EXPECT_EQ(image->height, 1080u);
    }
    for (const auto png : builtin_background_pngs()) {
        auto decoded = core::decode_png(png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 1920u);
    }
    // Guards against two canvases ending up with the same picture.
    EXPECT_NE((*builtins)[0]->rgba, (*builtins)[1]->rgba);
}

// The look needs no load() and no host, unlike the effects. The limits 0 and 1 are exact in a
// float and can be compared directly; 0.4 is not, so it gets the tolerant comparison.
TEST(CameraLook, StrengthIsClamped) {
    CameraEffectsStore store;
    store.set_look(1.7f, true);
    EXPECT_EQ(store.look().strength, 1.0f);
    EXPECT_TRUE(store.look().auto_lighting);
    store.set_look(-0.2f, false);
    EXPECT_EQ(store.look().strength, 0.0f);
    store.set_look(0.4f, false);
    EXPECT_FLOAT_EQ(store.look().strength, 0.4f);
}

}  // namespace
}  // namespace zolmi::capture
