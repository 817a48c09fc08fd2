/*
 * Wraps FFmpeg's frame allocation and error lookup so that callers get an owning pointer and a
 * std::string.
 */
#include "capture/camera_frames.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace zolmi::capture {

AvFramePtr alloc_video_frame(int format, int width, int height) {
    AvFramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // Format and size must be set before this call, which derives the buffers from them. On
    // failure the smart pointer frees the frame.
    if (av_frame_get_buffer(frame.get(), 32) < 0) return nullptr;
    return frame;
}

std::string av_error_text(int errnum) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(errnum, text, sizeof text);
    return text;
}

}  // namespace zolmi::capture
