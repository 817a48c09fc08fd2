/*
 * Plans zoom segments from a recorded cursor track. Drags and scrolls first become exclusion
 * spans, and the remaining clicks are clustered and turned into candidates. Optional passes then
 * add candidates for movement, resting and typing, using the shared overlap test to keep away from
 * the spans and, except for typing, from clicks. Finally all candidates are sorted by start,
 * merged where they touch or nearly touch, and cut to the segment limit. Times are in milliseconds
 * until the segments are written in seconds.
 */
#include "projects/zoom_planner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "projects/projections.hpp"

namespace zolmi::projects {

namespace {

// A closed interval in milliseconds: both ends belong to it.
struct Span {
    double start = 0;
    double end = 0;
};

struct TimedPoint {
    double time = 0;
    double x = 0;
    double y = 0;
};

double distance(double ax, double ay, double bx, double by) { return std::hypot(bx - ax, by - ay); }

std::vector<Span> exclusion_spans(const ZoomPlannerConfig& c, const std::vector<const CursorEvent*>& events) {
    std::vector<Span> spans;
    // A press pairs with the first later release of its button. `events` is
    // in time order, so each button's releases are too: a binary search finds
    // that release, where a scan per press was quadratic on long tracks.
    std::array<std::vector<std::size_t>, 256> releases;
    for (std::size_t j = 0; j < events.size(); ++j) {
        // Indexes are stored in rising order, which the binary search below relies on. The button
        // value selects the list directly, so it has to be below 256.
        if (events[j]->kind == CursorEventKind::Up) releases[events[j]->button].push_back(j);
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        const CursorEvent& p = *events[i];
        if (p.kind != CursorEventKind::Down) continue;
        const auto& ups = releases[p.button];
        // True for releases that are not later than the press, false for all after them. A release
        // with the same timestamp as its press is therefore skipped.
        auto first = std::partition_point(ups.begin(), ups.end(), [&](std::size_t j) {
            return j <= i || !(events[j]->time_ms > p.time_ms);
        });
        // A press that is never released has no known length and gives no span.
        if (first == ups.end()) continue;
        const CursorEvent& r = *events[*first];
        if (r.time_ms - p.time_ms > c.drag_max_duration_ms) continue;  // every later one is later still
        if (distance(p.x, p.y, r.x, r.y) >= c.drag_min_distance_px) {
            spans.push_back({std::max(p.time_ms - c.drag_padding_ms, 0.0), r.time_ms + c.drag_padding_ms});
        }
    }
    for (const CursorEvent* e : events) {
        if (e->kind != CursorEventKind::Scroll) continue;
        // The span reaches back by 35% of the hold and forward by all of it: with a hold of 600, a
        // scroll at 1000 covers 790 to 1600.
        spans.push_back({std::max(e->time_ms - 0.35 * c.scroll_hold_ms, 0.0), e->time_ms + c.scroll_hold_ms});
    }
    // NaN must be gone before the sort, since comparisons with it would break the ordering the
    // sort requires.
    std::erase_if(spans, [](const Span& s) {
        return !std::isfinite(s.start) || !std::isfinite(s.end) || s.start > s.end;
    });
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Span> merged;
    // Touching spans join: 0-100, 100-250 and 300-400 become 0-250 and 300-400. The maximum
    // matters when a span lies wholly inside the previous one.
    for (const Span& s : spans) {
        if (!merged.empty() && s.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

bool in_span(const std::vector<Span>& spans, double t) {
    return std::any_of(spans.begin(), spans.end(), [t](const Span& s) { return s.start <= t && t <= s.end; });
}

// Holds references only, so the configuration and both vectors must outlive it.
struct OverlapTest {
    const ZoomPlannerConfig& c;
    const std::vector<double>& click_times;
    const std::vector<Span>& spans;

    bool overlaps_click(double s, double e) const {
        for (double m : click_times) {
            // With lead 400, tail 1000, merge gap 200 and a minimum start of 0, a click at 5000
            // blocks every window that touches 4400 to 7000. Including the gap keeps a window from
            // being merged into the click's zoom later.
            if (s <= m + c.click_tail_ms + 800.0 + c.merge_gap_ms &&
                e >= std::max(m - c.click_lead_ms, c.min_start_ms) - c.merge_gap_ms) {
                return true;
            }
        }
        return false;
    }
    bool overlaps_span(double s, double e) const {
        return std::any_of(spans.begin(), spans.end(), [&](const Span& sp) { return s <= sp.end && e >= sp.start; });
    }
};

std::vector<TimedPoint> move_points(const std::vector<const CursorEvent*>& events, double input_end) {
    std::vector<TimedPoint> out;
    for (const CursorEvent* e : events) {
        if (e->kind == CursorEventKind::Move && e->time_ms < input_end) out.push_back({e->time_ms, double(e->x), double(e->y)});
    }
    return out;  // already in time order: `events` is sorted
}

// Splits the moves into runs wherever the pause exceeds the gap, and proposes one zoom for each
// run that is long enough in time, path and displacement.
void activity_pass(const ZoomPlannerConfig& c, const std::vector<TimedPoint>& points, double window_end,
                   const OverlapTest& overlap, std::vector<ZoomCandidate>& out) {
    if (points.size() < 2) return;
    std::size_t first = 0;
    double path = 0;
    double displacement = 0;
    auto close = [&](std::size_t f, std::size_t l) {
        const TimedPoint& a = points[f];
        const TimedPoint& b = points[l];
        // Reads the running `path` and `displacement`, so it must be called before they are reset.
        // Path is the length travelled, displacement the straight line from first to last point:
        // with a minimum path of 300 and a ratio of 0.4, circling back to within 120 pixels of the
        // start fails.
        if (b.time - a.time < c.activity_min_duration_ms || path < c.activity_min_path_px ||
            displacement < c.activity_min_path_px * c.activity_min_displacement_ratio) {
            return;
        }
        const double s = std::max(a.time - c.activity_lead_ms, c.min_start_ms);
        const double e = std::min(b.time + c.activity_tail_ms, window_end);
        // A clashing window is dropped whole, not trimmed to fit.
        if (s >= e || overlap.overlaps_click(s, e) || overlap.overlaps_span(s, e)) return;
        ZoomCandidate candidate;
        candidate.start_ms = s;
        candidate.end_ms = e;
        candidate.amount = c.activity_amount;
        candidate.ramp_s = 0.8;
        candidate.score = 2.5;
        out.push_back(std::move(candidate));
    };
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (points[i].time - points[i - 1].time > c.activity_gap_ms) {
            close(first, i - 1);
            first = i;
            path = 0;
            displacement = 0;
        } else {
            path += distance(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y);
            displacement = distance(points[first].x, points[first].y, points[i].x, points[i].y);
        }
    }
    // The last run has no gap after it to close it.
    close(first, points.size() - 1);
}

void rest_pass(const ZoomPlannerConfig& c, const CursorTrack& track, const std::vector<TimedPoint>& points,
               double window_end, const OverlapTest& overlap, std::vector<ZoomCandidate>& out) {
    if (points.size() < 3) return;
    auto evaluate = [&](const TimedPoint& a, const TimedPoint& b) {
        if (b.time - a.time < c.rest_min_duration_ms) return;
        const double s = std::max(a.time - 0.45 * c.click_lead_ms, c.min_start_ms);
        const double e = std::min(b.time + 0.52 * c.click_tail_ms, window_end);
        if (s >= e || overlap.overlaps_click(s, e) || overlap.overlaps_span(s, e)) return;
        // The focus is the midpoint between the first and last point of the rest, mapped as of the
        // rest's start.
        const OutputPoint mid = map_pointer_to_output(track, a.time, (a.x + b.x) / 2.0, (a.y + b.y) / 2.0);
        ZoomCandidate candidate;
        candidate.mode = ZoomMode::manual(std::round(mid.x), std::round(mid.y));
        candidate.start_ms = s;
        candidate.end_ms = e;
        candidate.amount = c.rest_amount;
        candidate.ramp_s = 0.8;
        candidate.score = 1.4;
        out.push_back(std::move(candidate));
    };
    std::size_t anchor = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const TimedPoint& a = points[anchor];
        // Distance is measured from the anchor, not from the previous point, so a slow drift also
        // ends the rest. Passing the maximum duration ends it too, and the current point starts
        // the next one.
        if (points[i].time - a.time > c.rest_max_duration_ms ||
            distance(a.x, a.y, points[i].x, points[i].y) > c.rest_radius_px) {
            evaluate(a, points[i - 1]);
            anchor = i;
        }
    }
    evaluate(points[anchor], points.back());
}

void typing_pass(const ZoomPlannerConfig& c, const CursorTrack& track, const std::vector<const CursorEvent*>& sorted,
                 double input_end, double window_end, const OverlapTest& overlap, std::vector<ZoomCandidate>& out) {
    struct Press {
        double time;
        std::uint16_t code;
    };
    std::vector<Press> presses;
    for (const CursorEvent* e : sorted) {
        if (e->kind == CursorEventKind::KeyDown && e->time_ms < input_end) presses.push_back({e->time_ms, e->key_code});
    }
    if (presses.size() < c.typing_min_keys) return;
    std::vector<std::vector<Press>> bursts;
    for (const Press& p : presses) {
        // The empty test must come first, as `back()` needs a burst to exist. With a gap of 1000,
        // presses at 0, 400 and 1600 form two bursts, 0 and 400 together and 1600 alone.
        if (bursts.empty() || p.time - bursts.back().back().time > c.typing_gap_ms) bursts.emplace_back();
        bursts.back().push_back(p);
    }
    for (const auto& burst : bursts) {
        if (burst.size() < c.typing_min_keys) continue;
        // A burst is skipped only when all its codes lie in 54 to 63; a single other key keeps it.
        if (std::all_of(burst.begin(), burst.end(), [](const Press& p) { return p.code >= 54 && p.code <= 63; })) {
            continue;
        }
        const double k1 = burst.front().time;
        const CursorEvent* pointer = nullptr;
        // Finds where the pointer was when typing began. The loop runs to the end, so the last
        // matching move in the track's stored order wins; without a recent enough move the burst
        // has no focus and is skipped.
        for (const CursorEvent& e : track.events) {
            if (e.kind == CursorEventKind::Move && e.time_ms <= k1 && k1 - e.time_ms <= c.typing_pointer_max_age_ms) {
                pointer = &e;
            }
        }
        if (pointer == nullptr) continue;
        const double s = std::max(k1 - c.typing_lead_ms, c.min_start_ms);
        const double e = std::min(burst.back().time + c.typing_tail_ms, window_end);
        // Clicks are not tested here, so a typing zoom may overlap a click's zoom; the merge step
        // then joins the two.
        if (s >= e || overlap.overlaps_span(s, e)) continue;
        const OutputPoint focus = map_pointer_to_output(track, k1, pointer->x, pointer->y);
        ZoomCandidate candidate;
        candidate.mode = ZoomMode::manual(std::round(focus.x), std::round(focus.y));
        candidate.start_ms = s;
        candidate.end_ms = e;
        candidate.amount = c.typing_amount;
        candidate.ramp_s = 0.8;
        candidate.score = 3.2;
        out.push_back(std::move(candidate));
    }
}

}  // namespace

const ZoomPlannerConfig& zoom_planner_config() {
    static const ZoomPlannerConfig config{};
    return config;
}

std::vector<ZoomSegment> plan_zoom_segments(const CursorTrack& track, std::uint64_t duration_ms) {
    return plan_zoom_segments_with(zoom_planner_config(), track, duration_ms);
}

std::vector<ZoomSegment> plan_zoom_segments_with(const ZoomPlannerConfig& c, const CursorTrack& track,
                                                 std::uint64_t duration_ms) {
    // Signed arithmetic is needed: a duration of 500 with a tail of 800 gives -300 and ends the
    // planning, where unsigned values would wrap around to a huge window.
    const double d = static_cast<double>(duration_ms);
    const double input_end = d - c.input_tail_ms;
    const double window_end = d - c.end_margin_ms;
    if (d <= 0 || input_end <= 0 || window_end <= c.min_start_ms) return {};

    // The pointers refer to events inside `track`, which keeps its own order. The stable sort
    // leaves events with equal times in recorded order.
    std::vector<const CursorEvent*> sorted;
    sorted.reserve(track.events.size());
    for (const CursorEvent& e : track.events) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CursorEvent* a, const CursorEvent* b) { return a->time_ms < b->time_ms; });

