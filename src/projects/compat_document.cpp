/*
 * Turns a recording's paths, cursor track, audio and webcam data into one JSON document, split
 * into an in-memory tree and writers that stream the long arrays. Frame count and geometry are
 * worked out first, because both the recording section and the player props depend on them. The
 * player props bring their own tree and writers, which are nested under playerProps. The writers
 * run only when the files are written, and one of them points into the caller's track, so the
 * inputs must stay alive and unchanged until then.
 */
#include "projects/compat_document.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "projects/compat_files.hpp"
#include "projects/compat_player.hpp"
#include "projects/projections.hpp"
#include "projects/studio_files.hpp"
#include "projects/json_values.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;

// Rounds up so that a partly filled last frame counts: 1000 ms gives 60 frames, 1001 ms gives 61,
// and 0 ms gives none.
std::uint64_t frame_count_of(std::uint64_t duration_ms) {
    const double frames = std::ceil(60.0 * (static_cast<double>(duration_ms) / 1000.0));
    if (!(frames > 0)) return 0;
    // As a double this literal is 2^64, and converting a value that large to 64 bits would be
    // undefined, so it is capped first.
    if (frames >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(frames);
}

// Null keeps the key in the document when the path yields no name.
Value name_or_null(const std::filesystem::path& path) {
    auto name = utf8_file_name(path);
    return name ? Value(*name) : Value(nullptr);
}

Value audio_sidecar(const char* file, const char* reason) {
    return Value{{"filename", file}, {"present", false}, {"reason", reason}};
}

}  // namespace

