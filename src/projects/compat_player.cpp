/*
 * Turns zoom segments, a cursor track and recording facts into the player's properties document.
 * build_compat_player_props sorts the clicks, pointer positions and cursor samples by time once,
 * then returns a tree of small members plus writers that produce the four large arrays later.
 * Those writers and the builders that return whole values run through the same each_...
 * generators, so both forms yield the same entries. Times in seconds or milliseconds become frames
 * at a fixed 60 per second. The frame generators walk forward through sorted lists, so the sorting
 * has to come before the writing.
 */
#include "projects/compat_player.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "projects/compat_files.hpp"
#include "projects/json_values.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;

// Eases 0..1 with zero slope at both ends, so a ramp starts and stops without a jerk: 0.25 gives
// 2.5 * 0.0625 = 0.15625, and 0.5 gives 0.5. Input outside the range is clamped first, because the
// cubic would otherwise run past 0 or 1.
double smooth(double u) {
    u = std::clamp(u, 0.0, 1.0);
    return (3.0 - 2.0 * u) * u * u;
}

// Both ends are inclusive and the first match in list order wins, so where two segments touch or
// overlap the earlier entry decides. The pointer is into the caller's vector and lasts only as
// long as that vector stays unchanged.
const ZoomSegment* segment_at(const std::vector<ZoomSegment>& segments, double t) {
    for (const ZoomSegment& s : segments) {
        if (s.start_s <= t && t <= s.end_s) return &s;
    }
    return nullptr;
}

// Limits are tested before the cast, since converting a negative or too large double to an integer
// is undefined. The negated comparison also sends NaN to 0. Any fraction is cut off, so callers
// round first.
std::uint64_t clamp_frame(double frame, std::uint64_t last) {
    if (!(frame > 0)) return 0;
    if (frame >= static_cast<double>(last)) return last;
    return static_cast<std::uint64_t>(frame);
}

