/*
 * Checks how command handlers read arguments from a call's payload and how they get values
 * injected by the application. Each table row becomes a call, passes through the reader its kind
 * names, and is flattened to one string, so accepted values and exact failure texts are compared
 * the same way. Payload tests need no application behind the call; the injection test builds one,
 * because state and windows are looked up there.
 */
#include "commands/arguments.hpp"

#include <gtest/gtest.h>

#include "commands/answers.hpp"

namespace zolmi::commands {
namespace {

// The application pointer is null, so a call made here suits only readers that stay with the
// payload and the command name. The responder drops its answer, as these tests look at the
// reader's result instead. `cmd` is copied into the request because the responder needs it too.
fw::Invoke make_call(std::string cmd, std::variant<nlohmann::json, fw::RawBody> body) {
    fw::InvokeRequest request;
    request.cmd = cmd;
    request.body = std::move(body);
    return fw::Invoke(nullptr, std::move(request), fw::Responder(cmd, [](fw::InvokeResponse) {}));
}

// The answer a read gives: the value as JSON, or the failure text.
template <class T>
std::string outcome(const core::Result<T>& result) {
    // The prefix keeps a failure apart from a value: a text value is dumped with its quotes, so it
    // cannot begin with a bare "error: ".
    if (!result) return "error: " + result.error().to_string();
    // An empty optional is dumped as null, the same string a JSON null argument gives.
    return to_answer_json(*result).dump();
}

struct Case {
    std::string command;
    nlohmann::json payload;
    std::string key;
    // Picks the reader in read_with, and must match one of the names there exactly.
    std::string kind;
    std::string expected;
};

// A kind that is not listed yields "unknown kind", so a mistyped row fails its comparison instead
// of passing unnoticed.
std::string read_with(const Case& c) {
    auto call = make_call(c.command, c.payload);
    if (c.kind == "count") return outcome(read_arg(call, c.key, args::count()));
    if (c.kind == "small count") return outcome(read_arg(call, c.key, args::small_count()));
    if (c.kind == "number") return outcome(read_arg(call, c.key, args::number()));
    if (c.kind == "flag") return outcome(read_arg(call, c.key, args::flag()));
    if (c.kind == "text") return outcome(read_arg(call, c.key, args::text()));
    if (c.kind == "path") return outcome(read_arg(call, c.key, args::path()));
    if (c.kind == "json") return outcome(read_arg(call, c.key, args::json_value()));
    if (c.kind == "bytes") return outcome(read_arg(call, c.key, args::bytes()));
    // The optional forms use the same kinds as the required ones; only the treatment of an absent
    // or null member differs. A present value of the wrong type still fails.
    if (c.kind == "optional text") return outcome(read_optional_arg(call, c.key, args::text()));
    if (c.kind == "optional small count") return outcome(read_optional_arg(call, c.key, args::small_count()));
    return "unknown kind";
}

TEST(ArgumentsTest, KindsAcceptTheirJsonAndRejectWithTheInvalidArgsText) {
    // The wording depends on what is wrong. A JSON value of another type gives "invalid type", so
    // 3.0 is refused as a count although it is whole, while an integer out of range gives "invalid
    // value", as with -3, 256 for a byte, or 4294967296, one past the largest u32. In the
    // payloads, nested braces whose elements are all pairs starting with a string become an
    // object; the row that needs an array in its place says so with json::array.
    const std::vector<Case> cases = {
        // count: non-negative integers only
        {"delete_clipboard_entry", {{"id", 3}}, "id", "count", "3"},
        {"delete_clipboard_entry", {{"id", 18446744073709551615ull}}, "id", "count", "18446744073709551615"},
        {"delete_clipboard_entry", {{"id", 3.0}}, "id", "count",
         "error: invalid args `id` for command `delete_clipboard_entry`: invalid type: floating point `3.0`, expected u64"},
        {"delete_clipboard_entry", {{"id", -3}}, "id", "count",
         "error: invalid args `id` for command `delete_clipboard_entry`: invalid value: integer `-3`, expected u64"},
        {"delete_clipboard_entry", {{"id", "3"}}, "id", "count",
         "error: invalid args `id` for command `delete_clipboard_entry`: invalid type: string \"3\", expected u64"},
        // small count: up to 2^32-1
        {"stage_screenshot_scene", {{"id", 4294967295ull}}, "id", "small count", "4294967295"},
        {"complete_window_picker", {{"id", 4294967296ull}}, "id", "small count",
         "error: invalid args `id` for command `complete_window_picker`: invalid value: integer `4294967296`, "
         "expected u32"},
        // number: any JSON number as a float
        {"set_popover_height", {{"height", 600}}, "height", "number", "600.0"},
        {"set_popover_height", {{"height", -2.5}}, "height", "number", "-2.5"},
        {"set_annotation_width", {{"width", "6"}}, "width", "number",
         "error: invalid args `width` for command `set_annotation_width`: invalid type: string \"6\", expected f64"},
        // flag
        {"set_mic_muted", {{"muted", true}}, "muted", "flag", "true"},
        {"set_mic_muted", {{"muted", "true"}}, "muted", "flag",
         "error: invalid args `muted` for command `set_mic_muted`: invalid type: string \"true\", expected a boolean"},
        // a required argument must be present and not null
        {"set_mic_muted", nlohmann::json::object(), "muted", "flag",
         "error: invalid args `muted` for command `set_mic_muted`: command set_mic_muted missing required key muted"},
        {"set_mic_muted", {{"muted", nullptr}}, "muted", "flag",
         "error: invalid args `muted` for command `set_mic_muted`: invalid type: null, expected a boolean"},
        // a payload that is not an object has no members
        {"set_mic_muted", nlohmann::json::array({true}), "muted", "flag",
         "error: invalid args `muted` for command `set_mic_muted`: command set_mic_muted missing required key muted"},
        // text is taken whole; path as given
        {"mark_feature_tried", {{"feature", "  notes "}}, "feature", "text", "\"  notes \""},
        {"reveal_local_recording_file", {{"path", "C:/a b/c.mp4"}}, "path", "path", "\"C:/a b/c.mp4\""},
        // any JSON value passes unchanged
        {"save_native_studio_project", {{"project", {{"a", {1, nullptr}}}}}, "project", "json",
         "{\"a\":[1,null]}"},
        {"save_native_studio_project", {{"project", nullptr}}, "project", "json", "null"},
        {"save_native_studio_project", {{"publicId", "x"}}, "project", "json",
         "error: invalid args `project` for command `save_native_studio_project`: command save_native_studio_project "
         "missing required key project"},
        // bytes
        {"import_camera_background", {{"bytes", {0, 137, 255}}}, "bytes", "bytes", "[0,137,255]"},
        {"import_camera_background", {{"bytes", {0, 256}}}, "bytes", "bytes",
         "error: invalid args `bytes` for command `import_camera_background`: invalid value: integer `256`, "
         "expected u8"},
        // optional: absent or null give none
        {"start_mic_monitor", nlohmann::json::object(), "deviceId", "optional text", "null"},
        {"start_mic_monitor", {{"deviceId", nullptr}}, "deviceId", "optional text", "null"},
        {"start_mic_monitor", {{"deviceId", "mic-1"}}, "deviceId", "optional text", "\"mic-1\""},
        {"start_mic_monitor", {{"deviceId", 5}}, "deviceId", "optional text",
         "error: invalid args `deviceId` for command `start_mic_monitor`: invalid type: integer `5`, expected a "
         "string"},
        {"complete_window_picker", nlohmann::json::object(), "id", "optional small count", "null"},
        // members nobody asks for, and members named like injected values, change nothing
        {"set_mic_muted", {{"muted", false}, {"app", 1}, {"rec", "x"}, {"extra", {1}}}, "muted", "flag", "false"},
    };
    // EXPECT lets the remaining rows run after a mismatch. The payload is printed because several
    // rows share a command.
    for (const Case& c : cases) EXPECT_EQ(read_with(c), c.expected) << c.command << " " << c.payload.dump();
}

TEST(ArgumentsTest, ARawBytePayloadFailsEveryArgumentOptionalOnesToo) {
    // The body is raw bytes instead of JSON, so there are no members to look a key up in.
    auto call = make_call("finish_screenshot", fw::RawBody{{1, 2}, {}});
    const std::string expected =
        "invalid args `upload` for command `finish_screenshot`: command finish_screenshot expected a value for key "
        "upload but the IPC call used a bytes payload";
    auto required = read_arg(call, "upload", args::flag());
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().to_string(), expected);
    // An optional read could have taken the missing member for an absent one and returned none. It
    // must fail with the same text, so that a caller sending bytes learns of it.
    auto optional = read_optional_arg(call, "upload", args::flag());
    ASSERT_FALSE(optional);
    EXPECT_EQ(optional.error().to_string(), expected);
}

// State is found by its type, so two distinct empty types are enough: one handed to the builder,
// the other never.
struct Registered {};
struct NeverRegistered {};

TEST(ArgumentsTest, InjectedValuesComeFromTheAppNotThePayload) {
    fw::Builder builder;
    builder.manage(std::make_shared<Registered>());
    auto app = builder.build(fw::Context{});
    ASSERT_TRUE(app);
    fw::InvokeRequest request;
    request.cmd = "get_recording_state";
    // These members bear the names of injected values on purpose: neither may stand in for the
    // state or the window asked for below.
    request.body = nlohmann::json{{"rec", 1}, {"window", "main"}};
    // No window with this label has been built, so the window lookup further down has to fail.
    request.window_label = "no-such-window";
    // Unlike make_call, this passes the built application, which the injected lookups search.
    fw::Invoke call(app->handle().internal(), request, fw::Responder(request.cmd, [](fw::InvokeResponse) {}));

    auto state = injected_state<Registered>(call, "state");
    ASSERT_TRUE(state);
    // Compares addresses: the handler gets the very object the application manages, not a copy.
    EXPECT_EQ(state->get(), app->handle().try_state<Registered>().get());
    // The second argument only names the parameter in the failure text. The payload does hold a
    // "rec", yet the lookup still fails because nothing of this type was registered.
    auto missing = injected_state<NeverRegistered>(call, "rec");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "state `rec` of command `get_recording_state` was never registered");
    auto window = injected_window(call);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().to_string(),
              "command get_recording_state needs the calling window, but its web view has none");
}

}  // namespace
}  // namespace zolmi::commands
