/*
 * Works out where small windows go and hands window work to the main thread. The layout and
 * clamping arithmetic runs on logical rectangles; the monitor helpers get there from physical
 * pixels by finding the monitor under a rectangle's centre and dividing by its scale. The clamping
 * functions return only a new top-left corner, so the size computed before them stays as it was.
 * Failed platform queries become an empty result or a fallback value, while the two dispatch
 * functions report their errors.
 */
#include "shell/placement.hpp"

#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::WebcamLayoutDto;
using recording::WebcamShapeDto;
using recording::WebcamSizeDto;

namespace {

// Gap to the edges a webcam frame is anchored to; the 56 in the bubble case is this gap on both
// sides.
constexpr double kEdgeMargin = 28;

// min, max and clamp ignore a side that is not a number.
double min_of(double a, double b) { return std::fmin(a, b); }
double max_of(double a, double b) { return std::fmax(a, b); }
// The upper bound is applied last, so `hi` wins if the bounds ever cross.
double clamp_to(double v, double lo, double hi) { return min_of(max_of(v, lo), hi); }

double strip_factor(WebcamSizeDto size) {
    switch (size) {
        case WebcamSizeDto::Small: return 0.78;
        case WebcamSizeDto::Large: return 1.25;
        case WebcamSizeDto::Medium: break;
    }
    return 1.0;
}

double bubble_factor(WebcamSizeDto size) {
    switch (size) {
        case WebcamSizeDto::Small: return 0.75;
        case WebcamSizeDto::Large: return 1.5;
        case WebcamSizeDto::Medium: break;
    }
    return 1.0;
}

// Half-open: with monitors at 0 to 1920 and from 1920 on, x = 1920 belongs only to the second.
bool contains(double x0, double y0, double w, double h, double px, double py) {
    return x0 <= px && px < x0 + w && y0 <= py && py < y0 + h;
}

}  // namespace

RectF webcam_frame_for_layout(WebcamLayoutDto layout, WebcamShapeDto shape, WebcamSizeDto size, const RectF& area) {
    const double ax = area.x, ay = area.y, aw = area.width, ah = area.height;
    const double f = strip_factor(size);
    RectF out;
    switch (layout) {
        case WebcamLayoutDto::Bubble: {
            // Width is aspect times height, so dividing the free width by the aspect turns it into
            // a height limit. The floor of 120 holds even in an area too small for it.
            const double aspect = shape == WebcamShapeDto::Pill ? 1.45 : 1.0;
            const double available = max_of(min_of(ah - 56, (aw - 56) / aspect), 120);
            // In a 1920 x 1080 area `available` is 1024, and a third off still exceeds 300, so the
            // base is 300: Small gives 225, Medium 300, Large 450. A medium circle then lands at
            // 1592, 752.
            out.height = min_of(max_of(min_of(available / 1.5, 300) * bubble_factor(size), 120), available);
            out.width = aspect * out.height;
            out.x = ax + aw - out.width - kEdgeMargin;
            out.y = ay + ah - out.height - kEdgeMargin;
            return out;
        }
        case WebcamLayoutDto::Left:
        case WebcamLayoutDto::Right:
            // The size factor comes after the clamp, so Large may pass 320: 1920 wide gives 422,
            // clamped to 320, then 400. The share of the area is the last word and can go below
            // 190: 400 wide gives 160.
            out.width = min_of(clamp_to(0.22 * aw, 190, 320) * f, 0.4 * aw);
            out.height = min_of(clamp_to(0.52 * ah, 260, 520) * f, 0.82 * ah);
            out.x = layout == WebcamLayoutDto::Left ? ax + kEdgeMargin : ax + aw - out.width - kEdgeMargin;
            out.y = ay + (ah - out.height) / 2;
            return out;
        case WebcamLayoutDto::Top:
        case WebcamLayoutDto::Bottom:
            out.width = min_of(clamp_to(0.42 * aw, 260, 560) * f, 0.82 * aw);
            out.height = min_of(clamp_to(0.24 * ah, 170, 300) * f, 0.4 * ah);
            out.x = ax + (aw - out.width) / 2;
            out.y = layout == WebcamLayoutDto::Top ? ay + kEdgeMargin : ay + ah - out.height - kEdgeMargin;
            return out;
    }
    // Reached only by a value outside the enumerators, which yields an empty rectangle.
    return out;
}

std::optional<double> monitor_scale_at_point(const fw::AppHandle& app, double x, double y) {
    auto monitor = app.monitor_from_point(x, y);
    if (!monitor || !*monitor) return std::nullopt;
    return (*monitor)->scale_factor;
}

PointF clamp_into_work_area(const fw::Monitor& monitor, const RectF& rect, double margin) {
    // A scale that is zero, negative or not a number is replaced by 1, keeping the divisions
    // finite.
    const double s = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    const double ax = monitor.work_area_position.x / s;
    const double ay = monitor.work_area_position.y / s;
    const double aw = monitor.work_area_size.width / s;
    const double ah = monitor.work_area_size.height / s;
    auto axis = [margin](double v, double start, double extent, double size) {
        const double lo = start + margin;
        const double hi = start + extent - size - margin;
        // Tested before clamping, because `clamp_to` would otherwise return `hi`, which lies
        // before the start margin.
        if (hi < lo) return lo;
        return clamp_to(v, lo, hi);
    };
    return {axis(rect.x, ax, aw, rect.width), axis(rect.y, ay, ah, rect.height)};
}

