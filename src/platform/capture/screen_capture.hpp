#pragma once

// The screen-capture system of the simulated desktop, in place of Windows
// Graphics Capture over Direct3D 11.
//
// A `CaptureHost` plays the system: it answers the support queries, starts
// capture sessions on monitors of the desktop and can be told to fail. Each
// session runs on a thread of its own and calls the frame handler for every
// frame it delivers: BGRA pixels read from the desktop's framebuffer, rows of
// `row_pitch` bytes (the host may pad rows beyond width x 4, as graphics
// drivers do). Frames come at the monitor's refresh rate on the host's clock,
// or, unpaced, one right after the other as fast as the handler takes them.
//
//     platform::capture::CaptureHost host(desktop);
//     auto session = host.start(settings, [&](const Frame& frame) { ...; return HandlerAnswer::carry_on; },
//                               [] { /* closed */ });
//     ...
//     session->stop();  // ends the thread and waits for it
//
// Start failures are errors whose text names the failure kind ("CaptureItemCreateFailed",
// "Direct3DFailure(HRESULT(0x887A0005) ...)", "Unsupported") the way the
// capture layer of the real system shows them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::platform::capture {

// How the capture layer reports a failed start; the names are part of the
// error text.
enum class StartErrorKind {
    BorderSettingUnsupported,
    CursorSettingUnsupported,
    SecondaryWindowsSettingUnsupported,
    UpdateIntervalSettingUnsupported,
    DirtyRegionSettingUnsupported,
    Direct3DFeatureLevelTooLow,
    CaptureItemCreateFailed,
    RuntimeInitFailed,
    DispatcherQueueCreateFailed,
    DispatcherQueueHandlerFailed,
    CaptureThreadJoinFailed,
    CaptureAlreadyRunning,
    WindowFailure,
    Direct3DFailure,
    Unsupported,  // the system has no screen capture at all
};

std::string_view start_error_kind_name(StartErrorKind kind);
std::optional<StartErrorKind> parse_start_error_kind(std::string_view name);

// A failed start as the host will report it.
struct StartFailure {
    StartErrorKind kind = StartErrorKind::Direct3DFailure;
    // A system error code shown as "HRESULT(0x........)" when present.
    std::optional<std::uint32_t> hresult;
    // With `wrapped`, an "Unsupported" kind is shown inside another kind's
    // text, as "...(Unsupported)".
    bool wrapped = false;
};

// The error text of a failed start.
std::string start_failure_text(const StartFailure& failure);

// One answer of a support query: yes, no, or the query itself failing.
enum class QueryAnswer { yes, no, fails };

// What the system supports.
struct CaptureSupport {
    QueryAnswer api_contract_8 = QueryAnswer::yes;       // UniversalApiContract v8
    QueryAnswer session_supported = QueryAnswer::yes;    // GraphicsCaptureSession.IsSupported
    QueryAnswer border_property = QueryAnswer::yes;      // IsBorderRequired present
    QueryAnswer cursor_property = QueryAnswer::yes;      // IsCursorCaptureEnabled present
};

enum class CursorSetting { system_default, drawn };
enum class BorderSetting { system_default, hidden };

// DXGI_FORMAT_B8G8R8A8_UNORM.
inline constexpr std::uint32_t kPixelFormatBgra8 = 87;

struct SessionSettings {
    desktop::MonitorHandle monitor = 0;
    CursorSetting cursor = CursorSetting::system_default;
    BorderSetting border = BorderSetting::system_default;
    std::uint32_t pixel_format = kPixelFormatBgra8;
};

// The pixels of a frame as mapping its texture gives them: `rows` x
// `row_pitch` bytes (fewer when the system hands a short buffer).
struct MappedPixels {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t row_pitch = 0;
};

// One delivered frame. Mapping may fail (the texture could not be copied or
// mapped); a frame can also be built by hand for tests of a handler.
class Frame {
public:
    Frame(std::uint32_t width, std::uint32_t height, std::size_t row_pitch, std::vector<std::uint8_t> pixels);
    // A frame whose mapping fails with `error`.
    static Frame unreadable(std::uint32_t width, std::uint32_t height, std::string error);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    core::Result<MappedPixels> map() const;

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::size_t row_pitch_ = 0;
    std::vector<std::uint8_t> pixels_;
    std::optional<std::string> map_error_;
};

// What the frame handler tells the session after a frame.
enum class HandlerAnswer { carry_on, stop };

using FrameHandler = std::function<HandlerAnswer(const Frame&)>;
using ClosedHandler = std::function<void()>;

