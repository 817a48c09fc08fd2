#pragma once

// FFmpeg frames owned by the camera workers, and the text of an FFmpeg error.

#include <memory>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace zolmi::capture {

struct AvFrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;

// A frame of `width` x `height` in `format` with its buffers (alignment 32),
// or null when FFmpeg cannot allocate it.
AvFramePtr alloc_video_frame(int format, int width, int height);

// FFmpeg's message for an error code.
std::string av_error_text(int errnum);

}  // namespace zolmi::capture
