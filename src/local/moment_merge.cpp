/*
 * Prepares the data for choosing key moments and completes the chosen list. build_moment_request
 * bundles the transcript with click, interaction and capture data from the sidecar, and
 * merge_gesture_moments then adds moments for gestures that the list does not cover, each with a
 * reason that quotes nearby narration. overview_sample_moments makes a plain list from the
 * duration alone. The two readers at the end load the saved transcript and sidecar, and treat an
 * absent file as empty input.
 */
#include "local/moment_merge.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "local/local_store.hpp"

namespace zolmi::local {

using Json = core::json::Value;
namespace fs = std::filesystem;

core::json::OrderedValue build_moment_request(const Transcript& transcript, const Json& sidecar,
                                              std::uint64_t duration_ms) {
    using OJson = core::json::OrderedValue;
    // A generic document, so its keys go in alphabetical order; the transcript
    // inside keeps the record's own order.
    auto generic = [](const Json& value) { return OJson::parse(value.dump()); };
    // This type keeps insertion order, so the alphabetical order comes from the order of the
    // assignments below. A new key has to be inserted at its alphabetical place.
    OJson request = OJson::object();
    // Without a capture summary the key is left out altogether; it is not written as null.
    if (auto capture = capture_summary(sidecar)) request["capture"] = generic(*capture);
    request["clickElements"] = generic(collect_click_elements(sidecar));
    request["durationMs"] = duration_ms;
    request["interactionSelection"] = "bounded sample; full stream retained locally";
    request["interactions"] = generic(sample_interactions(sidecar));
    request["schemaVersion"] = 2;
    request["transcript"] = to_json(transcript);
    return request;
}

namespace {

std::uint64_t round_half_away(double value) {
    // Written as a negated test so that NaN, for which every comparison is false, also gives 0.
    if (!(value > 0)) return 0;
    double r = std::round(value);
    // As a double the limit is 2^64, one more than the largest 64-bit value, so it has to be
    // caught before the cast, which would be undefined for it.
    return r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(r);
}

bool is_gesture_source(const Moment& m) { return m.source && (*m.source == "draw" || *m.source == "flare"); }

std::optional<double> number_of(const Json& segment, const char* key) {
    auto it = segment.find(key);
    if (it == segment.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string narration_tail(const Transcript& transcript, double s) {
    std::string joined;
    for (const Json& segment : transcript.segments) {
        auto start = number_of(segment, "startMs");
        auto end = number_of(segment, "endMs");
        // Keeps segments that overlap the 8 seconds on either side of the start. For s = 20000 the
        // window is 12000 to 28000: a segment ending at 12000 still counts, one ending at 11999
        // does not. Segments without both times are skipped.
        if (!start || !end || *start > s + 8000 || *end < s - 8000) continue;
        auto text = segment.find("text");
        if (text == segment.end() || !text->is_string()) continue;
        std::string_view trimmed = core::trim(text->get_ref<const std::string&>());
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    }
    if (joined.empty()) return " (no narration at this moment)";
    std::string quote(core::prefix_chars(joined, 110));
    // A text of exactly 110 characters is quoted whole; from 111 on it is cut and gets the
    // ellipsis.
    if (core::char_count(joined) >= 111) quote += "\u2026";
    return fmt::format(" \u2014 while saying: \"{}\"", quote);
}

}  // namespace

std::size_t merge_gesture_moments(std::vector<Moment>& moments, const std::vector<GestureSpan>& spans,
                                  const Transcript& transcript, std::uint64_t duration_ms) {
    std::size_t existing = static_cast<std::size_t>(std::count_if(moments.begin(), moments.end(), is_gesture_source));
    std::size_t added = 0;
    if (existing < kGestureMomentBudget) {
        // Gesture moments already in the list use up the budget: with 28 present, two more may be
        // added.
        std::size_t budget = kGestureMomentBudget - existing;
        // The last millisecond inside the recording, 59999 for a duration of 60000. The zero test
        // prevents the subtraction from wrapping round.
        const std::uint64_t cap = duration_ms == 0 ? 0 : duration_ms - 1;
        std::vector<GestureSpan> ordered = spans;
        // Longest first, so the shortest gestures go without when the budget runs out; equal
        // lengths go by start time. The sort works on a copy, and the caller's spans keep their
        // order.
        std::stable_sort(ordered.begin(), ordered.end(), [](const GestureSpan& a, const GestureSpan& b) {
            double la = a.end_ms - a.start_ms, lb = b.end_ms - b.start_ms;
            if (la != lb) return la > lb;
            return a.start_ms < b.start_ms;
        });
        for (const GestureSpan& span : ordered) {
            if (budget == 0) break;
            const double s = span.start_ms, e = span.end_ms;
            // Moments added earlier in this loop are tested too, so neighbouring gestures can
            // share one. For a span from 10000 to 12000, a frame at 12500 covers it if it belongs
            // to a gesture moment, which gets 2 seconds of margin, but not if it belongs to
            // another moment.
            bool covered = std::any_of(moments.begin(), moments.end(), [&](const Moment& m) {
                double d = static_cast<double>(frame_time_ms(m));
                return (s <= d && d <= e) || (is_gesture_source(m) && s - 2000 <= d && d <= e + 2000);
            });
            if (covered) continue;
            std::string head = span.is_draw ? std::string("Draws over this area")
                                            : fmt::format("Highlights this spot with Dezer for {:.1f}s", (e - s) / 1000.0);
            std::string reason = fmt::format("{}{} [added on this {} from the interaction sidecar]", head,
                                             narration_tail(transcript, s), kPcName);
            // A drawing is shown at its end, a highlight 120 ms before its end but not before its
            // start: 5000 to 8000 gives 7880, and 5000 to 5100 gives 5000.
            double frame_time = span.is_draw ? e : std::max(e - 120, s);
            Moment m;
            m.timestamp_ms = std::min(round_half_away(s), cap);
            m.frame_at_ms = std::min(round_half_away(frame_time), cap);
            m.reason = std::move(reason);
            m.source = span.is_draw ? "draw" : "flare";
            moments.push_back(std::move(m));
            --budget;
            ++added;
        }
    }
    // Runs even when nothing was added, so the list comes back sorted either way. The returned
    // count was taken before duplicates were dropped.
    sort_and_dedupe(moments);
    return added;
}

std::vector<Moment> overview_sample_moments(std::uint64_t d) {
    std::vector<Moment> out;
    if (d == 0) return out;
    std::vector<std::uint64_t> times = {0, d / 2, d < 250 ? 0 : d - 250};
    // The sort is needed for short recordings, and unique removes only neighbouring repeats. A
    // length of 400 gives 0, 200, 150 and becomes 0, 150, 200; a length of 200 gives 0, 100, 0 and
    // becomes 0, 100.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    for (std::uint64_t t : times) {
        Moment m;
        m.timestamp_ms = t;
        m.reason = "Overview sample; not a selected key moment or a visual interpretation.";
        out.push_back(std::move(m));
    }
    return out;
}

core::Result<Transcript> read_saved_transcript(const fs::path& folder) {
    const fs::path path = folder / "transcript.json";
    // Only absence gives the empty transcript; a file that exists but cannot be read or parsed is
    // an error.
    if (!exists_no_follow(path)) return Transcript{};
    auto text = read_recording_file(path, kRecordingJsonMaxBytes);
    if (!text) return core::fail(std::move(text.error()));
    return parse_transcript(*text);
}

core::Result<Json> read_cursor_sidecar(const fs::path& folder) {
    const fs::path path = folder / "recording.cursor.json";
    if (!exists_no_follow(path)) return Json(nullptr);
    auto text = read_recording_file(path, kRecordingJsonMaxBytes);
    if (!text) return core::fail(std::move(text.error()));
    return core::json::parse(*text);
}

}  // namespace zolmi::local
