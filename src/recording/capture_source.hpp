#pragma once

// What is recorded and what can be recorded: the capture source the user
// chose, what the recorder panel knew about it, the listing of displays and
// windows, and the rows of the microphone and camera lists.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/record_decoder.hpp"
#include "recording/recording_enums.hpp"

namespace zolmi::recording {

// Written as one object whose "type" names the kind, then the kind's fields.
struct CaptureSourceDto {
    struct Camera {
        std::string device_id;
        bool operator==(const Camera&) const = default;
    };
    struct Display {
        std::uint32_t id = 0;  // stable id of the display registry
        bool operator==(const Display&) const = default;
    };
    struct Window {
        std::uint32_t id = 0;  // position in the most recent window listing
        bool operator==(const Window&) const = default;
    };
    struct Area {
        std::uint32_t display_id = 0;
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        bool operator==(const Area&) const = default;
    };
    using Kind = std::variant<Camera, Display, Window, Area>;

    Kind kind;

    bool operator==(const CaptureSourceDto&) const = default;
};

// "camera", "display", "window" or "area".
std::string_view capture_source_type(const CaptureSourceDto& source);

core::json::OrderedValue to_json(const CaptureSourceDto& source);

// Reads a capture source: an object whose "type" (anywhere among its keys)
// names the kind, or an array whose first element is the kind and whose
// further elements are the kind's fields.
core::Result<CaptureSourceDto> parse_capture_source(const core::json::Value& value);

// The reader and writer of a field holding a capture source.
core::json::Kind<CaptureSourceDto> capture_source_kind();

struct CaptureSourceMetadataDto {
    RecordingSourceTab source_tab = RecordingSourceTab::Display;
    std::optional<CaptureSourceDto> source;
    std::optional<std::string> window_app_name;
    std::optional<std::string> window_title;
    std::optional<std::string> controlled_evidence;     // carried unchanged from the front end
    std::optional<WindowCaptureModeDto> window_capture;  // the one key left out when absent

    bool operator==(const CaptureSourceMetadataDto&) const = default;
};

const core::json::Record<CaptureSourceMetadataDto>& capture_source_metadata_record();

// Every key but an absent windowCapture, which is left out.
core::json::OrderedValue to_json(const CaptureSourceMetadataDto& metadata);
inline core::json::OrderedValue capture_source_metadata_to_json(const CaptureSourceMetadataDto& metadata) {
    return to_json(metadata);
}

// Texts that are blank after trimming become absent (window app name, window
// title, controlled evidence); everything else stays.
CaptureSourceMetadataDto normalize_capture_source_metadata(CaptureSourceMetadataDto metadata);

struct DisplaySourceDto {
    std::uint32_t id = 0;
    std::string name;
    double x = 0;
    double y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowSourceDto {
    std::uint32_t id = 0;
    std::string app_name;
    std::string title;
    double x = 0;
    double y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct CaptureSourceListDto {
    std::vector<DisplaySourceDto> displays;
    std::vector<WindowSourceDto> windows;
};

struct AudioInputDeviceDto {
    std::string id;
    std::string name;
    bool is_default = false;
};

struct WebcamDeviceDto {
    std::string id;
    std::string name;
};

core::json::OrderedValue to_json(const DisplaySourceDto& display);
core::json::OrderedValue to_json(const WindowSourceDto& window);
core::json::OrderedValue to_json(const CaptureSourceListDto& list);
core::json::OrderedValue to_json(const AudioInputDeviceDto& device);
core::json::OrderedValue to_json(const WebcamDeviceDto& device);

}  // namespace zolmi::recording
