/*
 * Produces the media and the running application that the local-recording tests use.
 * `make_recording` asks `speech_frame` and `screen_frame` for one piece of sound and one picture
 * per video frame and feeds both to the encoder; `probe` and `test_data` help tests inspect
 * results and find stored files. The `LocalAppTest` constructor hands the application the same
 * state, sign-in and desktop objects that the fixture keeps, so a test can change or read them
 * while jobs run. Teardown order matters: jobs finish first, then the clock thread stops, then the
 * application loop goes.
 */
#include "local/local_fixture.hpp"

#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "app_context/config.hpp"
#include "core/process.hpp"
#include "platform/framework/plugins/clipboard.hpp"
#include "platform/framework/plugins/store.hpp"
#include "recording/encoder.hpp"
#include "support/checked.hpp"

namespace zolmi::local::test {

namespace fs = std::filesystem;
using recording::FramePtr;

namespace {

FramePtr screen_frame(platform::desktop::Desktop& desktop, int width, int height, std::int64_t pts_us) {
    auto bitmap = desktop.read_screen({0, 0, width, height});
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = width;
    frame->height = height;
    // The buffer is sized from format, width and height, so these must be set before this call.
    if (av_frame_get_buffer(frame.get(), 32) < 0) throw std::runtime_error("frame buffer");
    for (int y = 0; y < height; ++y) {
        // Rows are copied one by one because the frame may pad them while the bitmap is packed.
        // With the 32-byte alignment asked for above, a row of 30 pixels holds 120 bytes but
        // occupies 128; one big copy would skew the picture.
        std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                    bitmap->bgra.data() + static_cast<std::size_t>(y) * width * 4, static_cast<std::size_t>(width) * 4);
    }
    frame->pts = pts_us;
    return frame;
}

// Syllable-like bursts: a voiced tone with harmonics, switched on and off
// four times a second.
FramePtr speech_frame(std::int64_t first_sample, int samples) {
    FramePtr frame(av_frame_alloc());
    frame->nb_samples = samples;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = recording::kEncoderSampleRate;
    av_channel_layout_default(&frame->ch_layout, 2);
    // For sound the buffer size comes from sample count, format and channel layout, so all three
    // are filled in first. The format is planar: each channel gets its own plane below.
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("audio buffer");
    for (int c = 0; c < 2; ++c) {
        float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
        for (int i = 0; i < samples; ++i) {
            // Time counts from the start of the recording, not of the frame, so the waves run on
            // smoothly from one frame to the next.
            double t = static_cast<double>(first_sample + i) / recording::kEncoderSampleRate;
            // The negative half of the 4 Hz sine is cut to zero: each 250 ms holds 125 ms of
            // sound, then 125 ms of silence.
            double envelope = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));
            double voice = std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t) +
                           0.25 * std::sin(2 * M_PI * 720 * t);
            // The three harmonics add up to at most 1.75, so after the factor 0.25 samples stay
            // within 0.44 and cannot clip.
            plane[i] = static_cast<float>(0.25 * envelope * voice);
        }
    }
    // Counted in samples, whereas `screen_frame` stamps its frames in microseconds.
    frame->pts = first_sample;
    return frame;
}

}  // namespace

