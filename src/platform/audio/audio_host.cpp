/*
 * Simulates sound devices whose streams deliver generated signals in timed buffers, each playing
 * stream on its own thread. The host, its Device handles and its streams share one HostState, in
 * which devices are looked up by id under the host's lock. build_input_stream checks a request and
 * registers a Stream::State, play starts the thread that runs run_stream, and stop_after or
 * release ends it. The control methods change the shared device entries or post errors to the
 * streams, and run_stream picks both up on a later pass. The host's lock and a stream's lock are
 * never held together, so they need no order between them.
 */
#include "platform/audio/audio_host.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::platform::audio {

namespace {

constexpr std::string_view kConfigNotSupported = "The requested stream configuration is not supported by the device.";
constexpr std::string_view kNameUnavailable = "The device's name could not be read.";

}  // namespace

// Outside the anonymous namespace: the host's shared state holds these.
struct DeviceEntry {
    DeviceSpec spec;
    bool present = true;
    // Buffers are kept back until then (hold_device).
    std::optional<core::Instant> held_until;
    // A render endpoint with nothing playing: its loopback delivers nothing.
    bool silent_render = false;
};

// Kept alive by the host, every Device handle and every built stream, so a handle or a running
// stream can outlast the AudioHost object.
struct HostState {
    explicit HostState(Pacing p) : pacing(p) {}

    // Holds a plain pointer to the clock, which must therefore outlive the host and its streams.
    // Being const, it is read without the lock.
    const Pacing pacing;
    mutable std::mutex mutex;
    std::vector<DeviceEntry> devices;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
    std::optional<std::string> enumeration_failure;
    // Weak, so that the list does not keep a dropped stream alive; expired entries are cleared out
    // when the next stream is built.
    std::vector<std::weak_ptr<Stream::State>> streams;

    // With the lock held.
    const DeviceEntry* find(std::string_view id) const {
        for (const auto& entry : devices) {
            if (entry.spec.id == id) return &entry;
        }
        return nullptr;
    }
    DeviceEntry* find(std::string_view id) {
        return const_cast<DeviceEntry*>(std::as_const(*this).find(id));
    }
};

// What a Stream and its thread share. The thread holds its own reference, so the state survives a
// stream released from inside one of its callbacks.
struct Stream::State {
    std::shared_ptr<HostState> host;
    std::string device_id;
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    std::uint32_t buffer_ms = 10;
    std::uint32_t backlog_ms = 2000;
    DataCallback on_data;
    ErrorCallback on_error;
    std::shared_ptr<core::detail::Waiter> waiter = std::make_shared<core::detail::Waiter>();

    std::mutex mutex;  // guards the fields below
    bool playing = false;
    bool stopping = false;
    // Set when the device goes away and not reset afterwards: adding the device again does not
    // revive this stream, a new one has to be built.
    bool lost = false;
    // Set by stop_after: deliver what was recorded before it, then end.
    std::optional<core::Instant> deliver_until;
    std::deque<StreamError> pending_errors;
    std::thread::id thread_id;
    core::Task<void> thread;

    // Queues the error for the stream's thread, so the error callback runs there and not on the
    // caller's thread. Once the stream is stopping the error is dropped. The wake comes after the
    // lock is let go and cuts short a wait for the next buffer.
    void post_error(StreamError error, bool device_lost) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            pending_errors.push_back(std::move(error));
            if (device_lost) lost = true;
        }
        waiter->wake();
    }
};

