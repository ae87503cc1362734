// Fixture of the GPU platform tests: under the simulator a fresh set of
// simulated devices per test, in a CUDA build the machine's device 0.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/test_devices.h"

namespace nyx_test {

inline nyx_sim::device_config sim_device(size_t mem, int major = 8, int minor = 0, bool uva = true) {
  nyx_sim::device_config c;
  c.total_mem = mem;
  c.major = major;
  c.minor = minor;
  c.unified_addressing = uva;
  return c;
}

class gpu_sim : public ::testing::Test {
 protected:
  // Two simulated devices of 1 MiB each unless a test configures otherwise.
  void SetUp() override {
    NYX_NEED_GPUS(1);
    nyx_test::use_gpus(2, 1 << 20);
  }
  void TearDown() override { nyx_test::release_gpus(); }

  template <typename T>
  T* device_alloc(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    return static_cast<T*>(p);
  }
};

}  // namespace nyx_test
