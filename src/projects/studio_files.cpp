#include "projects/studio_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_stream.hpp"

#include "core/fs.hpp"
#include "core/json_budget.hpp"
#include "core/json_detail.hpp"
#include "core/text.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;
namespace fs = std::filesystem;

core::Error outside_error(const fs::path& stored) {
    return core::io_error(core::IoErrorKind::InvalidFilename, stored.string() + " is not a path inside the folder");
}

fs::path with_extension(const fs::path& video, std::string_view extension) {
    fs::path out = video;
    out.replace_extension(std::string(extension));
    return out;
}

// The embedded companion copies and the companion paths that make them
// stale, by key and by position in the array form.
struct EmbeddedCopy {
    std::string_view content;
    std::string_view path;
    std::size_t content_at;
    std::size_t path_at;
};
constexpr std::array<EmbeddedCopy, 4> kEmbedded = {{
    {"cursor_json", "cursor_path", 11, 6},
    {"zoom_json", "zoom_path", 12, 7},
    {"project_json", "project_path", 13, 9},
    {"oblaro_json", "oblaro_path", 14, 10},
}};
constexpr std::size_t kRecordFields = 19;

// What one of the record's own members may take: a path or an id is short,
// the webcam and audio options a few hundred bytes.
constexpr std::size_t kMaxMemberBytes = std::size_t{1} << 20;

bool is_embedded(std::string_view key) {
    for (const EmbeddedCopy& copy : kEmbedded) {
        if (key == copy.content) return true;
    }
    return false;
}

bool is_record_key(std::string_view key) {
    for (std::string_view known : {"recording_id", "public_id", "remote_public_id", "video_id", "share_url",
                                   "local_file_path", "cursor_path", "zoom_path", "camera_path", "project_path",
                                   "oblaro_path", "webcam", "audio", "bytes", "duration_ms"}) {
        if (key == known) return true;
    }
    return is_embedded(key);
}

constexpr core::json::Budget kUncounted{.max_nodes = SIZE_MAX, .max_bytes = SIZE_MAX};

// The next value: one of the record's own members built by the strict
// parser from its text; an embedded companion copy validated alike and kept
// as its text, as the companion files themselves are read (a copy can be
// hundreds of MB, many times that as a tree).
Value kept_value(core::json::StreamReader& in, bool embedded) {
    if (embedded) {
        in.count_against(kStudioCompanionBudget);
        Value copy = in.shaped(nullptr);
        in.count_against(kUncounted);
        return copy;
    }
    const std::string text = in.value_text(kMaxMemberBytes);
    auto value = core::json::parse(text);
    if (!value && core::json::is_out_of_memory(value.error())) throw std::bad_alloc();
    if (!value) throw core::json::StreamError(value.error().to_string());
    return std::move(*value);
}

// The record's value with the embedded copies of companions whose path is
// already set left out (null in their place): they can be hundreds of MB and
// the companions themselves are read right after. They, and members the
// record does not know, are checked and passed over, never built.
Value read_record_value(core::json::StreamReader& in) {
    const auto c = in.peek();
    if (c && *c == '{') {
        Value out = Value::object();
        in.begin_object();
        std::set<std::string, std::less<>> seen;
        for (bool first = true;; first = false) {
            auto key = in.member_key(first);
            if (!key) break;
            if (!seen.insert(*key).second) throw core::json::StreamError(fmt::format("duplicate field `{}`", *key));
            in.member_colon();
            const auto stale = std::find_if(kEmbedded.begin(), kEmbedded.end(), [&](const EmbeddedCopy& copy) {
                if (*key != copy.content) return false;
                auto path = out.find(std::string(copy.path));
                return path != out.end() && !path->is_null();
            });
            if (stale != kEmbedded.end()) {
                in.skip_value();
                out[*key] = nullptr;
            } else if (is_record_key(*key)) {
                out[*key] = kept_value(in, is_embedded(*key));
            } else {
                in.skip_value();
            }
        }
        return out;
    }
    if (c && *c == '[') {
        Value out = Value::array();
        in.begin_array();
        for (bool first = true; in.next_element(first); first = false) {
            const std::size_t at = out.size();
            const auto stale = std::find_if(kEmbedded.begin(), kEmbedded.end(),
                                            [&](const EmbeddedCopy& copy) {
                                                return at == copy.content_at && !out[copy.path_at].is_null();
                                            });
            const bool embedded = std::any_of(kEmbedded.begin(), kEmbedded.end(),
                                              [&](const EmbeddedCopy& copy) { return at == copy.content_at; });
            if (stale != kEmbedded.end() || at >= kRecordFields) {
                // Past the record's fields only the count matters (the
                // decoder refuses a long array by its length).
                in.skip_value();
                out.push_back(nullptr);
            } else {
                out.push_back(kept_value(in, embedded));
            }
        }
        return out;
    }
    // Not a record at all: the decoder says what it is.
    return kept_value(in, false);
}

