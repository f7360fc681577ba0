#pragma once
// Reads a whole file the test itself made (a CA bundle of host-sim, say).

#include "base/testing/read_file.hpp"

namespace zezuz::testing {

using base::testing::read_file;

}  // namespace zezuz::testing
