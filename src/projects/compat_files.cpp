/*
 * Turns a document tree into pretty-printed JSON files beside a recording, passing the text on in
 * chunks instead of building it whole. write_compat_projections drives the work: it hands parts of
 * the document to write_labelled_json, which runs write_streamed over a PrettyJsonStream and
 * commits the file only if every step succeeded. Large members can be left out of the tree and
 * produced by writers, which are matched to the tree by their path of keys. Files are written
 * before they are described, since the descriptions read size and time from disk. The remaining
 * builders make small JSON descriptions of the audio and webcam files.
 */
#include "projects/compat_files.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json_partial.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;

// Follows the keys down from the document and gives null as soon as a step is missing or is not an
// object, so callers need no checks of their own. The result points into the document and holds
// only while that part of it is unchanged.
const Value* find_path(const Value& document, std::initializer_list<const char*> keys) {
    const Value* at = &document;
    for (const char* key : keys) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// A missing member and one that is null both come out as null, so a projection keeps the key
// either way.
Value copy_of(const Value& document, std::initializer_list<const char*> keys) {
    const Value* found = find_path(document, keys);
    return found ? *found : Value(nullptr);
}

}  // namespace

// Gives nothing for a path without a last part, such as one ending in a separator, or for a name
// that is not UTF-8, because JSON strings have to be UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Only the last extension is dropped: "take.oblaro.json" gives "take.oblaro".
std::optional<std::string> utf8_stem(const std::filesystem::path& path) {
    std::string stem = path.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

// Reads the file's state at the moment of the call, so call it after the file has been written. If
// the metadata can't be read, the size is 0 and the time null; an empty file also has size 0 but
// keeps its time.
Value describe_companion_file(const std::filesystem::path& path) {
    Value out = Value::object();
    auto name = utf8_file_name(path);
    out["filename"] = name ? Value(*name) : Value(nullptr);
    out["path"] = path.string();
    auto meta = core::metadata(path);
    if (meta) {
        out["size"] = meta->size;
        out["modifiedEpochMs"] = core::filetime_to_epoch_ms(core::filetime_from_system_time(meta->modified));
    } else {
        out["size"] = 0;
        out["modifiedEpochMs"] = nullptr;
    }
    return out;
}

// The writer reports trouble by throwing; here that becomes an error result for callers that don't
// catch.
core::Result<std::string> json_to_pretty_string(const Value& value) {
    try {
        return core::json::to_pretty_text(value);
    } catch (const std::exception& e) {
        return core::fail(e.what());
    }
}

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

// The buffer is flushed once it holds 65536 bytes, and the spare 4096 let the item that crosses
// that mark finish without a reallocation in the usual case.
PrettyJsonStream::PrettyJsonStream(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(kChunkBytes + 4096); }

// The separators of json_to_pretty_string: a comma after the previous item,
// then a new line indented two spaces per open container.
void PrettyJsonStream::begin_item() {
    // The key has already written the comma and indentation for this member, so its value follows
    // on the same line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // With no container open this is the top-level value, which takes no separator.
    if (empty_.empty()) return;
    if (!empty_.back()) put(",");
    empty_.back() = false;
    put("\n");
    buffer_.append(empty_.size() * 2, ' ');
}

// Needs an open container. A container that got no items closes on its own line, as "{}" or "[]".
void PrettyJsonStream::close(char bracket) {
    const bool empty = empty_.back();
    // Popped before the indentation is worked out, so the bracket lines up with the line that
    // opened the container and not with its items.
    empty_.pop_back();
    if (!empty) {
        put("\n");
        buffer_.append(empty_.size() * 2, ' ');
    }
    buffer_ += bracket;
    maybe_flush();
}

void PrettyJsonStream::begin_object() {
    begin_item();
    put("{");
    // Pushed only after begin_item, which has to put the separator at the parent's depth and mark
    // the parent as no longer empty.
    empty_.push_back(true);
}

void PrettyJsonStream::end_object() { close('}'); }

void PrettyJsonStream::begin_array() {
    begin_item();
    put("[");
    empty_.push_back(true);
}

void PrettyJsonStream::end_array() { close(']'); }

void PrettyJsonStream::key(std::string_view key) {
    begin_item();
    // Goes through the JSON writer to get the quotes and escapes.
    put(core::json::to_text(Value(std::string(key))));
    put(": ");
    after_key_ = true;
}

namespace {

template <class J>
bool holds_text_node(const J& value) {
    if (core::json::is_text_node(value)) return true;
    // Needed to end the recursion: iterating over a scalar yields that scalar itself, so a number
    // would otherwise call this again without end.
    if (!value.is_structured()) return false;
    for (const J& member : value) {
        if (holds_text_node(member)) return true;
    }
    return false;
}

// The view points into the value's own bytes and lasts no longer than the value. get_binary throws
// for other kinds of value, so test with is_text_node first.
template <class J>
std::string_view text_node_bytes(const J& value) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void PrettyJsonStream::value(const Value& value) { put_value(value); }
void PrettyJsonStream::ordered_value(const core::json::OrderedValue& value) { put_value(value); }

// Chooses among three ways that give the same layout: a text node is re-indented from its compact
// text, a container holding one somewhere inside is walked member by member, and the rest is
// formatted in one go.
template <class J>
void PrettyJsonStream::put_value(const J& value) {
    if (core::json::is_text_node(value)) {
        begin_item();
        put_text_node(text_node_bytes(value));
        maybe_flush();
        return;
    }
    // A container with text nodes inside is walked; anything else is written
    // whole by the writer.
    if (value.is_object() && !value.empty() && holds_text_node(value)) {
        begin_object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            key(it.key());
            put_value(it.value());
        }
        end_object();
        return;
    }
    if (value.is_array() && !value.empty() && holds_text_node(value)) {
        begin_array();
        for (const J& element : value) put_value(element);
        end_array();
        return;
    }
    begin_item();
    // The value's own text, its lines moved right to the current depth (a
    // new line never occurs inside JSON text except as indentation).
    const std::string text = core::json::to_pretty_text(value);
    // The first line already stands at the right place after begin_item, so only the lines after a
    // break are moved. At depth 2 the indent is 4, and a member the writer put at 2 spaces lands
    // at 6.
    const std::size_t indent = empty_.size() * 2;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        buffer_.append(text, from, at + 1 - from);
        buffer_.append(indent, ' ');
        from = at + 1;
    }
    buffer_.append(text, from);
    maybe_flush();
}