core::Result<recording::StudioRecordingDto> read_record(core::json::StreamReader& in) {
    try {
        Value value = read_record_value(in);
        in.finish();
        // Decoding copies the kept texts.
        return recording::studio_recording_record().decode(value);
    } catch (const core::json::StreamError& e) {
        return core::fail(e.what());
    } catch (const std::bad_alloc&) {
        return core::fail(core::json::out_of_memory_error());
    }
}

}  // namespace

core::Result<core::ConfinedDir> open_studio_folder(const fs::path& folder) { return core::ConfinedDir::open(folder); }

bool path_exists(const fs::path& path) { return static_cast<bool>(core::metadata(path)); }

bool studio_file_exists(const core::ConfinedDir& folder, const fs::path& stored) {
    const auto relative = folder.relative_inside(stored);
    if (!relative) return false;
    auto meta = folder.metadata(*relative);
    return meta && meta->kind == core::FileKind::File;
}

bool plain_file_stem(std::string_view stem) {
    if (stem.empty() || stem == "." || stem == "..") return false;
    if (stem.find_first_of("/\\:") != std::string_view::npos) return false;
    if (stem.find("..") != std::string_view::npos) return false;
    if (stem.find('\0') != std::string_view::npos) return false;
    return core::is_valid_utf8(stem);
}

bool studio_record_confined(const recording::StudioRecordingDto& record, const core::ConfinedDir& folder) {
    const fs::path& video = record.local_file_path;
    if (!video.is_absolute() || video.extension() != ".mp4" || !folder.relative_inside(video)) return false;
    const auto derived = [&](const std::optional<fs::path>& path, std::initializer_list<std::string_view> names) {
        if (!path) return true;
        // Whatever is there now is a plain file or nothing (a link planted
        // under a companion's name marks the record as not ours); each later
        // use opens it beneath the folder again.
        const auto relative = folder.relative_inside(*path);
        if (!relative) return false;
        if (auto meta = folder.metadata(*relative); meta && meta->kind != core::FileKind::File) return false;
        for (const std::string_view name : names) {
            if (*path == with_extension(video, name)) return true;
        }
        return false;
    };
    return derived(record.cursor_path, {"cursor.json"}) && derived(record.zoom_path, {"zoom.json"}) &&
           derived(record.camera_path, {"camera.webm", "camera.mp4"}) &&
           derived(record.project_path, {"project.json"}) && derived(record.oblaro_path, {"oblaro.json"});
}

core::Result<std::string> read_studio_file(const core::ConfinedDir& folder, const fs::path& stored,
                                           std::uint64_t max_bytes) {
    const auto relative = folder.relative_inside(stored);
    if (!relative) return core::fail(outside_error(stored));
    return folder.read_file(*relative, max_bytes);
}

core::Result<std::string> read_outside_studio_file(const fs::path& path, std::uint64_t max_bytes) {
    if (!path.has_filename()) {
        return core::fail(core::io_error(core::IoErrorKind::InvalidFilename, path.string() + " names no file"));
    }
    auto folder = core::ConfinedDir::open(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!folder) return core::fail(std::move(folder.error()));
    return folder->read_file(path.filename(), max_bytes);
}

