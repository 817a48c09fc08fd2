/*
 * Writes the recorder's records as JSON. The studio record has two ways out: to_json gives one
 * ordered value, while to_json_members gives the same content as separate texts without copying
 * the text nodes of its companion documents. For that, take_studio_companions empties the four
 * companion members, the table writes the rest, and append_moving_text puts each companion back
 * under its key. The small records are built by hand and only written here.
 */
#include "recording/recording_records.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/json_partial.hpp"
#include "recording/json_out.hpp"

namespace zolmi::recording {

namespace json = core::json;
using json_out::Json;
using platform::framework::AnswerText;

namespace {

// Appends the compact text of `value` as the writer gives it, moving the
// bytes of every text node inside it instead of copying them.
void append_moving_text(AnswerText& out, json::Value& value) {
    // Text nodes are held as binary values, so they must be caught before the last branch, which
    // would write them out as a fresh text.
    if (json::is_text_node(value)) {
        // The cast to the byte vector base lets append take the buffer itself. The node is spent
        // afterwards, so the value must not be written a second time.
        out.append(std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary())));
        return;
    }
    if (value.is_object()) {
        out.append("{");
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it, first = false) {
            if (!first) out.append(",");
            // Wrapping the key in a Json makes the writer add the quotes and escape what needs it.
            out.append(json::to_text(Json(it.key())));
            out.append(":");
            append_moving_text(out, it.value());
        }
        out.append("}");
    } else if (value.is_array()) {
        out.append("[");
        bool first = true;
        for (auto& element : value) {
            if (!first) out.append(",");
            first = false;
            append_moving_text(out, element);
        }
        out.append("]");
    } else {
        out.append(json::to_text(value));
    }
}

}  // namespace

Json to_json(const RecordingMetadata& metadata) {
    Json out = Json::object();
    out["recording_id"] = metadata.recording_id;
    out["file_path"] = json_out::path(metadata.file_path);
    out["bytes"] = metadata.bytes;
    out["duration_ms"] = metadata.duration_ms;
    return out;
}

// The keys here are snake_case, but webcam and audio nest the option tables with their camelCase
// keys. The four companion keys must equal those in take_studio_companions, as to_json_members
// matches them by text.
const json::Record<StudioRecordingDto>& studio_recording_record() {
    using S = StudioRecordingDto;
    static const auto record =
        json::Record<S>("StudioRecordingDto")
            .field("recording_id", &S::recording_id, json::text(), json::required)
            .field("public_id", &S::public_id, json::text(), json::required)
            .field("remote_public_id", &S::remote_public_id, json::text())
            .field("video_id", &S::video_id, json::text())
            .field("share_url", &S::share_url, json::text())
            .field("local_file_path", &S::local_file_path, json::path(), json::required)
            .field("cursor_path", &S::cursor_path, json::path())
            .field("zoom_path", &S::zoom_path, json::path())
            .field("camera_path", &S::camera_path, json::path())
            .field("project_path", &S::project_path, json::path())
            .field("oblaro_path", &S::oblaro_path, json::path())
            .field("cursor_json", &S::cursor_json, json::any_value())
            .field("zoom_json", &S::zoom_json, json::any_value())
            .field("project_json", &S::project_json, json::any_value())
            .field("oblaro_json", &S::oblaro_json, json::any_value())
            .field("webcam", &S::webcam, webcam_capture_record().kind())
            .field("audio", &S::audio, audio_options_record().kind())
            .field("bytes", &S::bytes, json::integer_u64(), json::required)
            .field("duration_ms", &S::duration_ms, json::integer_u64(), json::required);
    return record;
}

Json to_json(const StudioRecordingDto& studio) { return studio_recording_record().write(studio); }

// std::exchange leaves each member truly empty; a plain move would leave the optional engaged
// around a moved-from value. The string_view keys refer to literals, so they outlive the record.
StudioCompanions take_studio_companions(StudioRecordingDto& studio) {
    return {{
        {"cursor_json", std::exchange(studio.cursor_json, std::nullopt)},
        {"zoom_json", std::exchange(studio.zoom_json, std::nullopt)},
        {"project_json", std::exchange(studio.project_json, std::nullopt)},
        {"oblaro_json", std::exchange(studio.oblaro_json, std::nullopt)},
    }};
}

std::vector<AnswerText> to_json_members(StudioRecordingDto studio) {
    // The companions leave the record first, so writing the rest copies
    // nothing large; their members take them back by key.
    StudioCompanions companions = take_studio_companions(studio);
    // The emptied companions keep their place in rest as null members, so the loop below meets
    // their keys in to_json's order.
    Json rest = to_json(studio);
    std::vector<AnswerText> members;
    members.reserve(rest.size());
    for (auto it = rest.begin(); it != rest.end(); ++it) {
        AnswerText member(json::to_text(Json(it.key())));
        member.append(":");
        auto companion = std::find_if(companions.begin(), companions.end(),
                                      [&](const auto& entry) { return entry.first == it.key(); });
        // A key that is no companion finds end, and an absent companion finds an entry without
        // content; both take the value already in rest, which is null for the second.
        if (companion != companions.end() && companion->second) {
            append_moving_text(member, *companion->second);
            // Marks the companion as placed, since the check after the loop counts an entry that
            // is still engaged as lost. Moving the text nodes out does not clear the optional
            // itself.
            companion->second.reset();
        } else {
            member.append(json::to_text(it.value()));
        }
        members.push_back(std::move(member));
    }
    // A companion whose key the record no longer writes would vanish from
    // the answer: refuse rather than answer without it.
    for (const auto& [key, content] : companions) {
        if (content) throw std::logic_error("the studio record has no member " + std::string(key));
    }
    return members;
}

// A float stored plainly would widen to double and show its rounding, 0.1f as 0.10000000149011612;
// the level goes through the f32 helper instead.
Json to_json(const MicCheckResultDto& result) {
    Json out = Json::object();
    out["device_name"] = result.device_name;
    out["level"] = json_out::f32(result.level);
    out["has_input"] = result.has_input;
    return out;
}

Json to_json(const RecoverableRecordingDto& row) {
    Json out = Json::object();
    out["recording_id"] = row.recording_id;
    out["bytes"] = row.bytes;
    out["updated_at_ms"] = row.updated_at_ms;
    out["expires_at_ms"] = row.expires_at_ms;
    return out;
}

Json to_json(const CursorPositionDto& position) {
    Json out = Json::object();
    out["x"] = json_out::f64(position.x);
    out["y"] = json_out::f64(position.y);
    return out;
}

}  // namespace zolmi::recording
