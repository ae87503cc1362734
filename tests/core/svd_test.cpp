/*
 * Tests a complex SVD routine that returns the reciprocals of the singular values on the diagonal
 * of S, with 0 in place of those below the largest divided by the threshold. The base fixture
 * places the input and outputs in host or device memory, runs the routine and copies U, S and VT
 * back as column-major vectors. The tests on top of it cover the cut, the refused shapes, the
 * rebuilding of A, and what is logged and released on failure. Two derived fixtures narrow the
 * configurations: one to single precision for a rounding case, one to the GPU for the threshold
 * kernel called directly.
 */
#include <cmath>
#include <limits>

#include "core/cm_array.h"
#include "core/nyx_utils_la.h"
#include "core/nyx_utils_la_cuda.h"
#include "tests/core/linalg_places.h"

using namespace linalg_test;

namespace {

template <typename Cfg>
class CalcSVD : public places<Cfg> {
 protected:
  using T = typename Cfg::T;
  using R = typename Cfg::R;

  // U is m x n, while S is a full n x n matrix and not a vector of values, so singular value j is
  // found at s[j + n * j].
  struct result {
    bool ok;
    cvec<R> u, s, vt;
  };
  // Runs the decomposition of the m x n matrix a with S pre-filled by s0.
  result run(const cvec<R>& a, size_t m, size_t n, R threshold, std::complex<R> s0 = {0, 0}) {
    T* da = this->put(a);
    T* du = this->put(cvec<R>(m * n));
    // The fill s0 lets a test tell the elements the routine wrote from those it left alone.
    T* ds = this->put(cvec<R>(n * n, s0));
    T* dv = this->put(cvec<R>(n * n));
    bool ok = nyxCalcCSVD<T, R>(da, m, n, du, m, n, ds, n, n, dv, n, n, threshold, this->place);
    return {ok, this->get(du, m * n), this->get(ds, n * n), this->get(dv, n * n)};
  }
  static cvec<R> diag(std::initializer_list<R> d) {
    size_t n = d.size(), i = 0;
    cvec<R> a(n * n);
    // The comma runs ++i after the assignment, so for two values the indices written are 0 and 3.
    for (R v : d) a[i + n * i] = v, ++i;
    return a;
  }
};
TYPED_TEST_SUITE(CalcSVD, all_cfgs);

}  // namespace

TYPED_TEST(CalcSVD, DiagonalCut) {
  using R = typename TestFixture::R;
  // The reference is 4 / 20 = 0.2, so both values stay and come back as 1/4 and 1/1.
  auto keep = this->run(this->diag({4, 1}), 2, 2, R(20));
  ASSERT_TRUE(keep.ok);
  EXPECT_EQ(keep.s[0].real(), R(0.25));
  EXPECT_EQ(keep.s[3].real(), R(1));
  // Now the reference is 4 / 2 = 2: 4 stays, but 1 lies below it and gives 0 instead of a
  // reciprocal.
  auto cut = this->run(this->diag({4, 1}), 2, 2, R(2));
  ASSERT_TRUE(cut.ok);
  EXPECT_EQ(cut.s[0].real(), R(0.25));
  EXPECT_EQ(cut.s[3].real(), R(0));
  EXPECT_GT(this->logs().count_containing("csvd_svec"), 0u);
  // The only blocks still live on the device must be those the fixture holds, so the routine has
  // to free its own working memory.
  if (this->place != 0 && nyx_test::simulated_gpus) {
    EXPECT_EQ(nyx_sim::live_allocations(0), this->device_blocks.size());
  }
}

// The overload taking array views must cut like the pointer form and refuse a wrong U with the
// same message. The pointer s is kept in a variable because the result is read back through it.
TYPED_TEST(CalcSVD, ViewForm) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  T* s = this->put(cvec<R>(4));
  ASSERT_TRUE((nyxCalcCSVD<T, R>(CM_Array<T>(this->put(this->diag({4, 1})), 2, 2, 1, 1),
                                 CM_Array<T>(this->put(cvec<R>(4)), 2, 2, 1, 1), CM_Array<T>(s, 2, 2, 1, 1),
                                 CM_Array<T>(this->put(cvec<R>(4)), 2, 2, 1, 1), R(2), this->place)));
  auto got = this->get(s, 4);
  EXPECT_EQ(got[0].real(), R(0.25));
  EXPECT_EQ(got[3].real(), R(0));
  EXPECT_FALSE((nyxCalcCSVD<T, R>(CM_Array<T>(this->put(cvec<R>(6)), 3, 2, 1, 1),
                                  CM_Array<T>(this->put(cvec<R>(9)), 3, 3, 1, 1), CM_Array<T>(s, 2, 2, 1, 1),
                                  CM_Array<T>(this->put(cvec<R>(4)), 2, 2, 1, 1), R(20), this->place)));
  EXPECT_TRUE(this->logs().contains("nyxCalcSVD error: U dimensions (3 x 3) are not correct (3 x 2)!"));
}

