#pragma once

// An application for local-recording tests: its own profile folder, the
// store and clipboard plug-ins, a simulated desktop whose Recycle Bin is a
// folder of the test, `LocalState` on a clock the test chooses, `Config`
// pointing at the fake service and a signed-in `AuthState`. Also the media
// the pipeline reads: a short MP4 made by the project's encoder from the
// simulated desktop's screen with speech-like sound.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local/local_state.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "service/auth_state.hpp"
#include "support/fake_local.hpp"
#include "support/fake_service.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::local::test {

namespace fw = platform::framework;

inline constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline constexpr const char* kToken = "token-local-1";

struct MediaSpec {
    double seconds = 6.0;
    bool audio = true;
    int width = 320;
    int height = 240;
    int fps = 10;
};

// Writes an MP4 with the project's encoder; without audio the sound stream
// is removed afterwards by the ffmpeg program.
void make_recording(const std::filesystem::path& path, const MediaSpec& spec = {});
// A file of tests/local/data, found from the test program's own place.
std::filesystem::path test_data(const std::string& name);
// ffprobe's JSON of the file (streams and format).
nlohmann::json probe(const std::filesystem::path& path);

class LocalAppTest : public ::testing::Test {
protected:
    LocalAppTest();
    ~LocalAppTest() override;

    fw::AppHandle& app() { return loop_->handle(); }
    LocalState& state() { return *state_; }
    platform::desktop::Desktop& desktop() { return *desktop_; }
    std::filesystem::path root() const { return dir_.path() / "com.zolmi.desktopapp" / "local-recordings"; }
    // The folder of `id` with its parents created.
    std::filesystem::path make_folder(const std::string& id = kId);
    void sign_out();
    // "local-recording-progress" payloads seen so far.
    std::vector<nlohmann::json> progress() const;
    // Waits (generously) until no job runs.
    bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(60));

    zolmi::test::TempDir dir_;
    zolmi::test::FakeService service_;
    zolmi::test::FakeLocal fake_{service_};
    zolmi::test::ManualClock clock_;
    std::shared_ptr<platform::desktop::Desktop> desktop_;
    std::shared_ptr<LocalState> state_;
    std::shared_ptr<service::AuthState> auth_;
    std::optional<fw::test::LoopThread> loop_;
    // Moves the manual clock whenever something waits on it.
    void start_auto_clock();

private:
    std::atomic<bool> stop_clock_{false};
    std::thread clock_driver_;
};

// A full sidecar document: capture geometry, events, click elements.
nlohmann::json scripted_sidecar();

}  // namespace zolmi::local::test
