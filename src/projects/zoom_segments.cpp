/*
 * Builds both JSON forms of a zoom segment from one set of templates, so the two can differ in key
 * order but not in members or values. Each list function starts from an array and appends its
 * segments in the order given.
 */
#include "projects/zoom_segments.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace zolmi::projects {

namespace {

// NaN and infinity have no JSON spelling, so they become null in the value itself, not just in its
// text.
template <class Json>
Json finite_or_null(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <class Json>
Json mode_json(const ZoomMode& mode) {
    Json out = Json::object();
    out["kind"] = mode.kind == ZoomMode::Kind::Auto ? "auto" : "manual";
    // An automatic mode is just {"kind": "auto"}, even when its x and y are set.
    if (mode.kind == ZoomMode::Kind::Manual) {
        out["x"] = finite_or_null<Json>(mode.x);
        out["y"] = finite_or_null<Json>(mode.y);
    }
    return out;
}

// Inserted in declaration order; a generic Value sorts the keys itself.
template <class Json>
Json segment_json(const ZoomSegment& segment) {
    Json out = Json::object();
    out["start_s"] = finite_or_null<Json>(segment.start_s);
    out["end_s"] = finite_or_null<Json>(segment.end_s);
    out["amount"] = finite_or_null<Json>(segment.amount);
    if (segment.ramp_s) out["ramp_s"] = finite_or_null<Json>(*segment.ramp_s);
    out["mode"] = mode_json<Json>(segment.mode);
    // A curve that is present but has no points is written as [], distinct from an absent one,
    // which has no key.
    if (segment.focal_curve) {
        Json curve = Json::array();
        for (const FocalCurvePoint& point : *segment.focal_curve) {
            Json p = Json::object();
            p["time_s"] = finite_or_null<Json>(point.time_s);
            p["x"] = finite_or_null<Json>(point.x);
            p["y"] = finite_or_null<Json>(point.y);
            curve.push_back(std::move(p));
        }
        out["focalCurve"] = std::move(curve);
    }
    return out;
}

}  // namespace

core::json::OrderedValue to_json(const ZoomSegment& segment) { return segment_json<core::json::OrderedValue>(segment); }

core::json::Value zoom_segment_value(const ZoomSegment& segment) { return segment_json<core::json::Value>(segment); }

core::json::Value zoom_segments_value(const std::vector<ZoomSegment>& segments) {
    core::json::Value out = core::json::Value::array();
    for (const ZoomSegment& segment : segments) out.push_back(zoom_segment_value(segment));
    return out;
}

std::string zoom_file_text(const std::vector<ZoomSegment>& segments) {
    core::json::OrderedValue out = core::json::OrderedValue::array();
    // The value form would sort "amount" ahead of "start_s" in the file.
    for (const ZoomSegment& segment : segments) out.push_back(to_json(segment));
    return core::json::to_pretty_text(out);
}

}  // namespace zolmi::projects
