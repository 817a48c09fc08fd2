/*
 * Converts capture sources, their metadata and the display, window, microphone and camera rows to
 * JSON, and reads sources back from it. Reading takes the kind from the tag, decodes the remaining
 * fields with that kind's record and wraps the result in the variant; writing visits the variant
 * and uses the same record, so a field changed there changes both directions. The metadata record
 * embeds the source through a reader and writer pair built on those two functions. The device and
 * listing rows are only written here.
 */
#include "recording/capture_source.hpp"

#include <utility>

#include "core/text.hpp"
#include "recording/json_out.hpp"

namespace zolmi::recording {

namespace json = core::json;
using json_out::Json;

namespace {

// Used for reading only, to carry the decoded tag into the switch of parse_capture_source; writing
// goes by the variant's alternative instead.
enum class SourceKind { Camera, Display, Window, Area };

// The kinds in declaration order, as the unknown-kind error lists them.
const json::Enumeration<SourceKind>& source_kinds() {
    // These names must equal those capture_source_type returns, or a source written by to_json
    // could not be read back.
    static const json::Enumeration<SourceKind> kinds{
        {"camera", SourceKind::Camera},
        {"display", SourceKind::Display},
        {"window", SourceKind::Window},
        {"area", SourceKind::Area},
    };
    return kinds;
}

// Declared without a general body, so a kind added to the variant does not build until it has its
// own specialization. Each one is matched to its kind through the return type.
template <class Variant>
const json::Record<Variant>& variant_record();

template <>
const json::Record<CaptureSourceDto::Camera>& variant_record() {
    using V = CaptureSourceDto::Camera;
    static const auto record = json::Record<V>::expecting("struct variant CaptureSourceDto::Camera")
                                   .field("device_id", &V::device_id, json::text(), json::required);
    return record;
}

template <>
const json::Record<CaptureSourceDto::Display>& variant_record() {
    using V = CaptureSourceDto::Display;
    static const auto record = json::Record<V>::expecting("struct variant CaptureSourceDto::Display")
                                   .field("id", &V::id, json::integer_u32(), json::required);
    return record;
}

template <>
const json::Record<CaptureSourceDto::Window>& variant_record() {
    using V = CaptureSourceDto::Window;
    static const auto record = json::Record<V>::expecting("struct variant CaptureSourceDto::Window")
                                   .field("id", &V::id, json::integer_u32(), json::required);
    return record;
}

template <>
const json::Record<CaptureSourceDto::Area>& variant_record() {
    using V = CaptureSourceDto::Area;
    // The order of the fields counts: a source in array form has no keys, so ["area", 1, 0, 0,
    // 640, 480] can be matched to them by position alone.
    static const auto record = json::Record<V>::expecting("struct variant CaptureSourceDto::Area")
                                   .field("display_id", &V::display_id, json::integer_u32(), json::required)
                                   .field("x", &V::x, json::number(), json::required)
                                   .field("y", &V::y, json::number(), json::required)
                                   .field("width", &V::width, json::number(), json::required)
                                   .field("height", &V::height, json::number(), json::required);
    return record;
}

// Lifts one kind's decode result to the common type: an error passes through unchanged, and the
// type of the value selects the variant's alternative.
template <class Variant>
core::Result<CaptureSourceDto> wrap(core::Result<Variant> variant) {
    if (!variant) return std::unexpected(std::move(variant.error()));
    return CaptureSourceDto{std::move(*variant)};
}

}  // namespace

std::string_view capture_source_type(const CaptureSourceDto& source) {
    // There is no catch-all overload, so a new alternative without a name stops the build. The
    // views point at literals and stay valid after the source is gone.
    struct Name {
        std::string_view operator()(const CaptureSourceDto::Camera&) const { return "camera"; }
        std::string_view operator()(const CaptureSourceDto::Display&) const { return "display"; }
        std::string_view operator()(const CaptureSourceDto::Window&) const { return "window"; }
        std::string_view operator()(const CaptureSourceDto::Area&) const { return "area"; }
    };
    return std::visit(Name{}, source.kind);
}

Json to_json(const CaptureSourceDto& source) {
    Json out = Json::object();
    out["type"] = std::string(capture_source_type(source));
    // decltype(kind) is a const reference here; decay_t reduces it to the plain struct type the
    // records are specialized for.
    Json fields = std::visit([](const auto& kind) { return variant_record<std::decay_t<decltype(kind)>>().write(kind); },
                             source.kind);
    // Merged beside the tag rather than nested: a display with id 3 becomes
    // {"type":"display","id":3}. A field named "type" in a record would overwrite the tag.
    for (auto& [key, value] : fields.items()) out[key] = value;
    return out;
}

core::Result<CaptureSourceDto> parse_capture_source(const json::Value& value) {
    const json::Value* tag = nullptr;
    // The kind's fields: the object itself (its record skips "type" like any
    // key it does not list), or the array's elements after the kind.
    const json::Value* body = &value;
    // Declared outside the branch that fills it because body may point at it until the decode at
    // the end.
    json::Value elements;
    if (value.is_object()) {
        auto it = value.find("type");
        if (it == value.end()) return core::fail(json::missing_field("type"));
        tag = &*it;
    } else if (value.is_array()) {
        // Must come before the access to element 0 and the begin() + 1 below, which need at least
        // one element.
        if (value.empty()) return core::fail(json::missing_field("type"));
        tag = &value[0];
        // ["display", 7] gives the tag "display" and the elements [7]; ["display"] alone leaves
        // none, and the record's decode answers for the required id.
        elements = json::Value(value.begin() + 1, value.end());
        body = &elements;
    } else {
        return core::fail(json::invalid_type(value, "internally tagged enum CaptureSourceDto"));
    }
    // Decoded before the body, so an unknown kind is reported ahead of any problem with the
    // fields.
    auto kind = source_kinds().decode(*tag);
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
        case SourceKind::Camera: return wrap(variant_record<CaptureSourceDto::Camera>().decode(*body));
        case SourceKind::Display: return wrap(variant_record<CaptureSourceDto::Display>().decode(*body));
        case SourceKind::Window: return wrap(variant_record<CaptureSourceDto::Window>().decode(*body));
        case SourceKind::Area: return wrap(variant_record<CaptureSourceDto::Area>().decode(*body));
    }
    // The four cases all return, so this only gives the function a result on its last path.
    return core::fail(json::missing_field("type"));
}

