#pragma once

#include "support/eventually.hpp"

namespace zolmi::recording::test {

using zolmi::test::eventually;

}  // namespace zolmi::recording::test
