// Test set-up shared by the slice-GRAPPA suites: one simulated device bound
// to the calling thread (CULA initialised, a cuBLAS handle), and the places
// the table-driven tests run on.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_control.h"

namespace grappa_test {

class sim_device {
 public:
  sim_device() {
    nyx_sim::configure(std::vector<nyx_sim::device_config>(1));
    cudaSetDevice(0);
    culaSelectDevice(0);
    culaInitialize();
    cublasCreate_v2(&handle_);
  }
  ~sim_device() {
    cublasDestroy_v2(handle_);
    culaShutdown();
    nyx_sim::clear_faults();
  }
  cublasContext* handle() const { return handle_; }

 private:
  cublasHandle_t handle_ = nullptr;
};

// Place 0 (CPU) or 1 (simulated device 0) with the handle the place needs.
struct place {
  int idx;
  cublasContext* handle;
};

inline std::string place_name(int idx) { return idx == 0 ? "cpu" : "gpu"; }

}  // namespace grappa_test
