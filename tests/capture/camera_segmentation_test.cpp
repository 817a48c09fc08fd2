// Person segmentation: the model's shape rules read from a real model file,
// the model path, the mask filter's rules, failures per frame and per
// session, and the worker's messages.

#include <gtest/gtest.h>

#include <fstream>

#include "capture/camera_segmentation.hpp"
#include "platform/camera/pattern.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::capture {
namespace {

namespace ml = platform::segmentation;
using namespace std::chrono_literals;

// Checks how camera frames become person masks, using simulated model files and a drawn test
// pattern whose person area can be computed for comparison. A Segmenter reads the model's input
// shape, runs the model on a frame and returns a mask of the model's size, not the frame's.
// MaskFilter smooths a mask against the previous one, so its result depends on the order and the
// times of the calls. The worker test joins these over channels: a frame goes in, and a message
// with the frame, the settings and perhaps a mask comes out.
CapturedFrame pattern_frame(std::uint32_t w, std::uint32_t h, std::uint64_t index, core::Instant at) {
    return {platform::camera::draw_pattern(w, h, index), at, w, h};
}

class Segmentation : public testing::Test {
protected:
    // Every call writes to the same path, so a later model replaces the earlier one. `values` sets
    // how many numbers the model puts out, for tests where that should not match the shape.
    std::filesystem::path model(const std::vector<std::int64_t>& shape, std::optional<std::size_t> values = {}) {
        const auto path = dir_ / "selfie_segmenter.onnx";
        std::ofstream(path) << ml::model_file_text(shape, values);
        return path;
    }
    test::TempDir dir_;
    // Shared with the segmenters, so a failure armed here with fail() reaches the calls they make.
    std::shared_ptr<ml::WindowsMl> ml_ = std::make_shared<ml::WindowsMl>();
};

TEST_F(Segmentation, InputShapeRules) {
    struct Case {
        std::vector<std::int64_t> shape;
        const char* error;
        std::uint32_t h, w;
        TensorLayout layout;
    };
    // The place of the 3 decides the layout: second means channels first, last means channels
    // last. 256 x 144 is not square, so swapped height and width would show. A batch size of -1 is
    // accepted and read as 1, as the check on dims[0] confirms.
    const Case cases[] = {
        {{1, 3, 256, 256}, "", 256, 256, TensorLayout::channels_first},
        {{1, 256, 144, 3}, "", 256, 144, TensorLayout::channels_last},
        {{-1, 3, 256, 256}, "", 256, 256, TensorLayout::channels_first},
        {{1, 4, 256, 256}, "unexpected segmentation input shape [1, 4, 256, 256]", 0, 0, {}},
        {{2, 3, 256, 256}, "unexpected segmentation input shape [2, 3, 256, 256]", 0, 0, {}},
        {{1, 3, 256}, "unexpected segmentation input shape [1, 3, 256]", 0, 0, {}},
    };
    for (const auto& c : cases) {
        Segmenter segmenter(ml_, model(c.shape));
        auto mask = segmenter.segment(pattern_frame(320, 240, 0, core::Instant{}));
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(mask) << mask.error().to_string();
            EXPECT_EQ(mask->height, c.h);
            EXPECT_EQ(mask->width, c.w);
            EXPECT_EQ(segmenter.shape().layout, c.layout);
            EXPECT_EQ(segmenter.shape().dims[0], 1);
        } else {
            ASSERT_FALSE(mask);
            EXPECT_EQ(mask.error().to_string(), c.error);
        }
    }
}

TEST_F(Segmentation, TheMaskFollowsThePersonInBothLayouts) {
    // Both shapes equal the frame size, 240 high and 320 wide, so mask and frame pixels correspond
    // one to one and y * 320 + x finds the same spot in both.
    for (auto shape : {std::vector<std::int64_t>{1, 3, 240, 320}, std::vector<std::int64_t>{1, 240, 320, 3}}) {
        Segmenter segmenter(ml_, model(shape));
        auto mask = segmenter.segment(pattern_frame(320, 240, 7, core::Instant{}));
        ASSERT_TRUE(mask) << mask.error().to_string();
        int agree = 0, total = 0;
        // Starting at 4 keeps x - 4 and y - 4 from wrapping below zero in unsigned arithmetic. The
        // grid has 29 rows of 39 points, 1131 samples before the edge band is skipped.
        for (std::uint32_t y = 4; y < 236; y += 8) {
            for (std::uint32_t x = 4; x < 316; x += 8) {
                const bool person = platform::camera::person_at(320, 240, 7, x, y);
                // Skip the edge band, where the filter blends.
                if (person != platform::camera::person_at(320, 240, 7, x + 4, y) ||
                    person != platform::camera::person_at(320, 240, 7, x, y + 4) ||
                    person != platform::camera::person_at(320, 240, 7, x - 4, y) ||
                    person != platform::camera::person_at(320, 240, 7, x, y - 4)) {
                    continue;
                }
                ++total;
                const std::uint8_t v = mask->bytes[y * 320 + x];
                if ((person && v > 200) || (!person && v < 55)) ++agree;
            }
        }
        // Without this floor the percentage below would also pass with no samples at all.
        EXPECT_GT(total, 500);
        EXPECT_GE(agree, total * 98 / 100);
    }
}