StreamedDocument build_compat_document(const CompatPaths& paths, const CompatInputs& in, const core::Clock& clock) {
    const CursorTrack& track = in.track;
    // The fallbacks keep the name fields filled when the path yields no UTF-8 name.
    const std::string stem = utf8_stem(paths.recording).value_or("recording");
    const std::string file_name = utf8_file_name(paths.recording).value_or("recording.mp4");
    const std::string directory = paths.recording.has_parent_path() ? paths.recording.parent_path().string() : "";
    const double seconds = static_cast<double>(in.duration_ms) / 1000.0;
    const std::uint64_t frame_count = frame_count_of(in.duration_ms);

    // Geometry from the capture viewport, else from the pointer extents.
    std::uint32_t out_w = 0;
    std::uint32_t out_h = 0;
    // These defaults describe an unscaled recording that starts at the origin; the branch without
    // a viewport leaves scale and offsets as they are.
    double scale = 1;
    double x_offset = 0;
    double y_offset = 0;
    double area_w = 0;
    double area_h = 0;
    double screen_w = 0;
    double screen_h = 0;
    Value recording_size;
    if (track.capture) {
        const CaptureViewport& v = *track.capture;
        out_w = v.output_width;
        out_h = v.output_height;
        // One factor, taken from the widths, serves both axes. A 1280 by 720 viewport written at
        // 1920 by 1080 gives 1.5, so x = 100 becomes an offset of 150 and the area becomes 1920 by
        // 1080. A width of zero keeps 1.0 and avoids the division.
        scale = v.width > 0 ? static_cast<double>(v.output_width) / v.width : 1.0;
        x_offset = round3(v.x * scale);
        y_offset = round3(v.y * scale);
        area_w = round3(scale * v.width);
        area_h = round3(v.height * scale);
        // Without a known screen size the output size stands in, already in output pixels and so
        // not scaled.
        screen_w = v.screen_width ? round3(*v.screen_width * scale) : out_w;
        screen_h = v.screen_height ? round3(*v.screen_height * scale) : out_h;
        // Unlike the values above, this stays in the viewport's own units; recordingScale is
        // stored beside it for conversion.
        recording_size = Value{{"height", f64(round3(v.height))}, {"width", f64(round3(v.width))}};
    } else {
        // Raising negatives to 0 before the cast keeps them from wrapping to huge unsigned sizes.
        // A track without pointer positions gives 0 by 0.
        out_w = static_cast<std::uint32_t>(std::max(max_pointer_x(track).value_or(0), 0));
        out_h = static_cast<std::uint32_t>(std::max(max_pointer_y(track).value_or(0), 0));
        area_w = screen_w = out_w;
        area_h = screen_h = out_h;
        recording_size = Value{{"height", f64(out_h)}, {"width", f64(out_w)}};
    }

    // The frame timeline, streamed: one cursor entry per frame, then the
    // input events.
    auto samples = std::make_shared<const std::vector<CursorSample>>(sorted_cursor_samples(track));
    // Copied so that the writer captures the number itself and not a reference to the inputs.
    const std::uint64_t duration_ms = in.duration_ms;
    const CursorTrack* events = &track;  // outlives the writer, as the caller keeps it
    StreamedWriter input_events = [events, samples, frame_count, duration_ms](PrettyJsonStream& out) {
        out.begin_array();
        // With no frames the array stays empty, input events included, and frame_count - 1 below
        // cannot wrap around.
        if (frame_count > 0) {
            // Made inside the writer, so each run starts again from frame 0 with fresh state;
            // frames are then asked for in ascending order.
            FrameCursor cursor(*samples);
            for (std::uint64_t i = 0; i < frame_count; ++i) {
                const CursorSample& state = cursor.at(i);
                out.value(Value{{"cursorEvent", true},
                                {"cursorType", state.cursor_type},
                                {"eventType", "moved"},
                                {"frame", i},
                                {"x", f64(round3(state.x))},
                                {"y", f64(round3(state.y))}});
            }
            // Input events follow all the cursor entries, so the array as a whole is not ordered
            // by frame. The last valid frame index is passed along, 60 for 61 frames, and events
            // that yield no entry are left out.
            for (const CursorEvent& e : events->events) {
                if (auto entry = build_input_event_entry(duration_ms, frame_count - 1, *events, e)) out.value(*entry);
            }
        }
        out.end_array();
    };

    const Value camera = build_webcam_sidecar_metadata(in.webcam, in.camera_path);
    const Value audio = build_audio_manifest(in.audio);
    // Both flags are read back from the manifest, so they agree with the audio object stored next
    // to them.
    const bool has_mic = read_bool(audio, "includeMic");
    const bool has_system_audio = read_bool(audio, "includeSystemAudio");
    // Either sign is enough: an enabled webcam without a file gives hasWebcam true and
    // webcamFileName null.
    const bool has_webcam = (in.webcam && in.webcam->enabled) || in.camera_path.has_value();

    Value capture_source = nullptr;
    // The source given with the inputs wins over the one recorded in the track.
    const auto& source = in.capture_source ? in.capture_source : track.capture_source;
    if (source) {
        // Metadata that cannot be normalised or converted becomes null, so it does not stop the
        // rest of the document from being built.
        try {
            capture_source = Value(recording::capture_source_metadata_to_json(
                recording::normalize_capture_source_metadata(*source)));
        } catch (const std::exception&) {
            capture_source = nullptr;
        }
    }

    // Gets the same geometry, frame count and audio manifest as the recording section, which keeps
    // the two consistent. Its tree and its writers are moved out separately further down.
    StreamedDocument props = build_compat_player_props({paths.recording, track, in.segments, in.duration_ms,
                                                        frame_count, out_w, out_h, x_offset, y_offset, scale, audio,
                                                        in.webcam, in.camera_path});

    Value record_files = Value::array();
    record_files.push_back(Value{{"filename", file_name},
                                 {"recordingScale", f64(round3(scale))},
                                 {"recordingSize", recording_size},
                                 {"type", "screen"},
                                 {"videoDimensions", Value{{"height", out_h}, {"width", out_w}}}});
    record_files.push_back(
        Value{{"filename", utf8_file_name(paths.input_events).value_or("input-events.json")}, {"type", "mouse"}});
    if (in.camera_path) record_files.push_back(build_webcam_file_entry(*in.camera_path));

    // The clock is read once and that moment is taken as the end of the recording, so the start is
    // the duration earlier: 1,000,000 less 4,000 gives 996,000. A duration beyond the clock value
    // gives 0 instead of wrapping.
    const std::uint64_t created_ms = core::filetime_to_epoch_ms(core::filetime_from_system_time(clock.wall_now()));
    const std::uint64_t start_ms = created_ms > in.duration_ms ? created_ms - in.duration_ms : 0;

    Value doc = Value::object();
    doc["schema"] = "zolmi.oblaro-compat.v1";
    doc["source"] = "zolmi-desktop";
    doc["captureSource"] = capture_source;
    doc["oblaroReference"] = Value{
        {"appVersion", "1.9.1"},
        {"audioSidecars", Value{{"electronWritesExtractedWavSidecars", true},
                                {"microphone", "microphone.wav"},
                                {"microphoneEnhanced", "microphone_enhanced.wav"},
                                {"microphoneExtractedFromWebcamMp4", true},
                                {"screenAudioExtractedFromRecordingMp4", true},
                                {"systemAudio", "system_audio.wav"}}},
        {"companionFiles", Value{{"playerPropsJson", name_or_null(paths.player_props)},
                                 {"projectJson", name_or_null(paths.project)},
                                 {"recordInfoJson", name_or_null(paths.record_info)}}},
        {"cursorTrackVersion", 2},
        {"projectShape", Value::array({"projectInfo", "recording", "files", "projectSettings"})},
        {"sampledAt", "2026-06-05"}};
    doc["projectInfo"] = Value{{"createdEpochMs", created_ms}, {"directoryPath", directory},
                               {"name", stem},           {"recordingFolderName", stem},
                               {"type", "oblaro-project"}, {"version", "1.0.0"}};

    Value rec = Value::object();
    rec["audio"] = audio;
    // Matches the audio entries under files, which are all marked as not present.
    rec["audioSidecarsWritten"] = false;
    rec["camera"] = camera;
    rec["coordSpace"] = coord_space_value(track.coord_space);
    rec["countdownFinishedTime"] = start_ms;
    rec["cursorTrackVersion"] = 2;
    rec["displayScaleFactor"] = f64(round3(scale));
    rec["duration"] = f64(round3(seconds));
    rec["fileName"] = file_name;
    rec["frameCount"] = frame_count;
    rec["frameRate"] = 60.0;
    rec["hasMicrophone"] = has_mic;
    rec["hasSystemAudio"] = has_system_audio;
    rec["hasWebcam"] = has_webcam;
    // The scaled capture area, which can differ from the video's own size: 1280 by 721 written at
    // 1920 by 1080 gives a height of 1081.5 here, while videoDimensions keeps 1080.
    rec["height"] = f64(area_h);
    // The null holds the key's place; the writer registered at the end under recording,
    // inputEvents supplies the array.
    rec["inputEvents"] = nullptr;  // streamed
    rec["micExtractedFromWebcam"] = false;
    rec["microphoneEnhancedFileName"] = nullptr;
    rec["microphoneFileName"] = nullptr;
    rec["outputPath"] = paths.recording.string();
    rec["recordSystemAudio"] = has_system_audio;
    rec["recordingAreaHeight"] = f64(area_h);
    rec["recordingAreaWidth"] = f64(area_w);
    rec["recordingFolderName"] = stem;
    rec["recordingStartTime"] = start_ms;
    rec["screenHeight"] = f64(screen_h);
    rec["screenWidth"] = f64(screen_w);
    rec["sourceCursorBakedInVideo"] = true;
    rec["systemAudioFileName"] = nullptr;
    rec["totalDurationMs"] = in.duration_ms;
    rec["webcamFileName"] = in.camera_path ? name_or_null(*in.camera_path) : Value(nullptr);
    rec["width"] = f64(area_w);
    rec["xOffset"] = f64(x_offset);
    rec["yOffset"] = f64(y_offset);
    rec["zolmiAudioTrackMode"] = "mixed-into-main";
    rec["zolmiCapture"] = track.capture ? capture_viewport_value(*track.capture) : Value(nullptr);
    rec["zolmiCaptureSource"] = capture_source;
    rec["zolmiCaptureTimeline"] = capture_timeline_value(track.capture_timeline);
    rec["zoomSegments"] = zoom_segments_value(in.segments);
    doc["recording"] = std::move(rec);

    doc["recordInfo"] = Value{{"audio", audio},
                              {"duration", f64(round3(seconds))},
                              {"files", std::move(record_files)},
                              {"sourceCursorBakedInVideo", true},
                              {"zolmiCaptureSource", capture_source}};

    // Only a reference, so copied() must be used before the tree is moved into playerProps below.
    const Value& player_props = props.tree;
    // A key the player props lack becomes null.
    auto copied = [&](const char* key) {
        auto it = player_props.find(key);
        return it == player_props.end() ? Value(nullptr) : *it;
    };
    doc["projectSettings"] = Value{{"editorSettings", Value{{"aspectRatio", "auto"},
                                                            {"audio", audio},
                                                            {"backgroundImage", "26-Tahoe-Light-6K-thumb.jpeg"},
                                                            {"borderRadius", 35},
                                                            {"camera", camera},
                                                            {"clickEffects", false},
                                                            {"finalHeight", copied("finalHeight")},
                                                            {"finalWidth", copied("finalWidth")},
                                                            {"showIntro", false},
                                                            {"showOutro", false},
                                                            {"zoomInEffect", !in.segments.empty()}}}};
    doc["playerProps"] = std::move(props.tree);

    // Described once and used for both cameraSidecar and webcamVideo, so the two entries cannot
    // disagree.
    const Value camera_descriptor = in.camera_path ? describe_companion_file(*in.camera_path) : Value(nullptr);
    Value files = Value::object();
    files["cameraSidecar"] = camera_descriptor;
    files["cursorSidecar"] = describe_companion_file(paths.cursor);
    files["inputEvents"] = describe_companion_file(paths.input_events);
    files["mainVideo"] = describe_companion_file(paths.recording);
    files["microphoneAudio"] = nullptr;
    files["oblaroAudioSidecars"] = Value{
        {"microphoneAudio",
         audio_sidecar("microphone.wav", "Zolmi mixes microphone audio into the main recording MP4")},
        {"microphoneEnhancedAudio", audio_sidecar("microphone_enhanced.wav",
                                                  "Zolmi does not currently generate an enhanced microphone WAV sidecar")},
        {"systemAudio", audio_sidecar("system_audio.wav", "Zolmi mixes system audio into the main recording MP4")}};
    files["rawInputEvents"] = describe_companion_file(paths.input_events);
    files["webcamVideo"] = camera_descriptor;
    files["zoomSidecar"] = describe_companion_file(paths.zoom);
    doc["files"] = std::move(files);

    StreamedMembers streamed;
    streamed.emplace_back(std::vector<std::string>{"recording", "inputEvents"}, std::move(input_events));
    // The paths were relative to the player props; since that tree now sits one level deeper, each
    // needs the extra leading key, so {"a"} becomes {"playerProps", "a"}.
    for (auto& [path, write] : props.streamed) {
        path.insert(path.begin(), "playerProps");
        streamed.emplace_back(std::move(path), std::move(write));
    }
    return {std::move(doc), std::move(streamed)};
}

// The document is built once and serves all the outputs, so they share the same timestamps. Its
// writers are needed again after the projections, so they must be able to run more than once.
void write_compat_project(const CompatPaths& paths, const CompatInputs& inputs, const core::Clock& clock) {
    StreamedDocument document = build_compat_document(paths, inputs, clock);
    write_compat_projections(document, paths.project, paths.record_info, paths.player_props);
    // Written only when the studio's own reader can open it again.
    write_labelled_json(paths.document, "Oblaro compatibility sidecar", document.tree, document.streamed, nullptr,
                        kMaxStudioOblaroBytes);
}

}  // namespace zolmi::projects
