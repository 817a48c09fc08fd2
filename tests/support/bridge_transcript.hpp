#pragma once

// Calls over the bridge with ids counted for the test, and the event lines
// of the current launch in order (for checks on what was sent between two
// calls). Lines are read through AppChild, which keeps every line for its
// own turn, so a call never mistakes an event or another answer for its own.
//
//     BridgeTranscript bridge;
//     auto answer = bridge.call(app, {{"cmd", "start_recording"}, {"window", "main"}, {"args", ...}});
//     auto tick = bridge.wait_event(app, "countdown-tick");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_child.hpp"

namespace zolmi::test {

// The payload of an event line, null when it has none. (On a const json, []
// with a missing key is undefined behaviour, not null: read lines through these.)
inline nlohmann::json payload_of(const nlohmann::json& event) {
    return event.is_object() ? event.value("payload", nlohmann::json()) : nlohmann::json();
}

// A string member of an object, "" when it is no object or lacks a string by that name.
inline std::string text_member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return "";
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

struct BridgeTranscript {
    int last_id = 0;
    std::vector<nlohmann::json> lines;  // event lines of the current launch, in order
    std::size_t synced = 0;              // app events already copied into `lines`

    // Forgets the lines of an earlier launch (ids keep counting).
    void clear() {
        lines.clear();
        synced = 0;
    }
    // Sends `message` with the next id and waits for its answer; null when
    // the program says nothing more in time.
    nlohmann::json call(AppChild& app, nlohmann::json message,
                        std::chrono::seconds limit = AppChild::kAnswerLimit);
    // Sends `message` with the next id without waiting (for calls that run
    // side by side); `answer` collects its answer later.
    int send(AppChild& app, nlohmann::json message);
    // The answer to request `id`, or null when it never came.
    nlohmann::json answer(AppChild& app, int id, std::chrono::seconds limit = AppChild::kAnswerLimit);
    // The next event of that name after the last one returned, or null.
    nlohmann::json wait_event(AppChild& app, std::string_view name,
                              std::chrono::seconds limit = AppChild::kAnswerLimit);
    // Follows the recording's state events until its own clock (`elapsed_ms`
    // while recording) reaches `ms`: that clock, or none when the events
    // stopped coming first.
    std::optional<std::uint64_t> wait_recorded(AppChild& app, std::uint64_t ms) {
        for (;;) {
            auto payload = payload_of(wait_event(app, "recording-state-changed", std::chrono::seconds(60)));
            if (payload.is_null()) return std::nullopt;
            if (text_member(payload, "phase") != "recording" || !payload["elapsed_ms"].is_number_unsigned()) continue;
            const auto elapsed = payload["elapsed_ms"].get<std::uint64_t>();
            if (elapsed >= ms) return elapsed;
        }
    }

private:
    void sync(const AppChild& app);
};

}  // namespace zolmi::test
