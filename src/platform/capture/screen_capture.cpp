/*
 * Simulates screen capture: a host checks whether a session may start, then runs a thread that
 * reads one monitor of the desktop and hands each picture to a callback. A start copies the host's
 * configured answers under its mutex, rejects unsuitable settings with the matching failure text,
 * and records the session before its thread is spawned. The thread and the session object share
 * one state block holding the cancel token, the thread handle and the finished flag. The scenario
 * functions turn JSON into those configured answers and build a host from them, which has to
 * happen before the starts they are meant to affect.
 */
#include "platform/capture/screen_capture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/thread.hpp"
#include "core/timer.hpp"

namespace zolmi::platform::capture {
namespace {

// Read in both directions: kind to name for failure texts, and name to kind for scenarios. A kind
// without a row here prints as "Unknown" and cannot be named in a scenario.
constexpr std::array<std::pair<StartErrorKind, std::string_view>, 15> kKindNames{{
    {StartErrorKind::BorderSettingUnsupported, "BorderSettingUnsupported"},
    {StartErrorKind::CursorSettingUnsupported, "CursorSettingUnsupported"},
    {StartErrorKind::SecondaryWindowsSettingUnsupported, "SecondaryWindowsSettingUnsupported"},
    {StartErrorKind::UpdateIntervalSettingUnsupported, "UpdateIntervalSettingUnsupported"},
    {StartErrorKind::DirtyRegionSettingUnsupported, "DirtyRegionSettingUnsupported"},
    {StartErrorKind::Direct3DFeatureLevelTooLow, "Direct3DFeatureLevelTooLow"},
    {StartErrorKind::CaptureItemCreateFailed, "CaptureItemCreateFailed"},
    {StartErrorKind::RuntimeInitFailed, "RuntimeInitFailed"},
    {StartErrorKind::DispatcherQueueCreateFailed, "DispatcherQueueCreateFailed"},
    {StartErrorKind::DispatcherQueueHandlerFailed, "DispatcherQueueHandlerFailed"},
    {StartErrorKind::CaptureThreadJoinFailed, "CaptureThreadJoinFailed"},
    {StartErrorKind::CaptureAlreadyRunning, "CaptureAlreadyRunning"},
    {StartErrorKind::WindowFailure, "WindowFailure"},
    {StartErrorKind::Direct3DFailure, "Direct3DFailure"},
    {StartErrorKind::Unsupported, "Unsupported"},
}};

// Turns a configured answer into a query result: yes and no are both successes carrying a bool,
// while fails becomes an error naming the query. The return after the switch serves that last
// case.
core::Result<bool> answer(QueryAnswer a, std::string_view query) {
    switch (a) {
        case QueryAnswer::yes:
            return true;
        case QueryAnswer::no:
            return false;
        case QueryAnswer::fails:
            break;
    }
    return core::fail(fmt::format("{}: Class not registered (HRESULT(0x80040154))", query));
}

// A small arrow of black and white pixels drawn at the pointer when the
// session asks for the cursor.
void draw_cursor(std::vector<std::uint8_t>& packed, std::uint32_t width, std::uint32_t height, std::int32_t cx,
                 std::int32_t cy) {
    constexpr std::int32_t kSize = 12;
    for (std::int32_t row = 0; row < kSize; ++row) {
        // Row r covers columns 0 to r / 2 + 1, so the shape widens by one pixel every two rows:
        // row 0 has columns 0 and 1, row 4 has 0 to 3, row 11 has 0 to 6.
        for (std::int32_t col = 0; col <= row / 2 + 1 && col < kSize; ++col) {
            const std::int32_t x = cx + col;
            const std::int32_t y = cy + row;
            // The pointer may be near a border or on another monitor, which gives coordinates
            // outside the picture; those pixels are dropped one by one, so a partly visible arrow
            // is still drawn.
            if (x < 0 || y < 0 || x >= static_cast<std::int32_t>(width) || y >= static_cast<std::int32_t>(height)) {
                continue;
            }
            // The outline is black and the inside white, so the arrow shows on light and dark
            // content. In row 4, columns 0 and 3 are black, 1 and 2 white.
            const bool edge = col == 0 || col == row / 2 + 1 || row == kSize - 1;
            const std::uint8_t v = edge ? 0 : 255;
            // Assumes rows of exactly width * 4 bytes, so the cursor has to be drawn before any
            // row padding is added.
            std::uint8_t* p = &packed[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = v;
            p[1] = v;
            p[2] = v;
            p[3] = 255;
        }
    }
}

}  // namespace

// Declared ahead of its definition because kind_text below calls it.
std::string start_failure_text(const StartFailure& failure);

namespace {

// Builds the text for failures that start() finds itself, so they read the same as injected ones.
std::string kind_text(StartErrorKind kind, std::optional<std::uint32_t> hresult = std::nullopt) {
    StartFailure failure;
    failure.kind = kind;
    failure.hresult = hresult;
    return start_failure_text(failure);
}

}  // namespace

std::string_view start_error_kind_name(StartErrorKind kind) {
    for (const auto& [k, name] : kKindNames) {
        if (k == kind) return name;
    }
    return "Unknown";
}

// The match is exact and case-sensitive; "Unknown" is not accepted, since it has no row in the
// table.
std::optional<StartErrorKind> parse_start_error_kind(std::string_view name) {
    for (const auto& [k, n] : kKindNames) {
        if (n == name) return k;
    }
    return std::nullopt;
}

// Unsupported is handled first and ignores any code; only its wrapped flag changes the text. Other
// kinds print the bare name, or with a code, for example, CaptureItemCreateFailed(Error { code:
// HRESULT(0x80070057), message: "The operation failed." }).
std::string start_failure_text(const StartFailure& failure) {
    const std::string_view name = start_error_kind_name(failure.kind);
    if (failure.kind == StartErrorKind::Unsupported) {
        return failure.wrapped ? std::string("GraphicsCaptureApiError(Unsupported)") : std::string(name);
    }
    if (failure.hresult) {
        return fmt::format("{}(Error {{ code: HRESULT(0x{:08X}), message: \"The operation failed.\" }})", name,
                           *failure.hresult);
    }
    return std::string(name);
}

// ---- frames ---------------------------------------------------------------

Frame::Frame(std::uint32_t width, std::uint32_t height, std::size_t row_pitch, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), row_pitch_(row_pitch), pixels_(std::move(pixels)) {}

// Keeps a plausible size and an unpadded pitch but holds no pixels; the stored error makes map()
// fail before the empty buffer can be handed out.
Frame Frame::unreadable(std::uint32_t width, std::uint32_t height, std::string error) {
    Frame frame(width, height, static_cast<std::size_t>(width) * 4, {});
    frame.map_error_ = std::move(error);
    return frame;
}

// The result points into this frame's own buffer without copying, so it must not be used after the
// frame is destroyed. Rows are row_pitch_ bytes apart, which can be more than width * 4.
core::Result<MappedPixels> Frame::map() const {
    if (map_error_) return core::fail(*map_error_);
    return MappedPixels{pixels_.data(), pixels_.size(), row_pitch_};
}

// ---- host -----------------------------------------------------------------

CaptureHost::CaptureHost(desktop::Desktop& desktop, HostOptions options)
    : desktop_(desktop), options_(std::move(options)) {
    // The capture thread dereferences the clock without a check, so a null one is replaced here.
    if (options_.clock == nullptr) options_.clock = &core::Clock::system();
}

core::Result<bool> CaptureHost::is_api_contract_present() const {
    return answer(support().api_contract_8, "ApiInformation.IsApiContractPresent");
}
core::Result<bool> CaptureHost::is_session_supported() const {
    return answer(support().session_supported, "GraphicsCaptureSession.IsSupported");
}
core::Result<bool> CaptureHost::is_border_property_present() const {
    return answer(support().border_property, "ApiInformation.IsPropertyPresent");
}
core::Result<bool> CaptureHost::is_cursor_property_present() const {
    return answer(support().cursor_property, "ApiInformation.IsPropertyPresent");
}

// Affects later starts only; a running session keeps the values it copied when it started. The
// same goes for the failure, delay and delivery setters below.
void CaptureHost::set_support(const CaptureSupport& support) {
    std::lock_guard lock(mutex_);
    support_ = support;
}
CaptureSupport CaptureHost::support() const {
    std::lock_guard lock(mutex_);
    return support_;
}
void CaptureHost::set_start_failure(std::optional<StartFailure> failure) {
    std::lock_guard lock(mutex_);
    start_failure_ = failure;
}
void CaptureHost::set_refresh_rate(desktop::MonitorHandle monitor, std::uint32_t hz) {
    std::lock_guard lock(mutex_);
    // At least 1, because start() divides a second by this rate.
    refresh_hz_[monitor] = std::max<std::uint32_t>(hz, 1);
}
std::uint32_t CaptureHost::refresh_rate(desktop::MonitorHandle monitor) const {
    std::lock_guard lock(mutex_);
    auto it = refresh_hz_.find(monitor);
    // A monitor without a rate of its own uses the host's default, which is clamped here for the
    // same division.
    return it == refresh_hz_.end() ? std::max<std::uint32_t>(options_.default_refresh_hz, 1) : it->second;
}
void CaptureHost::set_first_frame_delay(std::chrono::nanoseconds delay) {
    std::lock_guard lock(mutex_);
    first_frame_delay_ = delay;
}
void CaptureHost::set_deliver_frames(bool deliver) {
    std::lock_guard lock(mutex_);
    deliver_frames_ = deliver;
}
// Returns a copy, so the caller can read it while capture threads go on updating the records.
std::vector<SessionRecord> CaptureHost::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}
// Called from the capture thread. The index stays valid because start() only appends records and
// none are removed.
void CaptureHost::record_frame(std::size_t index) {
    std::lock_guard lock(mutex_);
    ++sessions_[index].frames_delivered;
}
void CaptureHost::record_end(std::size_t index) {
    std::lock_guard lock(mutex_);
    sessions_[index].running = false;
}

// ---- sessions -------------------------------------------------------------

struct CaptureSession::Shared {
    core::CancelToken stop;
    // Guards the thread handle and the thread id. start() also holds it while spawning, to keep
    // the new thread waiting.
    std::mutex mutex;
    core::Task<void> thread;
    std::thread::id thread_id;
    std::atomic<bool> finished{false};
};

CaptureSession::CaptureSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

CaptureSession::~CaptureSession() { (void)stop(); }

// Cancels first, so the loop ends even when the join is refused. The handle is moved out under the
// lock and joined after it is released, because the thread itself takes this mutex when it begins.
// A repeated stop finds no valid handle and succeeds.
core::Status CaptureSession::stop() {
    shared_->stop.cancel();
    core::Task<void> thread;
    {
        std::lock_guard lock(shared_->mutex);
        // A frame or closed handler runs on the capture thread, and a thread joining itself would
        // never finish. The cancel request above still stands, so the loop ends once the handler
        // returns.
        if (shared_->thread_id == std::this_thread::get_id()) {
            return core::fail("CaptureThreadJoinFailed: a session cannot be joined from its own thread");
        }
        thread = std::move(shared_->thread);
    }
    if (thread.valid()) {
        auto joined = thread.join();
        if (!joined) return core::fail(joined.error());
    }
    return {};
}

bool CaptureSession::finished() const { return shared_->finished.load(); }

// Checks go from the injected failure to the system's support, then the settings, then the
// monitor, and the first one that fails decides the error text. The thread uses the host through a
// raw pointer, so the host must outlive the session's thread.
core::Result<std::unique_ptr<CaptureSession>> CaptureHost::start(const SessionSettings& settings,
                                                                  FrameHandler on_frame, ClosedHandler on_closed) {
    std::optional<StartFailure> failure;
    CaptureSupport support_now;
    std::chrono::nanoseconds first_delay{0};
    bool deliver = true;
    {
        // All four values are copied under one lock, so a setter running at the same time cannot
        // change them between the checks below.
        std::lock_guard lock(mutex_);
        failure = start_failure_;
        support_now = support_;
        first_delay = first_frame_delay_;
        deliver = deliver_frames_;
    }
    if (failure) return core::fail(start_failure_text(*failure));
    // Only a plain no rejects the start here; a query set to fail passes. The border and cursor
    // checks below are stricter and need a yes, but only when the setting asks for that feature.
    if (support_now.session_supported == QueryAnswer::no || support_now.api_contract_8 == QueryAnswer::no) {
        return core::fail(kind_text(StartErrorKind::Unsupported));
    }
    if (settings.border == BorderSetting::hidden && support_now.border_property != QueryAnswer::yes) {
        return core::fail(kind_text(StartErrorKind::BorderSettingUnsupported));
    }
    if (settings.cursor == CursorSetting::drawn && support_now.cursor_property != QueryAnswer::yes) {
        return core::fail(kind_text(StartErrorKind::CursorSettingUnsupported));
    }
    if (settings.pixel_format != kPixelFormatBgra8) {
        return core::fail(kind_text(StartErrorKind::Direct3DFailure, 0x80070057));
    }
    std::optional<desktop::Monitor> monitor = desktop_.monitor(settings.monitor);
    if (!monitor || monitor->bounds.empty()) {
        return core::fail(kind_text(StartErrorKind::CaptureItemCreateFailed, 0x80070057));
    }

    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = sessions_.size();
        // Starts rejected above leave no record. The index is taken under the same lock as the
        // append, so simultaneous starts get different records.
        sessions_.push_back({settings, 0, true});
    }
    // refresh_rate() locks mutex_ itself, so it can be called only after the block above has
    // released it.
    const std::uint32_t hz = refresh_rate(settings.monitor);
    // Integer division rounds down: 60 Hz gives 16,666,666 ns.
    const auto period = std::chrono::nanoseconds(1000000000LL / hz);