namespace {

// The stream thread: one buffer per period of the host's clock, errors as
// they are posted, until the stream is released. Buffer i holds the sound
// recorded from start + i periods on and is complete one period later; a
// buffer that is late (the thread was starved or the device held) keeps that
// stamp. The device keeps at most its backlog: older buffers are lost and
// the next one delivered says so.
void run_stream(const std::shared_ptr<Stream::State>& state) {
    const core::Clock& clock = *state->host->pacing.clock;
    const double speed = state->host->pacing.speed > 0 ? state->host->pacing.speed : 1.0;
    // Speed shortens the wait, not the content: a 10 ms buffer at speed 2 comes every 5 ms but
    // still holds 480 frames at 48000 Hz.
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(state->buffer_ms / speed));
    const std::size_t frames = static_cast<std::size_t>(state->config.sample_rate) * state->buffer_ms / 1000;
    // With the default 2000 ms of backlog and 10 ms buffers this is 200 buffers. At least one is
    // kept, or nothing could ever be delivered.
    const std::int64_t backlog_buffers = std::max<std::int64_t>(1, state->backlog_ms / state->buffer_ms);
    std::uint64_t position = 0;
    core::Instant next = clock.now() + period;  // when the next buffer is complete
    bool discontinuity = false;

    for (;;) {
        std::deque<StreamError> errors;
        bool lost = false;
        std::optional<core::Instant> until;
        {
            // Takes a snapshot and lets the lock go before any callback, because a callback may
            // release this very stream, and release() takes the same lock.
            std::lock_guard lock(state->mutex);
            if (state->stopping) return;
            errors.swap(state->pending_errors);
            lost = state->lost;
            until = state->deliver_until;
        }
        if (!errors.empty()) {
            for (const auto& error : errors) {
                if (state->on_error) state->on_error(error);
            }
            // Starts over instead of going on to the data, since the error callback may have
            // stopped the stream in the meantime.
            continue;
        }
        // A stop: everything complete by its instant goes out now, held or not.
        const core::Instant now = until ? *until : clock.now();
        // During a stop `now` stays fixed at the stop's instant, so the loop runs without waiting.
        // With a 10 ms period, next at 100 ms and a stop at 125 ms, the buffers complete at 100,
        // 110 and 120 go out, then next is 130 and the thread ends.
        if (now < next) {
            if (until) return;
            clock.wait(state->waiter, next);
            continue;
        }
        std::optional<Signal> signal;
        std::optional<core::Instant> held_until;
        {
            // The device is looked up again for each buffer, which is how a changed signal, a hold
            // or a removal reaches a running stream. The values are copied out so that rendering
            // and the callback run without the host's lock. A missing device leaves `signal`
            // empty.
            std::lock_guard lock(state->host->mutex);
            if (const DeviceEntry* entry = state->host->find(state->device_id); entry && entry->present) {
                signal = entry->spec.signal;
                held_until = entry->held_until;
                // Silent loopback is treated as a stalled signal: time moves on below, but nothing
                // is delivered.
                if (entry->silent_render && !entry->spec.input) signal = Signal{SignalKind::stalled};
            }
        }
        // `next` is not moved while the device is held, so the held buffers count as ready
        // afterwards. With 10 ms buffers and next at 10 ms, a hold until 50 ms leaves (50 - 10) /
        // 10 + 1 = 5 buffers to deliver one after another.
        if (!until && held_until && now < *held_until) {
            clock.wait(state->waiter, *held_until);
            continue;
        }
        // Buffers complete by now; beyond the backlog the oldest are gone.
        const std::int64_t ready = (now - next) / period + 1;
        // Example: with 250 buffers ready and a backlog of 200, `next` skips 50 periods and the
        // oldest 50 buffers are never rendered.
        if (ready > backlog_buffers) {
            const std::int64_t overwritten = ready - backlog_buffers;
            next += period * overwritten;
            // The signal also played during the lost buffers, so its position skips them too; 50
            // lost buffers of 480 frames move it by 24000. A stalled signal stands still.
            if (signal && signal->kind != SignalKind::stalled) position += frames * static_cast<std::uint64_t>(overwritten);
            discontinuity = true;
        }
        // Taken before `next` moves on: a buffer complete at 110 ms with a 10 ms period was
        // recorded from 100 ms.
        const core::Instant recorded_at = next - period;
        next += period;
        // A lost stream goes on counting periods without delivering, so its thread stays until the
        // stream is stopped or released.
        if (lost) continue;
        if (!signal || signal->kind == SignalKind::stalled) continue;
        const auto bytes = render_signal(*signal, position, frames, state->config.channels,
                                         state->config.sample_rate, state->format);
        // Advances only for rendered buffers, so after a stall the signal goes on from the sample
        // where it stopped.
        position += frames;
        if (state->on_data) {
            // The discontinuity mark is cleared only when a buffer is handed over. A loss noticed
            // during a stall is thus reported with the first buffer after it.
            state->on_data(InputBuffer{state->format, bytes, recorded_at, std::exchange(discontinuity, false)});
        }
    }
}