TEST_F(Segmentation, LoadFailuresAreKeptAndPerFrameFailuresAreNot) {
    Segmenter missing(ml_, dir_ / "nothing.onnx");
    const auto frame = pattern_frame(64, 48, 0, core::Instant{});
    EXPECT_EQ(missing.segment(frame).error().to_string(),
              "segmentation model missing at " + (dir_ / "nothing.onnx").string());

    // The last argument is the number of failures: one call fails, and the next would go through.
    ml_->fail(ml::MlCall::LoadModel, 0x80070005, 1);
    Segmenter refused(ml_, model({1, 3, 32, 32}));
    EXPECT_EQ(refused.segment(frame).error().to_string(), "load segmentation model: Access is denied. (0x80070005)");
    // Final for the session, even though the system would now load it.
    EXPECT_EQ(refused.segment(frame).error().to_string(), "load segmentation model: Access is denied. (0x80070005)");

    // An error while evaluating belongs to one frame, so the same segmenter succeeds on the next
    // try.
    Segmenter good(ml_, model({1, 3, 32, 32}));
    ml_->fail(ml::MlCall::Evaluate, 0x80004005, 1);
    EXPECT_EQ(good.segment(frame).error().to_string(), "segmentation run: Unspecified error (0x80004005)");
    EXPECT_TRUE(good.segment(frame));

    const std::pair<ml::MlCall, std::string> load_steps[] = {
        {ml::MlCall::InputFeatures, "segmentation model input: "},
        {ml::MlCall::OutputFeatures, "segmentation model output: "},
        {ml::MlCall::CreateDevice, "segmentation device: "},
        {ml::MlCall::CreateSession, "segmentation session: "},
        {ml::MlCall::CreateBinding, "segmentation binding: "},
    };
    for (const auto& [call, prefix] : load_steps) {
        ml_->fail(call, 0x80004005, 1);
        // A fresh segmenter for each step, because a load failure stays with the one that met it.
        Segmenter s(ml_, model({1, 3, 32, 32}));
        EXPECT_EQ(s.segment(frame).error().to_string(), prefix + "Unspecified error (0x80004005)");
    }
    const std::pair<ml::MlCall, std::string> frame_steps[] = {
        {ml::MlCall::CreateTensor, "segmentation input: "},
        {ml::MlCall::Bind, "segmentation bind: "},
    };
    // These steps run per frame, so `good` can be used again after each failure.
    for (const auto& [call, prefix] : frame_steps) {
        ml_->fail(call, 0x80004005, 1);
        EXPECT_EQ(good.segment(frame).error().to_string(), prefix + "Unspecified error (0x80004005)");
    }
}

TEST_F(Segmentation, OutputValueCounts) {
    const auto frame = pattern_frame(64, 48, 0, core::Instant{});
    // 32 x 32 needs 1024 values. 1000 are too few and are refused; the surplus of 5000 below is
    // accepted.
    Segmenter short_output(ml_, model({1, 3, 32, 32}, 1000));
    EXPECT_EQ(short_output.segment(frame).error().to_string(), "segmentation output has 1000 values, expected 1024");
    Segmenter long_output(ml_, model({1, 3, 32, 32}, 5000));
    EXPECT_TRUE(long_output.segment(frame));
}