// The writer is a lambda with a typed parameter because to_json is overloaded and its bare name
// would be ambiguous.
json::Kind<CaptureSourceDto> capture_source_kind() {
    return {[](const json::Value& value) { return parse_capture_source(value); },
            [](const CaptureSourceDto& source) { return to_json(source); }};
}

const json::Record<CaptureSourceMetadataDto>& capture_source_metadata_record() {
    using M = CaptureSourceMetadataDto;
    // Keys here are camel case, while those inside the nested source, such as "device_id", use
    // underscores; both spellings are part of the format.
    static const auto record =
        json::Record<M>("CaptureSourceMetadataDto")
            .field("sourceTab", &M::source_tab, enumeration<RecordingSourceTab>().kind())
            .field("source", &M::source, capture_source_kind(), json::required_in_array_form)
            .field("windowAppName", &M::window_app_name, json::text(), json::required_in_array_form)
            .field("windowTitle", &M::window_title, json::text(), json::required_in_array_form)
            .field("controlledEvidence", &M::controlled_evidence, json::text())
            .field("windowCapture", &M::window_capture, enumeration<WindowCaptureModeDto>().kind(),
                   json::omit_when_absent);
    return record;
}

Json to_json(const CaptureSourceMetadataDto& metadata) { return capture_source_metadata_record().write(metadata); }

CaptureSourceMetadataDto normalize_capture_source_metadata(CaptureSourceMetadataDto metadata) {
    // The trimmed text serves only the test: "  " becomes absent, while " Notes " keeps its
    // spaces. Absent texts are skipped before the inner dereference.
    for (auto* text : {&metadata.window_app_name, &metadata.window_title, &metadata.controlled_evidence}) {
        if (*text && core::trim(**text).empty()) text->reset();
    }
    return metadata;
}

Json to_json(const DisplaySourceDto& display) {
    Json out = Json::object();
    out["id"] = display.id;
    out["name"] = display.name;
    out["x"] = json_out::f64(display.x);
    out["y"] = json_out::f64(display.y);
    out["width"] = display.width;
    out["height"] = display.height;
    return out;
}

Json to_json(const WindowSourceDto& window) {
    Json out = Json::object();
    out["id"] = window.id;
    out["app_name"] = window.app_name;
    out["title"] = window.title;
    out["x"] = json_out::f64(window.x);
    out["y"] = json_out::f64(window.y);
    out["width"] = window.width;
    out["height"] = window.height;
    return out;
}

Json to_json(const CaptureSourceListDto& list) {
    Json out = Json::object();
    // Both arrays are created before their loops, so an empty listing is written as [] and its key
    // is still there.
    out["displays"] = Json::array();
    for (const auto& display : list.displays) out["displays"].push_back(to_json(display));
    out["windows"] = Json::array();
    for (const auto& window : list.windows) out["windows"].push_back(to_json(window));
    return out;
}

Json to_json(const AudioInputDeviceDto& device) {
    Json out = Json::object();
    out["id"] = device.id;
    out["name"] = device.name;
    out["is_default"] = device.is_default;
    return out;
}

Json to_json(const WebcamDeviceDto& device) {
    Json out = Json::object();
    out["id"] = device.id;
    out["name"] = device.name;
    return out;
}

}  // namespace zolmi::recording