    auto shared = std::make_shared<CaptureSession::Shared>();
    // The thread must not run before its handle is stored, so stop() from
    // another thread always finds it.
    std::unique_lock start_lock(shared->mutex);
    auto body = [this, shared, settings, index, period, first_delay, deliver, on_frame = std::move(on_frame),
                 on_closed = std::move(on_closed)]() mutable {
        {
            // Blocks until start() has stored the handle and released the lock. From then on
            // stop() can recognise a call from this thread.
            std::lock_guard lock(shared->mutex);
            shared->thread_id = std::this_thread::get_id();
        }
        const core::Clock& clock = *options_.clock;
        const core::CancelToken& stop = shared->stop;
        bool closed_by_system = false;
        // The result is dropped because the loop condition checks the token before any frame is
        // read.
        if (first_delay > std::chrono::nanoseconds::zero()) (void)core::sleep_for(first_delay, stop, clock);
        core::Interval ticks(period, core::Interval::FirstTick::at_once, clock);
        std::vector<std::uint8_t> pitched;
        while (!stop.is_cancelled()) {
            // Under refresh pacing a failed tick ends the session; under other pacing the next
            // frame is read as soon as the handler returns.
            if (options_.pacing == Pacing::refresh && !ticks.tick(stop)) break;
            if (!deliver) {
                stop.wait();  // a system that never sends a frame
                break;
            }
            // Looked up again for each frame, so a moved or resized monitor gives frames with its
            // new bounds, and a removed one ends the session.
            std::optional<desktop::Monitor> monitor = desktop_.monitor(settings.monitor);
            if (!monitor) {
                closed_by_system = true;  // the display went away
                break;
            }
            auto bitmap = desktop_.read_screen(monitor->bounds);
            // A failed read skips this turn: the handler is not called and no frame is counted.
            if (!bitmap) continue;
            if (settings.cursor == CursorSetting::drawn) {
                if (auto cursor = desktop_.cursor_position()) {
                    // Converts desktop coordinates to picture coordinates: on a monitor starting
                    // at x = 1920, a pointer at x = 2000 is drawn at column 80.
                    draw_cursor(bitmap->bgra, bitmap->width, bitmap->height, cursor->x - monitor->bounds.x,
                                cursor->y - monitor->bounds.y);
                }
            }
            const std::size_t row = static_cast<std::size_t>(bitmap->width) * 4;
            // With a width of 1920 and 256 padding bytes, a row is 7680 bytes and the pitch 7936,
            // so row 2 starts at byte 15872.
            const std::size_t pitch = row + options_.row_padding_bytes;
            if (pitch == row) {
                pitched = std::move(bitmap->bgra);
            } else {
                // Zero-filled first, so the padding after each copied row holds zeros.
                pitched.assign(pitch * bitmap->height, 0);
                for (std::uint32_t y = 0; y < bitmap->height; ++y) {
                    std::memcpy(&pitched[y * pitch], &bitmap->bgra[y * row], row);
                }
            }
            Frame frame(bitmap->width, bitmap->height, pitch, std::move(pitched));
            // Counted before the handler runs, so a handler that reads sessions() sees its own
            // frame included. The host's mutex is free again by then.
            record_frame(index);
            const HandlerAnswer verdict = on_frame(frame);
            // The vector was moved into the frame; clearing it puts it back into a known, empty
            // state for the next turn.
            pitched.clear();
            if (verdict == HandlerAnswer::stop) break;
        }
        // The record is closed before the finished flag is set, so whoever sees finished() return
        // true also finds the record no longer running.
        record_end(index);
        shared->finished = true;
        // Runs only when the monitor disappeared, not after a stop request or a handler's stop
        // answer. It comes last, so the callback already sees the session as finished.
        if (closed_by_system && on_closed) on_closed();
    };
    auto thread = core::spawn_thread({.name = "zolmi-capture"}, std::move(body));
    if (!thread) {
        start_lock.unlock();
        // The record was appended as running before the spawn, so it has to be closed when no
        // thread exists to do it.
        record_end(index);
        return core::fail(kind_text(StartErrorKind::RuntimeInitFailed, 0x8007000E));
    }
    shared->thread = std::move(*thread);
    // Lets the waiting thread body go on, now that its handle is in place.
    start_lock.unlock();
    return std::unique_ptr<CaptureSession>(new CaptureSession(std::move(shared)));
}

