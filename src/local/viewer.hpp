#pragma once

// The viewer window of a local recording ("viewer-<id>") and the payload it
// shows, read afresh from the recording's folder on each call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "local/local_store.hpp"

namespace zolmi::local {

struct ViewerSegment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string text;
};

struct ViewerFrame {
    std::uint64_t timestamp_ms = 0;
    std::uint64_t frame_time_ms = 0;
    std::string reason;
    std::string path;
};

struct LocalRecordingView {
    std::string id;
    std::string directory;
    std::string video_path;
    std::string arec_path;
    std::uint64_t duration_ms = 0;
    std::uint64_t recorded_at_ms = 0;
    std::string stage;
    std::string message;
    std::vector<ViewerSegment> segments;
    std::vector<ViewerFrame> frames;
    std::uint64_t click_count = 0;
};

// camelCase keys in declaration order.
core::json::OrderedValue to_json(const LocalRecordingView& view);

// A viewer read's view and answer hold tens of MB until the answer is
// written: reads take turns, a few at a time, so that many side by side
// end one after another instead of outgrowing a small machine's memory
// together. A read waits a bounded time for its turn and then goes on
// without one. Held until the answer is written.
class ViewerReadTurn {
public:
    ViewerReadTurn();
    ViewerReadTurn(const ViewerReadTurn&) = delete;
    ViewerReadTurn& operator=(const ViewerReadTurn&) = delete;
    ~ViewerReadTurn();

private:
    bool held_ = false;
};

// Fails with "Invalid local recording id" or "Recording not found on this PC",
// and with "read <file>: document too large: out of memory" when a document
// could not be read for want of memory (never a view without it).
core::Result<LocalRecordingView> load_local_recording(const fw::AppHandle& app, std::string_view id);
// The payload as the folder of the store holds it (the stage as written).
core::Result<LocalRecordingView> read_local_recording_view(const std::filesystem::path& folder, std::string_view id);

// Opens (or brings forward) the recording's viewer window.
core::Status open_local_viewer_window(const fw::AppHandle& app, std::string_view id, bool automatic);

// The background job that opens the viewer after processing; failures logged.
void auto_open_local_viewer(const fw::AppHandle& app, const std::string& id);

}  // namespace zolmi::local
