#pragma once

// The frame drawn around an area recording: the window "source-highlight"
// placed a border's width outside the recorded rectangle.

#include <optional>

#include "recording/recorder_host.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::recording {

struct HighlightFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const HighlightFrame&) const = default;
};

// The window's frame for a rectangle of `width` x `height` whose top left is
// (left, top), with a border of 8 pixels at `scale`; none when the frame
// would be empty.
std::optional<HighlightFrame> source_highlight_frame(double left, double top, double width, double height,
                                                     double scale);

// Places and shows the frame (nothing happens without the window).
void show_source_highlight_window(const RecorderHost& host, double left, double top,
                                  const SourceHighlightRectDto& rect);

// Hides the frame; failures are dropped.
void clear_source_highlight(const RecorderHost& host);

// The process-wide flag: true while the recorder shows the frame.
bool source_highlight_visible();

}  // namespace zolmi::recording
