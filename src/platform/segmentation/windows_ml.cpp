/*
 * Simulates model inference: a JSON file supplies the feature names and shapes, and evaluation
 * replaces the network with a colour test on each pixel. A caller loads a model, makes a session
 * from it, creates a tensor, binds it under the name of the model's first input and evaluates.
 * Each of these steps first passes through enter, which counts the attempt and may return an
 * injected error before any work is done. A session refers back to the WindowsMl that made it, so
 * that object must outlive it.
 */
#include "platform/segmentation/windows_ml.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/camera/media_foundation.hpp"
#include "platform/camera/pattern.hpp"

namespace zolmi::platform::segmentation {
namespace {

constexpr std::uint32_t kInvalidModel = 0x80070002;  // what loading a missing or broken model gives
constexpr std::uint32_t kInvalidArgument = 0x80070057;

// All or nothing: the first malformed entry fails the whole list. An empty list succeeds, and file
// order is kept because evaluation uses the front entry.
core::Result<std::vector<FeatureDescriptor>> read_features(const core::json::Value& list) {
    if (!list.is_array()) return core::fail("features must be a list");
    std::vector<FeatureDescriptor> out;
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains("name") || !item.at("name").is_string()) {
            return core::fail("a feature needs a name");
        }
        FeatureDescriptor feature;
        feature.name = item.at("name").get<std::string>();
        // A feature without the key counts as a tensor. A value other than the boolean true, such
        // as 1, makes it a non-tensor, and its shape is then not read.
        const bool tensor = !item.contains("tensor") || item.at("tensor") == true;
        if (tensor) {
            if (!item.contains("shape") || !item.at("shape").is_array()) return core::fail("a tensor needs a shape");
            std::vector<std::int64_t> shape;
            for (const auto& d : item.at("shape")) {
                // Tests the JSON type only: -1 passes, while 256.0 is refused.
                if (!d.is_number_integer()) return core::fail("shape dimensions are integers");
                shape.push_back(d.get<std::int64_t>());
            }
            feature.tensor_shape = std::move(shape);
        }
        out.push_back(std::move(feature));
    }
    return out;
}

}  // namespace

std::string model_file_text(const std::vector<std::int64_t>& input_shape, std::optional<std::size_t> output_values) {
    nlohmann::ordered_json doc;
    doc["format"] = "zolmi-model";
    doc["inputs"] = nlohmann::ordered_json::array({{{"name", "input"}, {"tensor", true}, {"shape", input_shape}}});
    std::int64_t h = 1, w = 1;
    if (input_shape.size() == 4) {
        // A second dimension of 3 means channels come first: {1, 3, 256, 128} gives h = 256 and w
        // = 128, as does {1, 256, 128, 3}. Zero or negative dimensions become 1, and a shape
        // without four dimensions keeps the 1 by 1 output.
        const bool first = input_shape[1] == 3;
        h = std::max<std::int64_t>(1, first ? input_shape[2] : input_shape[1]);
        w = std::max<std::int64_t>(1, first ? input_shape[3] : input_shape[2]);
    }
    doc["outputs"] = nlohmann::ordered_json::array(
        {{{"name", "mask"}, {"tensor", true}, {"shape", std::vector<std::int64_t>{1, h, w, 1}}}});
    if (output_values) doc["output_values"] = *output_values;
    return doc.dump();
}

// The attempt is counted before the failure lookup, so calls() includes the failed ones. With
// times = 2, two calls fail and the third succeeds.
core::Status WindowsMl::enter(MlCall call) {
    std::lock_guard lock(mutex_);
    ++calls_[call];
    auto it = failures_.find(call);
    if (it == failures_.end() || it->second.second == 0) return {};
    // UINT32_MAX means without end, so it is not counted down.
    if (it->second.second != UINT32_MAX) --it->second.second;
    return core::fail(camera::system_error(it->second.first));
}

// Replaces an earlier injection for the same call; times = 0 switches it off.
void WindowsMl::fail(MlCall call, std::uint32_t hresult, std::uint32_t times) {
    std::lock_guard lock(mutex_);
    failures_[call] = {hresult, times};
}

std::uint32_t WindowsMl::calls(MlCall call) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

core::Result<LearningModel> WindowsMl::load_from_file_path(const std::filesystem::path& path) {
    if (auto entered = enter(MlCall::LoadModel); !entered) return core::fail(entered.error());
    auto text = core::read_file(path, 1 << 20);
    if (!text) return core::fail(camera::system_error(kInvalidModel));
    auto doc = core::json::parse(*text);
    // The object test comes first because value() throws on other JSON types.
    if (!doc || !doc->is_object() || doc->value("format", "") != "zolmi-model" || !doc->contains("inputs") ||
        !doc->contains("outputs")) {
        return core::fail(camera::system_error(kInvalidModel));
    }
    auto inputs = read_features(doc->at("inputs"));
    auto outputs = read_features(doc->at("outputs"));
    if (!inputs || !outputs) return core::fail(camera::system_error(kInvalidModel));
    LearningModel model;
    model.file_.inputs = std::move(*inputs);
    model.file_.outputs = std::move(*outputs);
    // Optional: a negative, fractional or non-numeric entry is ignored and the model still loads.
    if (doc->contains("output_values") && doc->at("output_values").is_number_unsigned()) {
        model.file_.output_values = doc->at("output_values").get<std::size_t>();
    }
    return model;
}