// A text node holds the compact text the writer gives the value (no white
// space outside strings, keys in order): its pretty text is the same tokens
// with the pretty form's separators and indentation, from the current depth.
void PrettyJsonStream::put_text_node(std::string_view compact) {
    // A local count, as the brackets inside the text never go through empty_. It is back at its
    // starting value once the text's brackets have balanced.
    std::size_t depth = empty_.size();
    const auto new_line = [&] {
        buffer_ += '\n';
        buffer_.append(depth * 2, ' ');
    };
    std::size_t at = 0;
    while (at < compact.size()) {
        const std::size_t special = compact.find_first_of("\"{}[],:", at);
        // Nothing structural is left, as when the whole text is a single number, true or null.
        if (special == std::string_view::npos) {
            buffer_.append(compact.substr(at));
            break;
        }
        buffer_.append(compact.substr(at, special - at));
        const char c = compact[special];
        at = special + 1;
        switch (c) {
            // Strings are copied whole so that a comma, colon or bracket inside one is not taken
            // for structure.
            case '"': {
                // Through the closing quote; an escaped one does not close.
                std::size_t end = at;
                for (;;) {
                    end = compact.find_first_of("\"\\", end);
                    if (end == std::string_view::npos) {
                        end = compact.size();
                        break;
                    }
                    if (compact[end] == '"') {
                        ++end;
                        break;
                    }
                    // Skips the backslash and the character after it. In "a\"b" the scan jumps
                    // over the inner quote and stops at the last one. This can step past the end
                    // of the text, where the next search finds nothing and the end is set to the
                    // text's size.
                    end += 2;
                }
                end = std::min(end, compact.size());
                buffer_ += '"';
                buffer_.append(compact.substr(at, end - at));
                at = end;
                break;
            }
            case '{':
            case '[': {
                const char close = c == '{' ? '}' : ']';
                buffer_ += c;
                // Looks one character ahead, because an empty container must get neither a new
                // line nor a deeper level.
                if (at < compact.size() && compact[at] == close) {
                    buffer_ += close;  // an empty container stays on its line
                    ++at;
                } else {
                    ++depth;
                    new_line();
                }
                break;
            }
            case '}':
            case ']':
                // The depth drops first, so the closing bracket lines up with the line its
                // container was opened on.
                --depth;
                new_line();
                buffer_ += c;
                break;
            case ',':
                buffer_ += ',';
                new_line();
                // Flushing at commas keeps the buffer near the chunk size even when one text node
                // is many megabytes long.
                maybe_flush();
                break;
            case ':':
                buffer_ += ": ";
                break;
            default:
                break;
        }
    }
}

