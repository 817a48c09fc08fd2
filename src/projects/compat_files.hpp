#pragma once

// What every Oblaro-compatible file shares: file descriptors, the pretty
// text form, the labelled write with its log lines, the three projection
// files cut from the compat document, and the audio and webcam entries.
//
// Files next to a recording are written through a temporary file and a
// rename, so a crash never leaves one cut short. The per-frame arrays of a
// long recording are never held whole: a document is a tree of its small
// members plus the large ones, each written by a function while the text
// streams into the temporary file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/confined_dir.hpp"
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

// The pretty text of json_to_pretty_string, made piece by piece and handed to
// `sink` in chunks of about 64 KiB. Containers are opened and closed by hand;
// value() writes a whole value at the current place: a small one, or one
// whose large parts are text nodes (core/json_partial.hpp), which are laid
// out from their compact text as the tree they stand for would be, without
// building it. Keys of an object must come in ascending byte order, as a
// generic value keeps them (a record's ordered value keeps its own order).
class PrettyJsonStream {
public:
    using Sink = std::function<void(std::string_view)>;
    explicit PrettyJsonStream(Sink sink);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view key);
    void value(const core::json::Value& value);
    // The same for a record's ordered value (its keys keep their order).
    void ordered_value(const core::json::OrderedValue& value);
    // Hands the rest of the text to the sink.
    void flush();
    // Bytes of text made so far.
    std::uint64_t size() const { return size_ + buffer_.size(); }

private:
    void begin_item();
    void close(char bracket);
    void put(std::string_view text) { buffer_ += text; }
    void maybe_flush();
    template <class J>
    void put_value(const J& value);
    void put_text_node(std::string_view compact);

    Sink sink_;
    std::string buffer_;
    std::uint64_t size_ = 0;
    std::vector<bool> empty_;  // per open container: nothing in it yet
    bool after_key_ = false;
};

// A member of a document written as it is made: the function writes exactly
// one value on the stream (a long array, one element at a time).
using StreamedWriter = std::function<void(PrettyJsonStream&)>;
// Object keys from the document's root to a streamed member, and its writer.
using StreamedMembers = std::vector<std::pair<std::vector<std::string>, StreamedWriter>>;

// A document whose large members are streamed: `tree` holds every other
// member and a null at the place of each streamed one, so the keys keep
// their order; a streamed member whose place is not in the tree is skipped.
struct StreamedDocument {
    core::json::Value tree;
    StreamedMembers streamed;
};

// Writes the tree with its streamed members in their places.
void write_streamed(PrettyJsonStream& out, const core::json::Value& tree, const StreamedMembers& streamed);
// The streamed members below `prefix`, with their paths made relative to it.
StreamedMembers streamed_under(const StreamedMembers& streamed, const std::vector<std::string>& prefix);

// Writes the value's pretty text (streamed members in their places) through
// an atomic file writer; logs "wrote {label} ..." or the failure at WARN.
// With a confined folder the file is written beneath it (its path relative
// to the folder), else at the path (the recorder's own new files). With
// `max_bytes`, a text longer than that is not written at all (its readers
// refuse a file past their cap), and that is logged at WARN.
void write_labelled_json(const std::filesystem::path& path, std::string_view label, const core::json::Value& value,
                         const StreamedMembers& streamed = {}, const core::ConfinedDir* folder = nullptr,
                         std::optional<std::uint64_t> max_bytes = std::nullopt);

// The project file cut from a compat document.
core::json::Value build_compat_project_projection(const core::json::Value& document);

// Writes the record-info, player-props and project projections of the
// document and records their descriptors in its "files".
void write_compat_projections(StreamedDocument& document, const std::filesystem::path& project_path,
                              const std::filesystem::path& record_info_path,
                              const std::filesystem::path& player_props_path,
                              const core::ConfinedDir* folder = nullptr);
void write_compat_projections(core::json::Value& document, const std::filesystem::path& project_path,
                              const std::filesystem::path& record_info_path,
                              const std::filesystem::path& player_props_path,
                              const core::ConfinedDir* folder = nullptr);

// The sound of a recording: all of it mixed into the main MP4.
core::json::Value build_audio_manifest(const std::optional<recording::AudioOptionsDto>& audio);
core::json::Value build_webcam_sidecar_metadata(const std::optional<recording::WebcamCaptureDto>& webcam,
                                                const std::optional<std::filesystem::path>& camera_path);
core::json::Value build_webcam_file_entry(const std::filesystem::path& camera_path);
// The six fixed Oblaro media names.
core::json::Value oblaro_media_file_names();

}  // namespace zolmi::projects
