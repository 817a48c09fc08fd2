// The settings commands and the object readers, through the command bridge.

#include <cerrno>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "commands/object_readers.hpp"
#include "shell/settings.hpp"
#include "support/checked.hpp"

namespace zolmi::commands {
namespace {

using Kind = fw::InvokeResponse::Kind;
using test::BridgeTest;

// The complete settings object, used both as the expected answer and as the base for changed
// input. Comparisons are on the whole value, so a new settings member or a changed default has to
// be entered here as well.
const nlohmann::json kDefaults = nlohmann::json::parse(R"({
    "sourceTab": "display", "source": null, "windowAppName": null, "windowTitle": null,
    "audio": {"includeSystemAudio": true, "includeMic": true, "micDeviceId": null, "reduceNoise": false},
    "video": {"maxHeight": 720, "windowCapture": "window"},
    "webcam": {"enabled": false, "layout": "bubble", "shape": "square", "size": "medium", "deviceId": null},
    "recordingMode": "instant", "countdownSeconds": 3, "shareScope": "public", "shareDomains": []})");

class SettingsCommandsTest : public BridgeTest {
protected:
    // Reads the saved value straight from the settings store and not through a command, so a test
    // can tell what was stored from what get answers. It is empty when nothing has been saved
    // under the key.
    std::optional<nlohmann::json> stored() {
        return CHECKED_VALUE(shell::open_settings_store(app()))->get("recording_settings");
    }
};

TEST_F(SettingsCommandsTest, GetOnAFreshProfileAnswersTheDefaults) {
    // The command takes no settings from its payload, so the unrelated `app` key must not disturb
    // the answer.
    auto response = call("get_recording_settings", {{"app", "ignored"}});
    EXPECT_EQ(response.kind, Kind::Json);
    EXPECT_EQ(response.value, kDefaults);
}

TEST_F(SettingsCommandsTest, UpdateStoresSanitisedSettingsThatGetThenAnswers) {
    nlohmann::json settings = kDefaults;
    // Three of the values are meant to be altered on saving: the countdown, the recording mode and
    // the list of domains. The tab, the source and the share scope must come through unchanged.
    settings["countdownSeconds"] = 25;
    settings["recordingMode"] = "studio";
    settings["sourceTab"] = "window";
    settings["source"] = {{"type", "window"}, {"id", 7}};
    settings["shareScope"] = "restricted";
    settings["shareDomains"] = {"https://Acme.com/x", "acme.com", "nodot"};
    auto response = call("update_recording_settings", {{"settings", settings}});
    EXPECT_EQ(response.kind, Kind::Json);
    EXPECT_TRUE(response.value.is_null());

    nlohmann::json want = settings;
    // The countdown of 25 is brought down to 10, and `studio` is stored as `instant` although it
    // is a valid name on input.
    want["countdownSeconds"] = 10;
    want["recordingMode"] = "instant";
    // The address is reduced to its host in lower case, `acme.com`, which makes the second entry a
    // duplicate, and `nodot` is dropped. Three entries become one.
    want["shareDomains"] = {"acme.com"};
    EXPECT_EQ(stored(), want);
    EXPECT_EQ(call("get_recording_settings").value, want);

    // An empty object is a valid settings value: every member takes its default.
    EXPECT_TRUE(call("update_recording_settings", {{"settings", nlohmann::json::object()}}).value.is_null());
    // An update replaces the stored settings and does not merge into them: nothing of the values
    // saved above survives an empty object.
    EXPECT_EQ(stored(), kDefaults);
}

TEST_F(SettingsCommandsTest, AMissingOrMistypedSettingsArgumentIsRejectedAndNothingIsStored) {
    struct Case {
        nlohmann::json payload;
        std::string text;
    };
    // An absent key and a misspelt one give the same text, whereas null counts as present with the
    // wrong type. Faults inside the object are still reported under the argument name `settings`,
    // not under the inner member.
    const std::vector<Case> cases = {
        {nlohmann::json::object(),
         "invalid args `settings` for command `update_recording_settings`: command update_recording_settings "
         "missing required key settings"},
        {{{"setting", nlohmann::json::object()}},
         "invalid args `settings` for command `update_recording_settings`: command update_recording_settings "
         "missing required key settings"},
        {{{"settings", nullptr}},
         "invalid args `settings` for command `update_recording_settings`: invalid type: null, expected struct "
         "RecordingSettingsDto"},
        {{{"settings", 5}},
         "invalid args `settings` for command `update_recording_settings`: invalid type: integer `5`, expected "
         "struct RecordingSettingsDto"},
        {{{"settings", {{"countdownSeconds", "3"}}}},
         "invalid args `settings` for command `update_recording_settings`: invalid type: string \"3\", expected "
         "u32"},
        {{{"settings", {{"recordingMode", "Studio"}}}},
         "invalid args `settings` for command `update_recording_settings`: unknown variant `Studio`, expected one "
         "of `instant`, `studio`, `local`"},
    };
    for (const Case& c : cases) EXPECT_EQ(rejection("update_recording_settings", c.payload), c.text) << c.payload;
    // Checked once after all the cases: a single rejected update that still saved something would
    // leave a value here.
    EXPECT_FALSE(stored());
}

TEST_F(SettingsCommandsTest, AFailedSaveIsAnsweredAndTheStoreKeepsItsPreviousValue) {
    // Puts a known value of 5 in the store first, so that the checks at the end can tell an
    // untouched store from an empty one.
    ASSERT_TRUE(call("update_recording_settings", {{"settings", {{"countdownSeconds", 5}}}}).value.is_null());
    app().state<fw::StoreCollection>().inject_save_failure(core::io_error(ENOSPC));
    EXPECT_EQ(rejection("update_recording_settings", {{"settings", {{"countdownSeconds", 8}}}}),
              "No space left on device (os error 28)");
    // The store and the get command must both still give 5. Seeing 8 in either would mean that a
    // change was kept although its save was reported as failed.
    EXPECT_EQ((CHECKED_VALUE(stored()))["countdownSeconds"], 5);
    EXPECT_EQ(call("get_recording_settings").value["countdownSeconds"], 5);
}

// ---- the object readers, on calls built directly ----

fw::Invoke settings_call(std::string cmd, nlohmann::json body) {
    fw::InvokeRequest request;
    request.cmd = cmd;
    request.body = std::move(body);
    return fw::Invoke(nullptr, std::move(request), fw::Responder(cmd, [](fw::InvokeResponse) {}));
}

// Turns a result into text so that one comparison covers both outcomes: the word "accepted" for a
// value, or the full error message.
template <class T>
std::string failure(const core::Result<T>& result) {
    return result ? "accepted" : result.error().to_string();
}

TEST(ObjectReadersTest, EnumerationsTakeTheirExactNamesOnly) {
    EXPECT_EQ(failure(read_area_select_purpose_arg(settings_call("show_area_select", {{"purpose", "video"}}), "purpose")),
              "accepted");
    EXPECT_EQ(CHECKED_VALUE(read_area_select_purpose_arg(settings_call("show_area_select", {{"purpose", "screenshot"}}), "purpose")),
              recording::AreaSelectPurposeDto::Screenshot);
    // With two possible names the message joins them with "or". With three, as for the shape
    // further down, it lists them after "one of".
    EXPECT_EQ(failure(read_area_select_purpose_arg(settings_call("show_area_select", {{"purpose", "bubble"}}), "purpose")),
              "invalid args `purpose` for command `show_area_select`: unknown variant `bubble`, expected `video` or "
              "`screenshot`");
    EXPECT_EQ(failure(read_area_select_purpose_arg(settings_call("show_area_select", {{"purpose", "Video"}}), "purpose")),
              "invalid args `purpose` for command `show_area_select`: unknown variant `Video`, expected `video` or "
              "`screenshot`");

    // Three readers take their arguments from the same call one after another, so reading one must
    // leave the others in place.
    auto layout = settings_call("set_webcam_layout", {{"layout", "left"}, {"shape", "pill"}, {"size", "large"}});
    EXPECT_EQ(CHECKED_VALUE(read_webcam_layout_arg(layout, "layout")), recording::WebcamLayoutDto::Left);
    EXPECT_EQ(CHECKED_VALUE(read_webcam_shape_arg(layout, "shape")), recording::WebcamShapeDto::Pill);
    EXPECT_EQ(CHECKED_VALUE(read_webcam_size_arg(layout, "size")), recording::WebcamSizeDto::Large);
    EXPECT_EQ(failure(read_webcam_shape_arg(settings_call("set_webcam_layout", {{"shape", "round"}}), "shape")),
              "invalid args `shape` for command `set_webcam_layout`: unknown variant `round`, expected one of "
              "`square`, `pill`, `circle`");
    // The empty braces make a null body and not an empty object. It is reported as a missing key
    // all the same.
    EXPECT_EQ(failure(read_webcam_size_arg(settings_call("update_webcam_appearance", {}), "size")),
              "invalid args `size` for command `update_webcam_appearance`: command update_webcam_appearance missing "
              "required key size");
}

TEST(ObjectReadersTest, ObjectsNameTheirMissingKeyOrExpectedType) {
    // Whole numbers and fractions are mixed on purpose: 1 and 2.5 must both be accepted as
    // coordinates.
    auto rect = read_rect_arg(
        settings_call("show_source_highlight", {{"rect", {{"x", 1}, {"y", 2.5}, {"width", 640}, {"height", 480}}}}),
        "rect");
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, (recording::SourceHighlightRectDto{1, 2.5, 640, 480}));
    // The prefix names the argument `rect`, and the end of the message names the member that is
    // missing inside it.
    EXPECT_EQ(failure(read_rect_arg(
                  settings_call("complete_area_select", {{"rect", {{"x", 1}, {"y", 2}, {"width", 3}}}}), "rect")),
              "invalid args `rect` for command `complete_area_select`: missing field `height`");

    auto source = read_capture_source_arg(settings_call("get_source_thumbnail", {{"source", {{"type", "display"}, {"id", 2}}}}),
                                          "source");
    ASSERT_TRUE(source);
    EXPECT_EQ(recording::capture_source_type(*source), "display");
    // The `type` member decides which sort of source is read, so an id alone is not enough and the
    // message asks for `type`.
    EXPECT_EQ(failure(read_capture_source_arg(settings_call("get_source_thumbnail", {{"source", {{"id", 2}}}}), "source")),
              "invalid args `source` for command `get_source_thumbnail`: missing field `type`");
}

}  // namespace
}  // namespace zolmi::commands
