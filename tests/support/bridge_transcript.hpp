#pragma once

// What a test read from one program over the bridge: every line that was not
// the answer it waited for, so events can be looked for in order later.
//
//     BridgeTranscript bridge;
//     auto answer = bridge.call(app, {{"cmd", "start_recording"}, {"window", "main"}, {"args", ...}});
//     auto tick = bridge.wait_event(app, "countdown-tick");

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_child.hpp"

namespace zolmi::test {

struct BridgeTranscript {
    int last_id = 0;
    std::vector<nlohmann::json> lines;  // event lines of the current launch, in order
    std::size_t seen = 0;                // lines already looked at by wait_event

    // Forgets the lines of an earlier launch (ids keep counting).
    void clear() {
        lines.clear();
        seen = 0;
    }
    // Sends `message` with the next id and reads up to its answer, keeping
    // every other line; null when the program says nothing more in time.
    nlohmann::json call(AppChild& app, nlohmann::json message,
                        std::chrono::seconds limit = std::chrono::seconds(60));
    // Sends `message` with the next id without waiting; the id is returned.
    int send(AppChild& app, nlohmann::json message);
    // The answer to request `id` (lines already read first), or null.
    nlohmann::json wait_answer(AppChild& app, int id, std::chrono::seconds limit = std::chrono::seconds(60));
    // The next event of that name (lines already read first), or null.
    nlohmann::json wait_event(AppChild& app, std::string_view name,
                              std::chrono::seconds limit = std::chrono::seconds(60));
};

}  // namespace zolmi::test