// The range has equal ends, so a stream can be built at 48000 Hz stereo f32 and at nothing else.
DeviceSpec microphone_spec(std::string id, std::string name) {
    DeviceSpec spec;
    spec.id = std::move(id);
    spec.name = std::move(name);
    spec.input = true;
    spec.input_configs = {ConfigRange{2, 48000, 48000, SampleFormat::F32}};
    spec.signal = Signal{SignalKind::speech, 220.0, 0.4f};
    return spec;
}

DeviceSpec speaker_spec(std::string id, std::string name) {
    DeviceSpec spec;
    spec.id = std::move(id);
    spec.name = std::move(name);
    spec.input = false;
    // Cleared because a DeviceSpec starts with one input range; a render endpoint is matched
    // against its output_format instead.
    spec.input_configs = {};
    spec.output_format = StreamFormat{2, 48000, SampleFormat::F32};
    spec.signal = Signal{SignalKind::tone, 440.0, 0.25f};
    return spec;
}

}  // namespace

// ---- HostSpec ----------------------------------------------------------------

HostSpec HostSpec::builtin() {
    HostSpec spec;
    spec.devices.push_back(microphone_spec("{0.0.1.00000000}.{mic-1}", "Microphone (USB Audio Device)"));
    spec.devices.push_back(speaker_spec("{0.0.0.00000000}.{spk-1}", "Speakers (High Definition Audio Device)"));
    spec.default_input = spec.devices[0].id;
    spec.default_output = spec.devices[1].id;
    return spec;
}

// Devices of other kinds are skipped, and the first one flagged as default wins for each
// direction. When none is flagged, that default stays empty even though devices are listed.
HostSpec HostSpec::from_desktop(const desktop::Desktop& desktop) {
    HostSpec spec;
    for (const auto& device : desktop.devices()) {
        if (device.kind == "microphone") {
            spec.devices.push_back(microphone_spec(device.id, device.name));
            if (device.is_default && !spec.default_input) spec.default_input = device.id;
        } else if (device.kind == "speaker") {
            spec.devices.push_back(speaker_spec(device.id, device.name));
            if (device.is_default && !spec.default_output) spec.default_output = device.id;
        }
    }
    if (spec.devices.empty()) return builtin();
    return spec;
}

// ---- Device ------------------------------------------------------------------

core::Result<std::string> Device::name() const {
    // Each Device method looks the endpoint up afresh by id. The handle therefore fails while the
    // device is absent and works again once a device with the same id is added.
    std::lock_guard lock(host_->mutex);
    const DeviceEntry* entry = host_->find(id_);
    if (!entry || !entry->present) return core::fail(std::string(kDeviceNotAvailableText));
    if (!entry->spec.name) return core::fail(std::string(kNameUnavailable));
    return *entry->spec.name;
}

bool Device::supports_input() const {
    std::lock_guard lock(host_->mutex);
    const DeviceEntry* entry = host_->find(id_);
    return entry && entry->present && entry->spec.input;
}

core::Result<std::vector<ConfigRange>> Device::supported_input_configs() const {
    std::lock_guard lock(host_->mutex);
    const DeviceEntry* entry = host_->find(id_);
    if (!entry || !entry->present) return core::fail(std::string(kDeviceNotAvailableText));
    if (entry->spec.fail_configs) return core::fail(*entry->spec.fail_configs);
    // A render endpoint has no input configurations, which is an empty list and not an error.
    if (!entry->spec.input) return std::vector<ConfigRange>{};
    return entry->spec.input_configs;
}