// Every singular value 0: the reference is 0 and 0 >= 0 keeps them, 1/0.
TYPED_TEST(CalcSVD, AllZeroGivesInfinity) {
  using R = typename TestFixture::R;
  auto r = this->run(cvec<R>(6), 3, 2, R(20));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.s[0].real(), std::numeric_limits<R>::infinity());
  EXPECT_EQ(r.s[3].real(), std::numeric_limits<R>::infinity());
}

// Only the real parts of S's diagonal are written.
TYPED_TEST(CalcSVD, LeavesRestOfSAlone) {
  using R = typename TestFixture::R;
  auto r = this->run(random<R>(9, 3), 3, 3, R(20), {5, 5});
  ASSERT_TRUE(r.ok);
  for (size_t j = 0; j < 3; ++j)
    for (size_t i = 0; i < 3; ++i) {
      auto v = r.s[i + 3 * j];
      EXPECT_EQ(v.imag(), R(5));
      if (i != j) {
        EXPECT_EQ(v.real(), R(5));
      } else {
        EXPECT_NE(v.real(), R(5));
      }
    }
}

TYPED_TEST(CalcSVD, ShapeRefusals) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  // The shape given for A, then those claimed for U, S and VT, and the log line the refusal must
  // leave.
  struct bad {
    size_t M, N, Um, Un, Sm, Sn, Vm, Vn;
    const char* line;
  };
  // Each case breaks a single rule and keeps the other shapes consistent, so the expected message
  // can have only one cause. The first, for example, has U, S and VT fitting a 2 x 3 matrix, which
  // leaves M<N as the reason.
  const bad cases[] = {
      {2, 3, 2, 3, 3, 3, 3, 3,
       "nyxCalcSVD error: M<N is not supported --> need to increase matrix size or reduce kernel "
       "size, aborting..."},
      {3, 2, 3, 3, 2, 2, 2, 2, "nyxCalcSVD error: U dimensions (3 x 3) are not correct (3 x 2)!"},
      {3, 2, 3, 2, 2, 3, 2, 2, "nyxCalcSVD error: S dimensions (2 x 3) are not correct (2 x 2)!"},
      {3, 2, 3, 2, 2, 2, 1, 2, "nyxCalcSVD error: VT dimensions (1 x 2) are not correct (2 x 2))!"},
  };
  for (const bad& k : cases) {
    // Without this a message from an earlier case could satisfy the check.
    nyx_test::log_capture::instance().clear();
    // 16 elements cover the largest shape in the table, 3 x 3.
    cvec<R> a = random<R>(16, 4);
    T* da = this->put(a);
    EXPECT_FALSE((nyxCalcCSVD<T, R>(da, k.M, k.N, this->put(cvec<R>(16)), k.Um, k.Un, this->put(cvec<R>(16)), k.Sm,
                                    k.Sn, this->put(cvec<R>(16)), k.Vm, k.Vn, R(20), this->place)));
    EXPECT_TRUE(this->logs().contains(k.line)) << this->logs().dump();
    EXPECT_EQ(this->get(da, 16), a);  // nothing touched
    // The refusal has to come before the decomposition starts.
    EXPECT_EQ(this->logs().count_containing("csvd_svec"), 0u);
  }
}

