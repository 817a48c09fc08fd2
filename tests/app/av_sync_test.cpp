// Picture and sound stay together: recordings made through the program on
// the measuring desktop, read back with the A/V sync reader. Also the reader
// itself, on a small file made here with a known offset, hole and early frame.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/audio/signal.hpp"
#include "support/app_child.hpp"
#include "support/av_sync.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_upload.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;
using Clock = std::chrono::steady_clock;

// People notice sound leading the picture by 45 ms.
constexpr double kOffsetGoalMs = 40;
// Holes the reader cannot tell from its own resolution (one analysis window
// either side).
constexpr double kNoHoleMs = 20;

// ---- the reader on a file made here --------------------------------------------

// A 4 s MP4 of the measuring desktop at 30 frames a second, its frames
// captured from 3 s after the glide began, with:
//  - frame 60 showing the picture of 200 ms later (shown early),
//  - the microphone's syllables 80 ms late from 2 s on (80 ms of silence
//    added between two syllables),
//  - the speakers' tone missing from 1.00 s to 1.25 s;
// or, `with_cut`, none of these but a pause: picture and sound both jump
// 1.22 s ahead at 1.7 s, a tenth of a second into a syllable, so the part
// of a later syllable after the cut joins it to about a syllable's length.
class SyntheticRecording {
public:
    static constexpr int kFps = 30;
    static constexpr int kFrames = 120;
    static constexpr int kRate = 48000;
    static constexpr double kCaptureStartS = 3.0;
    static constexpr int kEarlyFrame = 60;
    static constexpr double kEarlyByS = 0.2;
    static constexpr double kVoiceLateFromS = 2.0;
    static constexpr double kVoiceLateS = 0.080;
    static constexpr double kHoleFromS = 1.0;
    static constexpr double kHoleS = 0.25;
    static constexpr double kCutAtS = 1.7;
    static constexpr double kCutByS = 1.22;

    static bool write(const std::filesystem::path& path, std::string& error, bool with_cut = false) {
        av_log_set_level(AV_LOG_ERROR);
        const test::GlideLayout layout;
        AVFormatContext* out = nullptr;
        if (avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) return fail(error, "muxer");
        std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> muxer(out, [](AVFormatContext* c) {
            if (c->pb != nullptr) avio_closep(&c->pb);
            avformat_free_context(c);
        });
        const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (h264 == nullptr || aac == nullptr) return fail(error, "encoders");
        auto free_codec = [](AVCodecContext* c) { avcodec_free_context(&c); };
        std::unique_ptr<AVCodecContext, decltype(free_codec)> video(avcodec_alloc_context3(h264), free_codec);
        std::unique_ptr<AVCodecContext, decltype(free_codec)> audio(avcodec_alloc_context3(aac), free_codec);
        video->width = layout.screen_width;
        video->height = layout.screen_height;
        video->pix_fmt = AV_PIX_FMT_YUV420P;
        video->time_base = {1, kFps};
        video->framerate = {kFps, 1};
        video->gop_size = kFps;
        video->max_b_frames = 0;
        if (out->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(video->priv_data, "preset", "ultrafast", 0);
        av_opt_set(video->priv_data, "crf", "18", 0);
        if (avcodec_open2(video.get(), h264, nullptr) < 0) return fail(error, "open libx264");
        audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audio->sample_rate = kRate;
        av_channel_layout_default(&audio->ch_layout, 2);
        audio->bit_rate = 128000;
        audio->time_base = {1, kRate};
        if (out->oformat->flags & AVFMT_GLOBALHEADER) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(audio.get(), aac, nullptr) < 0) return fail(error, "open aac");

        AVStream* vs = avformat_new_stream(out, nullptr);
        AVStream* as = avformat_new_stream(out, nullptr);
        avcodec_parameters_from_context(vs->codecpar, video.get());
        avcodec_parameters_from_context(as->codecpar, audio.get());
        vs->time_base = video->time_base;
        as->time_base = audio->time_base;
        if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return fail(error, "open output");
        if (avformat_write_header(out, nullptr) < 0) return fail(error, "header");

        auto pump = [&](AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
            if (avcodec_send_frame(codec, frame) < 0) return false;
            AVPacket* packet = av_packet_alloc();
            while (avcodec_receive_packet(codec, packet) == 0) {
                av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
                packet->stream_index = stream->index;
                if (av_interleaved_write_frame(out, packet) < 0) {
                    av_packet_free(&packet);
                    return false;
                }
            }
            av_packet_free(&packet);
            return true;
        };

        AVFrame* picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = layout.screen_width;
        picture->height = layout.screen_height;
        av_frame_get_buffer(picture, 0);
        AVFrame* sound = av_frame_alloc();
        sound->format = AV_SAMPLE_FMT_FLTP;
        sound->nb_samples = audio->frame_size;
        sound->sample_rate = kRate;
        av_channel_layout_default(&sound->ch_layout, 2);
        av_frame_get_buffer(sound, 0);

        const platform::audio::Signal voice{platform::audio::SignalKind::speech, 220.0, 0.4f};
        const platform::audio::Signal tone{platform::audio::SignalKind::tone, 440.0, 0.25f};
        std::int64_t samples_written = 0;
        bool ok = true;
        for (int i = 0; i < kFrames && ok; ++i) {
            av_frame_make_writable(picture);
            const double frame_s = static_cast<double>(i) / kFps;
            double capture = kCaptureStartS + frame_s + (with_cut && frame_s >= kCutAtS ? kCutByS : 0.0);
            if (!with_cut && i == kEarlyFrame) capture += kEarlyByS;
            draw(*picture, layout, capture);
            picture->pts = i;
            ok = pump(video.get(), vs, picture);
            // The sound up to the end of this frame.
            const auto until = static_cast<std::int64_t>(static_cast<double>(i + 1) / kFps * kRate);
            while (ok && samples_written + audio->frame_size <= until) {
                av_frame_make_writable(sound);
                for (int n = 0; n < audio->frame_size; ++n) {
                    const double t = static_cast<double>(samples_written + n) / kRate;
                    const double jump = with_cut && t >= kCutAtS ? kCutByS : 0.0;
                    const double voice_t = !with_cut && t >= kVoiceLateFromS ? t - kVoiceLateS : t + jump;
                    const bool hole = !with_cut && t >= kHoleFromS && t < kHoleFromS + kHoleS;
                    const auto at = [](double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * kRate)); };
                    const double value = platform::audio::signal_value(voice, at(voice_t), kRate) +
                                         (hole ? 0.0 : platform::audio::signal_value(tone, at(t + jump), kRate));
                    for (int c = 0; c < 2; ++c) reinterpret_cast<float*>(sound->data[c])[n] = static_cast<float>(value * 0.7);
                }
                sound->pts = samples_written;
                samples_written += audio->frame_size;
                ok = pump(audio.get(), as, sound);
            }
        }
        ok = ok && pump(video.get(), vs, nullptr) && pump(audio.get(), as, nullptr);
        av_frame_free(&picture);
        av_frame_free(&sound);
        if (!ok) return fail(error, "encode");
        if (av_write_trailer(out) < 0) return fail(error, "trailer");
        return true;
    }

