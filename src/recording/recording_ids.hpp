#pragma once

// Recording ids, the ids carried by recording file names, the service
// origins a streaming upload may send its parts to, and the webcam look of
// the running recording.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/recording_controller.hpp"

namespace zolmi::recording {

// A version-4 random UUID in lower-case hyphenated form (36 characters).
std::string new_recording_id();

// The recording id of a file name (its last extension dropped), lower-cased;
// none unless the stem has the hyphenated UUID layout.
std::optional<std::string> parse_uuid_text(const std::filesystem::path& path);

// The default origin alone, or a usable https subdomain of the service's
// host (the override) first and the default origin second.
std::vector<std::string> service_origin_candidates(const std::string& default_origin,
                                                   const std::optional<std::string>& override_origin);

// Writes the webcam shape and size into the running recording's webcam
// settings (made with the webcam off when it had none); nothing without a
// recording.
void store_webcam_appearance(const RecordingController& controller, WebcamShapeDto shape, WebcamSizeDto size);

}  // namespace zolmi::recording
