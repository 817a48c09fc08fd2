/*
 * Runs a camera for a recording and feeds its pictures to the encoder and the preview.
 * `camera_thread_main` starts the preview thread and calls `run_camera_capture`, which opens the
 * device, reads its first frame and then loops over `read_camera_frame`. Pictures are converted to
 * packed BGRA and pass through a segmentation thread and a compositing thread, whose sink offers
 * them to the encoder. The sink raises a shared flag once the encoder is gone, and the camera loop
 * ends on it. Shutdown runs downstream: the camera closes its frame channel, then joins the
 * workers in order.
 */
#include "capture/webcam_capture.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "capture/camera_preview.hpp"
#include "capture/camera_segmentation.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/timer.hpp"

namespace zolmi::capture {

namespace mf = platform::camera;

namespace {

constexpr std::string_view kWebcamCaptureLogTarget = "zolmi_desktop_lib::capture::windows_camera";
// Besides being shown to the user, this text marks the failure that is not worth a retry:
// `run_camera_capture` compares the error text with it, so the two uses have to stay identical.
constexpr std::string_view kUnavailableText = "Selected camera is unavailable. Reconnect it or choose another camera.";
constexpr int kFirstFrameReads = 90;

std::string text_of(const core::Error& error) { return error.to_string(); }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

const mf::Guid& subtype_of(CameraPixelFormat format) {
    switch (format) {
        case CameraPixelFormat::Nv12: return mf::kSubtypeNv12;
        case CameraPixelFormat::Yuy2: return mf::kSubtypeYuy2;
        case CameraPixelFormat::Rgb32: return mf::kSubtypeRgb32;
    }
    return mf::kSubtypeNv12;
}

AVPixelFormat ffmpeg_format_of(CameraPixelFormat format) {
    switch (format) {
        case CameraPixelFormat::Nv12: return AV_PIX_FMT_NV12;
        case CameraPixelFormat::Yuy2: return AV_PIX_FMT_YUYV422;
        case CameraPixelFormat::Rgb32: return AV_PIX_FMT_BGR0;
    }
    return AV_PIX_FMT_NV12;
}

// Where one plane lies in the camera's buffer. `offset` counts from the top row, `stride` is
// negative when rows run upwards in memory, and `bytes_per_row` is the picture data without
// padding.
struct Plane {
    std::size_t offset = 0;
    std::int64_t stride = 0;
    std::uint32_t rows = 0;
    std::size_t bytes_per_row = 0;
};

}  // namespace

// ---- shared state ---------------------------------------------------------------

void CameraStartReplySlot::send(CameraStartReply reply) {
    // Takes the sender out under the lock and sends outside it. The first caller wins and later
    // ones find nothing to send, so the sink can call this for each frame and error paths can call
    // it without knowing whether the start was already answered.
    std::optional<core::OneshotSender<CameraStartReply>> sender;
    {
        std::lock_guard lock(mutex_);
        sender.swap(sender_);
    }
    if (sender) (void)sender->send(std::move(reply));
}

// Names the current camera run. `camera_thread_main` compares it with its own `generation` before
// it clears the preview state, so a thread that has been superseded leaves that alone.
std::atomic<std::uint64_t>& camera_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

std::atomic<bool>& native_camera_preview_active() {
    static std::atomic<bool> active{false};
    return active;
}

// ---- formats ----------------------------------------------------------------------

std::string_view camera_pixel_format_name(CameraPixelFormat format) {
    switch (format) {
        case CameraPixelFormat::Nv12: return "Nv12";
        case CameraPixelFormat::Yuy2: return "Yuy2";
        case CameraPixelFormat::Rgb32: return "Rgb32";
    }
    return "Nv12";
}

std::optional<CameraPixelFormat> camera_pixel_format_of(const mf::Guid& subtype) {
    // Media Foundation subtypes built from a FourCC or a Direct3D format number share the same
    // tail and differ in `data1`. The tail is checked first, so an unrelated GUID whose first
    // field happens to match is not accepted.
    const mf::Guid base = mf::fourcc_guid(0);
    if (subtype.data2 != base.data2 || subtype.data3 != base.data3 || subtype.data4 != base.data4) {
        return std::nullopt;
    }
    if (subtype.data1 == mf::fourcc("NV12")) return CameraPixelFormat::Nv12;
    if (subtype.data1 == mf::fourcc("YUY2")) return CameraPixelFormat::Yuy2;
    if (subtype.data1 == mf::kD3dFormatX8R8G8B8) return CameraPixelFormat::Rgb32;
    return std::nullopt;
}

// Used when the media type names no stride. Uncompressed RGB is bottom-up by convention, hence the
// negative value: a width of 640 gives 640 for NV12, 1280 for YUY2 and -2560 for RGB32.
std::int32_t default_camera_stride(CameraPixelFormat format, std::uint32_t width) {
    switch (format) {
        case CameraPixelFormat::Nv12: return static_cast<std::int32_t>(width);
        case CameraPixelFormat::Yuy2: return static_cast<std::int32_t>(width * 2);
        case CameraPixelFormat::Rgb32: return -static_cast<std::int32_t>(width * 4);
    }
    return static_cast<std::int32_t>(width);
}

std::optional<CameraFormatCandidate> camera_format_candidate(const mf::MediaType& type, std::uint32_t max_height) {
    if (!type.frame_size) return std::nullopt;
    const auto [width, height] = *type.frame_size;
    if (width < 2 || height < 2) return std::nullopt;
    double fps = 0;
    if (type.frame_rate && type.frame_rate->second != 0) {
        fps = static_cast<double>(type.frame_rate->first) / static_cast<double>(type.frame_rate->second);
    }
    CameraFormatCandidate c;
    // Distance from 30 fps in hundredths, negated so that closer is greater: 30000/1001 gives -2
    // after truncation, 25 fps gives -500 and 60 fps gives -3000. The lower limit is tested before
    // the cast because converting an out-of-range double to an integer is undefined.
    const double score = -100.0 * std::fabs(fps - 30.0);
    if (std::isnan(score)) {
        c.fps_score = 0;
    } else if (score <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
        c.fps_score = std::numeric_limits<std::int64_t>::min();
    } else {
        c.fps_score = static_cast<std::int64_t>(score);  // truncation toward zero
    }
    c.fits = height <= max_height;
    // One descending sort serves both groups. Heights that fit rank by size, while the complement
    // turns the order round for those too tall: with a limit of 1080, 1440 maps to 4294965855 and
    // 2160 to 4294965135, so the smaller excess wins.
    c.height_key = c.fits ? height : ~height;
    c.fps_ok = fps >= 23.5;
    c.format = type.subtype ? camera_pixel_format_of(*type.subtype) : std::nullopt;
    c.supported = c.format.has_value();
    c.native = type;
    c.width = width;
    c.height = height;
    return c;
}

void sort_camera_candidates(std::vector<CameraFormatCandidate>& candidates) {
    // Greatest first, field by field, so frame rate outranks size: with a limit of 1080, a 3840 x
    // 2160 mode at 30 fps goes before 1920 x 1080 at 5 fps. The stable sort keeps equal modes in
    // the order the device lists them.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.fps_ok, a.fits, a.height_key, a.fps_score, a.supported) >
               std::tie(b.fps_ok, b.fits, b.height_key, b.fps_score, b.supported);
    });
}

