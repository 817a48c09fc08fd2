/*
 * Moves the camera settings and background pictures between disk and memory, with each in-memory
 * slot behind its own mutex. A load fills the slots; a save or an import checks its input, writes
 * the file and only then updates its slot, and readers copy a slot out under its lock. One record
 * table serves both reading and writing the JSON, so the two directions stay in step. Pictures
 * from disk, from an import and from the program itself all pass through the same decoder, which
 * bounds them and makes them opaque. The effects slot holds either effects or a failure text, so a
 * reader has to handle both.
 */
#include "capture/camera_effects.hpp"

#include <algorithm>
#include <cmath>

#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "core/image.hpp"
#include "core/log.hpp"

namespace zolmi::capture {
namespace {

constexpr std::string_view kCameraEffectsLogTarget = "zolmi_desktop_lib::camera_effects";
// The box handed to fit_within; a picture of exactly this size skips the resampling.
constexpr std::uint32_t kCanvasWidth = 1920;
constexpr std::uint32_t kCanvasHeight = 1080;

core::Error text_error(std::string_view text) { return core::Error(std::string(text)); }

// 1 << 20 is 1,048,576 bytes, the most that load() takes in from camera-effects.json.
constexpr std::uint64_t kCameraEffectsMaxBytes = 1 << 20;

// The app data folder, confined: the effects and the background are never
// read or written through a link, and never read from a FIFO or a device.
core::Result<core::ConfinedDir> ensure_dir(const CameraEffectsHost& host) {
    auto dir = host.app_data_dir();
    if (!dir) return core::fail(std::move(dir.error()));
    // A save or an import may be the first use of the folder, so it is created here if needed,
    // while read_camera_file opens it without asking for that.
    return core::ConfinedDir::open_or_create(*dir);
}

// Looks the folder up anew on each call and passes errors on unchanged, because load() tells a
// missing file from an oversized one by the kind of error.
core::Result<std::string> read_camera_file(const CameraEffectsHost& host, std::string_view name,
                                           std::uint64_t max_bytes) {
    auto dir = host.app_data_dir();
    if (!dir) return core::fail(std::move(dir.error()));
    auto confined = core::ConfinedDir::open(*dir);
    if (!confined) return core::fail(std::move(confined.error()));
    return confined->read_file(std::string(name), max_bytes);
}

}  // namespace

// These strings are the spelling used in the saved file, so renaming one changes both what is
// written and what is accepted from older files.
const core::json::Enumeration<Background>& backgrounds() {
    static const core::json::Enumeration<Background> table{
        {"original", Background::original}, {"blur", Background::blur}, {"remove", Background::remove}};
    return table;
}

// Of these, aurora, dunes, studio and custom are backed by a picture in background_image(); the
// rest have none.
const core::json::Enumeration<Canvas>& canvases() {
    static const core::json::Enumeration<Canvas> table{
        {"transparent", Canvas::transparent}, {"ink", Canvas::ink},       {"cream", Canvas::cream},
        {"sunset", Canvas::sunset},           {"aurora", Canvas::aurora}, {"dunes", Canvas::dunes},
        {"studio", Canvas::studio},           {"custom", Canvas::custom}, {"solid", Canvas::solid}};
    return table;
}

const core::json::Enumeration<Frame>& frames() {
    static const core::json::Enumeration<Frame> table{
        {"none", Frame::none},           {"coral", Frame::coral},         {"white", Frame::white},
        {"amber", Frame::amber},         {"geometric", Frame::geometric}, {"confetti", Frame::confetti},
        {"botanical", Frame::botanical}};
    return table;
}

// A file that lacks background, canvas or frame is refused as a whole, and load() then stores the
// unreadable text instead of filling in a default. When canvasRgb is present it has to hold
// exactly three integers that each fit in a byte.
const core::json::Record<CameraEffects>& camera_effects_record() {
    static const auto record = core::json::Record<CameraEffects>("CameraEffects")
                                   .deny_unknown_fields()
                                   .field("background", &CameraEffects::background, backgrounds().kind(),
                                          core::json::required)
                                   .field("canvas", &CameraEffects::canvas, canvases().kind(), core::json::required)
                                   .field("frame", &CameraEffects::frame, frames().kind(), core::json::required)
                                   .field("canvasRgb", &CameraEffects::canvas_rgb,
                                          core::json::array_of_length<3>(core::json::integer_u8()));
    return record;
}

core::Result<CameraEffects> decode_camera_effects(const core::json::Value& value) {
    return camera_effects_record().decode(value);
}

// Broken JSON and well-formed JSON of the wrong shape both come back as an error of the one
// result, so a caller needs a single check.
core::Result<CameraEffects> parse_camera_effects(std::string_view text) {
    auto value = core::json::parse(text);
    if (!value) return core::fail(std::move(value.error()));
    return decode_camera_effects(*value);
}

core::json::OrderedValue camera_effects_json(const CameraEffects& effects) {
    return camera_effects_record().write(effects);
}

// ---- background images ---------------------------------------------------------

core::Result<BackgroundImage> decode_camera_background(std::span<const std::uint8_t> bytes) {
    // The checks run from cheap to costly: byte count, format signature, then the bounded decode,
    // each with its own text for the person. Exactly 8,388,608 bytes still passes.
    if (bytes.size() > kMaxBackgroundBytes) return core::fail(text_error(kTooLargeText));
    const auto format = core::sniff_image_format(bytes);
    if (format != core::ImageFormat::Png && format != core::ImageFormat::Jpeg) {
        return core::fail(text_error(kNotAnImageText));
    }
    // A small compressed file can unpack to a huge picture, so the decoder gets limits of its own.
    // The largest allowed side gives 4096 x 4096 x 4 = 67,108,864 bytes of RGBA, which is under
    // the 100,663,296-byte allowance.
    core::DecodeLimits limits;
    limits.max_width = kMaxBackgroundSide;
    limits.max_height = kMaxBackgroundSide;
    limits.max_alloc_bytes = kMaxBackgroundDecodeBytes;
    auto decoded = core::decode_image(bytes, limits);
    if (!decoded) return core::fail(text_error(kUndecodableText));
    core::RgbaImage image = std::move(*decoded);
    // The fitted size can fall short of the box in one direction, so users of the result must go
    // by its own width and height.
    if (image.width != kCanvasWidth || image.height != kCanvasHeight) {
        const auto size = core::fit_within({image.width, image.height}, {kCanvasWidth, kCanvasHeight});
        image = core::resize_triangle(image, size.width, size.height);
    }
    // Flatten onto the ink colour, so the canvas is opaque everywhere.
    static constexpr std::array<unsigned, 3> kBase{10, 13, 22};
    // Blends each colour over the base in integers: a red of 200 at alpha 128 becomes (200 x 128 +
    // 127 x 10) / 255 = 105. An opaque pixel keeps its colour and a fully clear one becomes the
    // base. The sum is at most 255 x 255, so the quotient fits a byte.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const unsigned a = image.pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            image.pixels[i + c] = static_cast<std::uint8_t>((image.pixels[i + c] * a + (255 - a) * kBase[c]) / 255);
        }
        image.pixels[i + 3] = 255;
    }
    return BackgroundImage{image.width, image.height, std::move(image.pixels)};
}

