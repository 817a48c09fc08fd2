// Recordings made through the program and its front-end bridge, against the
// loopback fake service: sign-in, start with its countdown, progress, stop
// with the share link or the local hand-over, refusals, and a kill -9 in the
// middle of a recording.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

nlohmann::json probe(const std::filesystem::path& file) {
    core::ProcessCommand command;
    command.program = "ffprobe";
    command.args = {"-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name", "-of", "json",
                    file.string()};
    auto out = core::run_process(command);
    if (!out || !out->status.success()) return nullptr;
    return nlohmann::json::parse(out->standard_output);
}

class RecordingThroughTheProgram : public testing::Test {
protected:
    // A small screen keeps the encoding cheap; `free_bytes` is the data folder's free space.
    std::unique_ptr<AppChild> launch(const std::string& name, std::uint64_t free_bytes = 10ULL << 30) {
        const auto scenario = home_ / (name + ".json");
        nlohmann::json doc = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
            {"free_disk_space", {{(home_ / "data").string(), free_bytes}}},
            {"capture", {{"refresh_hz", 30}}}};
        std::ofstream(scenario) << doc.dump();
        bridge_.clear();
        return std::make_unique<AppChild>(
            std::vector<std::string>{"--bridge=stdio", "--desktop=" + scenario.string(),
                                     "--service-origin=" + service_.origin()},
            std::vector<std::pair<std::string, std::string>>{{"HOME", (home_ / "home").string()},
                                                             {"XDG_DATA_HOME", (home_ / "data").string()},
                                                             {"XDG_RUNTIME_DIR", home_.path().string()}},
            home_ / (name + ".log"));
    }

    nlohmann::json call(AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }
    nlohmann::json wait_event(AppChild& app, std::string_view name, std::chrono::seconds limit = 60s) {
        return bridge_.wait_event(app, name, limit);
    }

    // The recording's state events until `elapsed_ms` reaches `ms`.
    nlohmann::json record_for(AppChild& app, std::uint64_t ms) {
        while (true) {
            auto state = wait_event(app, "recording-state-changed");
            if (state.is_null()) return nullptr;
            const auto& payload = state["payload"];
            if (payload["phase"] == "recording" && payload["elapsed_ms"].is_number() &&
                payload["elapsed_ms"].get<std::uint64_t>() >= ms) {
                return payload;
            }
        }
    }

    void sign_in(AppChild& app) {
        ASSERT_EQ(call(app, {{"cmd", "begin_sign_in"}})["ok"], nullptr);
        std::string page = call(app, {{"sim", "opened_urls"}})["ok"].back();
        call(app, {{"sim", "deep_link"}, {"args", {{"args", {auth_.callback_for(page)}}}}});
        auto changed = wait_event(app, "auth-state-changed");
        ASSERT_FALSE(changed.is_null());
        ASSERT_EQ(changed["payload"]["signed_in"], true);
    }

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& event : bridge_.lines) {
            if (event.value("event", "") != "recording-state-changed") continue;
            std::string phase = event["payload"]["phase"];
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }

    std::vector<nlohmann::json> named(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& event : bridge_.lines) {
            if (event.value("event", "") == name) out.push_back(event["payload"]);
        }
        return out;
    }

    test::TempDir home_;
    test::FakeService service_;
    test::FakeAuth auth_{service_};
    test::FakeUpload upload_{service_};
    test::BridgeTranscript bridge_;
};

TEST_F(RecordingThroughTheProgram, InstantRecordingStreamsAndEndsWithTheShareLink) {
    upload_.set_complete_ids("video-7", "pub-7");
    auto app = launch("instant");
    sign_in(*app);

    auto started = call(*app, {{"cmd", "start_recording"},
                               {"args",
                                {{"mode", "instant"},
                                 {"countdownSeconds", 3},
                                 {"audio", {{"includeMic", true}, {"includeSystemAudio", true}}}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started["ok"];
    std::vector<int> ticks;
    for (const auto& tick : named("countdown-tick")) ticks.push_back(tick.get<int>());
    EXPECT_EQ(ticks, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "recording");

    auto progress = record_for(*app, 1500);
    ASSERT_FALSE(progress.is_null());
    EXPECT_EQ(progress["recording_id"], id);
    EXPECT_GT(progress["bytes_written"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(progress["mic_active"], true);

    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_EQ(stopped["ok"]["recording_id"], id);
    EXPECT_GT(stopped["ok"]["bytes"].get<std::uint64_t>(), 0u);
    const std::filesystem::path file = stopped["ok"]["file_path"].get<std::string>();
    EXPECT_EQ(file, home_ / "data" / "com.zolmi.desktopapp" / "recordings" / (id + ".mp4"));

    EXPECT_EQ(phases(),
              (std::vector<std::string>{"countdown", "recording", "stopping", "uploading", "idle"}));
    auto links = named("share-link-ready");
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(links.back()["public_id"], "pub-7");
    EXPECT_EQ(call(*app, {{"cmd", "get_last_share_link"}})["ok"], links.back());
    EXPECT_FALSE(named("upload-progress").empty());
    EXPECT_EQ(call(*app, {{"sim", "read_clipboard"}})["ok"], links.back()["url"]);
    // The upload finished, so the recording left the recordings folder.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(upload_.parts_contiguous());
    EXPECT_EQ(upload_.reassembled().size(), stopped["ok"]["bytes"].get<std::uint64_t>());
}

TEST_F(RecordingThroughTheProgram, LocalRecordingIsHandedToTheLocalStore) {
    auto app = launch("local");
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"},
                               {"args", {{"mode", "local"}, {"countdownSeconds", 0}, {"audio", {{"includeMic", true}}}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_TRUE(named("countdown-tick").empty());
    ASSERT_FALSE(record_for(*app, 1000).is_null());

    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    const std::filesystem::path file = stopped["ok"]["file_path"].get<std::string>();
    EXPECT_EQ(file.filename(), "recording.mp4");
    ASSERT_TRUE(std::filesystem::exists(file));
    auto probed = probe(file);
    ASSERT_FALSE(probed.is_null());
    EXPECT_EQ(probed["streams"].size(), 2u);
    EXPECT_EQ(phases(), (std::vector<std::string>{"countdown", "recording", "stopping", "idle"}));
    EXPECT_FALSE(wait_event(*app, "local-recording-progress").is_null());
    EXPECT_EQ(call(*app, {{"sim", "read_clipboard"}})["ok"], (file.parent_path() / "recording.arec").string());
}

TEST_F(RecordingThroughTheProgram, RefusedStartsAnswerTheirSentence) {
    auto app = launch("refused", 5368709119ULL);
    auto instant = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}}}});
    EXPECT_EQ(instant["err"], (nlohmann::json{{"message", "Not signed in"}, {"code", nullptr}, {"level", nullptr}}));
    auto local = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}}}});
    EXPECT_EQ(local["err"]["message"], "Sign in to Zolmi to start a local recording.");

    sign_in(*app);
    auto full = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}});
    const auto folder = home_ / "data" / "com.zolmi.desktopapp" / "recordings";
    EXPECT_EQ(full["err"]["message"],
              "Not enough free disk space to start recording. Zolmi needs at least 5.0 GB free in " + folder.string() +
                  " for reliable capture, but only 5.0 GB is available.");
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    EXPECT_EQ(call(*app, {{"cmd", "stop_recording"}})["err"], "no recording in progress");
    EXPECT_EQ(call(*app, {{"cmd", "cancel_recording"}})["ok"], nullptr);
}