namespace {


[[noreturn]] void memory_ran_short(const fs::path& stored) {
    throw StudioReadError(fmt::format("read {}: out of memory", stored.string()));
}

template <class Parse>
std::optional<Value> read_companion(const core::ConfinedDir& folder, const fs::path& stored, std::uint64_t max_bytes,
                                    Parse parse) {
    try {
        auto text = read_studio_file(folder, stored, max_bytes);
        if (!text && core::json::is_out_of_memory(text.error())) memory_ran_short(stored);
        if (!text) return std::nullopt;
        auto value = parse(*text);
        if (!value && core::json::is_out_of_memory(value.error())) memory_ran_short(stored);
        if (!value) return std::nullopt;
        return std::move(*value);
    } catch (const std::bad_alloc&) {
        memory_ran_short(stored);
    }
}

}  // namespace

std::optional<Value> read_studio_json(const core::ConfinedDir& folder, const fs::path& stored,
                                      std::uint64_t max_bytes) {
    return read_companion(folder, stored, max_bytes,
                          [](std::string_view text) { return core::json::parse(text, kStudioCompanionBudget); });
}

namespace {

// A companion read in pieces straight into the value, its text never held
// whole (an hour's compat document is ~130 MB of it); none when it cannot be
// opened, is over its cap or does not parse. Memory running short is no
// verdict on the file: StudioReadError.
template <class Read>
std::optional<Value> stream_companion(const core::ConfinedDir& folder, const fs::path& stored,
                                      std::uint64_t max_bytes, Read read) {
    try {
        const auto relative = folder.relative_inside(stored);
        if (!relative) return std::nullopt;
        auto file = folder.open_read(*relative);
        if (!file && core::json::is_out_of_memory(file.error())) memory_ran_short(stored);
        if (!file || file->size > max_bytes) return std::nullopt;
        core::json::StreamReader in(file->fd.get(), max_bytes);
        return read(in);
    } catch (const core::json::StreamError&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        memory_ran_short(stored);
    }
}

}  // namespace

std::optional<Value> read_studio_json_text(const core::ConfinedDir& folder, const fs::path& stored,
                                           std::uint64_t max_bytes) {
    return stream_companion(folder, stored, max_bytes,
                            [](core::json::StreamReader& in) { return core::json::read_as_text(in, kStudioCompanionBudget); });
}

std::optional<Value> read_studio_json_shaped(const core::ConfinedDir& folder, const fs::path& stored,
                                             std::uint64_t max_bytes, const core::json::Shape& shape) {
    return stream_companion(folder, stored, max_bytes, [&shape](core::json::StreamReader& in) {
        return core::json::read_shaped(in, shape, kStudioCompanionBudget);
    });
}

core::Status write_studio_file(const core::ConfinedDir& folder, const fs::path& stored, std::string_view bytes) {
    const auto relative = folder.relative_inside(stored);
    if (!relative) return core::fail(outside_error(stored));
    return folder.write_file_atomic(*relative, bytes);
}

core::Result<recording::StudioRecordingDto> read_studio_record_file(const core::ConfinedDir& folder,
                                                                    const fs::path& relative) {
    auto file = folder.open_read(relative);
    if (!file) return core::fail(std::move(file.error()));
    if (file->size > kMaxStudioRecordBytes) {
        return core::fail(core::io_error(core::IoErrorKind::FileTooLarge,
                                         fmt::format("file is larger than {} bytes", kMaxStudioRecordBytes)));
    }
    try {
        core::json::StreamReader in(file->fd.get(), kMaxStudioRecordBytes);
        return read_record(in);
    } catch (const std::bad_alloc&) {
        return core::fail(core::json::out_of_memory_error());
    }
}

core::Result<recording::StudioRecordingDto> decode_studio_record_text(std::string_view text) {
    core::json::StreamReader in(text);
    return read_record(in);
}

}  // namespace zolmi::projects
