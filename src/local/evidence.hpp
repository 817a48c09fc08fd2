#pragma once

// Everything local processing takes from the interaction sidecar
// ("recording.cursor.json", read as a generic document): the user's highlight
// gestures (Control holds and pen drawings) and the bounded interaction
// sample, click elements and capture summary sent for moment selection.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.hpp"

namespace zolmi::local {

struct GestureSpan {
    double start_ms = 0;
    double end_ms = 0;
    bool is_draw = false;  // false: a Dezer highlight (Control hold)
};

inline constexpr std::size_t kMaxInteractions = 8000;
inline constexpr std::size_t kMaxClickElements = 2000;

// An event's `time_ms` when finite and not below 0.
std::optional<double> event_time_ms(const core::json::Value& event);
// The events that have a time, stably ordered by it.
std::vector<const core::json::Value*> sorted_cursor_events(const core::json::Value& sidecar);

// Highlight holds and pen strokes of the sidecar, in time order; linear in
// its events. Once `cancel` is set it stops and answers none.
std::vector<GestureSpan> collect_interaction_evidence(const core::json::Value& sidecar, std::uint64_t duration_ms,
                                                      const std::atomic<bool>* cancel = nullptr);

// Elements at 0, step, 2 step, ... with step = ceil(length / limit).
template <class T>
std::vector<T> bounded_sample(const std::vector<T>& list, std::size_t limit) {
    std::vector<T> out;
    if (list.empty() || limit == 0) return out;
    std::size_t step = (list.size() + limit - 1) / limit;
    for (std::size_t i = 0; i < list.size(); i += step) out.push_back(list[i]);
    return out;
}

core::json::Value sample_interactions(const core::json::Value& sidecar);
core::json::Value collect_click_elements(const core::json::Value& sidecar);
std::optional<core::json::Value> capture_summary(const core::json::Value& sidecar);

}  // namespace zolmi::local
