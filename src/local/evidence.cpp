/*
 * Turns the loosely typed JSON of a cursor sidecar into gesture spans and bounded JSON extracts.
 * Events first pass through sorted_cursor_events, which drops those without a usable time, so the
 * later code dereferences event_time_ms without testing it. That list holds pointers into the
 * sidecar, which must stay alive and unchanged while they are in use. Gesture collection walks the
 * list for Control holds and again for drawing periods, then joins both results; sampling thins
 * the same list and converts its points to the capture rectangle. Parts of the sidecar that are
 * missing or of the wrong type are skipped and raise no error.
 */
#include "local/evidence.hpp"
#include "local/json_numbers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace zolmi::local {

using Json = core::json::Value;

namespace {

// A missing or non-string kind becomes the empty string, which matches none of the kinds compared
// below, so such an event is passed over.
std::string kind_of(const Json& event) {
    auto it = event.find("kind");
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Rect {
    double x, y, width, height;
};
struct TimelineEntry {
    double time_ms;
    Rect rect;
};

// Answers a rectangle only when all four members are numbers and both sizes are above zero;
// map_event_to_capture divides by these sizes and relies on that.
std::optional<Rect> read_rect(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    double v[4];
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        auto it = object.find(keys[i]);
        if (it == object.end() || !it->is_number()) return std::nullopt;
        v[i] = it->get<double>();
    }
    // Written as a negated comparison so that a NaN size is rejected too; `v[2] <= 0` would let it
    // through.
    if (!(v[2] > 0) || !(v[3] > 0)) return std::nullopt;
    return Rect{v[0], v[1], v[2], v[3]};
}

std::optional<TimelineEntry> read_timeline_entry(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto t = object.find("time_ms");
    if (t == object.end() || !t->is_number()) return std::nullopt;
    auto rect = read_rect(object);
    if (!rect) return std::nullopt;
    return TimelineEntry{t->get<double>(), *rect};
}

struct CaptureMapping {
    Rect capture;
    std::vector<TimelineEntry> timeline;
};

// Needs a valid capture rectangle and at least one valid timeline entry, otherwise there is no
// mapping and points keep their recorded coordinates. Single bad timeline entries are dropped
// without rejecting the rest.
std::optional<CaptureMapping> capture_mapping(const Json& sidecar) {
    if (!sidecar.is_object()) return std::nullopt;
    auto capture_it = sidecar.find("capture");
    if (capture_it == sidecar.end()) return std::nullopt;
    auto capture = read_rect(*capture_it);
    if (!capture) return std::nullopt;
    auto timeline_it = sidecar.find("capture_timeline");
    if (timeline_it == sidecar.end() || !timeline_it->is_array()) return std::nullopt;
    CaptureMapping mapping{*capture, {}};
    for (const Json& element : *timeline_it) {
        if (auto entry = read_timeline_entry(element)) mapping.timeline.push_back(*entry);
    }
    // map_event_to_capture stops at the first entry later than the event, so the entries must be
    // in time order. The sort is stable: of entries with equal times, the one listed last wins.
    std::stable_sort(mapping.timeline.begin(), mapping.timeline.end(),
                     [](const TimelineEntry& a, const TimelineEntry& b) { return a.time_ms < b.time_ms; });
    if (mapping.timeline.empty()) return std::nullopt;
    return mapping;
}

// JSON has no NaN or infinity, so a result that overflowed is stored as null.
Json float_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Rewrites x and y in place, from the viewport in force at the event's time to the capture
// rectangle. An object lacking a numeric time, x or y is left as it is.
void map_event_to_capture(const CaptureMapping& mapping, Json& object) {
    auto t = object.find("time_ms");
    auto x = object.find("x");
    auto y = object.find("y");
    if (t == object.end() || x == object.end() || y == object.end() || !t->is_number() || !x->is_number() ||
        !y->is_number()) {
        return;
    }
    double time = t->get<double>();
    // Events earlier than the first timeline entry use the capture rectangle itself as the
    // viewport, which leaves their position unchanged apart from rounding.
    Rect viewport = mapping.capture;
    for (const TimelineEntry& entry : mapping.timeline) {
        if (entry.time_ms <= time) viewport = entry.rect;
        else break;
    }
    double px = x->get<double>();
    double py = y->get<double>();
    const Rect& c = mapping.capture;
    // The offset within the viewport is scaled to the capture size. With capture (0, 0, 1000, 500)
    // and viewport (100, 50, 500, 250), the point (350, 175) gives 250/500 * 1000 = 500 and
    // 125/250 * 500 = 250.
    double mx = c.x + (px - viewport.x) / viewport.width * c.width;
    double my = c.y + (py - viewport.y) / viewport.height * c.height;
    object["x"] = float_or_null(mx);
    object["y"] = float_or_null(my);
}

}  // namespace