    const std::vector<Span> spans = exclusion_spans(c, sorted);

    std::vector<TimedPoint> clicks;
    for (const CursorEvent* e : sorted) {
        if (e->kind != CursorEventKind::Down) continue;
        // The whole millisecond is used for both tests and for the cluster, so 1234.7 counts as
        // 1234.
        const double t = std::floor(e->time_ms);
        if (t < input_end && !in_span(spans, t)) clicks.push_back({t, double(e->x), double(e->y)});
    }
    std::stable_sort(clicks.begin(), clicks.end(), [](const TimedPoint& a, const TimedPoint& b) { return a.time < b.time; });
    std::vector<double> click_times;
    for (const TimedPoint& p : clicks) click_times.push_back(p.time);

    std::vector<ClickCluster> clusters;
    for (const TimedPoint& p : clicks) {
        // The gap is measured from the previous click, so a steady series of clicks can form a
        // cluster much longer than the gap.
        if (clusters.empty() || p.time - clusters.back().end_ms > c.cluster_gap_ms) {
            clusters.push_back({p.time, p.time, 1, p.x, p.y});
            continue;
        }
        ClickCluster& cl = clusters.back();
        const double n = static_cast<double>(cl.count);
        cl.end_ms = p.time;
        // Running mean: 100 and 200 give 150, then 300 with n = 2 gives (150 * 2 + 300) / 3 = 200.
        // The count may rise only after both coordinates are updated.
        cl.x = (cl.x * n + p.x) / (n + 1);
        cl.y = (cl.y * n + p.y) / (n + 1);
        ++cl.count;
    }

