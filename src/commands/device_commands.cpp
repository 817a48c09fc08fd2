/*
 * Lists microphones and cameras, measures a microphone's level for a little over a second, and
 * opens the Windows privacy pages. Device work is sent to the blocking pool and joined, so its
 * result has two layers: the outer one tells whether the job ran, the inner one whether the device
 * work succeeded. Camera enumeration brings up COM, then Media Foundation, and two guards take
 * them down in reverse on every return.
 */
#include "commands/device_commands.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "capture/audio_capture.hpp"
#include "capture/audio_devices.hpp"
#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/desktop_commands.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "recording/audio_lanes.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::commands {
namespace {

namespace mf = platform::camera;
constexpr std::string_view kTarget = "zolmi_desktop_lib::commands";

core::Result<std::string> read_webcam_attribute(const mf::Activation& device, mf::DeviceAttribute attribute) {
    auto text = device.get_allocated_string(attribute);
    if (!text) return core::fail("failed to read webcam attribute: " + text.error().to_string());
    // An attribute without a value becomes an empty text, so a camera that has no friendly name is
    // still listed. Text that is not valid UTF-16 is an error instead.
    if (!*text) return std::string();
    auto utf8 = mf::utf16_to_utf8(**text);
    if (!utf8) return core::fail("invalid UTF-16 webcam attribute: " + utf8.error().to_string());
    return utf8;
}

}  // namespace

core::Result<std::vector<recording::WebcamDeviceDto>> enumerate_webcam_devices(mf::MediaFoundation& media) {
    bool uninitialise = true;
    if (auto com = media.co_initialize_multithreaded(); !com) {
        const auto code = mf::hresult_of(com.error());
        if (code != mf::kRpcEChangedMode) {
            // An error that carries no HRESULT is reported as E_FAIL.
            return core::fail("failed to initialize COM: " + mf::hresult_text(code.value_or(mf::kEFail)));
        }
        // RPC_E_CHANGED_MODE means this thread already runs COM in another apartment mode. COM is
        // usable, but this call took no reference, so releasing one would unbalance the reference
        // of whoever set it up.
        uninitialise = false;
    }
    // Declared before MfGuard and therefore destroyed after it: Media Foundation shuts down while
    // COM is still up.
    struct ComGuard {
        mf::MediaFoundation& media;
        bool active;
        ~ComGuard() {
            if (active) media.co_uninitialize();
        }
    } com_guard{media, uninitialise};
    if (auto started = media.startup(mf::kMfVersion, mf::kMfStartupLite); !started) {
        return core::fail("Media Foundation startup failed: " + started.error().to_string());
    }
    // Built only once startup has succeeded, so a failed startup is not paired with a shutdown.
    struct MfGuard {
        mf::MediaFoundation& media;
        ~MfGuard() { (void)media.shutdown(); }
    } mf_guard{media};
    // The 2 is the store's initial capacity, not a limit; one attribute is set below.
    auto attributes = media.create_attributes(2);
    if (!attributes) return core::fail("MFCreateAttributes failed: " + attributes.error().to_string());
    if (!*attributes) return core::fail("Media Foundation returned no attributes object");
    // MFEnumDeviceSources needs the source type to know which devices to list; this value selects
    // video capture.
    if (auto set = media.set_attribute(**attributes, "MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE", mf::kSourceTypeVidcap);
        !set) {
        return core::fail("failed to configure video capture enumeration: " + set.error().to_string());
    }
    auto devices = media.enum_device_sources(**attributes);
    if (!devices) return core::fail("MFEnumDeviceSources failed: " + devices.error().to_string());
    std::vector<recording::WebcamDeviceDto> out;
    for (const auto& device : *devices) {
        // An empty slot is skipped, whereas an attribute that cannot be read below fails the whole
        // listing.
        if (!device) continue;
        auto name = read_webcam_attribute(*device, mf::DeviceAttribute::FriendlyName);
        if (!name) return core::fail(std::move(name.error()));
        auto id = read_webcam_attribute(*device, mf::DeviceAttribute::SymbolicLink);
        if (!id) return core::fail(std::move(id.error()));
        // The id goes first here although the name is read first.
        out.push_back({std::move(*id), std::move(*name)});
    }
    return out;
}

// Shares its names with the permission commands: "camera" opens the webcam page, while an unknown
// name such as "display" ends at the same general page as no pane at all.
std::string privacy_settings_uri(const std::optional<std::string>& pane) {
    if (!pane) return "ms-settings:privacy";
    switch (parse_permission_kind(*pane)) {
        case PermissionKind::Camera: return "ms-settings:privacy-webcam";
        case PermissionKind::Microphone: return "ms-settings:privacy-microphone";
        case PermissionKind::Other: break;
    }
    return "ms-settings:privacy";
}

