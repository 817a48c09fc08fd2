// Interaction evidence, the moment plan's strict check, gesture merging,
// overview samples, "moments.json" and the report's parts.

#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "local/arec.hpp"
#include "local/evidence.hpp"
#include "local/frames_stage.hpp"
#include "local/moment_merge.hpp"
#include "local/moments.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::local {
namespace {

using Json = core::json::Value;
using nlohmann::json;

// Builds one keyboard event. In the cases below, codes 59 and 62 are the Control key, 8 is C and
// 56 is Shift.
Json key(double t, const char* kind, int code) { return {{"kind", kind}, {"time_ms", t}, {"key_code", code}}; }
Json sidecar_of(std::vector<Json> events) { return {{"events", events}}; }

// Keeps the start and end of a span and drops its other fields, so tests compare plain pairs. The
// default duration of 100000 ms lies past the events of the tests that rely on it, so the end of
// the recording does not shape their results.
std::vector<std::pair<double, double>> spans_of(const Json& sidecar, std::uint64_t duration = 100000) {
    std::vector<std::pair<double, double>> out;
    for (const auto& span : collect_interaction_evidence(sidecar, duration)) out.emplace_back(span.start_ms, span.end_ms);
    return out;
}

using Spans = std::vector<std::pair<double, double>>;

// A span begins 120 ms after the Control press, ends at the release, and is kept from 400 ms up. A
// press at 1000 released at 1600 gives 1120 to 1600, which is 480 ms; released at 1500 it leaves
// 380 ms and is dropped.
TEST(InteractionEvidence, ControlHolds) {
    struct Case {
        const char* what;
        std::vector<Json> events;
        Spans want;
    };
    // A repeated press at 1300 does not move the start, so key repeat still gives 1120. A C press
    // during the hold discards it, while Shift leaves it alone. A press with a negative time is
    // ignored, which leaves its release without a start.
    for (const Case& c : std::vector<Case>{
             {"480 ms", {key(1000, "key_down", 59), key(1600, "key_up", 59)}, {{1120, 1600}}},
             {"380 ms is too short", {key(1000, "key_down", 59), key(1500, "key_up", 59)}, {}},
             {"exactly 400 ms", {key(1000, "key_down", 62), key(1520, "key_up", 62)}, {{1120, 1520}}},
             {"C cancels", {key(1000, "key_down", 59), key(1200, "key_down", 8), key(2000, "key_up", 59)}, {}},
             {"Shift does not", {key(1000, "key_down", 59), key(1200, "key_down", 56), key(2000, "key_up", 59)}, {{1120, 2000}}},
             {"key repeat", {key(1000, "key_down", 59), key(1300, "key_down", 59), key(2000, "key_up", 59)}, {{1120, 2000}}},
             {"release alone", {key(2000, "key_up", 59)}, {}},
             {"bad times", {{{"kind", "key_down"}, {"time_ms", -1}, {"key_code", 59}}, key(2000, "key_up", 59)}, {}},
         }) {
        EXPECT_EQ(spans_of(sidecar_of(c.events)), c.want) << c.what;
    }
    // A null sidecar, which is what read_cursor_sidecar returns for a missing file, yields no
    // spans instead of an error.
    EXPECT_TRUE(collect_interaction_evidence(Json(nullptr), 1000).empty());
}

Json annotation(double t, bool on) { return {{"kind", "annotation"}, {"time_ms", t}, {"active", on}}; }
Json button(double t, const char* kind, int b = 1) { return {{"kind", kind}, {"time_ms", t}, {"button", b}, {"x", 1}, {"y", 1}}; }

// A crafted sidecar of many drawing periods and many events: each period
// looks only at its own events, and a cancel stops the work.
TEST(InteractionEvidence, ManyPeriodsOverManyEventsStayLinearAndStopOnCancel) {
    std::vector<Json> events;
    // A period fills 10 ms: drawing on at t, press at t + 1, release at t + 2, off at t + 3. With
    // the tail below, the list holds 90,000 events, so scanning it whole once per period would
    // take 900 million steps.
    constexpr int kPeriods = 10'000;
    for (int i = 0; i < kPeriods; ++i) {
        const double t = 10.0 * i;
        events.push_back(annotation(t, true));
        events.push_back(button(t + 1, "down"));
        events.push_back(button(t + 2, "up"));
        events.push_back(annotation(t + 3, false));
    }
    // These presses start at 100,000 ms, after the last period closed at 99,993, so they lengthen
    // the list without adding a stroke.
    for (int i = 0; i < 50'000; ++i) events.push_back(button(10.0 * kPeriods + i, "down"));
    const Json sidecar = sidecar_of(std::move(events));
    // Strokes 8 ms apart merge into one drawing.
    EXPECT_EQ(spans_of(sidecar, 10'000'000), (Spans{{1, 10.0 * (kPeriods - 1) + 2}}));
    // The flag is set before the call, so the same sidecar that has just given one span must now
    // give none.
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(collect_interaction_evidence(sidecar, 10'000'000, &cancel).empty());
}

TEST(InteractionEvidence, PenDrawings) {
    // The first stroke stays at 5200 to 5600 inside the period from 5000 to 9000, and the second
    // one moves. Starting at 7000 it leaves a gap of 1400 ms and joins the first; starting at 8200
    // it leaves 2600 ms and stays separate.
    auto drawing = [](double second_down, double second_up) {
        return sidecar_of({annotation(5000, true), button(5200, "down"), button(5600, "up"), button(second_down, "down"),
                           button(second_up, "up"), annotation(9000, false)});
    };
    EXPECT_EQ(spans_of(drawing(7000, 7300)), (Spans{{5200, 7300}})) << "strokes 1400 ms apart merge";
    EXPECT_EQ(spans_of(drawing(8200, 8500)), (Spans{{5200, 5600}, {8200, 8500}})) << "2600 ms apart stay two";
    EXPECT_EQ(spans_of(sidecar_of({annotation(5000, true), button(5200, "down", 2), button(5300, "up", 2)}), 9000),
              Spans{}) << "a right-button press starts no stroke";
    EXPECT_EQ(spans_of(sidecar_of({annotation(5000, true), button(8900, "down")}), 9000), Spans{})
        << "an open period ends at the duration; an unreleased press is dropped";
    // A drawing period overlapping a Control hold contributes nothing.
    EXPECT_EQ(spans_of(sidecar_of({annotation(1000, true), key(1500, "key_down", 59), key(2500, "key_up", 59),
                                   button(3000, "down"), button(3200, "up"), annotation(4000, false)})),
              (Spans{{1620, 2500}}));
    // The span would start at 1000 + 120 = 1120, exactly the duration, so no part of it lies
    // inside the recording.
    EXPECT_EQ(spans_of(sidecar_of({key(1000, "key_down", 59), key(2000, "key_up", 59)}), 1120), Spans{})
        << "a span starting at the duration is dropped";
}

TEST(InteractionEvidence, SamplingCapsAndMapping) {
    std::vector<Json> events;
    // Button events alone exceed the cap of 8000, so no room is left for the 100 moves that
    // follow.
    for (int i = 0; i < 9000; ++i) events.push_back(button(i, i % 2 ? "up" : "down"));
    for (int i = 0; i < 100; ++i) events.push_back({{"kind", "move"}, {"time_ms", 20000.0 + i}, {"x", 1}, {"y", 1}});
    EXPECT_EQ(sample_interactions(sidecar_of(events)).size(), 8000u) << "interactions first, no moves";

    events.clear();
    for (int i = 0; i < 100; ++i) events.push_back(button(i, "down"));
    for (int i = 0; i < 10; ++i) events.push_back({{"kind", "scroll"}, {"time_ms", 200.0 + i}, {"delta_y", 3}});
    for (int i = 0; i < 50000; ++i) events.push_back({{"kind", "move"}, {"time_ms", 1000.0 + i}, {"x", 1}, {"y", 2}, {"cursor_type", "cursor"}});
    // The 100 presses and 10 scrolls all stay, and the moves are thinned to fit what is left of
    // the 8000. Keeping every seventh of 50,000 moves gives 7143, and 7143 + 110 = 7253; every
    // sixth would give 8334, too many for the room of 7890.
    Json sample = sample_interactions(sidecar_of(events));
    EXPECT_EQ(sample.size(), 7253u);
    EXPECT_FALSE(sample.back().contains("cursor_type"));

    // Positions are mapped from the rectangle current in the timeline to the size of the whole
    // capture. For x, (580 - 100) / 960 = 0.5, and half of 1920 is 960; for y, (320 - 50) / 540 =
    // 0.5, and half of 1080 is 540.
    Json sidecar = {{"events", json::array({{{"kind", "move"}, {"time_ms", 10.0}, {"x", 580}, {"y", 320}}})},
                    {"capture", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                    {"capture_timeline", json::array({{{"time_ms", 0}, {"x", 100}, {"y", 50}, {"width", 960}, {"height", 540}}})}};
    Json mapped = sample_interactions(sidecar);
    EXPECT_EQ(mapped[0]["x"], 960.0);
    EXPECT_EQ(mapped[0]["y"], 540.0);
    sidecar.erase("capture_timeline");
    EXPECT_EQ(sample_interactions(sidecar)[0]["x"], 580) << "no timeline: positions unchanged";

    // The elements carry no label, so the result must hold an explicit null for it. The list is
    // cut at 2000 of the 2500.
    Json elements = json::array();
    for (int i = 0; i < 2500; ++i) elements.push_back({{"time_ms", i}, {"role", "button"}});
    Json clicks = collect_click_elements({{"click_elements", elements}});
    EXPECT_EQ(clicks.size(), 2000u);
    EXPECT_TRUE(clicks[0]["label"].is_null());

    // A capture rectangle without its height gives no summary at all, not a partial one.
    EXPECT_FALSE(capture_summary({{"capture", {{"x", 0}, {"y", 0}, {"width", 5}}}}));
    EXPECT_EQ(capture_summary({{"capture", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 6}}}})->size(), 4u);
}

// Timestamps step by 10 ms, so even 97 moments end at 960 ms, far below the 60000 ms duration of
// the check. The count alone therefore decides: at most 12 moments without a version, at most 96
// with version 2.
std::string plan_with(int count, bool versioned) {
    json moments = json::array();
    for (int i = 0; i < count; ++i) moments.push_back({{"timestamp_ms", i * 10}, {"reason", "r"}});
    json plan = {{"moments", moments}};
    if (versioned) plan["schemaVersion"] = 2;
    return plan.dump();
}

TEST(MomentPlan, StrictCheck) {
    // The check has three failure texts: one for a wrong shape or type, one for values or counts
    // outside their limits, and one for a well-formed version that is not known.
    const char* invalid = "Zolmi returned invalid moments";
    const char* range = "Zolmi returned out-of-range moments; saved evidence is unchanged";
    const char* version = "Zolmi returned an unknown moment plan version; saved evidence is unchanged";
    const std::string reason1000(1000, 'a');
    struct Case {
        std::string plan;
        const char* failure;  // null: accepted
    };
    // Times must lie below the duration, so 59999 passes and 60000 fails, for the frame time too.
    // The reason's length is counted before trimming: 1000 letters pass, and one trailing space
    // more fails. An optional field set to null counts as left out, but an unlisted key fails the
    // whole plan.
    for (const Case& c : std::vector<Case>{
             {plan_with(12, false), nullptr},
             {plan_with(13, false), range},
             {plan_with(96, true), nullptr},
             {plan_with(97, true), range},
             {R"({"schemaVersion":3,"moments":[]})", version},
             {R"({"schemaVersion":2.0,"moments":[]})", invalid},
             {R"({"schemaVersion":300,"moments":[]})", invalid},
             {R"({"moments":[],"extra":1})", invalid},
             {R"({"moments":[{"timestamp_ms":1,"reason":"r","why":"x"}]})", invalid},
             {R"({"moments":[{"timestamp_ms":1.5,"reason":"r"}]})", invalid},
             {R"({"moments":[{"timestamp_ms":59999,"reason":"r"}]})", nullptr},
             {R"({"moments":[{"timestamp_ms":60000,"reason":"r"}]})", range},
             {R"({"moments":[{"timestamp_ms":10000,"frame_at_ms":60000,"reason":"r"}]})", range},
             {R"({"moments":[{"timestamp_ms":1,"reason":"   "}]})", range},
             {R"({"moments":[{"timestamp_ms":1,"reason":")" + reason1000 + R"("}]})", nullptr},
             {R"({"moments":[{"timestamp_ms":1,"reason":")" + reason1000 + R"( "}]})", range},
             {R"({"moments":[{"timestamp_ms":1,"reason":"r","x":1,"y":0}]})", nullptr},
             {R"({"moments":[{"timestamp_ms":1,"reason":"r","x":1.0000001}]})", range},
             {R"({"moments":[{"timestamp_ms":1,"reason":"r","y":-0.1}]})", range},
             {R"({"moments":[{"timestamp_ms":1,"reason":"r","source":"Click"}]})", range},
             {R"({"moments":[{"timestamp_ms":1,"reason":"r","source":null,"x":null}]})", nullptr},
         }) {
        auto checked = validate_moment_plan(c.plan, 60000);
        if (c.failure) {
            ASSERT_FALSE(checked) << c.plan.substr(0, 120);
            EXPECT_EQ(checked.error().to_string(), c.failure) << c.plan.substr(0, 120);
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on an accepted plan.
            EXPECT_TRUE(checked) << c.plan.substr(0, 120) << ": " << checked.error().chain();
        }
    }
    EXPECT_TRUE(validate_moment_plan(R"({"moments":[]})", 0)) << "an empty plan passes with duration 0";
    // The result is sorted by time with one moment per timestamp. Of the two at 3000, "b" comes
    // first in the input and stays, while "c" is dropped.
    auto sorted = validate_moment_plan(
        R"({"moments":[{"timestamp_ms":3000,"reason":"b"},{"timestamp_ms":1000,"reason":"a"},{"timestamp_ms":3000,"reason":"c"}]})",
        60000);
    ASSERT_TRUE(sorted);
    ASSERT_EQ(sorted->size(), 2u);
    EXPECT_EQ((*sorted)[0].reason, "a");
    EXPECT_EQ((*sorted)[1].reason, "b");
}

TEST(MomentsFile, OptionalFieldsLeftOut) {
    // The fields are, in order, time, reason, frame time, source, x and y; the last four are
    // optional.
    Moment bare{1000, "why", {}, {}, {}, {}};
    Moment full{2000, "q\"uote", 2500, "click", 0.5, 1.0};
    // Optional fields without a value are left out, not written as null, and the keys keep this
    // order. The exact text also pins that 1.0 is not shortened to 1.
    EXPECT_EQ(core::json::to_pretty_text(moments_to_json({bare, full})),
              "[\n  {\n    \"timestamp_ms\": 1000,\n    \"reason\": \"why\"\n  },\n  {\n    \"timestamp_ms\": 2000,\n"
              "    \"reason\": \"q\\\"uote\",\n    \"frame_at_ms\": 2500,\n    \"source\": \"click\",\n    \"x\": 0.5,\n"
              "    \"y\": 1.0\n  }\n]");
    EXPECT_EQ(core::json::to_pretty_text(moments_to_json({})), "[]");
}

Transcript transcript_with(std::vector<std::tuple<int, int, std::string>> segments) {
    Transcript t;
    for (auto& [s, e, text] : segments) t.segments.push_back({{"startMs", s}, {"endMs", e}, {"text", text}});
    return t;
}

TEST(GestureMerge, CoverageReasonsAndBudget) {
    std::vector<Moment> plan = {{10000, "plan", {}, {}, {}, {}}};
    EXPECT_EQ(merge_gesture_moments(plan, {{9500, 11000, false}}, {}, 60000), 0u) << "a moment inside covers";

    // A click moment 1500 ms after the gesture's end does not cover it, so one is added: its time
    // is the start of the gesture and its frame time the end, when the drawing is finished. A
    // "draw" moment covers up to 2000 ms away, so 11500 blocks the addition below and 12500 does
    // not.
    std::vector<Moment> clicked = {{11500, "c", {}, "click", {}, {}}};
    EXPECT_EQ(merge_gesture_moments(clicked, {{5000, 10000, true}}, {}, 60000), 1u);
    EXPECT_EQ(clicked[0].timestamp_ms, 5000u);
    EXPECT_EQ(clicked[0].frame_at_ms, 10000u);
    EXPECT_EQ(clicked[0].source, "draw");
    std::vector<Moment> drawn = {{11500, "d", {}, "draw", {}, {}}};
    EXPECT_EQ(merge_gesture_moments(drawn, {{5000, 10000, true}}, {}, 60000), 0u) << "within 2000 ms of a gesture moment";
    std::vector<Moment> far = {{12500, "d", {}, "draw", {}, {}}};
    EXPECT_EQ(merge_gesture_moments(far, {{5000, 10000, true}}, {}, 60000), 1u);

    // The length in the reason is 3620 - 1120 = 2500 ms, written as 2.5s. The frame is taken 120
    // ms before the end, at 3500, unlike a drawing, whose frame time is the end itself.
    std::vector<Moment> dezer;
    merge_gesture_moments(dezer, {{1120, 3620, false}}, {}, 60000);
    ASSERT_EQ(dezer.size(), 1u);
    EXPECT_EQ(dezer[0].reason, "Highlights this spot with Dezer for 2.5s (no narration at this moment) [added on this PC "
                               "from the interaction sidecar]");
    EXPECT_EQ(dezer[0].timestamp_ms, 1120u);
    EXPECT_EQ(dezer[0].frame_at_ms, 3500u);

    std::vector<Moment> spoken;
    // The segment from 4000 to 5500 overlaps the gesture that starts at 5000, so its trimmed text
    // is quoted in the reason.
    merge_gesture_moments(spoken, {{5000, 6000, true}}, transcript_with({{4000, 5500, "  open the settings  "}}), 60000);
    EXPECT_EQ(spoken[0].reason,
              "Draws over this area \u2014 while saying: \"open the settings\" [added on this PC from the interaction sidecar]");
    // Quoted speech is cut after 110 characters and gets an ellipsis; a text of exactly 110 is
    // quoted whole.
    std::vector<Moment> long_text;
    merge_gesture_moments(long_text, {{5000, 6000, true}}, transcript_with({{5000, 5500, std::string(200, 'w')}}), 60000);
    EXPECT_NE(long_text[0].reason.find("\"" + std::string(110, 'w') + "\u2026\""), std::string::npos);
    std::vector<Moment> exact;
    merge_gesture_moments(exact, {{5000, 6000, true}}, transcript_with({{5000, 5500, std::string(110, 'w')}}), 60000);
    EXPECT_NE(exact[0].reason.find("\"" + std::string(110, 'w') + "\" ["), std::string::npos);

    // With 28 moments present, two of the five gestures are added, which makes 30. The lengths are
    // 500, 2000, 600, 3000 and 700 ms, so the spans at 3000 and 12000 win. The existing moments
    // start at 100000, too far away to cover any of the five.
    std::vector<Moment> crowded;
    for (int i = 0; i < 28; ++i) crowded.push_back({static_cast<std::uint64_t>(100000 + i * 10000), "f", {}, "flare", {}, {}});
    std::vector<GestureSpan> five = {{1000, 1500, false}, {3000, 5000, true}, {8000, 8600, false}, {12000, 15000, true},
                                     {20000, 20700, false}};
    EXPECT_EQ(merge_gesture_moments(crowded, five, {}, 1000000), 2u);
    EXPECT_EQ(crowded[0].timestamp_ms, 3000u) << "the two longest spans";
    EXPECT_EQ(crowded[1].timestamp_ms, 12000u);

    // A duration of 0 pulls both times of the added moment down to 0, although the span lies at
    // 500 to 900.
    std::vector<Moment> zero;
    merge_gesture_moments(zero, {{500, 900, true}}, {}, 0);
    EXPECT_EQ(zero[0].timestamp_ms, 0u);
    EXPECT_EQ(zero[0].frame_at_ms, 0u);

    // An added moment at a plan moment's time is dropped again, but counted.
    std::vector<Moment> same = {{4000, "plan", 3000, {}, {}, {}}};
    // The plan moment wants its frame at 3000, before the gesture, and does not cover it. The
    // added moment then shares the timestamp 4000 and loses to the plan's, so the return value can
    // be larger than the growth of the list.
    EXPECT_EQ(merge_gesture_moments(same, {{4000, 4900, true}}, {}, 60000), 1u);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].reason, "plan");
}

