/*
 * Imitates the camera side of Windows Media Foundation on top of the cameras a desktop::Desktop
 * lists. Control runs from enum_device_sources through activate and create_source_reader to
 * read_sample, which draws a test picture, encodes it in the chosen output format and wraps it in
 * a sample. A source and the readers made from it share one CameraStream, guarded by its own
 * mutex. Calls that can be made to fail begin with MediaFoundation::enter, which counts them and
 * returns any failure set up through fail.
 */
#include "platform/camera/media_foundation.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/timer.hpp"
#include "platform/camera/pattern.hpp"

namespace zolmi::platform::camera {

// ---- codes -----------------------------------------------------------------

namespace {

// Travels inside the error made by system_error, so hresult_of can recover the numeric code
// without parsing the message.
struct SystemErrorCause {
    std::uint32_t hresult = 0;
};

}  // namespace

std::string system_message(std::uint32_t hresult) {
    switch (hresult) {
        case kRpcEChangedMode: return "Cannot change thread mode after it is set.";
        case kMfENoMoreTypes: return "No more media types are available.";
        case kMfEInvalidMediaType: return "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
        case kMfEDeviceInvalidated: return "The video recording device is no longer present.";
        case kEAccessDenied: return "Access is denied.";
        case kEFail: return "Unspecified error";
        case kEOutOfMemory: return "Not enough memory resources are available to complete this operation.";
        case 0x80070002: return "The system cannot find the file specified.";
        case 0xC00D3704: return "The requested attribute was not found.";
        case 0x80004002: return "No such interface supported";
        default: return "Unknown error";
    }
}

std::string hresult_text(std::uint32_t hresult) { return fmt::format("HRESULT(0x{:08X})", hresult); }

// The code is in the text as well as in the cause: 0x80004002 reads "No such interface supported
// (0x80004002)". A code without its own message still shows its number after "Unknown error".
core::Error system_error(std::uint32_t hresult) {
    return core::Error::with_cause(fmt::format("{} (0x{:08X})", system_message(hresult), hresult),
                                   SystemErrorCause{hresult});
}

// Gives nullopt for an error that carries no SystemErrorCause, so callers must not assume that a
// failure has a code.
std::optional<std::uint32_t> hresult_of(const core::Error& error) {
    if (const auto* cause = error.find<SystemErrorCause>()) return cause->hresult;
    return std::nullopt;
}

// Media Foundation video subtypes built from a four-character code share this fixed tail and
// differ in the first field alone.
Guid fourcc_guid(std::uint32_t data1) {
    return Guid{data1, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

std::optional<Guid> subtype_by_name(const std::string& name) {
    if (name == "NV12") return kSubtypeNv12;
    if (name == "YUY2") return kSubtypeYuy2;
    if (name == "RGB32") return kSubtypeRgb32;
    if (name == "MJPG") return kSubtypeMjpg;
    return std::nullopt;
}

// ---- the stream of one opened camera ------------------------------------------

struct CameraStream {
    // Taken by the source and the readers before they touch the fields below. activate fills the
    // stream without it, because nothing else can reach the stream yet.
    std::mutex mutex;
    // The stream's own copy; read_sample appends to its modes when the camera switches format.
    desktop::Camera camera;
    std::size_t mode = 0;           // index into camera.modes
    Guid output = kSubtypeNv12;     // what samples are converted to
    // While false, current_media_type reports the mode's native subtype instead of `output`.
    bool output_set = false;
    bool shut_down = false;
    std::uint64_t frames = 0;       // frames delivered
    std::uint32_t empty_reads = 0;  // reads without a sample so far
    // Set at the format switch so that it happens once, although the frame count stays past the
    // threshold.
    bool switched = false;
    bool error_sent = false;
    // The origin of the pacing schedule, set by the first read under frame-rate pacing.
    std::optional<core::Instant> first_read;
    // Advances on paced reads that bring no sample too, so it can run ahead of `frames`.
    std::uint64_t paced_frames = 0;  // frames whose time has been waited for
};

namespace {

// MJPG is missing here on purpose of the split with subtype_by_name: a camera may offer it as a
// native type, but encode has no way to produce it.
bool known_output(const Guid& subtype) {
    return subtype == kSubtypeNv12 || subtype == kSubtypeYuy2 || subtype == kSubtypeRgb32;
}

// Bytes from one row to the next without padding; negative for RGB32, whose rows run bottom-up. A
// width of 640 gives 1280 for YUY2, -2560 for RGB32 and 640 for NV12.
std::int32_t default_stride(const Guid& subtype, std::uint32_t width) {
    if (subtype == kSubtypeYuy2) return static_cast<std::int32_t>(width * 2);
    if (subtype == kSubtypeRgb32) return -static_cast<std::int32_t>(width * 4);
    return static_cast<std::int32_t>(width);
}

MediaType type_of_mode(const desktop::CameraMode& mode) {
    MediaType type;
    type.major_type = kMajorTypeVideo;
    // An unrecognised name gets the GUID built from 0, so the mode keeps its place in the list and
    // can still be selected by index.
    type.subtype = subtype_by_name(mode.subtype).value_or(fourcc_guid(0));
    type.frame_size = std::pair{mode.width, mode.height};
    type.frame_rate = std::pair{mode.fps_numerator, mode.fps_denominator};
    return type;
}

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 limited range, as the camera pipeline delivers YUV.
void to_yuv(const std::uint8_t* bgra, int& y, int& u, int& v) {
    const int b = bgra[0], g = bgra[1], r = bgra[2];
    // Fixed-point weights scaled by 256; adding 128 rounds before the shift. White gives (220 *
    // 255 + 128) >> 8 = 219, plus 16 is 235, with U and V at 128. Black gives 16, 128, 128.
    y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
    v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

// The picture in the output format. Rows are `pitch` bytes apart; for RGB32
// the rows are stored bottom-up, so the top row is the last in memory.
struct Encoded {
    std::vector<std::uint8_t> bytes;
    std::int32_t pitch = 0;
    // Where lock_2d points its caller; adding `pitch` from there leads to the next row down,
    // whichever way the rows are stored.
    std::size_t top_row_offset = 0;
};

// Takes tightly packed BGRA, w * 4 bytes a row, and returns rows with `padding` zero bytes at the
// end. A subtype other than RGB32 and YUY2 is encoded as NV12.
Encoded encode(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, const Guid& subtype,
               std::uint32_t padding) {
    Encoded out;
    if (subtype == kSubtypeRgb32) {
        const std::size_t row = static_cast<std::size_t>(w) * 4 + padding;
        out.bytes.assign(row * h, 0);
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* dst = out.bytes.data() + (h - 1 - y) * row;
            const std::uint8_t* src = bgra.data() + static_cast<std::size_t>(y) * w * 4;
            for (std::uint32_t x = 0; x < w; ++x) {
                dst[x * 4] = src[x * 4];
                dst[x * 4 + 1] = src[x * 4 + 1];
                dst[x * 4 + 2] = src[x * 4 + 2];
                dst[x * 4 + 3] = 0;  // X8: the fourth byte carries nothing
            }
        }
        // For 640x480 without padding, `row` is 2560, the pitch is -2560 and the top row starts at
        // 479 * 2560 = 1226240.
        out.pitch = -static_cast<std::int32_t>(row);
        out.top_row_offset = (h - 1) * row;
        return out;
    }
    if (subtype == kSubtypeYuy2) {
        const std::size_t row = static_cast<std::size_t>(w) * 2 + padding;
        out.bytes.assign(row * h, 0);
        for (std::uint32_t y = 0; y < h; ++y) {
            // Two pixels share four bytes in the order Y0 U Y1 V. The condition amounts to x < w,
            // so an odd width still visits its last pixel.
            for (std::uint32_t x = 0; x + 1 < w + 1; x += 2) {
                const std::uint8_t* p0 = bgra.data() + (static_cast<std::size_t>(y) * w + x) * 4;
                // The last pixel of an odd row has no partner and is averaged with itself.
                const std::uint8_t* p1 = x + 1 < w ? p0 + 4 : p0;
                int y0, u0, v0, y1, u1, v1;
                to_yuv(p0, y0, u0, v0);
                to_yuv(p1, y1, u1, v1);
                std::uint8_t* dst = out.bytes.data() + y * row + static_cast<std::size_t>(x) * 2;
                dst[0] = clamp_byte(y0);
                dst[1] = clamp_byte((u0 + u1 + 1) / 2);
                // With w = 5 and no padding a row has 10 bytes and the last pixel starts at byte
                // 8, so just its Y and U fit. Writing the other two would run into the next row or
                // past the buffer.
                if (x + 1 < w) {
                    dst[2] = clamp_byte(y1);
                    dst[3] = clamp_byte((v0 + v1 + 1) / 2);
                }
            }
        }
        out.pitch = static_cast<std::int32_t>(row);
        return out;
    }
    // NV12: the luma plane, then interleaved U and V at half size.
    const std::size_t row = static_cast<std::size_t>(w) + padding;
    // Rounded up so that the last row of an odd height has chroma too: h = 5 gives 3 chroma rows.
    // At 640x480 without padding the buffer holds 640 * (480 + 240) = 460800 bytes.
    const std::size_t chroma_rows = (h + 1) / 2;
    out.bytes.assign(row * (h + chroma_rows), 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            int yy, u, v;
            to_yuv(bgra.data() + (static_cast<std::size_t>(y) * w + x) * 4, yy, u, v);
            out.bytes[y * row + x] = clamp_byte(yy);
        }
    }
    for (std::size_t cy = 0; cy < chroma_rows; ++cy) {
        for (std::uint32_t cx = 0; cx < (w + 1) / 2; ++cx) {
            int su = 0, sv = 0, n = 0;
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const std::uint32_t x = std::min(w - 1, cx * 2 + dx);
                    // Repeats the last row when the 2x2 block reaches below the picture: with h =
                    // 5 and cy = 2, row 4 is sampled twice. The sum therefore still covers four
                    // samples.
                    const std::uint32_t y = std::min(h - 1, static_cast<std::uint32_t>(cy * 2 + dy));
                    int yy, u, v;
                    to_yuv(bgra.data() + (static_cast<std::size_t>(y) * w + x) * 4, yy, u, v);
                    su += u;
                    sv += v;
                    ++n;
                }
            }
            std::uint8_t* dst = out.bytes.data() + (h + cy) * row + static_cast<std::size_t>(cx) * 2;
            // Adding half the divisor rounds to nearest: a sum of 510 over 4 samples gives 512 / 4
            // = 128 instead of 127.
            dst[0] = clamp_byte((su + n / 2) / n);
            dst[1] = clamp_byte((sv + n / 2) / n);
        }
    }
    out.pitch = static_cast<std::int32_t>(row);
    return out;
}

// Asks the desktop afresh on each call, which is how a camera unplugged during a stream is
// noticed. The symbolic link is the identity, so two cameras may share a name.
bool camera_still_plugged(const desktop::Desktop& desktop, const std::string& link) {
    for (const auto& camera : desktop.cameras()) {
        if (camera.symbolic_link == link) return true;
    }
    return false;
}

}  // namespace