// A missing key and a value of another type both give the fallback; nothing is converted, so a 1
// or "true" does not count as true.
bool read_bool(const Value& object, const char* key, bool fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// The ramp length is held to 0.08..0.8 s, which also keeps the divisions below away from zero.
// With start 2, end 5, amount 2 and no ramp given, t = 2.125 is halfway through the 0.25 s ramp:
// smooth(0.5) = 0.5, so the level is 1.5. From 2.25 to 4.75 it is 2, and outside any segment 1.
double zoom_level_at(const std::vector<ZoomSegment>& segments, double t) {
    const ZoomSegment* s = segment_at(segments, t);
    if (s == nullptr) return 1.0;
    const double r = std::clamp(s->ramp_s.value_or(0.25), 0.08, 0.8);
    double level = 1.0;
    const double a = t - s->start_s;
    // The ramp in is tested first, so it takes precedence where the two ramps of a short segment
    // overlap.
    if (0 <= a && a <= r) {
        level = smooth(a / r);
    } else {
        const double b = s->end_s - t;
        level = (0 <= b && b <= r) ? smooth(b / r) : 1.0;
    }
    return std::clamp(level, 0.0, 1.0) * (s->amount - 1.0) + 1.0;
}

// Needs the curve in ascending time order. Before the first point and after the last the end point
// is held; between two points x and y are interpolated linearly. With x = 100 at 1 s and x = 200
// at 3 s, t = 1.5 gives u = 0.25 and x = 125.
std::optional<OutputPoint> focal_point_at(const std::vector<FocalCurvePoint>& curve, double t) {
    if (curve.empty()) return std::nullopt;
    if (t <= curve.front().time_s) return OutputPoint{curve.front().x, curve.front().y};
    if (t >= curve.back().time_s) return OutputPoint{curve.back().x, curve.back().y};
    std::size_t lo = 0;
    std::size_t hi = curve.size() - 1;
    // The end checks above mean t lies strictly inside the curve, and each step keeps curve[lo] at
    // or before t and curve[hi] after it. The loop ends when the two are neighbours.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (curve[mid].time_s <= t) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const auto& a = curve[lo];
    const auto& b = curve[hi];
    // The 1e-6 floor keeps the divisor from becoming vanishingly small when two points almost
    // share a time.
    const double u = std::clamp((t - a.time_s) / std::max(b.time_s - a.time_s, 1e-6), 0.0, 1.0);
    return OutputPoint{a.x + (b.x - a.x) * u, a.y + (b.y - a.y) * u};
}

// A focal curve comes before the manual point, and an empty curve falls through to it. No result
// means that the segment names no place of its own; each_frame_entry then uses the cursor's
// position.
std::optional<OutputPoint> zoom_focus_at(const std::vector<ZoomSegment>& segments, double t) {
    const ZoomSegment* s = segment_at(segments, t);
    if (s == nullptr) return std::nullopt;
    if (s->focal_curve) {
        if (auto p = focal_point_at(*s->focal_curve, t)) return p;
    }
    if (s->mode.kind == ZoomMode::Kind::Manual) return OutputPoint{s->mode.x, s->mode.y};
    return std::nullopt;
}

// The comparison ignores ASCII case, so "Text" and "TEXTCURSOR" get the smaller size too. The cast
// to unsigned char is needed because tolower is undefined for negative values, which bytes above
// 127 can be.
double cursor_size_for_type(std::string_view cursor_type) {
    std::string lower(cursor_type);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "text" || lower == "textcursor" ? 87.36 : 105.0;
}

// Picks the click closest to 0.8 s after the start, not closest to the start itself. For a span of
// 2..6 s with clicks at 2.1, 3.0 and 5.0 the target is 2.8, so 3.0 is chosen. Clicks on either end
// count, and on a tie the earlier one in the list stays because the comparison is strict.
std::optional<ClickPoint> nearest_click_in_span(const std::vector<ClickPoint>& clicks, double start, double end) {
    std::optional<ClickPoint> best;
    for (const ClickPoint& c : clicks) {
        if (c.time_s < start || c.time_s > end) continue;
        if (!best || std::fabs(c.time_s - (start + 0.8)) < std::fabs(best->time_s - (start + 0.8))) best = c;
    }
    return best;
}

namespace {

// Emits one key per frame: 48 frames (0.8 s) of easing in from `in`, a hold at full zoom, then 48
// frames of easing out after `out`, cut off at `last`. With amount 2, frame in + 24 has h = 0.5,
// so koeff is 1 and scale 1.5. The timing is fixed and does not follow the segment's own ramp_s,
// which zoom_level_at uses.
template <class Emit>
void each_scale_key(const ZoomSegment& s, std::uint64_t in, std::uint64_t out, std::uint64_t last, Emit&& emit) {
    const std::uint64_t d = std::min(out + 48, last);
    if (d < in) return;
    for (std::uint64_t g = in; g <= d; ++g) {
        double h = 1.0;
        // Tested before the ease out, so in a segment under 48 frames the rise goes on past `out`.
        // The order also keeps the unsigned subtractions from wrapping: g is at least `in` here
        // and greater than `out` in the other branch.
        if (g <= in + 48) {
            h = smooth(static_cast<double>(g - in) / 48.0);
        } else if (g > out) {
            h = 1.0 - smooth(static_cast<double>(g - out) / 48.0);
        }
        h = std::clamp(h, 0.0, 1.0);
        Value k = Value::object();
        k["frame"] = g;
        k["koeff"] = f64(round3(h * s.amount));
        k["scale"] = f64(round3((s.amount - 1.0) * h + 1.0));
        emit(std::move(k));
    }
}

// Emits one pan key per frame from the click frame, or from in + 48 without a click, to 66 frames
// after `out` or the last frame. The focus comes from the curve, then the manual point, then the
// pointer, then the picture's centre. `positions` must be sorted by time, because the walk never
// steps back.
template <class Emit>
void each_position_key(const ZoomSegment& s, std::optional<std::uint64_t> click_frame,
                       const std::vector<PointerSample>& positions, std::uint64_t in, std::uint64_t out,
                       std::uint64_t last, std::uint32_t width, std::uint32_t height, Emit&& emit) {
    const std::uint64_t first = click_frame.value_or(in + 48);
    const std::uint64_t final_frame = std::min(out + 66, last);
    // A start past the end, as with a recording that stops within 48 frames of `in`, leaves the
    // list empty.
    if (final_frame < first) return;
    const double cx = 0.5 * width;
    const double cy = 0.5 * height;
    // The frames ascend, so the last position at or before each one is found
    // by walking on from the previous frame's.
    std::size_t next = 0;
    // Starting on the first position lets frames before it use that position instead of the
    // centre.
    const PointerSample* at = positions.empty() ? nullptr : &positions.front();
    for (std::uint64_t i = first; i <= final_frame; ++i) {
        const double t = static_cast<double>(i) / 60.0;
        std::optional<OutputPoint> focus;
        if (s.focal_curve) focus = focal_point_at(*s.focal_curve, t);
        if (!focus && s.mode.kind == ZoomMode::Kind::Manual) focus = OutputPoint{s.mode.x, s.mode.y};
        if (!focus && at != nullptr) {
            while (next < positions.size() && positions[next].time_ms <= t * 1000.0) at = &positions[next++];
            focus = OutputPoint{at->x, at->y};
        }
        if (!focus) focus = OutputPoint{cx, cy};
        Value k = Value::object();
        // The offset moves the focus to the centre, so it is negative when the focus lies right of
        // it or below. In a 1920 wide picture with the focus at x = 1200 and amount 2 this is (960
        // - 1200) * 2 = -480. The full amount applies on every key, even while the scale is still
        // easing.
        k["actualX"] = f64(round3((cx - focus->x) * s.amount));
        k["actualY"] = f64(round3((cy - focus->y) * s.amount));
        k["frame"] = i;
        emit(std::move(k));
    }
}

// Each frame becomes an array read by position, so the order is part of the format: pan x and y,
// level, cursor x and y, cursor size, camera size twice, cursor type. Frame i stands for the time
// i * 1000 / 60 ms, and a frame count of 0 emits nothing.
template <class Emit>
void each_frame_entry(const FramesDataInput& input, Emit&& emit) {
    FrameCursor cursor(input.samples);
    const double camera = round3(input.camera_size);
    for (std::uint64_t i = 0; i < input.frame_count; ++i) {
        const CursorSample& state = cursor.at(i);
        const double ms = static_cast<double>(i) * 1000.0 / 60.0;
        const double t = ms / 1000.0;
        const double level = zoom_level_at(input.segments, t);
        double tx = 0.0;
        double ty = 0.0;
        // Without magnification the pan stays at 0, so the picture is not shifted outside a
        // segment or at the very start of a ramp.
        if (level > 1) {
            const OutputPoint focus = zoom_focus_at(input.segments, t).value_or(OutputPoint{state.x, state.y});
            // Here the pan grows with the current level, unlike the position keys: with the centre
            // at 960, the focus at 1200 and level 1.5 it is -360. The result is rounded to three
            // decimals.
            tx = std::round((input.centre_x - focus.x) * level * 1000.0) / 1000.0;
            ty = std::round((input.centre_y - focus.y) * level * 1000.0) / 1000.0;
        }
        emit(Value::array({f64(tx), f64(ty), f64(round3(level)), f64(round3(state.x)), f64(round3(state.y)),
                           f64(round3(cursor_size_for_type(state.cursor_type))), f64(camera), f64(camera),
                           state.cursor_type}));
    }
}

// A "zooms" entry without its keyframes, with the frames and click they use.
struct ZoomEntryHead {
    Value entry;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::optional<ClickPoint> click;
};

// Makes the small part of a zoom entry that the whole and the streamed timeline share. Keeping the
// frames and the click beside the entry lets both make their keyframes from the same values.
ZoomEntryHead zoom_entry_head(const ZoomSegment& s, const std::vector<ClickPoint>& clicks, std::uint64_t last_frame,
                              std::uint32_t width, std::uint32_t height) {
    ZoomEntryHead head;
    // Seconds become the nearest frame, so 2.5 s is frame 150. Clamping keeps a segment that runs
    // past the recording within its last frame.
    head.in = clamp_frame(std::round(s.start_s * 1000.0 / 1000.0 * 60.0), last_frame);
    head.out = clamp_frame(std::round(s.end_s * 1000.0 / 1000.0 * 60.0), last_frame);
    head.click = nearest_click_in_span(clicks, s.start_s, s.end_s);
    Value& entry = head.entry;
    entry = Value::object();
    entry["zoomInStartFrame"] = head.in;
    entry["zoomOutStartFrame"] = head.out;
    entry["level"] = f64(round3(s.amount));
    entry["followCursor"] = s.mode.kind == ZoomMode::Kind::Auto;
    // Both nulls hold a place: build_zoom_timeline overwrites them, while write_streamed needs
    // them in the tree to know where the keyframes go.
    entry["scales"] = nullptr;
    entry["position"] = nullptr;
    // Without a click in the span these five keys are left out altogether. The anchor uses a fixed
    // factor of 2 whatever the segment's amount is.
    if (const auto& click = head.click) {
        entry["clickAnchorX"] = f64(round3((0.5 * width - click->x) * 2.0));
        entry["clickAnchorY"] = f64(round3((0.5 * height - click->y) * 2.0));
        entry["clickFrame"] = click->frame;
        entry["clickX"] = f64(round3(click->x));
        entry["clickY"] = f64(round3(click->y));
    }
    return head;
}

std::optional<std::uint64_t> click_frame_of(const ZoomEntryHead& head) {
    return head.click ? std::optional(head.click->frame) : std::nullopt;
}

}  // namespace

// Collects the keys in memory; write_zoom_timeline sends the same keys straight to the stream.
Value zoom_scale_keyframe(const ZoomSegment& s, std::uint64_t in, std::uint64_t out, std::uint64_t last) {
    Value frames = Value::array();
    each_scale_key(s, in, out, last, [&](Value&& k) { frames.push_back(std::move(k)); });
    return frames;
}

Value zoom_position_keyframe(const ZoomSegment& s, std::optional<std::uint64_t> click_frame,
                             const std::vector<PointerSample>& positions, std::uint64_t in, std::uint64_t out,
                             std::uint64_t last, std::uint32_t width, std::uint32_t height) {
    Value frames = Value::array();
    each_position_key(s, click_frame, positions, in, out, last, width, height,
                      [&](Value&& k) { frames.push_back(std::move(k)); });
    return frames;
}

// Keeps a reference to the samples, which must outlive the cursor. none_ is declared after
// current_ and so is not yet built here, but only its address is taken.
FrameCursor::FrameCursor(const std::vector<CursorSample>& samples)
    : samples_(samples), current_(samples.empty() ? &none_ : &samples.front()) {}

// Moves on past every sample at or before the frame's start, so among equal times the last one
// wins. Frame 3 starts at 50 ms: of samples at 10, 40 and 60 ms it gets the one at 40. Asking for
// an earlier frame afterwards would still return the later sample.
const CursorSample& FrameCursor::at(std::uint64_t frame) {
    const double ms = static_cast<double>(frame) * 1000.0 / 60.0;
    while (next_ < samples_.size() && samples_[next_].time_ms <= ms) current_ = &samples_[next_++];
    return *current_;
}

Value build_frames_data(const FramesDataInput& input) {
    Value out = Value::array();
    each_frame_entry(input, [&](Value&& entry) { out.push_back(std::move(entry)); });
    return out;
}

// Holds one row at a time. The caller must have the stream at a place where a value may stand,
// such as right after a key.
void write_frames_data(PrettyJsonStream& out, const FramesDataInput& input) {
    out.begin_array();
    each_frame_entry(input, [&](const Value& entry) { out.value(entry); });
    out.end_array();
}

Value build_zoom_timeline(const std::vector<ZoomSegment>& segments, const std::vector<ClickPoint>& clicks,
                          const std::vector<PointerSample>& positions, std::uint64_t last_frame, std::uint32_t width,
                          std::uint32_t height) {
    Value out = Value::array();
    for (const ZoomSegment& s : segments) {
        ZoomEntryHead head = zoom_entry_head(s, clicks, last_frame, width, height);
        head.entry["scales"] = zoom_scale_keyframe(s, head.in, head.out, last_frame);
        head.entry["position"] = zoom_position_keyframe(s, click_frame_of(head), positions, head.in, head.out,
                                                        last_frame, width, height);
        out.push_back(std::move(head.entry));
    }
    return out;
}

// Gives the same entries as build_zoom_timeline without holding a segment's keyframes. The writers
// capture `head` and the segment by reference, so write_streamed has to run within the same pass
// of the loop.
void write_zoom_timeline(PrettyJsonStream& out, const std::vector<ZoomSegment>& segments,
                         const std::vector<ClickPoint>& clicks, const std::vector<PointerSample>& positions,
                         std::uint64_t last_frame, std::uint32_t width, std::uint32_t height) {
    out.begin_array();
    for (const ZoomSegment& s : segments) {
        const ZoomEntryHead head = zoom_entry_head(s, clicks, last_frame, width, height);
        const StreamedMembers keyframes{
            {{"position"},
             [&](PrettyJsonStream& o) {
                 o.begin_array();
                 each_position_key(s, click_frame_of(head), positions, head.in, head.out, last_frame, width, height,
                                   [&](const Value& k) { o.value(k); });
                 o.end_array();
             }},
            {{"scales"}, [&](PrettyJsonStream& o) {
                 o.begin_array();
                 each_scale_key(s, head.in, head.out, last_frame, [&](const Value& k) { o.value(k); });
                 o.end_array();
             }}};
        write_streamed(out, head.entry, keyframes);
    }
    out.end_array();
}

// Events for which build_cursor_sample gives nothing are dropped. FrameCursor relies on the
// ascending order made here.
std::vector<CursorSample> sorted_cursor_samples(const CursorTrack& track) {
    std::vector<CursorSample> samples;
    for (const CursorEvent& e : track.events) {
        if (auto s = build_cursor_sample(track, e)) samples.push_back(std::move(*s));
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const CursorSample& a, const CursorSample& b) { return a.time_ms < b.time_ms; });
    return samples;
}