private:
    static bool fail(std::string& error, const char* what) {
        error = what;
        return false;
    }

    // Mid-grey with the stand-in's arrow (black outline, white inside) at
    // the glide's position for `capture_s`.
    static void draw(AVFrame& frame, const test::GlideLayout& layout, double capture_s) {
        for (int y = 0; y < frame.height; ++y) std::fill_n(frame.data[0] + y * frame.linesize[0], frame.width, 126);
        for (int p = 1; p < 3; ++p) {
            for (int y = 0; y < frame.height / 2; ++y) std::fill_n(frame.data[p] + y * frame.linesize[p], frame.width / 2, 128);
        }
        const auto ms = static_cast<std::int64_t>(std::llround(capture_s * 1000)) % layout.cycle_ms();
        const auto row = ms / layout.row_ms();
        const int cx = layout.x0 + static_cast<int>((ms % layout.row_ms()) / layout.step_ms);
        const int cy = layout.y0 + static_cast<int>(row) * layout.row_pitch;
        for (int r = 0; r < 12; ++r) {
            for (int c = 0; c <= r / 2 + 1; ++c) {
                const bool edge = c == 0 || c == r / 2 + 1 || r == 11;
                frame.data[0][(cy + r) * frame.linesize[0] + cx + c] = edge ? 16 : 235;
            }
        }
    }
};

TEST(AvSyncReader, FindsAKnownOffsetHoleAndEarlyFrame) {
    test::TempDir dir;
    const auto file = dir / "synthetic.mp4";
    std::string error;
    ASSERT_TRUE(SyntheticRecording::write(file, error)) << error;

    auto report = test::read_av_sync(file);
    ASSERT_TRUE(report) << report.error().chain();
    SCOPED_TRACE(report->summary());
    std::cout << "[ measured ] " << report->summary() << '\n';

    // Every frame read, each at its capture time but the one shown early.
    EXPECT_EQ(report->frames.size(), static_cast<std::size_t>(SyntheticRecording::kFrames));
    EXPECT_EQ(report->unread_frames, 0u);
    EXPECT_EQ(report->frames_early, 1u);
    EXPECT_EQ(report->frames_late, 0u);
    const auto& early = report->frames[SyntheticRecording::kEarlyFrame];
    EXPECT_NEAR(early.error_ms, -SyntheticRecording::kEarlyByS * 1000, 8);
    ASSERT_TRUE(report->frames[10].capture_s);
    EXPECT_NEAR(*report->frames[10].capture_s - report->frames[10].pts_s, SyntheticRecording::kCaptureStartS, 0.01);

    // The syllables in place before 2 s and late after.
    ASSERT_GE(report->marks.size(), 8u);
    for (const auto& mark : report->marks) {
        SCOPED_TRACE(mark.file_s);
        const double expected = mark.file_s > SyntheticRecording::kVoiceLateFromS ? SyntheticRecording::kVoiceLateS * 1000 : 0;
        EXPECT_NEAR(mark.offset_ms, expected, 6);
    }
    EXPECT_NEAR(report->largest_offset_ms, SyntheticRecording::kVoiceLateS * 1000, 6);

    // The tone's hole, and only that.
    EXPECT_TRUE(report->system.present);
    ASSERT_EQ(report->system.gaps.size(), 1u);
    EXPECT_NEAR(report->system.gaps[0].at_s, SyntheticRecording::kHoleFromS, 0.015);
    EXPECT_NEAR(report->system.gaps[0].length_ms, SyntheticRecording::kHoleS * 1000, 15);
    EXPECT_LT(report->system.first_s, 0.05);
    EXPECT_GT(report->system.last_s, 3.9);
    // The voice came late once: that much silence was added.
    EXPECT_TRUE(report->microphone.present);
    EXPECT_NEAR(report->microphone.missing_ms, SyntheticRecording::kVoiceLateS * 1000, 15);
}