// ---- objects ---------------------------------------------------------------------

core::Result<std::optional<std::u16string>> Activation::get_allocated_string(DeviceAttribute attribute) const {
    if (auto entered = system_.enter(Call::GetAllocatedString); !entered) return core::fail(entered.error());
    if (attribute == DeviceAttribute::FriendlyName) {
        // Affects the friendly name alone; the symbolic link of such a camera can still be read.
        if (camera_.name_unreadable) return core::fail(system_error(0xC00D3704));
        return std::optional<std::u16string>(utf8_to_utf16(camera_.name));
    }
    return std::optional<std::u16string>(utf8_to_utf16(camera_.symbolic_link));
}

// Marks the shared stream, so readers made from this source fail with kMfEDeviceInvalidated at
// their next read. A read that is waiting for its frame time sees the mark when it wakes.
void MediaSource::shutdown() {
    std::lock_guard lock(stream_->mutex);
    stream_->shut_down = true;
}

// Points at the top row and returns the signed pitch. The pointer leads into this buffer's own
// bytes, so the buffer must outlive its use.
core::Result<Locked2D> MediaBuffer::lock_2d() {
    if (auto entered = system_.enter(Call::Lock2D); !entered) return core::fail(entered.error());
    locked_ = true;
    return Locked2D{bytes_.data() + top_row_offset_, pitch_};
}

