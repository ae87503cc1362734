// Fixture of the numerical core's tests: one body runs at place 0 (host)
// and on device 0 (place 1), in both precisions. Matrices are
// std::complex vectors on the test side and are uploaded to the place.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/nyx_core_detail.h"
#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/log_capture.h"
#include "support/reference_algebra.h"
#include "support/test_devices.h"
#include "tests/core/no_idle_cache.h"

namespace linalg_test {

using nyx_core_detail::real_of;

template <typename T_, int Place>
struct cfg {
  using T = T_;
  using R = typename real_of<T_>::type;
  static constexpr int place = Place;
};

using all_cfgs = ::testing::Types<cfg<double2, 0>, cfg<double2, 1>, cfg<float2, 0>, cfg<float2, 1>>;
using gpu_cfgs = ::testing::Types<cfg<double2, 1>, cfg<float2, 1>>;

using ref_algebra::cvec;
using ref_algebra::max_abs_diff;
using ref_algebra::op_at;
using ref_algebra::product;
using ref_algebra::random;

template <typename R>
R tol();
template <>
inline double tol<double>() {
  return 1e-11;
}
template <>
inline float tol<float>() {
  return 2e-4f;
}

// One device (simulated: a fresh one) with CULA and a cuBLAS handle set up
// for the test thread (place 1), or nothing for the host (place 0).
template <typename Cfg>
class places : public ::testing::Test {
 protected:
  using T = typename Cfg::T;
  using R = typename Cfg::R;
  static constexpr int place = Cfg::place;

  void SetUp() override {
    if (place == 0) return;
    NYX_NEED_GPUS(1);
    nyx_test::use_gpus(1);
    thread.reset(new nyx_test::gpu_thread(0));
    handle = thread->handle();
  }
  void TearDown() override {
    for (void* p : device_blocks) cudaFree(p);
    if (!thread) return;
    thread.reset();
    if (nyx_test::simulated_gpus) nyx_sim::clear_faults();
  }

  // Buffer of v's values at the place under test.
  T* put(const cvec<R>& v) {
    size_t bytes = std::max<size_t>(1, v.size()) * sizeof(T);
    if (place == 0) {
      host_blocks.emplace_back(std::max<size_t>(1, v.size()));
      std::memcpy(static_cast<void*>(host_blocks.back().data()), v.data(), v.size() * sizeof(T));
      return host_blocks.back().data();
    }
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
    device_blocks.push_back(p);
    EXPECT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return static_cast<T*>(p);
  }
  // Host buffer, whatever the place under test (for cross-place checks).
  T* put_host(const cvec<R>& v) {
    host_blocks.emplace_back(std::max<size_t>(1, v.size()));
    std::memcpy(static_cast<void*>(host_blocks.back().data()), v.data(), v.size() * sizeof(T));
    return host_blocks.back().data();
  }
  static cvec<R> get_host(const T* p, size_t n) {
    cvec<R> v(n);
    std::memcpy(static_cast<void*>(v.data()), p, n * sizeof(T));
    return v;
  }
  cvec<R> get(const T* p, size_t n) {
    cvec<R> v(n);
    if (place == 0)
      std::memcpy(static_cast<void*>(v.data()), p, n * sizeof(T));
    else
      EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }

  static const nyx_test::log_capture& logs() { return nyx_test::log_capture::instance(); }

  std::unique_ptr<nyx_test::gpu_thread> thread;
  cublasContext* handle = nullptr;
  std::vector<std::vector<T>> host_blocks;
  std::vector<void*> device_blocks;
  no_idle_cache uncached;  // live counts show what each call left held
};

}  // namespace linalg_test
