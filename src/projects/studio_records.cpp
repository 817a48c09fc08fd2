#include "projects/studio_records.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json_detail.hpp"
#include "core/json_partial.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "projects/compat_files.hpp"
#include "projects/projections.hpp"
#include "projects/studio_files.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;
using recording::StudioRecordingDto;

// A companion's contents as its validated text (core/json_partial.hpp),
// with the cap of its format: carried into the record's file and answers
// as it is, never built.
std::optional<Value> cursor_text(const core::ConfinedDir& folder, const std::filesystem::path& path) {
    return read_studio_json_text(folder, path, kMaxStudioCursorBytes);
}
std::optional<Value> zoom_text(const core::ConfinedDir& folder, const std::filesystem::path& path) {
    return read_studio_json_text(folder, path, kMaxStudioZoomBytes);
}
std::optional<Value> project_text(const core::ConfinedDir& folder, const std::filesystem::path& path) {
    return read_studio_json_text(folder, path, kMaxStudioProjectBytes);
}
std::optional<Value> oblaro_text(const core::ConfinedDir& folder, const std::filesystem::path& path) {
    return read_studio_json_text(folder, path, kMaxStudioOblaroBytes);
}
// The compat document with only what the media refresh edits built.
std::optional<Value> oblaro_shaped(const core::ConfinedDir& folder, const std::filesystem::path& path);

// The cursor, zoom and project companions whose paths the record stores, as
// their texts.
void read_companion_texts(const core::ConfinedDir& folder, StudioRecordingDto& record) {
    if (record.cursor_path) record.cursor_json = cursor_text(folder, *record.cursor_path);
    if (record.zoom_path) record.zoom_json = zoom_text(folder, *record.zoom_path);
    if (record.project_path) record.project_json = project_text(folder, *record.project_path);
}

// For the writers of the record's file at the recording's stop and the
// upload's end, which never fail on an editor file: a companion that cannot
// be read for want of memory is left out of the file (its path stays in the
// record, and lookups read the companion itself again).
template <class Read>
std::optional<Value> or_none(Read read) {
    try {
        return read();
    } catch (const StudioReadError& e) {
        core::log::warn(kEditorFilesLog, fmt::format("studio companion left out of the record: {}", e.what()));
        return std::nullopt;
    }
}

// A failure of write_pretty_file: making the text, or writing it.
struct PrettyWriteFailure {
    bool serialize = false;
    core::Error error;
};

// The pretty text `make` puts on the stream, written beneath the folder
// through a temporary file that replaces the stored path once whole (a
// failure leaves the old file). The text is never held whole.
std::optional<PrettyWriteFailure> write_pretty_file(const core::ConfinedDir& folder,
                                                    const std::filesystem::path& stored,
                                                    const std::function<void(PrettyJsonStream&)>& make,
                                                    std::optional<std::uint64_t> max_bytes = std::nullopt) {
    const auto relative = folder.relative_inside(stored);
    if (!relative) {
        return PrettyWriteFailure{false, core::io_error(core::IoErrorKind::InvalidFilename,
                                                        stored.string() + " is not a path inside the folder")};
    }
    auto file = folder.create_writer(*relative);
    if (!file) return PrettyWriteFailure{false, std::move(file.error())};
    std::optional<core::Error> failure;
    std::uint64_t bytes = 0;
    try {
        PrettyJsonStream out([&](std::string_view chunk) {
            if (failure) return;
            bytes += chunk.size();
            // A file its readers would refuse is not written; the one there stays.
            if (max_bytes && bytes > *max_bytes) {
                failure = core::io_error(core::IoErrorKind::FileTooLarge,
                                         fmt::format("file would be larger than {} bytes", *max_bytes));
                return;
            }
            if (auto written = file->write(chunk); !written) failure = std::move(written.error());
        });
        make(out);
        out.flush();
    } catch (const std::exception& e) {
        return PrettyWriteFailure{true, core::Error(e.what())};
    }
    if (failure) return PrettyWriteFailure{false, std::move(*failure)};
    if (auto committed = file->commit(); !committed) return PrettyWriteFailure{false, std::move(committed.error())};
    return std::nullopt;
}

bool valid_text(const std::optional<std::filesystem::path>& path) {
    return !path || core::is_valid_utf8(path->string());
}

// Edits of the compat document that note whether anything changed, so an
// unchanged document is not written again.
struct DocumentEdit {
    bool changed = false;

