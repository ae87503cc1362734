/*
 * Checks nyxCalcMM, which computes C = (1+1i) op(A) op(B), on the host and on device 0 in both
 * precisions. Inputs are uploaded with put(), and the result is read back with get() and compared
 * with ref_algebra's product() on the same host vectors. The refusal tests fill C with a known
 * value first and expect it back unchanged along with a log line. At place 0 the cuBLAS handle
 * passed along is null; at place 1 it belongs to the fixture's device thread.
 */
#include <cmath>

#include "core/cm_array.h"
#include "core/nyx_utils_mm.h"
#include "tests/core/linalg_places.h"

using namespace linalg_test;

namespace {
template <typename Cfg>
class CalcMM : public places<Cfg> {};
TYPED_TEST_SUITE(CalcMM, all_cfgs);
}  // namespace

TYPED_TEST(CalcMM, OneByOneIsOnePlusI) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  T* a = this->put({{1, 0}});
  T* b = this->put({{1, 0}});
  T* c = this->put({{0, 0}});
  ASSERT_TRUE(nyxCalcMM<T>(a, "N", 1, 1, b, "N", 1, 1, c, 1, 1, this->place, this->handle));
  EXPECT_EQ(this->get(c, 1)[0], std::complex<R>(1, 1));
  EXPECT_TRUE(this->logs().contains("nyxCalcMM called: AM=1 AK=1 BK=1 BN=1 M=1 N=1"));
}

// C = (1+1i) A^H B for A 2x3, B 2x4; letters in either case give the same
// product; old content of C (NaN) does not reach the result.
TYPED_TEST(CalcMM, ConjugateTimesPlainMatchesReference) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  auto a = random<R>(6, 1), b = random<R>(8, 2);
  auto want = product<R>('C', a, 2, 'N', b, 2, 3, 4, 2, {1, 1});
  // NaN times zero is still NaN, so a routine that scaled the old C by zero, rather than
  // overwriting it, would leave NaN in the result.
  const R nan = std::nan("");
  for (const char* opt : {"C", "c", "conjugate"}) {
    T* c = this->put(cvec<R>(12, {nan, nan}));
    ASSERT_TRUE(nyxCalcMM<T>(this->put(a), opt, 2, 3, this->put(b), "n", 2, 4, c, 3, 4, this->place, this->handle));
    EXPECT_LT(max_abs_diff(this->get(c, 12), want), tol<R>()) << opt;
  }
}

TYPED_TEST(CalcMM, ShapeChecksRefuseWithoutTouchingC) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  struct bad {
    const char *optA, *optB;
    size_t AM, AK, BK, BN, M, N;
    const char* line;
  };
  // op(A) must be M x K and op(B) K x N. In the first case A^H is 3 x 2 while C has 2 rows; in the
  // third B^T is 3 x 4 while C has 3 columns. In the last, reading "x" as "N" would make the inner
  // sizes 3 and 3 agree, so the expected line proves that it counts as a transposition.
  const bad cases[] = {
      {"C", "N", 2, 3, 2, 4, 2, 4, "nyxCalcMM error: rows of A(3 C(2) do not match!"},
      {"N", "N", 2, 3, 2, 4, 2, 4, "nyxCalcMM error: interior dimensions of A(3), B(2) do not match!"},
      {"N", "T", 2, 3, 4, 3, 2, 3, "nyxCalcMM error: columns of B(4), C(3) do not match!"},
      // An unknown letter counts as a transposition for the checks.
      {"x", "N", 2, 3, 3, 4, 3, 4, "nyxCalcMM error: interior dimensions of A(2), B(3) do not match!"},
  };
  for (const bad& k : cases) {
    nyx_test::log_capture::instance().clear();
    // 16 elements are more than the largest C among the cases (3 x 4 = 12), so a write past the
    // end of C would show as well.
    cvec<R> old(16, {7, 7});
    T* c = this->put(old);
    EXPECT_FALSE(nyxCalcMM<T>(this->put(random<R>(16, 3)), k.optA, k.AM, k.AK, this->put(random<R>(16, 4)), k.optB,
                              k.BK, k.BN, c, k.M, k.N, this->place, this->handle));
    EXPECT_TRUE(this->logs().contains(k.line)) << this->logs().dump();
    EXPECT_EQ(this->get(c, 16), old);
  }
}

// A letter other than n/t/c: refused on both places, C untouched.
TYPED_TEST(CalcMM, UnknownOptionLetterIsRefused) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  cvec<R> old(4, {7, 7});
  T* c = this->put(old);
  // With 2 x 2 matrices the shape checks pass whatever the letter means, so the refusal is due to
  // the letter alone.
  EXPECT_FALSE(nyxCalcMM<T>(this->put(random<R>(4, 5)), "xyz", 2, 2, this->put(random<R>(4, 6)), "N", 2, 2, c, 2, 2,
                            this->place, this->handle));
  if (this->place == 0) {
    EXPECT_TRUE(this->logs().contains("nyxCalcMM error: invalid optA (not n/t/c): xyz"));
  } else {
    auto gemm = this->logs().of_category("nyx_cublasGemm()");
    ASSERT_EQ(gemm.size(), 1u);
    EXPECT_EQ(gemm[0].message, "ERROR: invalid optA (not n/t/c): xyz");
    // 7 is CUBLAS_STATUS_INVALID_VALUE. The wrapper answers it by itself, without reaching cuBLAS,
    // as the call count below confirms in the simulator.
    EXPECT_TRUE(this->logs().contains("nyxCalcMM ERROR: nyx_cublasGemm returned cublas error code 7"));
    if (nyx_test::simulated_gpus) {
      EXPECT_EQ(nyx_sim::call_count(nyx_sim::call::cublas_gemm), 0u);
    }
  }
  EXPECT_EQ(this->get(c, 4), old);
}