void list_audio_input_devices_task(fw::AppHandle /*app*/, fw::Responder answer) {
    auto listed = core::spawn_blocking([] { return capture::list_input_devices(); }).join();
    if (!listed) return reject_text(answer, "join audio device enumeration: " + listed.error().to_string());
    // The device error goes out with its chain; the failed join above has its own prefix, so the
    // two can be told apart.
    if (!*listed) return reject_chain(answer, listed->error());
    std::vector<recording::AudioInputDeviceDto> devices;
    // The name is passed twice: check_microphone_input_task hands its `deviceId` to
    // start_mic_capture, the same value that names a device here.
    for (const auto& device : **listed) devices.push_back({device.name, device.name, device.is_default});
    answer_value(answer, devices);
}

void check_microphone_input_task(fw::Invoke call) {
    fw::AppHandle app = injected_app(call);
    auto device = read_optional_arg(call, "deviceId", args::text());
    if (!device) return reject(call, device.error());
    auto started = core::spawn_blocking([name = *device] { return capture::start_mic_capture(name); }).join();
    if (!started) return reject_text(call.responder(), "join mic check startup: " + started.error().to_string());
    if (!*started) return reject_chain(call.responder(), started->error());
    capture::MicCapture capture = std::move(**started);

    using Clock = std::chrono::steady_clock;
    // 1.2 seconds in all, on the steady clock, so a change of the system time cannot stretch or
    // cut the check.
    const auto deadline = Clock::now() + std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);
    // Set 100 ms back, more than the 50 ms spacing below, so the first chunk is reported at once.
    auto last_event = Clock::now() - std::chrono::milliseconds(100);
    float peak = 0.0f;
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Waits only for the time left: after a chunk at 0.9 s the next wait is at most 0.3 s, so
        // a silent stream cannot hold the loop past the deadline.
        auto chunk = capture.chunks.recv_for(deadline - now);
        if (!chunk) break;  // the deadline passed or the stream ended
        const float level = recording::peak_to_meter_level(chunk->samples);
        // The peak covers every chunk with a numeric level, including those that fall between two
        // events and are not sent.
        if (!std::isnan(level)) peak = std::max(peak, level);
        // Spaces the events at least 50 ms apart: with a chunk every 10 ms, about one in five is
        // sent, carrying its own level and not the peak so far.
        if (Clock::now() - last_event >= std::chrono::milliseconds(50)) {
            (void)app.emit("mic-check-level", level);
            last_event = Clock::now();
        }
    }
    // Copied now because the capture is moved into the stop job and the answer still needs the
    // name.
    const std::string device_name = capture.device_name;
    // Joined before answering, so the caller gets the result only after the stop call has
    // returned.
    auto stopped = core::spawn_blocking([capture = std::move(capture)]() mutable {
                       capture::stop_mic_capture(std::move(capture));
                   }).join();
    if (!stopped) return reject_text(call.responder(), "join mic check stop: " + stopped.error().to_string());
    // The last field turns true from a peak of 0.08 upwards: 0.08f passes, 0.05 does not. With no
    // chunk received the peak stays 0 and the field is false.
    answer_value(call, recording::MicCheckResultDto{device_name, peak, peak >= 0.08f});
}

void list_webcam_devices_task(fw::AppHandle /*app*/, fw::Responder answer) {
    auto listed = core::spawn_blocking([]() -> core::Result<std::vector<recording::WebcamDeviceDto>> {
                      auto media = mf::system_media_foundation();
                      // Without Media Foundation the answer is an empty list rather than an error,
                      // the same as on a PC without cameras.
                      if (!media) return std::vector<recording::WebcamDeviceDto>();
                      return enumerate_webcam_devices(*media);
                  }).join();
    if (!listed) return reject_text(answer, "webcam device listing task failed: " + listed.error().to_string());
    if (!*listed) return reject(answer, listed->error());
    answer_value(answer, **listed);
}

// Asks nothing of the system or the user; the null goes out at once.
void request_camera_permission_task(fw::AppHandle /*app*/, fw::Responder answer) { answer_null(answer); }

void open_privacy_settings_task(fw::Invoke call) {
    auto pane = read_optional_arg(call, "pane", args::text());
    if (!pane) return reject(call, pane.error());
    const std::string uri = privacy_settings_uri(*pane);
    auto opened = open_settings_page(call.app(), uri);
    // Logging does not replace the answer: the same result still goes to the caller below.
    if (!opened) core::log::warn(kTarget, "open settings failed", {{"error", opened.error().chain()}});
    answer(call, opened);
}

}  // namespace zolmi::commands
