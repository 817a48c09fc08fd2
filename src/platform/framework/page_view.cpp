/*
 * Paints in software what three kinds of page show in their windows, as BGRA pictures placed
 * relative to the window's corner. make_page_view picks the page object from the URL fragment, or
 * from the window's transparency when no fragment matches. Events then arrive through receive as
 * JSON text and change the page's state, and picture turns that state into pixels for the window
 * size asked for. A mutex in each object guards the state both calls share; the trail and webcam
 * pages copy it out and draw with the lock released. A null picture means there is nothing to
 * show.
 */
#include "platform/framework/page_view.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/camera/pattern.hpp"

namespace zolmi::platform::framework {
namespace {

using desktop::Rect;
using desktop::WindowPicture;

// Event payloads the pages read are a few small values; anything larger is
// not one of them.
constexpr std::size_t kPagePayloadMaxBytes = 64 * 1024;

// Parses with exceptions turned off, so malformed text comes back as a discarded value and gives
// no result. The JSON text `null` does parse: it returns an optional holding a null value, which
// webcam-start relies on to tell "default camera" from an unreadable payload.
std::optional<nlohmann::json> parse_payload(std::string_view payload) {
    if (payload.size() > kPagePayloadMaxBytes) return std::nullopt;
    auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The text after the first '#', so "index.html#webcam" gives "webcam"; empty when there is no '#'.
// The view points into `url`, which must outlive it.
std::string_view page_of(const std::string& url) {
    const auto hash = url.find('#');
    return hash == std::string::npos ? std::string_view() : std::string_view(url).substr(hash + 1);
}

// Writes the colour's lowest byte first, giving B, G, R, A in memory: 0x80FF4000 becomes 00 40 FF
// 80.
void set_pixel(std::uint8_t* p, std::uint32_t argb) {
    p[0] = static_cast<std::uint8_t>(argb & 0xFF);
    p[1] = static_cast<std::uint8_t>((argb >> 8) & 0xFF);
    p[2] = static_cast<std::uint8_t>((argb >> 16) & 0xFF);
    p[3] = static_cast<std::uint8_t>((argb >> 24) & 0xFF);
}

// Every byte starts at zero, so a pixel the caller leaves alone stays fully transparent. The area
// must not be negative, as its sides are converted to unsigned; callers rule out empty areas
// first. The product is widened to size_t before multiplying.
std::shared_ptr<WindowPicture> blank_picture(const Rect& area) {
    auto picture = std::make_shared<WindowPicture>();
    picture->area = area;
    picture->pixels.width = static_cast<std::uint32_t>(area.width);
    picture->pixels.height = static_cast<std::uint32_t>(area.height);
    picture->pixels.bgra.assign(static_cast<std::size_t>(area.width) * area.height * 4, 0);
    return picture;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A page whose body covers its window.
class BodyPage final : public PageView {
public:
    // Only the size is compared, so a window that merely moves gets the same picture again. The
    // lock is held while filling, so simultaneous callers share one picture rather than each
    // painting their own.
    std::shared_ptr<const WindowPicture> picture(const Rect& window_rect) override {
        std::lock_guard lock(mutex_);
        if (!cached_ || cached_->area.width != window_rect.width || cached_->area.height != window_rect.height) {
            if (window_rect.empty()) return nullptr;
            auto fill = blank_picture({0, 0, window_rect.width, window_rect.height});
            for (std::size_t i = 0; i < fill->pixels.bgra.size(); i += 4) {
                set_pixel(&fill->pixels.bgra[i], kAppWindowColour);
            }
            // A resize replaces the picture instead of repainting it, so a caller still holding
            // the earlier one sees it unchanged.
            cached_ = std::move(fill);
        }
        return cached_;
    }

private:
    // Guards cached_.
    std::mutex mutex_;
    std::shared_ptr<const WindowPicture> cached_;
};

// The annotation page: dots at the newest trail points, in logical pixels
// from the window's corner.
class TrailPage final : public PageView {
public:
    explicit TrailPage(std::weak_ptr<desktop::Desktop> desktop) : desktop_(std::move(desktop)) {}

    // Being noexcept, it must catch everything itself: an exception leaving it would end the
    // process. Events other than the two named here are ignored.
    void receive(std::string_view event, std::string_view payload) noexcept override {
        try {
            if (event == "annotation-clear") {
                std::lock_guard lock(mutex_);
                points_.clear();
                return;
            }
            if (event != "cursor-trail-point") return;
            auto value = parse_payload(payload);
            if (!value || !value->is_object()) return;
            const auto x = value->find("x");
            const auto y = value->find("y");
            const auto visible = value->find("visible");
            // Taken only now because the parsed value is local; parsing does not hold up
            // picture().
            std::lock_guard lock(mutex_);
            // The pointer was let go: the trail goes.
            if (visible == value->end() || !visible->is_boolean() || !visible->get<bool>()) {
                // A `visible` that is missing or not a boolean counts as false. This is tested
                // before the coordinates, so {"visible":false} clears the trail without needing x
                // or y.
                points_.clear();
                return;
            }
            if (x == value->end() || y == value->end() || !x->is_number() || !y->is_number()) return;
            const double px = x->get<double>(), py = y->get<double>();
            if (!std::isfinite(px) || !std::isfinite(py)) return;
            points_.emplace_back(px, py);
            while (points_.size() > kTrailPoints) points_.pop_front();
        } catch (...) {
            // A point the page cannot read is not drawn.
        }
    }

    // Returns a picture just large enough for the dots, not the whole window, with its area giving
    // the place within the window. Nothing is cached: each call paints afresh from the current
    // points.
    std::shared_ptr<const WindowPicture> picture(const Rect& window_rect) override {
        std::deque<std::pair<double, double>> points;
        {
            std::lock_guard lock(mutex_);
            // Working on a copy lets receive() add points during the painting, and lets the loop
            // below rescale them without touching the stored logical positions.
            points = points_;
        }
        if (points.empty() || window_rect.empty()) return nullptr;
        double scale = 1.0;
        // Without a desktop or a matching monitor the scale stays 1. At scale 1.5 the logical
        // point (100, 50) is drawn at (150, 75).
        if (auto desktop = desktop_.lock()) {
            if (auto monitor = desktop->monitor_from_rect(window_rect)) scale = monitor->scale;
        }
        // At least one pixel, so a small scale cannot make the dots vanish.
        const double radius = std::max(1.0, kTrailDotRadius * scale);
        // Bounds of every dot, within the window.
        double left = window_rect.width, top = window_rect.height, right = 0, bottom = 0;
        // Bound by reference: the copied points become physical pixels here, and the painting loop
        // further down depends on that.
        for (auto& [x, y] : points) {
            x *= scale;
            y *= scale;
            left = std::min(left, x - radius);
            top = std::min(top, y - radius);
            right = std::max(right, x + radius);
            bottom = std::max(bottom, y + radius);
        }
        const Rect whole{0, 0, window_rect.width, window_rect.height};
        // Limits the value while it is still a double, so the conversion to an integer stays in
        // range.
        const auto clamp = [](double v, double hi) { return static_cast<std::int32_t>(std::clamp(v, 0.0, hi)); };
        const std::int32_t x0 = clamp(std::floor(left), window_rect.width);
        const std::int32_t y0 = clamp(std::floor(top), window_rect.height);
        // The right and bottom edges are exclusive. With radius 3 and a centre at 10.2, the left
        // edge is floor(7.2) = 7 and the right is ceil(13.2) + 1 = 15, which allots columns 7 to
        // 14; the circle test decides which are painted.
        const std::int32_t x1 = clamp(std::ceil(right) + 1, window_rect.width);
        const std::int32_t y1 = clamp(std::ceil(bottom) + 1, window_rect.height);
        const Rect area = whole.intersect({x0, y0, x1 - x0, y1 - y0});
        // Reached when, for example, all dots lie past the right edge: both x0 and x1 are then
        // clamped to the window's width.
        if (area.empty()) return nullptr;
        auto picture = blank_picture(area);
        for (const auto& [cx, cy] : points) {
            const std::int32_t from_x = std::max(area.x, static_cast<std::int32_t>(std::floor(cx - radius)));
            const std::int32_t to_x = std::min(area.right(), static_cast<std::int32_t>(std::ceil(cx + radius)) + 1);
            const std::int32_t from_y = std::max(area.y, static_cast<std::int32_t>(std::floor(cy - radius)));
            const std::int32_t to_y = std::min(area.bottom(), static_cast<std::int32_t>(std::ceil(cy + radius)) + 1);
            for (std::int32_t py = from_y; py < to_y; ++py) {
                for (std::int32_t px = from_x; px < to_x; ++px) {
                    // Measured from the pixel's centre. Edges are hard, and overlapping dots
                    // overwrite with the same colour rather than blend, so crossings do not get
                    // denser.
                    const double dx = px + 0.5 - cx, dy = py + 0.5 - cy;
                    if (dx * dx + dy * dy > radius * radius) continue;
                    // The buffer begins at the area's corner, not the window's. For an area at (7,
                    // 4) that is 10 wide, pixel (9, 5) lies at (1 * 10 + 2) * 4 = byte 48.
                    const std::size_t at =
                        (static_cast<std::size_t>(py - area.y) * area.width + (px - area.x)) * 4;
                    set_pixel(&picture->pixels.bgra[at], kTrailColour);
                }
            }
        }
        return picture;
    }

private:
    // Weak, so a page does not keep the desktop alive.
    std::weak_ptr<desktop::Desktop> desktop_;
    std::mutex mutex_;
    // Oldest first, in logical pixels; guarded by mutex_.
    std::deque<std::pair<double, double>> points_;
};

enum class BubbleShape { square, pill, circle };

// The webcam bubble's page: the camera's picture, as a video element that
// covers the window shows it, cut to the bubble's shape.
class WebcamPage final : public PageView {
public:
    explicit WebcamPage(std::weak_ptr<desktop::Desktop> desktop) : desktop_(std::move(desktop)) {}

    // Start, stop and layout are independent: a layout change before the start is remembered, and
    // shape and mirroring survive a stop. As it is noexcept, failures must be caught here.
    void receive(std::string_view event, std::string_view payload) noexcept override {
        try {
            if (event == "webcam-stop") {
                std::lock_guard lock(mutex_);
                started_ = false;
                cached_.reset();
                return;
            }
            if (event != "webcam-start" && event != "webcam-layout-changed") return;
            auto value = parse_payload(payload);
            if (!value) return;
            std::lock_guard lock(mutex_);
            if (event == "webcam-start") {
                // A device id, or null for the default camera.
                device_ = value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
                started_ = true;
                // Frame numbers are counted from this moment, so each start begins again at frame
                // 0.
                started_at_ = std::chrono::steady_clock::now();
                cached_.reset();
                return;
            }
            if (!value->is_object()) return;
            if (auto shape = value->find("shape"); shape != value->end() && shape->is_string()) {
                const auto& text = shape->get_ref<const std::string&>();
                // An unknown shape name matches none of these and leaves the current shape in
                // place.
                if (text == "square") shape_ = BubbleShape::square;
                if (text == "pill") shape_ = BubbleShape::pill;
                if (text == "circle") shape_ = BubbleShape::circle;
            }
            if (auto mirrored = value->find("mirrored"); mirrored != value->end() && mirrored->is_boolean()) {
                mirrored_ = mirrored->get<bool>();
            }
            // Shape and mirroring are not part of the cache test in picture(), so a change to them
            // has to drop the cached picture here.
            cached_.reset();
        } catch (...) {
            // An event the page cannot read changes nothing.
        }
    }

    // Copies the settings, picks a camera, works out which frame is due, then reuses or draws that
    // frame. Frames follow the clock rather than the number of calls, so slow callers skip frames
    // instead of lagging.
    std::shared_ptr<const WindowPicture> picture(const Rect& window_rect) override {
        if (window_rect.empty()) return nullptr;
        std::optional<std::string> device;
        std::chrono::steady_clock::time_point started_at;
        BubbleShape shape = BubbleShape::square;
        bool mirrored = true;
        {
            std::lock_guard lock(mutex_);
            if (!started_) return nullptr;
            device = device_;
            started_at = started_at_;
            shape = shape_;
            mirrored = mirrored_;
        }
        auto desktop = desktop_.lock();
        if (!desktop) return nullptr;
        // `camera` points into this list, so it must live to the end of the function.
        const auto cameras = desktop->cameras();
        const desktop::Camera* camera = nullptr;
        // Runs through the whole list, so if several links match, the last one wins.
        for (const auto& c : cameras) {
            if (device && same_ignoring_ascii_case(c.symbolic_link, *device)) camera = &c;
        }
        // A camera that is not (or no longer) there: the default one, as the
        // web view falls back to when asked for no particular device.
        if (camera == nullptr && !cameras.empty()) camera = &cameras.front();
        if (camera == nullptr) return nullptr;
        const desktop::CameraMode mode = camera->modes.empty() ? desktop::CameraMode{} : camera->modes.front();
        // The denominator divides in the frame calculation and the sizes divide in draw(), so
        // zeros must stop here.
        if (mode.width == 0 || mode.height == 0 || mode.fps_denominator == 0) return nullptr;
        const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started_at)
                                    .count();
        // Multiplies before dividing, in 64 bits, to keep fractional rates exact: at 30000/1001
        // frames a second, 1000 ms gives 30000000 / 1001000, rounded down to frame 29.
        const std::uint64_t frame = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed_ms)) *
                                    mode.fps_numerator / (static_cast<std::uint64_t>(mode.fps_denominator) * 1000);
        {
            std::lock_guard lock(mutex_);
            // Calls that fall within the same frame, at the same size and for the same camera,
            // share one picture.
            if (cached_ && cached_frame_ == frame && cached_->area.width == window_rect.width &&
                cached_->area.height == window_rect.height && cached_camera_ == camera->symbolic_link) {
                return cached_;
            }
        }
        auto picture = draw(window_rect.width, window_rect.height, mode, frame, shape, mirrored);
        std::lock_guard lock(mutex_);
        // A webcam-stop may have arrived while drawing without the lock. The picture still goes to
        // this caller, but is not kept, so the stopped page holds no picture.
        if (started_) {
            cached_ = picture;
            cached_frame_ = frame;
            cached_camera_ = camera->symbolic_link;
        }
        return picture;
    }

private:
    // Takes pixel centres, in window pixels.
    static bool inside_shape(BubbleShape shape, double x, double y, double width, double height) {
        switch (shape) {
            case BubbleShape::square: return true;
            case BubbleShape::circle: {
                // Each axis is scaled by its own half side, so in a window that is not square the
                // circle becomes an ellipse touching all four edges.
                const double dx = (x - width / 2) / (width / 2), dy = (y - height / 2) / (height / 2);
                return dx * dx + dy * dy <= 1.0;
            }
            case BubbleShape::pill: {
                // Ends rounded by half the shorter side.
                const double r = std::min(width, height) / 2;
                // The nearest point of the inner line the ends are rounded around. For 200 by 100,
                // r is 50 and nx stays within 50 to 150: the point (10, 10) is measured from (50,
                // 50), and 3200 > 2500 puts it outside. Since r is half the shorter side, the
                // clamp limits never cross.
                const double nx = std::clamp(x, r, width - r), ny = std::clamp(y, r, height - r);
                return (x - nx) * (x - nx) + (y - ny) * (y - ny) <= r * r;
            }
        }
        return true;
    }

