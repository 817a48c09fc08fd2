/*
 * Opens an MP4 recording for FFmpeg through a descriptor that is already open, with callbacks that
 * read and seek it. open_own_mp4_file opens a path beneath its folder and hands the descriptor to
 * open_own_mp4, which wraps it in an I/O context, forces the demuxer and reads the stream
 * information. The descriptor lives on the heap behind the I/O context's opaque pointer, and
 * InputCloser frees both after the format context. Until the input is open, each failure path
 * frees by hand what was built before it.
 */
#include "media/own_mp4.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/confined_dir.hpp"

namespace zolmi::media {

namespace {

core::Error open_error(int code, const std::string& name) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return core::Error(text).context(fmt::format("open {}", name));
}

// Deleting the UniqueFd gives up the descriptor. The buffer is freed through io->buffer, not the
// pointer first allocated, because FFmpeg may have replaced it, and avio_context_free does not
// free it.
void free_descriptor_io(AVIOContext* io) {
    if (io == nullptr) return;
    delete static_cast<core::UniqueFd*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

int read_descriptor(void* opaque, std::uint8_t* data, int size) {
    const int fd = static_cast<core::UniqueFd*>(opaque)->get();
    // A read cut short by a signal is tried again. The end of the file must be reported as
    // AVERROR_EOF, not as 0.
    for (;;) {
        const ssize_t n = ::read(fd, data, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

// Our recordings are single self-contained files: whatever the demuxer would
// open besides them is named by the file's bytes, so it is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

}  // namespace

std::int64_t seek_descriptor(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<core::UniqueFd*>(opaque)->get();
    // AVSEEK_SIZE asks for the file's size and must leave the read position where it is.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

void InputCloser::operator()(AVFormatContext* context) const {
    if (context == nullptr) return;
    // The I/O context is picked up before the close, which frees the format context but leaves
    // custom I/O to its owner.
    AVIOContext* io = (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
    avformat_close_input(&context);
    free_descriptor_io(io);
}

core::Result<InputPtr> open_own_mp4(core::UniqueFd file, const std::string& name) {
    const AVInputFormat* mp4 = av_find_input_format("mov");
    if (mp4 == nullptr) return core::fail(core::Error("the MP4 reader is not in this FFmpeg build").context(
        fmt::format("open {}", name)));
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return core::fail(open_error(AVERROR(errno), name));

    constexpr int kIoBufferBytes = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (!buffer) return core::fail(open_error(AVERROR(ENOMEM), name));
    // If this allocation fails, nothing has been moved and `file` still owns the descriptor.
    auto* fd = new (std::nothrow) core::UniqueFd(std::move(file));
    AVIOContext* io =
        fd ? avio_alloc_context(buffer, kIoBufferBytes, 0, fd, read_descriptor, nullptr, seek_descriptor) : nullptr;
    if (!io) {
        delete fd;
        av_free(buffer);
        return core::fail(open_error(AVERROR(ENOMEM), name));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        free_descriptor_io(io);
        return core::fail(open_error(AVERROR(ENOMEM), name));
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuse_nested_open;

    AVDictionary* options_raw = nullptr;
    // An empty protocol list: no protocol may be opened on this input's behalf.
    int rc = av_dict_set(&options_raw, "protocol_whitelist", "", 0);
    if (rc >= 0) rc = av_dict_set(&options_raw, "format_whitelist", kOwnFormatWhitelist, 0);
    // Data references to other files are off by default; keep them off.
    if (rc >= 0) rc = av_dict_set(&options_raw, "enable_drefs", "0", 0);
    if (rc >= 0) rc = av_dict_set(&options_raw, "use_absolute_path", "0", 0);
    std::unique_ptr<AVDictionary, DictFree> options(options_raw);
    if (rc < 0) {
        avformat_free_context(raw);
        free_descriptor_io(io);
        return core::fail(open_error(rc, name));
    }
    // avformat_open_input replaces the dictionary with one of the options it did not use, so
    // ownership is let go before the call and taken back after it.
    options_raw = options.release();
    rc = avformat_open_input(&raw, name.c_str(), mp4, &options_raw);
    options.reset(options_raw);
    if (rc < 0) {
        // The context is freed on failure; our I/O is not.
        free_descriptor_io(io);
        return core::fail(open_error(rc, name));
    }
    // From here on the InputPtr cleans up everything, also when reading the stream information
    // fails.
    InputPtr input(raw);
    if (rc = avformat_find_stream_info(input.get(), nullptr); rc < 0) return core::fail(open_error(rc, name));
    return input;
}

core::Result<InputPtr> open_own_mp4_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    // A bare file name such as "a.mp4" has an empty parent path, which stands for the current
    // folder.
    auto folder = core::ConfinedDir::open(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    if (!folder) return core::fail(std::move(folder.error()).context(fmt::format("open {}", name)));
    auto file = folder->open_read(path.filename());
    if (!file) return core::fail(std::move(file.error()).context(fmt::format("open {}", name)));
    return open_own_mp4(std::move(file->fd), name);
}

}  // namespace zolmi::media
