/*
 * Checks how table-driven records turn JSON text into structs and back, pinning exact error texts,
 * defaults and output. Small structs stand beside accessor functions that build their field tables
 * once, and the larger tables nest the smaller ones through kind(). Text goes through decode_text
 * into a Result holding either a struct or an error, and write followed by to_text makes the
 * return trip. The order of fields in a table carries meaning: it sets the positions of the array
 * form, the order of written keys and the list in unknown-field messages.
 */
#include "core/record_decoder.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Small example records shaped like the front end's recording options, camera
// effects and recorder state, declared the way product code declares its own.

namespace zolmi::core::json {
namespace {

// The enumerators carry no spelling of their own. The tables below pair each one with its JSON
// text, so renaming an enumerator leaves the format alone, while changing a string in a table
// changes it.
enum class Tab { Display, Window, Area };
enum class Mode { Instant, Studio, Local };
enum class Scope { Public, Restricted, Private };
enum class Layout { Bubble, Left, Right, Top, Bottom };
enum class Shape { Square, Pill, Circle };
enum class Size { Small, Medium, Large };
enum class WindowCapture { Window, Area };
enum class Purpose { Video, Screenshot };
enum class Phase { Idle, Countdown, Recording, Paused, Stopping, Uploading };
enum class Background { Original, Blur, Remove };

// The table is a function-local static: it is built on the first call, and the returned reference
// stays valid afterwards. This also lets one table use another while it is being built, without
// depending on the initialisation order of globals.
const Enumeration<Tab>& tabs() {
    static const Enumeration<Tab> e{{"display", Tab::Display}, {"window", Tab::Window}, {"area", Tab::Area}};
    return e;
}
// The order of entries shows in errors: a bad spelling is answered with "expected one of
// `instant`, `studio`, `local`", in just this order, so reordering them breaks the expected texts
// below.
const Enumeration<Mode>& modes() {
    static const Enumeration<Mode> e{{"instant", Mode::Instant}, {"studio", Mode::Studio}, {"local", Mode::Local}};
    return e;
}
const Enumeration<Scope>& scopes() {
    static const Enumeration<Scope> e{
        {"public", Scope::Public}, {"restricted", Scope::Restricted}, {"private", Scope::Private}};
    return e;
}
const Enumeration<Layout>& layouts() {
    static const Enumeration<Layout> e{{"bubble", Layout::Bubble},
                                       {"left", Layout::Left},
                                       {"right", Layout::Right},
                                       {"top", Layout::Top},
                                       {"bottom", Layout::Bottom}};
    return e;
}
const Enumeration<Shape>& shapes() {
    static const Enumeration<Shape> e{{"square", Shape::Square}, {"pill", Shape::Pill}, {"circle", Shape::Circle}};
    return e;
}
const Enumeration<Size>& sizes() {
    static const Enumeration<Size> e{{"small", Size::Small}, {"medium", Size::Medium}, {"large", Size::Large}};
    return e;
}
// Shares the spellings "window" and "area" with tabs(), but maps them to a different type, so the
// two tables can't be swapped by mistake.
const Enumeration<WindowCapture>& window_captures() {
    static const Enumeration<WindowCapture> e{{"window", WindowCapture::Window}, {"area", WindowCapture::Area}};
    return e;
}
// With two entries the error text changes form: "expected `video` or `screenshot`" instead of
// "expected one of" and a list. The refusal cases use this table for that wording.
const Enumeration<Purpose>& purposes() {
    static const Enumeration<Purpose> e{{"video", Purpose::Video}, {"screenshot", Purpose::Screenshot}};
    return e;
}
const Enumeration<Phase>& phases() {
    static const Enumeration<Phase> e{{"idle", Phase::Idle},         {"countdown", Phase::Countdown},
                                      {"recording", Phase::Recording}, {"paused", Phase::Paused},
                                      {"stopping", Phase::Stopping}, {"uploading", Phase::Uploading}};
    return e;
}
const Enumeration<Background>& backgrounds() {
    static const Enumeration<Background> e{
        {"original", Background::Original}, {"blur", Background::Blur}, {"remove", Background::Remove}};
    return e;
}

// The member initialisers are the decoding defaults: a key that is absent and has no other rule
// leaves its member as set here. The defaulted comparison lets a test check the whole struct at
// once.
struct Audio {
    bool include_system_audio = true;
    bool include_mic = true;
    std::optional<std::string> mic_device_id;
    bool reduce_noise = false;
    bool operator==(const Audio&) const = default;
};
// In an object micDeviceId may be absent, but an array must reach its position. The array [false]
// supplies position 0, position 1 falls back to its default, and position 2 is then refused, which
// gives "invalid length 2" although one element was sent.
const Record<Audio>& audio_record() {
    static const auto r = Record<Audio>("AudioOptionsDto")
                              .field("includeSystemAudio", &Audio::include_system_audio, boolean())
                              .field("includeMic", &Audio::include_mic, boolean())
                              .field("micDeviceId", &Audio::mic_device_id, text(), required_in_array_form)
                              .field("reduceNoise", &Audio::reduce_noise, boolean());
    return r;
}

// On its own this struct has no height bound. Settings overrides that with 720 for a missing
// "video" key, so an absent object and an empty one decode differently.
struct Video {
    std::optional<std::uint32_t> max_height;
    WindowCapture window_capture = WindowCapture::Window;
    bool operator==(const Video&) const = default;
};
const Record<Video>& video_record() {
    static const auto r = Record<Video>("VideoOptionsDto")
                              .field("maxHeight", &Video::max_height, integer_u32(), required_in_array_form)
                              .field("windowCapture", &Video::window_capture, window_captures().kind());
    return r;
}

// The initialisers for enabled and layout matter when the whole "webcam" key is absent from the
// settings. Once the object is present, both keys must be given.
struct Webcam {
    bool enabled = false;
    Layout layout = Layout::Bubble;
    Shape shape = Shape::Square;
    Size size = Size::Medium;
    std::optional<std::string> device_id;
    bool operator==(const Webcam&) const = default;
};
// The first two fields are required in either form, while shape, size and deviceId fall back to
// the struct's values. An empty object fails on `enabled`, the first required field in table
// order.
const Record<Webcam>& webcam_record() {
    static const auto r = Record<Webcam>("WebcamCaptureDto")
                              .field("enabled", &Webcam::enabled, boolean(), required)
                              .field("layout", &Webcam::layout, layouts().kind(), required)
                              .field("shape", &Webcam::shape, shapes().kind())
                              .field("size", &Webcam::size, sizes().kind())
                              .field("deviceId", &Webcam::device_id, text());
    return r;
}

// Stands in for one variant body of a tagged capture source.
struct Camera {
    std::string device_id;
    bool operator==(const Camera&) const = default;
};
// Built with expecting(), which takes the whole phrase for error messages. The plain constructor
// takes a bare name and the messages put "struct" before it, which would read wrongly for a
// variant body.
const Record<Camera>& camera_record() {
    static const auto r = Record<Camera>::expecting("struct variant CaptureSourceDto::Camera")
                              .field("device_id", &Camera::device_id, text(), required);
    return r;
}

// Holds the other structs by value, so a default-constructed Settings already has complete nested
// defaults. It has no comparison operator, which is why the tests compare members or written text.
struct Settings {
    Tab source_tab = Tab::Display;
    std::optional<Camera> source;
    std::optional<std::string> window_app_name;
    std::optional<std::string> window_title;
    Audio audio;
    Video video{720, WindowCapture::Window};  // absent key: a height bound of 720
    Webcam webcam;
    Mode recording_mode = Mode::Instant;
    // This zero applies to a Settings built in code. When decoding, the table's default_to(3u)
    // takes precedence for an absent key, so "{}" gives 3.
    std::uint32_t countdown_seconds = 0;
    Scope share_scope = Scope::Public;
    std::vector<std::string> share_domains;
};
// Eleven fields, of which positions 1 to 3 are needed in the array form. The shortest accepted
// array therefore has four elements, and "[]" gets past position 0 by its default and fails with
// "invalid length 1". Inserting a field anywhere but at the end shifts the later positions for
// array input.
const Record<Settings>& settings_record() {
    static const auto r = Record<Settings>("RecordingSettingsDto")
                              .field("sourceTab", &Settings::source_tab, tabs().kind())
                              .field("source", &Settings::source, camera_record().kind(), required_in_array_form)
                              .field("windowAppName", &Settings::window_app_name, text(), required_in_array_form)
                              .field("windowTitle", &Settings::window_title, text(), required_in_array_form)
                              .field("audio", &Settings::audio, audio_record().kind())
                              .field("video", &Settings::video, video_record().kind())
                              .field("webcam", &Settings::webcam, webcam_record().kind())
                              .field("recordingMode", &Settings::recording_mode, modes().kind())
                              .field("countdownSeconds", &Settings::countdown_seconds, integer_u32(), default_to(3u))
                              .field("shareScope", &Settings::share_scope, scopes().kind())
                              .field("shareDomains", &Settings::share_domains, array_of(text()));
    return r;
}

// Nothing here is required in either form, so even an empty array decodes to a complete Intent.
// That sets it apart from Settings, which repeats the two share fields but refuses "[]".
struct Intent {
    std::optional<std::string> title;
    std::optional<std::string> description;
    Scope share_scope = Scope::Public;
    std::vector<std::string> share_domains;
};
const Record<Intent>& intent_record() {
    static const auto r = Record<Intent>("RecordingIntentDto")
                              .field("title", &Intent::title, text())
                              .field("description", &Intent::description, text())
                              .field("shareScope", &Intent::share_scope, scopes().kind())
                              .field("shareDomains", &Intent::share_domains, array_of(text()));
    return r;
}

// The canvas and frame are plain text, so any string is accepted for them, while background is
// limited to the spellings of its table. The colour has a fixed length of three, enforced while
// decoding.
struct Effects {
    Background background = Background::Original;
    std::string canvas;
    std::string frame;
    std::array<std::uint8_t, 3> canvas_rgb{0, 0, 0};
};
// Unlisted keys are refused here instead of skipped. The error names the accepted keys in table
// order, including the optional canvasRgb, so adding a field also changes that message.
const Record<Effects>& effects_record() {
    static const auto r = Record<Effects>("CameraEffects")
                              .deny_unknown_fields()
                              .field("background", &Effects::background, backgrounds().kind(), required)
                              .field("canvas", &Effects::canvas, text(), required)
                              .field("frame", &Effects::frame, text(), required)
                              .field("canvasRgb", &Effects::canvas_rgb, array_of_length<3>(integer_u8()));
    return r;
}

// The four numeric readings and texts that may be unknown are optionals, so "no value" stays
// distinct from zero or an empty string. Being optional also lets them be written as null.
struct State {
    Phase phase = Phase::Idle;
    std::optional<std::string> recording_id;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint64_t> bytes_written;
    std::optional<float> mic_level;
    bool mic_muted = false;
    bool mic_active = false;
    std::optional<std::string> mic_silence_warning;
};
// The array form needs every position up to the last field. With six elements given, mic_active at
// position 6 takes its default, and mic_silence_warning at position 7 stops the decode, hence
// "invalid length 7" for an array of six.
const Record<State>& state_record() {
    static const auto r = Record<State>("RecordingStateDto")
                              .field("phase", &State::phase, phases().kind(), required)
                              .field("recording_id", &State::recording_id, text(), required_in_array_form)
                              .field("elapsed_ms", &State::elapsed_ms, integer_u64(), required_in_array_form)
                              .field("bytes_written", &State::bytes_written, integer_u64(), required_in_array_form)
                              .field("mic_level", &State::mic_level, number_f32(), required_in_array_form)
                              .field("mic_muted", &State::mic_muted, boolean(), required)
                              .field("mic_active", &State::mic_active, boolean())
                              .field("mic_silence_warning", &State::mic_silence_warning, text(), required_in_array_form);
    return r;
}

// The contents field embeds an arbitrary JSON value. Since it is optional, a JSON null becomes an
// empty optional and not a stored null value.
struct Companion {
    std::filesystem::path path;
    std::optional<Value> contents;
};
const Record<Companion>& companion_record() {
    static const auto r = Record<Companion>("Companion")
                              .field("path", &Companion::path, path(), required)
                              .field("contents", &Companion::contents, any_value());
    return r;
}

struct Moment {
    std::uint64_t timestamp_ms = 0;
    std::string reason;
    std::optional<std::uint64_t> frame_at_ms;
    std::optional<double> x;
};
// The last two fields are marked omit_when_absent: an empty optional leaves no key at all in the
// output, where the other tables write null. Reading still accepts an explicit null for them.
const Record<Moment>& moment_record() {
    static const auto r = Record<Moment>("Moment")
                              .deny_unknown_fields()
                              .field("timestamp_ms", &Moment::timestamp_ms, integer_u64(), required)
                              .field("reason", &Moment::reason, text(), required)
                              .field("frame_at_ms", &Moment::frame_at_ms, integer_u64(), omit_when_absent)
                              .field("x", &Moment::x, number(), omit_when_absent);
    return r;
}

// Runs text through the parser and then the enumeration alone, with no record around it. A parse
// error is returned in the same form as a decode error, and success yields a marker text that no
// expected error equals, so an unexpected success shows up as a mismatch.
template <class E>
std::string enum_error_of(const Enumeration<E>& e, const char* text) {
    Result<Value> value = parse(text);
    if (!value) return value.error().to_string();
    Result<E> out = e.decode(*value);
    return out ? "<decoded>" : out.error().to_string();
}

// The record counterpart of enum_error_of. It uses decode_text, so failures of syntax, keys and
// values all arrive through the same error and can sit in one table of cases.
template <class T>
std::string error_of(const Record<T>& record, const char* text) {
    Result<T> out = record.decode_text(text);
    return out ? "<decoded>" : out.error().to_string();
}

// The wording separates two kinds of refusal: "invalid type" for the wrong sort of value, such as
// 2.5 for a u32, and "invalid value" for the right sort out of range, such as -1 or 4294967296,
// one above the largest u32. A whole number written as 2.0 or 1e3 still counts as floating point
// and is refused for an integer field.
TEST(RecordDecoder, RefusesWithTheExactTexts) {
    struct Case {
        const char* what;
        std::string error;
        std::string expected;
    };
    // Some rows pin the order of checks. {"layout": 3} lacks `enabled` too, but the type error
    // wins, because missing keys are looked for after the present ones are decoded. An array that
    // is too long reports its full length, 12 for 11 fields. In the last row the object ends at
    // column 34, a space follows, and the stray x is at column 36, counting from 1.
    const Case cases[] = {
        // Types of the whole value and of fields.
        {"string as record", error_of(settings_record(), R"("abc")"),
         R"(invalid type: string "abc", expected struct RecordingSettingsDto)"},
        {"number as record", error_of(audio_record(), "5"), "invalid type: integer `5`, expected struct AudioOptionsDto"},
        {"null as record", error_of(settings_record(), "null"), "invalid type: null, expected struct RecordingSettingsDto"},
        {"fraction for integer", error_of(settings_record(), R"({"countdownSeconds": 2.5})"),
         "invalid type: floating point `2.5`, expected u32"},
        {"whole float for integer", error_of(moment_record(), R"({"timestamp_ms": 2.0, "reason": "r"})"),
         "invalid type: floating point `2.0`, expected u64"},
        {"exponent for integer", error_of(moment_record(), R"({"timestamp_ms": 1e3, "reason": "r"})"),
         "invalid type: floating point `1000.0`, expected u64"},
        {"negative integer", error_of(settings_record(), R"({"countdownSeconds": -1})"),
         "invalid value: integer `-1`, expected u32"},
        {"integer above range", error_of(settings_record(), R"({"countdownSeconds": 4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"null where not allowed", error_of(settings_record(), R"({"countdownSeconds": null})"),
         "invalid type: null, expected u32"},
        {"boolean as text", error_of(audio_record(), R"({"micDeviceId": true})"),
         "invalid type: boolean `true`, expected a string"},
        {"text as boolean", error_of(audio_record(), R"({"includeMic": "yes \"no\"\n"})"),
         R"(invalid type: string "yes \"no\"\n", expected a boolean)"},
        {"map as sequence", error_of(settings_record(), R"({"shareDomains": {}})"),
         "invalid type: map, expected a sequence"},
        {"bad element", error_of(settings_record(), R"({"shareDomains": ["a", 5]})"),
         "invalid type: integer `5`, expected a string"},
        {"sequence as number", error_of(moment_record(), R"({"timestamp_ms": 1, "reason": "r", "x": []})"),
         "invalid type: sequence, expected f64"},
        {"nested null record", error_of(settings_record(), R"({"audio": null})"),
         "invalid type: null, expected struct AudioOptionsDto"},
        {"number as path", error_of(companion_record(), R"({"path": 1})"), "invalid type: integer `1`, expected path string"},
        // Keys.
        {"missing nested key", error_of(settings_record(), R"({"webcam": {"enabled": true}})"),
         "missing field `layout`"},
        {"empty nested object", error_of(settings_record(), R"({"webcam": {}})"), "missing field `enabled`"},
        {"missing key of a variant", error_of(settings_record(), R"({"source": {"id": 2}})"),
         "missing field `device_id`"},
        {"type error before missing key", error_of(webcam_record(), R"({"layout": 3})"),
         "invalid type: integer `3`, expected string or map"},
        {"repeated key", error_of(settings_record(), R"({"sourceTab": "display", "sourceTab": "window"})"),
         "duplicate field `sourceTab`"},
        {"refused key", error_of(effects_record(), R"({"background": "blur", "canvas": "ink", "frame": "none", "shadow": true})"),
         "unknown field `shadow`, expected one of `background`, `canvas`, `frame`, `canvasRgb`"},
        {"refused moment key", error_of(moment_record(), R"({"timestamp_ms": 1, "reason": "r", "y": 0})"),
         "unknown field `y`, expected one of `timestamp_ms`, `reason`, `frame_at_ms`, `x`"},
        {"missing required", error_of(effects_record(), R"({"background": "blur", "canvas": "ink"})"),
         "missing field `frame`"},
        // Enumerations.
        {"spelling is case-sensitive", error_of(settings_record(), R"({"recordingMode": "Studio"})"),
         "unknown variant `Studio`, expected one of `instant`, `studio`, `local`"},
        {"two spellings", enum_error_of(purposes(), R"("bubble")"),
         "unknown variant `bubble`, expected `video` or `screenshot`"},
        {"refused spelling", error_of(effects_record(), R"({"background": "Blur", "canvas": "ink", "frame": "none"})"),
         "unknown variant `Blur`, expected one of `original`, `blur`, `remove`"},
        {"null spelling", error_of(settings_record(), R"({"shareScope": null})"),
         "invalid type: null, expected string or map"},
        {"number as spelling", enum_error_of(modes(), "5"), "invalid type: integer `5`, expected string or map"},
        {"object without keys", enum_error_of(modes(), "{}"), "invalid value: map, expected map with a single key"},
        {"object with two keys", enum_error_of(modes(), R"({"studio": null, "local": null})"),
         "invalid value: map, expected map with a single key"},
        {"object with unknown key", enum_error_of(modes(), R"({"Studio": null})"),
         "unknown variant `Studio`, expected one of `instant`, `studio`, `local`"},
        {"object with content", enum_error_of(modes(), R"({"studio": 1})"), "invalid type: integer `1`, expected unit"},
        // Array form.
        {"empty array", error_of(settings_record(), "[]"),
         "invalid length 1, expected struct RecordingSettingsDto with 11 elements"},
        {"array too long", error_of(settings_record(), R"(["window", null, null, null, {}, {}, {"enabled": false, "layout": "left"}, "instant", 3, "public", [], 0])"),
         "invalid length 12, expected fewer elements in array"},
        {"short audio array", error_of(audio_record(), "[false]"),
         "invalid length 2, expected struct AudioOptionsDto with 4 elements"},
        {"short state array", error_of(state_record(), R"(["idle", null, null, null, null, false])"),
         "invalid length 7, expected struct RecordingStateDto with 8 elements"},
        {"one-element variant", error_of(camera_record(), "[]"),
         "invalid length 0, expected struct variant CaptureSourceDto::Camera with 1 element"},
        {"element type", error_of(audio_record(), R"([false, "x"])"), R"(invalid type: string "x", expected a boolean)"},
        // Fixed-length arrays.
        {"short colour", error_of(effects_record(), R"({"background": "blur", "canvas": "ink", "frame": "none", "canvasRgb": [255, 128]})"),
         "invalid length 2, expected an array of length 3"},
        {"long colour", error_of(effects_record(), R"({"background": "blur", "canvas": "ink", "frame": "none", "canvasRgb": [255, 128, 0, 0]})"),
         "invalid length 4, expected fewer elements in array"},
        {"colour above range", error_of(effects_record(), R"({"background": "blur", "canvas": "ink", "frame": "none", "canvasRgb": [256, 0, 0]})"),
         "invalid value: integer `256`, expected u8"},
        {"null colour", error_of(effects_record(), R"({"background": "blur", "canvas": "ink", "frame": "none", "canvasRgb": null})"),
         "invalid type: null, expected an array of length 3"},
        // Text-level failures come from the strict parser.
        {"missing state key", error_of(state_record(), R"({"phase": "recording"})"), "missing field `mic_muted`"},
        {"missing phase", error_of(state_record(), R"({"mic_muted": false})"), "missing field `phase`"},
        {"text after the value", error_of(state_record(), R"({"phase":"idle","mic_muted":false} x)"),
         "trailing characters at line 1 column 36"},
    };
    // The errors were all computed while the table was built. EXPECT_EQ carries on after a
    // mismatch, so one run reports every wrong text, each labelled with its case name.
    for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

// Narrowing an out-of-range double to float would give infinity or undefined behaviour, so the
// decoder must check the range first. -3.5e38 lies just below the lowest float, about -3.4028e38,
// and covers the negative side.
TEST(RecordDecoder, FloatsBeyondTheF32RangeAreRefusedNotNarrowed) {
    for (const char* text : {R"({"mic_level": 1e300})", R"({"mic_level": -3.5e38})"}) {
        const std::string error = error_of(state_record(), text);
        // Only the start and end of the message are compared, leaving out how the digits of such
        // large numbers are printed.
        EXPECT_TRUE(error.starts_with("invalid value: floating point `")) << error;
        EXPECT_TRUE(error.ends_with("`, expected f32")) << error;
    }
    // The largest float still reads.
    const std::string at_limit = error_of(state_record(), R"({"mic_level": 3.4028234663852886e38})");
    // The text has no phase, so decoding still fails, but with the missing-field error. Reaching
    // that error proves that mic_level was accepted, since value errors are reported before
    // missing keys.
    EXPECT_EQ(at_limit, "missing field `phase`");
}

// Covers the three sources of a default: a member initialiser, an explicit default_to in the
// table, and the initialiser of a nested struct inside its parent.
TEST(RecordDecoder, AbsentKeysTakeTheirDefaults) {
    Result<Settings> s = settings_record().decode_text("{}");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->source_tab, Tab::Display);
    EXPECT_EQ(s->source, std::nullopt);
    EXPECT_EQ(s->window_app_name, std::nullopt);
    EXPECT_EQ(s->window_title, std::nullopt);
    EXPECT_EQ(s->audio, (Audio{true, true, std::nullopt, false}));
    EXPECT_EQ(s->video, (Video{720, WindowCapture::Window}));
    // Although webcam_record requires enabled and layout, an absent "webcam" key is fine: the
    // nested table is not consulted, and the parent's ready-made Webcam stays.
    EXPECT_EQ(s->webcam, (Webcam{false, Layout::Bubble, Shape::Square, Size::Medium, std::nullopt}));
    EXPECT_EQ(s->recording_mode, Mode::Instant);
    // Comes from default_to(3u) in the table; the member initialiser would have given 0.
    EXPECT_EQ(s->countdown_seconds, 3u);
    EXPECT_EQ(s->share_scope, Scope::Public);
    EXPECT_TRUE(s->share_domains.empty());

    // A present object is decoded by its own table: no height bound.
    Result<Settings> empty_video = settings_record().decode_text(R"({"video": {}})");
    ASSERT_TRUE(empty_video);
    EXPECT_EQ(empty_video->video, (Video{std::nullopt, WindowCapture::Window}));

    // Gives just the two required keys, so shape, size and device_id show the defaults used inside
    // a present object.
    Result<Settings> webcam = settings_record().decode_text(R"({"webcam": {"enabled": true, "layout": "left"}})");
    ASSERT_TRUE(webcam);
    EXPECT_EQ(webcam->webcam, (Webcam{true, Layout::Left, Shape::Square, Size::Medium, std::nullopt}));
}

// Null is a value for an optional and an error elsewhere, as the refusal cases show for
// countdownSeconds. Skipping must cope with nested content too, here an array holding an object.
TEST(RecordDecoder, AcceptsNullOnlyForOptionalsAndSkipsUnlistedKeys) {
    // An enumeration can also be written as an object with a single key and a null content, so
    // {"studio": null} equals "studio". The source object carries two unlisted keys, showing that
    // skipping works inside nested records. The countdown is the largest u32, the neighbour of the
    // refused 4294967296.
    Result<Settings> s = settings_record().decode_text(
        R"({"windowTitle": null, "windowAppName": "Editor", "somethingNew": [1, {"x": 2}], "recordingMode": {"studio": null},
            "source": {"device_id": "cam-1", "type": "camera", "extra": true}, "countdownSeconds": 4294967295})");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->window_title, std::nullopt);
    EXPECT_EQ(s->window_app_name, "Editor");
    EXPECT_EQ(s->recording_mode, Mode::Studio);
    EXPECT_EQ(s->source, (Camera{"cam-1"}));
    EXPECT_EQ(s->countdown_seconds, 4294967295u);