TEST(SegmentationPath, VerbatimPrefix) {
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Program Files\\Zolmi\\segmentation\\selfie_segmenter.onnx"),
              "C:\\Program Files\\Zolmi\\segmentation\\selfie_segmenter.onnx");
    // The prefix stays on a network path, because what would be left, UNC\server\share, no longer
    // names the share.
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\model.onnx"), "\\\\?\\UNC\\server\\share\\model.onnx");
    EXPECT_EQ(strip_verbatim_prefix("/opt/zolmi/model.onnx"), "/opt/zolmi/model.onnx");
    EXPECT_EQ(segmentation_model_path("/opt/zolmi"), "/opt/zolmi/segmentation/selfie_segmenter.onnx");
}

TEST(MaskFilter, TemporalRules) {
    // One flat grid: the guided filter keeps a flat mask as it is.
    const std::vector<std::uint8_t> rgb(3 * 5 * 5, 128);
    const auto flat = [](float v) { return std::vector<float>(25, v); };
    MaskFilter filter;
    const core::Instant t0{};
    // The first mask has no predecessor to blend with: 1.0 becomes 255.
    EXPECT_EQ(filter.apply(flat(1.0f), rgb, 5, 5, t0).bytes, std::vector<std::uint8_t>(25, 255));

    MaskFilter jump;
    jump.apply(flat(0.2f), rgb, 5, 5, t0);
    // A change of 0.4 is large enough to skip the blending: 0.6 x 255 = 153. Index 12 is the
    // centre of the 5 x 5 grid.
    EXPECT_EQ(jump.apply(flat(0.6f), rgb, 5, 5, t0 + 33ms).bytes[12], 153);  // taken at once (0.6)

    MaskFilter step;
    step.apply(flat(0.2f), rgb, 5, 5, t0);
    // A change of 0.2 is averaged with the previous mask: 0.3 x 255 = 76.5, rounded up to 77.
    EXPECT_EQ(step.apply(flat(0.4f), rgb, 5, 5, t0 + 33ms).bytes[12], 77);  // halfway: 0.3

    MaskFilter pause;
    pause.apply(flat(0.2f), rgb, 5, 5, t0);
    // The change is the same 0.2, but after 300 ms the old mask no longer counts: 0.4 x 255 = 102.
    EXPECT_EQ(pause.apply(flat(0.4f), rgb, 5, 5, t0 + 300ms).bytes[12], 102);  // not blended: 0.4
}

TEST(SegmentationWorker, MasksOnlyWhenTheBackgroundChanges) {
    test::TempDir dir;
    const auto path = dir / "model.onnx";
    std::ofstream(path) << ml::model_file_text({1, 3, 32, 32});
    auto [frames_tx, frames_rx] = core::Channel<CapturedFrame>::bounded(kCameraEffectsChannelCapacity);
    auto [masks_tx, masks_rx] = core::Channel<CameraEffectsMessage>::bounded(kCameraEffectsChannelCapacity);
    std::vector<std::optional<EffectSettings>> answers;
    EffectSettings blur;
    blur.background = Background::blur;
    // One answer per frame: no settings, default settings, then blur. The worker asks once per
    // frame, so the list must be as long as the loop below.
    answers = {std::nullopt, EffectSettings{}, blur};
    std::size_t next = 0;
    SegmentationDeps deps;
    deps.ml = std::make_shared<ml::WindowsMl>();
    // The worker owns its channel ends, so they close when it finishes. The other locals are
    // captured by reference and must stay alive until join().
    std::thread worker([&, rx = std::move(frames_rx), tx = std::move(masks_tx)]() mutable {
        run_camera_segmentation(path, [&] { return answers[next++]; }, std::move(rx), std::move(tx), deps);
    });
    for (int i = 0; i < 3; ++i) {
        // Sending one frame and waiting for its message keeps frame i paired with answer i.
        ASSERT_TRUE(frames_tx.send(pattern_frame(64, 48, i, core::Instant{})));
        auto message = masks_rx.recv();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->frame.width, 64u);
        if (i < 2) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(message->mask)) << i;
        } else {
            ASSERT_TRUE(std::holds_alternative<SegmentationMask>(message->mask));
            EXPECT_EQ(std::get<SegmentationMask>(message->mask).width, 32u);
        }
        // The settings travel with the frame even when no mask was made; just the first answer was
        // empty.
        EXPECT_EQ(message->settings.has_value(), i > 0);
    }
    // Dropping the sender is what ends the worker's loop. It has to come before join(), which
    // would otherwise wait forever.
    frames_tx.reset();
    worker.join();
    EXPECT_FALSE(masks_rx.recv());  // the worker ended and closed its side
}

}  // namespace
}  // namespace zolmi::capture
