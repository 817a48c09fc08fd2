#pragma once

// The native studio's renderer: an outside Node.js program that renders an
// export of an edited studio project and analyses a recording for passages
// to cut. It is found packaged (the ".cjs" scripts, run with node) or, for a
// developer, in the checkout named by ZOLMI_NATIVE_STUDIO_CHECKOUT (the ".ts"
// sources, run with "npm exec --no tsx", which never downloads code).
//
// A run is bounded: its captured output is capped, it has a time limit, and
// it is killed when the program exits.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "platform/framework/app.hpp"
#include "projects/studio_results.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::projects {

inline constexpr const char* kRendererDirVariable = "ZOLMI_NATIVE_STUDIO_RENDERER_DIR";
inline constexpr const char* kNodeVariable = "ZOLMI_NODE_BIN";
inline constexpr std::string_view kExportScript = "export-native-studio.cjs";
inline constexpr std::string_view kCleanupScript = "analyze-native-studio-cleanup.cjs";
inline constexpr std::string_view kDevExportScript = "desktop/scripts/export-native-studio.ts";
inline constexpr std::string_view kDevCleanupScript = "desktop/scripts/analyze-native-studio-cleanup.ts";

// Each captured stream of a renderer run keeps at most this much.
inline constexpr std::size_t kMaxRendererOutputBytes = 8 << 20;

enum class ExportFormat { Mp4, Gif };

std::string_view export_format_extension(ExportFormat format);

// None or blank: MP4; "mp4" or "gif" after trimming (case-sensitive); other
// texts fail with "unsupported export format: {}".
core::Result<ExportFormat> parse_export_format(const std::optional<std::string>& text);

// The output file for a given `outputPath`: kept when its extension already
// is the format's (any ASCII case), else with the format's extension in
// place of its own (or appended).
std::filesystem::path export_output_file(const std::filesystem::path& requested, ExportFormat format);

// The packaged script: in ZOLMI_NATIVE_STUDIO_RENDERER_DIR, else in the
// resource folder under "resources/native-studio", then "native-studio".
std::optional<std::filesystem::path> native_studio_renderer_dir(const platform::framework::AppHandle& app,
                                                                std::string_view script);

// ZOLMI_NODE_BIN when set, else "node".
std::string node_binary();

// Runs one renderer command on the calling thread and waits for it (the
// callers are command bodies already running on the blocking pool: a second
// job joined from there could wait for a thread the pool cannot give). The
// error is why the child could not be started, or that it was stopped by its
// limit or the program's exit (the runs are ended when the application's
// state objects are dropped).
core::Result<core::ProcessOutput> run_renderer_process(const platform::framework::AppHandle& app,
                                                       const core::ProcessCommand& command,
                                                       std::chrono::milliseconds timeout);

core::Result<StudioExportResultDto> export_native_studio_project(const platform::framework::AppHandle& app,
                                                                 const recording::RecordingController& controller,
                                                                 const std::string& public_id,
                                                                 const core::json::Value& project,
                                                                 const std::optional<std::string>& output_path,
                                                                 const std::optional<std::string>& format,
                                                                 const std::optional<core::json::Value>& cursor_json);

core::Result<NativeStudioCleanupDto> analyze_native_studio_cleanup(const platform::framework::AppHandle& app,
                                                                   const recording::RecordingController& controller,
                                                                   const std::string& public_id);

}  // namespace zolmi::projects