// ---- conversion ----------------------------------------------------------------------

CameraFrameConverter::~CameraFrameConverter() { sws_freeContext(scaler_); }

// `address` points at the top row and `stride` leads to the next one down, so it may be negative.
// The layout is worked out and checked before a byte is read; then the rows are copied into an
// FFmpeg frame, converted at the same size, and packed into `out` without padding. Where `length`
// is absent, the buffer's size is not checked.
core::Status CameraFrameConverter::convert(CameraPixelFormat format, std::uint32_t width, std::uint32_t height,
                                           const std::uint8_t* address, std::int32_t stride,
                                           std::optional<std::size_t> length, std::vector<std::uint8_t>& out) {
    if (address == nullptr || width <= 1 || height <= 1) return core::fail("camera frame is empty");
    const std::int64_t s = stride;
    const std::size_t abs_s = static_cast<std::size_t>(s < 0 ? -s : s);
    std::vector<Plane> planes;
    switch (format) {
        case CameraPixelFormat::Nv12:
            // The colour plane is found by stepping forward past the brightness plane, which works
            // for top-down rows alone, so a negative or zero stride is refused.
            if (s < 1) return core::fail("camera NV12 frame has an unexpected row order");
            planes.push_back({0, s, height, width});
            // The colour plane has half the rows and one pair of bytes per two pixels, both
            // rounded up: 641 x 481 gives 241 rows of 642 bytes.
            planes.push_back({static_cast<std::size_t>(height) * abs_s, s, (height + 1) / 2,
                              static_cast<std::size_t>(width + 1) / 2 * 2});
            break;
        case CameraPixelFormat::Yuy2:
            planes.push_back({0, s, height, (static_cast<std::size_t>(width) * 2 + 2) / 4 * 4});
            break;
        case CameraPixelFormat::Rgb32:
            planes.push_back({0, s, height, static_cast<std::size_t>(width) * 4});
            break;
    }
    for (const auto& plane : planes) {
        if (plane.bytes_per_row > abs_s) return core::fail("camera frame does not match its format");
    }
    if (length) {
        std::size_t needed = 0;
        for (const auto& plane : planes) {
            // The last row counts without its padding. NV12 at 640 x 480 with a stride of 640
            // needs 307200 + 640 x 239 + 640 = 460800 bytes. `rows` is at least 1 here, so the
            // subtraction cannot wrap.
            needed = std::max(needed, plane.offset + abs_s * (plane.rows - 1) + plane.bytes_per_row);
        }
        if (*length < needed) return core::fail("camera frame is shorter than its format");
    }
    // The scaler and its two frames are kept between calls and rebuilt when the size or the pixel
    // format changes, which can happen in the middle of a stream.
    if (!scaler_ || width_ != width || height_ != height || format_ != format) {
        sws_freeContext(scaler_);
        scaler_ = sws_getContext(static_cast<int>(width), static_cast<int>(height), ffmpeg_format_of(format),
                                 static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                                 SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_) {
            source_.reset();
            destination_.reset();
            format_.reset();
            return core::fail(fmt::format("camera converter: {}", av_error_text(AVERROR(EINVAL))));
        }
        source_ = alloc_video_frame(ffmpeg_format_of(format), static_cast<int>(width), static_cast<int>(height));
        destination_ = alloc_video_frame(AV_PIX_FMT_BGRA, static_cast<int>(width), static_cast<int>(height));
        width_ = width;
        height_ = height;
        format_ = format;
    }
    if (!source_ || !destination_) return core::fail("camera converter missing");
    for (std::size_t p = 0; p < planes.size(); ++p) {
        const Plane& plane = planes[p];
        if (static_cast<std::size_t>(source_->linesize[p]) < plane.bytes_per_row) {
            return core::fail("camera frame is wider than its converter");
        }
        for (std::uint32_t row = 0; row < plane.rows; ++row) {
            // Signed arithmetic is needed for a bottom-up picture, whose next row lies at a lower
            // address. The copy comes out top-down either way.
            const std::uint8_t* src = address + static_cast<std::ptrdiff_t>(plane.offset) +
                                      static_cast<std::ptrdiff_t>(row) * plane.stride;
            std::copy_n(src, plane.bytes_per_row, source_->data[p] + static_cast<std::ptrdiff_t>(row) * source_->linesize[p]);
        }
    }
    const int rows = sws_scale(scaler_, source_->data, source_->linesize, 0, static_cast<int>(height),
                               destination_->data, destination_->linesize);
    if (rows < 0) return core::fail(fmt::format("camera conversion: {}", av_error_text(rows)));
    out.resize(static_cast<std::size_t>(width) * 4 * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::copy_n(destination_->data[0] + static_cast<std::ptrdiff_t>(y) * destination_->linesize[0],
                    std::size_t{width} * 4, out.data() + static_cast<std::size_t>(y) * width * 4);
    }
    return {};
}

