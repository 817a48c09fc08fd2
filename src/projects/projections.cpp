/*
 * Turns a recorded cursor track into what an editor works with: samples and click points, JSON
 * entries, and a zoom candidate that follows the pointer. The builders take one event and return
 * nothing for kinds they do not cover, so a caller can run them over the whole list. Positions go
 * through map_pointer_with, which finds the viewport in force at a time and scales into output
 * pixels, while times become 60 per second frame numbers in frame_at_ms. No state is kept between
 * calls.
 */
#include "projects/projections.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "projects/json_values.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;

std::string cursor_type_of(const CursorEvent& event) { return event.cursor_type.value_or("cursor"); }

// The tolerance is absolute, so above 2 only identical doubles match. That suffices for the focal
// curve, whose values are rounded the same way before they are compared. NaN matches nothing.
bool same(double a, double b) { return std::fabs(a - b) <= std::numeric_limits<double>::epsilon(); }

}  // namespace

// Three decimals, for instance 1.23456 becomes 1235 / 1000 = 1.235. NaN stays NaN, which f64 then
// writes as null.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

namespace {

// The result points into the arguments, so it is valid only as long as they are unchanged.
const CaptureViewport* viewport_in(const std::optional<CaptureViewport>& capture,
                                   const std::vector<CaptureTimelineEntry>& timeline, double time_ms) {
    if (!timeline.empty() && time_ms >= timeline.front().time_ms) {
        // Walks to the last entry that has begun, relying on ascending times: with entries at 0,
        // 1000 and 2000, a time of 1000 picks the second. Times before the first entry fall back
        // to `capture`.
        std::size_t i = 0;
        while (i + 1 < timeline.size() && timeline[i + 1].time_ms <= time_ms) ++i;
        return &timeline[i].viewport;
    }
    return capture ? &*capture : nullptr;
}

}  // namespace

const CaptureViewport* viewport_at(const CursorTrack& track, double time_ms) {
    return viewport_in(track.capture, track.capture_timeline, time_ms);
}

OutputPoint map_pointer_with(const std::optional<CaptureViewport>& capture,
                             const std::vector<CaptureTimelineEntry>& timeline, double time_ms, double x, double y) {
    const CaptureViewport* viewport = viewport_in(capture, timeline, time_ms);
    // Written as negated comparisons so that a NaN size is caught too. Without a usable viewport
    // the point is returned unscaled.
    if (viewport == nullptr || !(viewport->width > 0) || !(viewport->height > 0)) return {x, y};
    // With a viewport at x 100, 800 wide and an output 1600 wide, x 300 maps to 200 / 800 * 1600 =
    // 400. Points outside the area are not clamped: x 50 gives -100.
    return {(x - viewport->x) / viewport->width * viewport->output_width,
            (y - viewport->y) / viewport->height * viewport->output_height};
}

OutputPoint map_pointer_to_output(const CursorTrack& track, double time_ms, double x, double y) {
    return map_pointer_with(track.capture, track.capture_timeline, time_ms, x, y);
}

// The largest raw x, not mapped to output pixels. Starting from empty rather than 0 keeps a track
// with only negative coordinates right.
std::optional<std::int32_t> max_pointer_x(const CursorTrack& track) {
    std::optional<std::int32_t> out;
    for (const CursorEvent& e : track.events) {
        if (e.positioned() && (!out || e.x > *out)) out = e.x;
    }
    return out;
}

std::optional<std::int32_t> max_pointer_y(const CursorTrack& track) {
    std::optional<std::int32_t> out;
    for (const CursorEvent& e : track.events) {
        if (e.positioned() && (!out || e.y > *out)) out = e.y;
    }
    return out;
}

// Nearest frame at 60 per second, limited to 0 through max_frame inclusive: 16 ms is 0.96 and
// gives frame 1. NaN and negative times give 0. The limits are tested before the cast, since
// casting an out-of-range double is undefined.
std::uint64_t frame_at_ms(double time_ms, std::uint64_t max_frame) {
    const double frame = std::round(time_ms / 1000.0 * 60.0);
    if (!(frame > 0)) return 0;
    if (frame >= static_cast<double>(max_frame)) return max_frame;
    return static_cast<std::uint64_t>(frame);
}

std::optional<CursorSample> build_cursor_sample(const CursorTrack& track, const CursorEvent& event) {
    if (event.kind != CursorEventKind::Move) return std::nullopt;
    const OutputPoint p = map_pointer_to_output(track, event.time_ms, event.x, event.y);
    return CursorSample{event.time_ms, p.x, p.y, cursor_type_of(event)};
}

