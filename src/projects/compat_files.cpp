#include "projects/compat_files.hpp"

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;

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

Value copy_of(const Value& document, std::initializer_list<const char*> keys) {
    const Value* found = find_path(document, keys);
    return found ? *found : Value(nullptr);
}

}  // namespace

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::optional<std::string> utf8_stem(const std::filesystem::path& path) {
    std::string stem = path.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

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

core::Result<std::string> json_to_pretty_string(const Value& value) {
    try {
        return core::json::to_pretty_text(value);
    } catch (const std::exception& e) {
        return core::fail(e.what());
    }
}

void write_labelled_json(const std::filesystem::path& path, std::string_view label, const Value& value) {
    auto text = json_to_pretty_string(value);
    if (!text) {
        core::log::warn(kEditorFilesLog, fmt::format("{} serialize failed: {}", label, text.error().chain()));
        return;
    }
    auto written = core::write_file_atomic(path, *text);
    if (!written) {
        core::log::warn(kEditorFilesLog, fmt::format("{} write failed: {} ({} bytes -> {})", label,
                                                     written.error().chain(), text->size(), path.string()));
        return;
    }
    core::log::info(kEditorFilesLog, fmt::format("wrote {} ({} bytes) -> {}", label, text->size(), path.string()));
}

Value build_compat_project_projection(const Value& document) {
    Value files = Value::object();
    files["additionalFiles"] = Value::array({copy_of(document, {"files", "recordInfoFile"})});
    files["inputEvents"] = copy_of(document, {"files", "inputEvents"});
    files["mainVideo"] = copy_of(document, {"files", "mainVideo"});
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

void write_compat_projections(Value& document, const std::filesystem::path& project_path,
                              const std::filesystem::path& record_info_path,
                              const std::filesystem::path& player_props_path) {
    write_labelled_json(record_info_path, "Oblaro record-info projection", copy_of(document, {"recordInfo"}));
    write_labelled_json(player_props_path, "Oblaro playerProps projection", copy_of(document, {"playerProps"}));
    if (!document.is_object()) document = Value::object();
    // A "files" member that is no object (edited from outside) is replaced.
    if (!document.contains("files") || !document["files"].is_object()) document["files"] = Value::object();
    document["files"]["recordInfoFile"] = describe_companion_file(record_info_path);
    document["files"]["playerPropsSidecar"] = describe_companion_file(player_props_path);
    document["files"]["additionalFiles"] = Value::array({describe_companion_file(record_info_path)});
    write_labelled_json(project_path, "Oblaro project.json projection", build_compat_project_projection(document));
    document["files"]["oblaroProject"] = describe_companion_file(project_path);
}

Value oblaro_media_file_names() {
    return Value{{"microphone", "microphone.wav"},
                 {"microphoneEnhanced", "microphone_enhanced.wav"},
                 {"rawInputEvents", "recording.input-events.json"},
                 {"screen", "recording.mp4"},
                 {"systemAudio", "system_audio.wav"},
                 {"webcam", "webcam.mp4"}};
}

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
        out["layout"] = layout.is_string() && !layout.get_ref<const std::string&>().empty() ? layout : Value("bubble");
    } else {
        out["layout"] = "hidden";
    }
    out["mirrored"] = true;
    out["oblaroFileName"] = "webcam.mp4";
    out["oblaroType"] = "webcam";
    out["path"] = camera_path ? Value(camera_path->string()) : Value(nullptr);
    out["source"] = "zolmi-webcam-sidecar";
    out["trackMode"] = camera_path ? "separate" : enabled ? "pending" : "none";
    return out;
}

Value build_webcam_file_entry(const std::filesystem::path& camera_path) {
    Value out = Value::object();
    out["filename"] = utf8_file_name(camera_path).value_or("camera.webm");
    out["oblaroFileName"] = "webcam.mp4";
    out["path"] = camera_path.string();
    out["trackMode"] = "separate";
    out["type"] = "webcam";
    out["zolmiType"] = "camera";
    return out;
}

}  // namespace zolmi::projects
