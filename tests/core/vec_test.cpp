/*
 * Checks the vector helpers first in host memory and then on device 0, where most results are
 * compared with what the host form computes from the same input. The typed tests draw random
 * complex data from the shared fixture and move it bytewise into arrays of double2 or float2 and
 * back. The conversion and launcher tests allocate raw device buffers themselves, because they
 * need exact bit patterns or both precisions at once. Injected faults run only on simulated
 * devices and come last in a test, after the buffers have been compared.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/nyx_utils_vec.h"
#include "core/nyx_utils_vec_cuda.h"
#include "tests/core/linalg_places.h"

using namespace linalg_test;

namespace {

template <typename T>
std::vector<T> as_t(const cvec<typename real_of<T>::type>& v) {
  std::vector<T> out(v.size());
  // The byte count uses sizeof(T) for both sides, so an element of cvec must have the size and
  // layout of T: real part first, then imaginary.
  std::memcpy(static_cast<void*>(out.data()), v.data(), v.size() * sizeof(T));
  return out;
}
template <typename T>
cvec<typename real_of<T>::type> as_c(const std::vector<T>& v) {
  cvec<typename real_of<T>::type> out(v.size());
  std::memcpy(static_cast<void*>(out.data()), v.data(), v.size() * sizeof(T));
  return out;
}

// An own derived class gives this suite its own name and type list, while the shared fixture
// supplies T, R and the data helpers.
template <typename Cfg>
class VecHost : public places<Cfg> {};
using host_cfgs = ::testing::Types<cfg<double2, 0>, cfg<float2, 0>>;
TYPED_TEST_SUITE(VecHost, host_cfgs);

}  // namespace

// Sum and product update the first array only; sum of an array with itself
// doubles it.
TYPED_TEST(VecHost, SumAndProductInPlace) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  // 17 is one more than 16, so a loop working in groups of 2, 4, 8 or 16 has a remainder to
  // handle.
  const int n = 17;
  auto a0 = random<R>(n, 1), b0 = random<R>(n, 2);
  auto a = as_t<T>(a0), b = as_t<T>(b0);
  ASSERT_TRUE(nyx_sumVec(a.data(), b.data(), n));
  EXPECT_EQ(as_c(b), b0);
  // Exact equality holds because each component is a single rounded addition, and the order of the
  // operands does not change it.
  for (int i = 0; i < n; ++i) EXPECT_EQ(as_c(a)[i], b0[i] + a0[i]);
  // The sum overwrote a, so the product has to start from a fresh copy.
  a = as_t<T>(a0);
  ASSERT_TRUE(nyx_mulVec(a.data(), b.data(), n));
  EXPECT_EQ(as_c(b), b0);
  // A complex product takes several roundings per component, which may be grouped differently
  // here, hence a tolerance.
  for (int i = 0; i < n; ++i) EXPECT_LT(std::abs(as_c(a)[i] - b0[i] * a0[i]), tol<R>());
  a = as_t<T>(a0);
  ASSERT_TRUE(nyx_sumVec(a.data(), a.data(), n));
  // Doubling is exact in binary floating point, so no tolerance is needed.
  for (int i = 0; i < n; ++i) EXPECT_EQ(as_c(a)[i], R(2) * a0[i]);
}

TEST(VecHostMixed, ConversionsAndMixedSum) {
  const int n = 3;
  // Chosen for narrowing: 1/3 must be rounded, 1e-40 lies below the smallest normal float (about
  // 1.18e-38), and 1e300 is beyond the largest (about 3.4e38) and becomes infinity.
  std::vector<double2> d = {{1.0 / 3.0, -2.0}, {1e-40, 5.0}, {-0.0, 1e300}};
  std::vector<float2> f(n);
  ASSERT_TRUE(nyx_copyVec(f.data(), d.data(), n));
  EXPECT_EQ(f[0].x, 1.0f / 3.0f);                // nearest single value
  EXPECT_EQ(f[1].x, static_cast<float>(1e-40));  // CPU keeps subnormals
  EXPECT_TRUE(std::isinf(f[2].y));
  std::vector<double2> back(n), acc = {{1, 1}, {2, 2}, {3, 3}};
  ASSERT_TRUE(nyx_copyVec(back.data(), f.data(), n));
  EXPECT_EQ(back[0].x, double(1.0f / 3.0f));
  ASSERT_TRUE(nyx_sumVec(acc.data(), f.data(), n));
  // The float is widened before the addition, so the sum carries the single-precision rounding of
  // 1/3, not the double value.
  EXPECT_EQ(acc[0].x, 1.0 + double(1.0f / 3.0f));
  EXPECT_EQ(acc[0].y, -1.0);
  // A non-positive count is refused and changes nothing.
  EXPECT_FALSE(nyx_sumVec(acc.data(), f.data(), 0));
  EXPECT_EQ(acc[1].x, 2.0 + double(static_cast<float>(1e-40)));
  EXPECT_FALSE(nyx_copyVec(f.data(), d.data(), 0));
  std::vector<double2> same(n);
  ASSERT_TRUE(nyx_copyVec(same.data(), d.data(), n));
  // Comparing bytes also checks the sign of the -0.0 in d[2].x, which == would treat as equal to
  // 0.0.
  EXPECT_EQ(std::memcmp(same.data(), d.data(), sizeof(double2) * n), 0);
}

// The four-argument form and useGPU 0 write c * src into dst, src unchanged;
// single precision rounds c first (c = 1/3 multiplies by the nearest float).
TEST(VecHostMixed, MultiplyByConstant) {
  std::vector<float2> src = {{3, 0}, {0, 6}}, dst(2);
  ASSERT_TRUE(nyx_mulCVec(dst.data(), make_double2(1.0 / 3.0, 0), src.data(), 2));
  const float third = static_cast<float>(1.0 / 3.0);
  EXPECT_EQ(dst[0].x, 3.0f * third);
  EXPECT_EQ(dst[1].y, 6.0f * third);
  EXPECT_EQ(src[0].x, 3.0f);
  std::vector<double2> z = {{1, 2}};
  // Works in place: (1 + 2i) * i = -2 + i. Both parts must be read before either is written,
  // otherwise y would be computed from the new x and come out as -2.
  ASSERT_TRUE(nyx_mulCVec(z.data(), make_double2(0, 1), z.data(), 1, 0, nullptr));
  EXPECT_EQ(z[0].x, -2.0);
  EXPECT_EQ(z[0].y, 1.0);
}

// A NaN in one component replaces the other as well: {NaN, 2} becomes {0, 0}, and in {1, NaN} the
// valid x becomes 9. The call returns true whether or not it replaced anything, so the result does
// not tell the two cases apart.
TEST(VecSmall, PatchNaNAndSleep) {
  float2 v = {std::nanf(""), 2.0f};
  EXPECT_TRUE(nyxPatchNaN(&v, 0.0f));
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.y, 0.0f);
  float2 w = {1.0f, std::nanf("")};
  EXPECT_TRUE(nyxPatchNaN(&w, 9.0f));
  EXPECT_EQ(w.x, 9.0f);
  float2 ok = {1.0f, 2.0f};
  EXPECT_TRUE(nyxPatchNaN(&ok, 0.0f));
  EXPECT_EQ(ok.x, 1.0f);
  EXPECT_EQ(ok.y, 2.0f);
  float s = std::nanf(""), t = 4.0f;
  EXPECT_TRUE(nyxPatchNaN(&s, -1.0f));
  EXPECT_TRUE(nyxPatchNaN(&t, -1.0f));
  EXPECT_EQ(s, -1.0f);
  EXPECT_EQ(t, 4.0f);

  // Only a lower bound is checked, since a sleep may overrun on a busy machine; the steady clock
  // does not jump when the system time is set.
  auto t0 = std::chrono::steady_clock::now();
  nyxSleep(0);
  nyxSleep(25);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
}

// ---- GPU forms against the CPU forms, on device 0 ---------------------------

namespace {
template <typename Cfg>
class VecGpu : public places<Cfg> {};
using gpu_cfgs = ::testing::Types<cfg<double2, 1>, cfg<float2, 1>>;
TYPED_TEST_SUITE(VecGpu, gpu_cfgs);
}  // namespace

// GPU scaling ignores src: dst[i] = c * dst[i], same values as the CPU.
TYPED_TEST(VecGpu, MultiplyByConstantMatchesHost) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  const int n = 17;
  auto v = random<R>(n, 7);
  double2 c = make_double2(0.75, -1.0 / 3.0);
  T* d = this->put(v);
  // Random values from another seed, so a result that read src would not match.
  T* junk = this->put(random<R>(n, 8));
  ASSERT_TRUE(nyx_mulCVec(d, c, junk, n, 1, this->handle));
  auto host = as_t<T>(v);
  // The host form does read its source, so dst is passed as src to get the same dst = c * dst.
  ASSERT_TRUE(nyx_mulCVec(host.data(), c, host.data(), n));
  EXPECT_LT(max_abs_diff(this->get(d, n), as_c(host)), tol<R>());

  if (nyx_test::simulated_gpus) {  // fault injection
    nyx_sim::inject_fault(nyx_sim::call::cublas_scal, CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_FALSE(nyx_mulCVec(d, c, junk, n, 1, this->handle));
  }
}

TYPED_TEST(VecGpu, SamePrecisionCopy) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  auto v = random<R>(17, 9);
  T* src = this->put(v);
  // The destination starts out different from the random source, so a copy that writes nothing is
  // noticed.
  T* dst = this->put(cvec<R>(17));
  ASSERT_TRUE(nyx_cudaCopyVec(dst, src, 17, this->handle));
  EXPECT_EQ(this->get(dst, 17), v);
  if (nyx_test::simulated_gpus) {  // fault injection
    nyx_sim::inject_fault(nyx_sim::call::cublas_copy, CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_FALSE(nyx_cudaCopyVec(dst, src, 17, this->handle));
  }
}

namespace {
class VecGpuConvert : public places<cfg<double2, 1>> {};
}  // namespace

// Conversions on the device equal the host ones, except that single
// precision is flushed to zero where subnormal.
TEST_F(VecGpuConvert, MixedCopiesMatchHostAndFlushSubnormals) {
  const int n = 5;
  std::vector<double2> d = {{1.0 / 3.0, -2.0}, {1e-40, -1e-42}, {1e300, 0.1}, {3, 4}, {-5, 6}};
  std::vector<float2> f = {{1e-40f, 1.5f}, {-1e-39f, 2.5f}, {0.1f, 3}, {7, 8}, {9, 10}};
  auto* dd = static_cast<double2*>(nullptr);
  auto* df = static_cast<float2*>(nullptr);
  ASSERT_EQ(cudaMalloc(&dd, n * sizeof(double2)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&df, n * sizeof(float2)), cudaSuccess);
  // The blocks go onto the fixture's list; the test itself frees nothing.
  device_blocks.push_back(dd);
  device_blocks.push_back(df);

  ASSERT_EQ(cudaMemcpy(dd, d.data(), n * sizeof(double2), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(nyx_cudaCopyVec(df, dd, n, handle));
  std::vector<float2> got(n), want(n);
  cudaMemcpy(got.data(), df, n * sizeof(float2), cudaMemcpyDeviceToHost);
  nyx_copyVec(want.data(), d.data(), n);
  // Both parts of d[1] are subnormal as floats. Flushing keeps the sign, so -1e-42 becomes -0.0.
  want[1] = {0.0f, -0.0f};  // subnormal single results flushed
  EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float2)), 0);
  // 0.0 == -0.0 is true, so the sign needs its own look.
  EXPECT_TRUE(std::signbit(got[1].y));

  ASSERT_EQ(cudaMemcpy(df, f.data(), n * sizeof(float2), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(nyx_cudaCopyVec(dd, df, n, handle));
  std::vector<double2> gotd(n), wantd(n);
  cudaMemcpy(gotd.data(), dd, n * sizeof(double2), cudaMemcpyDeviceToHost);
  nyx_copyVec(wantd.data(), f.data(), n);
  // 1e-40 and -1e-39 would be normal numbers as doubles, but they are flushed as float inputs
  // before widening, so the host values are replaced here.
  wantd[0].x = 0.0;  // subnormal single inputs flushed
  wantd[1].x = -0.0;
  EXPECT_EQ(std::memcmp(gotd.data(), wantd.data(), n * sizeof(double2)), 0);

  if (nyx_test::simulated_gpus) {  // fault injection
    // The converting copy goes through a kernel launch, unlike the same-precision copy, whose
    // fault is injected into the cuBLAS call.
    nyx_sim::inject_fault(nyx_sim::call::launch, cudaErrorInvalidConfiguration);
    EXPECT_FALSE(nyx_cudaCopyVec(dd, df, n, handle));
  }
}

// Launch geometry: one element per thread on blocks of 256, at least one
// block (n = 0 launches and writes nothing); every element below n is
// written, none beyond, also past one block.
TEST_F(VecGpuConvert, LauncherGeometry) {
  const size_t cap = 640;
  std::vector<float2> src(cap), sentinel(cap, float2{-1, -1});
  // Each element is different, exact and never negative, so a shifted index shows up and no source
  // value can pass for the sentinel.
  for (size_t i = 0; i < cap; ++i) src[i] = {float(i), float(i) + 0.5f};
  float2 *ds = nullptr, *dd = nullptr;
  ASSERT_EQ(cudaMalloc(&ds, cap * sizeof(float2)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dd, cap * sizeof(float2)), cudaSuccess);
  device_blocks.push_back(ds);
  device_blocks.push_back(dd);
  cudaMemcpy(ds, src.data(), cap * sizeof(float2), cudaMemcpyHostToDevice);

  // 257 needs two blocks, that is 512 threads, of which 255 have no element and must write
  // nothing.
  for (size_t n : {size_t(0), size_t(17), size_t(256), size_t(257), size_t(600)}) {
    // Refilled for each n, so that elements written in an earlier round do not count as written in
    // this one.
    cudaMemcpy(dd, sentinel.data(), cap * sizeof(float2), cudaMemcpyHostToDevice);
    // The launcher takes the source first, the reverse of nyx_cudaCopyVec.
    ASSERT_EQ(nyx_gpu_finish(nyx_copyVec_cuda<float2, float2>(ds, dd, n)), cudaSuccess) << n;
    std::vector<float2> got(cap);
    cudaMemcpy(got.data(), dd, cap * sizeof(float2), cudaMemcpyDeviceToHost);
    for (size_t i = 0; i < cap; ++i) {
      float2 want = i < n ? src[i] : float2{-1, -1};
      ASSERT_EQ(got[i].x, want.x) << "n=" << n << " i=" << i;
      ASSERT_EQ(got[i].y, want.y) << "n=" << n << " i=" << i;
    }
  }
}
