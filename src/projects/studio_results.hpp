#pragma once

// The answers of the native studio's commands, each in its one JSON form
// (keys in declaration order, every key present, absent values as null).
// The cleanup objects are also read: the cleanup analyzer prints them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record_decoder.hpp"

namespace zolmi::projects {

struct StudioShareStatusDto {
    std::string share_url;
    std::optional<std::string> video_url;
    std::optional<std::string> processing_status;
    std::optional<std::string> processing_error;
    bool ready = false;
};

struct StudioShareResultDto {
    std::string share_url;
    bool queued = false;
    bool ready = false;
};

struct StudioExportResultDto {
    std::string output_path;
};

struct BackgroundsDirDto {
    std::string dir;
};

struct NativeStudioCleanupSuggestionDto {
    std::string kind;
    double start_s = 0;
    double end_s = 0;
    double speed = 0;
    std::string reason;
    double original_duration_s = 0;
    double saved_s = 0;
};

struct NativeStudioCleanupDto {
    std::optional<double> duration_s;
    std::vector<NativeStudioCleanupSuggestionDto> suggestions;
};

core::json::OrderedValue to_json(const StudioShareStatusDto& status);
core::json::OrderedValue to_json(const StudioShareResultDto& result);
core::json::OrderedValue to_json(const StudioExportResultDto& result);
core::json::OrderedValue to_json(const BackgroundsDirDto& dir);
core::json::OrderedValue to_json(const NativeStudioCleanupDto& cleanup);

const core::json::Record<NativeStudioCleanupSuggestionDto>& native_studio_cleanup_suggestion_record();
const core::json::Record<NativeStudioCleanupDto>& native_studio_cleanup_record();

// The analyzer's standard output: exactly one JSON document (white space
// around it allowed) in the cleanup form. The error is the JSON reader's.
core::Result<NativeStudioCleanupDto> parse_native_studio_cleanup(std::string_view text);

}  // namespace zolmi::projects
