#pragma once

// Text helpers of the recorder: Unicode white space and counting by Unicode
// scalar values on UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolmi::recording {

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// The first `count` Unicode scalar values of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace zolmi::recording
