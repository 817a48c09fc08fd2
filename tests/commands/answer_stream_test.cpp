// The studio record answered member by member (and the list of records
// element by element) through the bridge in-process: the line equals the
// one the record's whole value gives, byte for byte, whatever its companions
// hold; a caller that takes no streamed answer gets the whole value.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/answers.hpp"
#include "core/json.hpp"
#include "core/json_partial.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/bridge.hpp"
#include "recording/recording_records.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::commands {
namespace {

using core::json::OrderedValue;
using core::json::Value;
using recording::StudioRecordingDto;

// A companion's text: keys out of byte order, escapes, nesting.
constexpr const char* kDocument =
    R"({"zeta":[1,2.5,{"b":null,"a":"q\"uote"}],"alpha":{"line":"a\nb","empty":[]},"n":-3})";

StudioRecordingDto bare_record() {
    StudioRecordingDto record;
    record.recording_id = "rec \"one\"";
    record.public_id = "local-rec";
    record.local_file_path = "/data/recordings/rec.mp4";
    record.bytes = 18446744073709551615ULL;
    record.duration_ms = 3'600'000;
    return record;
}

// Every companion set, each held another way the readers give: the whole
// document as its text, a document read in part (some members built, the
// rest as text), a built document, and a scalar.
StudioRecordingDto record_with_companions() {
    StudioRecordingDto record = bare_record();
    record.share_url = "https://zolmi.test/s/rem";
    record.cursor_path = "/data/recordings/rec.cursor.json";
    record.cursor_json = test::checked(core::json::parse_as_text(kDocument), "the cursor text");
    core::json::Shape shape{.members = {{"alpha", {.whole = true}}}};
    record.oblaro_json = test::checked(core::json::parse_shaped(kDocument, shape), "the oblaro document");
    record.project_json = test::checked(core::json::parse(kDocument), "the project document");
    record.zoom_json = Value(2.5);
    record.webcam = recording::WebcamCaptureDto{};
    record.audio = recording::AudioOptionsDto{};
    return record;
}

std::vector<StudioRecordingDto> records() { return {bare_record(), record_with_companions()}; }

// "whole" answers a record's value; "stream" the same record member by
// member; "list_whole" and "list_stream" the list of both records; "none"
// streams an absent record. "which" picks the record.
bool answer_records(fw::Invoke& call) {
    const std::size_t which = call.payload().value("which", 0);
    const std::string& cmd = call.command();
    if (cmd == "whole") {
        answer_value(call, records()[which]);
    } else if (cmd == "stream") {
        answer_record_stream(call.responder(), std::optional(records()[which]));
    } else if (cmd == "none") {
        answer_record_stream(call.responder(), std::optional<StudioRecordingDto>());
    } else if (cmd == "list_whole") {
        answer_value(call, records());
    } else if (cmd == "list_stream") {
        auto list = std::make_shared<std::vector<StudioRecordingDto>>(records());
        answer_array_stream(call.responder(), [list, next = std::size_t{0}]() mutable -> std::optional<StudioRecordingDto> {
            if (next == list->size()) return std::nullopt;
            return std::move((*list)[next++]);
        });
    } else {
        return false;
    }
    return true;
}

std::string call_line(int id, const std::string& cmd, std::size_t which = 0) {
    return nlohmann::json{{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", {{"which", which}}}}.dump() + "\n";
}

// The lines the bridge writes for `input`, once its end has quit the program
// (its streamed answers spooled in a cache folder of its own).
std::string run_bridge(const std::string& input) {
    const zolmi::test::TempDir cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    auto app = fw::Builder().invoke_handler(answer_records).build(fw::test::test_context());
    if (!app) return "the app was not built: " + app.error().to_string();
    fw::test::LoopThread loop(std::move(*app));
    std::istringstream in(input);
    fw::test::SharedOutput output;
    std::ostream out(&output);
    fw::StdioBridge bridge(loop.handle(), in, out);
    bridge.start();
    loop.handle().set_event_observer(nullptr);
    bridge.open_input();
    loop.join();
    return output.text();
}

TEST(StreamedRecordAnswers, TheLineIsTheWholeRecordsLineByteForByte) {
    for (std::size_t which : {0, 1}) {
        SCOPED_TRACE(which);
        const std::string whole = run_bridge(call_line(4, "whole", which));
        ASSERT_TRUE(whole.starts_with(R"({"id":4,"ok":{"recording_id":"rec \"one\"","public_id":)")) << whole;
        EXPECT_EQ(run_bridge(call_line(4, "stream", which)), whole);
    }
    // The companions are in it as the writer gives them, in the record's key order.
    const std::string with = run_bridge(call_line(4, "whole", 1));
    const std::string sorted = core::json::to_text(test::checked(core::json::parse(kDocument), "the document"));
    EXPECT_NE(with.find(R"(,"cursor_json":)" + sorted + R"(,"zoom_json":2.5,"project_json":)" + sorted +
                        R"(,"oblaro_json":)" + sorted + R"(,"webcam":{)"),
              std::string::npos)
        << with;
    EXPECT_EQ(run_bridge(call_line(5, "none")), "{\"id\":5,\"ok\":null}\n");
    EXPECT_EQ(run_bridge(call_line(6, "list_stream")), run_bridge(call_line(6, "list_whole")));
}

TEST(StreamedRecordAnswers, ACallerThatTakesNoStreamGetsTheRecordsValue) {
    auto app = fw::Builder().invoke_handler(answer_records).build(fw::test::test_context());
    ASSERT_TRUE(app);
    fw::test::LoopThread loop(std::move(*app));
    fw::InvokeRequest request;
    request.cmd = "stream";
    request.window_label = "main";
    request.body = nlohmann::json{{"which", 1}};
    auto answer = std::make_shared<std::promise<fw::InvokeResponse>>();
    auto future = answer->get_future();
    loop.handle().invoke(std::move(request), [answer](fw::InvokeResponse r) { answer->set_value(std::move(r)); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const fw::InvokeResponse response = future.get();
    ASSERT_EQ(response.kind, fw::InvokeResponse::Kind::Json);
    // The very value answer_value gives: companions held as text stay so.
    EXPECT_EQ(response.value, to_answer_json(record_with_companions()));
}

}  // namespace
}  // namespace zolmi::commands
