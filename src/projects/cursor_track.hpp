#pragma once

// The cursor track of a recording: the pointer, button, key and annotation
// events the cursor tracker saw, with the capture geometry the sidecar writer
// adds, and its JSON form (the "<stem>.cursor.json" file next to the video).
//
// File form: pretty JSON, keys in the order of the members below, floats
// always with a fraction ("16.0"), optional members left out when absent and
// lists marked so left out when empty. Readers take the file as a generic
// document; there is no typed reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "recording/capture_source.hpp"

namespace zolmi::projects {

// Key codes of key events, in the macOS virtual key numbering the track uses.
inline constexpr std::uint16_t kKeyCommand = 55;  // the Windows key
inline constexpr std::uint16_t kKeyShift = 56;
inline constexpr std::uint16_t kKeyOption = 58;  // Alt
inline constexpr std::uint16_t kKeyControl = 59;

enum class CursorEventKind : std::uint8_t { Move, Down, Up, Scroll, KeyDown, KeyUp, Annotation };

// "move", "down", "up", "scroll", "key_down", "key_up", "annotation".
std::string_view spelling(CursorEventKind kind);

// One event; which members mean something depends on the kind:
//   move       time_ms, x, y, cursor_type
//   down       time_ms, button, x, y, cursor_type, render_x, render_y
//   up         time_ms, button, x, y, cursor_type
//   scroll     time_ms, x, y, delta_x, delta_y, cursor_type
//   key_down   time_ms, key_code          key_up: the same
//   annotation time_ms, active
struct CursorEvent {
    CursorEventKind kind = CursorEventKind::Move;
    double time_ms = 0;  // since the tracker started, paused time taken off
    std::int32_t x = 0;  // physical pixels of the virtual screen
    std::int32_t y = 0;
    std::uint8_t button = 0;  // 1 left, 2 right, 3 middle, 4 and 5 the extra buttons
    std::int32_t delta_x = 0;
    std::int32_t delta_y = 0;
    std::uint16_t key_code = 0;
    bool active = false;
    std::optional<std::string> cursor_type;
    std::optional<double> render_x;  // output pixels of the click's frame
    std::optional<double> render_y;

    static CursorEvent move(double time_ms, std::int32_t x, std::int32_t y,
                            std::optional<std::string> cursor_type = "cursor");
    static CursorEvent down(double time_ms, std::uint8_t button, std::int32_t x, std::int32_t y,
                            std::optional<std::string> cursor_type = "cursor");
    static CursorEvent up(double time_ms, std::uint8_t button, std::int32_t x, std::int32_t y,
                          std::optional<std::string> cursor_type = "cursor");
    static CursorEvent scroll(double time_ms, std::int32_t x, std::int32_t y, std::int32_t delta_x,
                              std::int32_t delta_y, std::optional<std::string> cursor_type = "cursor");
    static CursorEvent key_down(double time_ms, std::uint16_t key_code);
    static CursorEvent key_up(double time_ms, std::uint16_t key_code);
    static CursorEvent annotation(double time_ms, bool active);

    // Move, down, up and scroll events carry a pointer position.
    bool positioned() const;
    bool operator==(const CursorEvent&) const = default;
};

struct CaptureViewport {
    double x = 0;  // the captured area in the track's coordinates
    double y = 0;
    double width = 0;
    double height = 0;
    std::uint32_t output_width = 0;  // pixels of the encoded video
    std::uint32_t output_height = 0;
    std::optional<double> screen_x;
    std::optional<double> screen_y;
    std::optional<double> screen_width;
    std::optional<double> screen_height;

    // A viewport without the screen values.
    static CaptureViewport area(double x, double y, double width, double height, std::uint32_t output_width,
                                std::uint32_t output_height) {
        CaptureViewport v;
        v.x = x;
        v.y = y;
        v.width = width;
        v.height = height;
        v.output_width = output_width;
        v.output_height = output_height;
        return v;
    }

    bool operator==(const CaptureViewport&) const = default;
};

// The viewport in force from `time_ms` on.
struct CaptureTimelineEntry {
    double time_ms = 0;
    CaptureViewport viewport;

    bool operator==(const CaptureTimelineEntry&) const = default;
};

struct ClickElement {
    double time_ms = 0;
    std::optional<std::string> role;
    std::optional<std::string> label;

    bool operator==(const ClickElement&) const = default;
};

enum class CoordSpace : std::uint8_t { LogicalMacos, PhysicalWindows };

// "logical_macos" or "physical_windows".
std::string_view spelling(CoordSpace space);

struct CursorTrack {
    std::vector<CursorEvent> events;  // oldest first
    std::uint32_t sample_hz = 60;
    CoordSpace coord_space = CoordSpace::PhysicalWindows;
    std::optional<CaptureViewport> capture;
    std::vector<CaptureTimelineEntry> capture_timeline;  // ascending time_ms
    std::optional<recording::CaptureSourceMetadataDto> capture_source;
    std::vector<ClickElement> click_elements;

    bool operator==(const CursorTrack&) const = default;
};

// JSON forms in declaration order (the file's form).
core::json::OrderedValue to_json(const CursorEvent& event);
core::json::OrderedValue to_json(const CaptureViewport& viewport);
core::json::OrderedValue to_json(const CaptureTimelineEntry& entry);
core::json::OrderedValue to_json(const ClickElement& element);
core::json::OrderedValue to_json(const CursorTrack& track);

// The same forms as generic values (keys sorted), for the compat documents.
core::json::Value capture_viewport_value(const CaptureViewport& viewport);
core::json::Value coord_space_value(CoordSpace space);
core::json::Value capture_timeline_value(const std::vector<CaptureTimelineEntry>& timeline);

// The text of "<stem>.cursor.json".
std::string cursor_track_to_pretty_text(const CursorTrack& track);

}  // namespace zolmi::projects