core::Result<StreamFormat> Device::default_output_config() const {
    std::lock_guard lock(host_->mutex);
    const DeviceEntry* entry = host_->find(id_);
    if (!entry || !entry->present) return core::fail(std::string(kDeviceNotAvailableText));
    if (entry->spec.fail_output_config) return core::fail(*entry->spec.fail_output_config);
    if (entry->spec.input) return core::fail(std::string(kConfigNotSupported));
    return entry->spec.output_format;
}

// Checks in this order: the device is present, no failure is injected, the configuration fits. The
// callbacks are only stored here; no thread runs before play().
core::Result<Stream> Device::build_input_stream(const StreamConfig& config, SampleFormat format, DataCallback on_data,
                                                ErrorCallback on_error) const {
    auto state = std::make_shared<Stream::State>();
    {
        std::lock_guard lock(host_->mutex);
        const DeviceEntry* entry = host_->find(id_);
        if (!entry || !entry->present) return core::fail(std::string(kDeviceNotAvailableText));
        if (entry->spec.fail_build) return core::fail(*entry->spec.fail_build);
        bool supported = false;
        if (entry->spec.input) {
            supported = std::any_of(entry->spec.input_configs.begin(), entry->spec.input_configs.end(),
                                    [&](const ConfigRange& range) {
                                        return range.channels == config.channels && range.format == format &&
                                               range.min_sample_rate <= config.sample_rate &&
                                               config.sample_rate <= range.max_sample_rate;
                                    });
        } else {
            const StreamFormat& mix = entry->spec.output_format;
            supported = mix.channels == config.channels && mix.sample_rate == config.sample_rate && mix.format == format;
        }
        if (!supported || config.channels == 0 || config.sample_rate == 0) {
            return core::fail(std::string(kConfigNotSupported));
        }
        // run_stream divides by buffer_ms, so it must not be 0. A backlog shorter than one buffer
        // is raised to one buffer.
        state->buffer_ms = std::max<std::uint32_t>(1, entry->spec.buffer_ms);
        state->backlog_ms = std::max(state->buffer_ms, entry->spec.backlog_ms);
        std::erase_if(host_->streams, [](const auto& weak) { return weak.expired(); });
        host_->streams.push_back(state);
    }
    state->host = host_;
    state->device_id = id_;
    state->config = config;
    state->format = format;
    state->on_data = std::move(on_data);
    state->on_error = std::move(on_error);
    return Stream(std::move(state));
}

// ---- Stream ------------------------------------------------------------------

Stream::Stream(Stream&& other) noexcept : state_(std::move(other.state_)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // The stream held until now is stopped, and its thread joined, before the new state takes
        // its place.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Stream::~Stream() { release(); }

// Fails on a stream that was moved from or already stopped. On a playing stream it succeeds
// without starting a second thread.
core::Status Stream::play() {
    if (!state_) return core::fail("stream was released");
    {
        std::lock_guard lock(state_->host->mutex);
        const DeviceEntry* entry = state_->host->find(state_->device_id);
        if (!entry || !entry->present) return core::fail(std::string(kDeviceNotAvailableText));
        if (entry->spec.fail_play) return core::fail(*entry->spec.fail_play);
    }
    // Held while the thread starts: the new thread blocks on this lock until its task and
    // `playing` are stored, so no callback runs before play() has finished setting up.
    std::lock_guard lock(state_->mutex);
    if (state_->playing) return {};
    auto started = core::spawn_thread({.name = "audio-stream"}, [state = state_] {
        {
            std::lock_guard lock(state->mutex);
            // Recorded before any callback can run, so that release() can tell when it is called
            // from this thread, which cannot join itself.
            state->thread_id = std::this_thread::get_id();
        }
        run_stream(state);
    });
    if (!started) return core::fail(std::move(started.error()).context("start the stream thread"));
    state_->thread = std::move(*started);
    state_->playing = true;
    return {};
}

// The thread is joined before release(), because release() sets `stopping`, which would end the
// loop before the remaining buffers are out. Called from inside a callback, or on a stream that
// never played, it only releases.
void Stream::stop_after(core::Instant until) {
    if (!state_) return;
    core::Task<void> thread;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->playing && !state_->stopping && state_->thread_id != std::this_thread::get_id()) {
            state_->deliver_until = until;
            thread = std::move(state_->thread);
        }
    }
    state_->waiter->wake();
    // The thread ends by itself once it has delivered up to `until`.
    if (thread.valid()) (void)thread.join();
    release();
}