TEST(AvSyncReader, APauseCutsPictureAndSoundTogether) {
    test::TempDir dir;
    const auto file = dir / "cut.mp4";
    std::string error;
    ASSERT_TRUE(SyntheticRecording::write(file, error, /*with_cut=*/true)) << error;

    test::SyncOptions options;
    options.cuts_allowed = true;
    auto report = test::read_av_sync(file, options);
    ASSERT_TRUE(report) << report.error().chain();
    SCOPED_TRACE(report->summary());
    ASSERT_EQ(report->cut_at_s.size(), 1u);
    EXPECT_NEAR(report->cut_at_s[0], SyntheticRecording::kCutAtS, 0.04);
    EXPECT_EQ(report->frames_early + report->frames_late, 0u);
    EXPECT_LE(report->largest_offset_ms, 6);
    // The syllable joined across the cut is no mark; the others are.
    EXPECT_GE(report->marks.size(), 7u);
    for (const auto& mark : report->marks) EXPECT_FALSE(mark.file_s > 1.55 && mark.file_s < 1.85) << mark.file_s;

    // Without cuts allowed the jump is picture out of place.
    auto strict = test::read_av_sync(file);
    ASSERT_TRUE(strict) << strict.error().chain();
    EXPECT_GT(strict->frames_early + strict->frames_late, 0u);
}

TEST(AvSyncReader, RefusesWhatIsNotAnMp4) {
    test::TempDir dir;
    std::ofstream(dir / "text.mp4") << "not a recording";
    EXPECT_FALSE(test::read_av_sync(dir / "text.mp4"));
    EXPECT_FALSE(test::read_av_sync(dir / "missing.mp4"));
    std::filesystem::create_directory(dir / "folder.mp4");
    EXPECT_FALSE(test::read_av_sync(dir / "folder.mp4"));
}

// ---- through the program ------------------------------------------------------------

