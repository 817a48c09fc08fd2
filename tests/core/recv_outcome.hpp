#pragma once

// A receive's result as a short text, so tables of cases read plainly.

#include <string>

#include "core/channel.hpp"

namespace zolmi::test {

inline std::string outcome(const core::RecvResult<int>& result) {
    if (result) return "value " + std::to_string(*result);
    switch (result.error()) {
        case core::RecvError::empty:
            return "empty";
        case core::RecvError::closed:
            return "closed";
        case core::RecvError::timed_out:
            return "timed out";
        case core::RecvError::cancelled:
            return "cancelled";
    }
    return "?";
}

}  // namespace zolmi::test
