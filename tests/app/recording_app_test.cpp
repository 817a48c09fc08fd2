// Recordings made through the program and its front-end bridge, against the
// loopback fake service: sign-in, start with its countdown, progress, stop
// with the share link or the local hand-over, refusals, and a kill -9 in the
// middle of a recording.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/sign_in.hpp"
#include "support/fake_upload.hpp"
#include "support/mp4_files.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

nlohmann::json probe(const std::filesystem::path& file) {
    core::ProcessCommand command;
    command.program = "ffprobe";
    command.args = {"-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name,duration", "-of",
                    "json", file.string()};
    auto out = core::run_process(command);
    if (!out || !out->status.success()) return nullptr;
    return nlohmann::json::parse(out->standard_output);
}

// The seconds of media in a probe: of its video stream when `video_only`,
// else of the whole file; 0 when it holds none yet.
double seconds_in(const nlohmann::json& probed, bool video_only = false) {
    if (!probed.is_object()) return 0;
    nlohmann::json duration;
    if (!video_only && probed.contains("format")) duration = probed["format"].value("duration", nlohmann::json());
    if (video_only && probed.contains("streams")) {
        for (const auto& stream : probed["streams"]) {
            if (stream.value("codec_type", "") == "video") duration = stream.value("duration", nlohmann::json());
        }
    }
    return duration.is_string() ? std::stod(duration.get<std::string>()) : 0;
}

// The whole file decodes without a complaint. Frames keep the file's own
// time stamps: the capture's frame times vary, and a constant-rate guess
// would make the null output see equal stamps.
void expect_decodes_cleanly(const std::filesystem::path& file) {
    core::ProcessCommand decode;
    decode.program = "ffmpeg";
    decode.args = {"-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-enc_time_base:v", "-1",
                   "-f", "null", "-"};
    auto decoded = core::run_process(decode);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->status.success());
    EXPECT_EQ(decoded->standard_error, "");
}