class SyncThroughTheProgram : public test::ProgramTest {
protected:
    // A failed case shows what the program said of its frames and sound
    // (how many the capture and the pump took, passed over or dropped).
    void TearDown() override {
        if (!HasFailure()) return;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(home_.path(), error)) {
            if (entry.path().extension() != ".log") continue;
            std::ifstream log(entry.path());
            std::string line;
            for (int kept = 0; kept < 200 && std::getline(log, line);) {
                if (line.find("pump") == std::string::npos && line.find("WGC") == std::string::npos &&
                    line.find("frames") == std::string::npos && line.find("audio lane") == std::string::npos) {
                    continue;
                }
                std::cout << "[ program  ] " << entry.path().filename().string() << ": " << line.substr(0, 400) << '\n';
                ++kept;
            }
        }
    }

    std::unique_ptr<AppChild> launch(const std::string& name, bool with_marker = false,
                                     const nlohmann::json& more = nlohmann::json::object()) {
        nlohmann::json extra = {{"free_disk_space", {{(home_ / "data").string(), 10ULL << 30}}}};
        extra.update(more);
        const auto scenario = home_ / (name + ".json");
        std::ofstream(scenario) << test::measuring_desktop(120, with_marker, extra).dump();
        test::finish_onboarding_in_profile(home_ / "data");
        bridge_.clear();
        auto app =
            test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(), home_ / (name + ".log"));
        sign_in(*app);
        return app;
    }

    // The next state event, its payload (null when none came in time).
    nlohmann::json next_state(AppChild& app, std::chrono::seconds limit = 60s) {
        return test::payload_of(bridge_.wait_event(app, "recording-state-changed", limit));
    }

    bool wait_phase(AppChild& app, std::string_view phase) {
        for (auto state = next_state(app); !state.is_null(); state = next_state(app)) {
            if (test::text_member(state, "phase") == phase) return true;
        }
        return false;
    }

    // Until the recording's own clock reaches `ms`.
    bool record_until(AppChild& app, std::uint64_t ms) {
        const auto elapsed = bridge_.wait_recorded(app, ms);
        if (elapsed) elapsed_ms_ = *elapsed;
        return elapsed.has_value();
    }

    static nlohmann::json start_message(const char* mode, bool system_sound = true) {
        return {{"cmd", "start_recording"},
                {"args",
                 {{"mode", mode},
                  {"countdownSeconds", 0},
                  {"audio", {{"includeMic", true}, {"includeSystemAudio", system_sound}}}}}};
    }

    std::string start(AppChild& app, const char* mode) {
        auto started = call(app, start_message(mode));
        EXPECT_TRUE(started.contains("ok")) << started.dump();
        return started.contains("ok") && started["ok"].is_string() ? started["ok"].get<std::string>() : "";
    }

    // Stops, ends the program, and answers the finished file (an instant
    // recording's as uploaded).
    std::filesystem::path stop(AppChild& app, const std::string& name) {
        auto file = stopped_file(app, name);
        app.close_stdin();
        EXPECT_EQ(app.wait_exit().code, 0);
        return file;
    }

    std::filesystem::path stopped_file(AppChild& app, const std::string& name) {
        auto stopped = call(app, {{"cmd", "stop_recording"}});
        EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
        if (!stopped.contains("ok")) return {};
        stopped_ = stopped["ok"];
        const std::filesystem::path file = stopped["ok"].value("file_path", "");
        if (!file.empty() && std::filesystem::exists(file)) {
            const auto kept = home_ / (name + ".mp4");
            std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing);
            return kept;
        }
        const auto uploaded = home_ / (name + ".mp4");
        std::ofstream(uploaded, std::ios::binary) << upload_.reassembled();
        return uploaded;
    }

    static test::SyncReport measure(const std::filesystem::path& file, bool cuts_allowed = false) {
        test::SyncOptions options;
        options.cuts_allowed = cuts_allowed;
        auto report = test::read_av_sync(file, options);
        EXPECT_TRUE(report) << (report ? std::string() : report.error().chain());
        if (!report) return {};
        std::cout << "[ measured ] " << file.filename().string() << ": " << report->summary() << '\n';
        return *report;
    }

    // Both sources there for the whole of the picture, with nothing missing.
    static void expect_both_sources_throughout(const test::SyncReport& report) {
        ASSERT_TRUE(report.microphone.present);
        ASSERT_TRUE(report.system.present);
        // A device may begin delivering a moment after the first frame
        // (today the speakers' loopback comes about 0.1 s after it). The tone
        // sounds all along; the voice may begin with the silence between two
        // syllables, up to 0.17 s before its first sound.
        constexpr double kDeviceStartS = 0.15;
        constexpr double kVoiceSilenceS = 0.17;
        EXPECT_LE(report.system.first_s - report.video_first_s, kDeviceStartS);
        EXPECT_LE(report.microphone.first_s - report.video_first_s, kDeviceStartS + kVoiceSilenceS);
        EXPECT_LE(report.system.first_s, report.microphone.first_s + kDeviceStartS);
        // To the picture's end, which is the stop: the last frame lasts until
        // then, and nothing recorded after it is in the file. A device's
        // last buffer may be one it had not completed at the stop.
        constexpr double kLastBufferS = 0.03;
        EXPECT_GE(report.system.last_s, report.video_end_s - kLastBufferS - 0.02);
        EXPECT_LE(report.system.last_s, report.video_end_s + 0.02);
        EXPECT_GE(report.microphone.last_s, report.video_end_s - kVoiceSilenceS - kLastBufferS);
        EXPECT_LE(report.microphone.last_s, report.video_end_s + 0.02);
        EXPECT_LE(report.system.missing_ms, kNoHoleMs);
        EXPECT_LE(report.microphone.missing_ms, kNoHoleMs);
    }

    // The median of the first (up to) five values; 0 for none.
    static double tie_of(const std::vector<double>& values) {
        std::vector<double> firsts(values.begin(), values.begin() + std::min<std::size_t>(5, values.size()));
        if (firsts.empty()) return 0.0;
        std::sort(firsts.begin(), firsts.end());
        const std::size_t mid = firsts.size() / 2;
        return firsts.size() % 2 == 1 ? firsts[mid] : (firsts[mid - 1] + firsts[mid]) / 2;
    }

    // The recording begins when the program says it is recording: the frame
    // on screen then was captured a moment before and shows from the file's
    // zero until the next frame, so it alone may sit late. The reader ties
    // the picture's times and the microphone's clock by the first frames and
    // syllables, which a busy machine that sends the next frame late sets
    // against that early frame; so the frames and syllables after it are
    // judged against each other, tied by the first of them. The largest
    // |A/V offset| after the first frame.
    static double largest_offset_after_first_frame(const test::SyncReport& report) {
        std::optional<double> second_frame_s;
        bool first = true;
        for (const auto& frame : report.frames) {
            if (!frame.capture_s) continue;
            if (!first) {
                second_frame_s = frame.pts_s;
                break;
            }
            first = false;
        }
        std::vector<double> offsets;
        for (const auto& mark : report.marks) {
            if (second_frame_s && mark.file_s >= *second_frame_s) offsets.push_back(mark.offset_ms);
        }
        const double tie_ms = tie_of(offsets);
        double largest_ms = 0;
        for (const double offset : offsets) largest_ms = std::max(largest_ms, std::abs(offset - tie_ms));
        return largest_ms;
    }

    static void expect_in_place(const test::SyncReport& report) {
        std::vector<double> errors;
        bool first = true;
        for (const auto& frame : report.frames) {
            if (!frame.capture_s) continue;
            if (!first) errors.push_back(frame.error_ms);
            first = false;
        }
        const double frame_ms = 1000.0 / 30;
        const double tie_ms = tie_of(errors);
        std::size_t late = 0;
        std::size_t early = 0;
        for (const double error : errors) {
            if (error - tie_ms > frame_ms) ++late;
            if (error - tie_ms < -frame_ms) ++early;
        }
        EXPECT_LE(largest_offset_after_first_frame(report), kOffsetGoalMs);
        EXPECT_EQ(early, 0u) << "frames after the first tied at " << tie_ms << " ms";
        EXPECT_EQ(late, 0u) << "frames after the first tied at " << tie_ms << " ms";
        EXPECT_LE(report.unread_frames, report.frames.size() / 20);
    }

    // A start whose "recording" is answered by closing the marker window:
    // frames showing the marker were captured before the program said it
    // was recording (or in the moment the close took).
    void start_closing_marker(AppChild& app, const char* mode) {
        const int id = bridge_.send(app, {{"cmd", "start_recording"},
                                          {"args",
                                           {{"mode", mode},
                                            {"countdownSeconds", 0},
                                            {"audio", {{"includeMic", true}, {"includeSystemAudio", true}}}}}});
        ASSERT_TRUE(wait_phase(app, "recording"));
        const auto windows = call(app, {{"sim", "windows"}})["ok"]["desktop"];
        const auto marker = std::find_if(windows.begin(), windows.end(),
                                         [](const auto& w) { return w.value("title", "") == "Sync marker"; });
        ASSERT_NE(marker, windows.end()) << windows.dump();
        ASSERT_TRUE(call(app, {{"sim", "close_desktop_window"}, {"args", {{"window", (*marker)["hwnd"]}}}}).contains("ok"));
        auto started = bridge_.answer(app, id);
        ASSERT_TRUE(started.contains("ok")) << started.dump();
    }

    // The recording begins when the program says so: its first frame is the
    // newest one captured before that (it still shows the marker, and was
    // captured whenever the screen last changed), and in the file's time no
    // frame shows the marker later than the close took (frames dropped in
    // between would hide setup frames from a count; a busy machine may send
    // the next frame late, which is no picture from before the start).
    static void expect_no_setup_frames(const test::SyncReport& report) {
        std::optional<double> first, last_marked;
        bool unmarked = false;
        for (const auto& frame : report.frames) {
            if (!frame.capture_s) continue;
            if (!first) first = frame.pts_s;
            if (frame.marker_shown) last_marked = frame.pts_s;
            unmarked = unmarked || !frame.marker_shown;
        }
        ASSERT_TRUE(first && unmarked);
        ASSERT_TRUE(last_marked) << "the marker window never shows in the recording: the picture cannot tell when "
                                    "the program said it was recording";
        EXPECT_LE(*last_marked - *first, 0.5) << "seconds of picture from before the program said it was recording";
    }

    // Faults made with sim lines while a local recording runs: the
    // recording runs `before_ms`, then each fault is made once the one before
    // has ended (with a moment between), and the recording runs on until
    // 2.5 s after the last one's end. Skips when this build has no such
    // fault. Answers the file.
    std::filesystem::path record_with_faults(const std::string& name, const std::vector<nlohmann::json>& faults,
                                             std::uint64_t before_ms = 1500) {
        auto app = launch(name);
        if (HasFatalFailure()) return {};
        const std::string id = start(*app, "local");
        if (id.empty() || !wait_phase(*app, "recording") || !record_until(*app, before_ms)) {
            ADD_FAILURE() << "the recording did not start";
            return {};
        }
        for (const auto& fault : faults) {
            if (!record_until(*app, fault_ends_ms_ + 700)) {
                ADD_FAILURE() << "the recording stopped on its own";
                return {};
            }
            auto answer = call(*app, fault);
            const std::string err = answer.contains("err") ? answer["err"].dump() : "";
            if (err.find("unknown sim") != std::string::npos || err.find("unknown verb") != std::string::npos ||
                err.find("not supported") != std::string::npos) {
                call(*app, {{"cmd", "cancel_recording"}});
                skipped_ = "this build has no " + fault["sim"].get<std::string>() + " fault: " + err;
                return {};
            }
            EXPECT_TRUE(answer.contains("ok")) << fault.dump() << ": " << answer.dump();
            fault_ends_ms_ = elapsed_ms_ + fault["args"].value("ms", 0u);
        }
        if (!record_until(*app, fault_ends_ms_ + 2500)) {
            ADD_FAILURE() << "the recording stopped on its own";
            return {};
        }
        auto file = stop(*app, name);
        return file;
    }

    static nlohmann::json hold(const char* verb, nlohmann::json args) { return {{"sim", verb}, {"args", std::move(args)}}; }

    test::FakeUpload upload_{service_};
    nlohmann::json stopped_;  // the last stop's answer
    std::string skipped_;
    std::uint64_t elapsed_ms_ = 0;     // the recording's clock at its last state event read
    std::uint64_t fault_ends_ms_ = 0;  // on that clock, when the last fault made ends
};

