#pragma once

// An analytics event under construction: its name, the standard optional
// fields and free properties. Builders change one thing and return the event
// so calls chain. Reason codes and error names are stored sanitised.
//
// Sending is `track_event` (service/telemetry.hpp); code that reports events
// without the application handle takes it as a `TrackEvent`, which never
// blocks and never fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolmi::service {

struct TelemetryEvent {
    std::string name;
    std::optional<std::string> recording_id;
    std::optional<std::string> stage;
    std::optional<std::string> reason_code;  // sanitised
    std::optional<std::string> error_name;   // sanitised
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::string> to_version;  // sanitised
    std::optional<std::string> event_id;
    std::optional<std::string> timestamp;
    nlohmann::json properties = nlohmann::json::object();  // sorted by key

    explicit TelemetryEvent(std::string event_name) : name(std::move(event_name)) {}

    TelemetryEvent& with_recording_id(std::string id);
    TelemetryEvent& with_optional_recording_id(std::optional<std::string> id);
    TelemetryEvent& with_stage(std::string text);
    TelemetryEvent& with_reason_code_text(std::string text);
    TelemetryEvent& with_reason_code_str(std::string_view text);
    TelemetryEvent& with_to_version(std::string_view text);
    TelemetryEvent& with_event_id_and_timestamp(std::string id, std::string time);
    TelemetryEvent& with_sanitised_optional_text(const std::optional<std::string>& text);
    TelemetryEvent& with_elapsed_ms(std::uint64_t ms);

    // Properties: each leaves the map unchanged when given no value, and a
    // second value for a key replaces the first.
    TelemetryEvent& with_text_property(const std::string& key, std::optional<std::string> value);
    TelemetryEvent& with_optional_text_property(const std::string& key, std::optional<std::string_view> value);
    TelemetryEvent& with_optional_value_property(const std::string& key, std::optional<nlohmann::json> value);
    TelemetryEvent& with_optional_bool_property(const std::string& key, std::optional<bool> value);
    // NaN and infinities are stored as null.
    TelemetryEvent& with_optional_float_property(const std::string& key, std::optional<double> value);
    TelemetryEvent& with_optional_int_property(const std::string& key, std::optional<std::uint32_t> value);
    TelemetryEvent& with_optional_number_property(const std::string& key, std::optional<std::uint64_t> value);
};

// The application's sender of telemetry events.
using TrackEvent = std::function<void(TelemetryEvent)>;

}  // namespace zolmi::service