std::optional<double> event_time_ms(const Json& event) {
    if (!event.is_object()) return std::nullopt;
    auto it = event.find("time_ms");
    if (it == event.end() || !it->is_number()) return std::nullopt;
    double t = it->get<double>();
    if (!std::isfinite(t) || t < 0) return std::nullopt;
    // Negative zero passes the test above and compares equal to 0, so it is replaced by plain 0.0
    // here.
    return t == 0 ? 0.0 : t;
}

std::vector<const Json*> sorted_cursor_events(const Json& sidecar) {
    std::vector<std::pair<double, const Json*>> timed;
    if (sidecar.is_object()) {
        if (auto events = sidecar.find("events"); events != sidecar.end() && events->is_array()) {
            for (const Json& event : *events) {
                if (auto t = event_time_ms(event)) timed.emplace_back(*t, &event);
            }
        }
    }
    // Sorting on the extracted times avoids reading the JSON again in each comparison. Stability
    // keeps events of the same millisecond in recorded order, which matters for a press and
    // release with equal times.
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Json*> out;
    out.reserve(timed.size());
    for (const auto& [t, event] : timed) out.push_back(event);
    return out;
}

std::vector<GestureSpan> collect_interaction_evidence(const Json& sidecar, std::uint64_t duration_ms,
                                                      const std::atomic<bool>* cancel) {
    const double duration = static_cast<double>(duration_ms);
    const auto events = sorted_cursor_events(sidecar);

    // Dezer highlights: Control holds, cancelled by a non-modifier key press.
    std::vector<std::pair<double, double>> dezer;
    // A small state machine over the key events: a hold starts at the first Control press, may be
    // cancelled while down, and ends at the first Control release. Repeated presses during a hold
    // do not move its start. A hold still open after the last event yields no span.
    bool holding = false, cancelled = false;
    double hold_start = 0;
    for (const Json* event : events) {
        std::string kind = kind_of(*event);
        if (kind != "key_down" && kind != "key_up") continue;
        auto code = non_negative_integer(*event, "key_code");
        if (!code) continue;
        double t = *event_time_ms(*event);
        // Both codes drive the same state, so releasing either one ends the hold, whichever
        // started it.
        if (*code == 59 || *code == 62) {
            if (kind == "key_down") {
                if (!holding) {
                    holding = true;
                    hold_start = t;
                    cancelled = false;
                }
            } else if (holding) {
                // The span starts 120 ms after the press, and a shorter hold gives none. A press
                // at 1000 released at 2000 becomes 1120 to 2000.
                if (!cancelled && t > hold_start + 120) dezer.emplace_back(hold_start + 120, t);
                holding = false;
                cancelled = false;
            }
        } else if (holding && kind == "key_down" && (*code < 54 || *code > 63)) {
            // Codes 54 to 63 do not cancel. The flag lasts until the hold ends, so the rest of
            // that hold is lost as well.
            cancelled = true;
        }
    }

    // Drawing periods: annotation mode on to off.
    std::vector<std::pair<double, double>> periods;
    // A plain flag and time rather than an optional: the compiler cannot see
    // that the optional's value is only read once set.
    bool open = false;
    double opened_at = 0;
    for (const Json* event : events) {
        if (kind_of(*event) != "annotation") continue;
        auto active = event->find("active");
        if (active == event->end() || !active->is_boolean()) continue;
        double t = *event_time_ms(*event);
        if (active->get<bool>()) {
            // A second "on" while a period is open keeps the original start.
            if (!open) opened_at = t;
            open = true;
        } else {
            if (open && t > opened_at) periods.emplace_back(opened_at, t);
            open = false;
        }
    }
    // Drawing mode left on at the end of the recording is closed at its duration, unlike an
    // unreleased Control hold.
    if (open && opened_at < duration) periods.emplace_back(opened_at, duration);

    // Pen strokes inside periods that no Dezer span overlaps. Both lists are
    // in time order and their spans do not overlap each other, so each period
    // is found by binary search: a crafted file with many periods would
    // otherwise cost periods times events.
    std::vector<std::pair<double, double>> strokes;
    for (const auto& [p, q] : periods) {
        if (cancel != nullptr && cancel->load()) return {};
        // Finds the first span that ends at or after the period's start; if it also begins by the
        // period's end, the two overlap and the whole period is dropped. The list still contains
        // spans under 400 ms, so a hold too short to be reported can suppress drawings too.
        auto near = std::partition_point(dezer.begin(), dezer.end(), [p](const auto& span) { return span.second < p; });
        if (near != dezer.end() && near->first <= q) continue;
        // The pressed state starts afresh in each period, so a stroke counts only if its press and
        // release both lie within one period.
        bool pressed = false;
        double pressed_at = 0;
        auto from = std::partition_point(events.begin(), events.end(),
                                         [p](const Json* event) { return *event_time_ms(*event) < p; });
        for (auto it = from; it != events.end(); ++it) {
            const Json* event = *it;
            double t = *event_time_ms(*event);
            if (t > q) break;
            std::string kind = kind_of(*event);
            if (kind == "down") {
                auto button_it = event->find("button");
                auto button = non_negative_integer(*event, "button");
                // An event without a button member counts as a pen press, as does button 1. A
                // member that is present but not a non-negative integer does not.
                if (button_it == event->end() || !button || *button == 1) {
                    pressed = true;
                    pressed_at = t;
                }
            } else if (kind == "up" && pressed) {
                strokes.emplace_back(pressed_at, t);
                pressed = false;
            }
        }
    }
    std::vector<std::pair<double, double>> merged;
    for (const auto& stroke : strokes) {
        // Strokes at most 2500 ms apart become one gesture, even across periods. Strokes 1000 to
        // 1500 and 3900 to 4200 have a gap of 2400 and merge into 1000 to 4200.
        if (!merged.empty() && stroke.first - merged.back().second <= 2500) {
            merged.back().second = std::max(merged.back().second, stroke.second);
        } else {
            merged.push_back(stroke);
        }
    }

    std::vector<GestureSpan> spans;
    for (const auto& [s, e] : dezer) {
        // The length is measured after the 120 ms lead-in, so a hold must last at least 520 ms in
        // total to be reported. Only the start is checked against the duration; a span's end may
        // lie beyond it.
        if (e - s >= 400 && s < duration) spans.push_back({s, e, false});
    }
    for (const auto& [s, e] : merged) {
        if (s < duration) spans.push_back({s, e, true});
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const GestureSpan& a, const GestureSpan& b) { return a.start_ms < b.start_ms; });
    return spans;
}