// Points at the first byte in memory, which for RGB32 is the bottom row, and gives no pitch.
// Compare lock_2d, which starts at the top row.
core::Result<LockedPlain> MediaBuffer::lock() {
    if (auto entered = system_.enter(Call::Lock); !entered) return core::fail(entered.error());
    locked_ = true;
    return LockedPlain{bytes_.data(), bytes_.size()};
}

core::Result<std::shared_ptr<MediaBuffer>> Sample::convert_to_contiguous_buffer() const {
    if (auto entered = system_.enter(Call::ConvertToContiguousBuffer); !entered) return core::fail(entered.error());
    // Hands out the sample's own buffer without copying the bytes.
    return buffer_;
}

SourceReader::SourceReader(MediaFoundation& system, std::shared_ptr<CameraStream> stream, bool video_processing)
    : system_(system), stream_(std::move(stream)), video_processing_(video_processing) {}

core::Result<MediaType> SourceReader::native_media_type(std::uint32_t index) const {
    if (auto entered = system_.enter(Call::GetNativeMediaType); !entered) return core::fail(entered.error());
    std::lock_guard lock(stream_->mutex);
    // Callers find the end of the list this way, by counting up from 0 until kMfENoMoreTypes. A
    // mode added by a format switch is listed as well.
    if (index >= stream_->camera.modes.size()) return core::fail(system_error(kMfENoMoreTypes));
    return type_of_mode(stream_->camera.modes[index]);
}

