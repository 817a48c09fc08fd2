#include "support/bridge_transcript.hpp"

namespace zolmi::test {

nlohmann::json BridgeTranscript::call(AppChild& app, nlohmann::json message, std::chrono::seconds limit) {
    message["id"] = ++last_id;
    app.send(message);
    while (true) {
        auto line = app.next(limit);
        if (line.is_null()) return nullptr;
        if (line.contains("id") && line["id"] == last_id) return line;
        lines.push_back(std::move(line));
    }
}

int BridgeTranscript::send(AppChild& app, nlohmann::json message) {
    message["id"] = ++last_id;
    app.send(message);
    return last_id;
}

nlohmann::json BridgeTranscript::wait_answer(AppChild& app, int id, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t looked = 0;
    while (true) {
        for (; looked < lines.size(); ++looked) {
            if (lines[looked].contains("id") && lines[looked]["id"] == id) return lines[looked];
        }
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        auto line = app.next(std::chrono::seconds(5));
        if (!line.is_null()) lines.push_back(std::move(line));
    }
}

nlohmann::json BridgeTranscript::wait_event(AppChild& app, std::string_view name, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (seen < lines.size()) {
            const auto& event = lines[seen++];
            if (event.value("event", "") == name) return event;
        }
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        auto line = app.next(std::chrono::seconds(5));
        if (!line.is_null()) lines.push_back(std::move(line));
    }
}

}  // namespace zolmi::test
