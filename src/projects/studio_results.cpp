/*
 * Builds the JSON answers of the studio commands and reads the cleanup report back from text. Each
 * `to_json` overload fills an ordered object key by key, so the order of the assignments is the
 * order of the output. For the cleanup types the same snake_case keys stand twice, once in the
 * decoding records used by `parse_native_studio_cleanup` and once in the writer, and both must
 * change together.
 */
#include "projects/studio_results.hpp"

#include <cmath>

namespace zolmi::projects {

namespace json = core::json;

namespace {

// Only an absent value becomes null; an empty string is still written as "".
json::OrderedValue text_or_null(const std::optional<std::string>& value) {
    return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

}  // namespace

json::OrderedValue to_json(const StudioShareStatusDto& status) {
    json::OrderedValue out = json::OrderedValue::object();
    out["shareUrl"] = status.share_url;
    out["videoUrl"] = text_or_null(status.video_url);
    out["processingStatus"] = text_or_null(status.processing_status);
    out["processingError"] = text_or_null(status.processing_error);
    out["ready"] = status.ready;
    return out;
}

json::OrderedValue to_json(const StudioShareResultDto& result) {
    json::OrderedValue out = json::OrderedValue::object();
    out["shareUrl"] = result.share_url;
    out["queued"] = result.queued;
    out["ready"] = result.ready;
    return out;
}

json::OrderedValue to_json(const StudioExportResultDto& result) {
    json::OrderedValue out = json::OrderedValue::object();
    out["outputPath"] = result.output_path;
    return out;
}

json::OrderedValue to_json(const BackgroundsDirDto& dir) {
    json::OrderedValue out = json::OrderedValue::object();
    out["dir"] = dir.dir;
    return out;
}

const json::Record<NativeStudioCleanupSuggestionDto>& native_studio_cleanup_suggestion_record() {
    using S = NativeStudioCleanupSuggestionDto;
    // Built on the first call and shared from then on; the language makes this initialization
    // thread-safe, and the returned reference stays valid until the program shuts down.
    static const auto record = json::Record<S>("NativeStudioCleanupSuggestionDto")
                                   .field("kind", &S::kind, json::text(), json::required)
                                   .field("start_s", &S::start_s, json::number(), json::required)
                                   .field("end_s", &S::end_s, json::number(), json::required)
                                   .field("speed", &S::speed, json::number(), json::required)
                                   .field("reason", &S::reason, json::text(), json::required)
                                   .field("original_duration_s", &S::original_duration_s, json::number(),
                                          json::required)
                                   .field("saved_s", &S::saved_s, json::number(), json::required);
    return record;
}

const json::Record<NativeStudioCleanupDto>& native_studio_cleanup_record() {
    using C = NativeStudioCleanupDto;
    // The initializer calls the suggestion record's function, so that record is complete before
    // this one takes its kind for the array elements.
    static const auto record =
        json::Record<C>("NativeStudioCleanupDto")
            .field("duration_s", &C::duration_s, json::number(), json::required_in_array_form)
            .field("suggestions", &C::suggestions, json::array_of(native_studio_cleanup_suggestion_record().kind()),
                   json::required);
    return record;
}

json::OrderedValue to_json(const NativeStudioCleanupDto& cleanup) {
    // JSON has no spelling for NaN or infinity, so such a value is written as null.
    const auto number = [](double value) {
        return std::isfinite(value) ? json::OrderedValue(value) : json::OrderedValue(nullptr);
    };
    json::OrderedValue out = json::OrderedValue::object();
    // Null has two sources here: no duration at all, or a duration that is not finite.
    out["duration_s"] = cleanup.duration_s ? number(*cleanup.duration_s) : json::OrderedValue(nullptr);
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& s : cleanup.suggestions) {
        json::OrderedValue item = json::OrderedValue::object();
        item["kind"] = s.kind;
        item["start_s"] = number(s.start_s);
        item["end_s"] = number(s.end_s);
        item["speed"] = number(s.speed);
        item["reason"] = s.reason;
        item["original_duration_s"] = number(s.original_duration_s);
        item["saved_s"] = number(s.saved_s);
        // `item` is created anew in each round, so moving it out leaves nothing behind for the
        // next suggestion.
        list.push_back(std::move(item));
    }
    out["suggestions"] = std::move(list);
    return out;
}

core::Result<NativeStudioCleanupDto> parse_native_studio_cleanup(std::string_view text) {
    auto value = json::parse(text);
    // A syntax error is passed on unchanged; text that parses but has the wrong shape fails in the
    // decoder below instead.
    if (!value) return core::fail(std::move(value.error()));
    return native_studio_cleanup_record().decode(*value);
}

}  // namespace zolmi::projects
