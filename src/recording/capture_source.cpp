#include "recording/capture_source.hpp"

#include <utility>

#include "recording/json_out.hpp"
#include "recording/text.hpp"

namespace zolmi::recording {

using json_out::Json;

std::string_view capture_source_type(const CaptureSourceDto& source) {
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
    struct Fields {
        Json& out;
        void operator()(const CaptureSourceDto::Camera& camera) const { out["device_id"] = camera.device_id; }
        void operator()(const CaptureSourceDto::Display& display) const { out["id"] = display.id; }
        void operator()(const CaptureSourceDto::Window& window) const { out["id"] = window.id; }
        void operator()(const CaptureSourceDto::Area& area) const {
            out["display_id"] = area.display_id;
            out["x"] = json_out::f64(area.x);
            out["y"] = json_out::f64(area.y);
            out["width"] = json_out::f64(area.width);
            out["height"] = json_out::f64(area.height);
        }
    };
    std::visit(Fields{out}, source.kind);
    return out;
}

Json to_json(const CaptureSourceMetadataDto& metadata) {
    Json out = Json::object();
    out["sourceTab"] = json_out::enumeration(metadata.source_tab);
    out["source"] = json_out::optional(metadata.source, [](const auto& s) { return to_json(s); });
    out["windowAppName"] = json_out::optional_text(metadata.window_app_name);
    out["windowTitle"] = json_out::optional_text(metadata.window_title);
    out["controlledEvidence"] = json_out::optional_text(metadata.controlled_evidence);
    if (metadata.window_capture) out["windowCapture"] = json_out::enumeration(*metadata.window_capture);
    return out;
}

CaptureSourceMetadataDto normalize_capture_source_metadata(CaptureSourceMetadataDto metadata) {
    for (auto* text : {&metadata.window_app_name, &metadata.window_title, &metadata.controlled_evidence}) {
        if (*text && trim_unicode_space(**text).empty()) text->reset();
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