// Moving state_ out first makes a second call do nothing.
void Stream::release() {
    if (!state_) return;
    auto state = std::move(state_);
    core::Task<void> thread;
    bool own_thread = false;
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
        state->playing = false;
        // Taken out under the lock but joined after it: the thread needs this lock on each pass,
        // so joining while holding it would deadlock.
        thread = std::move(state->thread);
        own_thread = state->thread_id == std::this_thread::get_id();
    }
    state->waiter->wake();
    if (own_thread) return;  // released from inside a callback: the thread ends after it returns
    if (thread.valid()) (void)thread.join();
    // The thread is gone: the callbacks (and what they hold) go now.
    state->on_data = nullptr;
    state->on_error = nullptr;
}

// ---- AudioHost ---------------------------------------------------------------

std::shared_ptr<AudioHost> AudioHost::create(HostSpec spec, Pacing pacing) {
    auto state = std::make_shared<HostState>(pacing);
    for (auto& device : spec.devices) state->devices.push_back({std::move(device), true, std::nullopt, false});
    state->default_input = std::move(spec.default_input);
    state->default_output = std::move(spec.default_output);
    return std::shared_ptr<AudioHost>(new AudioHost(std::move(state)));
}

AudioHost::~AudioHost() = default;

// The default id is not checked when it is set, so it may name a device that is unknown, removed
// or of the other direction. Each of these gives no device.
std::optional<Device> AudioHost::default_input_device() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->default_input) return std::nullopt;
    const DeviceEntry* entry = state_->find(*state_->default_input);
    if (!entry || !entry->present || !entry->spec.input) return std::nullopt;
    return Device(state_, entry->spec.id);
}

std::optional<Device> AudioHost::default_output_device() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->default_output) return std::nullopt;
    const DeviceEntry* entry = state_->find(*state_->default_output);
    if (!entry || !entry->present || entry->spec.input) return std::nullopt;
    return Device(state_, entry->spec.id);
}

core::Result<std::vector<Device>> AudioHost::input_devices() const {
    std::lock_guard lock(state_->mutex);
    if (state_->enumeration_failure) return core::fail(*state_->enumeration_failure);
    std::vector<Device> out;
    for (const auto& entry : state_->devices) {
        if (entry.present) out.push_back(Device(state_, entry.spec.id));
    }
    return out;
}

const core::Clock& AudioHost::clock() const { return *state_->pacing.clock; }

// An empty message ends the failure, and input_devices() lists the devices again.
void AudioHost::fail_enumeration(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->enumeration_failure = std::move(message);
}

void AudioHost::set_default_input(std::optional<std::string> id) {
    std::lock_guard lock(state_->mutex);
    state_->default_input = std::move(id);
}

void AudioHost::set_default_output(std::optional<std::string> id) {
    std::lock_guard lock(state_->mutex);
    state_->default_output = std::move(id);
}

// A device with a known id replaces the old entry in place. It keeps its position in the order, is
// present again, and loses any hold or silence set before.
void AudioHost::add_device(DeviceSpec device) {
    std::lock_guard lock(state_->mutex);
    if (DeviceEntry* entry = state_->find(device.id)) {
        *entry = {std::move(device), true, std::nullopt, false};
        return;
    }
    state_->devices.push_back({std::move(device), true, std::nullopt, false});
}

namespace {

// The live streams of one device, taken under the host's lock.
std::vector<std::shared_ptr<Stream::State>> streams_of(HostState& host, std::string_view id) {
    std::vector<std::shared_ptr<Stream::State>> out;
    for (const auto& weak : host.streams) {
        if (auto stream = weak.lock(); stream && stream->device_id == id) out.push_back(std::move(stream));
    }
    return out;
}

}  // namespace