// U * diag(1/S_ii) * VT rebuilds A when nothing is cut.
TYPED_TEST(CalcSVD, Rebuild) {
  using R = typename TestFixture::R;
  struct shape {
    size_t m, n;
  };
  for (auto s : {shape{17, 16}, shape{31, 7}, shape{16, 16}}) {
    auto a = random<R>(s.m * s.n, unsigned(s.m + s.n));
    // Such a large threshold pushes the reference down to almost 0, so no singular value is cut;
    // 1e30 still fits in a float.
    auto r = this->run(a, s.m, s.n, R(1e30));
    ASSERT_TRUE(r.ok);
    cvec<R> us = r.u;
    for (size_t j = 0; j < s.n; ++j) {
      // S holds reciprocals, so inverting once more gives the singular value that scales column j
      // of U.
      R sv = R(1) / r.s[j + s.n * j].real();
      if (j > 0) {
        // Singular values must come in descending order; (j - 1) * (n + 1) is the previous
        // diagonal element.
        EXPECT_LE(sv, R(1) / r.s[(j - 1) * (s.n + 1)].real());
      }
      for (size_t i = 0; i < s.m; ++i) us[i + j * s.m] *= sv;
    }
    auto rebuilt = product<R>('N', us, s.m, 'N', r.vt, s.n, s.m, s.n, s.n);
    EXPECT_LT(max_abs_diff(rebuilt, a), tol<R>() * R(s.m)) << s.m << "x" << s.n;
  }
}

// Single precision: the reference is formed in double and rounded once; a
// singular value equal to it survives although the all-float product
// (1/t in float times s0) would lie one step above it.
namespace {
template <typename Cfg>
class CalcSVDFloat : public CalcSVD<Cfg> {};
using float_cfgs = ::testing::Types<cfg<float2, 0>, cfg<float2, 1>>;
TYPED_TEST_SUITE(CalcSVDFloat, float_cfgs);
}  // namespace

TYPED_TEST(CalcSVDFloat, SinglePrecisionReferenceRounding) {
  using R = typename TestFixture::R;
  const float t = 20.0f, s0 = 2.76749444f;
  const float ref = static_cast<float>((1.0 / double(t)) * double(s0));
  // volatile makes the compiler use the inverse as rounded to float, rather than fold the product
  // or carry extra precision.
  volatile float inv = 1.0f / t;
  ASSERT_LT(ref, inv * s0);  // the two roundings differ here
  // The second singular value equals the reference exactly, so one rounding step decides between
  // 1/ref and 0.
  auto r = this->run(this->diag({R(s0), R(ref)}), 2, 2, R(t));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.s[3].real(), R(1) / R(ref));
}

namespace {
template <typename Cfg>
class ThresholdKernel : public CalcSVD<Cfg> {};
TYPED_TEST_SUITE(ThresholdKernel, gpu_cfgs);
}  // namespace

// The same A on the host and on the device: the same diagonal of S, with a
// cut in the middle of the spectrum.
TYPED_TEST(ThresholdKernel, HostAndDeviceAgree) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  const size_t m = 17, n = 16;
  auto a = random<R>(m * n, 41);
  auto dev = this->run(a, m, n, R(3));
  ASSERT_TRUE(dev.ok);
  // The fill of 2 differs from the device run's 0, so a diagonal element neither side wrote would
  // show up as a mismatch.
  T* hs = this->put_host(cvec<R>(n * n, {2, 2}));
  ASSERT_TRUE((nyxCalcCSVD<T, R>(this->put_host(a), m, n, this->put_host(cvec<R>(m * n)), m, n, hs, n, n,
                                 this->put_host(cvec<R>(n * n)), n, n, R(3), 0)));
  auto host = this->get_host(hs, n * n);
  size_t cut = 0;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(host[i * (n + 1)].real(), dev.s[i * (n + 1)].real(), tol<R>() * R(10)) << i;
    cut += host[i * (n + 1)].real() == R(0);
  }
  // At least one value must be cut and one kept, or the agreement would say nothing about the cut.
  EXPECT_GT(cut, 0u);
  EXPECT_LT(cut, n);
}

