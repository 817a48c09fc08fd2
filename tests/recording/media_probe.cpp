/*
 * Runs media command-line tools as child processes to inspect a recorded file, reads its box
 * layout straight from the bytes, and builds synthetic video and audio frames with predictable
 * content. The probing and decoding helpers share one process runner that returns captured stdout
 * and an exit code. Probe results are JSON, with null standing for a failed run, and the stream
 * lookup accepts that null and passes it on.
 */
#include "media_probe.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zolmi::recording::test {

// The first argument is the program name, looked up on PATH, so the list must not be empty. No
// shell is involved, so paths with spaces need no quoting. Only stdout is captured; stderr stays
// the parent's.
CommandResult run_program(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp fails, and the caller then sees exit code 127. _exit avoids
        // running the parent's exit handlers in the forked copy.
        _exit(127);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // hang.
    close(pipe_ends[1]);
    CommandResult result;
    std::array<char, 65536> buffer;
    for (;;) {
        // Output is drained before waitpid, because a child blocked on a full pipe would never
        // exit.
        const ssize_t got = read(pipe_ends[0], buffer.data(), buffer.size());
        if (got > 0) {
            result.output.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal yields -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

nlohmann::json probe(const std::filesystem::path& file) {
    const CommandResult result = run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                              "stream=codec_type,codec_name,width,height,sample_rate,channels,"
                                              "duration,nb_read_frames:format=duration",
                                              "-of", "json", file.string()});
    if (result.exit_code != 0) return nullptr;
    return nlohmann::json::parse(result.output);
}

nlohmann::json stream_of(const nlohmann::json& probed, const std::string& type) {
    if (!probed.is_object() || !probed.contains("streams")) return nullptr;
    for (const auto& stream : probed["streams"]) {
        if (stream.value("codec_type", "") == type) return stream;
    }
    return nullptr;
}

std::vector<std::string> top_level_boxes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const auto file_size = static_cast<std::uint64_t>(std::filesystem::file_size(file));
    std::vector<std::string> boxes;
    std::uint64_t offset = 0;
    while (offset + 8 <= file_size) {
        unsigned char header[16];
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(header), 8);
        // Sizes are big-endian and include the header: bytes 00 00 00 20 mean 32.
        std::uint64_t size = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                             (std::uint64_t{header[2]} << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // Size 1 means the real size is in the next 8 bytes; size 0 means the box runs to the end
        // of the file.
        if (size == 1) {
            in.read(reinterpret_cast<char*>(header + 8), 8);
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
        } else if (size == 0) {
            size = file_size - offset;
        }
        // A smaller size cannot cover the header, and zero would loop forever. The type just read
        // stays in the list.
        if (size < 8) break;
        offset += size;
    }
    return boxes;
}

// Returns interleaved stereo at 48 kHz, so one second gives 96000 floats.
std::vector<float> decode_audio(const std::filesystem::path& file) {
    const CommandResult result = run_program(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
    std::vector<float> samples(result.output.size() / sizeof(float));
    std::memcpy(samples.data(), result.output.data(), samples.size() * sizeof(float));
    return samples;
}

FramePtr make_bgra_frame(int width, int height, int index, std::int64_t pts_us) {
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 32) < 0) throw std::runtime_error("frame buffer");
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by linesize, which alignment can make larger than width * 4.
        std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = static_cast<std::uint8_t>(x + index * 4);
            row[x * 4 + 1] = static_cast<std::uint8_t>(y + index * 2);
            // Checkerboard of 16-pixel squares that flips each index: x=16, y=0 gives 200 at index
            // 0 and 0 at index 1.
            row[x * 4 + 2] = static_cast<std::uint8_t>(((x / 16 + y / 16 + index) % 2) * 200);
            row[x * 4 + 3] = 255;
        }
    }
    frame->pts = pts_us;
    return frame;
}

// Samples are written as float, so the format must be a float one. Zero samples gives a frame
// without a buffer.
FramePtr make_audio_frame(std::int64_t pts, int samples, float left, float right, AVSampleFormat format,
                          int sample_rate, int channels) {
    FramePtr frame(av_frame_alloc());
    frame->nb_samples = samples;
    frame->format = format;
    frame->sample_rate = sample_rate;
    av_channel_layout_default(&frame->ch_layout, channels);
    frame->pts = pts;
    if (samples > 0) {
        if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("audio frame buffer");
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        for (int c = 0; c < (planar ? channels : 1); ++c) {
            float* data = reinterpret_cast<float*>(frame->extended_data[c]);
            const int count = planar ? samples : samples * channels;
            for (int i = 0; i < count; ++i) {
                // Packed data interleaves channels: with two, i=5 is channel 1 and gets right.
                const int channel = planar ? c : i % channels;
                data[i] = channel == 0 ? left : right;
            }
        }
    }
    return frame;
}

}  // namespace zolmi::recording::test