const core::Result<std::array<SharedBackgroundImage, 3>>& builtin_backgrounds() {
    // The lambda runs at the first call, and threads that arrive meanwhile wait for it. One
    // picture that fails makes the whole set fail, and that result is kept, so later calls do not
    // try again.
    static const core::Result<std::array<SharedBackgroundImage, 3>> images =
        []() -> core::Result<std::array<SharedBackgroundImage, 3>> {
        std::array<SharedBackgroundImage, 3> out;
        const auto pngs = builtin_background_pngs();
        for (std::size_t i = 0; i < pngs.size(); ++i) {
            auto image = decode_camera_background(pngs[i]);
            if (!image) return core::fail(std::move(image.error()));
            out[i] = std::make_shared<const BackgroundImage>(std::move(*image));
        }
        return out;
    }();
    return images;
}

// ---- the store --------------------------------------------------------------------

core::Status CameraEffectsStore::load(const CameraEffectsHost& host) {
    // Looked up here as well as in read_camera_file because a failed lookup puts its own error
    // text in the effects slot, while for the picture it just means none.
    auto dir = host.app_data_dir();
    // The custom background: any failure leaves none.
    SharedBackgroundImage custom;
    if (dir) {
        if (auto bytes = read_camera_file(host, "camera-background.png", kMaxBackgroundBytes)) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
            if (auto image = decode_camera_background({data, bytes->size()})) {
                custom = std::make_shared<const BackgroundImage>(std::move(*image));
            }
        }
    }
    {
        // Reading and decoding are done by now, so the lock covers only a pointer move. A null
        // pointer is stored too, which clears a picture left from an earlier load.
        std::lock_guard lock(custom_mutex_);
        custom_ = std::move(custom);
    }

    Current next;
    if (!dir) {
        next = dir.error().to_string();
    } else {
        auto text = read_camera_file(host, "camera-effects.json", kCameraEffectsMaxBytes);
        // No file yet is a normal first run: the defaults go into the slot and the load succeeds.
        // This has to be tested before the general failure branch, which would report it as
        // settings that could not be opened.
        if (!text && core::is_not_found(text.error())) {
            next = CameraEffects{};
        } else if (!text) {
            // An oversized file is one that cannot be read as effects.
            next = std::string(core::has_io_kind(text.error(), core::IoErrorKind::FileTooLarge) ? kCouldNotReadText
                                                                                               : kCouldNotOpenText);
        } else if (auto effects = parse_camera_effects(*text)) {
            next = *effects;
        } else {
            next = std::string(kCouldNotReadText);
        }
    }
    // The text is copied out before next is moved into the slot, since a moved-from string can no
    // longer be relied on for the return value.
    std::optional<std::string> failure;
    if (const auto* text = std::get_if<std::string>(&next)) failure = *text;
    {
        std::lock_guard lock(effects_mutex_);
        effects_ = std::move(next);
    }
    if (failure) return core::fail(*failure);
    return {};
}

