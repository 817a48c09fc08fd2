/*
 * Turns moments into JSON and back, and decides whether a moment plan received as text may be
 * used. validate_moment_plan hands the text to parse_selection, which checks shape and types with
 * the help of moment_from_json; it then checks version, count and ranges itself, and last sorts
 * the moments and drops repeated times. A failure at one of these steps comes back as an error,
 * and no part of the plan is returned. The functions share no state.
 */
#include "local/moments.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zolmi::local {

using Json = core::json::Value;
using OJson = core::json::OrderedValue;

OJson to_json(const Moment& m) {
    OJson out = OJson::object();
    out["timestamp_ms"] = m.timestamp_ms;
    out["reason"] = m.reason;
    if (m.frame_at_ms) out["frame_at_ms"] = *m.frame_at_ms;
    if (m.source) out["source"] = *m.source;
    if (m.x) out["x"] = *m.x;
    if (m.y) out["y"] = *m.y;
    return out;
}

OJson moments_to_json(const std::vector<Moment>& moments) {
    OJson out = OJson::array();
    for (const Moment& m : moments) out.push_back(to_json(m));
    return out;
}

namespace {

// Takes numbers held as integers: 1200 passes, while 1200.0 and the string "1200" fail. The second
// test is for a non-negative value that is held in the signed type.
core::Result<std::uint64_t> strict_u64(const Json& value, std::string_view key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return core::fail(fmt::format("invalid value for `{}`: expected a non-negative integer", key));
}

}  // namespace

core::Result<Moment> moment_from_json(const Json& value) {
    if (!value.is_object()) return core::fail("invalid type: expected struct Moment");
    Moment m;
    // The flags are needed because the defaults, 0 and an empty string, are also values the input
    // may hold.
    bool has_timestamp = false, has_reason = false;
    for (const auto& [key, item] : value.items()) {
        if (key == "timestamp_ms") {
            auto v = strict_u64(item, key);
            if (!v) return core::fail(v.error());
            m.timestamp_ms = *v;
            has_timestamp = true;
        } else if (key == "reason") {
            if (!item.is_string()) return core::fail("invalid type for `reason`: expected a string");
            m.reason = item.get<std::string>();
            has_reason = true;
        } else if (key == "frame_at_ms") {
            // Null leaves an optional field empty, as if the key were absent. The two required
            // fields have no such exit and refuse null.
            if (item.is_null()) continue;
            auto v = strict_u64(item, key);
            if (!v) return core::fail(v.error());
            m.frame_at_ms = *v;
        } else if (key == "source") {
            if (item.is_null()) continue;
            if (!item.is_string()) return core::fail("invalid type for `source`: expected a string");
            m.source = item.get<std::string>();
        } else if (key == "x" || key == "y") {
            if (item.is_null()) continue;
            if (!item.is_number()) return core::fail(fmt::format("invalid type for `{}`: expected f64", key));
            (key == "x" ? m.x : m.y) = item.get<double>();
        } else {
            return core::fail(fmt::format(
                "unknown field `{}`, expected one of `timestamp_ms`, `reason`, `frame_at_ms`, `source`, `x`, `y`",
                key));
        }
    }
    if (!has_timestamp) return core::fail("missing field `timestamp_ms`");
    if (!has_reason) return core::fail("missing field `reason`");
    return m;
}

// Times 500 (A), 200, 500 (B) become 200, 500 (A): the stable sort keeps A before B, and unique
// keeps the first of equal neighbours. Since unique compares neighbours, the sort has to come
// first.
void sort_and_dedupe(std::vector<Moment>& moments) {
    std::stable_sort(moments.begin(), moments.end(),
                     [](const Moment& a, const Moment& b) { return a.timestamp_ms < b.timestamp_ms; });
    auto last = std::unique(moments.begin(), moments.end(),
                            [](const Moment& a, const Moment& b) { return a.timestamp_ms == b.timestamp_ms; });
    // unique moves the kept moments to the front but leaves the vector's length alone, so the tail
    // from last on must be erased.
    moments.erase(last, moments.end());
}

namespace {

core::Result<std::pair<std::optional<std::uint64_t>, std::vector<Moment>>> parse_selection(std::string_view text) {
    auto doc = core::json::parse(text);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_object()) return core::fail("invalid type: expected struct Selection");
    std::optional<std::uint64_t> version;
    // The optional tells a missing list, which is refused below, from an empty one, which is
    // accepted.
    std::optional<std::vector<Moment>> moments;
    for (const auto& [key, item] : doc->items()) {
        if (key == "schemaVersion") {
            if (item.is_null()) continue;
            bool integer = item.is_number_unsigned() || item.is_number_integer();
            // A range test alone: 300 fails here, while 3 gets through and is refused by
            // validate_moment_plan with a message of its own.
            if (!integer || (item.is_number_integer() && item.get<std::int64_t>() < 0) || item.get<std::uint64_t>() > 255) {
                return core::fail("invalid value for `schemaVersion`: expected u8");
            }
            version = item.get<std::uint64_t>();
        } else if (key == "moments") {
            if (!item.is_array()) return core::fail("invalid type for `moments`: expected a sequence");
            std::vector<Moment> list;
            for (const Json& element : item) {
                auto moment = moment_from_json(element);
                if (!moment) return core::fail(std::move(moment.error()));
                list.push_back(std::move(*moment));
            }
            moments = std::move(list);
        } else {
            return core::fail(fmt::format("unknown field `{}`, expected `schemaVersion` or `moments`", key));
        }
    }
    if (!moments) return core::fail("missing field `moments`");
    return std::pair{version, std::move(*moments)};
}

// Both ends count as inside, and NaN is refused because it compares false.
bool in_unit_range(double v) { return v >= 0.0 && v <= 1.0; }

}  // namespace

core::Result<std::vector<Moment>> validate_moment_plan(std::string_view text, std::uint64_t duration_ms) {
    auto parsed = parse_selection(text);
    if (!parsed) return core::fail(std::move(parsed.error()).context("Zolmi returned invalid moments"));
    auto& [version, moments] = *parsed;
    if (version && *version != 2) {
        return core::fail("Zolmi returned an unknown moment plan version; saved evidence is unchanged");
    }
    // The count is taken before repeated times are dropped, so 13 moments without a version are
    // refused even if two of them share a time.
    const std::size_t allowed = version ? 96 : 12;
    const char* out_of_range = "Zolmi returned out-of-range moments; saved evidence is unchanged";
    if (moments.size() > allowed) return core::fail(out_of_range);
    for (const Moment& m : moments) {
        // Times must lie strictly before the end: with a duration of 60000, 59999 passes and 60000
        // does not. The 1000 limit counts bytes of the untrimmed reason. One moment that fails
        // refuses the whole plan.
        bool ok = m.timestamp_ms < duration_ms && (!m.frame_at_ms || *m.frame_at_ms < duration_ms) &&
                  !core::trim(m.reason).empty() && m.reason.size() <= 1000 &&
                  (!m.source || std::find(std::begin(kMomentSources), std::end(kMomentSources), *m.source) !=
                                    std::end(kMomentSources)) &&
                  (!m.x || in_unit_range(*m.x)) && (!m.y || in_unit_range(*m.y));
        if (!ok) return core::fail(out_of_range);
    }
    sort_and_dedupe(moments);
    // moments names a part of parsed, so without the move the list would be copied.
    return std::move(moments);
}

}  // namespace zolmi::local