class RecordingThroughTheProgram : public testing::Test {
protected:
    // A small screen keeps the encoding cheap; `free_bytes` is the data folder's free space.
    // `extra` adds keys to the desktop's scenario.
    std::unique_ptr<AppChild> launch(const std::string& name, std::uint64_t free_bytes = 10ULL << 30,
                                     const nlohmann::json& extra = nlohmann::json::object()) {
        const auto scenario = home_ / (name + ".json");
        nlohmann::json doc = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
            {"free_disk_space", {{(home_ / "data").string(), free_bytes}}},
            {"capture", {{"refresh_hz", 30}}}};
        doc.update(extra);
        std::ofstream(scenario) << doc.dump();
        bridge_.clear();
        return test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(), home_ / (name + ".log"));
    }

    nlohmann::json call(AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }
    nlohmann::json wait_event(AppChild& app, std::string_view name, std::chrono::seconds limit = 60s) {
        return bridge_.wait_event(app, name, limit);
    }

    // How far the encoder is behind the clock depends on the machine's load:
    // waits, while the recording goes on, until its growing file holds
    // `seconds` of media (of video alone when `video_only`); answers what it
    // holds then (0 when it never did).
    double wait_until_written(AppChild& app, const std::filesystem::path& file, double seconds,
                              bool video_only = false) {
        double written_s = 0;
        for (int polls = 0; polls < 600 && written_s < seconds; ++polls) {
            if (record_for(app, 0).is_null()) return written_s;  // a tick paces the polls
            written_s = seconds_in(probe(file), video_only);
        }
        return written_s;
    }

    // The recording's state events until `elapsed_ms` reaches `ms`.
    nlohmann::json record_for(AppChild& app, std::uint64_t ms) {
        while (true) {
            auto state = wait_event(app, "recording-state-changed");
            if (state.is_null()) return nullptr;
            auto payload = test::payload_of(state);
            if (test::text_member(payload, "phase") == "recording" && payload["elapsed_ms"].is_number_unsigned() &&
                payload["elapsed_ms"].get<std::uint64_t>() >= ms) {
                return payload;
            }
        }
    }

    // A desktop with one small webcam ("usb#desk-cam"), signed in, recording
    // that camera (instant, no countdown; `extra_args` join the start's
    // arguments). Null when the launch or the start failed.
    std::unique_ptr<AppChild> record_camera(const std::string& name,
                                            const nlohmann::json& extra_args = nlohmann::json::object()) {
        const nlohmann::json camera = {{"name", "Desk Camera"},
                                       {"symbolic_link", "usb#desk-cam"},
                                       {"modes", {{{"width", 160}, {"height", 120}, {"fps", 30}, {"subtype", "NV12"}}}}};
        auto app = launch(name, 10ULL << 30, {{"cameras", {camera}}});
        sign_in(*app);
        if (HasFatalFailure()) return nullptr;
        nlohmann::json args = {{"mode", "instant"},
                               {"countdownSeconds", 0},
                               {"source", {{"type", "camera"}, {"device_id", "usb#desk-cam"}}}};
        args.update(extra_args);
        auto started = call(*app, {{"cmd", "start_recording"}, {"args", args}});
        if (!started.contains("ok")) {
            ADD_FAILURE() << started.dump();
            return nullptr;
        }
        recording_id_ = started["ok"];
        return app;
    }

    void sign_in(AppChild& app) { ASSERT_TRUE(test::sign_in_through_bridge(app, bridge_, auth_, service_)); }

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& event : bridge_.lines) {
            if (event.value("event", "") != "recording-state-changed") continue;
            const std::string phase = test::text_member(test::payload_of(event), "phase");
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }

    std::vector<nlohmann::json> named(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& event : bridge_.lines) {
            if (event.value("event", "") == name) out.push_back(test::payload_of(event));
        }
        return out;
    }

    // After its video source was lost, a recording ends: the recorder goes
    // idle, a notification says `sentence`, and what was recorded is whole:
    // uploaded and linked as `public_id`, with at least `video_before_s` of video.
    void expect_kept_after_source_loss(AppChild& app, const std::string& sentence, const std::string& public_id,
                                       double video_before_s) {
        while (call(app, {{"cmd", "get_recording_state"}})["ok"]["phase"] != "idle") {
            ASSERT_FALSE(wait_event(app, "recording-state-changed").is_null());
        }
        auto notes = call(app, {{"sim", "notifications"}})["ok"];
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const auto& note) { return note["body"] == sentence; }))
            << notes.dump();
        auto link = wait_event(app, "share-link-ready");
        ASSERT_FALSE(link.is_null());
        EXPECT_EQ(link["payload"]["public_id"], public_id);
        EXPECT_EQ(upload_.completes(), 1u);
        const auto uploaded = home_ / (public_id + ".mp4");
        std::ofstream(uploaded, std::ios::binary) << upload_.reassembled();
        auto probed = probe(uploaded);
        ASSERT_FALSE(probed.is_null());
        EXPECT_GE(seconds_in(probed, /*video_only=*/true), video_before_s) << probed.dump();
    }

    // Records a screen source of a two-display desktop (the second display,
    // or a window on the first), takes it away in the middle (`kind`
    // "display" or "window"), and checks that the recording ended with the
    // failure `code`, a sentence holding `words`, and kept what was recorded.
    void lose_screen_source(const std::string& kind, const std::string& code, const std::string& words) {
        upload_.set_complete_ids("video-" + kind, "pub-" + kind);
        const nlohmann::json desktop = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}},
              {{"device_name", "\\\\.\\DISPLAY2"}, {"x", 320}, {"y", 0}, {"width", 320}, {"height", 240}}}},
            {"windows",
             {{{"title", "Notes"}, {"app_name", "notepad.exe"}, {"process_id", 4100}, {"x", 20}, {"y", 20},
               {"width", 200}, {"height", 160}}}}};
        auto app = launch("lost-" + kind, 10ULL << 30, desktop);
        sign_in(*app);
        const auto sources = call(*app, {{"cmd", "list_capture_sources"}})["ok"];
        ASSERT_EQ(sources["displays"].size(), 2u) << sources.dump();
        ASSERT_EQ(sources["windows"].size(), 1u) << sources.dump();
        const nlohmann::json source = kind == "display"
                                          ? nlohmann::json{{"type", "display"}, {"id", sources["displays"][1]["id"]}}
                                          : nlohmann::json{{"type", "window"}, {"id", sources["windows"][0]["id"]}};
        auto started = call(*app, {{"cmd", "start_recording"},
                                   {"args", {{"mode", "instant"}, {"countdownSeconds", 0}, {"source", source}}}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        const std::string id = started["ok"];
        const auto file = home_ / "data" / "com.zolmi.desktopapp" / "recordings" / (id + ".mp4");
        const double video_before_s = wait_until_written(*app, file, 0.5, /*video_only=*/true);
        ASSERT_GE(video_before_s, 0.5);

        if (kind == "display") {
            EXPECT_TRUE(call(*app, {{"sim", "unplug_display"}, {"args", {{"device_name", "\\\\.\\DISPLAY2"}}}})
                            .contains("ok"));
        } else {
            const auto windows = call(*app, {{"sim", "windows"}})["ok"]["desktop"];
            const auto notes = std::find_if(windows.begin(), windows.end(),
                                            [](const auto& w) { return w["title"] == "Notes"; });
            ASSERT_NE(notes, windows.end()) << windows.dump();
            EXPECT_TRUE(call(*app, {{"sim", "close_desktop_window"}, {"args", {{"window", (*notes)["hwnd"]}}}})
                            .contains("ok"));
        }
        auto wire = app->event_text("recording-failed");
        if (!wire) call(*app, {{"cmd", "cancel_recording"}});  // the program would not quit while recording
        ASSERT_TRUE(wire) << "no recording-failed event after the " << kind << " went away";
        const auto failed = nlohmann::json::parse(*wire)["payload"];
        EXPECT_EQ(failed["recording_id"], id);
        EXPECT_EQ(failed["code"], code);
        const std::string sentence = failed["message"];
        EXPECT_NE(sentence.find(words), std::string::npos) << sentence;
        expect_kept_after_source_loss(*app, sentence, "pub-" + kind, video_before_s);
        EXPECT_EQ(phases(), (std::vector<std::string>{"countdown", "recording", "stopping", "uploading", "idle"}));
        app->close_stdin();
        EXPECT_EQ(app->wait_exit().code, 0);
    }

    test::TempDir home_;
    test::FakeService service_;
    test::FakeAuth auth_{service_};
    test::FakeUpload upload_{service_};
    test::BridgeTranscript bridge_;
    std::string recording_id_;  // of the last `record_camera`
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
    // A refused local start leaves no empty folder in the store.
    auto local_full = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    EXPECT_NE(local_full["err"]["message"].get<std::string>().find("Not enough free disk space"), std::string::npos)
        << local_full.dump();
    const auto store = home_ / "data" / "com.zolmi.desktopapp" / "local-recordings";
    EXPECT_TRUE(!std::filesystem::exists(store) || std::filesystem::is_empty(store));
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    EXPECT_EQ(call(*app, {{"cmd", "stop_recording"}})["err"], "no recording in progress");
    EXPECT_EQ(call(*app, {{"cmd", "cancel_recording"}})["ok"], nullptr);
}