// Turns a stored failure text into an error, where current() hands over the variant as it is.
core::Result<CameraEffects> CameraEffectsStore::get() const {
    std::lock_guard lock(effects_mutex_);
    if (const auto* text = std::get_if<std::string>(&effects_)) return core::fail(*text);
    return std::get<CameraEffects>(effects_);
}

CameraEffectsStore::Current CameraEffectsStore::current() const {
    std::lock_guard lock(effects_mutex_);
    return effects_;
}

core::Status CameraEffectsStore::set(const CameraEffectsHost& host, const CameraEffects& effects) {
    // Removal is refused while its canvas picture cannot be supplied, for example custom with
    // nothing imported. A drawn canvas yields a null pointer, which still counts as success. This
    // call finishes with custom_mutex_ before effects_mutex_ is taken below, so the locks do not
    // nest.
    if (effects.background == Background::remove) {
        if (auto image = background_image(effects.canvas); !image) return core::fail(std::move(image.error()));
    }
    auto dir = ensure_dir(host);
    if (!dir) return core::fail(std::move(dir.error()));
    const auto payload = camera_effects_json(effects);
    {
        // Holding the lock across the write keeps file and slot in the same order when two saves
        // race; otherwise one could win on disk and the other in memory. If the write fails, the
        // slot keeps its former value.
        std::lock_guard lock(effects_mutex_);
        if (auto written = dir->write_file_atomic("camera-effects.json", core::json::to_text(payload)); !written) {
            return written;
        }
        effects_ = effects;
    }
    // The effects are saved: a failed notification is only logged, and it is
    // sent after the lock is released so a listener may read the effects.
    if (auto sent = host.emit_changed(payload); !sent) {
        core::log::warn(kCameraEffectsLogTarget, "camera-effects-changed could not be sent: " + sent.error().chain());
    }
    return {};
}

