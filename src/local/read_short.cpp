/*
 * Builds the out-of-memory error for one named document, adds the name before logging so that the
 * logged chain carries it, and returns that same error.
 */
#include "local/read_short.hpp"

#include <fmt/format.h>

#include "core/json_detail.hpp"
#include "core/log.hpp"
#include "local/local_store.hpp"

namespace zolmi::local {

core::Error memory_ran_short(std::string_view name) {
    core::Error error = core::json::out_of_memory_error();
    error.context(fmt::format("read {}", name));
    core::log::warn(kTarget, "a local recording document could not be read for want of memory",
                    {{"file", name}, {"error", error.chain()}});
    return error;
}

}  // namespace zolmi::local