// ---- the open camera --------------------------------------------------------------------

void CameraReader::close() {
    // The reader uses the source, so it is released before the source is shut down. Calling this
    // on a closed or never opened camera does nothing.
    reader.reset();
    if (source) source->shutdown();  // failures of the shutdown are of no use here
    source.reset();
}

core::Status refresh_camera_format(CameraReader& reader) {
    // Reads back what the reader really delivers, which may differ from what was asked for. The
    // fields are written after the checks have passed, so a failure leaves the old format in
    // place.
    auto type = reader.reader->current_media_type();
    if (!type) return core::fail(fmt::format("camera format: {}", text_of(type.error())));
    if (!type->frame_size) {
        return core::fail(fmt::format("camera frame size: {}", mf::system_error(0xC00D3704).to_string()));
    }
    const auto [width, height] = *type->frame_size;
    if (width < 2 || height < 2) return core::fail("camera reported an unusable frame size");
    const auto format = type->subtype ? camera_pixel_format_of(*type->subtype) : std::nullopt;
    if (!format) return core::fail("camera switched to an unsupported pixel format");
    reader.width = width;
    reader.height = height;
    reader.format = *format;
    reader.stride = type->default_stride.value_or(default_camera_stride(*format, width));
    return {};
}

core::Result<CameraRead> read_camera_frame(CameraReader& reader, CameraFrameConverter& converter,
                                           std::vector<std::uint8_t>& out) {
    auto read = reader.reader->read_sample();
    if (!read) return core::fail(fmt::format("camera read: {}", text_of(read.error())));
    // The flags are examined before the sample: an error or the end of the stream makes it
    // irrelevant, and a changed media type has to be taken over first, or the sample would be
    // converted with the old size and stride.
    if (read->stream_flags & mf::kReaderFlagError) return core::fail("Camera reported an error.");
    if (read->stream_flags & mf::kReaderFlagEndOfStream) return CameraRead::end_of_stream;
    if (read->stream_flags & mf::kReaderFlagCurrentMediaTypeChanged) {
        if (auto refreshed = refresh_camera_format(reader); !refreshed) return core::fail(std::move(refreshed.error()));
    }
    if (!read->sample) return CameraRead::no_sample;
    auto buffer = read->sample->convert_to_contiguous_buffer();
    if (!buffer) return core::fail(fmt::format("camera buffer: {}", text_of(buffer.error())));
    mf::MediaBuffer& locked = **buffer;
    core::Status converted;
    // A 2D buffer reports its own top row and pitch, which take the place of the stored stride. No
    // length is passed on for it, so that check is skipped.
    if (locked.has_2d()) {
        auto lock = locked.lock_2d();
        if (!lock) return core::fail(fmt::format("camera buffer lock: {}", text_of(lock.error())));
        converted = converter.convert(reader.format, reader.width, reader.height, lock->scanline0, lock->pitch,
                                      std::nullopt, out);
        locked.unlock();
    } else {
        auto lock = locked.lock();
        if (!lock) return core::fail(fmt::format("camera buffer lock: {}", text_of(lock.error())));
        // The plain lock gives the lowest address. With 320 x 240 RGB32 and a stride of -1280, the
        // top row starts 239 x 1280 = 305920 bytes further on.
        const std::uint8_t* top = lock->start;
        const std::size_t length = lock->current_length;
        // A bottom-up picture's top row is the last one in memory.
        if (reader.stride < 0) top += static_cast<std::size_t>(reader.height - 1) * static_cast<std::size_t>(-static_cast<std::int64_t>(reader.stride));
        converted = converter.convert(reader.format, reader.width, reader.height, top, reader.stride, length, out);
        locked.unlock();
    }
    if (!converted) return core::fail(std::move(converted.error()));
    return CameraRead::frame;
}