// Works in three steps: sizes and switches, the sorted lists with the writers that use them, then
// the tree of small members. The large arrays are not made until the returned document is written.
StreamedDocument build_compat_player_props(const PlayerPropsInput& in) {
    const double w = in.width;
    const double h = in.height;
    // Rounding before doubling makes both sizes even, with 2 as the least. A 1920 x 1080 recording
    // gives 2304 x 1144, since 0.53 * 1080 = 572.4 rounds to 572.
    const double final_width = std::max(2.0 * std::round(0.6 * w), 2.0);
    const double final_height = std::max(2.0 * std::round(0.53 * h), 2.0);
    const bool webcam_on = in.webcam && in.webcam->enabled;
    // For a final width of 2304 the camera is 530 wide and the inset below 58. The floors of 220
    // and 18 take over for small recordings, and a webcam that is absent or off gives size 0.
    const double camera_size = webcam_on ? std::max(std::round(0.23 * final_width), 220.0) : 0.0;
    const double camera_inset = std::max(std::round(0.025 * final_width), 18.0);
    const std::optional<std::string> camera_name = in.camera_path ? utf8_file_name(*in.camera_path) : std::nullopt;
    const bool system_audio = read_bool(in.audio_manifest, "includeSystemAudio", false);
    const bool mute_mic = !read_bool(in.audio_manifest, "includeMic", false);
    // The check keeps 0 - 1 from wrapping to a huge unsigned frame number.
    const std::uint64_t last_frame = in.frame_count > 0 ? in.frame_count - 1 : 0;

    // What the streamed members are made from, one compact entry per event.
    struct Timeline {
        std::vector<ClickPoint> click_points;
        std::vector<PointerSample> positions;
        std::vector<CursorSample> samples;
    };
    // Shared, because the "framesData" and "zooms" writers both read it after this function has
    // returned; the last writer to go frees it.
    auto timeline = std::make_shared<Timeline>();
    for (const CursorEvent& e : in.track.events) {
        if (auto c = build_click_point(in.track, last_frame, e)) timeline->click_points.push_back(*c);
        if (auto p = build_pointer_position(in.track, e)) timeline->positions.push_back(*p);
    }
    // The tie rule of nearest_click_in_span and the forward walk of each_position_key depend on
    // these two sorts. Being stable, they keep track order for equal times.
    std::stable_sort(timeline->click_points.begin(), timeline->click_points.end(),
                     [](const ClickPoint& a, const ClickPoint& b) { return a.time_s < b.time_s; });
    std::stable_sort(timeline->positions.begin(), timeline->positions.end(),
                     [](const PointerSample& a, const PointerSample& b) { return a.time_ms < b.time_ms; });
    timeline->samples = sorted_cursor_samples(in.track);

    // Pointers: the writers outlive this call, the track and segments too.
    const CursorTrack* track = &in.track;
    const std::vector<ZoomSegment>* segments = &in.segments;
    const std::uint64_t frame_count = in.frame_count;
    const std::uint32_t width = in.width;
    const std::uint32_t height = in.height;
    StreamedMembers streamed;
    // Entries are made straight from the track while writing, so they come in the track's own
    // order, not in the sorted order used for the zooms.
    streamed.emplace_back(std::vector<std::string>{"clicks"}, [track, last_frame](PrettyJsonStream& o) {
        o.begin_array();
        for (const CursorEvent& e : track->events) {
            if (auto c = build_click_entry(last_frame, e)) o.value(*c);
        }
        o.end_array();
    });
    streamed.emplace_back(std::vector<std::string>{"cursorPositions"}, [track, last_frame](PrettyJsonStream& o) {
        o.begin_array();
        for (const CursorEvent& e : track->events) {
            if (auto c = build_cursor_position_entry(last_frame, *track, e)) o.value(*c);
        }
        o.end_array();
    });
    streamed.emplace_back(std::vector<std::string>{"framesData"},
                          [segments, timeline, w, h, camera_size, frame_count](PrettyJsonStream& o) {
                              write_frames_data(o, {*segments, timeline->samples, 0.5 * w, 0.5 * h, camera_size,
                                                    frame_count});
                          });
    streamed.emplace_back(std::vector<std::string>{"zooms"},
                          [segments, timeline, last_frame, width, height](PrettyJsonStream& o) {
                              write_zoom_timeline(o, *segments, timeline->click_points, timeline->positions, last_frame,
                                                  width, height);
                          });

    Value out = Value::object();
    out["backgroundColor"] = nullptr;
    out["backgroundImage"] = "26-Tahoe-Light-6K-thumb.jpeg";
    out["backgroundImageBlur"] = 0;
    out["backgroundMusicTrack"] = nullptr;
    out["backgroundMusicVolume"] = 0.15;
    out["borderRadius"] = 70;
    out["cameraBorderRadius"] = 24;
    out["cameraBottom"] = f64(camera_inset);
    out["cameraContentZoom"] = 1;
    out["cameraHeight"] = f64(camera_size);
    out["cameraLayout"] = "default";
    out["cameraLeft"] = f64(camera_inset);
    out["cameraPosition"] = "left-bottom";
    out["cameraRight"] = nullptr;
    out["cameraSize"] = 23;
    out["cameraTop"] = nullptr;
    out["cameraWidth"] = f64(camera_size);
    out["cameraZoomEffect"] = true;
    out["clicks"] = nullptr;  // streamed
    // Like "framesData" and "zooms" below, this null marks the place of a streamed member; without
    // the line its array would be skipped.
    out["cursorPositions"] = nullptr;
    out["defaultPlaybackSpeed"] = 1;
    out["defaultZoomInLevel"] = 2.0;
    out["deviceFrame"] = nullptr;
    out["displayScaleFactor"] = f64(round3(in.scale));
    out["duration"] = f64(round3(static_cast<double>(in.duration_ms) / 1000.0));
    out["enhanceMicAudio"] = false;
    out["finalHeight"] = f64(final_height);
    out["finalWidth"] = f64(final_width);
    out["fps"] = 60.0;
    out["frameCount"] = in.frame_count;
    out["frameRate"] = 60.0;
    out["framesData"] = nullptr;
    out["fullRecordingFramesCount"] = in.frame_count;
    // One interval at normal speed covers the whole recording. Its end is the frame count, one
    // more than the last frame's number.
    out["intervals"] = Value::array({Value{{"end", in.frame_count}, {"playbackSpeed", 1}, {"start", 0}}});
    out["micExtractedFromWebcam"] = false;
    out["microphoneEnhancedFileName"] = nullptr;
    out["microphoneFileName"] = nullptr;
    out["muteMic"] = mute_mic;
    out["originalVideoHeight"] = in.height;
    out["originalVideoWidth"] = in.width;
    out["outputFrameRate"] = 60.0;
    out["paddingXInPixels"] = f64(0.1 * w);
    out["paddingYInPixels"] = f64(0.03 * h);
    out["recordingDurationInFrames"] = in.frame_count;
    out["shadowIntensity"] = 0.5;
    // Needs an enabled webcam as well as a camera path whose file name is valid UTF-8.
    out["showCamera"] = webcam_on && camera_name.has_value();
    out["showClickEffect"] = true;
    out["showCursor"] = false;
    out["sourceCursorBakedInVideo"] = true;
    out["systemAudioFileName"] = nullptr;
    out["systemSoundOn"] = system_audio;
    out["useDefaultCursor"] = false;
    // Holds the whole path, whereas "cameraFileName" further down holds the bare name and is null
    // when that name is not valid UTF-8.
    out["webcamFileName"] = in.camera_path ? Value(in.camera_path->string()) : Value(nullptr);
    out["webmUrl"] = in.recording_path.string();
    out["xOffset"] = f64(round3(in.x_offset));
    out["yOffset"] = f64(round3(in.y_offset));
    out["zoomDurationSec"] = 0.8;
    out["zoomInEffect"] = !in.segments.empty();
    out["zoomInFreezeDurationSec"] = 1.1;
    out["zoomOutFreezeDurationSec"] = 1.3;
    out["zooms"] = nullptr;

    Value compat = Value::object();
    compat["audioEmbeddedInMainVideo"] = true;
    // The mode is copied as it stands if it is a string; a missing or differently typed one
    // becomes null.
    auto mode = in.audio_manifest.find("trackMode");
    compat["audioTrackMode"] = mode != in.audio_manifest.end() && mode->is_string() ? *mode : Value(nullptr);
    compat["cameraFileName"] = camera_name ? Value(*camera_name) : Value(nullptr);
    compat["oblaroElectronWritesExtractedWavSidecars"] = true;
    compat["oblaroInputEventsFileName"] = "recording.input-events.json";
    compat["oblaroMediaFiles"] = oblaro_media_file_names();
    compat["oblaroMicrophoneEnhancedFileName"] = "microphone_enhanced.wav";
    compat["oblaroMicrophoneExtractedFromWebcam"] = true;
    compat["oblaroMicrophoneFileName"] = "microphone.wav";
    compat["oblaroScreenFileName"] = "recording.mp4";
    compat["oblaroSystemAudioExtractedFromRecording"] = true;
    compat["oblaroSystemAudioFileName"] = "system_audio.wav";
    compat["oblaroWebcamFileName"] = "webcam.mp4";
    compat["renderedCursorDisabledByDefault"] = true;
    compat["sourceCursorBakedInVideo"] = true;
    compat["webcamRecordInfoType"] = "webcam";
    compat["zolmiWritesExtractedWavSidecars"] = false;
    out["oblaroCompat"] = std::move(compat);
    return {std::move(out), std::move(streamed)};
}

}  // namespace zolmi::projects