// Tries the type as a native one first, which may change the mode, and then as an output format
// for the current mode. A rejected type leaves the stream as it was.
core::Status SourceReader::set_current_media_type(const MediaType& type) {
    if (auto entered = system_.enter(Call::SetCurrentMediaType); !entered) return entered;
    std::lock_guard lock(stream_->mutex);
    if (!type.subtype || !type.frame_size || type.major_type != kMajorTypeVideo) {
        return core::fail(system_error(kMfEInvalidMediaType));
    }
    // A native type picks the mode.
    for (std::size_t i = 0; i < stream_->camera.modes.size(); ++i) {
        const auto& mode = stream_->camera.modes[i];
        const MediaType native = type_of_mode(mode);
        // Without a frame rate the first mode with the right subtype and size wins, so the order
        // of the camera's modes matters.
        if (native.subtype == type.subtype && native.frame_size == type.frame_size &&
            (!type.frame_rate || type.frame_rate == native.frame_rate)) {
            stream_->mode = i;
            // Choosing a native MJPG type selects the mode but clears the flag, and
            // current_media_type then reports MJPG until an output type is set.
            stream_->output_set = known_output(*type.subtype);
            if (stream_->output_set) stream_->output = *type.subtype;
            return {};
        }
    }
    // An output type: the current mode's size in a format the processor makes
    // (without video processing only the native format itself).
    const auto& mode = stream_->camera.modes.at(stream_->mode);
    // Conversion changes the pixel format, not the size. The frame rate is not compared on this
    // path.
    const bool same_size = type.frame_size == std::pair{mode.width, mode.height};
    const bool convertible = video_processing_ ? known_output(*type.subtype)
                                               : subtype_by_name(mode.subtype) == type.subtype;
    if (!same_size || !convertible) return core::fail(system_error(kMfEInvalidMediaType));
    stream_->output = *type.subtype;
    stream_->output_set = true;
    return {};
}

core::Result<MediaType> SourceReader::current_media_type() const {
    if (auto entered = system_.enter(Call::GetCurrentMediaType); !entered) return core::fail(entered.error());
    std::lock_guard lock(stream_->mutex);
    const auto& mode = stream_->camera.modes.at(stream_->mode);
    MediaType type = type_of_mode(mode);
    if (stream_->output_set) {
        type.subtype = stream_->output;
        // Present only for cameras that report it, and computed from the width alone, so row
        // padding shows up in lock_2d's pitch and not here.
        if (stream_->camera.reports_stride) type.default_stride = default_stride(stream_->output, mode.width);
    }
    return type;
}

std::uint64_t SourceReader::frames_read() const {
    std::lock_guard lock(stream_->mutex);
    return stream_->frames;
}

