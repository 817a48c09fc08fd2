/*
 * Builds a throwaway home folder for the program and drives the started program through its
 * bridge. The constructor lays out folders and scripts, further methods add recordings, record
 * files or a session on disk, and start launches a child whose environment points at them.
 * Commands go through call, which dereferences app_, so start has to come first; ok and err wrap
 * it and check which kind of answer came back.
 */
#include "studio_fixture.hpp"
#include "studio_record_files.hpp"

#include <cstdlib>
#include <fstream>

#include "projects/sidecar_writer.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::projects::studio_test {

namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the text is flushed and the file closed before the mode changes or
// anything runs the script.
void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

constexpr const char* kExportScript = R"SH(dir=$(dirname "$0")
if [ -f "$dir/hang" ]; then echo $$ > "$dir/pid.tmp"; mv "$dir/pid.tmp" "$dir/pid"; exec sleep 600; fi
if [ -f "$dir/barrier" ]; then
  touch "$dir/started.$$"
  i=0
  while [ "$(ls "$dir" | grep -c '^started\.')" -lt 2 ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
fi
cp "$1" "$dir/payload.$$"
[ -f "$dir/export.stderr" ] && cat "$dir/export.stderr" >&2
[ -f "$dir/export.stdout" ] && cat "$dir/export.stdout"
exit $(cat "$dir/export.code" 2>/dev/null || echo 0)
)SH";

constexpr const char* kCleanupScript = R"SH(dir=$(dirname "$0")
printf '%s' "$1" > "$dir/cleanup.arg"
[ -f "$dir/cleanup.stderr" ] && cat "$dir/cleanup.stderr" >&2
[ -f "$dir/cleanup.stdout" ] && cat "$dir/cleanup.stdout"
exit $(cat "$dir/cleanup.code" 2>/dev/null || echo 0)
)SH";

constexpr const char* kFakeNpm = R"SH(#!/bin/sh
{ pwd; for a in "$@"; do printf '%s\n' "$a"; done; } > "$(dirname "$0")/npm.log"
exit 0
)SH";

}  // namespace

StudioFixture::StudioFixture() {
    // Creates data() on the way, which sign_in needs for its file.
    fs::create_directories(recordings());
    fs::create_directories(renderer());
    fs::create_directories(home_ / "bin");
    write_script(renderer() / "export-native-studio.cjs", kExportScript);
    write_script(renderer() / "analyze-native-studio-cleanup.cjs", kCleanupScript);
    write_script(home_ / "bin" / "npm", kFakeNpm);
}

void StudioFixture::make_recording(const std::optional<StudioRemoteInfo>& remote, const std::string& id) {
    std::ofstream(video(id)) << "video";
    CursorTrack track;
    track.events = {CursorEvent::move(0, 10, 10), CursorEvent::down(500, 1, 10, 10)};
    recording::AudioOptionsDto audio;
    recording::WebcamCaptureDto webcam;
    webcam.enabled = true;
    write_recording_sidecars(video(id), track, 3000, CaptureViewport::area(0, 0, 100, 100, 100, 100), std::nullopt,
                             audio, webcam, std::nullopt, true);
    // This controller ends with the call; what the started program can find is what the
    // registration left on disk.
    auto controller = recording::new_recording_controller("https://zolmi.test");
    register_studio_recording(controller, id, video(id), 5, 3000, remote, webcam, audio);
}

void StudioFixture::write_record(const std::string& id, fs::file_time_type written_at) {
    recording::StudioRecordingDto record;
    record.recording_id = id;
    record.public_id = "local-" + id;
    record.local_file_path = video(id);
    studio_test::write_record_file(record);
    // Set last, because writing the file would stamp it with the current time.
    fs::last_write_time(recordings() / (id + ".studio.json"), written_at);
}

void StudioFixture::sign_in() {
    std::ofstream(data() / "session.json")
        << R"({"token":"tok-1","expires_at":"2999-01-01T00:00:00Z","user":{"id":"u1","email":"a@b.c","name":"Ann","avatar_url":null}})";
}

zolmi::test::AppChild& StudioFixture::start(std::vector<std::pair<std::string, std::string>> env,
                                           std::string origin_suffix) {
    std::ofstream(home_ / "desktop.json") << "{}";
    const char* path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> all = {
        {"HOME", (home_ / "home").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"ZOLMI_NODE_BIN", "/bin/sh"},
        {"ZOLMI_NATIVE_STUDIO_RENDERER_DIR", renderer().string()},
        {"ZOLMI_NATIVE_STUDIO_CHECKOUT", ""},
        {"ZOLMI_NATIVE_STUDIO_BACKGROUNDS_DIR", ""},
        {"PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
    };
    // A name given by the test pushes out the fixture's entry, so each name occurs once: passing
    // PATH drops the whole default, the fake npm folder included.
    for (auto& [name, value] : env) {
        std::erase_if(all, [&](const auto& entry) { return entry.first == name; });
        all.emplace_back(name, value);
    }
    // The previous child goes first, then its transcript, so the new child starts with neither. A
    // reference from an earlier start no longer names that child.
    app_.reset();
    bridge_.clear();
    app_.emplace(std::vector<std::string>{"--bridge=stdio", "--desktop=" + (home_ / "desktop.json").string(),
                                          "--service-origin=" + service_.origin() + origin_suffix},
                 std::move(all), home_ / "stderr.log");
    return *app_;
}

nlohmann::json StudioFixture::call(const std::string& command, nlohmann::json args) {
    return bridge_.call(*app_, {{"window", "main"}, {"cmd", command}, {"args", std::move(args)}});
}

nlohmann::json StudioFixture::ok(const std::string& command, nlohmann::json args) {
    auto answer = call(command, std::move(args));
    // A list that fails half way carries both "ok" and "err": a failure.
    EXPECT_TRUE(answer.contains("ok") && !answer.contains("err")) << command << ": " << answer.dump();
    return answer.value("ok", nlohmann::json());
}

std::string StudioFixture::err(const std::string& command, nlohmann::json args) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.contains("err") && answer["err"].is_string()) << command << ": " << answer.dump();
    // The check above does not stop the test, so a wrong answer has to yield something: an empty
    // string.
    return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : "";
}

void StudioFixture::open_in_editor(const std::string& id) {
    const auto record = ok("get_studio_recording", {{"publicId", "local-" + id}});
    // The public id is the recording id behind "local-". ASSERT leaves only this method, so the
    // caller runs on after a failure.
    ASSERT_EQ(record.value("recording_id", ""), id);
}

std::map<std::string, std::pair<ino_t, std::int64_t>> StudioFixture::identities(const std::vector<fs::path>& files) {
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const auto& file : files) {
        struct stat info {};
        // A missing file still gets an entry, so its later appearance or loss shows when two maps
        // are compared.
        if (::stat(file.c_str(), &info) != 0) {
            out[file.filename().string()] = {0, -1};
            continue;
        }
        // Whole nanoseconds: 2 s and 5 ns give 2000000005.
        out[file.filename().string()] = {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                                          info.st_mtim.tv_nsec};
    }
    return out;
}

std::vector<fs::path> StudioFixture::editor_files(const std::string& id) const {
    std::vector<fs::path> out;
    for (const char* extension : {".oblaro.json", ".oblaro-project.json", ".record-info.json", ".player-props.json",
                                  ".studio.json", ".cursor.json", ".zoom.json"}) {
        out.push_back(recordings() / (id + extension));
    }
    return out;
}

}  // namespace zolmi::projects::studio_test