// A flush falls wherever the size is reached, so a chunk is a piece of the text and not a complete
// JSON value.
void PrettyJsonStream::maybe_flush() {
    if (buffer_.size() >= kChunkBytes) flush();
}

// Whoever drives the stream must call this after the last item, or the tail below one chunk stays
// in the buffer. The sink gets a view of the buffer, which is cleared right after the call.
void PrettyJsonStream::flush() {
    if (buffer_.empty()) return;
    size_ += buffer_.size();
    sink_(buffer_);
    buffer_.clear();
}

namespace {

// Equal paths count as a match and an empty prefix matches every path. The size test comes first
// because std::equal would otherwise read past the end of a shorter path.
bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Walks down only where a streamed path lies below; other subtrees are written whole. For the path
// recording, inputEvents the root and "recording" are opened key by key, while "files" goes out in
// one call. The tree must hold some value under a streamed key, since keys come from the tree and
// a writer without one is never reached.
void write_at(PrettyJsonStream& out, const Value& tree, const StreamedMembers& streamed,
              std::vector<std::string>& path) {
    bool below = false;
    for (const auto& [at, write] : streamed) {
        // The writer replaces whatever the tree holds here, and must write exactly one value
        // because the key is already out.
        if (at == path) {
            write(out);
            return;
        }
        below = below || starts_with_path(at, path);
    }
    if (!below || !tree.is_object()) {
        out.value(tree);
        return;
    }
    out.begin_object();
    for (const auto& [key, member] : tree.items()) {
        out.key(key);
        path.push_back(key);
        write_at(out, member, streamed, path);
        // The one path vector is shared by the whole recursion, so each push needs its pop before
        // the next sibling.
        path.pop_back();
    }
    out.end_object();
}

}  // namespace

void write_streamed(PrettyJsonStream& out, const Value& tree, const StreamedMembers& streamed) {
    std::vector<std::string> path;
    write_at(out, tree, streamed, path);
}

// Makes the paths relative to a member that is to be written as a file of its own. An entry
// exactly at the prefix gets an empty path, which write_at matches at the root, so its writer then
// makes the entire file.
StreamedMembers streamed_under(const StreamedMembers& streamed, const std::vector<std::string>& prefix) {
    StreamedMembers out;
    for (const auto& [path, write] : streamed) {
        if (starts_with_path(path, prefix)) {
            out.emplace_back(std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end()),
                             write);
        }
    }
    return out;
}

namespace {

// Thrown from a sink to stop making a text that has passed its cap.
struct PastCap {};

}  // namespace

// Writes one value through an atomic writer and logs the outcome instead of returning it. With a
// folder given, the path must lie inside it and the file is opened through that folder. The limit,
// if set, is inclusive: a text of exactly max_bytes is accepted.
void write_labelled_json(const std::filesystem::path& path, std::string_view label, const Value& value,
                         const StreamedMembers& streamed, const core::ConfinedDir* folder,
                         std::optional<std::uint64_t> max_bytes) {
    const auto open = [&]() -> core::Result<core::AtomicFileWriter> {
        if (!folder) return core::AtomicFileWriter::create(path);
        const auto relative = folder->relative_inside(path);
        if (!relative) {
            return core::fail(
                core::io_error(core::IoErrorKind::InvalidFilename, path.string() + " is not a path inside the folder"));
        }
        return folder->create_writer(*relative);
    };
    auto file = open();
    std::optional<core::Error> failure;
    // A failed open doesn't return yet: the text is still made, so the warning can give its size,
    // and the sink never touches the file once a failure is set.
    if (!file) failure = std::move(file.error());
    std::uint64_t bytes = 0;
    try {
        // After a failed write the text is still made, only to count its bytes.
        PrettyJsonStream out([&](std::string_view chunk) {
            // Counted before the write, so the chunk that passes the limit never reaches the file.
            bytes += chunk.size();
            if (max_bytes && bytes > *max_bytes) throw PastCap{};
            // Keeps the first failure as the one that is logged.
            if (failure) return;
            if (auto written = file->write(chunk); !written) failure = std::move(written.error());
        });
        write_streamed(out, value, streamed);
        out.flush();
        bytes = out.size();
    } catch (const PastCap&) {
        // A file its readers would refuse is not written (a file there
        // before stays as it was).
        core::log::warn(kEditorFilesLog, fmt::format("{} not written: it is larger than the {} bytes its readers accept "
                                                     "-> {}",
                                                     label, *max_bytes, path.string()));
        return;
    } catch (const std::exception& e) {
        core::log::warn(kEditorFilesLog, fmt::format("{} serialize failed: {}", label, e.what()));
        return;  // the writer goes and takes its temporary file with it
    }
    if (!failure) {
        // Until this commit the text isn't at its final path, so each earlier return leaves an
        // existing file there untouched.
        if (auto committed = file->commit(); !committed) failure = std::move(committed.error());
    }
    if (failure) {
        core::log::warn(kEditorFilesLog, fmt::format("{} write failed: {} ({} bytes -> {})", label, failure->chain(),
                                                     bytes, path.string()));
        return;
    }
    core::log::info(kEditorFilesLog, fmt::format("wrote {} ({} bytes) -> {}", label, bytes, path.string()));
}