core::Result<std::vector<FeatureDescriptor>> WindowsMl::input_features(const LearningModel& model) {
    if (auto entered = enter(MlCall::InputFeatures); !entered) return core::fail(entered.error());
    return model.inputs();
}

core::Result<std::vector<FeatureDescriptor>> WindowsMl::output_features(const LearningModel& model) {
    if (auto entered = enter(MlCall::OutputFeatures); !entered) return core::fail(entered.error());
    return model.outputs();
}

core::Result<std::string> WindowsMl::feature_name(const FeatureDescriptor& feature) {
    if (auto entered = enter(MlCall::FeatureName); !entered) return core::fail(entered.error());
    return feature.name;
}

core::Result<LearningModelDevice> WindowsMl::create_device(DeviceKind kind) {
    if (auto entered = enter(MlCall::CreateDevice); !entered) return core::fail(entered.error());
    return LearningModelDevice{kind};
}

// The session gets its own copy of the model, so the caller's may go away. The device has no
// influence on the result.
core::Result<std::unique_ptr<LearningModelSession>> WindowsMl::create_session(const LearningModel& model,
                                                                              const LearningModelDevice&) {
    if (auto entered = enter(MlCall::CreateSession); !entered) return core::fail(entered.error());
    return std::make_unique<LearningModelSession>(*this, model);
}

core::Result<std::unique_ptr<LearningModelBinding>> WindowsMl::create_binding(const LearningModelSession&) {
    if (auto entered = enter(MlCall::CreateBinding); !entered) return core::fail(entered.error());
    return std::make_unique<LearningModelBinding>();
}

core::Result<TensorFloat> WindowsMl::create_tensor(std::vector<std::int64_t> shape, std::vector<float> values) {
    if (auto entered = enter(MlCall::CreateTensor); !entered) return core::fail(entered.error());
    // The shape must account for exactly the values given: {1, 3, 2, 2} needs 12. An empty shape
    // has a product of 1 and so needs one value.
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    if (count != static_cast<std::int64_t>(values.size())) return core::fail(camera::system_error(kInvalidArgument));
    return TensorFloat{std::move(shape), std::move(values)};
}

// Binding a name again replaces its tensor. The name is not checked here; a wrong one shows up in
// evaluate as a missing input.
core::Status WindowsMl::bind(LearningModelBinding& binding, const std::string& name, TensorFloat tensor) {
    if (auto entered = enter(MlCall::Bind); !entered) return entered;
    binding.bound[name] = std::move(tensor);
    return {};
}

core::Result<EvaluationResult> LearningModelSession::evaluate(const LearningModelBinding& binding,
                                                              const std::string&) {
    if (auto entered = system_.enter(MlCall::Evaluate); !entered) return core::fail(entered.error());
    const auto& input = model_.inputs().front();
    auto it = binding.bound.find(input.name);
    if (it == binding.bound.end()) return core::fail(camera::system_error(kInvalidArgument));
    const TensorFloat& tensor = it->second;
    if (tensor.shape.size() != 4) return core::fail(camera::system_error(kInvalidArgument));
    // The layout is taken from the bound tensor, not from the shape the model declares.
    const bool channels_first = tensor.shape[1] == 3;
    const std::int64_t h = channels_first ? tensor.shape[2] : tensor.shape[1];
    const std::int64_t w = channels_first ? tensor.shape[3] : tensor.shape[2];
    const std::size_t plane = static_cast<std::size_t>(h * w);
    // Clamping first keeps values outside 0 to 1 from wrapping in the 8-bit cast; 0.5 becomes 128.
    const auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    std::vector<float> mask(plane);
    for (std::size_t p = 0; p < plane; ++p) {
        float r, g, b;
        // For a 2 by 2 image plane is 4: pixel 1 reads values 1, 5 and 9 when channels come first,
        // and 3, 4 and 5 when they are interleaved.
        if (channels_first) {
            r = tensor.values[p];
            g = tensor.values[plane + p];
            b = tensor.values[2 * plane + p];
        } else {
            r = tensor.values[p * 3];
            g = tensor.values[p * 3 + 1];
            b = tensor.values[p * 3 + 2];
        }
        mask[p] = camera::looks_like_person(byte(r), byte(g), byte(b)) ? 1.0f : 0.0f;
    }
    // Cuts the mask or pads it with zeros, while the shape reported below stays {1, h, w, 1}. A 2
    // by 2 image with output_values 3 thus gives three values under a shape of four.
    if (auto wanted = model_.file().output_values) mask.resize(*wanted, 0.0f);
    // A second checkpoint, so reading the output can fail although the evaluation itself
    // succeeded.
    if (auto entered = system_.enter(MlCall::ReadOutput); !entered) return core::fail(entered.error());
    EvaluationResult result;
    const std::string output = model_.outputs().empty() ? std::string("output") : model_.outputs().front().name;
    result.outputs[output] = TensorFloat{{1, h, w, 1}, std::move(mask)};
    return result;
}

std::shared_ptr<WindowsMl> system_windows_ml() {
    // One instance serves the whole process, so call counts and injected failures carry over
    // between its users.
    static auto system = std::make_shared<WindowsMl>();
    return system;
}

}  // namespace zolmi::platform::segmentation
