/*
 * Checks the LU, inverse, linear solve and singular value adapters of nyx_cpu in both precisions.
 * The lapack<R> traits choose the z or c routine for the typed tests. Since the routines overwrite
 * their inputs, the tests keep copies and judge a result by multiplying it back to the original
 * matrix with the reference gemm. Other tests pin down the info codes: zero for success, positive
 * for a zero pivot, negative for an illegal argument. Matrices are column-major throughout.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/cpu/nyx_cpu_lapack.h"
#include "support/reference_algebra.h"

using namespace ref_algebra;

namespace {

// Has no general definition, so only the two specialised precisions compile. Arguments are
// forwarded by value; the routines write through the pointers among them.
template <typename R>
struct lapack;
template <>
struct lapack<double> {
  template <typename... A>
  static void getrf(A... a) {
    nyx_cpu::zgetrf(a...);
  }
  template <typename... A>
  static void getri(A... a) {
    nyx_cpu::zgetri(a...);
  }
  template <typename... A>
  static void gesv(A... a) {
    nyx_cpu::zgesv(a...);
  }
  template <typename... A>
  static void gesvd(A... a) {
    nyx_cpu::zgesvd(a...);
  }
};
template <>
struct lapack<float> {
  template <typename... A>
  static void getrf(A... a) {
    nyx_cpu::cgetrf(a...);
  }
  template <typename... A>
  static void getri(A... a) {
    nyx_cpu::cgetri(a...);
  }
  template <typename... A>
  static void gesv(A... a) {
    nyx_cpu::cgesv(a...);
  }
  template <typename... A>
  static void gesvd(A... a) {
    nyx_cpu::cgesvd(a...);
  }
};

template <typename R>
class CpuLapack : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(CpuLapack, Precisions);

// Diagonally dominated random matrices stay well conditioned.
template <typename R>
cvec<R> well_conditioned(int n, unsigned seed) {
  auto a = random<R>(size_t(n) * n, seed);
  // The shift grows with the row length: for n=17 each diagonal element gains 17, against 16 other
  // entries in its row.
  for (int i = 0; i < n; ++i) a[i + size_t(i) * n] += R(n);
  return a;
}

// Largest distance of any element of the n x n matrix p from the identity matrix.
template <typename R>
R identity_error(const cvec<R>& p, int n) {
  R d = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) d = std::max(d, std::abs(p[i + size_t(j) * n] - std::complex<R>(i == j ? 1 : 0, 0)));
  return d;
}

}  // namespace

// getrf + getri with the lwork = -1 query: A * inv(A) = I.
TYPED_TEST(CpuLapack, GetrfGetriInvert) {
  using R = TypeParam;
  for (int n : {1, 2, 7, 16, 17}) {
    auto a = well_conditioned<R>(n, 10 + n);
    // getrf replaces a with its LU factors and getri replaces those with the inverse, so the
    // product below needs this copy.
    auto a0 = a;
    std::vector<int> ipiv(n);
    // No routine returns -99 here, so an info that was never written can't pass for success.
    int info = -99;
    lapack<R>::getrf(&n, &n, as_c(a), &n, ipiv.data(), &info);
    ASSERT_EQ(info, 0);
    for (int p : ipiv) EXPECT_TRUE(p >= 1 && p <= n);  // 1-based pivots
    cvec<R> q(1);
    // With lwork = -1 getri only reports the workspace size it wants, in the real part of the
    // first work element. The factors in a and the pivots must survive this query, as the second
    // call uses them.
    int lwork = -1;
    lapack<R>::getri(&n, as_c(a), &n, ipiv.data(), as_c(q), &lwork, &info);
    ASSERT_EQ(info, 0);
    lwork = int(q[0].real());
    ASSERT_GE(lwork, n);
    cvec<R> work(lwork);
    lapack<R>::getri(&n, as_c(a), &n, ipiv.data(), as_c(work), &lwork, &info);
    ASSERT_EQ(info, 0);
    auto p = gemm<R>('N', 'N', n, n, n, 1, a0, n, a, n, 0, cvec<R>(size_t(n) * n));
    EXPECT_LT(identity_error(p, n), 100 * eps<R>()) << n;
  }
}

TYPED_TEST(CpuLapack, GetrfReportsZeroPivotPosition) {
  using R = TypeParam;
  int n = 2;
  // All four elements are 1. Eliminating the first column leaves 1 - 1*1 = 0 as the second pivot,
  // hence info = 2, counted from one.
  cvec<R> a(4, {1, 0});
  std::vector<int> ipiv(2);
  int info = 0;
  lapack<R>::getrf(&n, &n, as_c(a), &n, ipiv.data(), &info);
  EXPECT_EQ(info, 2);
}

// An illegal argument gives info = -(its position in the routine's own
// argument list), as the Fortran routines count.
TYPED_TEST(CpuLapack, IllegalArgumentInfoIsMinusPosition) {
  using R = TypeParam;
  cvec<R> a(4, {1, 0}), b(4, {1, 0}), w(4, {0, 0}), u(4), vt(4);
  std::vector<int> ipiv(2, 1);
  std::vector<R> s(2), rwork(10);
  int two = 2, one = 1, neg = -1, zero = 0;
  struct row {
    const char* what;
    std::function<void(int*)> call;
    int info;
  };
  // Each row spoils a single argument. In getrf(m, n, a, lda, ipiv, info), for instance, lda comes
  // fourth, so a bad one gives -4. The lambdas capture the locals by reference and are called
  // before these go out of scope. The getri row uses lwork 0 because -1 would be a size query.
  const row rows[] = {
      {"getrf m < 0", [&](int* i) { lapack<R>::getrf(&neg, &two, as_c(a), &two, ipiv.data(), i); }, -1},
      {"getrf lda < m", [&](int* i) { lapack<R>::getrf(&two, &two, as_c(a), &one, ipiv.data(), i); }, -4},
      {"getri lwork < n", [&](int* i) { lapack<R>::getri(&two, as_c(a), &two, ipiv.data(), as_c(w), &zero, i); }, -6},
      {"gesv nrhs < 0", [&](int* i) { lapack<R>::gesv(&two, &neg, as_c(a), &two, ipiv.data(), as_c(b), &two, i); }, -2},
      {"gesv ldb < n", [&](int* i) { lapack<R>::gesv(&two, &one, as_c(a), &two, ipiv.data(), as_c(b), &one, i); }, -7},
      {"gesvd bad jobu",
       [&](int* i) {
         int lw = 4;
         lapack<R>::gesvd("X", "A", &two, &two, as_c(a), &two, s.data(), as_c(u), &two, as_c(vt), &two, as_c(w), &lw,
                          rwork.data(), i);
       },
       -1},
  };
  for (const row& r : rows) {
    int info = 0;
    r.call(&info);
    EXPECT_EQ(info, r.info) << r.what;
  }
}

TYPED_TEST(CpuLapack, GesvSolves) {
  using R = TypeParam;
  for (int n : {1, 5, 17}) {
    int nrhs = 3;
    auto a = well_conditioned<R>(n, 20 + n);
    // gesv overwrites a with its factors and b with the solution, so both originals are kept for
    // the check that a0 times the solution gives b0.
    auto a0 = a;
    auto b = random<R>(size_t(n) * nrhs, 30 + n);
    auto b0 = b;
    std::vector<int> ipiv(n);
    int info = -99;
    lapack<R>::gesv(&n, &nrhs, as_c(a), &n, ipiv.data(), as_c(b), &n, &info);
    ASSERT_EQ(info, 0);
    auto ax = gemm<R>('N', 'N', n, nrhs, n, 1, a0, n, b, n, 0, cvec<R>(size_t(n) * nrhs));
    EXPECT_LT(max_abs_diff(ax, b0), 100 * eps<R>()) << n;
  }
}

// gesvd with jobs S / A as the core calls it: descending singular values,
// U * diag(s) * VT rebuilds A.
TYPED_TEST(CpuLapack, GesvdRebuildsMatrix) {
  using R = TypeParam;
  struct shape {
    int m, n;
  };
  for (auto s : {shape{1, 1}, shape{3, 2}, shape{17, 16}, shape{31, 7}}) {
    int m = s.m, n = s.n;
    auto a = random<R>(size_t(m) * n, 40 + m);
    auto a0 = a;
    // The shapes all have m >= n, so job S yields n columns of U and job A a full n x n VT. For
    // 3x2, U is 3x2 and VT is 2x2.
    cvec<R> u(size_t(m) * n), vt(size_t(n) * n), q(1);
    std::vector<R> sv(n), rwork(5 * std::min(m, n));
    // The first call is a size query with a one-element work array; the second, with the reported
    // size, does the decomposition and may destroy a.
    int lwork = -1, info = -99;
    lapack<R>::gesvd("S", "A", &m, &n, as_c(a), &m, sv.data(), as_c(u), &m, as_c(vt), &n, as_c(q), &lwork, rwork.data(),
                     &info);
    ASSERT_EQ(info, 0);
    lwork = int(q[0].real());
    ASSERT_GE(lwork, 1);
    cvec<R> work(lwork);
    lapack<R>::gesvd("S", "A", &m, &n, as_c(a), &m, sv.data(), as_c(u), &m, as_c(vt), &n, as_c(work), &lwork,
                     rwork.data(), &info);
    ASSERT_EQ(info, 0);
    for (int i = 1; i < n; ++i) EXPECT_GE(sv[i - 1], sv[i]);
    // Scaling column j of U by the j-th singular value gives U * diag(s) without building the
    // diagonal matrix.
    cvec<R> us(u);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) us[i + size_t(j) * m] *= sv[j];
    auto rebuilt = gemm<R>('N', 'N', m, n, n, 1, us, m, vt, n, 0, cvec<R>(size_t(m) * n));
    EXPECT_LT(max_abs_diff(rebuilt, a0), 100 * eps<R>()) << m << "x" << n;
  }
}
