#pragma once

// Zoom segments: a span of the recording the editor zooms into, how far, how
// fast and where it looks. Two JSON forms: the writer form of the zoom file
// (keys in declaration order) and the value form placed into larger generic
// documents (keys sorted). Nothing reads segments back.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zolmi::projects {

struct FocalCurvePoint {
    double time_s = 0;
    double x = 0;  // output pixels
    double y = 0;

    bool operator==(const FocalCurvePoint&) const = default;
};

struct ZoomMode {
    enum class Kind : std::uint8_t { Auto, Manual };
    Kind kind = Kind::Auto;
    double x = 0;  // the fixed focus of a manual segment
    double y = 0;

    static ZoomMode automatic() { return {}; }
    static ZoomMode manual(double x, double y) { return {Kind::Manual, x, y}; }
    bool operator==(const ZoomMode&) const = default;
};

struct ZoomSegment {
    double start_s = 0;
    double end_s = 0;
    double amount = 1;
    std::optional<double> ramp_s;  // evaluation uses 0.25 when absent
    ZoomMode mode;
    std::optional<std::vector<FocalCurvePoint>> focal_curve;

    bool operator==(const ZoomSegment&) const = default;
};

// Writer form: "start_s", "end_s", "amount", "ramp_s", "mode", "focalCurve".
core::json::OrderedValue to_json(const ZoomSegment& segment);
// Value form: the same members, keys sorted.
core::json::Value zoom_segment_value(const ZoomSegment& segment);
core::json::Value zoom_segments_value(const std::vector<ZoomSegment>& segments);

// The text of "<stem>.zoom.json": a pretty array of writer forms, "[]" when empty.
std::string zoom_file_text(const std::vector<ZoomSegment>& segments);

}  // namespace zolmi::projects
