#pragma once

// Studio records as tests lay them on disk and list them back.

#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/confined_dir.hpp"
#include "projects/studio_library.hpp"
#include "projects/studio_records.hpp"

namespace zolmi::projects::studio_test {

// Writes the record's ".studio.json" beside its video, the video's folder
// being the root.
inline void write_record_file(const recording::StudioRecordingDto& record) {
    const auto& video = record.local_file_path;
    auto folder = core::ConfinedDir::open(video.has_parent_path() ? video.parent_path() : std::filesystem::path("."));
    if (!folder) {
        ADD_FAILURE() << "no folder for " << video << ": " << folder.error().to_string();
        return;
    }
    write_studio_metadata(*folder, record);
}

// The whole listing at once.
inline core::Result<std::vector<recording::StudioRecordingDto>> list_records(
    const core::Result<std::filesystem::path>& app_data_folder, std::optional<std::uint64_t> limit) {
    auto listing = open_native_studio_recordings(app_data_folder, limit);
    if (!listing) return core::fail(std::move(listing.error()));
    std::vector<recording::StudioRecordingDto> out;
    while (auto record = listing->next()) out.push_back(std::move(*record));
    return out;
}

}  // namespace zolmi::projects::studio_test
