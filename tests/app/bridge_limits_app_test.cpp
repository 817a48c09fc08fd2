// The bridge at its limits, through the real executable: the largest calls
// the commands take are carried whole, every refused line is answered under
// its own id, and a program that ends while a long answer is still being
// read leaves only whole JSON lines.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "core/confined_dir.hpp"
#include "projects/studio_records.hpp"
#include "support/address_space.hpp"
#include "support/app_child.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;
namespace fs = std::filesystem;

// A studio record "<id>" with a video of a few bytes and, when given, a
// project companion holding `project` as it stands.
void lay_record(const fs::path& folder, const std::string& id, const std::string& project = {}) {
    fs::create_directories(folder);
    std::ofstream(folder / (id + ".mp4")) << "video";
    recording::StudioRecordingDto record;
    record.recording_id = id;
    record.public_id = "local-" + id;
    record.local_file_path = folder / (id + ".mp4");
    record.bytes = 5;
    record.duration_ms = 1000;
    if (!project.empty()) {
        record.project_path = folder / (id + ".project.json");
        std::ofstream(*record.project_path) << project;
    }
    auto confined = core::ConfinedDir::open(folder);
    ASSERT_TRUE(confined);
    projects::write_studio_metadata(*confined, record);
}

// "[0,1,2,...]" with `count` values.
std::string counting_array(std::size_t count) {
    std::string text = "[";
    text.reserve(count * 8);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += std::to_string(i % 1000);
    }
    return text + "]";
}

class BridgeLimits : public testing::Test {
protected:
    fs::path recordings(const test::TempDir& home) const {
        return home.path() / "data" / std::string(app_context::kIdentifier) / "recordings";
    }
    std::unique_ptr<AppChild> launch(const test::TempDir& home) {
        return std::make_unique<AppChild>(std::vector<std::string>{"--bridge=stdio"}, test::profile_environment(home),
                                          home.path() / "program.log");
    }

    test::TempDir home_;
};

// Args nested `levels` deep (an object holding arrays), so the line is one
// level deeper.
std::string ping_with_args_nested(int id, std::size_t levels) {
    return R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"ping","args":{"a":)" +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}}";
}