// The ASSERT macros need a void function and leave just this one when they fail; the caller
// carries on with its next statement.
void make_recording(const fs::path& path, const MediaSpec& spec) {
    platform::desktop::Desktop desktop;
    // The loop below pushes sound in either case, so a silent recording is first encoded with
    // sound under a neighbouring name and stripped at the end.
    const fs::path target = spec.audio ? path : fs::path(path.string() + ".with-audio.mp4");
    auto opened = recording::open_mp4_encoder(
        target, {500000, static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height),
                 static_cast<std::uint32_t>(spec.fps)});
    ASSERT_TRUE(opened) << opened.error().chain();
    auto& encoder = **opened;
    // Rounding keeps a product that lands just under a whole number from losing a frame; 6.0 s at
    // 10 fps gives 60.
    const int frames = static_cast<int>(std::lround(spec.seconds * spec.fps));
    const int samples_per_frame = recording::kEncoderSampleRate / spec.fps;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(encoder.push_audio_frame(speech_frame(static_cast<std::int64_t>(i) * samples_per_frame, samples_per_frame)));
        // Multiplying in 64 bits before dividing keeps the stamps exact: at 10 fps frame 1 is at
        // 100000 us and frame 59, the last of a 6 s recording, at 5900000 us.
        FramePtr bgra = screen_frame(desktop, spec.width, spec.height, static_cast<std::int64_t>(i) * 1'000'000 / spec.fps);
        auto converted = encoder.convert_frame(*bgra);
        ASSERT_TRUE(converted) << converted.error().chain();
        ASSERT_TRUE(encoder.send_video_frame(**converted));
    }
    ASSERT_TRUE(encoder.finish());
    // The encoder goes before ffmpeg reads the file; the `encoder` reference must not be used
    // after this.
    opened->reset();
    if (!spec.audio) {
        core::ProcessCommand command;
        command.program = "ffmpeg";
        // `-c copy` moves the video over without encoding it again, so the silent file holds the
        // same pictures.
        command.args = {"-v", "error", "-y", "-i", target.string(), "-an", "-c", "copy", path.string()};
        auto stripped = core::run_process(command);
        ASSERT_TRUE(stripped && stripped->status.success());
        fs::remove(target);
    }
}

// Climbs from the program's folder towards the root and returns the first match, so a build folder
// may sit at any depth inside the source tree. The root itself is not tried. The result is an
// empty path when nothing matches or the link cannot be read.
fs::path test_data(const std::string& name) {
    std::error_code ec;
    fs::path at = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        fs::path candidate = at / "tests" / "local" / "data" / name;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return {};
}

// A null JSON means ffprobe did not run or reported failure, so callers check for null before
// indexing. `-count_frames` makes it decode the streams to fill in `nb_read_frames`.
nlohmann::json probe(const fs::path& path) {
    core::ProcessCommand command;
    command.program = "ffprobe";
    command.args = {"-v", "error", "-count_frames", "-show_entries",
                    "stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_frames,pix_fmt,color_range:"
                    "format=duration,format_name",
                    "-of", "json", path.string()};
    auto out = core::run_process(command);
    if (!out || !out->status.success()) return nullptr;
    return nlohmann::json::parse(out->standard_output);
}

LocalAppTest::LocalAppTest() {
    av_log_set_level(AV_LOG_ERROR);
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    platform::desktop::Scenario scenario = platform::desktop::Scenario::builtin();
    // The folder is set before the desktop is constructed from the scenario.
    scenario.trash_folder = dir_.path() / "Recycle Bin";
    desktop_ = std::make_shared<platform::desktop::Desktop>(scenario);
    state_ = std::make_shared<LocalState>();
    // A plain pointer to a fixture member: `clock_` is declared before `state_` and so is
    // destroyed after the fixture lets go of it.
    state_->clock = &clock_;
    auto auth = service::restore_auth_state(service_.origin(), std::nullopt, std::nullopt);
    auth_ = CHECKED_VALUE(auth);
    // Written without `session_mutex` because the application does not share `auth_` yet; later
    // changes take the lock, as `sign_out` does.
    auth_->session = service::DesktopSession{kToken, "2999-01-01T00:00:00Z", {"user-1", "a@example.com", {}, {}}};
    fw::Builder builder;
    builder.desktop(desktop_)
        .plugin(std::make_shared<fw::StorePlugin>())
        .plugin(std::make_shared<fw::ClipboardPlugin>())
        .manage(state_)
        .manage(auth_)
        .manage(std::make_shared<app_context::Config>(service_.origin()));
    auto app = builder.build(fw::test::test_context());
    loop_.emplace(CHECKED_VALUE(std::move(app)));
}

