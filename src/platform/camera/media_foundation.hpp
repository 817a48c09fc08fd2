#pragma once

// The webcam system of the simulated desktop, in place of COM and the Media
// Foundation source reader. It offers the operations the camera code calls,
// in their order: COM and Media Foundation start-up, an attribute store,
// device enumeration with the friendly name and symbolic link of each camera,
// activation as a media source, a source reader with native media types,
// current types and ReadSample, and samples whose contiguous buffer is locked
// as a 2D buffer (first row and pitch) or as a plain one (start and length).
//
// The cameras come from the desktop (`Desktop::cameras()`); each shows the
// pattern of platform/camera/pattern.hpp converted to the output format the
// reader was asked for (NV12, YUY2, or RGB32 stored bottom-up with a negative
// default stride). Frames come at the mode's rate on the system's clock, or
// one after the other as fast as they are read.
//
// Every call can be made to fail with an HRESULT (`fail`); the error's text
// is the system's message followed by the code, "... (0x80070005)".
//
//     MediaFoundation mf(desktop);
//     auto devices = mf.enum_device_sources(*attributes);
//     auto reader = mf.create_source_reader(**source, *attributes);
//     auto read = (*reader)->read_sample();

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::platform::camera {

// ---- codes -----------------------------------------------------------------

inline constexpr std::uint32_t kRpcEChangedMode = 0x80010106;
inline constexpr std::uint32_t kMfENoMoreTypes = 0xC00D36B9;
inline constexpr std::uint32_t kMfEInvalidMediaType = 0xC00D36B4;
inline constexpr std::uint32_t kMfEDeviceInvalidated = 0xC00D3EA2;  // the device went away
inline constexpr std::uint32_t kEAccessDenied = 0x80070005;
inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kEOutOfMemory = 0x8007000E;

inline constexpr std::uint32_t kMfVersion = 0x00020070;
inline constexpr std::uint32_t kMfStartupFull = 0;
inline constexpr std::uint32_t kMfStartupLite = 1;

// ReadSample stream flags.
inline constexpr std::uint32_t kReaderFlagError = 0x1;
inline constexpr std::uint32_t kReaderFlagEndOfStream = 0x2;
inline constexpr std::uint32_t kReaderFlagCurrentMediaTypeChanged = 0x20;

// The system's message for a code, as FormatMessage gives it.
std::string system_message(std::uint32_t hresult);
// "{message} (0x{code})": the text of a failed call.
core::Error system_error(std::uint32_t hresult);
// The code of an error made by `system_error`, if it is one.
std::optional<std::uint32_t> hresult_of(const core::Error& error);
// "HRESULT(0x80070005)".
std::string hresult_text(std::uint32_t hresult);

// ---- GUIDs -----------------------------------------------------------------

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// The subtype GUID of a FourCC (or D3D format number) on the standard base.
Guid fourcc_guid(std::uint32_t data1);
inline constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[3])) << 24;
}
inline constexpr std::uint32_t kD3dFormatX8R8G8B8 = 0x16;  // RGB32
inline const Guid kSubtypeNv12 = fourcc_guid(fourcc("NV12"));
inline const Guid kSubtypeYuy2 = fourcc_guid(fourcc("YUY2"));
inline const Guid kSubtypeRgb32 = fourcc_guid(kD3dFormatX8R8G8B8);
inline const Guid kSubtypeMjpg = fourcc_guid(fourcc("MJPG"));
inline const Guid kMajorTypeVideo{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline const Guid kSourceTypeVidcap{0x8AC3587A, 0x4AE7, 0x42D8, {0x99, 0xE0, 0x0A, 0x60, 0x13, 0xEE, 0xF9, 0x0F}};

// The subtype of a scenario's subtype name; none for an unknown name.
std::optional<Guid> subtype_by_name(const std::string& name);

// ---- media types -------------------------------------------------------------

// A media type's attributes; an absent member cannot be read.
struct MediaType {
    std::optional<Guid> major_type;
    std::optional<Guid> subtype;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size;  // width, height
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate;  // numerator, denominator
    std::optional<std::int32_t> default_stride;
};

// ---- the calls that can be made to fail -------------------------------------

enum class Call {
    CoInitializeEx,
    MFStartup,
    MFCreateAttributes,
    SetAttribute,
    MFEnumDeviceSources,
    GetAllocatedString,
    ActivateObject,
    CreateSourceReader,
    GetNativeMediaType,
    SetCurrentMediaType,
    GetCurrentMediaType,
    ReadSample,
    ConvertToContiguousBuffer,
    Lock,
    Lock2D,
};

// ---- objects -------------------------------------------------------------------

// An attribute store; only the values the camera code sets are kept.
class Attributes {
public:
    std::map<std::string, std::uint32_t> numbers;
    std::map<std::string, Guid> guids;
};

class MediaFoundation;
struct CameraStream;

enum class DeviceAttribute { FriendlyName, SymbolicLink };

// One enumerated device (an activation object).
class Activation {
public:
    Activation(MediaFoundation& system, desktop::Camera camera) : system_(system), camera_(std::move(camera)) {}
    // The attribute as UTF-16; none for a null string.
    core::Result<std::optional<std::u16string>> get_allocated_string(DeviceAttribute attribute) const;
    const desktop::Camera& camera() const { return camera_; }

private:
    MediaFoundation& system_;
    desktop::Camera camera_;
};

class MediaSource {
public:
    explicit MediaSource(std::shared_ptr<CameraStream> stream) : stream_(std::move(stream)) {}
    // Ends the device's use; the source's readers fail afterwards.
    void shutdown();
    const std::shared_ptr<CameraStream>& stream() const { return stream_; }

private:
    std::shared_ptr<CameraStream> stream_;
};

// A locked buffer: its first row (for a 2D lock, the top row of the picture)
// and the pitch, or its start and current length.
struct Locked2D {
    const std::uint8_t* scanline0 = nullptr;
    std::int32_t pitch = 0;
};
struct LockedPlain {
    const std::uint8_t* start = nullptr;
    std::size_t current_length = 0;
};

class MediaBuffer {
public:
    MediaBuffer(MediaFoundation& system, std::vector<std::uint8_t> bytes, bool two_d, std::int32_t pitch,
                std::size_t top_row_offset)
        : system_(system), bytes_(std::move(bytes)), two_d_(two_d), pitch_(pitch), top_row_offset_(top_row_offset) {}
    // Whether the buffer offers the 2D interface.
    bool has_2d() const { return two_d_; }
    core::Result<Locked2D> lock_2d();
    core::Result<LockedPlain> lock();
    void unlock() { locked_ = false; }
    bool locked() const { return locked_; }

private:
    MediaFoundation& system_;
    std::vector<std::uint8_t> bytes_;
    bool two_d_ = false;
    std::int32_t pitch_ = 0;
    std::size_t top_row_offset_ = 0;
    bool locked_ = false;
};

class Sample {
public:
    Sample(MediaFoundation& system, std::shared_ptr<MediaBuffer> buffer) : system_(system), buffer_(std::move(buffer)) {}
    core::Result<std::shared_ptr<MediaBuffer>> convert_to_contiguous_buffer() const;

private:
    MediaFoundation& system_;
    std::shared_ptr<MediaBuffer> buffer_;
};

struct ReadResult {
    std::uint32_t stream_flags = 0;
    std::optional<Sample> sample;
};

class SourceReader {
public:
    SourceReader(MediaFoundation& system, std::shared_ptr<CameraStream> stream, bool video_processing);
    // The native type at `index`; kMfENoMoreTypes past the last one.
    core::Result<MediaType> native_media_type(std::uint32_t index) const;
    // A native type (selects the camera's mode) or an output type of the
    // current mode's size in NV12, YUY2 or RGB32.
    core::Status set_current_media_type(const MediaType& type);
    core::Result<MediaType> current_media_type() const;
    // Waits for the next frame (unless the system is unpaced) and returns it.
    core::Result<ReadResult> read_sample();
    // Frames delivered so far.
    std::uint64_t frames_read() const;

private:
    MediaFoundation& system_;
    std::shared_ptr<CameraStream> stream_;
    bool video_processing_ = false;
};

// ---- the system ----------------------------------------------------------------

enum class Pacing {
    frame_rate,  // one frame per frame period of the current mode, on the clock
    unpaced,     // the next frame as soon as it is read
};

struct Options {
    const core::Clock* clock = &core::Clock::system();
    Pacing pacing = Pacing::frame_rate;
};

class MediaFoundation {
public:
    explicit MediaFoundation(desktop::Desktop& desktop, Options options = {});
    MediaFoundation(const MediaFoundation&) = delete;
    MediaFoundation& operator=(const MediaFoundation&) = delete;

    // CoInitializeEx in the multithreaded apartment: kRpcEChangedMode (an
    // error) when `set_changed_mode` says the thread has another apartment.
    core::Status co_initialize_multithreaded();
    void co_uninitialize();
    core::Status startup(std::uint32_t version, std::uint32_t flags);
    core::Status shutdown();

    // MFCreateAttributes; null when `return_null(Call::MFCreateAttributes)`.
    core::Result<std::unique_ptr<Attributes>> create_attributes(std::uint32_t capacity);
    core::Status set_attribute(Attributes& attributes, const std::string& key, const Guid& value);
    core::Status set_attribute(Attributes& attributes, const std::string& key, std::uint32_t value);
    // The cameras of the desktop, in order (null entries when asked for).
    core::Result<std::vector<std::unique_ptr<Activation>>> enum_device_sources(const Attributes& attributes);
    core::Result<std::unique_ptr<MediaSource>> activate(const Activation& device);
    // Null when `return_null(Call::CreateSourceReader)`.
    core::Result<std::unique_ptr<SourceReader>> create_source_reader(const MediaSource& source,
                                                                     const Attributes& attributes);

    // ---- control, for tests and scenarios ----
    // The next `times` calls of `call` fail with `hresult` (every one with the default).
    void fail(Call call, std::uint32_t hresult, std::uint32_t times = UINT32_MAX);
    void clear_failures();
    // The call answers success without an object.
    void return_null(Call call, bool null = true);
    // CoInitializeEx meets a thread already in another apartment.
    void set_changed_mode(bool changed);
    // Enumeration puts a null entry before the cameras.
    void add_null_device(bool add);

    // What was called so far, for assertions: calls of each kind, COM
    // initialisations still open and Media Foundation start-ups not shut down.
    std::uint32_t calls(Call call) const;
    int open_com() const;
    int open_startups() const;
    std::uint32_t last_startup_flags() const;

    desktop::Desktop& desktop() const { return desktop_; }
    const Options& options() const { return options_; }

    // Fails the call when a failure is injected for it; counts it.
    core::Status enter(Call call);
    bool null_result(Call call) const;

private:
    desktop::Desktop& desktop_;
    Options options_;
    mutable std::mutex mutex_;
    std::map<Call, std::pair<std::uint32_t, std::uint32_t>> failures_;  // hresult, remaining
    std::map<Call, std::uint32_t> calls_;
    std::map<Call, bool> nulls_;
    bool changed_mode_ = false;
    bool null_device_ = false;
    int open_com_ = 0;
    int open_startups_ = 0;
    std::uint32_t last_startup_flags_ = 0;
};

// The process's camera system: the one installed at start-up over the
// desktop the program runs on; none before that.
std::shared_ptr<MediaFoundation> system_media_foundation();
void install_system_media_foundation(std::shared_ptr<MediaFoundation> system);

// UTF-16 to UTF-8; fails on an unpaired surrogate with a description.
core::Result<std::string> utf16_to_utf8(const std::u16string& text);
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace zolmi::platform::camera