core::Status choose_camera_format(CameraReader& reader, std::uint32_t max_height) {
    std::vector<CameraFormatCandidate> candidates;
    for (std::uint32_t index = 0;; ++index) {
        auto type = reader.reader->native_media_type(index);
        if (!type) {
            if (mf::hresult_of(type.error()) == mf::kMfENoMoreTypes) break;
            return core::fail(fmt::format("camera formats: {}", text_of(type.error())));
        }
        if (auto candidate = camera_format_candidate(*type, max_height)) candidates.push_back(std::move(*candidate));
    }
    sort_camera_candidates(candidates);
    std::string failure = "Camera has no usable video format.";
    for (const auto& candidate : candidates) {
        // The native mode is selected first, then the output format on top of it. A refusal moves
        // on to the next choice, and `failure` keeps the latest one to report when nothing works.
        if (auto set = reader.reader->set_current_media_type(candidate.native); !set) {
            failure = fmt::format("Camera mode {}x{} rejected: {}", candidate.width, candidate.height,
                                  text_of(set.error()));
            continue;
        }
        std::vector<CameraPixelFormat> outputs;
        // The camera's own format goes first to avoid a conversion. An NV12 mode tries NV12, YUY2,
        // RGB32; a compressed one tries YUY2, NV12, RGB32.
        if (candidate.format) outputs.push_back(*candidate.format);
        for (auto f : {CameraPixelFormat::Yuy2, CameraPixelFormat::Nv12, CameraPixelFormat::Rgb32}) {
            if (std::find(outputs.begin(), outputs.end(), f) == outputs.end()) outputs.push_back(f);
        }
        for (auto format : outputs) {
            mf::MediaType output;
            output.major_type = mf::kMajorTypeVideo;
            output.subtype = subtype_of(format);
            output.frame_size = std::pair{candidate.width, candidate.height};
            if (auto set = reader.reader->set_current_media_type(output); !set) {
                failure = fmt::format("Camera mode {}x{} cannot produce {}: {}", candidate.width, candidate.height,
                                      camera_pixel_format_name(format), text_of(set.error()));
                continue;
            }
            if (auto refreshed = refresh_camera_format(reader); !refreshed) return refreshed;
            core::log::info(kWebcamCaptureLogTarget, "camera recording format",
                            {{"width", reader.width},
                             {"height", reader.height},
                             {"format", std::string(camera_pixel_format_name(reader.format))}});
            return {};
        }
    }
    return core::fail(failure);
}

