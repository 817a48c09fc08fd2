#pragma once

// What each in-process fuzz target provides. The entry point has libFuzzer's
// signature, so a target also builds as a libFuzzer program where clang is
// at hand; `driver.cpp` is the g++ driver (corpus replay and a seeded
// mutation campaign).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zolmi::fuzz {

// Tokens the mutator inserts (markers, keys, chunk names).
std::vector<std::string> target_dictionary();
// The largest input the campaign builds.
std::size_t target_max_length();

}  // namespace zolmi::fuzz