// Has four outcomes: a failure, a success with neither sample nor flags, a success with an end or
// error flag, or a sample. The lock is taken twice, once to work out the wait and once to produce
// the frame.
core::Result<ReadResult> SourceReader::read_sample() {
    if (auto entered = system_.enter(Call::ReadSample); !entered) return core::fail(entered.error());
    const core::Clock& clock = *system_.options().clock;
    std::optional<std::chrono::nanoseconds> wait;
    {
        std::lock_guard lock(stream_->mutex);
        if (stream_->shut_down) return core::fail(system_error(kMfEDeviceInvalidated));
        if (system_.options().pacing == Pacing::frame_rate) {
            const auto& mode = stream_->camera.modes.at(stream_->mode);
            // A zero denominator counts as 30 fps, and the lower bound of 1 fps caps the period at
            // one second. A rate of 30000/1001 gives 33366666 ns.
            const double fps = mode.fps_denominator == 0 ? 30.0
                                                         : static_cast<double>(mode.fps_numerator) / mode.fps_denominator;
            const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / std::max(fps, 1.0)));
            const core::Instant now = clock.now();
            if (!stream_->first_read) stream_->first_read = now;
            // Due times count from the first read, not the previous one, so small delays do not
            // add up and a late reader catches up without waiting. At 30 fps the fourth read is
            // due 3 * 33333333 ns after the first.
            const core::Instant due = *stream_->first_read + period * static_cast<std::int64_t>(stream_->paced_frames);
            ++stream_->paced_frames;
            if (due > now) wait = due - now;
        }
    }
    // Sleeping without the lock lets shutdown and other calls on the stream go ahead meanwhile.
    // That is why the shut-down state is checked again below.
    if (wait) core::sleep_for(*wait, clock);

    std::lock_guard lock(stream_->mutex);
    desktop::Camera& camera = stream_->camera;
    if (stream_->shut_down || !camera_still_plugged(system_.desktop(), camera.symbolic_link)) {
        return core::fail(system_error(kMfEDeviceInvalidated));
    }
    ReadResult result;
    // Imitates a camera warming up: with a setting of 3, three reads succeed without a sample and
    // the fourth goes on. Callers must not take a missing sample for the end of the stream.
    if (stream_->empty_reads < camera.reads_before_first_frame) {
        ++stream_->empty_reads;
        return result;
    }
    // Checked before the error limit, so the end wins when both are reached. `frames` stops
    // growing here, so later reads that get this far report the end again.
    if (camera.end_after_frames && stream_->frames >= *camera.end_after_frames) {
        result.stream_flags = kReaderFlagEndOfStream;
        return result;
    }
    if (camera.error_after_frames && stream_->frames >= *camera.error_after_frames) {
        result.stream_flags = kReaderFlagError;
        return result;
    }
    // With a threshold of 10, frames 0 to 9 keep the old mode and the eleventh sample is the first
    // in the new one. The change flag arrives together with that sample.
    if (camera.switch_after_frames && camera.switch_to && !stream_->switched &&
        stream_->frames >= *camera.switch_after_frames) {
        stream_->switched = true;
        camera.modes.push_back(*camera.switch_to);
        stream_->mode = camera.modes.size() - 1;
        // If the new mode's subtype cannot be produced, as with MJPG, the previous output format
        // stays in use.
        if (auto subtype = subtype_by_name(camera.switch_to->subtype); subtype && known_output(*subtype)) {
            stream_->output = *subtype;
        }
        result.stream_flags |= kReaderFlagCurrentMediaTypeChanged;
    }
    // Must be looked up after the switch above, since push_back may move the modes and would leave
    // an earlier reference dangling.
    const auto& mode = camera.modes.at(stream_->mode);
    const auto picture = draw_pattern(mode.width, mode.height, stream_->frames);
    // Padding is applied just for 2D buffers, where lock_2d reports the pitch. A plain lock gives
    // no pitch, so its rows have to be packed.
    Encoded encoded = encode(picture, mode.width, mode.height, stream_->output,
                             camera.two_d_buffers ? camera.row_padding_bytes : 0);
    ++stream_->frames;
    auto buffer = std::make_shared<MediaBuffer>(system_, std::move(encoded.bytes), camera.two_d_buffers,
                                                encoded.pitch, encoded.top_row_offset);
    result.sample.emplace(system_, std::move(buffer));
    return result;
}

// ---- the system ---------------------------------------------------------------

MediaFoundation::MediaFoundation(desktop::Desktop& desktop, Options options) : desktop_(desktop), options_(options) {}

// Counts the call even when it then fails. A remaining count of UINT32_MAX is never lowered and so
// fails until changed, while 2 makes the next two calls fail and the third succeed. It locks
// mutex_ itself, so callers run it before taking that lock.
core::Status MediaFoundation::enter(Call call) {
    std::lock_guard lock(mutex_);
    ++calls_[call];
    auto it = failures_.find(call);
    if (it == failures_.end() || it->second.second == 0) return {};
    if (it->second.second != UINT32_MAX) --it->second.second;
    return core::fail(system_error(it->second.first));
}

