/*
 * The blocking calls leave the waiting to AppChild, then copy the event lines that have arrived
 * into `lines`, so the transcript is current when they return. `send` copies nothing; its events
 * show up after the next blocking call.
 */
#include "support/bridge_transcript.hpp"

namespace zolmi::test {

void BridgeTranscript::sync(const AppChild& app) {
    const auto& events = app.events();
    // `synced` survives between calls, so no line is copied twice. It indexes one launch's events:
    // without clear() before the next launch, that launch's first lines would be skipped.
    for (; synced < events.size(); ++synced) lines.push_back(events[synced]);
}

nlohmann::json BridgeTranscript::call(AppChild& app, nlohmann::json message, std::chrono::seconds limit) {
    message["id"] = ++last_id;
    app.send(message);
    auto answer = app.answer(last_id, limit);
    sync(app);
    return answer;
}

int BridgeTranscript::send(AppChild& app, nlohmann::json message) {
    message["id"] = ++last_id;
    app.send(message);
    return last_id;
}

nlohmann::json BridgeTranscript::answer(AppChild& app, int id, std::chrono::seconds limit) {
    auto found = app.answer(id, limit);
    sync(app);
    return found;
}

nlohmann::json BridgeTranscript::wait_event(AppChild& app, std::string_view name, std::chrono::seconds limit) {
    auto event = app.wait_event(name, limit);
    sync(app);
    return event;
}

}  // namespace zolmi::test