// ---- the thread ----------------------------------------------------------------------------

namespace {

// One attempt to open the camera and read its first frame.
core::Result<CameraReader> open_camera(const CameraThreadConfig& config, CameraFrameConverter& converter,
                                       std::vector<std::uint8_t>& first) {
    mf::MediaFoundation& media = *config.media;
    auto attributes = media.create_attributes(1);
    if (!attributes) return core::fail(fmt::format("camera attributes: {}", text_of(attributes.error())));
    if (!*attributes) return core::fail("camera attributes missing");
    if (auto set = media.set_attribute(**attributes, "MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE", mf::kSourceTypeVidcap);
        !set) {
        return core::fail(fmt::format("camera enumeration: {}", text_of(set.error())));
    }
    auto devices = media.enum_device_sources(**attributes);
    if (!devices) return core::fail(fmt::format("camera enumeration: {}", text_of(devices.error())));

    // Stays null when nothing matches, and otherwise points into `devices`, which lives until the
    // function returns. With no id configured the first device is taken; otherwise the symbolic
    // link decides, and a device whose link cannot be read is passed over instead of failing the
    // search.
    const mf::Activation* chosen = nullptr;
    for (const auto& device : *devices) {
        if (!device) continue;
        if (config.device_id.empty()) {
            chosen = device.get();
            break;
        }
        auto link = device->get_allocated_string(mf::DeviceAttribute::SymbolicLink);
        if (!link || !*link) continue;
        auto text = mf::utf16_to_utf8(**link);
        if (text && same_ignoring_ascii_case(*text, config.device_id)) {
            chosen = device.get();
            break;
        }
    }
    if (!chosen) return core::fail(std::string(kUnavailableText));

    CameraReader reader;
    auto source = media.activate(*chosen);
    if (!source) return core::fail(fmt::format("Camera failed to start: {}", text_of(source.error())));
    reader.source = std::move(*source);
    // Once the source is active, failures leave through here so that the device is shut down
    // before the next attempt tries to open it.
    auto fail_closing = [&reader](core::Error error) {
        reader.close();
        return core::fail(std::move(error));
    };
    auto reader_attributes = media.create_attributes(1);
    if (!reader_attributes) {
        return fail_closing(core::Error(fmt::format("camera attributes: {}", text_of(reader_attributes.error()))));
    }
    if (!*reader_attributes) return fail_closing(core::Error("camera attributes missing"));
    if (auto set = media.set_attribute(**reader_attributes, "MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING", 1u); !set) {
        return fail_closing(core::Error(fmt::format("camera attributes: {}", text_of(set.error()))));
    }
    auto created = media.create_source_reader(*reader.source, **reader_attributes);
    if (!created) {
        return fail_closing(core::Error(fmt::format("Camera failed to start: {}", text_of(created.error()))));
    }
    if (!*created) {
        return fail_closing(core::Error(
            fmt::format("Camera failed to start: {}", mf::system_error(mf::kEFail).to_string())));
    }
    reader.reader = std::move(*created);
    if (auto chosen_format = choose_camera_format(reader, config.max_height); !chosen_format) {
        return fail_closing(std::move(chosen_format.error()));
    }
    // A read may come back without a sample, so empty reads are tolerated up to the limit. The
    // camera counts as open once a picture has been converted into `first`, which becomes the
    // first one handed to the effects.
    for (int i = 0; i < kFirstFrameReads; ++i) {
        auto read = read_camera_frame(reader, converter, first);
        if (!read) return fail_closing(std::move(read.error()));
        if (*read == CameraRead::frame) return reader;
        if (*read == CameraRead::end_of_stream) break;
    }
    return fail_closing(core::Error("Camera did not deliver a frame."));
}

struct Pipeline {
    core::Sender<CapturedFrame> frames;
    std::shared_ptr<std::atomic<bool>> encoder_closed;
    // Offers one frame to the effects workers; false once the encoder is gone.
    bool hand_off(const std::vector<std::uint8_t>& picture, core::Instant at, std::uint32_t width,
                  std::uint32_t height) {
        // Copies the picture, because the caller reads the next frame into the same buffer. A
        // failed send drops the frame whatever the reason; the flag alone decides whether to go
        // on.
        CapturedFrame frame{picture, at, width, height};
        if (auto sent = frames.try_send(std::move(frame)); !sent) {
            core::log::debug(kWebcamCaptureLogTarget, "camera frame dropped: effects are behind");
        }
        return !encoder_closed->load();
    }
};

CameraFrameSink make_frame_sink(const CameraThreadConfig& config, core::Sender<CapturedFrame> preview,
                                std::shared_ptr<std::atomic<bool>> encoder_closed) {
    return [reply = config.start_reply, preview = std::move(preview), out = config.frames_out,
            encoder_closed = std::move(encoder_closed)](CapturedFrame frame) mutable {
        // Sent for each frame, though the slot passes on the first alone: the start is answered
        // when a finished picture reaches this point, not when the camera opens.
        if (reply) reply->send(CameraStarted{frame.width, frame.height, frame.captured_at});
        (void)preview.try_send(frame);  // a busy preview just misses this frame
        // Comes after the preview because it moves the frame away. A full channel costs one frame
        // and the camera runs on; another error is taken to mean that the receiver is gone.
        auto sent = out.try_send(std::move(frame));
        if (sent) return true;
        if (sent.error().error == core::SendError::full) {
            core::log::debug(kWebcamCaptureLogTarget, "camera frame dropped: encoder is behind");
            return true;
        }
        encoder_closed->store(true);
        return false;
    };
}

}  // namespace