// Every op pair at awkward sizes (primes, 16 and 17) against naive loops.
TYPED_TEST(CalcMM, RandomProductsMatchReference) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  struct shape {
    size_t m, n, k;
  };
  unsigned seed = 10;
  for (auto s : {shape{16, 17, 13}, shape{17, 16, 31}, shape{7, 1, 5}})
    for (char ta : {'N', 'T', 'C'})
      for (char tb : {'N', 'T', 'C'}) {
        // Works back from op(A) = m x k and op(B) = k x n to the stored shapes. For m = 16, n =
        // 17, k = 13 and two transposed inputs, A is stored as 13 x 16 and B as 17 x 13.
        size_t AM = ta == 'N' ? s.m : s.k, AK = ta == 'N' ? s.k : s.m;
        size_t BK = tb == 'N' ? s.k : s.n, BN = tb == 'N' ? s.n : s.k;
        auto a = random<R>(AM * AK, seed++), b = random<R>(BK * BN, seed++);
        T* c = this->put(cvec<R>(s.m * s.n));
        char oa[2] = {ta, 0}, ob[2] = {tb, 0};
        ASSERT_TRUE(
            nyxCalcMM<T>(this->put(a), oa, AM, AK, this->put(b), ob, BK, BN, c, s.m, s.n, this->place, this->handle));
        auto want = product<R>(ta, a, AM, tb, b, BK, s.m, s.n, s.k, {1, 1});
        // Each entry sums k products, so the tolerance is scaled by k.
        EXPECT_LT(max_abs_diff(this->get(c, s.m * s.n), want), tol<R>() * R(s.k))
            << ta << tb << " " << s.m << "x" << s.n << "x" << s.k;
      }
}

namespace {
template <typename Cfg>
class CalcMMGpu : public places<Cfg> {};
TYPED_TEST_SUITE(CalcMMGpu, gpu_cfgs);
}  // namespace

// The same inputs on the host and on the device give the same product.
TYPED_TEST(CalcMMGpu, HostAndDeviceAgree) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  const size_t m = 17, n = 13, k = 16;
  auto a = random<R>(k * m, 21), b = random<R>(k * n, 22);
  T* hc = this->put_host(cvec<R>(m * n));
  T* dc = this->put(cvec<R>(m * n));
  // A is stored as 16 x 17 and enters as A^H. The host call needs no cuBLAS handle, hence the
  // nullptr.
  ASSERT_TRUE(nyxCalcMM<T>(this->put_host(a), "C", k, m, this->put_host(b), "N", k, n, hc, m, n, 0, nullptr));
  ASSERT_TRUE(nyxCalcMM<T>(this->put(a), "C", k, m, this->put(b), "N", k, n, dc, m, n, 1, this->handle));
  EXPECT_LT(max_abs_diff(this->get_host(hc, m * n), this->get(dc, m * n)), tol<R>() * R(k));
}

// A failing cuBLAS product passes its status up.
TYPED_TEST(CalcMMGpu, CublasFailureIsReported) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  NYX_SIM_ONLY("fault injection");
  // Set before the uploads, but bound to the product call, so it is the product that fails and not
  // a put().
  nyx_sim::inject_fault(nyx_sim::call::cublas_gemm, CUBLAS_STATUS_EXECUTION_FAILED);
  T* c = this->put(cvec<R>(1));
  EXPECT_FALSE(
      nyxCalcMM<T>(this->put({{1, 0}}), "N", 1, 1, this->put({{1, 0}}), "N", 1, 1, c, 1, 1, this->place, this->handle));
  EXPECT_TRUE(this->logs().contains("nyxCalcMM ERROR: nyx_cublasGemm returned cublas error code " +
                                    std::to_string(int(CUBLAS_STATUS_EXECUTION_FAILED))));
}

// The view forms read dimensions 1 and 2 only: a 4 x 3 x 2 x 1 view is a
// 4 x 3 matrix; the explicit-size form uses just the pointers.
TYPED_TEST(CalcMM, ViewForms) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  // 24 values fill the whole 4 x 3 x 2 x 1 view, but the product may use just the first 12, which
  // is how the reference reads them with 4 rows per column.
  auto a = random<R>(24, 51), b = random<R>(12, 52);
  T* c = this->put(cvec<R>(8));
  CM_Array<T> va(this->put(a), 4, 3, 2, 1), vb(this->put(b), 4, 2, 1, 1), vc(c, 3, 2, 1, 1);
  ASSERT_TRUE(nyxCalcMM<T>(va, "C", vb, "N", vc, this->place, this->handle));
  auto want = product<R>('C', a, 4, 'N', b, 4, 3, 2, 4, {1, 1});
  EXPECT_LT(max_abs_diff(this->get(c, 6), want), tol<R>());

  CM_Array<T> flat(c, 8, 1, 1, 1);
  // The six sizes are AM, AK, BK, BN, M, N and override the views: vb is read as 2 x 3 rather than
  // 4 x 2, and flat, an 8 x 1 view, receives a 4 x 2 result. C still holds the previous product,
  // which must be overwritten.
  ASSERT_TRUE(nyxCalcMM<T>(va, "N", vb, "T", flat, 4, 3, 2, 3, 4, 2, this->place, this->handle));
  EXPECT_LT(max_abs_diff(this->get(c, 8), product<R>('N', a, 4, 'T', b, 2, 4, 2, 3, {1, 1})), tol<R>());
}
