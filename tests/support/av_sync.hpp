#pragma once

// Measures how well picture and sound stay together in a finished MP4 made
// on the measuring desktop (`measuring_desktop` below).
//
// The picture tells its own capture time: the desktop's pointer glides along
// rows at a known speed (one pixel every 4 ms), so where the pointer stands
// in a frame says when that frame was captured. The sound carries its own
// marks: the stand-in microphone speaks a syllable every 0.4 s (a voiced
// 220 Hz burst with a raised-sine envelope) and the speakers play a steady
// 440 Hz tone. The two sources are told apart in the one mixed track by their
// frequencies (the syllables' second harmonic, also at 440 Hz, is taken out
// using their 220 Hz part).
//
// What it reports:
//  - A/V offset: for each whole syllable, the capture time of the picture
//    shown where the syllable sits in the file against the syllable's own
//    time. Positive: the sound comes after the picture it belongs to. The
//    microphone's clock is tied to the picture's by the first syllables (the
//    median of the first five), so a shift that is there from the very start
//    is not seen; and since syllables all sound alike, a shift is seen modulo
//    0.4 s (one of 0.6 s reads as 0.2 s; one of 0.8 s only by its hole).
//  - Sound missing: holes inside each source's span (for the microphone, the
//    silence between syllables beyond the usual one), and each source's span.
//  - Frames out of place: a frame's presentation time against its capture
//    time (both from the first readable frames), early or late by more than
//    one frame's time. Where `cuts_allowed`, a forward jump of the capture
//    time with no matching gap in presentation (a pause) starts a new span;
//    a syllable across such a cut is no mark.
//
// The file is opened as MP4 only, from the local file system, with no
// external references followed, and every dimension and count is capped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zolmi::test {

// The pointer's glide on the measuring desktop.
struct GlideLayout {
    int screen_width = 640;
    int screen_height = 360;
    int x0 = 16;            // first column of a row
    int columns = 580;      // pixels moved along a row (one every `step_ms`)
    int y0 = 16;            // first row
    int row_pitch = 16;     // pixels between rows (the pointer is 12 high)
    int rows = 20;          // then the glide starts again at the top
    int step_ms = 4;

    // Milliseconds a row takes (its last step, then the jump to the next).
    std::int64_t row_ms() const { return static_cast<std::int64_t>(columns + 1) * step_ms; }
    std::int64_t cycle_ms() const { return row_ms() * rows; }
    // The time since the glide began that puts the pointer's tip at (x, y);
    // none off the glide. Known only modulo `cycle_ms`.
    std::optional<double> seconds_at(double x, double y) const;
};

// A stripe at the right edge of the measuring desktop, beside the glide,
// where a window ("marker") can stand until a test closes it.
struct MarkerStripe {
    int x = 608;
    int width = 32;
};

// The measuring desktop as a scenario document: one monitor of the layout's
// size refreshing 30 times a second, one mid-grey window over all of it, the
// pointer gliding for `seconds`, and, with `with_marker`, a white window
// titled "Sync marker" in the marker stripe. `extra` is merged on top.
nlohmann::json measuring_desktop(double seconds, bool with_marker = false,
                                 const nlohmann::json& extra = nlohmann::json::object(), const GlideLayout& layout = {});

struct SyncOptions {
    GlideLayout layout;
    MarkerStripe marker;
    double frame_interval_s = 1.0 / 30.0;
    bool cuts_allowed = false;
};

struct SyncFrame {
    double pts_s = 0;
    std::optional<double> capture_s;  // since the glide began; none where the pointer was not found
    bool marker_shown = false;
    double error_ms = 0;  // presentation minus capture, against the span's reference (0 when unread)
};

struct SyncMark {
    double file_s = 0;     // where the syllable begins in the file
    double offset_ms = 0;  // positive: the sound after its picture
};

struct SoundGap {
    double at_s = 0;
    double length_ms = 0;
};

struct SourceReport {
    bool present = false;
    double first_s = 0;  // file time of its first and last sound
    double last_s = 0;
    std::vector<SoundGap> gaps;
    double missing_ms = 0;  // the gaps together
};

struct SyncReport {
    std::vector<SyncFrame> frames;
    double video_first_s = 0;
    double video_last_s = 0;  // the last frame's presentation time
    double video_end_s = 0;   // when the last frame's time runs out
    std::size_t unread_frames = 0;
    std::size_t frames_early = 0;  // shown more than a frame's time before their capture time
    std::size_t frames_late = 0;
    double largest_frame_error_ms = 0;
    std::size_t cuts = 0;
    std::vector<double> cut_at_s;  // presentation time of each span's first frame after a cut

    std::vector<SyncMark> marks;  // microphone syllables
    double largest_offset_ms = 0;  // largest absolute
    SourceReport microphone;
    SourceReport system;

    // One line for a failure message or a benchmark's output.
    std::string summary() const;
};

core::Result<SyncReport> read_av_sync(const std::filesystem::path& file, const SyncOptions& options = {});

}  // namespace zolmi::test