TEST(OverviewSamples, ThreeEvenTimes) {
    auto times = [](std::uint64_t d) {
        std::vector<std::uint64_t> out;
        for (const Moment& m : overview_sample_moments(d)) out.push_back(m.timestamp_ms);
        return out;
    };
    // The samples are the start, the middle and 250 ms before the end: 0, 5000 and 9750 for 10000.
    // At 200 ms the last would fall before 0 and no third time remains, and at 1 ms the middle is
    // 0 as well, so duplicates collapse.
    EXPECT_EQ(times(10000), (std::vector<std::uint64_t>{0, 5000, 9750}));
    EXPECT_EQ(times(200), (std::vector<std::uint64_t>{0, 100}));
    EXPECT_EQ(times(1), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(times(0).empty());
}

TEST(MomentRequest, KeysInAlphabeticalOrderTranscriptInItsOwn) {
    // A null sidecar still gives empty lists for interactions and clicks, while "capture" is left
    // out entirely.
    EXPECT_EQ(core::json::to_text(build_moment_request({}, Json(nullptr), 5000)),
              R"({"clickElements":[],"durationMs":5000,"interactionSelection":"bounded sample; full stream retained locally",)"
              R"("interactions":[],"schemaVersion":2,"transcript":{"through_ms":0,"segments":[],"gaps":[]}})");
}

TEST(SavedDocuments, MissingFilesAreEmptyBrokenOnesAreErrors) {
    zolmi::test::TempDir dir;
    auto transcript = read_saved_transcript(dir.path());
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->through_ms, 0u);
    auto sidecar = read_cursor_sidecar(dir.path());
    ASSERT_TRUE(sidecar);
    EXPECT_TRUE(sidecar->is_null());
    // Both files now exist but do not parse. Returning an error keeps a damaged file from being
    // taken for an absent one.
    ASSERT_TRUE(core::write_file_atomic(dir / "transcript.json", ""));
    ASSERT_TRUE(core::write_file_atomic(dir / "recording.cursor.json", "{"));
    EXPECT_FALSE(read_saved_transcript(dir.path()));
    EXPECT_FALSE(read_cursor_sidecar(dir.path()));
}