    Value& object_member(Value& parent, const char* key) {
        Value& member = parent[key];
        if (!member.is_object()) {
            member = Value::object();
            changed = true;
        }
        return member;
    }
    void set(Value& object, const char* key, Value value) {
        auto found = object.find(key);
        if (found != object.end() && *found == value) return;
        object[key] = std::move(value);
        changed = true;
    }
    void replace(Value& slot, Value value) {
        if (slot == value) return;
        slot = std::move(value);
        changed = true;
    }
};

void refresh_media_locked(const core::ConfinedDir& folder, StudioRecordingDto& record, Value document);
void refresh_media_of(const core::ConfinedDir& folder, StudioRecordingDto& record, Value document);

// A copy of the record without the companion contents (they can be large
// and the callers do not answer with them).
StudioRecordingDto copy_without_contents(const StudioRecordingDto& held) {
    StudioRecordingDto out;
    out.recording_id = held.recording_id;
    out.public_id = held.public_id;
    out.remote_public_id = held.remote_public_id;
    out.video_id = held.video_id;
    out.share_url = held.share_url;
    out.local_file_path = held.local_file_path;
    out.cursor_path = held.cursor_path;
    out.zoom_path = held.zoom_path;
    out.camera_path = held.camera_path;
    out.project_path = held.project_path;
    out.oblaro_path = held.oblaro_path;
    out.webcam = held.webcam;
    out.audio = held.audio;
    out.bytes = held.bytes;
    out.duration_ms = held.duration_ms;
    return out;
}

// What the media refresh reads and edits of the compat document; the rest
// (the frame and pointer timelines, nearly all of its size) is kept as text.
const core::json::Shape& media_shape() {
    static const core::json::Shape shape = [] {
        const core::json::Shape whole{.whole = true};
        core::json::Shape out;
        // Members the edits set to scalars are built anyway (scalars always
        // are); the containers beside them (the player's frame data among
        // them, most of the document) stay text.
        out.members = {
            {"recording", {.members = {{"camera", whole}, {"audio", whole}}}},
            {"recordInfo", {.members = {{"audio", whole}, {"files", whole}}}},
            {"projectSettings", {.members = {{"editorSettings", {.members = {{"camera", whole}, {"audio", whole}}}}}}},
            {"files", {.members = {{"cameraSidecar", whole}, {"webcamVideo", whole}, {"microphoneAudio", whole}}}},
            {"playerProps", {.members = {{"oblaroCompat", {.members = {{"oblaroMediaFiles", whole}}}}}}},
        };
        return out;
    }();
    return shape;
}

std::optional<Value> oblaro_shaped(const core::ConfinedDir& folder, const std::filesystem::path& path) {
    return read_studio_json_shaped(folder, path, kMaxStudioOblaroBytes, media_shape());
}

// The record's embedded copy of a companion under `key`, when it holds one.
const Value* embedded_content(const StudioRecordingDto& record, std::string_view key) {
    const std::optional<Value>* content = key == "cursor_json"    ? &record.cursor_json
                                          : key == "zoom_json"    ? &record.zoom_json
                                          : key == "project_json" ? &record.project_json
                                          : key == "oblaro_json"  ? &record.oblaro_json
                                                                  : nullptr;
    return content && *content ? &**content : nullptr;
}

}  // namespace

std::filesystem::path studio_companion_path(const std::filesystem::path& recording_path, std::string_view extension) {
    std::filesystem::path out = recording_path;
    out.replace_extension(std::string(extension));
    return out;
}