void AudioHost::remove_device(std::string_view id) {
    std::vector<std::shared_ptr<Stream::State>> streams;
    {
        std::lock_guard lock(state_->mutex);
        DeviceEntry* entry = state_->find(id);
        if (!entry) return;
        // The entry is marked and not erased, so that it keeps its place in the order if the
        // device is added again.
        entry->present = false;
        streams = streams_of(*state_, id);
    }
    for (const auto& stream : streams) {
        stream->post_error({StreamErrorKind::device_not_available, std::string(kDeviceNotAvailableText)}, true);
    }
}

void AudioHost::set_signal(std::string_view id, Signal signal) {
    std::lock_guard lock(state_->mutex);
    if (DeviceEntry* entry = state_->find(id)) entry->spec.signal = signal;
}

void AudioHost::report_stream_error(std::string_view id, StreamError error) {
    std::vector<std::shared_ptr<Stream::State>> streams;
    {
        std::lock_guard lock(state_->mutex);
        streams = streams_of(*state_, id);
    }
    // An error of this kind ends delivery for the running streams as an unplugging would, but the
    // device stays listed and new streams can be built on it.
    const bool lost = error.kind == StreamErrorKind::device_not_available;
    for (const auto& stream : streams) stream->post_error(error, lost);
}

// An empty field clears the failure injected before. Each text is read when its call is made, so
// streams already playing are not affected.
void AudioHost::set_failures(std::string_view id, const DeviceSpec& failures) {
    std::lock_guard lock(state_->mutex);
    DeviceEntry* entry = state_->find(id);
    if (!entry) return;
    entry->spec.fail_configs = failures.fail_configs;
    entry->spec.fail_output_config = failures.fail_output_config;
    entry->spec.fail_build = failures.fail_build;
    entry->spec.fail_play = failures.fail_play;
}

void AudioHost::hold_device(std::string_view id, std::chrono::nanoseconds duration) {
    std::vector<std::shared_ptr<Stream::State>> streams;
    {
        std::lock_guard lock(state_->mutex);
        DeviceEntry* entry = state_->find(id);
        if (!entry) return;
        // Measured on the host's clock, so Pacing::speed does not shorten it. A duration of zero
        // ends a running hold at once.
        entry->held_until = state_->pacing.clock->now() + duration;
        streams = streams_of(*state_, id);
    }
    // A shorter hold than the one running ends sooner: the threads look again.
    for (const auto& stream : streams) stream->waiter->wake();
}

void AudioHost::set_render_playing(std::string_view id, bool playing) {
    std::lock_guard lock(state_->mutex);
    if (DeviceEntry* entry = state_->find(id)) entry->silent_render = !playing;
}

// A stream whose device is gone still counts until it is stopped or released.
std::size_t AudioHost::playing_streams(std::string_view id) const {
    std::vector<std::shared_ptr<Stream::State>> streams;
    {
        std::lock_guard lock(state_->mutex);
        streams = streams_of(*state_, id);
    }
    std::size_t count = 0;
    for (const auto& stream : streams) {
        std::lock_guard lock(stream->mutex);
        if (stream->playing && !stream->stopping) ++count;
    }
    return count;
}

// ---- the process's host ----------------------------------------------------

namespace {
std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;
}  // namespace

// Creating the host under the lock gives threads that race for the first call the same host.
std::shared_ptr<AudioHost> system_host() {
    std::lock_guard lock(g_host_mutex);
    if (!g_host) g_host = AudioHost::create(HostSpec::builtin());
    return g_host;
}

// Whoever already holds the previous host keeps using it; only later system_host() calls see the
// new one. Installing null makes the next call build the built-in host.
void install_system_host(std::shared_ptr<AudioHost> host) {
    std::lock_guard lock(g_host_mutex);
    g_host = std::move(host);
}

}  // namespace zolmi::platform::audio