    // The timestamp is the largest u64, which a double can't hold exactly, so this fails if
    // integers pass through floating point on the way.
    Result<Moment> m = moment_record().decode_text(R"({"timestamp_ms": 18446744073709551615, "reason": "r", "frame_at_ms": null, "x": 1})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->timestamp_ms, 18446744073709551615u);
    EXPECT_EQ(m->frame_at_ms, std::nullopt);
    // An integer is accepted for a floating-point field, though the reverse is refused.
    EXPECT_EQ(m->x, 1.0);
}

// Missing elements at the end are filled by the same rules as absent keys, as long as no position
// that needs an element is among them.
TEST(RecordDecoder, ArrayFormFillsTrailingDefaults) {
    // Four elements is the minimum for this table: position 0 plus the three nulls for the fields
    // that the array form demands. The remaining seven fields take their defaults.
    Result<Settings> s = settings_record().decode_text(R"(["window", null, null, null])");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->source_tab, Tab::Window);
    EXPECT_EQ(s->video, (Video{720, WindowCapture::Window}));
    EXPECT_EQ(s->countdown_seconds, 3u);

    Result<Intent> intent = intent_record().decode_text("[]");
    ASSERT_TRUE(intent) << intent.error().to_string();
    EXPECT_EQ(intent->title, std::nullopt);
    EXPECT_EQ(intent->share_scope, Scope::Public);

