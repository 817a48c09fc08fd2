#pragma once

// The decisions about key moments made on this PC: the moment-selection
// request, gesture moments for highlights the plan missed, overview samples,
// and the readers of the saved transcript and sidecar.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "local/evidence.hpp"
#include "local/local_store.hpp"
#include "local/moments.hpp"

namespace zolmi::local {

inline constexpr std::size_t kGestureMomentBudget = 30;

core::json::OrderedValue build_moment_request(const Transcript& transcript, const core::json::Value& sidecar,
                                              std::uint64_t duration_ms);

// Adds a moment for each uncovered gesture (longest first, up to 30 gesture
// moments in all), sorts and de-duplicates the list; answers how many were
// appended.
std::size_t merge_gesture_moments(std::vector<Moment>& moments, const std::vector<GestureSpan>& spans,
                                  const Transcript& transcript, std::uint64_t duration_ms);

// 0, d / 2 and d - 250, repeated times removed; none for 0.
std::vector<Moment> overview_sample_moments(std::uint64_t duration_ms);

// "transcript.json": the empty transcript when the file does not exist.
core::Result<Transcript> read_saved_transcript(const std::filesystem::path& folder);
// "recording.cursor.json": JSON null when the file does not exist.
core::Result<core::json::Value> read_cursor_sidecar(const std::filesystem::path& folder);

}  // namespace zolmi::local