TEST_F(SyncThroughTheProgram, PauseAndResumeCutSoundAndPictureTogether) {
    auto app = launch("pause");
    ASSERT_FALSE(start(*app, "local").empty());
    ASSERT_TRUE(wait_phase(*app, "recording"));
    ASSERT_TRUE(record_until(*app, 1500));
    ASSERT_TRUE(call(*app, {{"cmd", "pause_recording"}}).contains("ok"));
    ASSERT_TRUE(wait_phase(*app, "paused"));
    // The pause's length is part of the case, not a wait for something.
    std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(call(*app, {{"cmd", "resume_recording"}}).contains("ok"));
    ASSERT_TRUE(wait_phase(*app, "recording"));
    ASSERT_TRUE(record_until(*app, 3500));
    const auto file = stop(*app, "pause");

    const auto report = measure(file, /*cuts_allowed=*/true);
    SCOPED_TRACE(report.summary());
    EXPECT_EQ(report.cuts, 1u);
    expect_in_place(report);
    // (Holes are not judged here: the voice's silence at the cut is as long
    // as the cut makes it, and the speakers' loopback comes back as late
    // after a resume as it begins after a start, which the start tests judge.)
}

TEST_F(SyncThroughTheProgram, AStudioRecordingKeepsBothSourcesFromItsFirstFrame) {
    auto app = launch("studio", /*with_marker=*/true);
    start_closing_marker(*app, "studio");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(record_until(*app, 3000));
    const auto file = stop(*app, "studio");

    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
    expect_no_setup_frames(report);
}