TEST(AgentReport, ClockTimeAndEntryBlocks) {
    // 3723004 ms is 1 h + 2 min + 3 s + 4 ms. The hours are padded to two digits but grow beyond
    // them, as 100 hours show.
    EXPECT_EQ(format_clock_time(3723004), "01:02:03.004");
    EXPECT_EQ(format_clock_time(0), "00:00:00.000");
    EXPECT_EQ(format_clock_time(360000000), "100:00:00.000");

    zolmi::test::TempDir dir;
    Transcript t = transcript_with({{0, 1500, "line\nbreak"}});
    // A segment without an end is still printed, with "null" in place of the missing time.
    t.segments.push_back({{"startMs", 2000}, {"text", "open"}});
    t.gaps = {"5 ms: lost; audio retained locally.", "0 ms: No audio track captured."};
    // The extracted frame's time, 65999.6, is rounded to 66000 before it is formatted, giving
    // 00:01:06.000. Brackets are taken out of the reason, which leaves "see this b".
    Json entry = {{"timestampMs", 65000}, {"frameAtMs", 66000}, {"frameTimeMs", 65999.6}, {"source", "hover"},
                  {"x", 0.5}, {"y", 0.25}, {"reason", "see [this] <b>"}, {"frame", "frames/000000065000.jpg"}};
    // Without an extracted time the requested 1200 ms is shown instead. A lone x without y gives
    // no pointer line, which is why the expected evidence and reason lines follow each other
    // directly.
    Json bare = {{"timestampMs", 1000}, {"frameAtMs", 1200}, {"x", 0.5}};
    const std::string report =
        CHECKED_VALUE(render_arec(dir.path(), Json::object(), t, Json(nullptr), {entry, bare}, kArecSelectionPending));
    for (const char* line : {
             "Open in Zolmi: zolmi://local/unknown\n",
             "- Recording id: unknown\n",
             "- Duration: null ms\n",
             "- Processing is incomplete. Missing transcript or frames may still be added; check the status above.\n",
             "- Interaction sidecar absent. This is a capture gap, not evidence that no clicks happened.\n",
             "- 5 ms: lost; the recorded audio is unchanged.\n- 0 ms: No audio track captured.\n",
             "### 00:01:05.000\n\n- Moment: 65000 ms; frame requested at 66000 ms; extracted frame: 00:01:06.000 (66000 ms).\n"
             "- Evidence: Pointer rest; frame taken where the pointer settled\n"
             "- Pointer at frame (normalized capture space): x=0.5000, y=0.2500\n"
             "- Reason (recording evidence): see this b\n\n![Screenshot at 00:01:06.000](frames/000000065000.jpg)\n",
             "- Moment: 1000 ms; frame requested at 1200 ms; extracted frame: 00:00:01.200 (1200 ms).\n"
             "- Evidence: Unlabeled (older plan or overview sample)\n- Reason (recording evidence): \n",
             "Interaction evidence was not captured.\n",
             "> 0\u20131500 ms: line break\n",
             "> 2000\u2013null ms: open\n",
         }) {
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
    // The setup section ends its lines with CR LF while the report before it uses LF alone, so a
    // change of line endings in either part fails here.
    const std::size_t setup = report.find("## How can my agent install the Zolmi skill and use it?\r\n");
    ASSERT_NE(setup, std::string::npos);
    EXPECT_EQ(report.substr(0, setup).find('\r'), std::string::npos);
    EXPECT_TRUE(report.ends_with("[agent capabilities](https://zolmi.com/agents.md).\r\n"));
    EXPECT_EQ(report.find("this Mac"), std::string::npos);

    // Status "Complete" with a sidecar and speech: only the closing gap line.
    Json sidecar = {{"events", json::array()}};
    // An empty events list is not the same as no sidecar: the report lists 0 clicks and does not
    // name a capture gap.
    const std::string complete = CHECKED_VALUE(render_arec(dir.path(), {{"recording_id", "r"}, {"duration_ms", 61234}},
                                                           transcript_with({{0, 1, "x"}}), sidecar, {}, kArecComplete));
    EXPECT_NE(complete.find("## Capture gaps\n\n- No general visual analysis or browser diagnostics.\n\n"), std::string::npos);
    EXPECT_NE(complete.find("First 0 clicks (full stream in sidecar):\n\n```json\n[]\n```\n"), std::string::npos);
    EXPECT_NE(complete.find("- Duration: 61234 ms\n"), std::string::npos);
}

TEST(AgentReport, AudioNoteFollowsTheWavChunks) {
    zolmi::test::TempDir dir;
    std::filesystem::create_directories(dir / "audio");
    // The extension is matched by case, so "0.WAV" does not count as a chunk and the note keeps
    // pointing at the video. Adding "0.wav" changes it.
    ASSERT_TRUE(core::write_file_atomic(dir / "audio" / "0.WAV", "x"));
    // Renders anew at each call, so the note reflects the audio folder as it is at that moment.
    auto note = [&]() -> std::string { return CHECKED_VALUE(render_arec(dir.path(), Json::object(), {}, Json(nullptr), {}, kArecComplete)); };
    EXPECT_NE(note().find("- Audio: captured audio is in recording.mp4;"), std::string::npos);
    ASSERT_TRUE(core::write_file_atomic(dir / "audio" / "0.wav", "x"));
    EXPECT_NE(note().find("- Audio: local PCM WAV chunks in `audio/`"), std::string::npos);
}

TEST(AgentReport, ClicksListedUpTo200) {
    json events = json::array();
    for (int i = 0; i < 250; ++i) events.push_back({{"kind", "down"}, {"time_ms", i}, {"button", 1}});
    // The folder does not exist, and rendering must still succeed from the values passed in.
    const std::string report =
        CHECKED_VALUE(render_arec("/nonexistent", Json::object(), {}, {{"events", events}}, {}, kArecComplete));
    EXPECT_NE(report.find("First 200 clicks (full stream in sidecar):"), std::string::npos);
}

TEST(FrameNames, TwelveDigits) { EXPECT_EQ(frame_file_name(12345), "frames/000000012345.jpg"); }

}  // namespace
}  // namespace zolmi::local
