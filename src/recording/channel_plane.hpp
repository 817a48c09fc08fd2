#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zolmi::recording {

// One channel of interleaved samples: the sample at `index` of every complete
// frame of `channels` samples. Non-finite samples become 0.0; a trailing
// incomplete frame is ignored. `index` must be below `channels`.
std::vector<float> extract_channel_plane(std::span<const float> interleaved, std::size_t channels,
                                         std::size_t index);

}  // namespace zolmi::recording