// Picks a fixed set of members from the document, with null for those that are missing. A streamed
// member is copied only as the tree holds it, so the caller has to pass its writer along when
// writing the result.
Value build_compat_project_projection(const Value& document) {
    Value files = Value::object();
    files["additionalFiles"] = Value::array({copy_of(document, {"files", "recordInfoFile"})});
    files["inputEvents"] = copy_of(document, {"files", "inputEvents"});
    files["mainVideo"] = copy_of(document, {"files", "mainVideo"});
    // These two are left out when missing or null, unlike the other members, which keep their key
    // with a null.
    for (const char* optional : {"microphoneAudio", "webcamVideo"}) {
        const Value* found = find_path(document, {"files", optional});
        if (found && !found->is_null()) files[optional] = *found;
    }

    Value editor = Value::object();
    for (const char* key : {"aspectRatio", "backgroundImage", "borderRadius", "clickEffects", "finalHeight",
                            "finalWidth", "showIntro", "showOutro", "zoomInEffect"}) {
        editor[key] = copy_of(document, {"projectSettings", "editorSettings", key});
    }
    Value settings = Value::object();
    settings["editorSettings"] = std::move(editor);
    // The start of the recording serves as the modification time.
    settings["lastModifiedEpochMs"] = copy_of(document, {"recording", "recordingStartTime"});

    Value recording = Value::object();
    for (const char* key :
         {"countdownFinishedTime", "cursorTrackVersion", "displayScaleFactor", "duration", "fileName", "frameCount",
          "frameRate", "hasMicrophone", "hasSystemAudio", "hasWebcam", "height", "inputEvents",
          "micExtractedFromWebcam", "microphoneEnhancedFileName", "microphoneFileName", "outputPath",
          "recordSystemAudio", "recordingAreaHeight", "recordingAreaWidth", "recordingFolderName",
          "recordingStartTime", "screenHeight", "screenWidth", "systemAudioFileName", "totalDurationMs",
          "webcamFileName", "width", "xOffset", "yOffset"}) {
        recording[key] = copy_of(document, {"recording", key});
    }

    Value out = Value::object();
    out["files"] = std::move(files);
    out["projectInfo"] = copy_of(document, {"projectInfo"});
    out["projectSettings"] = std::move(settings);
    out["recording"] = std::move(recording);
    return out;
}

// Writes the three projections and adds their descriptors to the document's "files"; writing the
// document itself is left to the caller, who should do so afterwards to include them.
void write_compat_projections(StreamedDocument& document, const std::filesystem::path& project_path,
                              const std::filesystem::path& record_info_path,
                              const std::filesystem::path& player_props_path, const core::ConfinedDir* folder) {
    Value& tree = document.tree;
    // Written from the document's own members, not copies of them (the
    // player properties of an hour are tens of MB).
    static const Value kNull;
    const auto member = [&](const char* key) -> const Value& {
        const Value* found = find_path(tree, {key});
        return found ? *found : kNull;
    };
    write_labelled_json(record_info_path, "Oblaro record-info projection", member("recordInfo"),
                        streamed_under(document.streamed, {"recordInfo"}), folder);
    write_labelled_json(player_props_path, "Oblaro playerProps projection", member("playerProps"),
                        streamed_under(document.streamed, {"playerProps"}), folder);
    if (!tree.is_object()) tree = Value::object();
    // A "files" member that is no object (edited from outside) is replaced.
    if (!tree.contains("files") || !tree["files"].is_object()) tree["files"] = Value::object();
    // The record info and player properties are already on disk here, so their sizes are real, and
    // this has to precede the project projection, which copies recordInfoFile from the tree.
    tree["files"]["recordInfoFile"] = describe_companion_file(record_info_path);
    tree["files"]["playerPropsSidecar"] = describe_companion_file(player_props_path);
    tree["files"]["additionalFiles"] = Value::array({describe_companion_file(record_info_path)});
    // The projection copies members of "recording" to the same place.
    StreamedMembers recording = streamed_under(document.streamed, {"recording"});
    // streamed_under keeps the writers below "recording" but strips that key, so it is put back:
    // recording, inputEvents becomes inputEvents and then the full path again. Writers for other
    // parts, such as playerProps, drop out.
    for (auto& member : recording) member.first.insert(member.first.begin(), "recording");
    write_labelled_json(project_path, "Oblaro project.json projection", build_compat_project_projection(tree),
                        recording, folder);
    // Comes last because it describes the project file just written; that file therefore can't
    // contain its own descriptor.
    tree["files"]["oblaroProject"] = describe_companion_file(project_path);
}

