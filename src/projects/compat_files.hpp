#pragma once

// What every Oblaro-compatible file shares: file descriptors, the pretty
// text form, the labelled write with its log lines, the three projection
// files cut from the compat document, and the audio and webcam entries.
//
// Files next to a recording are written through a temporary file and a
// rename, so a crash never leaves one cut short.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::projects {

inline constexpr std::string_view kEditorFilesLog = "zolmi_desktop_lib::recording";

// The path's file name when it is valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path);
// The path's stem when it is valid UTF-8.
std::optional<std::string> utf8_stem(const std::filesystem::path& path);

// {"filename", "modifiedEpochMs", "path", "size"}: a snapshot of the file;
// size 0 and modifiedEpochMs null when its metadata cannot be read.
core::json::Value describe_companion_file(const std::filesystem::path& path);

// Two-space pretty text, no trailing newline.
core::Result<std::string> json_to_pretty_string(const core::json::Value& value);

// Writes the value's pretty text; logs "wrote {label} ..." or the failure at WARN.
void write_labelled_json(const std::filesystem::path& path, std::string_view label, const core::json::Value& value);

// The project file cut from a compat document.
core::json::Value build_compat_project_projection(const core::json::Value& document);

// Writes the record-info, player-props and project projections of the
// document and records their descriptors in its "files".
void write_compat_projections(core::json::Value& document, const std::filesystem::path& project_path,
                              const std::filesystem::path& record_info_path,
                              const std::filesystem::path& player_props_path);

// The sound of a recording: all of it mixed into the main MP4.
core::json::Value build_audio_manifest(const std::optional<recording::AudioOptionsDto>& audio);
core::json::Value build_webcam_sidecar_metadata(const std::optional<recording::WebcamCaptureDto>& webcam,
                                                const std::optional<std::filesystem::path>& camera_path);
core::json::Value build_webcam_file_entry(const std::filesystem::path& camera_path);
// The six fixed Oblaro media names.
core::json::Value oblaro_media_file_names();

}  // namespace zolmi::projects