    // The null at position 2 satisfies micDeviceId, after which reduceNoise may be left out.
    Result<Audio> audio = audio_record().decode_text("[false, true, null]");
    ASSERT_TRUE(audio) << audio.error().to_string();
    EXPECT_EQ(*audio, (Audio{false, true, std::nullopt, false}));

    // All eight positions are given. The true at position 6 differs from the default of
    // mic_active, so the check shows that elements land on the right field.
    Result<State> state = state_record().decode_text(R"(["idle", null, null, null, null, false, true, null])");
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_TRUE(state->mic_active);

    // Refusing unknown keys doesn't rule out the array form. The colour is itself an array nested
    // at the last position.
    Result<Effects> effects = effects_record().decode_text(R"(["remove", "custom", "coral", [10, 20, 30]])");
    ASSERT_TRUE(effects) << effects.error().to_string();
    EXPECT_EQ(effects->background, Background::Remove);
    EXPECT_EQ(effects->canvas_rgb, (std::array<std::uint8_t, 3>{10, 20, 30}));
}

// Output is compared as text, since a struct comparison would miss a change in key order, spelling
// or null handling.
TEST(RecordDecoder, WritesEveryFieldInTableOrderAndReadsItBack) {
    Result<Settings> s = settings_record().decode_text("{}");
    ASSERT_TRUE(s);
    const std::string text = to_text(settings_record().write(*s));
    // Empty optionals are written as null, so each field of the table appears. The defaults filled
    // in on reading, such as the height of 720 and the countdown of 3, come out as ordinary
    // values.
    EXPECT_EQ(text,
              R"({"sourceTab":"display","source":null,"windowAppName":null,"windowTitle":null,)"
              R"("audio":{"includeSystemAudio":true,"includeMic":true,"micDeviceId":null,"reduceNoise":false},)"
              R"("video":{"maxHeight":720,"windowCapture":"window"},)"
              R"("webcam":{"enabled":false,"layout":"bubble","shape":"square","size":"medium","deviceId":null},)"
              R"("recordingMode":"instant","countdownSeconds":3,"shareScope":"public","shareDomains":[]})");
    Result<Settings> again = settings_record().decode_text(text);
    ASSERT_TRUE(again);
    // Writing the re-read settings must give the same text. This stands in for comparing the
    // structs, for which Settings has no operator.
    EXPECT_EQ(to_text(settings_record().write(*again)), text);

    State state;
    state.phase = Phase::Recording;
    state.elapsed_ms = 18446744073709551615u;
    // The float nearest 0.1 becomes about 0.10000000149 when widened to double. The expected text
    // is 0.1, so the writer has to use the shortest form for a float.
    state.mic_level = 0.1f;
    EXPECT_EQ(to_text(state_record().write(state)),
              R"({"phase":"recording","recording_id":null,"elapsed_ms":18446744073709551615,"bytes_written":null,)"
              R"("mic_level":0.1,"mic_muted":false,"mic_active":false,"mic_silence_warning":null})");

    Effects effects{Background::Blur, "ink", "none", {255, 128, 0}};
    EXPECT_EQ(to_text(effects_record().write(effects)),
              R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":[255,128,0]})");
}

// The first moment has neither optional and the second has both, so one list shows the keys left
// out and written.
TEST(RecordDecoder, OmitsOnlyTheFieldsMarkedSo) {
    std::vector<Moment> moments{{1000, "a", std::nullopt, std::nullopt}, {3000, "b", 3500, 1.0}};
    // An OrderedValue keeps keys in the order they were added, which preserves the table order
    // inside each element of the list.
    OrderedValue list = OrderedValue::array();
    for (const Moment& m : moments) list.push_back(moment_record().write(m));
    // Pins the pretty layout as well: two spaces per level, no trailing newline, and a double that
    // stays recognisable as one, with x written as 1.0 and not 1.
    EXPECT_EQ(to_pretty_text(list),
              "[\n"
              "  {\n"
              "    \"timestamp_ms\": 1000,\n"
              "    \"reason\": \"a\"\n"
              "  },\n"
              "  {\n"
              "    \"timestamp_ms\": 3000,\n"
              "    \"reason\": \"b\",\n"
              "    \"frame_at_ms\": 3500,\n"
              "    \"x\": 1.0\n"
              "  }\n"
              "]");
}

// Two orders meet in one text. The record's own keys follow the table, path before contents, while
// the embedded object is written sorted, so z before a on input becomes a before z on output.
TEST(RecordDecoder, EmbeddedDocumentsKeepSortedKeysInsideARecord) {
    Result<Companion> c = companion_record().decode_text(R"({"path": "a.json", "contents": {"z": 1, "a": [2.0]}})");
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(to_text(companion_record().write(*c)), R"({"path":"a.json","contents":{"a":[2.0],"z":1}})");
    Result<Companion> none = companion_record().decode_text(R"({"path": "a.json", "contents": null})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->contents, std::nullopt);
    // The contents field isn't marked omit_when_absent, so the emptied optional is written as null
    // and the input text comes back unchanged.
    EXPECT_EQ(to_text(companion_record().write(*none)), R"({"path":"a.json","contents":null})");
}

TEST(RecordDecoder, DecodesGenericValuesInKeyOrder) {
    // A parsed value holds its keys sorted, so of two bad keys the one that
    // sorts first is reported.
    Value value = {{"reduceNoise", "x"}, {"includeMic", 1}};
    // Calls decode on a value that already exists, skipping the text stage. With decode_text the
    // keys would be met in the order of the text.
    Result<Audio> audio = audio_record().decode(value);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().to_string(), "invalid type: integer `1`, expected a boolean");
    // A value built in code with a signed but non-negative integer counts as
    // an integer in range.
    Result<Video> video = video_record().decode(Value{{"maxHeight", static_cast<int>(1080)}});
    ASSERT_TRUE(video);
    EXPECT_EQ(video->max_height, 1080u);
}

// These descriptions form the middle of the "invalid type" and "invalid value" messages. Floats
// are spelled out without an exponent and keep a fraction, so 1e21 ends in ".0" and can't be
// mistaken for an integer.
TEST(RecordDecoder, DescribesFoundValues) {
    EXPECT_EQ(describe_value(Value(1e21)), "floating point `1000000000000000000000.0`");
    EXPECT_EQ(describe_value(Value(1e-7)), "floating point `0.0000001`");
    EXPECT_EQ(describe_value(Value(-0.5)), "floating point `-0.5`");
    EXPECT_EQ(describe_value(Value(false)), "boolean `false`");
    EXPECT_EQ(describe_value(Value(-3)), "integer `-3`");
    EXPECT_EQ(describe_value(Value("tab\there\x01")), R"(string "tab\there\u{1}")");
}

}  // namespace
}  // namespace zolmi::core::json