std::vector<PointerSample> move_samples_between(const CursorTrack& track, double start_ms, double end_ms) {
    std::vector<PointerSample> out;
    for (const CursorEvent& e : track.events) {
        // Both ends are exclusive, because the focal curve places its own points there. The
        // negated tests also drop NaN times, which would break the ordering the sort needs.
        if (e.kind != CursorEventKind::Move || !(e.time_ms > start_ms) || !(e.time_ms < end_ms)) continue;
        const OutputPoint p = map_pointer_to_output(track, e.time_ms, e.x, e.y);
        out.push_back({e.time_ms, p.x, p.y});
    }
    // Stable, so samples with equal times keep their recorded order.
    std::stable_sort(out.begin(), out.end(),
                     [](const PointerSample& a, const PointerSample& b) { return a.time_ms < b.time_ms; });
    return out;
}

std::optional<PointerSample> build_pointer_position(const CursorTrack& track, const CursorEvent& event) {
    if (!event.positioned()) return std::nullopt;
    const OutputPoint p = map_pointer_to_output(track, event.time_ms, event.x, event.y);
    return PointerSample{event.time_ms, p.x, p.y};
}

std::optional<ClickPoint> build_click_point(const CursorTrack& track, std::uint64_t last_frame,
                                            const CursorEvent& event) {
    if (event.kind != CursorEventKind::Down) return std::nullopt;
    const double time_s = event.time_ms / 1000.0;
    const OutputPoint p = map_pointer_to_output(track, event.time_ms, event.x, event.y);
    // Only the frame is limited: a click at 10,000 ms with last_frame 300 keeps time_s 10 but gets
    // frame 300.
    return ClickPoint{time_s, frame_at_ms(event.time_ms, last_frame), p.x, p.y};
}

std::optional<Value> build_click_entry(std::uint64_t last_frame, const CursorEvent& event) {
    if (event.kind != CursorEventKind::Down) return std::nullopt;
    Value out = Value::object();
    out["frame"] = frame_at_ms(event.time_ms, last_frame);
    out["clickEffect"] = true;
    return out;
}

std::optional<Value> build_cursor_position_entry(std::uint64_t last_frame, const CursorTrack& track,
                                                 const CursorEvent& event) {
    if (event.kind != CursorEventKind::Move) return std::nullopt;
    const OutputPoint p = map_pointer_to_output(track, event.time_ms, event.x, event.y);
    Value out = Value::object();
    out["type"] = "move";
    out["frame"] = frame_at_ms(event.time_ms, last_frame);
    out["x"] = f64(round3(p.x));
    out["y"] = f64(round3(p.y));
    out["cursorType"] = cursor_type_of(event);
    return out;
}

std::optional<Value> build_input_event_entry(std::uint64_t duration_ms, std::uint64_t last_frame,
                                             const CursorTrack& track, const CursorEvent& event) {
    const CursorEventKind kind = event.kind;
    if (kind == CursorEventKind::Move || kind == CursorEventKind::Annotation) return std::nullopt;
    // The clamped time serves both the frame and the viewport lookup, so an event after the end is
    // mapped with the viewport in force at duration_ms.
    const double t = std::clamp(event.time_ms, 0.0, static_cast<double>(duration_ms));
    Value out = Value::object();
    const bool key = kind == CursorEventKind::KeyDown || kind == CursorEventKind::KeyUp;
    out["eventType"] = kind == CursorEventKind::Scroll                                   ? "scroll"
                       : (kind == CursorEventKind::Down || kind == CursorEventKind::KeyDown) ? "down"
                                                                                            : "up";
    out["frame"] = frame_at_ms(t, last_frame);
    // Key events carry no pointer position, so they get zeros instead of a mapped point and no
    // cursorType.
    if (key) {
        out["x"] = 0.0;
        out["y"] = 0.0;
        out["cursorEvent"] = false;
        out["keyCode"] = event.key_code;
        out["inputType"] = "keyboard";
        return out;
    }
    const OutputPoint p = map_pointer_to_output(track, t, event.x, event.y);
    out["x"] = f64(round3(p.x));
    out["y"] = f64(round3(p.y));
    out["cursorType"] = cursor_type_of(event);
    if (kind == CursorEventKind::Scroll) {
        out["cursorEvent"] = false;
        out["deltaX"] = event.delta_x;
        out["deltaY"] = event.delta_y;
        out["inputType"] = "scroll";
    } else {
        // Only button presses and releases are marked true here; scrolls and keys are marked
        // false.
        out["cursorEvent"] = true;
        out["button"] = event.button;
    }
    return out;
}

