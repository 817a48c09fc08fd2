#pragma once

// The auto-zoom planner: after a recording, proposes zoom segments around the
// moments the user clicked. A pure function of the cursor track (events,
// capture viewport and timeline), the duration and a constant settings
// record. Drags and scrolls are no clicks; clicks close together form one
// cluster; overlapping windows merge. The activity, pointer-rest and typing
// passes run only when their amount is above 0, which the settings in use
// never make so.

#include <cstdint>
#include <vector>

#include "projects/cursor_track.hpp"
#include "projects/zoom_segments.hpp"

namespace zolmi::projects {

struct ZoomPlannerConfig {
    double click_lead_ms = 800;
    double click_tail_ms = 1300;
    double cluster_gap_ms = 2900;
    double merge_gap_ms = 90;
    double input_tail_ms = 1000;
    double end_margin_ms = 800;
    double min_start_ms = 1.0;
    std::uint64_t max_segments = 14;
    double activity_min_path_px = 260;
    double activity_min_duration_ms = 650;
    double activity_min_displacement_ratio = 0.62;
    double activity_lead_ms = 160;
    double activity_tail_ms = 720;
    double activity_gap_ms = 360;
    double rest_radius_px = 34;
    double rest_min_duration_ms = 1150;
    double rest_max_duration_ms = 1800;
    double activity_amount = 0.0;
    double rest_amount = 0.0;
    double drag_min_distance_px = 18;
    double drag_max_duration_ms = 1400;
    double drag_padding_ms = 220;
    double scroll_hold_ms = 420;
    double typing_gap_ms = 900;
    std::uint64_t typing_min_keys = 3;
    double typing_lead_ms = 480;
    double typing_tail_ms = 1050;
    double typing_pointer_max_age_ms = 1200;
    double typing_amount = 0.0;
    double focus_dead_zone_px = 72;
    double focus_follow_ratio = 0.62;
};

// The settings every recording is planned with.
const ZoomPlannerConfig& zoom_planner_config();

// At most `max_segments` segments in ascending start order.
std::vector<ZoomSegment> plan_zoom_segments(const CursorTrack& track, std::uint64_t duration_ms);
std::vector<ZoomSegment> plan_zoom_segments_with(const ZoomPlannerConfig& config, const CursorTrack& track,
                                                 std::uint64_t duration_ms);

}  // namespace zolmi::projects
