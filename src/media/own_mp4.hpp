#pragma once

// Opening a recording the program wrote itself (a fragmented MP4) for FFmpeg
// to read.
//
// A stored file is hostile: anything may have been saved under the name. So
// the file is read through the descriptor given (opened beneath its store by
// the caller), the MP4 demuxer is forced (no probing: a playlist, a concat
// list or any other format that names further files is refused), and every
// nested open the demuxer might try (playlist entries, external data
// references) is refused. Every road that hands a stored file to FFmpeg
// opens it here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

struct AVFormatContext;

namespace zolmi::media {

// Closes the input and frees the I/O context and descriptor it reads.
struct InputCloser {
    void operator()(AVFormatContext* context) const;
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// The seek callback of an FFmpeg I/O context whose opaque value is a
// core::UniqueFd*, for reading and for writing alike.
std::int64_t seek_descriptor(void* opaque, std::int64_t offset, int whence);

// The demuxers an own recording may be read with (the MP4 family, one demuxer).
inline constexpr const char* kOwnFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2";

// Opens `file` (a regular file, read from its start) as MP4 and reads its
// stream information. `name` is used for messages only; FFmpeg never opens
// it. Failures carry FFmpeg's text with "open <name>" as context.
core::Result<InputPtr> open_own_mp4(core::UniqueFd file, const std::string& name);

// The same for a file at `path`: opened beneath its folder as a regular file,
// never through a link at its name, never a FIFO or a device.
core::Result<InputPtr> open_own_mp4_file(const std::filesystem::path& path);

}  // namespace zolmi::media
