/*
 * Fills a TelemetryEvent through chained setters of two kinds. Field setters overwrite what was
 * there, and the optional ones clear the field when given nothing; property setters touch the JSON
 * map just when there is a value. Reason code, error name and target version pass through
 * telemetry_code on the way in, while the other texts are stored as given. Code that assigns those
 * three fields directly must call telemetry_code itself.
 */
#include "service/telemetry_event.hpp"

#include <cmath>

#include "service/telemetry_code.hpp"

namespace zolmi::service {

TelemetryEvent& TelemetryEvent::with_recording_id(std::string id) {
    recording_id = std::move(id);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_optional_recording_id(std::optional<std::string> id) {
    recording_id = std::move(id);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_stage(std::string text) {
    stage = std::move(text);
    return *this;
}

// "io/error" is stored as "io_error". An empty text does not clear the field but stores "unknown".
TelemetryEvent& TelemetryEvent::with_reason_code_text(std::string text) {
    reason_code = telemetry_code(text);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_reason_code_str(std::string_view text) {
    reason_code = telemetry_code(text);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_to_version(std::string_view text) {
    to_version = telemetry_code(text);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_event_id_and_timestamp(std::string id, std::string time) {
    event_id = std::move(id);
    timestamp = std::move(time);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_text_property(const std::string& key, std::optional<std::string> value) {
    if (value) properties[key] = std::move(*value);
    return *this;
}

// The text is copied into the map, so the viewed characters need not outlive the call.
TelemetryEvent& TelemetryEvent::with_optional_text_property(const std::string& key,
                                                            std::optional<std::string_view> value) {
    if (value) properties[key] = std::string(*value);
    return *this;
}

// Sets error_name, not a property. No text clears the field, whereas an empty text becomes
// "unknown".
TelemetryEvent& TelemetryEvent::with_sanitised_optional_text(const std::optional<std::string>& text) {
    error_name = text ? std::optional<std::string>(telemetry_code(*text)) : std::nullopt;
    return *this;
}

TelemetryEvent& TelemetryEvent::with_elapsed_ms(std::uint64_t ms) {
    elapsed_ms = ms;
    return *this;
}

TelemetryEvent& TelemetryEvent::with_optional_value_property(const std::string& key, std::optional<nlohmann::json> value) {
    if (value) properties[key] = std::move(*value);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_optional_bool_property(const std::string& key, std::optional<bool> value) {
    if (value) properties[key] = *value;
    return *this;
}

TelemetryEvent& TelemetryEvent::with_optional_float_property(const std::string& key, std::optional<double> value) {
    // JSON has no number for NaN or infinity. The key stays present with null, which differs from
    // a value that was never given.
    if (value) properties[key] = std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
    return *this;
}

TelemetryEvent& TelemetryEvent::with_optional_int_property(const std::string& key, std::optional<std::uint32_t> value) {
    if (value) properties[key] = *value;
    return *this;
}

TelemetryEvent& TelemetryEvent::with_optional_number_property(const std::string& key,
                                                              std::optional<std::uint64_t> value) {
    if (value) properties[key] = *value;
    return *this;
}

}  // namespace zolmi::service
