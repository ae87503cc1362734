// Test set-up shared by the slice-GRAPPA suites: the places the
// table-driven tests run on, and the device they need (support/test_devices.h).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/nyx_gpu.h"
#include "support/test_devices.h"

namespace grappa_test {

// Place 0 (CPU) or 1 (device 0) with the handle the place needs.
struct place {
  int idx;
  cublasContext* handle;
};

inline std::string place_name(int idx) { return idx == 0 ? "cpu" : "gpu"; }

}  // namespace grappa_test
