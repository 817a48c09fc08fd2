#pragma once

// File access of the studio: the recordings folder and the files next to a
// studio recording. A studio record is read back from disk, so every path it
// stores is outside input. Every read and write of a studio file goes through
// the recordings folder opened as one confined root (core::ConfinedDir): the
// stored path is turned into a path relative to that root at each use, and
// the file is opened beneath it without following any link, so a folder
// swapped for a link after a record was accepted leads nowhere. Files are
// read only when they are regular files (never a FIFO or a device) and within
// the cap of their format.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/confined_dir.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_budget.hpp"
#include "core/json_partial.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::projects {

// Caps of the files next to a studio recording, one per format. Hour-long
// recordings made by our own writers are the yardstick (50,000 pointer moves
// an hour); each cap leaves room for several hours and refuses anything
// that cannot be ours.
// - <stem>.cursor.json: the cursor track, ~7 MB an hour of constant motion.
inline constexpr std::uint64_t kMaxStudioCursorBytes = 64ULL << 20;
// - <stem>.zoom.json: a list of zoom segments, a few KB.
inline constexpr std::uint64_t kMaxStudioZoomBytes = 8ULL << 20;
// - <stem>.project.json: the editor's saved project (cuts, styles, zooms).
inline constexpr std::uint64_t kMaxStudioProjectBytes = 32ULL << 20;
// - <stem>.oblaro.json: the compat document, ~125 MB an hour (it carries
//   the pointer samples of every frame).
inline constexpr std::uint64_t kMaxStudioOblaroBytes = 512ULL << 20;
// - <stem>.studio.json: the record itself is a few KB; files written before
//   now embed copies of the four companions above, so the cap is their sum
//   and 1 MiB for the record. The copies are skipped while reading, never
//   built.
inline constexpr std::uint64_t kMaxStudioRecordBytes =
    kMaxStudioCursorBytes + kMaxStudioZoomBytes + kMaxStudioProjectBytes + kMaxStudioOblaroBytes + (1ULL << 20);

// What reading a companion may build: values, and bytes of tree. Every way
// of reading one (whole, as text, shaped) counts this one budget, so each
// accepts and refuses the same files. Sized from the largest cap: the
// program's own compat document takes about 6.3 bytes of tree and 0.06
// values per byte of text, whatever its length.
inline constexpr core::json::Budget kStudioCompanionBudget{std::size_t{48} << 20,
                                                           static_cast<std::size_t>(kMaxStudioOblaroBytes * 8)};

// A studio file that could not be read for want of memory. Unlike a missing
// or broken file (read as nothing), this is a failed read: a lookup answers
// it as its error, so the editor never takes it for "no document".
class StudioReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The recordings folder ("recordings" under the application data folder)
// opened as the confined root of every studio file; fails when it cannot be
// opened (a missing folder included).
core::Result<core::ConfinedDir> open_studio_folder(const std::filesystem::path& folder);

// True when the video is a "<stem>.mp4" inside the folder and every companion
// path the record stores is the one derived from it ("<stem>.cursor.json",
// "<stem>.project.json", ...) with a regular file or nothing there: a record
// names no other file.
bool studio_record_confined(const recording::StudioRecordingDto& record, const core::ConfinedDir& folder);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// True when a regular file is at the stored path beneath the root (a link
// or anything else there counts as nothing).
bool studio_file_exists(const core::ConfinedDir& folder, const std::filesystem::path& stored);

// A recording id used as (part of) a file name: no separator, no "..", no
// drive or root, valid UTF-8.
bool plain_file_stem(std::string_view stem);

// The whole file at a stored path, opened beneath the root: a regular file,
// not reached through a link, at most `max_bytes` long. Failures are the
// confined folder's I/O errors ("file is larger than {max_bytes} bytes",
// "... is not a regular file", "... is a symbolic link, which is not
// followed", "... is not a path inside the folder") or the system's.
core::Result<std::string> read_studio_file(const core::ConfinedDir& folder, const std::filesystem::path& stored,
                                           std::uint64_t max_bytes);

// The same for a file that is not in a recordings folder (a background image
// the project names): opened through a confined folder of its own parent.
core::Result<std::string> read_outside_studio_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The file's JSON value, read with read_studio_file; none when it cannot be
// read or parsed. These readers throw StudioReadError when memory runs
// short.
std::optional<core::json::Value> read_studio_json(const core::ConfinedDir& folder,
                                                  const std::filesystem::path& stored, std::uint64_t max_bytes);

// The same file validated alike and kept as one text node (core/json.hpp):
// for an answer that carries it as it is, without building its tree.
std::optional<core::json::Value> read_studio_json_text(const core::ConfinedDir& folder,
                                                       const std::filesystem::path& stored, std::uint64_t max_bytes);
// The same with only the members the shape names built.
std::optional<core::json::Value> read_studio_json_shaped(const core::ConfinedDir& folder,
                                                         const std::filesystem::path& stored, std::uint64_t max_bytes,
                                                         const core::json::Shape& shape);

// Replaces the file at the stored path beneath the root in one write.
core::Status write_studio_file(const core::ConfinedDir& folder, const std::filesystem::path& stored,
                               std::string_view bytes);

// Reads a "<stem>.studio.json" document from a stream of at most
// kMaxStudioRecordBytes and decodes it: the embedded copies of companions
// whose path the record stores are skipped without being built (they are
// read again from the companions themselves); one whose path is null is
// kept as its validated text (a text node). Errors are the decoder's texts or
// the parser's; a read that ran out of memory fails with the OutOfMemory I/O
// kind (core/json_detail.hpp).
core::Result<recording::StudioRecordingDto> read_studio_record_file(const core::ConfinedDir& folder,
                                                                    const std::filesystem::path& relative);
// The same from text (for tests and the fuzz target).
core::Result<recording::StudioRecordingDto> decode_studio_record_text(std::string_view text);

}  // namespace zolmi::projects