// For a document held completely in memory. The tree is moved in and back out, which spares a
// copy, and with no streamed members it is written just as it stands.
void write_compat_projections(Value& document, const std::filesystem::path& project_path,
                              const std::filesystem::path& record_info_path,
                              const std::filesystem::path& player_props_path, const core::ConfinedDir* folder) {
    StreamedDocument whole{std::move(document), {}};
    write_compat_projections(whole, project_path, record_info_path, player_props_path, folder);
    document = std::move(whole.tree);
}

Value oblaro_media_file_names() {
    // The braces make an object only because every entry is a pair starting with a string; a
    // single entry of another shape would turn the whole into an array.
    return Value{{"microphone", "microphone.wav"},
                 {"microphoneEnhanced", "microphone_enhanced.wav"},
                 {"rawInputEvents", "recording.input-events.json"},
                 {"screen", "recording.mp4"},
                 {"systemAudio", "system_audio.wav"},
                 {"webcam", "webcam.mp4"}};
}

// Without audio options both flags are false and the track mode is "none"; either flag alone is
// enough for "mixed-into-main". The device id is passed on even when the microphone is not
// included.
Value build_audio_manifest(const std::optional<recording::AudioOptionsDto>& audio) {
    const bool mic = audio && audio->include_mic;
    const bool system = audio && audio->include_system_audio;
    Value out = Value::object();
    out["embeddedInMainVideo"] = true;
    out["includeMic"] = mic;
    out["includeSystemAudio"] = system;
    out["micDeviceId"] = audio && audio->mic_device_id ? Value(*audio->mic_device_id) : Value(nullptr);
    out["oblaroElectronWritesExtractedWavSidecars"] = true;
    out["oblaroFileNames"] = oblaro_media_file_names();
    out["trackMode"] = mic || system ? "mixed-into-main" : "none";
    out["zolmiWritesExtractedWavSidecars"] = false;
    return out;
}

Value build_webcam_sidecar_metadata(const std::optional<recording::WebcamCaptureDto>& webcam,
                                    const std::optional<std::filesystem::path>& camera_path) {
    const bool enabled = webcam && webcam->enabled;
    std::optional<std::string> name = camera_path ? utf8_file_name(*camera_path) : std::nullopt;
    Value out = Value::object();
    out["enabled"] = enabled;
    out["fileName"] = name ? Value(*name) : Value(nullptr);
    if (webcam) {
        Value layout(recording::webcam_layout_to_json(webcam->layout));
        // The type is tested first because get_ref throws on a value that is not a string.
        // Anything but a non-empty string falls back to "bubble".
        out["layout"] = layout.is_string() && !layout.get_ref<const std::string&>().empty() ? layout : Value("bubble");
    } else {
        // Used only when there are no webcam options at all; options with the webcam disabled
        // still report their layout.
        out["layout"] = "hidden";
    }
    out["mirrored"] = true;
    out["oblaroFileName"] = "webcam.mp4";
    out["oblaroType"] = "webcam";
    out["path"] = camera_path ? Value(camera_path->string()) : Value(nullptr);
    out["source"] = "zolmi-webcam-sidecar";
    // A camera path decides first, whatever the enabled flag says. Enabled without a path gives
    // "pending", and neither gives "none".
    out["trackMode"] = camera_path ? "separate" : enabled ? "pending" : "none";
    return out;
}

Value build_webcam_file_entry(const std::filesystem::path& camera_path) {
    Value out = Value::object();
    // The fallback name stands in when the path has no usable UTF-8 file name, so this entry's
    // filename is never null.
    out["filename"] = utf8_file_name(camera_path).value_or("camera.webm");
    out["oblaroFileName"] = "webcam.mp4";
    out["path"] = camera_path.string();
    out["trackMode"] = "separate";
    out["type"] = "webcam";
    out["zolmiType"] = "camera";
    return out;
}

}  // namespace zolmi::projects