TEST_F(SyncThroughTheProgram, AnInstantStartWithASlowUploadBeginsWhenItSaysRecording) {
    upload_.set_complete_ids("video-slow", "pub-slow");
    service_.delay_path(test::kInitiatePath, 1500ms);
    auto app = launch("slow-initiate", /*with_marker=*/true);
    start_closing_marker(*app, "instant");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(record_until(*app, 3000));
    const auto file = stop(*app, "slow-initiate");

    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
    expect_no_setup_frames(report);
}

// A still screen while an instant start waits on a slow service: the real
// capture sends no frame while nothing changes, so the frame the recording
// begins with was captured long before the program said "recording". The
// recording still begins at that word: its length is what was recorded after
// it, and no sound from before it is in the file.
TEST_F(SyncThroughTheProgram, AStillScreenDuringASlowStartRecordsOnlyFromRecording) {
    constexpr auto kInitiation = 3000ms;
    struct Case {
        const char* name;
        std::uint64_t record_ms;  // on the recording's clock before the stop; 0: stopped as the start answers
    };
    for (const Case& c : {Case{"still-start-stopped-at-once", 0}, Case{"still-start-two-seconds", 2000}}) {
        SCOPED_TRACE(c.name);
        upload_.set_complete_ids(std::string("video-") + c.name, std::string("pub-") + c.name);
        service_.delay_path(test::kInitiatePath, kInitiation);
        auto app = launch(c.name);
        ASSERT_FALSE(HasFatalFailure());
        const auto asked = Clock::now();
        const int id = bridge_.send(*app, start_message("instant"));
        // The screen stops changing a moment into the start, until well after it.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(call(*app, hold("hold_capture", {{"ms", 4000}})).contains("ok"));
        auto started = bridge_.answer(*app, id);
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        if (c.record_ms > 0) {
            ASSERT_TRUE(record_until(*app, c.record_ms));
        }
        const auto file = stop(*app, c.name);
        const auto answered = Clock::now();

        // Nothing can have been recorded before the service answered the
        // initiation, which came at least its delay after the start was asked.
        const auto duration_ms = stopped_.value("duration_ms", std::uint64_t{0});
        const auto at_most_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked - kInitiation).count();
        EXPECT_LE(duration_ms, static_cast<std::uint64_t>(at_most_ms)) << stopped_.dump();
        EXPECT_GE(duration_ms + 50, c.record_ms) << stopped_.dump();
        if (c.record_ms == 0) continue;  // too short a file for the sound's measures

        const auto report = measure(file);
        SCOPED_TRACE(report.summary());
        EXPECT_NEAR(report.video_end_s * 1000, static_cast<double>(duration_ms), 100);
        // Sound from the start of the picture to its end, and none beyond.
        ASSERT_TRUE(report.microphone.present);
        ASSERT_TRUE(report.system.present);
        EXPECT_LE(report.system.first_s - report.video_first_s, 0.15);
        EXPECT_LE(report.system.last_s, report.video_end_s + 0.02);
        EXPECT_LE(report.microphone.last_s, report.video_end_s + 0.02);
        EXPECT_LE(report.system.missing_ms, kNoHoleMs);
        EXPECT_LE(report.microphone.missing_ms, kNoHoleMs);
        expect_in_place(report);
    }
}

// The first frame comes 1.5 s after the program said "recording": the
// microphone is recorded from that word on, with no hole while the picture
// waits.
TEST_F(SyncThroughTheProgram, AFirstFrameLateBySecondsLeavesNoHoleInTheMicrophone) {
    auto app = launch("late-first-frame");
    const int id = bridge_.send(*app, start_message("studio", /*system_sound=*/false));
    auto started = bridge_.answer(*app, id);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(call(*app, hold("hold_capture", {{"ms", 1500}})).contains("ok"));
    ASSERT_TRUE(record_until(*app, 3500));
    const auto file = stop(*app, "late-first-frame");

    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    ASSERT_TRUE(report.microphone.present);
    EXPECT_FALSE(report.system.present);
    // The voice may begin with the silence between two syllables.
    EXPECT_LE(report.microphone.first_s - report.video_first_s, 0.15 + 0.17);
    EXPECT_LE(report.microphone.missing_ms, kNoHoleMs);
    EXPECT_GE(report.microphone.last_s, report.video_end_s - 0.2);
    expect_in_place(report);
}

