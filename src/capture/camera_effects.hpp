#pragma once

// The person's camera effects: the background behind them, the canvas that
// replaces a removed background, a decorative frame and a custom colour; the
// file "camera-effects.json" that keeps them, the custom background image
// "camera-background.png", the three built-in background images, and the
// camera look (touch-up strength, automatic lighting) held in memory.
//
// The state lives in a `CameraEffectsStore`; the program uses the one of
// `camera_effects_store()`. Its slots each have their own lock, held only for
// a copy or an update, except that a save holds the effects lock while it
// writes the file and an import holds the custom-background lock while it
// writes the image. The two are never held together and no lock is held
// across an emit.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record_decoder.hpp"

namespace zolmi::capture {

enum class Background : std::uint8_t { original, blur, remove };
enum class Canvas : std::uint8_t { transparent, ink, cream, sunset, aurora, dunes, studio, custom, solid };
enum class Frame : std::uint8_t { none, coral, white, amber, geometric, confetti, botanical };

const core::json::Enumeration<Background>& backgrounds();
const core::json::Enumeration<Canvas>& canvases();
const core::json::Enumeration<Frame>& frames();

struct CameraEffects {
    Background background = Background::original;
    Canvas canvas = Canvas::transparent;
    Frame frame = Frame::none;
    std::array<std::uint8_t, 3> canvas_rgb{0, 0, 0};  // red, green, blue
    friend bool operator==(const CameraEffects&, const CameraEffects&) = default;
};

// Strict: unknown keys are refused; canvasRgb defaults to [0, 0, 0].
const core::json::Record<CameraEffects>& camera_effects_record();
core::Result<CameraEffects> decode_camera_effects(const core::json::Value& value);
// The file's text through the project's strict parser.
core::Result<CameraEffects> parse_camera_effects(std::string_view text);
core::json::OrderedValue camera_effects_json(const CameraEffects& effects);

// A decoded canvas image: packed RGBA with alpha 255 everywhere, shared
// read-only with the compositor.
struct BackgroundImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};
using SharedBackgroundImage = std::shared_ptr<const BackgroundImage>;

struct CameraLookState {
    float strength = 0.0f;  // 0 to 1
    bool auto_lighting = false;
};

inline constexpr std::uint64_t kMaxBackgroundBytes = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMaxBackgroundSide = 4096;
inline constexpr std::uint64_t kMaxBackgroundDecodeBytes = 96ULL * 1024 * 1024;

inline constexpr std::string_view kNotLoadedText = "Camera settings have not loaded. Choose a background to continue.";
inline constexpr std::string_view kCouldNotOpenText =
    "Camera settings could not be opened. Choose a background to reset them.";
inline constexpr std::string_view kCouldNotReadText =
    "Camera settings could not be read. Choose a background to reset them.";
inline constexpr std::string_view kCustomUnavailableText =
    "Your custom background is unavailable. Upload an image or choose a background.";
inline constexpr std::string_view kTooLargeText = "Choose a PNG or JPEG smaller than 8 MB.";
inline constexpr std::string_view kNotAnImageText = "Choose a PNG or JPEG image.";
inline constexpr std::string_view kUndecodableText = "Image could not be decoded. Maximum size is 4096 \u00d7 4096.";

// Checks, decodes, fits within 1920 x 1080 and flattens onto (10, 13, 22).
core::Result<BackgroundImage> decode_camera_background(std::span<const std::uint8_t> bytes);

// Where the store finds its folder and tells the windows of a change; the
// program builds it from the application handle.
struct CameraEffectsHost {
    // The application data folder (not yet created).
    std::function<core::Result<std::filesystem::path>()> app_data_dir;
    // Sends "camera-effects-changed" with the payload to every window.
    std::function<core::Status(const core::json::OrderedValue&)> emit_changed;
};

class CameraEffectsStore {
public:
    // Effects or the text of the last load failure.
    using Current = std::variant<CameraEffects, std::string>;

    CameraEffectsStore() = default;
    CameraEffectsStore(const CameraEffectsStore&) = delete;
    CameraEffectsStore& operator=(const CameraEffectsStore&) = delete;

    // Start-up: the custom background, then the effects; the failure text.
    core::Status load(const CameraEffectsHost& host);
    core::Result<CameraEffects> get() const;
    // Writes the file, updates the slot, then emits "camera-effects-changed".
    core::Status set(const CameraEffectsHost& host, const CameraEffects& effects);
    core::Result<std::vector<std::uint8_t>> read_background(const CameraEffectsHost& host) const;
    core::Status import_background(const CameraEffectsHost& host, std::span<const std::uint8_t> bytes);

    Current current() const;
    // The image of a canvas: none for the canvases the compositor draws.
    core::Result<SharedBackgroundImage> background_image(Canvas canvas) const;

    CameraLookState look() const;
    void set_look(float strength, bool auto_lighting);

private:
    mutable std::mutex effects_mutex_;
    Current effects_ = std::string(kNotLoadedText);
    mutable std::mutex custom_mutex_;
    SharedBackgroundImage custom_;
    mutable std::mutex look_mutex_;
    CameraLookState look_;
};

// The program's store.
CameraEffectsStore& camera_effects_store();

// The operations other parts use, over the program's store.
core::Status load_camera_effects(const CameraEffectsHost& host);
CameraEffectsStore::Current current_camera_effects();
core::Result<SharedBackgroundImage> canvas_background_image(Canvas canvas);
CameraLookState camera_look_snapshot();
void set_camera_look(float strength, bool auto_lighting);

// The three built-in images in their order (aurora, dunes, studio), decoded
// once for the process, or the text of the decoding failure.
const core::Result<std::array<SharedBackgroundImage, 3>>& builtin_backgrounds();
// The PNG files stored in the program, in the same order.
std::array<std::span<const std::uint8_t>, 3> builtin_background_pngs();

}  // namespace zolmi::capture

namespace zolmi::platform::framework {
class AppHandle;
}

namespace zolmi::capture {

// The store's host over the application: its data folder and events.
CameraEffectsHost camera_effects_host(const platform::framework::AppHandle& app);

}  // namespace zolmi::capture