core::Result<std::optional<CaptureFailure>> run_camera_capture(CameraThreadConfig& config,
                                                               const core::Sender<CapturedFrame>& preview,
                                                               const EffectsErrorReporter& reporter) {
    if (!config.media) return core::fail(std::string(kUnavailableText));
    mf::MediaFoundation& media = *config.media;
    const core::Clock& clock = *config.clock;
    bool com_initialised = false;
    // If the thread already has COM in another mode, the camera goes on with that, but this call
    // added no reference. The guard therefore uninitialises only after a success here.
    if (auto com = media.co_initialize_multithreaded(); com) {
        com_initialised = true;
    } else if (mf::hresult_of(com.error()) != mf::kRpcEChangedMode) {
        return core::fail(fmt::format("Camera failed to start: COM {}", text_of(com.error())));
    }
    struct ComGuard {
        mf::MediaFoundation& media;
        bool active;
        ~ComGuard() {
            if (active) media.co_uninitialize();
        }
    } com_guard{media, com_initialised};
    if (auto started = media.startup(mf::kMfVersion, mf::kMfStartupFull); !started) {
        return core::fail(fmt::format("Camera failed to start: Media Foundation {}", text_of(started.error())));
    }
    // Declared after the COM guard so that it is destroyed first: Media Foundation shuts down
    // while COM is still available. The reader guard further down is younger still and closes the
    // camera before both.
    struct MfGuard {
        mf::MediaFoundation& media;
        ~MfGuard() { (void)media.shutdown(); }
    } mf_guard{media};

    CameraFrameConverter converter;
    std::vector<std::uint8_t> picture;
    const core::Instant start = clock.now();
    CameraReader reader;
    while (true) {
        auto opened = open_camera(config, converter, picture);
        if (opened) {
            reader = std::move(*opened);
            break;
        }
        const std::string text = opened.error().to_string();
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
        // The elapsed time is in whole seconds, so 3.9 s counts as 3 and a failure is tried again
        // until 4 s have passed. A missing device or a requested stop ends the retries without
        // waiting for that.
        if (text == kUnavailableText || elapsed > 3 || config.stop->load()) return core::fail(text);
        core::log::info(kWebcamCaptureLogTarget, fmt::format("camera not ready yet, retrying: {}", text));
        core::sleep_for(std::chrono::milliseconds(150), clock);
    }
    struct ReaderGuard {
        CameraReader& reader;
        ~ReaderGuard() { reader.close(); }
    } reader_guard{reader};

    // The effects pipeline.
    core::Instant last_delivery = clock.now();
    auto [frames_tx, frames_rx] = core::Channel<CapturedFrame>::bounded(kCameraEffectsChannelCapacity);
    auto [masks_tx, masks_rx] = core::Channel<CameraEffectsMessage>::bounded(kCameraEffectsChannelCapacity);
    auto encoder_closed = std::make_shared<std::atomic<bool>>(false);
    SegmentationDeps deps;
    deps.ml = config.ml;
    deps.com = config.media;
    auto segmentation = core::spawn_thread(
        {.name = "zolmi-camera-segmentation"},
        [model = config.model_path, rx = std::move(frames_rx), tx = std::move(masks_tx), deps]() mutable {
            run_camera_segmentation(std::move(model), camera_effect_settings, std::move(rx), std::move(tx),
                                    std::move(deps));
        });
    if (!segmentation) return core::fail(fmt::format("segmentation thread: {}", segmentation.error().to_string()));
    auto compositing = core::spawn_thread(
        {.name = "zolmi-camera-compositing"},
        [rx = std::move(masks_rx), sink = make_frame_sink(config, preview, encoder_closed), reporter]() mutable {
            run_camera_compositor(std::move(rx), std::move(sink), reporter);
        });
    Pipeline pipeline{std::move(frames_tx), encoder_closed};
    if (!compositing) {
        // Without a compositor the segmentation thread has to be ended first: closing its input
        // lets it finish, and the join keeps it from outliving this function.
        pipeline.frames.reset();
        (void)segmentation->join();
        return core::fail(fmt::format("compositing thread: {}", compositing.error().to_string()));
    }

    bool wanted = pipeline.hand_off(picture, last_delivery, reader.width, reader.height);
    std::optional<CaptureFailure> lost;
    while (wanted && !config.stop->load()) {
        auto read = read_camera_frame(reader, converter, picture);
        if (!read) {
            core::log::warn(kWebcamCaptureLogTarget, fmt::format("camera read failed during recording: {}", read.error().to_string()));
            lost = camera_lost_failure("read_failed");
            break;
        }
        if (*read == CameraRead::end_of_stream) {
            core::log::warn(kWebcamCaptureLogTarget, "camera stream ended during recording");
            lost = camera_lost_failure("stream_ended");
            break;
        }
        if (*read == CameraRead::no_sample) continue;
        const core::Instant now = clock.now();
        // Caps the rate at 50 frames a second. A 60 fps camera delivers about every 16.7 ms, so
        // the second frame is skipped and the third passes at 33.3 ms, which leaves 30 fps.
        // Skipped frames were still read and converted.
        if (now - last_delivery < std::chrono::milliseconds(20)) continue;
        last_delivery = now;
        wanted = pipeline.hand_off(picture, now, reader.width, reader.height);
    }
    // Ends the pipeline from its head: the frames channel loses its sender, and the workers are
    // then joined in the order the pictures flow. Both joins come before the return, so the sink
    // makes no further call after it.
    pipeline.frames.reset();
    (void)segmentation->join();
    (void)compositing->join();
    // A stop asked for meanwhile wins: the recording is ending anyway.
    if (config.stop->load()) lost.reset();
    return lost;
}