    std::vector<ZoomCandidate> candidates;
    const FocalCurveSettings focal{c.click_lead_ms, c.click_tail_ms, c.min_start_ms, c.focus_dead_zone_px,
                                   c.focus_follow_ratio};
    for (const ClickCluster& cluster : clusters) {
        if (auto candidate = follow_cursor_focal_curve(cluster, focal, window_end, track)) {
            candidates.push_back(std::move(*candidate));
        }
    }
    // The passes see clicks and spans but not each other's candidates; overlaps between those are
    // settled by the merge.
    const OverlapTest overlap{c, click_times, spans};
    if (c.activity_amount > 0) activity_pass(c, move_points(sorted, input_end), window_end, overlap, candidates);
    if (c.rest_amount > 0) rest_pass(c, track, move_points(sorted, input_end), window_end, overlap, candidates);
    if (c.typing_amount > 0) typing_pass(c, track, sorted, input_end, window_end, overlap, candidates);

    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const ZoomCandidate& a = candidates[ia];
        const ZoomCandidate& b = candidates[ib];
        // At equal starts the higher score comes first; full ties keep the order in which the
        // passes added them.
        if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
        return a.score > b.score;
    });
    std::vector<ZoomCandidate> merged;
    for (std::size_t index : order) {
        // Each index occurs once in `order`, so a candidate that has been moved from is not read
        // again.
        ZoomCandidate& candidate = candidates[index];
        // With a gap of 300, a zoom ending at 4000 absorbs one starting at 4300, but not one
        // starting at 4301.
        if (!merged.empty() && merged.back().end_ms + c.merge_gap_ms >= candidate.start_ms) {
            ZoomCandidate& last = merged.back();
            last.end_ms = std::max(last.end_ms, candidate.end_ms);
            last.ramp_s = std::min(last.ramp_s, candidate.ramp_s);
            last.amount = std::max(last.amount, candidate.amount);
            // The stronger candidate decides where to look, and a tie goes to the later one. Mode
            // and focal curve are replaced together because they describe the same focus.
            if (candidate.score >= last.score) {
                last.score = candidate.score;
                last.mode = candidate.mode;
                last.focal_curve = std::move(candidate.focal_curve);
            }
        } else {
            merged.push_back(std::move(candidate));
        }
    }

    std::vector<ZoomSegment> out;
    for (const ZoomCandidate& candidate : merged) {
        // The limit keeps the earliest segments, whatever the scores of those left out; a limit of
        // zero gives an empty plan.
        if (out.size() >= c.max_segments) break;
        ZoomSegment segment;
        // Rounded to whole milliseconds before the division: 1234.6 becomes 1235 and then 1.235
        // seconds.
        segment.start_s = std::round(candidate.start_ms) / 1000.0;
        segment.end_s = std::round(candidate.end_ms) / 1000.0;
        segment.amount = candidate.amount;
        segment.ramp_s = candidate.ramp_s;
        segment.mode = candidate.mode;
        segment.focal_curve = candidate.focal_curve;
        out.push_back(std::move(segment));
    }
    return out;
}

}  // namespace zolmi::projects