// Clicks, keys and annotation switches take precedence, up to the limit with the earliest kept.
// Scrolls and moves share what is left.
Json sample_interactions(const Json& sidecar) {
    const auto events = sorted_cursor_events(sidecar);
    std::vector<const Json*> interactions, scrolls, moves;
    for (const Json* event : events) {
        std::string kind = kind_of(*event);
        if (kind == "down" || kind == "up" || kind == "key_down" || kind == "key_up" || kind == "annotation") {
            if (interactions.size() < kMaxInteractions) interactions.push_back(event);
        } else if (kind == "scroll") {
            scrolls.push_back(event);
        } else if (kind == "move") {
            moves.push_back(event);
        }
    }
    const std::size_t remaining = kMaxInteractions - interactions.size();
    // Scrolls get at most half of the remaining room, and whatever they leave unused goes to
    // moves. With 2000 interactions, 6000 places remain; 10000 scrolls against a limit of 3000
    // give step 4 and 2500 samples, leaving 3500 places for moves.
    auto sampled_scrolls = bounded_sample(scrolls, std::min(scrolls.size(), remaining / 2));
    auto sampled_moves = bounded_sample(moves, remaining - sampled_scrolls.size());
    std::vector<const Json*> chosen = interactions;
    chosen.insert(chosen.end(), sampled_scrolls.begin(), sampled_scrolls.end());
    chosen.insert(chosen.end(), sampled_moves.begin(), sampled_moves.end());
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Json* a, const Json* b) { return *event_time_ms(*a) < *event_time_ms(*b); });

    auto mapping = capture_mapping(sidecar);
    Json out = Json::array();
    for (const Json* event : chosen) {
        Json object = Json::object();
        // Only these members are copied; anything else an event carries stays out of the sample.
        for (const char* key : {"kind", "time_ms", "x", "y", "button", "key_code", "delta_x", "delta_y", "active"}) {
            if (auto it = event->find(key); it != event->end()) object[key] = *it;
        }
        if (mapping) map_event_to_capture(*mapping, object);
        out.push_back(std::move(object));
    }
    return out;
}

Json collect_click_elements(const Json& sidecar) {
    Json out = Json::array();
    if (!sidecar.is_object()) return out;
    auto elements = sidecar.find("click_elements");
    if (elements == sidecar.end() || !elements->is_array()) return out;
    for (const Json& element : *elements) {
        if (out.size() >= kMaxClickElements) break;
        Json object = Json::object();
        for (const char* key : {"time_ms", "role", "label"}) {
            auto it = element.is_object() ? element.find(key) : element.end();
            // All three members are present in each output object, with null for what is missing;
            // an element that is not an object gives three nulls and still counts towards the
            // limit.
            object[key] = element.is_object() && it != element.end() ? *it : Json(nullptr);
        }
        out.push_back(std::move(object));
    }
    return out;
}

std::optional<Json> capture_summary(const Json& sidecar) {
    if (!sidecar.is_object()) return std::nullopt;
    auto capture = sidecar.find("capture");
    if (capture == sidecar.end() || !capture->is_object()) return std::nullopt;
    Json out = Json::object();
    for (const char* key : {"x", "y", "width", "height", "output_width", "output_height"}) {
        if (auto it = capture->find(key); it != capture->end() && it->is_number()) out[key] = *it;
    }
    // The rectangle is required in full, while the output size may be absent. Sizes are not
    // checked for being positive here, unlike in read_rect.
    for (const char* key : {"x", "y", "width", "height"}) {
        if (!out.contains(key)) return std::nullopt;
    }
    return out;
}

}  // namespace zolmi::local