std::optional<std::filesystem::path> find_camera_sidecar(const core::ConfinedDir& folder,
                                                         const std::vector<std::string>& extensions,
                                                         const std::filesystem::path& recording_path) {
    for (const std::string& extension : extensions) {
        auto candidate = studio_companion_path(recording_path, "camera." + extension);
        if (studio_file_exists(folder, candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<Value> read_json_file(const core::ConfinedDir& folder, const std::filesystem::path& path,
                                    std::uint64_t max_bytes) {
    return read_studio_json(folder, path, max_bytes);
}

std::optional<std::filesystem::path> find_studio_camera_sidecar(const core::ConfinedDir& folder,
                                                                const std::filesystem::path& video_path) {
    return find_camera_sidecar(folder, {"webm", "mp4"}, video_path);
}

StudioRecordingDto without_reloadable_contents(StudioRecordingDto record) {
    if (record.cursor_path) record.cursor_json.reset();
    if (record.zoom_path) record.zoom_json.reset();
    if (record.project_path) record.project_json.reset();
    if (record.oblaro_path) record.oblaro_json.reset();
    return record;
}

namespace {

// The folder the record's video lies in, where its companions are written;
// a failure is logged as the write's.
std::optional<core::ConfinedDir> open_record_folder(const StudioRecordingDto& record) {
    const auto& video = record.local_file_path;
    auto folder = core::ConfinedDir::open(video.has_parent_path() ? video.parent_path() : std::filesystem::path("."));
    if (!folder) {
        core::log::warn(kEditorFilesLog, fmt::format("studio metadata write failed {}: {}",
                                                     studio_companion_path(video, "studio.json").string(),
                                                     folder.error().chain()));
        return std::nullopt;
    }
    return std::move(*folder);
}

}  // namespace

void write_studio_metadata(const core::ConfinedDir& folder, const StudioRecordingDto& record) {
    const auto path = studio_companion_path(record.local_file_path, "studio.json");
    if (!core::is_valid_utf8(record.local_file_path.string()) || !valid_text(record.cursor_path) ||
        !valid_text(record.zoom_path) || !valid_text(record.camera_path) || !valid_text(record.project_path) ||
        !valid_text(record.oblaro_path)) {
        core::log::warn(kEditorFilesLog, "studio metadata serialize failed: path contains invalid UTF-8 characters");
        return;
    }
    // The record's own fields in their order, with the companions' copies
    // written in their places from what the record holds (text as read, or
    // a value): the embedded copies are never copied again to be written.
    core::json::OrderedValue fields;
    try {
        fields = recording::to_json(copy_without_contents(record));
    } catch (const std::exception& e) {
        core::log::warn(kEditorFilesLog, fmt::format("studio metadata serialize failed: {}", e.what()));
        return;
    }
    auto failed = write_pretty_file(folder, path, [&](PrettyJsonStream& out) {
        out.begin_object();
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            out.key(it.key());
            if (const Value* content = embedded_content(record, it.key())) {
                out.value(*content);
            } else {
                out.ordered_value(it.value());
            }
        }
        out.end_object();
    }, kMaxStudioRecordBytes);
    if (failed && failed->serialize) {
        core::log::warn(kEditorFilesLog,
                        fmt::format("studio metadata serialize failed: {}", failed->error.to_string()));
    } else if (failed) {
        core::log::warn(kEditorFilesLog,
                        fmt::format("studio metadata write failed {}: {}", path.string(), failed->error.chain()));
    }
}

void register_studio_recording(const recording::RecordingController& controller, const std::string& recording_id,
                               const std::filesystem::path& recording_path, std::uint64_t bytes,
                               std::uint64_t duration_ms, const std::optional<StudioRemoteInfo>& remote,
                               const std::optional<recording::WebcamCaptureDto>& webcam,
                               const std::optional<recording::AudioOptionsDto>& audio) {
    const auto cursor = studio_companion_path(recording_path, "cursor.json");
    const auto zoom = studio_companion_path(recording_path, "zoom.json");
    const auto project = studio_companion_path(recording_path, "project.json");
    const auto oblaro = studio_companion_path(recording_path, "oblaro.json");
    // The recorder's own output: its folder is the root of its companions.
    auto folder = core::ConfinedDir::open(recording_path.has_parent_path() ? recording_path.parent_path()
                                                                           : std::filesystem::path("."));
    if (!folder) {
        core::log::warn(kEditorFilesLog, fmt::format("studio recording folder cannot be opened {}: {}",
                                                     recording_path.string(), folder.error().chain()));
        return;
    }

    StudioRecordingDto record;
    record.recording_id = recording_id;
    record.public_id = "local-" + recording_id;
    if (remote) {
        record.remote_public_id = remote->remote_public_id;
        record.video_id = remote->video_id;
        record.share_url = remote->share_url;
    }
    record.local_file_path = recording_path;
    record.cursor_path = studio_file_exists(*folder, cursor) ? std::optional(cursor) : std::nullopt;
    record.zoom_path = studio_file_exists(*folder, zoom) ? std::optional(zoom) : std::nullopt;
    record.camera_path = find_camera_sidecar(*folder, {"webm", "mp4"}, recording_path);
    record.project_path = project;
    record.oblaro_path = studio_file_exists(*folder, oblaro) ? std::optional(oblaro) : std::nullopt;
    // The file embeds the companions' contents: written from their texts.
    // Each path is stored, so lookups read the companions again whatever
    // the embedded copies hold.
    record.cursor_json = or_none([&] { return cursor_text(*folder, cursor); });
    record.zoom_json = or_none([&] { return zoom_text(*folder, zoom); });
    record.project_json = or_none([&] { return project_text(*folder, project); });
    record.oblaro_json = or_none([&] { return oblaro_text(*folder, oblaro); });
    record.webcam = webcam;
    record.audio = audio;
    record.bytes = bytes;
    record.duration_ms = duration_ms;

    write_studio_metadata(*folder, record);
    // Held with its paths only: whoever needs the companions' contents later
    // (the upload's end, a lookup) reads them again.
    controller.studio_record().replace(without_reloadable_contents(std::move(record)));
}

void refresh_compat_media_metadata(const core::ConfinedDir& folder, StudioRecordingDto& record) {
    if (!record.oblaro_path) return;
    auto read = oblaro_shaped(folder, *record.oblaro_path);
    if (!read) return;
    refresh_media_of(folder, record, std::move(*read));
}

namespace {

// `document` is the compat document as just read from disk.
void refresh_media_of(const core::ConfinedDir& folder, StudioRecordingDto& record, Value document) {
    if (!record.oblaro_path || !document.is_object()) return;
    const auto serialised = lock_studio_companion_writes(record.local_file_path);
    refresh_media_locked(folder, record, std::move(document));
}

// Brings the media entries of the compat document up to what the record
// knows; true when anything changed.
bool apply_media_edits(const StudioRecordingDto& record, Value& document) {
    DocumentEdit edit;

    const Value camera = build_webcam_sidecar_metadata(record.webcam, record.camera_path);
    const Value audio = build_audio_manifest(record.audio);
    const bool include_system = audio["includeSystemAudio"].is_boolean() && audio["includeSystemAudio"].get<bool>();
    const bool include_mic = audio["includeMic"].is_boolean() && audio["includeMic"].get<bool>();
    const std::optional<std::string> camera_name =
        record.camera_path ? utf8_file_name(*record.camera_path) : std::nullopt;
    const bool webcam_enabled = record.webcam && record.webcam->enabled;

    // Members that exist but are no objects (edited from outside) are replaced.
    Value& rec = edit.object_member(document, "recording");
    edit.set(rec, "camera", camera);
    edit.set(rec, "audio", audio);
    edit.set(rec, "hasMicrophone", include_mic);
    edit.set(rec, "hasSystemAudio", include_system);
    edit.set(rec, "hasWebcam", record.camera_path.has_value() || webcam_enabled);
    edit.set(rec, "recordSystemAudio", include_system);
    edit.set(rec, "webcamFileName", camera_name ? Value(*camera_name) : Value(nullptr));

    edit.set(edit.object_member(document, "recordInfo"), "audio", audio);
    Value& editor = edit.object_member(edit.object_member(document, "projectSettings"), "editorSettings");
    edit.set(editor, "camera", camera);
    edit.set(editor, "audio", audio);

    Value& files = edit.object_member(document, "files");
    const Value descriptor = record.camera_path ? describe_companion_file(*record.camera_path) : Value(nullptr);
    edit.set(files, "cameraSidecar", descriptor);
    edit.set(files, "webcamVideo", descriptor);
    edit.set(files, "microphoneAudio", nullptr);

    auto props = document.find("playerProps");
    if (props != document.end() && props->is_object()) {
        Value& p = *props;
        edit.set(p, "webcamFileName", record.camera_path ? Value(record.camera_path->string()) : Value(nullptr));
        edit.set(p, "showCamera", webcam_enabled && record.camera_path.has_value());
        edit.set(p, "systemSoundOn", include_system);
        edit.set(p, "muteMic", !include_mic);
        edit.set(p, "micExtractedFromWebcam", false);
        auto compat = p.find("oblaroCompat");
        if (compat != p.end() && compat->is_object()) {
            Value& c = *compat;
            edit.set(c, "cameraFileName", camera_name ? Value(*camera_name) : Value(nullptr));
            edit.set(c, "webcamRecordInfoType", "webcam");
            edit.set(c, "oblaroWebcamFileName", "webcam.mp4");
            edit.set(c, "oblaroMicrophoneFileName", "microphone.wav");
            edit.set(c, "oblaroMicrophoneEnhancedFileName", "microphone_enhanced.wav");
            edit.set(c, "oblaroSystemAudioFileName", "system_audio.wav");
            edit.set(c, "oblaroMediaFiles", oblaro_media_file_names());
            edit.set(c, "zolmiWritesExtractedWavSidecars", false);
            edit.set(c, "oblaroElectronWritesExtractedWavSidecars", true);
            edit.set(c, "oblaroMicrophoneExtractedFromWebcam", true);
            edit.set(c, "oblaroSystemAudioExtractedFromRecording", true);
            edit.set(c, "audioTrackMode", audio["trackMode"].is_string() ? audio["trackMode"] : Value(nullptr));
        }
    }

    if (record.camera_path) {
        auto record_files = document["recordInfo"].find("files");
        if (record_files != document["recordInfo"].end() && record_files->is_array()) {
            const std::string wanted = camera_name.value_or("camera.webm");
            bool replaced = false;
            for (Value& entry : *record_files) {
                if (!entry.is_object()) continue;
                auto type = entry.find("type");
                auto filename = entry.find("filename");
                const bool by_type = type != entry.end() && type->is_string() &&
                                     (*type == "camera" || *type == "webcam");
                const bool by_name = filename != entry.end() && filename->is_string() && *filename == wanted;
                if (by_type || by_name) {
                    edit.replace(entry, build_webcam_file_entry(*record.camera_path));
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                record_files->push_back(build_webcam_file_entry(*record.camera_path));
                edit.changed = true;
            }
        }
    }

    return edit.changed;
}

// The caller holds the recording's companion lock. The document may hold
// text nodes (only the members the edits touch built): it is written back
// from them as the whole tree would be.
void refresh_media_locked(const core::ConfinedDir& folder, StudioRecordingDto& record, Value document) {
    if (!record.oblaro_path || !document.is_object()) return;
    // Nothing new: the files on disk already say all this, so none is touched.
    if (!apply_media_edits(record, document)) {
        record.oblaro_json = std::move(document);
        return;
    }

    const std::filesystem::path dir = record.local_file_path.has_parent_path() ? record.local_file_path.parent_path()
                                                                               : std::filesystem::path();
    const std::string stem = utf8_stem(record.local_file_path).value_or("recording");
    write_compat_projections(document, dir / (stem + ".oblaro-project.json"), dir / (stem + ".record-info.json"),
                             dir / (stem + ".player-props.json"), &folder);

    auto failed = write_pretty_file(
        folder, *record.oblaro_path, [&](PrettyJsonStream& out) { out.value(document); }, kMaxStudioOblaroBytes);
    if (failed && failed->serialize) {
        core::log::warn(kEditorFilesLog,
                        fmt::format("Oblaro media metadata serialize failed: {}", failed->error.chain()));
    } else if (failed) {
        core::log::warn(kEditorFilesLog, fmt::format("Oblaro media metadata refresh failed {}: {}",
                                                     record.oblaro_path->string(), failed->error.chain()));
    }
    // What the record knows now, written or not (a failed write is tried
    // again by the next refresh).
    record.oblaro_json = std::move(document);
}

}  // namespace

CompanionWriteLock lock_studio_companion_writes(const std::filesystem::path& recording_path) {
    // One mutex per recording, kept while anyone holds or waits for it.
    static std::mutex table_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    std::shared_ptr<std::mutex> mutex;
    {
        std::lock_guard lock(table_mutex);
        std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = table[recording_path.lexically_normal().string()];
        mutex = slot.lock();
        if (!mutex) {
            mutex = std::make_shared<std::mutex>();
            slot = mutex;
        }
    }
    return CompanionWriteLock(std::move(mutex));
}

StudioRecordingDto rewrite_studio_metadata(const recording::RecordingController& controller, StudioRecordingDto linked,
                                           const CompanionWriteLock& /*held*/) {
    // Under the companion lock: a camera save that wrote before this left
    // its camera in the controller's record, so the fresh copy carries it.
    std::optional<StudioRecordingDto> fresh = controller.studio_record().with(
        [&](std::optional<StudioRecordingDto>& held) -> std::optional<StudioRecordingDto> {
            if (!held || held->recording_id != linked.recording_id ||
                held->local_file_path != linked.local_file_path) {
                return std::nullopt;
            }
            held->remote_public_id = linked.remote_public_id;
            held->video_id = linked.video_id;
            held->share_url = linked.share_url;
            return clone_studio_recording(*held);
        });
    // A record the controller no longer holds is written as the upload had it.
    StudioRecordingDto record = fresh ? std::move(*fresh) : std::move(linked);
    auto folder = open_record_folder(record);
    if (!folder) return record;
    if (record.cursor_path) record.cursor_json = or_none([&] { return cursor_text(*folder, *record.cursor_path); });
    if (record.zoom_path) record.zoom_json = or_none([&] { return zoom_text(*folder, *record.zoom_path); });
    if (record.project_path) {
        record.project_json = or_none([&] { return project_text(*folder, *record.project_path); });
    }
    if (record.oblaro_path) record.oblaro_json = or_none([&] { return oblaro_text(*folder, *record.oblaro_path); });
    write_studio_metadata(*folder, record);
    return record;
}

void reload_studio_companions(const core::ConfinedDir& folder, StudioRecordingDto& record) {
    // Read for an answer: each file is validated as the tree reader would
    // and carried as its text; of the compat document only what the media
    // refresh edits is built.
    record.camera_path = find_studio_camera_sidecar(folder, record.local_file_path);
    read_companion_texts(folder, record);
    if (record.oblaro_path) record.oblaro_json = oblaro_shaped(folder, *record.oblaro_path);
}

void refresh_studio_recording(const core::ConfinedDir& folder, StudioRecordingDto& record) {
    reload_studio_companions(folder, record);
    // The document just read is the one the media refresh starts from.
    if (record.oblaro_path && record.oblaro_json) refresh_media_of(folder, record, *std::move(record.oblaro_json));
}

std::optional<StudioRecordingDto> current_studio_recording(const recording::RecordingController& controller,
                                                           const core::ConfinedDir& folder,
                                                           const std::optional<std::string>& public_id) {
    // The id is compared first: a lookup for another recording reads and
    // writes nothing.
    std::optional<StudioRecordingDto> copy = controller.studio_record().with(
        [&](const std::optional<StudioRecordingDto>& held) -> std::optional<StudioRecordingDto> {
            if (!held || (public_id && *public_id != held->public_id)) return std::nullopt;
            return clone_studio_recording(*held);
        });
    if (!copy) return std::nullopt;
    refresh_studio_recording(folder, *copy);
    return copy;
}

std::optional<StudioRecordingDto> current_studio_record_paths(const recording::RecordingController& controller,
                                                              const core::ConfinedDir& folder,
                                                              const std::optional<std::string>& public_id) {
    std::optional<StudioRecordingDto> copy = controller.studio_record().with(
        [&](const std::optional<StudioRecordingDto>& held) -> std::optional<StudioRecordingDto> {
            if (!held || (public_id && *public_id != held->public_id)) return std::nullopt;
            return copy_without_contents(*held);
        });
    if (!copy) return std::nullopt;
    copy->camera_path = find_studio_camera_sidecar(folder, copy->local_file_path);
    return copy;
}

std::optional<StudioRecordingDto> find_studio_recording(const recording::RecordingController& controller,
                                                        const std::optional<std::string>& public_id,
                                                        const core::ConfinedDir& folder) {
    std::filesystem::path file;
    if (public_id) {
        constexpr std::string_view kPrefix = "local-";
        if (!public_id->starts_with(kPrefix)) return std::nullopt;
        const std::string_view stem = std::string_view(*public_id).substr(kPrefix.size());
        // The id comes from the front end: only a plain file stem names a file here.
        if (!plain_file_stem(stem)) return std::nullopt;
        file = std::string(stem) + ".studio.json";
    } else {
        auto entries = folder.list_dir();
        if (!entries) return std::nullopt;
        std::optional<core::SystemTime> latest;
        for (const core::DirEntry& entry : *entries) {
            auto path = studio_metadata_entry(entry);
            if (!path || !entry.metadata) continue;
            if (!latest || entry.metadata->modified >= *latest) {
                latest = entry.metadata->modified;
                file = path->filename();
            }
        }
        if (!latest) return std::nullopt;
    }
    auto record = read_studio_record(folder, file);
    if (!record) return std::nullopt;
    refresh_studio_recording(folder, *record);
    // Held without the contents it reads again at each lookup: copying them
    // first would double the answer's memory for nothing.
    StudioRecordingDto held = copy_without_contents(*record);
    if (!record->cursor_path) held.cursor_json = record->cursor_json;
    if (!record->zoom_path) held.zoom_json = record->zoom_json;
    if (!record->project_path) held.project_json = record->project_json;
    if (!record->oblaro_path) held.oblaro_json = record->oblaro_json;
    controller.studio_record().replace(std::move(held));
    return std::move(*record);
}

std::optional<StudioRecordingDto> read_studio_record(const core::ConfinedDir& folder,
                                                     const std::filesystem::path& name) {
    auto record = read_studio_record_file(folder, name);
    if (!record && core::json::is_out_of_memory(record.error())) {
        throw StudioReadError(fmt::format("read {}: out of memory", name.string()));
    }
    if (!record) return std::nullopt;
    // Its paths decide what later reads and writes touch: the record names a
    // video of its own name in this folder (or one beneath it) and only the
    // companions derived from that video.
    if (!studio_record_confined(*record, folder)) return std::nullopt;
    if (studio_companion_path(record->local_file_path, "studio.json").filename() != name.filename()) {
        return std::nullopt;
    }
    return std::move(*record);
}

std::optional<StudioRecordingDto> attach_studio_webcam_sidecar(const recording::RecordingController& controller,
                                                               const core::ConfinedDir& folder,
                                                               const std::string& id,
                                                               std::optional<std::filesystem::path> camera_path) {
    const auto named = [&](const std::optional<StudioRecordingDto>& held) {
        return held && (held->public_id == id || held->recording_id == id);
    };
    std::optional<StudioRecordingDto> record = controller.studio_record().with(
        [&](const std::optional<StudioRecordingDto>& held) -> std::optional<StudioRecordingDto> {
            if (!named(held)) return std::nullopt;
            return clone_studio_recording(*held);
        });
    if (!record) return std::nullopt;
    // The files are read and written without the slot's lock; a second
    // attachment or the upload's end of the same recording waits here.
    const auto serialised = lock_studio_companion_writes(record->local_file_path);
    const auto same = [&](const std::optional<StudioRecordingDto>& held) {
        return named(held) && held->local_file_path == record->local_file_path;
    };
    // Taken again under the lock: an upload's end that wrote the file while
    // this waited put its share link in the controller's record first.
    std::optional<StudioRecordingDto> fresh = controller.studio_record().with(
        [&](const std::optional<StudioRecordingDto>& held) -> std::optional<StudioRecordingDto> {
            if (!same(held)) return std::nullopt;
            return clone_studio_recording(*held);
        });
    // A record replaced meanwhile is written as it was found.
    if (fresh) record = std::move(fresh);
    record->camera_path = std::move(camera_path);
    const auto camera = record->camera_path;
    // The companions as their texts; of the compat document only what the
    // media refresh edits is built.
    read_companion_texts(folder, *record);
    if (record->oblaro_path) {
        record->oblaro_json = oblaro_shaped(folder, *record->oblaro_path);
        if (record->oblaro_json) refresh_media_locked(folder, *record, *std::move(record->oblaro_json));
    }
    write_studio_metadata(folder, *record);
    controller.studio_record().with([&](std::optional<StudioRecordingDto>& held) {
        // The record may have been replaced meanwhile; only the same one takes the file.
        if (!same(held)) return;
        held->camera_path = camera;
    });
    return record;
}

core::Result<std::optional<StudioRecordingDto>> get_studio_recording(
    const recording::RecordingController& controller, const std::optional<std::string>& public_id,
    const std::optional<std::filesystem::path>& app_data_folder) {
    if (!app_data_folder) return std::nullopt;
    auto folder = open_studio_folder(*app_data_folder / "recordings");
    if (!folder) return std::nullopt;
    try {
        if (auto current = current_studio_recording(controller, *folder, public_id)) return current;
        return find_studio_recording(controller, public_id, *folder);
    } catch (const StudioReadError& e) {
        return core::fail(e.what());
    } catch (const std::bad_alloc&) {
        return core::fail("read studio recording: out of memory");
    }
}

}  // namespace zolmi::projects
