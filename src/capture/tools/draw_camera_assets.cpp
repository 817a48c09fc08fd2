// Build step: draws the three built-in camera backgrounds (1920 x 1080 RGBA
// PNG) into a source file the capture library compiles in, and writes the
// person-segmentation model file beside the executable.
//
//     zolmi_draw_camera_assets <backgrounds.cpp> <selfie_segmenter.onnx>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/image.hpp"
#include "platform/segmentation/windows_ml.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

using Painter = std::function<void(double u, double v, double rgb[3])>;

// Clamps before the cast, so a painter may overshoot the byte range without wrapping: 300 becomes
// 255, where the bare cast would give 44.
std::uint8_t byte_of(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

zolmi::core::RgbaImage draw(const Painter& paint) {
    zolmi::core::RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
    double rgb[3];
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            // The painter gets the pixel's centre, so u and v stay strictly between 0 and 1: the
            // first column is 0.5 / 1920 and the last 1919.5 / 1920. v grows downwards, as rows
            // run from the top.
            paint((x + 0.5) / kWidth, (y + 0.5) / kHeight, rgb);
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * kWidth + x) * 4;
            p[0] = byte_of(rgb[0]);
            p[1] = byte_of(rgb[1]);
            p[2] = byte_of(rgb[2]);
            p[3] = 255;
        }
    }
    return image;
}

// Night sky with two soft curtains of green and violet light.
void aurora(double u, double v, double rgb[3]) {
    const double sky = 1.0 - v;
    // Each curtain is a bell curve around a wavy line. At u = 0 the first one is centred on v =
    // 0.35, where it counts 1, and it falls to about 0.37 at a distance of 0.12.
    const double c1 = std::exp(-std::pow((v - 0.35 - 0.12 * std::sin(u * 5.0)) / 0.12, 2));
    const double c2 = std::exp(-std::pow((v - 0.55 - 0.08 * std::sin(u * 3.0 + 1.3)) / 0.10, 2));
    rgb[0] = 8 + 14 * sky + 90 * c2;
    rgb[1] = 14 + 20 * sky + 200 * c1 + 40 * c2;
    rgb[2] = 34 + 40 * sky + 120 * c1 + 160 * c2;
}

// Warm sand under a pale sky, with the curves of three dunes.
void dunes(double u, double v, double rgb[3]) {
    // The sines keep the ridges apart: the first stays within 0.49 to 0.61, the second within 0.65
    // to 0.75 and the third within 0.81 to 0.89. The chained test for `shade` depends on that
    // order, and a dune lower in the picture is darker.
    const double ridge1 = 0.55 + 0.06 * std::sin(u * 4.0);
    const double ridge2 = 0.70 + 0.05 * std::sin(u * 6.0 + 2.0);
    const double ridge3 = 0.85 + 0.04 * std::sin(u * 3.0 + 0.5);
    if (v < ridge1) {
        rgb[0] = 240 - 40 * v;
        rgb[1] = 214 - 30 * v;
        rgb[2] = 180 + 30 * v;
        return;
    }
    const double shade = v < ridge2 ? 0.0 : v < ridge3 ? 0.12 : 0.22;
    const double depth = (v - ridge1) * 0.5;
    rgb[0] = (226 - 60 * depth) * (1 - shade);
    rgb[1] = (170 - 70 * depth) * (1 - shade);
    rgb[2] = (110 - 50 * depth) * (1 - shade);
}

// A grey photo-studio backdrop lit from the middle.
void studio(double u, double v, double rgb[3]) {
    const double dx = (u - 0.5) * 1.6, dy = (v - 0.45);
    // Light is 1 at u = 0.5, v = 0.45, which gives 178, 184, 195, and fades with the squared
    // distance. Below v = 0.78 the colours drop to 85 percent, which reads as a floor.
    const double light = std::exp(-(dx * dx + dy * dy) * 2.5);
    const double floor = v > 0.78 ? 0.85 : 1.0;
    rgb[0] = (58 + 120 * light) * floor;
    rgb[1] = (62 + 122 * light) * floor;
    rgb[2] = (70 + 125 * light) * floor;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <backgrounds.cpp> <model file>\n", argv[0]);
        return 2;
    }
    // The names become the array identifiers `k_aurora`, `k_dunes` and `k_studio`, which the fixed
    // text appended at the end refers to. A change here has to be carried over there, including
    // the array's size of 3.
    const std::pair<const char*, Painter> images[] = {{"aurora", aurora}, {"dunes", dunes}, {"studio", studio}};
    std::string source =
        "// Drawn at build time by zolmi_draw_camera_assets.\n#include \"capture/camera_effects.hpp\"\n"
        "namespace zolmi::capture {\nnamespace {\n";
    for (const auto& [name, paint] : images) {
        auto png = zolmi::core::encode_png(draw(paint));
        if (!png) {
            std::fprintf(stderr, "encoding %s failed: %s\n", name, png.error().chain().c_str());
            return 1;
        }
        source += "const std::uint8_t k_" + std::string(name) + "[] = {";
        for (std::size_t i = 0; i < png->size(); ++i) {
            if (i % 24 == 0) source += "\n";
            source += std::to_string((*png)[i]) + ",";
        }
        source += "};\n";
    }
    source +=
        "}  // namespace\n"
        "std::array<std::span<const std::uint8_t>, 3> builtin_background_pngs() {\n"
        "    return {std::span<const std::uint8_t>(k_aurora), std::span<const std::uint8_t>(k_dunes),\n"
        "            std::span<const std::uint8_t>(k_studio)};\n"
        "}\n}  // namespace zolmi::capture\n";
    // Opened after the images are encoded, so a failed encoding leaves an existing source file
    // untouched.
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << source;
    std::ofstream model(argv[2], std::ios::binary | std::ios::trunc);
    model << zolmi::platform::segmentation::model_file_text({1, 256, 256, 3});
    return out && model ? 0 : 1;
}
