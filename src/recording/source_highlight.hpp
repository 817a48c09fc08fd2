#pragma once

// The frame drawn around an area recording: the window "source-highlight"
// placed a border's width outside the recorded rectangle, in the desktop's
// own pixels (the recorded rectangle is in them too).

#include <cstdint>
#include <optional>

#include "recording/recorder_host.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::recording {

struct HighlightFrame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const HighlightFrame&) const = default;
};

// The window's frame for a rectangle of `width` x `height` physical pixels
// whose top left is (left, top), with a border of round(8 x `scale`) pixels;
// none when the frame would be empty. Values past the integer ranges saturate.
std::optional<HighlightFrame> source_highlight_frame(std::int32_t left, std::int32_t top, std::uint32_t width,
                                                     std::uint32_t height, double scale);

// Places and shows the frame (nothing happens without the window). `left`,
// `top` and the rectangle's size are physical; the border's scale is the one
// of the monitor holding the top-left corner.
void show_source_highlight_window(const RecorderHost& host, double left, double top,
                                  const SourceHighlightRectDto& rect);

// Hides the frame; failures are dropped.
void clear_source_highlight(const RecorderHost& host);

// The process-wide flag: true while the recorder shows the frame.
bool source_highlight_visible();

}  // namespace zolmi::recording