TEST_F(BridgeLimits, TheLargestCallsAreCarriedAndEveryRefusalCarriesItsId) {
    lay_record(recordings(home_), "abc");
    auto app = launch(home_);

    // 128 levels in all, the line's own object included, are taken; one more
    // is refused under the call's id.
    app->send_text(ping_with_args_nested(1, 127));
    EXPECT_EQ(app->answer(1)["ok"], "pong");
    app->send_text(ping_with_args_nested(2, 128));
    const auto deep = app->answer(2);
    ASSERT_TRUE(deep.is_object());
    EXPECT_TRUE(deep.value("err", "").starts_with("invalid bridge line: recursion limit exceeded")) << deep.dump();
    // Arguments read at that depth still refuse a repeated key as any call does.
    app->send_text(R"({"id":6,"window":"main","cmd":"update_recording_settings",)"
                   R"("args":{"settings":{"countdownSeconds":1,"countdownSeconds":2},"d":)" +
                   std::string(126, '[') + std::string(126, ']') + "}}");
    EXPECT_EQ(app->answer(6)["err"],
              "invalid args `settings` for command `update_recording_settings`: duplicate field `countdownSeconds`");
    // Text that is no object at all names its id when it comes first.
    app->send_text(R"({"id":3,"window":"main","cmd":"ping","args":{"a":tru}})");
    EXPECT_TRUE(app->answer(3).value("err", "").starts_with("invalid bridge line: ")) << app->answer(3).dump();

    // A studio project of 4.7 million values (as large as a project file may
    // be) is saved whole (into the record the editor opened), in the address
    // space of a small machine.
    app->send_text(R"({"id":40,"window":"main","cmd":"get_studio_recording","args":{"publicId":"local-abc"}})");
    ASSERT_EQ(app->answer(40)["ok"]["public_id"], "local-abc");
    test::limit_address_space(app->pid(), rlim_t{1'500'000'000});
    constexpr std::size_t kValues = 4'700'000;
    std::string zeros = "[0";
    for (std::size_t i = 1; i < kValues; ++i) zeros += ",0";
    app->send_text(R"({"id":4,"window":"main","cmd":"save_native_studio_project","args":{"publicId":"local-abc","project":{"values":)" +
                   zeros + "]}}}");
    const auto saved = app->answer(4);
    EXPECT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 300);
    {
        std::ifstream file(recordings(home_) / "abc.project.json");
        const auto project = nlohmann::json::parse(file, nullptr, false);
        ASSERT_FALSE(project.is_discarded());
        EXPECT_EQ(project["values"].size(), kValues);
    }

    // A camera track of 200 MB (as Base64 in a line of 280 MB) is written
    // whole under a 2 GB limit.
    test::limit_address_space(app->pid(), rlim_t{2'000'000'000});
    constexpr std::size_t kQuads = 200 * 1024 * 1024 / 3 + 1;
    {
        std::string line = R"({"id":5,"window":"main","cmd":"save_webcam_sidecar","args":{"recordingId":"3f2a9c1e-0000-4000-8000-0000000000c1","mimeType":"video/mp4","dataBase64":")";
        line.reserve(line.size() + kQuads * 4 + 8);
        for (std::size_t i = 0; i < kQuads; ++i) line += "AQID";
        line += "\"}}";
        app->send_text(line);
    }
    const auto camera = app->answer(5);
    ASSERT_TRUE(camera.contains("ok")) << camera.dump().substr(0, 300);
    EXPECT_EQ(fs::file_size(camera["ok"].get<std::string>()), kQuads * 3);

    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

// Reads the answer to call 1 slowly, ends the program a little way into it,
// keeps reading slowly past the program's wait for the answer, and gives the
// answer line and the exit line as written.
std::pair<std::string, std::string> quit_while_answer_is_read(AppChild& app, const nlohmann::json& call) {
    app.send(call);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::size_t head = std::string::npos;
    while (head == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        seen += app.read_output(64 * 1024, 1000ms);
        head = seen.find(R"({"id":1,"ok":)");
    }
    if (head == std::string::npos) return {};
    // A little way in, the program is told to end.
    while (seen.size() - head < 256 * 1024 && std::chrono::steady_clock::now() < deadline) {
        seen += app.read_output(16 * 1024, 1000ms);
    }
    app.send({{"id", 2}, {"sim", "quit"}});
    // Slower than the program writes, until the line ends: on its own, or
    // cut short once the program has waited long enough for it.
    const auto slow_until = std::chrono::steady_clock::now() + 90s;
    while (seen.find('\n', head) == std::string::npos && std::chrono::steady_clock::now() < slow_until) {
        seen += app.read_output(16 * 1024, 1000ms);
        std::this_thread::sleep_for(125ms);
    }
    auto answer = app.answer_text(1);
    auto exit = app.exit_line();
    app.wait_exit();
    return {answer.value_or(""), exit.dump()};
}

TEST_F(BridgeLimits, AProgramEndingDuringALongAnswerLeavesWholeLines) {
    // An object answer (one record, its project a few MB) and an array
    // answer (many records), each in a program of its own.
    // The record's project alone takes longer to read at that pace than the
    // program waits twice over, so the line is cut inside it.
    test::TempDir object_home;
    lay_record(recordings(object_home), "big", R"({"values":)" + counting_array(2'500'000) + "}");
    test::TempDir array_home;
    for (int i = 0; i < 40; ++i) {
        lay_record(recordings(array_home), "rec" + std::to_string(i), counting_array(60'000));
    }
    auto object_app = launch(object_home);
    auto array_app = launch(array_home);
    auto object_run = std::async(std::launch::async, [&] {
        return quit_while_answer_is_read(
            *object_app, {{"id", 1}, {"window", "main"}, {"cmd", "get_studio_recording"}, {"args", {{"publicId", "local-big"}}}});
    });
    auto array_run = std::async(std::launch::async, [&] {
        return quit_while_answer_is_read(
            *array_app, {{"id", 1}, {"window", "main"}, {"cmd", "list_native_studio_recordings"}, {"args", nlohmann::json::object()}});
    });
    struct Case {
        const char* name;
        std::pair<std::string, std::string> run;
        bool object;
    };
    const Case cases[] = {{"object answer", object_run.get(), true}, {"array answer", array_run.get(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& [answer, exit] = c.run;
        ASSERT_FALSE(answer.empty());
        const auto line = nlohmann::json::parse(answer, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << "not JSON: ..." << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 200));
        ASSERT_TRUE(line.contains("ok"));
        EXPECT_EQ(line["ok"].is_object(), c.object);
        // The project takes longer to read than the program waits: it is cut.
        if (c.object) {
            EXPECT_TRUE(line.contains("err"));
        }
        if (line.contains("err")) {
            EXPECT_EQ(line["err"], "the program ended before the answer was complete");
        }
        // A line without the failure is whole.
        if (!line.contains("err")) {
            if (c.object) {
                EXPECT_EQ(line["ok"]["project_json"]["values"].size(), 2'500'000u);
            } else {
                for (const auto& record : line["ok"]) EXPECT_EQ(record["project_json"].size(), 60'000u);
            }
        }
        EXPECT_EQ(nlohmann::json::parse(exit)["exit"], 0);
    }
}

// A front end that stops reading in the middle of a long answer holds the
// program's end only a bounded while: it ends without waiting on the reader.
TEST_F(BridgeLimits, AReaderThatStopsReadingDoesNotHoldTheEnd) {
    lay_record(recordings(home_), "big", R"({"values":)" + counting_array(2'500'000) + "}");
    auto app = launch(home_);
    app->send({{"id", 1}, {"window", "main"}, {"cmd", "get_studio_recording"}, {"args", {{"publicId", "local-big"}}}});
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (seen.find(R"({"id":1,"ok":)") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        seen += app->read_output(64 * 1024, 1000ms);
    }
    ASSERT_NE(seen.find(R"({"id":1,"ok":)"), std::string::npos);
    // Told to end, and nothing more is read.
    app->send({{"id", 2}, {"sim", "quit"}});
    const auto quit_at = std::chrono::steady_clock::now();
    const auto exit = app->wait_exit();
    // Thirty seconds for the line to end, five more for a reader to take
    // its close; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 75s);
    EXPECT_EQ(exit.code, 0);
}

using test::address_space_of;
using test::limit_address_space;

// A valid call the program has no room to read is answered under its id
// with the want of memory, never as an invalid line, and the program goes on.
TEST_F(BridgeLimits, AValidCallWithoutRoomToReadItIsNotCalledInvalid) {
    auto app = launch(home_);
    app->send_text(R"({"id":1,"window":"main","cmd":"ping","args":{}})");
    ASSERT_EQ(app->answer(1)["ok"], "pong");
    // Room for the line, not for the line and what it holds.
    limit_address_space(app->pid(), address_space_of(app->pid()) + (rlim_t{100} << 20));

    // A camera track of 48 MB as Base64.
    std::string line = R"({"id":2,"window":"main","cmd":"save_webcam_sidecar","args":{"recordingId":"3f2a9c1e-0000-4000-8000-0000000000c2","mimeType":"video/mp4","dataBase64":")";
    for (std::size_t i = 0; i < std::size_t{16} << 20; ++i) line += "AQID";
    line += "\"}}";
    app->send_text(line);
    const auto answer = app->answer(2);
    ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["err"], "the program lacks the memory to read this call");

    limit_address_space(app->pid(), RLIM_INFINITY);
    app->send_text(R"({"id":3,"window":"main","cmd":"ping","args":{}})");
    EXPECT_EQ(app->answer(3)["ok"], "pong");
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