// Gives the bytes of the stored file, undecoded, and not the picture held in memory. Whatever the
// read error was, the caller gets the same text.
core::Result<std::vector<std::uint8_t>> CameraEffectsStore::read_background(const CameraEffectsHost& host) const {
    auto bytes = read_camera_file(host, "camera-background.png", kMaxBackgroundBytes);
    if (!bytes) return core::fail(text_error(kCustomUnavailableText));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

core::Status CameraEffectsStore::import_background(const CameraEffectsHost& host,
                                                   std::span<const std::uint8_t> bytes) {
    // Decoding comes first so that an unusable picture leaves both the file and the slot as they
    // were.
    auto image = decode_camera_background(bytes);
    if (!image) return core::fail(std::move(image.error()));
    auto dir = ensure_dir(host);
    if (!dir) return core::fail(std::move(dir.error()));
    // The fitted, opaque picture is what gets stored, encoded again as PNG even if a JPEG came in.
    // The pixels are not moved out here because image itself becomes the slot's value further
    // down.
    auto png = core::encode_png(core::RgbaImage{image->width, image->height, image->rgba});
    if (!png) return core::fail(std::move(png.error()));
    // A view of the bytes in png, which therefore has to live until the write is done. The
    // explicit length carries zero bytes through.
    const std::string_view png_text(reinterpret_cast<const char*>(png->data()), png->size());
    std::lock_guard lock(custom_mutex_);
    if (auto written = dir->write_file_atomic("camera-background.png", png_text); !written) {
        return written;
    }
    // A new object replaces the old one instead of changing it, so whoever still holds the earlier
    // pointer keeps a valid picture.
    custom_ = std::make_shared<const BackgroundImage>(std::move(*image));
    return {};
}

core::Result<SharedBackgroundImage> CameraEffectsStore::background_image(Canvas canvas) const {
    switch (canvas) {
        case Canvas::aurora:
        case Canvas::dunes:
        case Canvas::studio: {
            const auto& builtins = builtin_backgrounds();
            if (!builtins) return core::fail(builtins.error());
            // Has to follow the order of builtin_background_pngs(); nothing in the types ties the
            // two together.
            const std::size_t index = canvas == Canvas::aurora ? 0 : canvas == Canvas::dunes ? 1 : 2;
            return (*builtins)[index];
        }
        case Canvas::custom: {
            std::lock_guard lock(custom_mutex_);
            if (!custom_) return core::fail(text_error(kCustomUnavailableText));
            return custom_;
        }
        default:
            // Success with a null pointer means that the canvas needs no picture, so callers test
            // the pointer as well as the result.
            return SharedBackgroundImage();
    }
}

CameraLookState CameraEffectsStore::look() const {
    std::lock_guard lock(look_mutex_);
    return look_;
}

// Limits the strength before storing it: 1.7 becomes 1 and -0.2 becomes 0. Both values change
// under one lock, so look() cannot pair the strength of one call with the lighting flag of
// another.
void CameraEffectsStore::set_look(float strength, bool auto_lighting) {
    // Not-a-number counts as no touch-up.
    const float clamped = std::isnan(strength) ? 0.0f : std::clamp(strength, 0.0f, 1.0f);
    std::lock_guard lock(look_mutex_);
    look_ = {clamped, auto_lighting};
}

CameraEffectsStore& camera_effects_store() {
    static CameraEffectsStore store;
    return store;
}

core::Status load_camera_effects(const CameraEffectsHost& host) { return camera_effects_store().load(host); }
CameraEffectsStore::Current current_camera_effects() { return camera_effects_store().current(); }
core::Result<SharedBackgroundImage> canvas_background_image(Canvas canvas) {
    return camera_effects_store().background_image(canvas);
}
CameraLookState camera_look_snapshot() { return camera_effects_store().look(); }
void set_camera_look(float strength, bool auto_lighting) { camera_effects_store().set_look(strength, auto_lighting); }

}  // namespace zolmi::capture
