#pragma once

// The audio host: the stand-in for the system's sound-device layer. It lists
// capture and render endpoints in the host's order, names the default input
// and output, tells each device's supported input configuration ranges, and
// builds input streams (on a render endpoint: loopback capture of what it
// plays). A running stream calls its data callback with every buffer on a
// thread of its own and its error callback when the device fails.
//
// The devices play deterministic signals (signal.hpp). Buffers are paced by a
// core::Clock: the system clock gives real time (or a multiple of it), a
// manual clock in tests gives one buffer per advance of the buffer period.
// Failures are injectable per device and for the enumeration.
//
//     auto host = audio::AudioHost::create(audio::HostSpec::builtin());
//     auto mic = host->default_input_device();
//     auto stream = mic->build_input_stream({2, 48000}, audio::SampleFormat::F32, on_data, on_error);
//     stream->play();
//
// Thread safety: every member is safe from any thread. The host's lock is
// never held while a callback runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/audio/signal.hpp"

namespace zolmi::platform::desktop {
class Desktop;
}

namespace zolmi::platform::audio {

// A contiguous range of rates a device accepts for one channel count and
// sample format.
struct ConfigRange {
    std::uint16_t channels = 2;
    std::uint32_t min_sample_rate = 48000;
    std::uint32_t max_sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;

    bool operator==(const ConfigRange&) const = default;
};

// One concrete configuration (a render endpoint's mix format).
struct StreamFormat {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;

    bool operator==(const StreamFormat&) const = default;
};

// The configuration a stream is built with; the buffer size is the host's.
struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
};

// One device buffer: interleaved samples in the stream's format.
struct InputBuffer {
    SampleFormat format = SampleFormat::F32;
    std::span<const std::byte> bytes;
    // When the buffer's first sample was recorded, on the host's clock.
    core::Instant recorded_at{};
    // Samples recorded before this buffer were lost (the device's backlog
    // overflowed): its stamp is right, but it does not follow the previous one.
    bool discontinuity = false;

    std::size_t samples() const { return bytes.size() / sample_format_bytes(format); }
};

enum class StreamErrorKind {
    device_not_available,  // the device went away (unplugged, disabled)
    backend,               // any other failure of a running stream
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::backend;
    std::string message;
};

// The text a vanished device reports.
inline constexpr std::string_view kDeviceNotAvailableText =
    "The requested device is no longer available. For example, it has been unplugged.";

using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// A simulated endpoint as the host starts with it.
struct DeviceSpec {
    std::string id;
    std::optional<std::string> name;  // none: reading the name fails
    bool input = true;                // false: a render endpoint (loopback only)
    std::vector<ConfigRange> input_configs = {ConfigRange{}};  // input endpoints
    StreamFormat output_format;       // render endpoints: the mix format
    Signal signal;
    std::uint32_t buffer_ms = 10;     // the host's default buffer length
    // How much recorded sound the device keeps for a stream that is late to
    // take it; older sound is overwritten.
    std::uint32_t backlog_ms = 2000;

    // Injected failures; the text is the error a call fails with.
    std::optional<std::string> fail_configs;         // supported_input_configs
    std::optional<std::string> fail_output_config;   // default_output_config
    std::optional<std::string> fail_build;           // build_input_stream
    std::optional<std::string> fail_play;            // Stream::play
};

struct HostSpec {
    std::vector<DeviceSpec> devices;  // the host's order
    std::optional<std::string> default_input;   // device id
    std::optional<std::string> default_output;  // device id

    // A microphone playing speech-like bursts and speakers playing a tone,
    // both 48 kHz stereo f32 and both the defaults.
    static HostSpec builtin();
    // The desktop scenario's microphones and speakers (default flags kept);
    // the built-in pair when the scenario lists neither.
    static HostSpec from_desktop(const desktop::Desktop& desktop);
};

// How buffers are timed.
struct Pacing {
    const core::Clock* clock = &core::Clock::system();
    // Real time divided by this: 2 plays twice as fast as real time.
    double speed = 1.0;
};

class Stream;
struct HostState;

// A handle to one endpoint; stays valid (and reports failures) after the
// endpoint is removed.
class Device {
public:
    const std::string& id() const { return id_; }
    core::Result<std::string> name() const;
    bool supports_input() const;
    core::Result<std::vector<ConfigRange>> supported_input_configs() const;
    core::Result<StreamFormat> default_output_config() const;
    // On an input endpoint: the configuration must lie in one of its ranges.
    // On a render endpoint: a loopback stream in its mix format.
    core::Result<Stream> build_input_stream(const StreamConfig& config, SampleFormat format, DataCallback on_data,
                                            ErrorCallback on_error) const;

private:
    friend class AudioHost;
    Device(std::shared_ptr<HostState> host, std::string id) : host_(std::move(host)), id_(std::move(id)) {}
    std::shared_ptr<HostState> host_;
    std::string id_;
};

// A built stream; play() starts delivering. Dropping it stops the stream,
// waits for its thread and releases both callbacks.
class Stream {
public:
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    core::Status play();
    // Delivers at once every buffer recorded before `until` that the stream
    // has not delivered yet (held or late ones too, within the backlog), as
    // a capture thread reads what the device holds before it stops; then
    // releases the stream.
    void stop_after(core::Instant until);

    struct State;

private:
    friend class Device;
    explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
};

class AudioHost {
public:
    static std::shared_ptr<AudioHost> create(HostSpec spec, Pacing pacing = {});
    ~AudioHost();

    // The library's short name, used in log texts.
    static constexpr std::string_view short_name() { return "audio"; }

    std::optional<Device> default_input_device() const;
    std::optional<Device> default_output_device() const;
    // Every endpoint the host lists, in its order (render endpoints report no
    // input support).
    core::Result<std::vector<Device>> input_devices() const;

    const core::Clock& clock() const;

    // ---- for tests and the scenario -------------------------------------
    void fail_enumeration(std::optional<std::string> message);
    void set_default_input(std::optional<std::string> id);
    void set_default_output(std::optional<std::string> id);
    void add_device(DeviceSpec device);
    // Unplugs the device: each of its running streams reports "device no
    // longer available" once and delivers nothing more.
    void remove_device(std::string_view id);
    // Changes what the device plays from its next buffer on.
    void set_signal(std::string_view id, Signal signal);
    // Makes each running stream of the device report this error once.
    void report_stream_error(std::string_view id, StreamError error);
    // Replaces the injected failures of a device (the other fields stay).
    void set_failures(std::string_view id, const DeviceSpec& failures);
    // Keeps the device's buffers back for `duration` (a busy machine starving
    // its capture thread): they are recorded as usual and delivered, with
    // their own stamps, when the hold ends (beyond the device's backlog the
    // oldest are lost). A new hold replaces the one running.
    void hold_device(std::string_view id, std::chrono::nanoseconds duration);
    // A render endpoint plays sound (the default) or plays nothing: while
    // nothing plays, its loopback streams deliver no buffers at all, as the
    // system's loopback capture does, and resume with buffers stamped when
    // they were recorded. No effect on an input endpoint.
    void set_render_playing(std::string_view id, bool playing);
    // Streams of the device that are playing now.
    std::size_t playing_streams(std::string_view id) const;

private:
    explicit AudioHost(std::shared_ptr<HostState> state) : state_(std::move(state)) {}
    std::shared_ptr<HostState> state_;
};

// The process's host: what capture uses unless it is handed another. Built
// from the built-in devices on first use unless one was installed.
std::shared_ptr<AudioHost> system_host();
void install_system_host(std::shared_ptr<AudioHost> host);

}  // namespace zolmi::platform::audio
