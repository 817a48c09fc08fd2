#pragma once

// A recording document its reader could not hold. A read or parse that fails
// for want of memory (or of the room parses share) did not find the document
// wanting: the command or job step fails with this error rather than go on
// as if the document were absent.

#include <string_view>

#include "core/error.hpp"

namespace zolmi::local {

// "read <name>: document too large: out of memory", logged as a warning.
core::Error memory_ran_short(std::string_view name);

}  // namespace zolmi::local