void camera_thread_main(CameraThreadConfig config) {
    auto [preview_tx, preview_rx] = core::Channel<CapturedFrame>::bounded(kCameraPreviewChannelCapacity);
    std::shared_ptr<const CameraApp> app = config.app;
    auto preview = core::spawn_thread({.name = "zolmi-camera-preview"}, [app, rx = std::move(preview_rx)]() mutable {
        run_camera_preview(
            [app](const core::json::OrderedValue& payload) {
                return app ? app->emit_to("webcam", "native-webcam-frame", payload) : core::Status{};
            },
            std::move(rx));
    });
    // Without a preview thread the camera still records; the bubble stays as it is.
    auto reply = config.start_reply;
    // An effects error before the first finished frame fails the start through the reply slot.
    // Afterwards the slot is empty and the event is the one signal left.
    EffectsErrorReporter reporter = [app, reply](const std::string& text) {
        if (reply) reply->send(std::unexpected(text));
        if (app) (void)app->emit("camera-effects-error", core::json::OrderedValue(text));
    };

    core::Result<std::optional<CaptureFailure>> captured;
    // Turns an exception into an ordinary error, so that the preview is still joined, the start
    // still answered and the preview state still cleared.
    try {
        captured = run_camera_capture(config, preview_tx, reporter);
    } catch (const std::exception& e) {
        captured = core::fail(fmt::format("camera thread: {}", e.what()));
    }
    // The preview thread's channel closes when its senders are gone. The sink's copy went with the
    // compositing thread, so this is the last one and has to go before the join.
    preview_tx.reset();
    if (preview) (void)preview->join();
    if (!captured && reply) reply->send(std::unexpected(captured.error().to_string()));
    if (camera_generation().load() == config.generation) {
        native_camera_preview_active().store(false);
        if (app) (void)app->run_on_main_thread([app] { app->hide_native_webcam_preview(); });
    }
    if (captured && *captured && config.on_lost) {
        // The recording's own report: whatever it does, the thread ends here.
        try {
            config.on_lost(std::move(**captured));
        } catch (const std::exception& e) {
            core::log::error(kWebcamCaptureLogTarget, fmt::format("camera loss could not be reported: {}", e.what()));
        }
    }
}

}  // namespace zolmi::capture
