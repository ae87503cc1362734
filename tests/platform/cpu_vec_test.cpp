/*
 * Checks the element-wise CPU vector routines in double and single precision against std::complex
 * arithmetic, then their status codes for null pointers and for counts of zero or less, and last
 * the real conversions between the two precisions. A call that succeeds returns 0; a refused one
 * names the cause through vec_size_err or vec_null_ptr.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/cpu/nyx_cpu_vec.h"
#include "support/reference_algebra.h"

using namespace ref_algebra;

namespace {
template <typename R>
class CpuVec : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(CpuVec, Precisions);
}  // namespace

TYPED_TEST(CpuVec, ElementWiseAgainstStdComplex) {
  using R = TypeParam;
  // 17 is one more than 16, so code that works in groups of 2, 4, 8 or 16 still has one element
  // left over.
  const int n = 17;
  auto a = random<R>(n, 1), b = random<R>(n, 2);
  std::complex<R> c(R(0.25), R(-3));
  cvec<R> out(n);
  ASSERT_EQ(nyx_cpu::copy(as_c(a), as_c(out), n), 0);
  EXPECT_EQ(out, a);
  ASSERT_EQ(nyx_cpu::add(as_c(a), as_c(b), as_c(out), n), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], a[i] + b[i]);
  ASSERT_EQ(nyx_cpu::mul(as_c(a), as_c(b), as_c(out), n), 0);
  // A complex product takes several rounded operations, so it is held to a tolerance, while the
  // sums above must match exactly.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(std::abs(out[i] - a[i] * b[i]), 0, eps<R>());
  ASSERT_EQ(nyx_cpu::mulc(as_c(a), *as_c(cvec<R>{c}), as_c(out), n), 0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(std::abs(out[i] - a[i] * c), 0, eps<R>());
  // In place: destination equal to a source.
  auto a2 = a;
  ASSERT_EQ(nyx_cpu::add(as_c(a2), as_c(a2), as_c(a2), n), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(a2[i], R(2) * a[i]);
}

TYPED_TEST(CpuVec, RefusesNullAndEmpty) {
  using R = TypeParam;
  cvec<R> a(2);
  EXPECT_EQ(nyx_cpu::copy(as_c(a), as_c(a), 0), nyx_cpu::vec_size_err);
  EXPECT_EQ(nyx_cpu::add(as_c(a), nullptr, as_c(a), 2), nyx_cpu::vec_null_ptr);
  EXPECT_EQ(nyx_cpu::mulc(nullptr, as_c(a)[0], as_c(a), 2), nyx_cpu::vec_null_ptr);
  EXPECT_EQ(nyx_cpu::mul(as_c(a), as_c(a), as_c(a), -1), nyx_cpu::vec_size_err);
}

TEST(CpuVecConvert, WidensExactlyAndNarrowsToNearest) {
  const double d[4] = {1.0 / 3.0, -2.5, 1e300, std::nan("")};
  float f[4];
  ASSERT_EQ(nyx_cpu::convert(d, f, 4), 0);
  EXPECT_EQ(f[0], 1.0f / 3.0f);
  EXPECT_EQ(f[1], -2.5f);
  EXPECT_TRUE(std::isinf(f[2]));
  EXPECT_TRUE(std::isnan(f[3]));
  double back[4];
  ASSERT_EQ(nyx_cpu::convert(f, back, 4), 0);
  // Widening is exact, so what comes back is the rounded float, not the double 1.0 / 3.0.
  EXPECT_EQ(back[0], double(1.0f / 3.0f));
  EXPECT_EQ(nyx_cpu::convert(f, back, 0), nyx_cpu::vec_size_err);
}
