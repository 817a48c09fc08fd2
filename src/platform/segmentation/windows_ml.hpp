#pragma once

// Machine-learning inference of the simulated desktop, in place of Windows ML.
// A model file declares its input and output features with their tensor
// shapes; the loader reads them from the file, so a model's shape decides how
// the caller must feed it. Evaluating a person-segmentation model gives, for
// each pixel of the input tensor, 1.0 where the colour is the simulated
// camera's person colour (platform/camera/pattern.hpp) and 0.0 elsewhere.
//
// Model file (JSON):
//   {"format": "zolmi-model",
//    "inputs":  [{"name": "input", "tensor": true, "shape": [1, 3, 256, 256]}],
//    "outputs": [{"name": "mask", "tensor": true, "shape": [1, 256, 256, 1]}],
//    "output_values": 65536}        // optional: how many values evaluation gives
//
// Every step can be made to fail with an HRESULT (`WindowsMl::fail`).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zolmi::platform::segmentation {

enum class MlCall { LoadModel, InputFeatures, OutputFeatures, FeatureName, CreateDevice, CreateSession,
                    CreateBinding, CreateTensor, Bind, Evaluate, ReadOutput };

struct FeatureDescriptor {
    std::string name;
    // The tensor's shape; none when the feature is not a tensor.
    std::optional<std::vector<std::int64_t>> tensor_shape;
};

struct ModelFile {
    std::vector<FeatureDescriptor> inputs;
    std::vector<FeatureDescriptor> outputs;
    std::optional<std::size_t> output_values;
};

// The text of a model file with one tensor input of `input_shape` and one
// tensor output named "mask".
std::string model_file_text(const std::vector<std::int64_t>& input_shape,
                            std::optional<std::size_t> output_values = std::nullopt);

class WindowsMl;

class LearningModel {
public:
    const std::vector<FeatureDescriptor>& inputs() const { return file_.inputs; }
    const std::vector<FeatureDescriptor>& outputs() const { return file_.outputs; }
    const ModelFile& file() const { return file_; }

private:
    friend class WindowsMl;
    ModelFile file_;
};

enum class DeviceKind { Cpu };

struct LearningModelDevice {
    DeviceKind kind = DeviceKind::Cpu;
};

struct TensorFloat {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

class LearningModelBinding {
public:
    std::map<std::string, TensorFloat> bound;
};

struct EvaluationResult {
    std::map<std::string, TensorFloat> outputs;
};

class LearningModelSession {
public:
    explicit LearningModelSession(WindowsMl& system, LearningModel model) : system_(system), model_(std::move(model)) {}
    // Runs the model on the bound input.
    core::Result<EvaluationResult> evaluate(const LearningModelBinding& binding, const std::string& correlation_id);

private:
    WindowsMl& system_;
    LearningModel model_;
};

class WindowsMl {
public:
    WindowsMl() = default;
    WindowsMl(const WindowsMl&) = delete;
    WindowsMl& operator=(const WindowsMl&) = delete;

    core::Result<LearningModel> load_from_file_path(const std::filesystem::path& path);
    // The model's features, in order.
    core::Result<std::vector<FeatureDescriptor>> input_features(const LearningModel& model);
    core::Result<std::vector<FeatureDescriptor>> output_features(const LearningModel& model);
    core::Result<std::string> feature_name(const FeatureDescriptor& feature);
    core::Result<LearningModelDevice> create_device(DeviceKind kind);
    core::Result<std::unique_ptr<LearningModelSession>> create_session(const LearningModel& model,
                                                                       const LearningModelDevice& device);
    core::Result<std::unique_ptr<LearningModelBinding>> create_binding(const LearningModelSession& session);
    core::Result<TensorFloat> create_tensor(std::vector<std::int64_t> shape, std::vector<float> values);
    core::Status bind(LearningModelBinding& binding, const std::string& name, TensorFloat tensor);

    // The next `times` calls fail with `hresult` (all of them by default).
    void fail(MlCall call, std::uint32_t hresult, std::uint32_t times = UINT32_MAX);
    std::uint32_t calls(MlCall call) const;

    // Counts the call and fails it when a failure is injected.
    core::Status enter(MlCall call);

private:
    mutable std::mutex mutex_;
    std::map<MlCall, std::pair<std::uint32_t, std::uint32_t>> failures_;
    std::map<MlCall, std::uint32_t> calls_;
};

// The process's inference system (made on first use).
std::shared_ptr<WindowsMl> system_windows_ml();

}  // namespace zolmi::platform::segmentation