// ---- scenario -------------------------------------------------------------

namespace {

// Throws on an unknown word, and the JSON library throws on a value that is not a string;
// parse_capture_scenario turns both into a failed result.
QueryAnswer parse_answer(const nlohmann::json& j) {
    const std::string text = j.get<std::string>();
    if (text == "yes") return QueryAnswer::yes;
    if (text == "no") return QueryAnswer::no;
    if (text == "fails") return QueryAnswer::fails;
    throw std::invalid_argument("support answers are \"yes\", \"no\" or \"fails\": " + text);
}

}  // namespace

// A document without a "capture" entry succeeds with the defaults, and absent keys inside it keep
// theirs. Malformed JSON, wrong types and unknown names fail the whole parse, so no half-read
// scenario is returned.
core::Result<CaptureScenario> parse_capture_scenario(std::string_view json_text) {
    CaptureScenario scenario;
    try {
        const auto document = nlohmann::json::parse(json_text);
        if (!document.is_object() || !document.contains("capture")) return scenario;
        const auto& c = document.at("capture");
        if (c.contains("support")) {
            const auto& s = c.at("support");
            if (s.contains("api_contract")) scenario.support.api_contract_8 = parse_answer(s.at("api_contract"));
            if (s.contains("session")) scenario.support.session_supported = parse_answer(s.at("session"));
            if (s.contains("border")) scenario.support.border_property = parse_answer(s.at("border"));
            if (s.contains("cursor")) scenario.support.cursor_property = parse_answer(s.at("cursor"));
        }
        if (c.contains("start_failure")) {
            const auto& f = c.at("start_failure");
            // The kind is required once "start_failure" is present; at() throws when it is
            // missing.
            const std::string name = f.at("kind").get<std::string>();
            auto kind = parse_start_error_kind(name);
            if (!kind) throw std::invalid_argument("unknown capture start failure kind: " + name);
            StartFailure failure;
            failure.kind = *kind;
            if (f.contains("hresult")) {
                const std::string code = f.at("hresult").get<std::string>();
                // Read as hexadecimal text with or without the 0x prefix: "0x80070057" and
                // "80070057" give the same code. Text without leading hex digits throws.
                failure.hresult = static_cast<std::uint32_t>(std::stoul(code, nullptr, 16));
            }
            failure.wrapped = f.value("wrapped", false);
            scenario.start_failure = failure;
        }
        // 60 when absent, and 0 is raised to 1.
        scenario.refresh_hz = std::max<std::uint32_t>(c.value("refresh_hz", 60u), 1);
        scenario.row_padding_bytes = c.value("row_padding", std::size_t{0});
        scenario.first_frame_delay = std::chrono::milliseconds(c.value("first_frame_delay_ms", 0));
        scenario.deliver_frames = c.value("deliver_frames", true);
    } catch (const std::exception& e) {
        return core::fail(fmt::format("capture scenario: {}", e.what()));
    }
    return scenario;
}

core::Result<CaptureScenario> load_capture_scenario(const std::filesystem::path& path) {
    // Binary mode hands the bytes to the parser without line-end translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail(fmt::format("capture scenario: cannot open {}", path.string()));
    std::stringstream text;
    text << in.rdbuf();
    return parse_capture_scenario(text.str());
}

// The host keeps a pointer to the clock, so the clock must outlive it. The scenario's rate becomes
// the default for monitors that get none through set_refresh_rate().
std::unique_ptr<CaptureHost> make_capture_host(desktop::Desktop& desktop, const CaptureScenario& scenario,
                                               const core::Clock& clock) {
    HostOptions options;
    options.clock = &clock;
    options.row_padding_bytes = scenario.row_padding_bytes;
    options.default_refresh_hz = scenario.refresh_hz;
    auto host = std::make_unique<CaptureHost>(desktop, options);
    host->set_support(scenario.support);
    host->set_start_failure(scenario.start_failure);
    host->set_first_frame_delay(scenario.first_frame_delay);
    host->set_deliver_frames(scenario.deliver_frames);
    return host;
}

}  // namespace zolmi::platform::capture