TEST_F(RecordingThroughTheProgram, CancelInTheCountdownAndWhileRecording) {
    auto app = launch("cancel");
    sign_in(*app);

    // In the countdown: the cancel answers at once, the start once its countdown has run out.
    const int start_id = ++bridge_.last_id;
    app->send({{"id", start_id}, {"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 2}}}});
    ASSERT_FALSE(wait_event(*app, "countdown-tick").is_null());
    EXPECT_EQ(call(*app, {{"cmd", "cancel_recording"}})["ok"], nullptr);
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    const auto answer = app->answer(start_id);
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["err"]["message"], "Recording countdown cancelled");
    EXPECT_TRUE(service_.requests("POST", std::string(test::kInitiatePath)).empty());

    // While recording: the upload is aborted and the file deleted.
    auto started = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_FALSE(record_for(*app, 800).is_null());
    const auto file = home_ / "data" / "com.zolmi.desktopapp" / "recordings" / (started["ok"].get<std::string>() + ".mp4");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(call(*app, {{"cmd", "cancel_recording"}})["ok"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    EXPECT_TRUE(service_.wait_for_requests("POST", std::string(test::kAbortPath), 1));
}

TEST_F(RecordingThroughTheProgram, AnInitiateRefusedWith401SignsOut) {
    auto app = launch("refused401");
    sign_in(*app);
    service_.enqueue("POST", std::string(test::kInitiatePath),
                     test::FakeAnswer::json(401, {{"error", "Invalid or revoked token"}}));
    auto refused = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_FALSE(refused["err"]["message"].get<std::string>().empty());
    auto changed = wait_event(*app, "auth-state-changed");
    ASSERT_FALSE(changed.is_null());
    EXPECT_EQ(changed["payload"]["signed_in"], false);
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
}

// The program killed in the middle of a local recording leaves an MP4 that
// opens and decodes to its end, with everything it had already written.
TEST_F(RecordingThroughTheProgram, KilledMidRecordingLeavesAPlayableFile) {
    auto app = launch("killed");
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"},
                               {"args", {{"mode", "local"}, {"countdownSeconds", 0}, {"audio", {{"includeMic", true}}}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const auto folder = home_ / "data" / "com.zolmi.desktopapp" / "local-recordings" / started["ok"].get<std::string>();
    const auto file = folder / "recording.mp4";
    // How far the encoder is behind the clock depends on the machine's load:
    // the kill comes once the file on disk holds two seconds, and all of
    // that must survive it.
    double written_s = 0;
    for (int polls = 0; polls < 600 && written_s < 2.0; ++polls) {
        ASSERT_FALSE(record_for(*app, 0).is_null());  // still recording (a tick paces the polls)
        auto growing = probe(file);
        if (!growing.is_null() && growing["format"].contains("duration")) {
            written_s = std::stod(growing["format"]["duration"].get<std::string>());
        }
    }
    ASSERT_GE(written_s, 2.0);
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->wait_exit().signal, SIGKILL);

    auto probed = probe(file);
    ASSERT_FALSE(probed.is_null()) << "ffprobe could not open the file";
    const double duration = std::stod(probed["format"]["duration"].get<std::string>());
    EXPECT_GE(duration, written_s);
    core::ProcessCommand decode;
    decode.program = "ffmpeg";
    // Frames keep the file's own time stamps: the capture's frame times vary,
    // and a constant-rate guess would make the null output see equal stamps.
    decode.args = {"-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-enc_time_base:v", "-1",
                   "-f", "null", "-"};
    auto decoded = core::run_process(decode);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->status.success());
    EXPECT_EQ(decoded->standard_error, "");
}

}  // namespace
}  // namespace zolmi
