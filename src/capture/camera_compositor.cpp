/*
 * Applies camera effects by running frames through an FFmpeg filter graph. A message's settings
 * and sizes form a key; the key becomes a graph description, and the graph is rebuilt only when
 * the key changes. Each run feeds the camera picture, and the mask and background if used, under
 * one timestamp, then drains the finished pictures. Their brightness steers the gain sent to the
 * graph on a later frame. Borders are painted last, just before delivery, and a failure drops the
 * graph and is reported once for the same settings.
 */
#include "capture/camera_compositor.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include "capture/camera_canvas.hpp"
#include "core/log.hpp"

namespace zolmi::capture {
namespace {

constexpr std::string_view kCameraCompositorLogTarget = "zolmi_desktop_lib::capture::windows_camera_effects";

// Gives even sizes, since 4:2:0 chroma planes have half the width and height: 7 becomes 6, and 0
// to 3 become 2.
std::uint32_t even_at_least_two(std::uint32_t v) {
    v -= v % 2;
    return v < 3 ? 2 : v;
}

// The id becomes part of the filter's instance name, such as "buffer@camera", by which run() finds
// it again. The time base only gives the frame counter a unit; it does not carry the real capture
// time.
std::string buffer_source(std::string_view id, std::uint32_t w, std::uint32_t h, std::string_view format) {
    return fmt::format("buffer@{}=video_size={}x{}:pix_fmt={}:time_base=1/30:pixel_aspect=1/1", id, w, h, format);
}

}  // namespace

// Whole percentages keep tiny changes in strength from altering the graph key. NaN counts as 0,
// and so does a strength that rounds to 0, such as 0.004.
std::uint8_t touch_up_percent(float strength) {
    const float s = std::isnan(strength) ? 0.0f : std::clamp(strength, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(std::round(s * 100.0f));
}

// Chooses a blur for a quarter-size copy, which is much cheaper than blurring the full picture.
// The radius makes two box passes spread as widely as a Gaussian with this sigma, so it belongs
// with the power of 2 in the graph text. For 1280x720 the copy is 320x180, sigma is 11.2, the luma
// radius 13 and the chroma radius 6.
BlurSizes blur_sizes(std::uint32_t width, std::uint32_t height) {
    BlurSizes out;
    out.scaled_width = even_at_least_two(width / 4);
    out.scaled_height = even_at_least_two(height / 4);
    const double sigma = std::max(width, height) * 0.035 * 0.25;
    const double r = std::max(1.0, std::round((std::sqrt(6 * sigma * sigma + 1) - 1) / 2));
    const std::uint32_t smaller = std::min(out.scaled_width, out.scaled_height);
    // A box must fit inside its plane, so the luma radius stays below half the smaller side.
    const std::uint32_t limit = smaller / 2 >= 1 ? smaller / 2 - 1 : 0;
    out.luma_radius = std::min(limit, static_cast<std::uint32_t>(r));
    if (out.luma_radius == 0) out.luma_radius = 1;
    if (out.luma_radius / 2 == 0) {
        out.chroma_radius = 1;
    } else {
        // Chroma planes are half as large again, hence a quarter of the smaller side; the floor of
        // 2 keeps q - 1 at 1 or more.
        std::uint32_t q = smaller / 4;
        if (q < 3) q = 2;
        out.chroma_radius = std::min(out.luma_radius / 2, q - 1);
    }
    return out;
}

// Softening comes from shrinking the picture and stretching it back. More strength shrinks further
// and lowers the opacity, which is the sharp picture's share in the blend. At 50 percent k is 5.5,
// so 1280x720 shrinks to 232x130 and the sharp share is 0.55.
TouchUpSizes touch_up_sizes(std::uint32_t width, std::uint32_t height, std::uint8_t percent) {
    const double s = percent / 100.0;
    const double k = 3 + 5 * s;
    TouchUpSizes out;
    out.scaled_width = even_at_least_two(static_cast<std::uint32_t>(std::round(width / k)));
    out.scaled_height = even_at_least_two(static_cast<std::uint32_t>(std::round(height / k)));
    out.opacity = 1 - (0.2 + 0.5 * s);
    return out;
}

// Writes the whole graph as FFmpeg filter text, in the order background, touch-up, lighting,
// output. The instance names in it must match those that run() looks up.
std::string effect_graph_text(const EffectGraphKey& key) {
    const std::uint32_t W = key.width, H = key.height;
    const std::string camera = buffer_source("camera", W, H, "bgra");
    const std::string overlay_tail = "[fg];[back][fg]overlay=format=yuv420:eof_action=pass";
    std::string text;
    if (key.background == Background::original) {
        text = camera;
    } else {
        // A smooth ramp hardens the mask's edge: values up to 76 become 0, values from 179 become
        // 255, and between them the curve eases in and out, so 102 gives about 40. The single
        // quotes around it in the mask chain keep its commas from splitting the filter list.
        const std::string ramp = fmt::format("st(0,clip((val-{:.2f})/{:.2f},0,1));255*ld(0)*ld(0)*(3-2*ld(0))", 76.5,
                                             102.0);
        const std::string mask_chain =
            fmt::format("{}[m];[m]scale={}:{}:flags=bicubic,format=gray,lut=c0='{}'[mask]",
                        buffer_source("mask", key.mask_width, key.mask_height, "gray"), W, H, ramp);
        if (key.background == Background::blur) {
            // The camera picture is split because one output can feed only one input: one copy
            // becomes the blurred scene, and the other gets the mask as its alpha and is laid over
            // it.
            const BlurSizes b = blur_sizes(W, H);
            text = fmt::format(
                "{},format=yuva420p[cam];{};[cam]split[person][scene];[scene]scale={}:{}:flags=fast_bilinear,"
                "format=yuv420p,boxblur=luma_radius={}:luma_power={}:chroma_radius={}:chroma_power={},"
                "scale={}:{}:flags=bilinear[back];[person][mask]alphamerge{}",
                camera, mask_chain, b.scaled_width, b.scaled_height, b.luma_radius, 2, b.chroma_radius, 2, W, H,
                overlay_tail);
        } else {
            text = fmt::format("{},format=yuva420p[cam];{}[back];{};[cam][mask]alphamerge{}", camera,
                               buffer_source("background", W, H, "yuv420p"), mask_chain, overlay_tail);
        }
    }
    if (key.touch_up > 0) {
        const TouchUpSizes t = touch_up_sizes(W, H, key.touch_up);
        // Without a background effect the picture is still BGRA here, while the overlay already
        // yields YUV 4:2:0; this lets the blend work on the same format in both cases.
        if (key.background == Background::original) text += ",format=yuv420p";
        text += fmt::format(
            "[mix];[mix]split[sharp][soft];[soft]scale={}:{}:flags=bilinear,scale={}:{}:flags=bilinear[softened];"
            "[sharp][softened]blend=all_mode=normal:all_opacity={:.3f},format=bgra",
            t.scaled_width, t.scaled_height, W, H, t.opacity);
    } else if (key.background != Background::original) {
        // run() copies the output as four bytes per pixel, so the overlay's YUV result has to be
        // turned back into BGRA.
        text += ",format=bgra";
    }
    if (key.auto_lighting) text += ",colorlevels@light";
    text += ",buffersink@out";
    return text;
}

// Expresses output = input * x - 0.025, with x = 1.05 * gain, as the input and output limits of
// the colorlevels filter. Gain 1.6 gives x = 1.68, an input range of about 0.015 to 0.610 and an
// output maximum of 1. At gain 0.85 the upper input limit is capped at 1, so the output maximum
// drops to about 0.87 to keep the same slope. A gain within 0.01 of 1 leaves the picture
// unchanged.
LightingLevels lighting_levels(float gain) {
    if (std::fabs(gain - 1.0f) < 0.01f) return {0.0f, 1.0f, 1.0f};
    const float x = 1.05f * gain;
    const float lo = 0.025f / x;
    const float hi = std::min(1.0f / x + lo, 1.0f);
    return {lo, hi, (hi - lo) * x};
}

// Adjusts the gain from every sixth output, sampling every fourth pixel of every fourth row. The
// gain moves 15 percent of the way to its target each time, so brightness drifts instead of
// jumping: from 1.0 towards 1.6 the first step gives 1.09.
void LightingController::measure(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                                 float applied_gain) {
    if (outputs % 6 == 0) {
        double sum = 0;
        std::uint64_t count = 0;
        for (std::uint32_t y = 0; y < height; y += 4) {
            const std::uint8_t* row = bgra.data() + static_cast<std::size_t>(y) * width * 4;
            for (std::uint32_t i = 0; i < width / 4; ++i) {
                const std::uint8_t* p = row + static_cast<std::size_t>(i) * 16;
                sum += (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) / 255.0;
                ++count;
            }
        }
        // With no samples, as for a picture under four pixels wide, 0.5 stands for the mean.
        const double l = count == 0 ? 0.5 : sum / static_cast<double>(count);
        // The picture was measured after lighting, so the line from lighting_levels() is inverted
        // to estimate the brightness before it. Otherwise the controller would react to its own
        // correction.
        const double l_in =
            std::fabs(applied_gain - 1.0f) < 0.01f ? l : (l + 0.025) / (1.05 * static_cast<double>(applied_gain));
        if (std::isfinite(l_in) && l_in >= 0) {
            // Aims at a mean of 0.5 within fixed bounds: an input mean of 0.25 asks for 2 and gets
            // 1.6. Zero is handled apart to avoid the division.
            const double target = l_in == 0 ? 1.6 : std::clamp(0.5 / l_in, 0.85, 1.6);
            gain = static_cast<float>(gain + 0.15 * (target - gain));
        }
    }
    ++outputs;
}

// ---- the graph -------------------------------------------------------------------------

struct CameraCompositor::Graph {
    // Pairs each timestamp with its frame's capture instant, because the graph itself only carries
    // the counter.
    std::deque<std::pair<std::int64_t, core::Instant>> queue;
    EffectGraphKey key;
    std::string text;
    AvFramePtr background;
    AVFilterGraph* graph = nullptr;
    std::int64_t next_pts = 0;
    // The gain the lighting filter currently has. A new graph starts at the neutral 1, so run()
    // sends it the controller's gain again if that differs.
    float applied_gain = 1.0f;
    ~Graph() { avfilter_graph_free(&graph); }
};

CameraCompositor::CameraCompositor(CameraFrameSink sink, EffectsErrorReporter reporter,
                                   const CameraEffectsStore& store)
    : sink_(std::move(sink)), reporter_(std::move(reporter)), store_(store) {}

// Defined here because destroying the graph pointer needs the complete Graph type.
CameraCompositor::~CameraCompositor() = default;

std::optional<EffectGraphKey> CameraCompositor::graph_key() const {
    if (!graph_) return std::nullopt;
    return graph_->key;
}

std::optional<std::string> CameraCompositor::graph_text() const {
    if (!graph_) return std::nullopt;
    return graph_->text;
}

float CameraCompositor::applied_gain() const { return graph_ ? graph_->applied_gain : 1.0f; }

// Works on a local graph and stores it in graph_ only once configuration has succeeded, so a
// half-built graph is never run; every early return frees it.
core::Status CameraCompositor::build(const EffectGraphKey& key) {
    auto graph = std::make_unique<Graph>();
    graph->key = key;
    graph->text = effect_graph_text(key);
    if (key.background == Background::remove) {
        auto background = build_canvas_background(key.canvas, key.canvas_rgb, key.width, key.height, store_);
        if (!background) return core::fail(std::move(background.error()));
        graph->background = std::move(*background);
    }
    graph->graph = avfilter_graph_alloc();
    if (!graph->graph) return core::fail(fmt::format("camera effect graph: {}", av_error_text(AVERROR(ENOMEM))));
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown.
    graph->graph->nb_threads = static_cast<int>(cores == 0 ? 1 : std::min(cores, 4u));
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    int rc = avfilter_graph_parse_ptr(graph->graph, graph->text.c_str(), &inputs, &outputs, nullptr);
    // These lists would name unconnected pads. The text brings its own sources and sink, so they
    // are just freed, whether or not parsing succeeded.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (rc >= 0) rc = avfilter_graph_config(graph->graph, nullptr);
    if (rc < 0) return core::fail(fmt::format("camera effect graph: {}", av_error_text(rc)));
    graph_ = std::move(graph);
    return {};
}

namespace {

// Adding a frame hands its reference over to the source filter, so the caller must not expect the
// frame's contents afterwards.
core::Status feed_named_filter(AVFilterGraph* graph, const char* name, AVFrame* frame) {
    AVFilterContext* source = avfilter_graph_get_filter(graph, name);
    if (!source) return core::fail(fmt::format("camera effect input {} missing", name));
    const int rc = av_buffersrc_add_frame(source, frame);
    if (rc < 0) return core::fail(fmt::format("camera effect input: {}", av_error_text(rc)));
    return {};
}

}  // namespace

// Needs a built graph whose key matches the frame and mask sizes. One call may append no picture,
// one or several, as the graph releases them.
core::Status CameraCompositor::run(const CapturedFrame& frame, const SegmentationMask* mask,
                                   std::vector<CapturedFrame>& out) {
    Graph& g = *graph_;
    const EffectGraphKey& key = g.key;
    // Lighting first, so this frame already gets the current gain.
    if (key.auto_lighting && lighting_.gain != g.applied_gain) {
        AVFilterContext* light = avfilter_graph_get_filter(g.graph, "colorlevels@light");
        if (!light) return core::fail("camera lighting filter missing");
        const LightingLevels levels = lighting_levels(lighting_.gain);
        // All three colour channels get the same levels, so the correction changes brightness
        // without favouring a channel.
        const std::pair<const char*, float> commands[] = {
            {"rimin", levels.input_min},  {"gimin", levels.input_min},  {"bimin", levels.input_min},
            {"rimax", levels.input_max},  {"gimax", levels.input_max},  {"bimax", levels.input_max},
            {"romax", levels.output_max}, {"gomax", levels.output_max}, {"bomax", levels.output_max}};
        for (const auto& [command, value] : commands) {
            const std::string arg = fmt::format("{:.5f}", value);
            const int rc = avfilter_process_command(light, command, arg.c_str(), nullptr, 0, 0);
            if (rc < 0) return core::fail(fmt::format("camera lighting {}: {}", command, av_error_text(rc)));
        }
        g.applied_gain = lighting_.gain;
    }

    // All inputs of this frame share this number, which lets the filters that merge them pair the
    // right camera picture, mask and background.
    const std::int64_t pts = g.next_pts++;
    auto camera = alloc_video_frame(AV_PIX_FMT_BGRA, static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (!camera) return core::fail(fmt::format("camera effect input: {}", av_error_text(AVERROR(ENOMEM))));
    const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
    // Stops at the last row the buffer holds in full, so a short buffer is not read past its end.
    for (std::uint32_t y = 0; y < frame.height && (y + 1) * row <= frame.pixels.size(); ++y) {
        std::copy_n(frame.pixels.data() + y * row, row, camera->data[0] + static_cast<std::ptrdiff_t>(y) * camera->linesize[0]);
    }
    camera->pts = pts;
    if (auto fed = feed_named_filter(g.graph, "buffer@camera", camera.get()); !fed) return fed;
    if (key.mask_width != 0 && mask) {
        auto m = alloc_video_frame(AV_PIX_FMT_GRAY8, static_cast<int>(mask->width), static_cast<int>(mask->height));
        if (!m) return core::fail(fmt::format("camera effect input: {}", av_error_text(AVERROR(ENOMEM))));
        for (std::uint32_t y = 0; y < mask->height; ++y) {
            std::copy_n(mask->bytes.data() + static_cast<std::size_t>(y) * mask->width, mask->width,
                        m->data[0] + static_cast<std::ptrdiff_t>(y) * m->linesize[0]);
        }
        m->pts = pts;
        if (auto fed = feed_named_filter(g.graph, "buffer@mask", m.get()); !fed) return fed;
    }
    if (g.background) {
        // Feeding gives the frame away, so the stored background is copied for each run and stays
        // available for the next.
        auto copy = alloc_video_frame(g.background->format, g.background->width, g.background->height);
        if (!copy) return core::fail(fmt::format("camera effect input: {}", av_error_text(AVERROR(ENOMEM))));
        av_frame_copy(copy.get(), g.background.get());
        av_frame_copy_props(copy.get(), g.background.get());
        copy->pts = pts;
        if (auto fed = feed_named_filter(g.graph, "buffer@background", copy.get()); !fed) return fed;
    }
    // Added before draining, so that this frame's own output can find its instant. The queue is
    // cut to eight entries at the end, which bounds it even if the graph returns nothing.
    g.queue.emplace_back(pts, frame.captured_at);

    AVFilterContext* sink = avfilter_graph_get_filter(g.graph, "buffersink@out");
    if (!sink) return core::fail("camera effect output missing");
    AvFramePtr result(av_frame_alloc());
    while (result && av_buffersink_get_frame(sink, result.get()) >= 0) {
        // Used when the output has no timestamp or none that is still queued. Otherwise older
        // entries are discarded first: for output 7 with 5, 6 and 7 queued, 5 and 6 go and 7
        // supplies the instant.
        core::Instant at = frame.captured_at;
        if (result->pts != AV_NOPTS_VALUE) {
            while (!g.queue.empty() && g.queue.front().first < result->pts) g.queue.pop_front();
            if (!g.queue.empty() && g.queue.front().first == result->pts) at = g.queue.front().second;
        }
        CapturedFrame done;
        done.width = key.width;
        done.height = key.height;
        done.captured_at = at;
        done.pixels.resize(static_cast<std::size_t>(key.width) * key.height * 4);
        for (std::uint32_t y = 0; y < key.height; ++y) {
            std::copy_n(result->data[0] + static_cast<std::ptrdiff_t>(y) * result->linesize[0],
                        std::size_t{key.width} * 4, done.pixels.data() + static_cast<std::size_t>(y) * key.width * 4);
        }
        // Measured before deliver() paints the border, so the border's colours do not influence
        // the gain.
        if (key.auto_lighting) lighting_.measure(done.pixels, key.width, key.height, g.applied_gain);
        out.push_back(std::move(done));
        av_frame_unref(result.get());
    }
    while (g.queue.size() > 8) g.queue.pop_front();
    return {};
}

// Once the sink has returned false it is not called again, and later pictures are dropped.
void CameraCompositor::deliver(CapturedFrame frame, const std::optional<EffectSettings>& settings) {
    if (settings) paint_camera_frame_border(frame.pixels, frame.width, frame.height, settings->frame);
    if (sink_closed_) return;
    if (!sink_(std::move(frame))) sink_closed_ = true;
}

// Drops the graph, so the next frame that needs effects builds a new one. The same settings
// failing repeatedly are logged and reported once, not for every frame; a successful run or
// turning effects off clears that memory. The failing frame itself is not delivered.
void CameraCompositor::fail(const std::string& text, const EffectSettings& settings) {
    graph_.reset();
    if (failure_memory_ && *failure_memory_ == settings) return;
    core::log::warn(kCameraCompositorLogTarget, fmt::format("camera effect failed: {}", text));
    if (reporter_) {
        reporter_(fmt::format("Camera background effect is unavailable. Choose Original to continue. ({})", text));
    }
    failure_memory_ = settings;
}

void CameraCompositor::handle(CameraEffectsMessage message) {
    if (!message.settings) {
        graph_.reset();
        failure_memory_.reset();
        deliver(std::move(message.frame), std::nullopt);
        return;
    }
    // Refers into the message, which stays alive for the whole call; only its frame is moved out.
    const EffectSettings& settings = *message.settings;
    // The border style does not count, since deliver() paints it without a graph.
    const bool needed = settings.background != Background::original || settings.strength > 0.0f ||
                        settings.auto_lighting;
    if (!needed) {
        graph_.reset();
        lighting_.reset();
        failure_memory_.reset();
        deliver(std::move(message.frame), settings);
        return;
    }
    if (!settings.auto_lighting) lighting_.reset();

    const SegmentationMask* mask = nullptr;
    EffectGraphKey key;
    if (settings.background != Background::original) {
        // The mask slot may carry an error text instead of a mask, and that text becomes the
        // reported reason.
        if (const auto* text = std::get_if<std::string>(&message.mask)) return fail(*text, settings);
        mask = std::get_if<SegmentationMask>(&message.mask);
        if (!mask) return fail("no mask for this frame", settings);
        key.mask_width = mask->width;
        key.mask_height = mask->height;
    }
    key.width = message.frame.width;
    key.height = message.frame.height;
    key.canvas_rgb = settings.canvas_rgb;
    key.touch_up = touch_up_percent(settings.strength);
    key.canvas = settings.canvas;
    key.background = settings.background;
    key.auto_lighting = settings.auto_lighting;
    // Any difference, including a new frame or mask size, means a new graph, because sizes and
    // effects are fixed in its text.
    if (!graph_ || graph_->key != key) {
        graph_.reset();
        if (auto built = build(key); !built) return fail(built.error().to_string(), settings);
    }
    // Collected first and delivered only after the run succeeded, so a run that fails midway
    // delivers nothing.
    std::vector<CapturedFrame> out;
    if (auto ran = run(message.frame, mask, out); !ran) return fail(ran.error().to_string(), settings);
    failure_memory_.reset();
    for (auto& frame : out) deliver(std::move(frame), settings);
}

// Handles messages one at a time on the calling thread until the channel yields no more.
void run_camera_compositor(core::Receiver<CameraEffectsMessage> masks, CameraFrameSink sink,
                           EffectsErrorReporter reporter) {
    CameraCompositor compositor(std::move(sink), std::move(reporter));
    while (auto message = masks.recv()) {
        try {
            compositor.handle(std::move(*message));
        } catch (const std::exception& e) {
            // One bad frame must not end the camera: drop it and go on.
            core::log::warn(kCameraCompositorLogTarget, fmt::format("camera effect failed: {}", e.what()));
        }
    }
}

}  // namespace zolmi::capture