TEST_F(RecordingThroughTheProgram, CancelInTheCountdownAndWhileRecording) {
    auto app = launch("cancel");
    sign_in(*app);

    // In the countdown (long enough that the cancel comes inside it even on a
    // loaded machine): the cancel ends it, and the start answers it.
    const int start_id = ++bridge_.last_id;
    app->send({{"id", start_id}, {"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 30}}}});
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

// A start refused after its file was made leaves nothing of the attempt: not
// for an upload the service refused, nor for a disk that filled up during the
// countdown, which is answered with the disk-space sentence, in instant or
// local mode.
TEST_F(RecordingThroughTheProgram, AStartRefusedAfterItsFileWasMadeLeavesNoFile) {
    auto app = launch("refused-late");
    sign_in(*app);
    const auto folder = home_ / "data" / "com.zolmi.desktopapp" / "recordings";
    auto mp4_files = [&] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".mp4") out.push_back(entry.path().filename().string());
        }
        return out;
    };

    for (int status : {503, 401}) {
        service_.fail_path(test::kInitiatePath, status);
        auto refused = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}});
        service_.clear_path_scripts();
        ASSERT_TRUE(refused.contains("err")) << status << " " << refused.dump();
        EXPECT_TRUE(mp4_files().empty()) << status;
        if (status == 401) sign_in(*app);  // the refused session signed the user out
    }

    // The disk fills up while the countdown runs.
    const int start_id = ++bridge_.last_id;
    app->send({{"id", start_id}, {"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 3}}}});
    ASSERT_FALSE(wait_event(*app, "countdown-tick").is_null());
    call(*app, {{"sim", "set_free_disk_space"}, {"args", {{"path", (home_ / "data").string()}, {"bytes", 0}}}});
    const auto full = app->answer(start_id);
    ASSERT_TRUE(full.contains("err")) << full.dump();
    EXPECT_EQ(full["err"]["message"],
              "Not enough free disk space to start recording. Zolmi needs at least 5.0 GB free in " + folder.string() +
                  " for reliable capture, but only 0 MB is available.");
    EXPECT_TRUE(mp4_files().empty());
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");

    // A local recording refused so keeps no entry in the store: nothing was saved.
    call(*app, {{"sim", "set_free_disk_space"}, {"args", {{"path", (home_ / "data").string()}, {"bytes", 10ULL << 30}}}});
    const int local_id = ++bridge_.last_id;
    app->send({{"id", local_id}, {"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 3}}}});
    ASSERT_FALSE(wait_event(*app, "countdown-tick").is_null());
    call(*app, {{"sim", "set_free_disk_space"}, {"args", {{"path", (home_ / "data").string()}, {"bytes", 0}}}});
    const auto local_full = app->answer(local_id);
    ASSERT_TRUE(local_full.contains("err")) << local_full.dump();
    EXPECT_EQ(local_full["err"]["message"].get<std::string>().rfind("Not enough free disk space", 0), 0u)
        << local_full.dump();
    const auto store = home_ / "data" / "com.zolmi.desktopapp" / "local-recordings";
    EXPECT_TRUE(!std::filesystem::exists(store) || std::filesystem::is_empty(store));
    EXPECT_EQ(call(*app, {{"cmd", "list_local_recordings"}})["ok"], nlohmann::json::array());
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
}

// A recording cut before its first fragment (a quit during its start) left
// its header alone: the next launch deletes it with its side file and never
// offers it, while a file that holds media is offered.
TEST_F(RecordingThroughTheProgram, AFileLeftWithoutMediaIsDeletedAtTheNextLaunch) {
    const auto folder = home_ / "data" / "com.zolmi.desktopapp" / "recordings";
    std::filesystem::create_directories(folder);
    const std::string empty_id = "0f5e8a52-3c1d-4e7b-9a64-2b8d7c1e5f30";
    const std::string kept_id = "7a2c9e14-6b3f-4d85-8e1a-5c4b3a2d1e0f";
    const std::string header_only = test::mp4_with_media(0).substr(0, 16);  // the file-type box alone
    std::ofstream(folder / (empty_id + ".mp4"), std::ios::binary) << header_only;
    std::ofstream(folder / (empty_id + ".cursor.json")) << "{}";
    std::ofstream(folder / (kept_id + ".mp4"), std::ios::binary) << test::mp4_with_media(64);

    auto app = launch("left-without-media");
    auto listed = call(*app, {{"cmd", "list_recoverable_recordings"}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["recording_id"], kept_id);
    EXPECT_FALSE(std::filesystem::exists(folder / (empty_id + ".mp4")));
    EXPECT_FALSE(std::filesystem::exists(folder / (empty_id + ".cursor.json")));
    EXPECT_TRUE(std::filesystem::exists(folder / (kept_id + ".mp4")));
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
    // The kill comes once the file on disk holds two seconds, and all of that
    // must survive it.
    const double written_s = wait_until_written(*app, file, 2.0);
    ASSERT_GE(written_s, 2.0);
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->wait_exit().signal, SIGKILL);

    auto probed = probe(file);
    ASSERT_FALSE(probed.is_null()) << "ffprobe could not open the file";
    const double duration = std::stod(probed["format"]["duration"].get<std::string>());
    EXPECT_GE(duration, written_s);
    expect_decodes_cleanly(file);
}

// A front end that goes away closes both its ends. The program's next line
// finds no reader; that must not end it on the spot: the closed input is a
// quit, and the quit finishes the recording.
TEST_F(RecordingThroughTheProgram, AFrontEndThatGoesAwayLeavesAFinishedRecording) {
    auto app = launch("reader-gone");
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"},
                               {"args", {{"mode", "local"}, {"countdownSeconds", 0}, {"audio", {{"includeMic", true}}}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const auto file = home_ / "data" / "com.zolmi.desktopapp" / "local-recordings" / started["ok"].get<std::string>() /
                      "recording.mp4";
    ASSERT_GE(wait_until_written(*app, file, 1.0), 1.0);
    app->close_stdout();
    // A tick or two meets the closed output before the input ends.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (seconds_in(probe(file)) < 2.0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_GE(seconds_in(probe(file)), 2.0);
    app->close_stdin();
    const auto exit = app->wait_exit();
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.code, 0);
    expect_decodes_cleanly(file);
}

// The text of an answer, whether it succeeded or not ("" for a null answer).
std::string answer_text(const nlohmann::json& answer) {
    if (answer.contains("ok")) return "ok";
    const auto& err = answer.value("err", nlohmann::json());
    if (err.is_string()) return err.get<std::string>();
    if (err.is_object() && err.contains("message")) return err["message"].get<std::string>();
    return err.dump();
}

// A cancel during the capture start of recording A (its initiate is slow),
// then a new recording B: A tears down what it built and answers the cancel;
// B records, stops and uploads whole.
TEST_F(RecordingThroughTheProgram, ACancelDuringTheCaptureStartNeverTouchesTheNextRecording) {
    // Shared with the picker: a request may still reach it after the test body.
    auto initiates = std::make_shared<std::atomic<int>>(0);
    upload_.set_fault_picker([initiates](test::UploadEndpoint endpoint,
                                         std::uint64_t) -> std::optional<test::FakeAnswer> {
        if (endpoint != test::UploadEndpoint::initiate || initiates->fetch_add(1) != 0) return std::nullopt;
        test::FakeAnswer slow;
        slow.status = 0;  // the normal answer, late
        slow.delay = 1500ms;
        return slow;
    });
    auto app = launch("cancel-during-start");
    sign_in(*app);
    const nlohmann::json start = {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}};

    const int start_a = bridge_.send(*app, start);
    ASSERT_TRUE(service_.wait_for_requests("POST", std::string(test::kInitiatePath), 1));
    EXPECT_EQ(call(*app, {{"cmd", "cancel_recording"}})["ok"], nullptr);
    auto started_b = call(*app, start);
    ASSERT_TRUE(started_b.contains("ok")) << started_b.dump();
    const std::string id_b = started_b["ok"];

    auto answer_a = bridge_.answer(*app, start_a);
    ASSERT_FALSE(answer_a.is_null());
    EXPECT_EQ(answer_text(answer_a), "Recording countdown cancelled");

    ASSERT_FALSE(record_for(*app, 1000).is_null());
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["recording_id"], id_b);
    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_EQ(stopped["ok"]["recording_id"], id_b);
    EXPECT_EQ(upload_.completes(), 1u);
    EXPECT_TRUE(upload_.parts_contiguous());
    const std::uint64_t bytes = stopped["ok"]["bytes"];
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(upload_.reassembled().size(), bytes);
    const auto uploaded = home_ / "uploaded.mp4";
    std::ofstream(uploaded, std::ios::binary) << upload_.reassembled();
    auto probed = probe(uploaded);
    ASSERT_FALSE(probed.is_null());
    EXPECT_EQ(probed["streams"].size(), 2u);
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    // A's file went with its cancel; B's with its finished upload.
    EXPECT_TRUE(std::filesystem::is_empty(home_ / "data" / "com.zolmi.desktopapp" / "recordings"));
}

// Cancel, then stop and a new start while the cancel is still tearing down
// (the abort reply is slow), 50 rounds. Every answer is one a person can act
// on: never "internal", never a cancel nobody asked for; every recording
// ends cancelled, and nothing is left running or behind.
TEST_F(RecordingThroughTheProgram, CancelStopStartStormAnswersClearly) {
    upload_.set_fault_picker([](test::UploadEndpoint endpoint, std::uint64_t) -> std::optional<test::FakeAnswer> {
        if (endpoint != test::UploadEndpoint::abort) return std::nullopt;
        return test::FakeAnswer::json(200, {{"ok", true}}).after(250ms);
    });
    auto app = launch("storm");
    sign_in(*app);
    const nlohmann::json start = {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}};
    const std::set<std::string> stop_answers = {"The recording is already stopping.", "no recording in progress"};
    const std::set<std::string> start_answers = {"ok", "a recording is already in progress"};

    bool running = false;
    std::size_t busy_starts = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        if (!running) {
            auto started = call(*app, start);
            ASSERT_EQ(answer_text(started), "ok") << started.dump();
        }
        const int cancel = bridge_.send(*app, {{"cmd", "cancel_recording"}});
        // The cancel holds the recording once the phase shows stopping.
        for (;;) {
            auto state = wait_event(*app, "recording-state-changed");
            ASSERT_FALSE(state.is_null());
            if (state["payload"]["phase"] == "stopping") break;
        }
        auto stop = call(*app, {{"cmd", "stop_recording"}});
        auto next = call(*app, start);
        auto cancelled = bridge_.answer(*app, cancel);
        ASSERT_FALSE(stop.is_null() || next.is_null() || cancelled.is_null());
        EXPECT_TRUE(stop_answers.contains(answer_text(stop))) << stop.dump();
        EXPECT_TRUE(start_answers.contains(answer_text(next))) << next.dump();
        EXPECT_EQ(answer_text(cancelled), "ok") << cancelled.dump();
        running = answer_text(next) == "ok";
        if (!running) ++busy_starts;
    }
    if (running) {
        ASSERT_EQ(answer_text(call(*app, {{"cmd", "cancel_recording"}})), "ok");
    }
    // A start written behind a cancel still tearing down starts once it has ended.
    EXPECT_EQ(busy_starts, 0u);
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    EXPECT_EQ(upload_.completes(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(home_ / "data" / "com.zolmi.desktopapp" / "recordings"));
}

// The disk fills up during an instant recording: the failure comes at once
// with its code and sentence, the recording stops keeping what was written,
// the stop answers the failure, and nothing is uploaded as a success.
// A stop sent as soon as the start answered: the frame the start waited for
// is the recording's beginning, so what is uploaded and linked holds video,
// and the answer counts the bytes of that file.
TEST_F(RecordingThroughTheProgram, AStopRightAfterTheStartKeepsTheFirstFrame) {
    upload_.set_complete_ids("video-quick", "pub-quick");
    // One frame a second: the first is all there is before the stop.
    auto app = launch("quick-stop", 10ULL << 30, {{"capture", {{"refresh_hz", 1}}}});
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    const std::string uploaded = upload_.reassembled();
    EXPECT_EQ(stopped["ok"]["bytes"].get<std::uint64_t>(), uploaded.size());
    EXPECT_NE(uploaded.find("mdat"), std::string::npos) << "the linked file holds no media";
    ASSERT_FALSE(wait_event(*app, "share-link-ready").is_null());
}

TEST_F(RecordingThroughTheProgram, AFullDiskEndsTheRecordingWithItsFailure) {
    auto app = launch("disk-full");
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"},
                               {"args", {{"mode", "instant"}, {"countdownSeconds", 0}, {"audio", {{"includeMic", true}}}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started["ok"];
    const auto file = home_ / "data" / "com.zolmi.desktopapp" / "recordings" / (id + ".mp4");
    const double written_s = wait_until_written(*app, file, 0.5);
    ASSERT_GE(written_s, 0.5);

    // Another program takes what was left of the volume.
    call(*app, {{"sim", "set_free_disk_space"}, {"args", {{"path", (home_ / "data").string()}, {"bytes", 0}}}});
    auto failed = wait_event(*app, "recording-failed");
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["payload"]["recording_id"], id);
    EXPECT_EQ(failed["payload"]["code"], "disk_full");
    const std::string sentence = failed["payload"]["message"];
    EXPECT_NE(sentence.find("disk is full"), std::string::npos);

    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    EXPECT_EQ(answer_text(stopped), sentence) << stopped.dump();
    while (call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"] != "idle") {
        ASSERT_FALSE(wait_event(*app, "recording-state-changed").is_null());
    }
    EXPECT_EQ(upload_.completes(), 0u);
    EXPECT_TRUE(named("share-link-ready").empty());
    EXPECT_TRUE(service_.wait_for_requests("POST", std::string(test::kAbortPath), 1));
    // The failure is told once; the microphone, which started, is not blamed.
    // Other notices may follow it (the launch scan, seconds after the start,
    // finds the kept file once the recording has ended), so its place is not checked.
    auto notes = call(*app, {{"sim", "notifications"}})["ok"];
    const auto told = [&](std::string_view prefix) {
        return std::count_if(notes.begin(), notes.end(), [&](const auto& note) {
            return note["body"].template get<std::string>().starts_with(prefix);
        });
    };
    EXPECT_EQ(told(sentence), 1) << notes.dump();
    EXPECT_EQ(told("Microphone could not be started"), 0) << notes.dump();

    // What was written stays, and plays.
    ASSERT_TRUE(std::filesystem::exists(file));
    auto probed = probe(file);
    ASSERT_FALSE(probed.is_null());
    ASSERT_TRUE(probed["format"].contains("duration")) << probed.dump();
    EXPECT_GE(std::stod(probed["format"]["duration"].get<std::string>()), written_s);
    // The stop after the recording ended has nothing more to report.
    EXPECT_EQ(answer_text(call(*app, {{"cmd", "stop_recording"}})), "no recording in progress");

    // One line for the failed write, not one per frame while the disk stays full.
    app->close_stdin();
    app->wait_exit();
    std::ifstream log(home_ / "disk-full.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::size_t lines = 0;
    for (auto at = text.find("recording file write failed"); at != std::string::npos;
         at = text.find("recording file write failed", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u);
}

// A full disk in the middle of a local recording: the stop answers the
// disk's sentence, and the local job, which nobody cancelled, ends "failed"
// with that same sentence; the cut recording is not processed as if whole.
TEST_F(RecordingThroughTheProgram, AFullDiskEndsALocalRecordingsJobWithTheRecordingsFailure) {
    auto app = launch("disk-full-local");
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_FALSE(record_for(*app, 500).is_null());

    call(*app, {{"sim", "set_free_disk_space"}, {"args", {{"path", (home_ / "data").string()}, {"bytes", 0}}}});
    auto failed = wait_event(*app, "recording-failed");
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["payload"]["code"], "disk_full");
    const std::string sentence = failed["payload"]["message"];
    EXPECT_EQ(answer_text(call(*app, {{"cmd", "stop_recording"}})), sentence);

    nlohmann::json last;
    for (;;) {
        auto progress = wait_event(*app, "local-recording-progress");
        ASSERT_FALSE(progress.is_null()) << "the local job never ended; last: " << last.dump();
        last = progress["payload"];
        if (last["stage"] == "failed" || last["stage"] == "ready") break;
    }
    EXPECT_EQ(last["stage"], "failed");
    const std::string message = last["message"];
    EXPECT_EQ(message.rfind(sentence, 0), 0u) << message;
    EXPECT_EQ(message.find("cancelled"), std::string::npos) << message;
    // Not handed over: the job never saw a finished capture.
    const std::filesystem::path folder = last["directory"].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(folder / "recording.mp4"));
    EXPECT_FALSE(std::filesystem::exists(folder / "metadata.json"));
}

// A webcam unplugged in the middle of a camera recording ends that recording
// with its failure: the front end hears "recording-failed" (code
// "camera_lost") and a notification says what to do, the recorder goes idle,
// and what was recorded before the loss is kept whole: uploaded, linked, and
// answered to the next stop as the recording it is.
TEST_F(RecordingThroughTheProgram, ACameraLostMidRecordingEndsItAndKeepsWhatWasRecorded) {
    upload_.set_complete_ids("video-cam", "pub-cam");
    auto app = record_camera("camera-lost", {{"audio", {{"includeMic", true}}}});
    ASSERT_TRUE(app);
    const std::string id = recording_id_;
    const auto file = home_ / "data" / "com.zolmi.desktopapp" / "recordings" / (id + ".mp4");
    // The growing file holds some video before the camera goes.
    const double video_before_s = wait_until_written(*app, file, 0.5, /*video_only=*/true);
    ASSERT_GE(video_before_s, 0.5);

    // The user pulls the camera's cable.
    EXPECT_EQ(call(*app, {{"sim", "unplug_camera"}, {"args", {{"id", "usb#desk-cam"}}}})["ok"], "Desk Camera");
    auto wire = app->event_text("recording-failed");
    if (!wire) call(*app, {{"cmd", "cancel_recording"}});  // the program would not quit while recording
    ASSERT_TRUE(wire) << "no recording-failed event after the camera was lost";
    const auto failed = nlohmann::json::parse(*wire)["payload"];
    EXPECT_EQ(failed["recording_id"], id);
    EXPECT_EQ(failed["code"], "camera_lost");
    const std::string sentence = failed["message"];
    EXPECT_NE(sentence.find("camera stopped sending video"), std::string::npos) << sentence;
    EXPECT_LT(wire->find("\"recording_id\""), wire->find("\"code\""));
    EXPECT_LT(wire->find("\"code\""), wire->find("\"message\""));

    expect_kept_after_source_loss(*app, sentence, "pub-cam", video_before_s);

    // The next stop answers the recording that ended, once (kept just after
    // the phase went idle); then there is none.
    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    for (int tries = 0; tries < 1000 && answer_text(stopped) == "no recording in progress"; ++tries) {
        stopped = call(*app, {{"cmd", "stop_recording"}});
    }
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_EQ(stopped["ok"]["recording_id"], id);
    EXPECT_EQ(stopped["ok"]["bytes"].get<std::uint64_t>(), upload_.reassembled().size());
    EXPECT_EQ(answer_text(call(*app, {{"cmd", "stop_recording"}})), "no recording in progress");
    EXPECT_EQ(phases(), (std::vector<std::string>{"countdown", "recording", "stopping", "uploading", "idle"}));
}

// When the camera of a camera recording ends (here at the stop), the bubble
// hears "webcam-stop" then, not only when the recorder is idle again: the
// upload's complete is held until it came.
TEST_F(RecordingThroughTheProgram, TheCameraEndingAtTheStopStopsTheBubbleBeforeTheUploadEnds) {
    std::promise<void> release;
    auto released = release.get_future().share();
    upload_.set_fault_picker([released](test::UploadEndpoint endpoint, std::uint64_t) -> std::optional<test::FakeAnswer> {
        if (endpoint == test::UploadEndpoint::complete) (void)released.wait_for(60s);
        return std::nullopt;
    });
    auto app = record_camera("camera-end");
    ASSERT_TRUE(app);
    ASSERT_FALSE(record_for(*app, 300).is_null());
    // Only a "webcam-stop" sent after the stop counts.
    for (std::size_t seen = named("webcam-stop").size(); seen > 0; --seen) {
        ASSERT_FALSE(wait_event(*app, "webcam-stop").is_null());
    }

    const int stop = bridge_.send(*app, {{"cmd", "stop_recording"}});
    const auto bubble_stopped = wait_event(*app, "webcam-stop", 30s);
    release.set_value();
    ASSERT_FALSE(bubble_stopped.is_null()) << "the bubble was not stopped when the camera ended";
    EXPECT_EQ(bubble_stopped["payload"], nullptr);
    EXPECT_FALSE(wait_event(*app, "native-webcam-stop", 30s).is_null());
    auto stopped = bridge_.answer(*app, stop);
    EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
}

// The camera look saved in an earlier run is in force from the start: the
// camera's frames come softened by the full touch-up (smaller JPEGs in the
// bubble's preview) until the look is turned off.
TEST_F(RecordingThroughTheProgram, TheSavedCameraLookSoftensTheCameraFromTheStart) {
    const auto settings = home_ / "data" / "com.zolmi.desktopapp" / "settings.json";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"camera_touch_up_enabled":true,"camera_touch_up_strength":1.0})";
    auto app = record_camera("camera-look");
    ASSERT_TRUE(app);
    // The median preview size of the next frames (the moving picture keeps its detail).
    auto median_preview = [&] {
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 15; ++i) {
            auto frame = wait_event(*app, "native-webcam-frame");
            if (frame.is_null()) return std::size_t{0};
            sizes.push_back(frame["payload"]["dataUrl"].get<std::string>().size());
        }
        std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
        return sizes[sizes.size() / 2];
    };
    const std::size_t softened = median_preview();
    auto off = call(*app, {{"cmd", "update_camera_look"},
                           {"args", {{"look", {{"touchUpEnabled", false}, {"touchUpStrength", 1.0}, {"autoLighting", false}}}}}});
    EXPECT_TRUE(off.contains("ok")) << off.dump();
    // Frames read on the way to the answer were made before it, as many as a
    // slow reader let pile up; of those after it, the few still in the
    // camera's pipeline (a handful of frames) keep the old look.
    app->skip_events_read("native-webcam-frame");
    (void)median_preview();
    const std::size_t sharp = median_preview();
    call(*app, {{"cmd", "cancel_recording"}});
    ASSERT_GT(softened, 0u);
    EXPECT_LT(softened * 10, sharp * 9) << "softened " << softened << ", sharp " << sharp;
}

// A screen source that goes away by itself ends its recording as a lost
// camera does, with a sentence fitted to the source, and what was recorded
// goes on as any stopped recording.
TEST_F(RecordingThroughTheProgram, ADisconnectedDisplayEndsItsRecordingAndKeepsWhatWasRecorded) {
    lose_screen_source("display", "display_lost", "display you were recording was disconnected");
}

TEST_F(RecordingThroughTheProgram, AClosedWindowEndsItsRecordingAndKeepsWhatWasRecorded) {
    lose_screen_source("window", "window_lost", "window you were recording was closed");
}

}  // namespace
}  // namespace zolmi