std::optional<fw::Monitor> monitor_at_rect(const fw::AppHandle& app, const RectF& physical) {
    auto monitor = app.monitor_from_point(physical.x + physical.width / 2, physical.y + physical.height / 2);
    // Written as a negated comparison so that a scale that is not a number is rejected too.
    if (!monitor || !*monitor || !((*monitor)->scale_factor > 0)) return std::nullopt;
    return **monitor;
}

double scale_at_rect(const fw::Window& window, const RectF& physical) {
    // The monitor is asked first because the rectangle may lie on a different monitor than the
    // window does.
    auto s = monitor_scale_at_point(window.app_handle(), physical.x + physical.width / 2,
                                    physical.y + physical.height / 2);
    if (!s) s = window.scale_factor().value_or(1.0);
    return *s > 0 ? *s : 1.0;
}

RectF rect_to_logical(const fw::Window& window, const RectF& physical) {
    const double s = scale_at_rect(window, physical);
    return {physical.x / s, physical.y / s, physical.width / s, physical.height / s};
}

std::optional<std::pair<double, double>> logical_outer_size(const fw::Window& window) {
    auto s = window.scale_factor();
    if (!s || *s <= 0) return std::nullopt;
    auto size = window.outer_size();
    if (!size) return std::nullopt;
    const double w = size->width / *s;
    const double h = size->height / *s;
    // Rejects a zero size, and also the result of a scale that is not a number, which passes the
    // check above.
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    return std::pair{w, h};
}

// Tries the monitor holding the rectangle's centre, then the primary one, then the first listed
// with a usable scale; with none of them the position comes back unchanged.
PointF clamp_rect_to_monitor(const fw::Window& window, const RectF& logical) {
    const PointF unchanged{logical.x, logical.y};
    auto app = window.app_handle();
    auto monitors = app.available_monitors();
    if (!monitors) return unchanged;
    const double cx = logical.x + logical.width / 2;
    const double cy = logical.y + logical.height / 2;
    std::optional<fw::Monitor> fallback;
    for (const auto& m : *monitors) {
        const double s = m.scale_factor;
        if (!(s > 0)) continue;
        // The whole monitor is tested, not its work area, so a centre over the taskbar still
        // selects that monitor. Each is converted by its own scale, and the first match in list
        // order wins.
        if (contains(m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s, cx, cy)) {
            return clamp_into_work_area(m, logical, 12);
        }
        if (!fallback) fallback = m;
    }
    auto primary = app.primary_monitor();
    if (primary && *primary && (*primary)->scale_factor > 0) return clamp_into_work_area(**primary, logical, 12);
    if (fallback) return clamp_into_work_area(*fallback, logical, 12);
    return unchanged;
}

PointF keep_inside_area(const RectF& area, const RectF& rect) {
    auto axis = [](double v, double start, double extent, double size) {
        const double lo = start + 8;
        const double hi = start + extent - size - 8;
        if (lo >= hi) return lo;
        return clamp_to(v, lo, hi);
    };
    return {axis(rect.x, area.x, area.width, rect.width), axis(rect.y, area.y, area.height, rect.height)};
}

std::optional<RectF> window_outer_rect(const fw::Window& window) {
    auto position = window.outer_position();
    if (!position) return std::nullopt;
    auto size = window.outer_size();
    if (!size) return std::nullopt;
    return RectF{static_cast<double>(position->x), static_cast<double>(position->y),
                 static_cast<double>(size->width), static_cast<double>(size->height)};
}

void reassert_topmost(const fw::AppHandle& app, std::string_view label) {
    auto window = app.get_window(label);
    // A visibility query that fails counts as hidden.
    if (!window || !window->is_visible().value_or(false)) return;
    // Top of the topmost band, no move, no size, no activation; failures are
    // of no consequence to the caller.
    auto& desk = app.desktop();
    const auto handle = window->hwnd();
    if (desk.set_topmost(handle, true)) (void)desk.bring_to_top(handle);
}

core::Status run_on_main_thread_with_reply(const fw::AppHandle& app, std::string_view label,
                                           std::function<core::Status(const fw::AppHandle&)> work,
                                           std::chrono::milliseconds limit) {
    auto [tx, rx] = core::Channel<core::Status>::bounded(1);
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    // The closure owns its captures because it may run after this call has timed out and returned.
    // Whatever `work` itself holds by reference must live that long as well.
    auto queued = app.run_on_main_thread([app, sender, work = std::move(work)]() mutable {
        auto reply = work(app);
        (void)sender->try_send(std::move(reply));
        sender.reset();  // a closure that never replies closes the channel
    });
    // Nothing was queued, so there is no reply to wait for.
    if (!queued) return core::fail(fmt::format("{} main-thread dispatch failed: {}", label, queued.error().to_string()));
    auto reply = rx.recv_for(limit);
    if (!reply) {
        const char* text = reply.error() == core::RecvError::timed_out ? "timed out waiting on channel"
                                                                        : "channel is empty and sending half is closed";
        return core::fail(fmt::format("{} main-thread response failed: {}", label, text));
    }
    // An error from `work` itself is passed on without the label prefix that dispatch and waiting
    // failures get.
    return std::move(*reply);
}

// Success means only that the work was queued; its outcome is not reported back.
core::Status queue_on_main_thread(const fw::AppHandle& app, std::function<void(const fw::AppHandle&)> work) {
    return app.run_on_main_thread([app, work = std::move(work)] { work(app); });
}

}  // namespace zolmi::shell