// Builds the path of the zoom's focal point: it rests on the cluster, moves only when the pointer
// leaves a dead zone around it, and holds its last place to the end. Returns nothing when the
// limits leave no time span.
std::optional<ZoomCandidate> follow_cursor_focal_curve(const ClickCluster& cluster,
                                                       const FocalCurveSettings& settings, double latest_end_ms,
                                                       const CursorTrack& track) {
    const double lead_start = cluster.start_ms - settings.lead_ms;
    // NaN stands for no limit, here and for latest_end_ms. A cluster from 2000 to 2500 with lead
    // 300 and tail 500 spans 1700 to 3800 when neither limit applies.
    const double start = std::isnan(settings.min_start_ms) ? lead_start : std::max(lead_start, settings.min_start_ms);
    const double tail_end = cluster.end_ms + settings.tail_ms + 800.0;
    const double end = std::isnan(latest_end_ms) ? tail_end : std::min(tail_end, latest_end_ms);
    if (!(end > start)) return std::nullopt;

    // Mapped with the viewport in force at the start of the zoom, not at the click.
    const OutputPoint anchor = map_pointer_to_output(track, start, cluster.x, cluster.y);
    double fx = anchor.x;
    double fy = anchor.y;
    std::vector<FocalCurvePoint> curve;
    // Only the stored points are rounded. fx and fy keep their fractions, so rounding errors do
    // not add up from sample to sample.
    curve.push_back({std::round(start) / 1000.0, std::round(fx), std::round(fy)});

    // The order of arguments matters for NaN: std::max returns its first argument then, so a NaN
    // dead zone stays NaN, while a NaN follow_ratio ends up as 1.0 through std::min.
    const double radius = std::max(settings.dead_zone_px, 12.0);
    const double follow = std::min(1.0, std::max(settings.follow_ratio, 0.35));
    for (const PointerSample& sample : move_samples_between(track, start, end)) {
        const double dx = sample.x - fx;
        const double dy = sample.y - fy;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d < radius) continue;
        // With radius 20, follow 0.5 and distance 100 the step is 80 * 0.5 + 9 = 49. Right at the
        // edge it is still 9, so the focal point moves well inside the zone rather than creeping
        // along its rim.
        double step = std::max(d - radius, 0.0) * follow + 0.45 * radius;
        // Reached with a NaN radius, for example; the focal point then jumps straight to the
        // sample.
        if (std::isnan(step)) step = d;
        // The share is kept to 1 at most so the focal point cannot overshoot the sample, and the
        // divisor to at least 1 so a zero distance does not divide by zero.
        const double share = std::min(d, step) / std::max(d, 1.0);
        fx += dx * share;
        fy += dy * share;
        const FocalCurvePoint point{std::round(sample.time_ms) / 1000.0, std::round(fx), std::round(fy)};
        const FocalCurvePoint& last = curve.back();
        // Skips a point only if time and place both repeat; two different places within one
        // millisecond are both kept.
        if (same(point.time_s, last.time_s) && same(point.x, last.x) && same(point.y, last.y)) continue;
        curve.push_back(point);
    }
    const double end_s = std::round(end) / 1000.0;
    // A last sample at 3799.7 already rounds to an end of 3.8 s, and a second point at that time
    // would be redundant.
    if (!same(curve.back().time_s, end_s)) {
        const FocalCurvePoint last = curve.back();
        curve.push_back({end_s, last.x, last.y});
    }

    ZoomCandidate candidate;
    candidate.mode = ZoomMode::automatic();
    candidate.focal_curve = std::move(curve);
    candidate.start_ms = start;
    candidate.end_ms = end;
    candidate.amount = 2.0;
    candidate.ramp_s = 0.8;
    // One click scores 6, and four or more score 9.
    candidate.score = static_cast<double>(std::min<std::uint64_t>(cluster.count, 4)) + 5.0;
    return candidate;
}

bool is_legacy_cursor_event(const Value& event) {
    if (!event.is_object()) return false;
    auto kind = event.find("kind");
    // The type is checked first because get_ref below demands a string.
    if (kind == event.end() || !kind->is_string()) return false;
    const auto& text = kind->get_ref<const std::string&>();
    return text == "move" || text == "down" || text == "up";
}

std::optional<std::filesystem::path> studio_metadata_entry(const core::Result<core::DirEntry>& entry) {
    if (!entry) return std::nullopt;
    const std::string& name = entry->name;
    if (!core::is_valid_utf8(name)) return std::nullopt;
    if (std::filesystem::path(name).extension() != ".json") return std::nullopt;
    // Case counts: "clip.studio.json" is accepted, "clip.json" and "clip.Studio.json" are not.
    if (!name.ends_with(".studio.json")) return std::nullopt;
    return entry->path;
}

recording::StudioRecordingDto clone_studio_recording(const recording::StudioRecordingDto& record) { return record; }

}  // namespace zolmi::projects