// Tells whether a call should succeed with a null pointer, which is separate from failing. Callers
// ask after enter, so a pending failure takes precedence.
bool MediaFoundation::null_result(Call call) const {
    std::lock_guard lock(mutex_);
    auto it = nulls_.find(call);
    return it != nulls_.end() && it->second;
}

core::Status MediaFoundation::co_initialize_multithreaded() {
    if (auto entered = enter(Call::CoInitializeEx); !entered) return entered;
    std::lock_guard lock(mutex_);
    // Refused before the counter is raised, so a failed initialization must not be matched by
    // co_uninitialize or open_com would drop below the true number.
    if (changed_mode_) return core::fail(system_error(kRpcEChangedMode));
    ++open_com_;
    return {};
}

void MediaFoundation::co_uninitialize() {
    std::lock_guard lock(mutex_);
    --open_com_;
}

// A wrong version still counts as a call but leaves open_startups and the last flags unchanged.
core::Status MediaFoundation::startup(std::uint32_t version, std::uint32_t flags) {
    if (auto entered = enter(Call::MFStartup); !entered) return entered;
    if (version != kMfVersion) return core::fail(system_error(kEFail));
    std::lock_guard lock(mutex_);
    ++open_startups_;
    last_startup_flags_ = flags;
    return {};
}

// Does not pass through enter, so it is not counted in calls and cannot be made to fail.
core::Status MediaFoundation::shutdown() {
    std::lock_guard lock(mutex_);
    --open_startups_;
    return {};
}

core::Result<std::unique_ptr<Attributes>> MediaFoundation::create_attributes(std::uint32_t) {
    if (auto entered = enter(Call::MFCreateAttributes); !entered) return core::fail(entered.error());
    if (null_result(Call::MFCreateAttributes)) return std::unique_ptr<Attributes>();
    return std::make_unique<Attributes>();
}

// GUIDs and numbers live in separate maps, so one key can hold a value of both types; setting a
// key again replaces its value of that type.
core::Status MediaFoundation::set_attribute(Attributes& attributes, const std::string& key, const Guid& value) {
    if (auto entered = enter(Call::SetAttribute); !entered) return entered;
    attributes.guids[key] = value;
    return {};
}

core::Status MediaFoundation::set_attribute(Attributes& attributes, const std::string& key, std::uint32_t value) {
    if (auto entered = enter(Call::SetAttribute); !entered) return entered;
    attributes.numbers[key] = value;
    return {};
}

core::Result<std::vector<std::unique_ptr<Activation>>> MediaFoundation::enum_device_sources(
    const Attributes& attributes) {
    if (auto entered = enter(Call::MFEnumDeviceSources); !entered) return core::fail(entered.error());
    std::vector<std::unique_ptr<Activation>> out;
    auto type = attributes.guids.find("MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE");
    // Asking for no source type, or for one other than video capture, yields an empty list and not
    // an error.
    if (type == attributes.guids.end() || type->second != kSourceTypeVidcap) return out;
    bool null_device;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so that mutex_ is free again while the desktop is queried.
        null_device = null_device_;
    }
    // The null entry comes first, so callers have to test entries before using them.
    if (null_device) out.push_back(nullptr);
    for (auto& camera : desktop_.cameras()) out.push_back(std::make_unique<Activation>(*this, std::move(camera)));
    return out;
}

core::Result<std::unique_ptr<MediaSource>> MediaFoundation::activate(const Activation& device) {
    if (auto entered = enter(Call::ActivateObject); !entered) return core::fail(entered.error());
    // The list may be out of date by now: a camera unplugged since enumeration fails here.
    if (!camera_still_plugged(desktop_, device.camera().symbolic_link)) {
        return core::fail(system_error(kMfEDeviceInvalidated));
    }
    auto stream = std::make_shared<CameraStream>();
    stream->camera = device.camera();
    // The stream starts at mode index 0, and the later modes.at lookups rely on that mode
    // existing.
    if (stream->camera.modes.empty()) return core::fail(system_error(kMfEInvalidMediaType));
    // A first mode that can be produced becomes the output at once. With MJPG first, `output`
    // keeps its NV12 default and output_set stays false.
    if (auto subtype = subtype_by_name(stream->camera.modes.front().subtype); subtype && known_output(*subtype)) {
        stream->output = *subtype;
        stream->output_set = true;
    }
    return std::make_unique<MediaSource>(std::move(stream));
}