// The kernel on its own: NaN gives 0, a grid covers n = 17 (2 blocks), and
// the single-precision kernel flushes subnormal results.
TYPED_TEST(ThresholdKernel, CutRule) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  const size_t n = 17;
  std::vector<R> sv(n);
  // The values fall from 16.5 to 0.5, so with threshold 4 the reference is 4.125: index 12 (4.5)
  // is kept and index 13 (3.5) becomes 0.
  for (size_t i = 0; i < n; ++i) sv[i] = R(16 - i) + R(0.5);
  // Index 0 must stay a number because the reference is taken from it. A NaN compares false with
  // >=, hence the 0 expected here.
  sv[3] = std::numeric_limits<R>::quiet_NaN();
  R* dsv = nullptr;
  ASSERT_EQ(cudaMalloc(&dsv, n * sizeof(R)), cudaSuccess);
  this->device_blocks.push_back(dsv);
  cudaMemcpy(dsv, sv.data(), n * sizeof(R), cudaMemcpyHostToDevice);
  T* S = this->put(cvec<R>(n * n, {-3, -3}));
  ASSERT_EQ((nyx_threshold_sv_cuda<T, R>(dsv, S, n, R(4))), cudaSuccess);
  // A kernel launch returns before the kernel has finished, so wait before reading S.
  cudaDeviceSynchronize();
  auto got = this->get(S, n * n);
  const R ref = R((1.0 / 4.0) * double(sv[0]));
  for (size_t i = 0; i < n; ++i) {
    R want = (i == 3) ? R(0) : (sv[i] >= ref ? R(1) / sv[i] : R(0));
    EXPECT_EQ(got[i * n + i].real(), want) << i;
    EXPECT_EQ(got[i * n + i].imag(), R(-3));
  }
  EXPECT_EQ(got[1].real(), R(-3));

  // 1/s below the smallest normal number.
  R big = std::numeric_limits<R>::max() / R(2);
  cudaMemcpy(dsv, &big, sizeof(R), cudaMemcpyHostToDevice);
  ASSERT_EQ((nyx_threshold_sv_cuda<T, R>(dsv, S, 1, R(20))), cudaSuccess);
  cudaDeviceSynchronize();
  R r = this->get(S, 1)[0].real();
  EXPECT_EQ(r, sizeof(R) == sizeof(float) ? R(0) : R(1) / big);

  if (nyx_test::simulated_gpus) {  // fault injection
    nyx_sim::inject_fault(nyx_sim::call::launch, cudaErrorInvalidConfiguration);
    EXPECT_NE((nyx_threshold_sv_cuda<T, R>(dsv, S, 1, R(20))), cudaSuccess);
  }
}

// A failing device decomposition makes the routine fail.
TYPED_TEST(ThresholdKernel, GesvdFailure) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  NYX_SIM_ONLY("fault injection");
  nyx_sim::inject_fault(nyx_sim::call::cula_gesvd, culaInsufficientMemory, 1, 1, 0);
  T* a = this->put(cvec<R>(4, {1, 0}));
  EXPECT_FALSE((nyxCalcCSVD<T, R>(a, 2, 2, this->put(cvec<R>(4)), 2, 2, this->put(cvec<R>(4)), 2, 2,
                                  this->put(cvec<R>(4)), 2, 2, R(20), this->place)));
  auto w = this->logs().of_category("nyx_gpuDeviceGesvd()");
  ASSERT_EQ(w.size(), 1u);
  // The library function named in the message follows the precision: Z for double, C for float.
  EXPECT_EQ(w[0].message, std::string("nyx_gpuDeviceGesvd error: ") +
                              (sizeof(R) == 8 ? "culaDeviceZgesvd" : "culaDeviceCgesvd") +
                              " failed: (5) = " + culaGetStatusString(culaInsufficientMemory));
  EXPECT_TRUE(this->logs().contains("nyxCalcSVD error: nyx_gpuDeviceGesvd returned error code 5"));

  // The second failure comes one step later: the decomposition succeeds and the launch of the
  // threshold kernel fails.
  nyx_sim::inject_fault(nyx_sim::call::launch, cudaErrorInvalidConfiguration);
  EXPECT_FALSE((nyxCalcCSVD<T, R>(this->put(cvec<R>(4, {1, 0})), 2, 2, this->put(cvec<R>(4)), 2, 2,
                                  this->put(cvec<R>(4)), 2, 2, this->put(cvec<R>(4)), 2, 2, R(20), this->place)));
  EXPECT_TRUE(this->logs().contains(std::string("nyx_threshold_sv_cuda returned error: ") +
                                    cudaGetErrorString(cudaErrorInvalidConfiguration)));
  // Checked after both failures, so neither early exit may leave working memory on the device.
  EXPECT_EQ(nyx_sim::live_allocations(0), this->device_blocks.size());
}
