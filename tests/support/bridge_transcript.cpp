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

nlohmann::json BridgeTranscript::answer(AppChild& app, int id, std::chrono::seconds limit) {
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (it->contains("id") && (*it)["id"] == id) {
            auto found = std::move(*it);
            const auto index = static_cast<std::size_t>(it - lines.begin());
            lines.erase(it);
            if (seen > index) --seen;
            return found;
        }
    }
    while (true) {
        auto line = app.next(limit);
        if (line.is_null()) return nullptr;
        if (line.contains("id") && line["id"] == id) return line;
        lines.push_back(std::move(line));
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