// A camera recording with its background blurred: the picture and the
// speakers' tone begin together, though the camera takes its time to start.
TEST_F(SyncThroughTheProgram, ABlurredCameraRecordingStartsPictureAndSoundTogether) {
    const nlohmann::json camera = {{"name", "Desk Camera"},
                                   {"symbolic_link", "usb#desk-cam"},
                                   {"modes", {{{"width", 320}, {"height", 240}, {"fps", 30}, {"subtype", "NV12"}}}}};
    auto app = launch("blurred-camera", /*with_marker=*/false, {{"cameras", {camera}}});
    ASSERT_FALSE(HasFatalFailure());
    auto effects = call(*app, {{"cmd", "set_camera_effects"},
                               {"args", {{"effects", {{"background", "blur"}, {"canvas", "ink"}, {"frame", "none"}}}}}});
    ASSERT_TRUE(effects.contains("ok")) << effects.dump();
    auto message = start_message("local");
    message["args"]["source"] = {{"type", "camera"}, {"device_id", "usb#desk-cam"}};
    auto started = call(*app, message);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(record_until(*app, 2500));
    const auto file = stop(*app, "blurred-camera");

    // The camera's picture carries no glide to read; only where things begin.
    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    ASSERT_TRUE(report.system.present);
    ASSERT_TRUE(report.microphone.present);
    EXPECT_LE(report.video_first_s, 0.04);
    EXPECT_LE(report.system.first_s - report.video_first_s, 0.15);
    EXPECT_LE(report.system.missing_ms, kNoHoleMs);
}

