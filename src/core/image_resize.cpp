// Separable resampling: each output coordinate along an axis is a weighted
// sum of a run of source coordinates; rows are filtered first, then columns.

#include <algorithm>
#include <cmath>

#include "core/image.hpp"

namespace zolmi::core {
namespace {

// The weights of one axis: output i reads source [first[i], first[i] + count[i]).
struct AxisWeights {
    // The first three vectors run in parallel, one entry per output coordinate; `weights` holds
    // all the runs end to end, and `offset` tells where each one starts.
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;  // into weights
    std::vector<float> weights;

    // Scales the run to a sum of 1, so that a flat area keeps its value even where the filter is
    // cut off at the image edge: 1, 1, 2 becomes 0.25, 0.25, 0.5. If all weights are zero, they
    // are shared out equally instead of dividing by zero.
    void add(std::uint32_t start, const std::vector<double>& raw) {
        double sum = 0;
        for (double w : raw) sum += w;
        first.push_back(start);
        count.push_back(static_cast<std::uint32_t>(raw.size()));
        offset.push_back(weights.size());
        for (double w : raw) weights.push_back(static_cast<float>(sum > 0 ? w / sum : 1.0 / raw.size()));
    }
};

// Both sizes must be nonzero, which resample checks. Going from 4 to 2, output 0 has its center at
// 1 and a support of 2, so it reads sources 0 to 2 with raw weights 0.75, 0.75 and 0.25.
AxisWeights triangle_weights(std::uint32_t source, std::uint32_t target) {
    AxisWeights axis;
    double ratio = static_cast<double>(source) / target;
    double scale = std::max(ratio, 1.0);  // widen the filter when shrinking
    double support = scale;
    std::vector<double> raw;
    for (std::uint32_t out = 0; out < target; ++out) {
        // Works with pixel centers, hence the halves here and in the distance; without them the
        // result would be shifted against the source.
        double center = (out + 0.5) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(center - support));
        auto right = static_cast<std::int64_t>(std::ceil(center + support));
        // Left is limited first, so left + 1 cannot exceed source: the second clamp gets a valid
        // range and at least one source pixel remains.
        left = std::clamp<std::int64_t>(left, 0, source - 1);
        right = std::clamp<std::int64_t>(right, left + 1, source);
        raw.clear();
        for (std::int64_t i = left; i < right; ++i) {
            double distance = std::abs((i + 0.5 - center) / scale);
            raw.push_back(std::max(0.0, 1.0 - distance));
        }
        axis.add(static_cast<std::uint32_t>(left), raw);
    }
    return axis;
}

// Weights each source pixel by the length of it that the output pixel covers. Going from 3 to 2,
// output 0 covers 0 to 1.5 and weighs sources 0 and 1 by 1 and 0.5, which become 2/3 and 1/3.
AxisWeights area_weights(std::uint32_t source, std::uint32_t target) {
    AxisWeights axis;
    double ratio = static_cast<double>(source) / target;
    std::vector<double> raw;
    for (std::uint32_t out = 0; out < target; ++out) {
        double begin = out * ratio;
        double end = std::min<double>((out + 1) * ratio, source);
        auto left = static_cast<std::int64_t>(std::floor(begin));
        // These limits keep the run inside the source and at least one pixel long, even if
        // rounding in the products moves a boundary.
        auto right = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(end)), left + 1);
        right = std::min<std::int64_t>(right, source);
        left = std::min<std::int64_t>(left, right - 1);
        raw.clear();
        for (std::int64_t i = left; i < right; ++i) {
            raw.push_back(std::max(0.0, std::min<double>(end, i + 1) - std::max<double>(begin, i)));
        }
        axis.add(static_cast<std::uint32_t>(left), raw);
    }
    return axis;
}

RgbaImage resample(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                   AxisWeights (*weights_for)(std::uint32_t, std::uint32_t)) {
    // Starts as zeros, and is returned that way, at the requested size, when there is nothing to
    // sample or the source buffer is too short. This must be settled before the weights are built,
    // as they divide by target and use source - 1.
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0 ||
        image.pixels.size() < std::size_t{image.width} * image.height * 4) {
        return out;
    }
    AxisWeights columns = weights_for(image.width, width);
    AxisWeights rows = weights_for(image.height, height);

    // Horizontal pass: source rows, target columns.
    std::vector<float> middle(std::size_t{width} * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.pixels.data() + std::size_t{image.width} * 4 * y;
        float* row = middle.data() + std::size_t{width} * 4 * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            float sum[4] = {0, 0, 0, 0};
            const float* w = columns.weights.data() + columns.offset[x];
            const std::uint8_t* p = in + std::size_t{columns.first[x]} * 4;
            for (std::uint32_t k = 0; k < columns.count[x]; ++k, p += 4) {
                for (int c = 0; c < 4; ++c) sum[c] += w[k] * p[c];
            }
            std::copy(sum, sum + 4, row + std::size_t{x} * 4);
        }
    }
    // Vertical pass, a whole row at a time so memory is read in order.
    std::size_t middle_stride = std::size_t{width} * 4;
    std::vector<float> accumulator(middle_stride);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        const float* w = rows.weights.data() + rows.offset[y];
        for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
            // The vertical run picks rows of `middle`, which has the target's width but still the
            // source's height.
            const float* source_row = middle.data() + (std::size_t{rows.first[y]} + k) * middle_stride;
            for (std::size_t i = 0; i < middle_stride; ++i) accumulator[i] += w[k] * source_row[i];
        }
        std::uint8_t* target = out.pixels.data() + middle_stride * y;
        for (std::size_t i = 0; i < middle_stride; ++i) {
            // Rounds to the nearest value, halves upward here (127.5 gives 128), and clamps before
            // the cast so that float error cannot wrap a byte.
            target[i] = static_cast<std::uint8_t>(std::clamp(std::lround(accumulator[i]), 0L, 255L));
        }
    }
    return out;
}

}  // namespace

// Blends neighbouring pixels linearly when enlarging; when shrinking, the filter widens with the
// ratio so that no source pixel is skipped.
RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    return resample(image, width, height, triangle_weights);
}

// Each output pixel is the mean of the source area it covers; doubling the size therefore just
// repeats pixels.
RgbaImage resize_area(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    return resample(image, width, height, area_weights);
}

}  // namespace zolmi::core
