#pragma once

// Key moments: the record every stage after moment selection shares, the
// service's moment plan and its strict check, and "moments.json".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zolmi::local {

struct Moment {
    std::uint64_t timestamp_ms = 0;
    std::string reason;
    std::optional<std::uint64_t> frame_at_ms;
    std::optional<std::string> source;
    std::optional<double> x;
    std::optional<double> y;
};

// The frame time: `frame_at_ms` when present, else `timestamp_ms`.
inline std::uint64_t frame_time_ms(const Moment& m) { return m.frame_at_ms.value_or(m.timestamp_ms); }

// Keys `timestamp_ms`, `reason`, `frame_at_ms`, `source`, `x`, `y`, absent
// optional fields left out.
core::json::OrderedValue to_json(const Moment& moment);
core::json::OrderedValue moments_to_json(const std::vector<Moment>& moments);
// A moment as a plan holds it: unknown keys refused, integers strict.
core::Result<Moment> moment_from_json(const core::json::Value& value);

inline constexpr std::string_view kMomentSources[] = {"spoken", "fused", "flare", "draw", "click", "hover"};

// Parses a plan (`schemaVersion` 2 or absent, `moments`) and checks it
// against the duration; answers its moments sorted by time with repeated
// times removed.
core::Result<std::vector<Moment>> validate_moment_plan(std::string_view text, std::uint64_t duration_ms);

// Stable sort by time, then the first of each run of equal times kept.
void sort_and_dedupe(std::vector<Moment>& moments);

}  // namespace zolmi::local