    // Walks the window's pixels and looks up the nearest camera pixel for each. Those outside the
    // shape are skipped and stay transparent.
    static std::shared_ptr<const WindowPicture> draw(std::int32_t width, std::int32_t height,
                                                     const desktop::CameraMode& mode, std::uint64_t frame,
                                                     BubbleShape shape, bool mirrored) {
        auto picture = blank_picture({0, 0, width, height});
        // Scaled to cover the window, the middle kept.
        const double scale = std::max(static_cast<double>(width) / mode.width, static_cast<double>(height) / mode.height);
        // Camera pixels cut off on each side. A 640 by 480 mode in a 200 by 200 window takes the
        // larger scale, 200 / 480; the window then spans 480 camera columns, so 80 are lost left
        // and right and none above or below.
        const double offset_x = (mode.width - width / scale) / 2;
        const double offset_y = (mode.height - height / scale) / 2;
        for (std::int32_t y = 0; y < height; ++y) {
            // The clamp keeps rounding at the edges from selecting a row outside the camera's
            // picture.
            const auto cy = static_cast<std::uint32_t>(
                std::clamp((y + 0.5) / scale + offset_y, 0.0, static_cast<double>(mode.height - 1)));
            for (std::int32_t x = 0; x < width; ++x) {
                if (!inside_shape(shape, x + 0.5, y + 0.5, width, height)) continue;
                // Only the lookup is flipped, not the shape test; the shapes are symmetric, so the
                // outline is the same either way. In a 200 wide window, column 0 reads from column
                // 199.
                const std::int32_t from_x = mirrored ? width - 1 - x : x;
                const auto cx = static_cast<std::uint32_t>(
                    std::clamp((from_x + 0.5) / scale + offset_x, 0.0, static_cast<double>(mode.width - 1)));
                const auto colour = camera::pattern_pixel(mode.width, mode.height, frame, cx, cy);
                std::copy(colour.begin(), colour.end(),
                          picture->pixels.bgra.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
            }
        }
        return picture;
    }

    std::weak_ptr<desktop::Desktop> desktop_;
    // Guards the fields below it; desktop_ is set once in the constructor and read without the
    // lock.
    std::mutex mutex_;
    bool started_ = false;
    // Empty stands for the default camera.
    std::optional<std::string> device_;
    std::chrono::steady_clock::time_point started_at_{};
    BubbleShape shape_ = BubbleShape::square;
    bool mirrored_ = true;
    std::shared_ptr<const WindowPicture> cached_;
    // Together with cached_camera_, tells what cached_ shows; the three are written together and
    // mean something only while cached_ is set.
    std::uint64_t cached_frame_ = 0;
    std::string cached_camera_;
};

}  // namespace

// Ignores events by default, for pages such as BodyPage whose picture depends on size alone.
void PageView::receive(std::string_view, std::string_view) noexcept {}

// The fragment must match exactly and is tested before transparency, so a transparent webcam
// window still gets the webcam page. Null means no picture is made for this window's page, and
// callers must allow for it.
std::shared_ptr<PageView> make_page_view(const WindowConfig& config, std::weak_ptr<desktop::Desktop> desktop) {
    const auto page = page_of(config.url);
    if (page == "cursor-trail") return std::make_shared<TrailPage>(std::move(desktop));
    if (page == "webcam") return std::make_shared<WebcamPage>(std::move(desktop));
    if (config.transparent) return std::make_shared<BodyPage>();
    return nullptr;
}

}  // namespace zolmi::platform::framework