// A screen that never delivers a frame: the start waits up to 5 s for its
// first one, and a cancel meanwhile ends that wait at once; the start answers
// the cancel and the recorder is idle.
TEST_F(SyncThroughTheProgram, ACancelEndsTheWaitForAFirstFrameAtOnce) {
    auto app = launch("no-first-frame", /*with_marker=*/false, {{"capture", {{"refresh_hz", 30}, {"deliver_frames", false}}}});
    ASSERT_FALSE(HasFatalFailure());
    const int id = bridge_.send(*app, start_message("studio"));
    ASSERT_TRUE(wait_phase(*app, "countdown"));
    const auto cancelled_at = Clock::now();
    ASSERT_EQ(call(*app, {{"cmd", "cancel_recording"}})["ok"], nullptr);
    auto started = bridge_.answer(*app, id);
    const auto answered_in = Clock::now() - cancelled_at;
    EXPECT_EQ(started["err"]["message"], "Recording countdown cancelled") << started.dump();
    // Well before the wait would have run out by itself.
    EXPECT_LT(answered_in, 3500ms);
    auto state = call(*app, {{"cmd", "get_recording_state"}})["ok"];
    EXPECT_EQ(state["phase"], "idle") << state.dump();
    EXPECT_EQ(state["mic_active"], false) << state.dump();
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

// ---- the faults of a busy machine, made with sim lines ----------------------------------

TEST_F(SyncThroughTheProgram, LateSystemSoundLeavesNoHole) {
    const auto file = record_with_faults("late-system", {hold("hold_audio", {{"device", "system"}, {"ms", 600}})});
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_FALSE(HasFailure());
    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
}

// The speakers held back longer than the mix waits: after its one-second
// bound the mix goes on without them, and when their backlog comes, what
// lies within the bound of the newest sound still lands at its recorded
// time. Only what is behind the sound already written is lost.
TEST_F(SyncThroughTheProgram, SystemSoundLateBeyondTheBoundLosesOnlyWhatWasWritten) {
    constexpr double kHoldMs = 2500;
    const auto file =
        record_with_faults("late-beyond", {hold("hold_audio", {{"device", "system"}, {"ms", std::uint64_t{2500}}})});
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_FALSE(HasFailure());
    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    EXPECT_LE(report.microphone.missing_ms, kNoHoleMs);
    ASSERT_TRUE(report.system.present);
    // The hold less the bound, and a little for a busy machine handing the
    // backlog over after the microphone's next sound.
    EXPECT_LE(report.system.missing_ms, kHoldMs - 1000 + 300);
    EXPECT_GE(report.system.last_s, report.video_end_s - 0.05);
    expect_in_place(report);
}

// A stop while the capture and both devices are held back (a machine busy
// at the moment of the stop): what they recorded up to the stop is taken,
// and the picture's last frame lasts until the stop. The devices hand over
// one after the other, each more than the mix's one-second hold of sound at
// once (within what they keep): the first must not push the mix past the
// other's.
TEST_F(SyncThroughTheProgram, AStopWhileEverySourceIsHeldKeepsTheirLastSecond) {
    auto app = launch("held-at-stop");
    ASSERT_FALSE(start(*app, "local").empty());
    ASSERT_TRUE(wait_phase(*app, "recording"));
    ASSERT_TRUE(record_until(*app, 2000));
    for (const char* device : {"system", "microphone"}) {
        const auto held = call(*app, hold("hold_audio", {{"device", device}, {"ms", 4000}}));
        ASSERT_TRUE(held.contains("ok")) << held.dump();
    }
    const auto held = call(*app, hold("hold_capture", {{"ms", 4000}}));
    ASSERT_TRUE(held.contains("ok")) << held.dump();
    const std::uint64_t held_at_ms = elapsed_ms_;
    // The stop comes while all three are still held.
    ASSERT_TRUE(record_until(*app, held_at_ms + 1500));
    const double stop_asked_s = static_cast<double>(elapsed_ms_) / 1000.0;
    const auto file = stop(*app, "held-at-stop");

    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
    // The picture runs on past the last frame captured before the hold, to
    // the stop: at least to where the recording's own clock stood when the
    // stop was asked for (the file's zero may lie a moment after the clock's).
    EXPECT_GE(report.video_end_s, stop_asked_s - 0.1);
}

// The speakers' device is held from before the stop until after it, and the
// pump takes nothing until later still, so the microphone's rest waits to be
// taken. The stop ends both devices before it waits for that: the speakers'
// held sound is handed over at once, not left on the device until its hold
// ends past its backlog and the oldest of it is gone.
TEST_F(SyncThroughTheProgram, ASlowHandOverOfOneDeviceLosesNothingOfTheOther) {
    auto app = launch("slow-hand-over");
    ASSERT_FALSE(start(*app, "local").empty());
    ASSERT_TRUE(wait_phase(*app, "recording"));
    ASSERT_TRUE(record_until(*app, 1000));
    // Longer than the 2 s the device keeps.
    const auto speakers = call(*app, hold("hold_audio", {{"device", "system"}, {"ms", 2300}}));
    ASSERT_TRUE(speakers.contains("ok")) << speakers.dump();
    ASSERT_TRUE(record_until(*app, elapsed_ms_ + 300));
    // Past the speakers' hold, but less than the 2 s a hand-over waits for
    // the pump to take anything.
    const auto pump = call(*app, hold("hold_pump", {{"ms", 2200}}));
    ASSERT_TRUE(pump.contains("ok")) << pump.dump();
    ASSERT_TRUE(record_until(*app, elapsed_ms_ + 600));
    const auto file = stop(*app, "slow-hand-over");

    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
}

// The speakers play nothing, so their loopback delivers nothing at all (the
// usual case of a screen recording): the mix waits for them no more than its
// one-second bound, so a recording ended by a crash keeps its sound to within
// about a second and a half of its picture. Later the speakers play again and
// their sound comes back at its time.
TEST_F(SyncThroughTheProgram, SilentSpeakersHoldTheMicrophoneBackNoMoreThanTheBound) {
    auto app = launch("silent-speakers");
    auto silent = call(*app, {{"sim", "system_sound"}, {"args", {{"playing", false}}}});
    if (silent.contains("err")) GTEST_SKIP() << "this build has no silent speakers: " << silent.dump();
    const std::string id = start(*app, "local");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_phase(*app, "recording"));
    ASSERT_TRUE(record_until(*app, 3000));
    ASSERT_TRUE(call(*app, {{"sim", "system_sound"}, {"args", {{"playing", true}}}}).contains("ok"));
    ASSERT_TRUE(record_until(*app, 5000));
    ASSERT_TRUE(call(*app, {{"sim", "system_sound"}, {"args", {{"playing", false}}}}).contains("ok"));
    ASSERT_TRUE(record_until(*app, 8300));
    // The crash comes once the file holds the second after the speakers fell
    // silent: what it must show is then written, however far a starved
    // machine let the writing fall behind the recording.
    const auto file = home_ / "data" / "com.zolmi.desktopapp" / "local-recordings" / id / "recording.mp4";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        auto written = test::read_av_sync(file);
        if (written && written->microphone.last_s >= 6.0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the file never held 6 s of sound";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->wait_exit().signal, SIGKILL);

    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    ASSERT_TRUE(report.microphone.present);
    EXPECT_GE(report.microphone.last_s, report.video_end_s - 1.5);
    EXPECT_LE(report.microphone.missing_ms, kNoHoleMs);
    // The speakers' tone where they played (the bound's second at most behind the newest sound).
    ASSERT_TRUE(report.system.present);
    EXPECT_LE(report.system.first_s, 3.3);
    EXPECT_GE(report.system.last_s, 4.7);
    EXPECT_LE(report.system.last_s, 5.3);
    EXPECT_LE(largest_offset_after_first_frame(report), kOffsetGoalMs);
}

TEST_F(SyncThroughTheProgram, ALateMicrophoneKeepsTheVoiceInPlace) {
    const auto file = record_with_faults("late-mic", {hold("hold_audio", {{"device", "microphone"}, {"ms", 600}})});
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_FALSE(HasFailure());
    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
}

TEST_F(SyncThroughTheProgram, FramesAfterCaptureGapsSitAtTheirCaptureTime) {
    const auto file = record_with_faults("capture-gaps", {hold("hold_capture", {{"ms", 300}}),
                                                          hold("hold_capture", {{"ms", 1800}})});
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_FALSE(HasFailure());
    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
}

TEST_F(SyncThroughTheProgram, AStalledPumpDropsNoSource) {
    const auto file = record_with_faults("pump-stall", {hold("hold_pump", {{"ms", 1500}})});
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_FALSE(HasFailure());
    const auto report = measure(file);
    SCOPED_TRACE(report.summary());
    expect_both_sources_throughout(report);
    expect_in_place(report);
}

}  // namespace
}  // namespace zolmi