// The reader shares the source's stream, so two readers of one source also share its mode and
// frame count.
core::Result<std::unique_ptr<SourceReader>> MediaFoundation::create_source_reader(const MediaSource& source,
                                                                                  const Attributes& attributes) {
    if (auto entered = enter(Call::CreateSourceReader); !entered) return core::fail(entered.error());
    if (null_result(Call::CreateSourceReader)) return std::unique_ptr<SourceReader>();
    auto processing = attributes.numbers.find("MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING");
    // A missing attribute means the same as 0: no conversion between formats.
    const bool video_processing = processing != attributes.numbers.end() && processing->second != 0;
    return std::make_unique<SourceReader>(*this, source.stream(), video_processing);
}

// Replaces any earlier setting for the same call, including what was left of its count; `times` of
// 0 turns the failure off.
void MediaFoundation::fail(Call call, std::uint32_t hresult, std::uint32_t times) {
    std::lock_guard lock(mutex_);
    failures_[call] = {hresult, times};
}

// Call counts and null results are kept.
void MediaFoundation::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void MediaFoundation::return_null(Call call, bool null) {
    std::lock_guard lock(mutex_);
    nulls_[call] = null;
}

void MediaFoundation::set_changed_mode(bool changed) {
    std::lock_guard lock(mutex_);
    changed_mode_ = changed;
}

void MediaFoundation::add_null_device(bool add) {
    std::lock_guard lock(mutex_);
    null_device_ = add;
}

std::uint32_t MediaFoundation::calls(Call call) const {
    std::lock_guard lock(mutex_);
    // Looked up with find so that asking about a call never made returns 0 without adding an
    // entry.
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

int MediaFoundation::open_com() const {
    std::lock_guard lock(mutex_);
    return open_com_;
}

int MediaFoundation::open_startups() const {
    std::lock_guard lock(mutex_);
    return open_startups_;
}

std::uint32_t MediaFoundation::last_startup_flags() const {
    std::lock_guard lock(mutex_);
    return last_startup_flags_;
}

namespace {
std::mutex system_mutex;
// Null until install_system_media_foundation is called, so callers of system_media_foundation must
// check.
std::shared_ptr<MediaFoundation> system_instance;
}  // namespace

// Returns a shared pointer, so an instance stays alive for those using it even after another is
// installed.
std::shared_ptr<MediaFoundation> system_media_foundation() {
    std::lock_guard lock(system_mutex);
    return system_instance;
}

void install_system_media_foundation(std::shared_ptr<MediaFoundation> system) {
    std::lock_guard lock(system_mutex);
    system_instance = std::move(system);
}

// ---- text ---------------------------------------------------------------------------

core::Result<std::string> utf16_to_utf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return core::fail(fmt::format("invalid utf-16: lone surrogate found"));
            }
            // Joins the pair and steps over its second half: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A low half is consumed together with its high half above, so one met here has no
            // partner.
            return core::fail(fmt::format("invalid utf-16: lone surrogate found"));
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9. The longer forms below add 6
            // bits for each further byte.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Has no failure result, unlike utf16_to_utf8, and expects valid UTF-8: continuation bytes are
// masked without being checked. A byte below 0xC0 in lead position becomes the unit of the same
// value.
std::u16string utf8_to_utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t c = b;
        std::size_t n = 1;
        // Longest form first, because each test is just a lower bound on the lead byte. The length
        // tests keep the reads inside the string.
        if (b >= 0xF0 && i + 3 < text.size() + 0) {
            c = ((b & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
            n = 4;
        } else if (b >= 0xE0 && i + 2 < text.size()) {
            c = ((b & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            n = 3;
        } else if (b >= 0xC0 && i + 1 < text.size()) {
            c = ((b & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            n = 2;
        }
        i += n;
        if (c >= 0x10000) {
            // Splits the 20 bits left after the subtraction into two halves of 10: 0x1F600 leaves
            // 0xF600, which gives D83D and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

}  // namespace zolmi::platform::camera