enum class Pacing {
    refresh,  // one frame per refresh period of the monitor, on the host's clock
    unpaced,  // the next frame as soon as the handler returned
};

struct HostOptions {
    const core::Clock* clock = &core::Clock::system();
    Pacing pacing = Pacing::refresh;
    // Extra bytes at the end of every row (row pitch = width x 4 + padding).
    std::size_t row_padding_bytes = 0;
    // Refresh rate of monitors not listed in `refresh_hz`.
    std::uint32_t default_refresh_hz = 60;
};

// What a session was started with, for tests and diagnostics.
struct SessionRecord {
    SessionSettings settings;
    std::uint64_t frames_delivered = 0;
    bool running = false;
};

class CaptureSession;

// The host must outlive the sessions it starts.
class CaptureHost {
public:
    explicit CaptureHost(desktop::Desktop& desktop, HostOptions options = {});
    CaptureHost(const CaptureHost&) = delete;
    CaptureHost& operator=(const CaptureHost&) = delete;

    // Support queries (the answers of `support()`).
    core::Result<bool> is_api_contract_present() const;
    core::Result<bool> is_session_supported() const;
    core::Result<bool> is_border_property_present() const;
    core::Result<bool> is_cursor_property_present() const;

    // Starts a session on its own thread. Fails with the injected start
    // failure, with "Unsupported" when the system lacks capture, with the
    // kind of a setting the system lacks, or with CaptureItemCreateFailed
    // for a monitor that does not exist.
    core::Result<std::unique_ptr<CaptureSession>> start(const SessionSettings& settings, FrameHandler on_frame,
                                                        ClosedHandler on_closed);

    void set_support(const CaptureSupport& support);
    CaptureSupport support() const;
    // Every later start fails this way (none: starts succeed again).
    void set_start_failure(std::optional<StartFailure> failure);
    void set_refresh_rate(desktop::MonitorHandle monitor, std::uint32_t hz);
    std::uint32_t refresh_rate(desktop::MonitorHandle monitor) const;
    // The first frame of later sessions comes this long after the start.
    void set_first_frame_delay(std::chrono::nanoseconds delay);
    // Later sessions deliver no frame at all.
    void set_deliver_frames(bool deliver);

    // Sessions started so far, oldest first.
    std::vector<SessionRecord> sessions() const;

    desktop::Desktop& desktop() const { return desktop_; }
    const core::Clock& clock() const { return *options_.clock; }
    const HostOptions& options() const { return options_; }

private:
    friend class CaptureSession;
    void record_frame(std::size_t index);
    void record_end(std::size_t index);

    desktop::Desktop& desktop_;
    HostOptions options_;
    mutable std::mutex mutex_;
    CaptureSupport support_;
    std::optional<StartFailure> start_failure_;
    std::map<desktop::MonitorHandle, std::uint32_t> refresh_hz_;
    std::chrono::nanoseconds first_frame_delay_{0};
    bool deliver_frames_ = true;
    std::vector<SessionRecord> sessions_;
};

// A running session. Stopping ends its thread and waits for it; the
// destructor stops it too. A handler that answers `stop` ends the session
// from inside (the thread ends after the handler returns).
class CaptureSession {
public:
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Fails when the session's thread cannot be joined (stop from the
    // session's own thread).
    core::Status stop();
    bool finished() const;

private:
    friend class CaptureHost;
    struct Shared;
    explicit CaptureSession(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// The capture part of a scenario file: the member "capture" of the same JSON
// document the desktop is read from. Format (every member optional):
//
//   "capture": {
//     "support": {"api_contract": "yes", "session": "yes", "border": "no", "cursor": "fails"},
//     "start_failure": {"kind": "Direct3DFailure", "hresult": "0x887A0005", "wrapped": false},
//     "refresh_hz": 60,
//     "row_padding": 64,
//     "first_frame_delay_ms": 0,
//     "deliver_frames": true
//   }
struct CaptureScenario {
    CaptureSupport support;
    std::optional<StartFailure> start_failure;
    std::uint32_t refresh_hz = 60;
    std::size_t row_padding_bytes = 0;
    std::chrono::milliseconds first_frame_delay{0};
    bool deliver_frames = true;
};

core::Result<CaptureScenario> parse_capture_scenario(std::string_view json_text);
core::Result<CaptureScenario> load_capture_scenario(const std::filesystem::path& path);
// A host set up as the scenario says.
std::unique_ptr<CaptureHost> make_capture_host(desktop::Desktop& desktop, const CaptureScenario& scenario,
                                               const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::platform::capture