LocalAppTest::~LocalAppTest() {
    // A job still running would outlive the application it reports to.
    wait_idle(std::chrono::seconds(30));
    // The clock thread is stopped after the wait, since a job may need the clock to move in order
    // to finish. It uses `clock_`, so it is joined before the members are destroyed; tests that
    // did not start it skip the join.
    stop_clock_ = true;
    if (clock_driver_.joinable()) clock_driver_.join();
    loop_.reset();
}

// Call at most once per test: assigning over a thread that is still joinable ends the program.
void LocalAppTest::start_auto_clock() {
    clock_driver_ = std::thread([this] {
        while (!stop_clock_) {
            // Each pass moves the clock half a second for about a millisecond of real time, so a
            // 10 s timer takes some 20 passes. With no timer pending the clock stands still.
            if (clock_.pending_timers() > 0) clock_.advance(std::chrono::milliseconds(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

fs::path LocalAppTest::make_folder(const std::string& id) {
    fs::path folder = root() / id;
    fs::create_directories(folder);
    return folder;
}

void LocalAppTest::sign_out() {
    std::lock_guard lock(auth_->session_mutex);
    auth_->session.reset();
}

std::vector<nlohmann::json> LocalAppTest::progress() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : const_cast<fw::test::LoopThread&>(*loop_).handle().emitted_events()) {
        if (event.name == "local-recording-progress") out.push_back(event.payload);
    }
    return out;
}

// Returns false at the limit without failing the test, so the caller checks it. A job that has not
// yet set `busy` also counts as idle.
bool LocalAppTest::wait_idle(std::chrono::seconds limit) {
    return fw::test::eventually([this] { return !state_->busy.load(); }, limit);
}

nlohmann::json scripted_sidecar() {
    using nlohmann::json;
    json events = json::array();
    // 24 moves, from 0 to 5750 ms, with x going from 100 to 675.
    for (int t = 0; t < 6000; t += 250) events.push_back({{"kind", "move"}, {"time_ms", double(t)}, {"x", 100 + t / 10}, {"y", 80}, {"cursor_type", "cursor"}});
    events.push_back({{"kind", "key_down"}, {"time_ms", 500.0}, {"key_code", 59}});
    events.push_back({{"kind", "key_up"}, {"time_ms", 1600.0}, {"key_code", 59}});
    events.push_back({{"kind", "down"}, {"time_ms", 1800.0}, {"button", 1}, {"x", 200}, {"y", 120}, {"cursor_type", "cursor"}, {"render_x", 200.0}, {"render_y", 120.0}});
    events.push_back({{"kind", "up"}, {"time_ms", 1850.0}, {"button", 1}, {"x", 200}, {"y", 120}});
    events.push_back({{"kind", "annotation"}, {"time_ms", 4400.0}, {"active", true}});
    // This press travels from (210,130) to (240,150) and lies inside the annotation span of 4400
    // to 5000 ms, while the one at 1800 ms is a plain click in place.
    events.push_back({{"kind", "down"}, {"time_ms", 4500.0}, {"button", 1}, {"x", 210}, {"y", 130}});
    events.push_back({{"kind", "up"}, {"time_ms", 4800.0}, {"button", 1}, {"x", 240}, {"y", 150}});
    events.push_back({{"kind", "annotation"}, {"time_ms", 5000.0}, {"active", false}});
    // Events were appended by kind, so they are put in time order here. Stability settles ties: at
    // 500 ms the move stays ahead of the key press.
    std::stable_sort(events.begin(), events.end(),
                     [](const json& a, const json& b) { return a["time_ms"].get<double>() < b["time_ms"].get<double>(); });
    return {{"events", events},
            {"sample_hz", 60},
            {"coord_space", "physical_windows"},
            {"capture", {{"x", 0.0}, {"y", 0.0}, {"width", 320.0}, {"height", 240.0}, {"output_width", 320}, {"output_height", 240}}},
            {"click_elements", json::array({{{"time_ms", 1800.0}, {"role", "button"}, {"label", "Save"}}})}};
}

}  // namespace zolmi::local::test
