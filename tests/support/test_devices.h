// The GPUs the tests run on. Under the simulator a test makes the devices it
// needs; in a CUDA build the machine's devices serve as they are, and a test
// that needs more of them than the machine has is skipped, naming what it
// needed. Checks that only the simulator can make (fault injection, call
// counts, memory accounting, launch refusals, faked device properties) are
// skipped in a CUDA build, labelled "simulator-only".
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "jobs/gpu_devices.h"

namespace nyx_test {

#if defined(NYX_GPU_SIM)
constexpr bool simulated_gpus = true;
#else
constexpr bool simulated_gpus = false;
#endif

// Total memory of a simulated device unless a test asks for another.
constexpr size_t sim_gpu_memory = size_t(8) << 30;

// Simulator: `count` fresh devices of `mem` bytes each; every earlier
// allocation, handle, fault and call count is dropped. CUDA: the machine's
// devices as they are. Either way the calling thread is on device 0 after.
void use_gpus(size_t count, size_t mem = sim_gpu_memory);

// Simulator: back to the devices NYX_SIM_GPUS names (none when it is unset).
// CUDA: nothing.
void release_gpus();

// What is missing for a test on devices 0 to count-1: nothing under the
// simulator, which makes what a test asks for, nor on a machine that has
// them; otherwise the skip message ("needs 2 CUDA devices, 1 present").
std::string missing_gpus(size_t count);

// With NYX_TEST_GPU_LOG naming a file, a simulator build appends to it the
// full name of every test that has the simulated GPUs do work (allocate,
// copy, launch, call a library), one a line: the tests that a CUDA build can
// run only on a device. The test main installs it.
void log_gpu_tests(::testing::TestEventListeners& listeners);

// The calling thread set up on a device the way a GPU calculation thread
// sets itself up (CULA, a cuBLAS handle), when the device is there; torn
// down with the object.
class gpu_thread {
 public:
  explicit gpu_thread(int device);
  cublasContext* handle() const { return setup_.handle(); }

 private:
  gpu_setup setup_;
};

// One device for the test (under the simulator a fresh one) with the
// calling thread set up on it; the simulated devices are released after.
class test_gpu {
 public:
  test_gpu();
  ~test_gpu();
  cublasContext* handle() const { return thread_->handle(); }

 private:
  std::unique_ptr<gpu_thread> thread_;
};

}  // namespace nyx_test

// Skips the calling test (from its body or SetUp) unless devices 0 to
// count-1 are there to run on.
#define NYX_NEED_GPUS(count)                                               \
  do {                                                                     \
    const std::string nyx_missing_gpus_ = ::nyx_test::missing_gpus(count); \
    if (!nyx_missing_gpus_.empty()) GTEST_SKIP() << nyx_missing_gpus_;     \
  } while (0)

// Skips the calling test in a CUDA build: what it checks only the simulator
// can make ("fault injection", "memory accounting", ...).
#define NYX_SIM_ONLY(what)                                                         \
  do {                                                                             \
    if (!::nyx_test::simulated_gpus) GTEST_SKIP() << "simulator-only: " << (what); \
  } while (0)
