#pragma once

// The clipboard history's entries: what one remembered clipboard item holds,
// its JSON form (the history file and the list the window reads), and the
// rules that merge same-content entries and bound the history.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace zolmi::clipboard {

struct ClipImage {
    std::string hash;  // 64 lower-case hexadecimal characters; names the image files
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes = 0;  // size of the stored full-size PNG
    friend bool operator==(const ClipImage&, const ClipImage&) = default;
};

struct ClipEntry {
    std::uint64_t id = 0;
    std::string text;
    std::optional<ClipImage> image;
    bool favorite = false;
    std::int64_t copiedAt = 0;  // Unix milliseconds of the last copy
    friend bool operator==(const ClipEntry&, const ClipEntry&) = default;
};

// Limits of the history (favourites not counted).
inline constexpr std::size_t kMaxClipEntries = 10'000;
inline constexpr std::uint64_t kMaxClipTextBytes = 26'214'400;
inline constexpr std::uint64_t kMaxClipImageBytes = 524'288'000;
inline constexpr std::int64_t kMaxClipAgeMs = 7'776'000'000;
// What is recorded at all.
inline constexpr std::size_t kMaxRecordedTextBytes = 50'000;
inline constexpr std::uint64_t kMaxClipPixels = 40'000'000;

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::int64_t now_unix_ms();

// now − copiedAt, saturated at the signed 64-bit limits (negative for an
// entry stamped in the future).
std::int64_t clip_age_ms(std::int64_t now, std::int64_t copied_at);

// A hash that may name a file: exactly 64 lower-case hexadecimal characters.
bool is_clip_hash(std::string_view hash);

// Both images with equal hashes, or both texts byte-for-byte equal.
bool same_clip_content(const ClipEntry& a, const ClipEntry& b);
void remove_same_clip_content(std::vector<ClipEntry>& entries, const ClipEntry& entry);
void remove_duplicates_of_edited(std::vector<ClipEntry>& entries, std::uint64_t id, const ClipEntry& edited);
// Drops entries (newest first) by age, count, text budget and image budget.
void apply_clip_retention(std::vector<ClipEntry>& entries, std::int64_t now);
// The id a new entry gets: one more than the largest, 1 for an empty list.
// After the largest possible id, the smallest one not in use (never 0, never
// an id already taken).
std::uint64_t next_clip_id(const std::vector<ClipEntry>& entries);

// The JSON form: keys id, text, image (when present), favorite (when true),
// copiedAt; an image's keys hash, width, height, bytes.
core::json::OrderedValue to_json(const ClipEntry& entry);
core::json::OrderedValue clip_entries_json(const std::vector<ClipEntry>& entries);
// The same as compact text, written entry by entry (no tree is built): the
// history file's content.
std::string clip_entries_text(const std::vector<ClipEntry>& entries);
// Reads the history file's text: a JSON array of entries. Any fault (syntax,
// repeated key, a missing or mistyped required field, a hash that is not 64
// lower-case hexadecimal characters) fails the whole read.
core::Result<std::vector<ClipEntry>> parse_clip_entries(std::string_view text);

}  // namespace zolmi::clipboard
