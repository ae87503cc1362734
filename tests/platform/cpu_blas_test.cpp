/*
 * Checks the matrix product and scaled copy adapters of nyx_cpu against plain reference
 * arithmetic, in double and single precision. The blas<R> traits pick the z or c routine, so one
 * typed test body serves both. Products are compared within a rounding bound, whereas scaled
 * copies must match exactly. Refused calls and padding must leave the output as it was. The last
 * test reads OpenBLAS's thread count after a product made on another thread.
 */
#include <gtest/gtest.h>

#include <cblas.h>

#include <thread>

#include "platform/cpu/nyx_cpu_blas.h"
#include "support/reference_algebra.h"

using namespace ref_algebra;

namespace {

// Left undefined, so a precision without a specialisation fails to compile. The wrappers take
// their arguments by value, which is enough because results come back through the pointers.
template <typename R>
struct blas;
template <>
struct blas<double> {
  template <typename... A>
  static void gemm3m(A... a) {
    nyx_cpu::zgemm3m(a...);
  }
  template <typename... A>
  static void gemm(A... a) {
    nyx_cpu::zgemm(a...);
  }
  template <typename... A>
  static void omatcopy(A... a) {
    nyx_cpu::zomatcopy(a...);
  }
};
template <>
struct blas<float> {
  template <typename... A>
  static void gemm3m(A... a) {
    nyx_cpu::cgemm3m(a...);
  }
  template <typename... A>
  static void gemm(A... a) {
    nyx_cpu::cgemm(a...);
  }
  template <typename... A>
  static void omatcopy(A... a) {
    nyx_cpu::comatcopy(a...);
  }
};

template <typename R>
class CpuBlas : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(CpuBlas, Precisions);

}  // namespace

// Every op pair, awkward sizes, both product forms, alpha and beta in use.
TYPED_TEST(CpuBlas, GemmMatchesNaiveProduct) {
  using R = TypeParam;
  struct shape {
    int m, n, k;
  };
  const shape shapes[] = {{1, 1, 1}, {3, 2, 5}, {16, 17, 13}, {17, 16, 31}};
  // The lower-case t also checks that option letters are taken in either case.
  const char ops[] = {'N', 't', 'C'};
  std::complex<R> alpha(1, 1), beta(R(0.5), R(-2));
  unsigned seed = 1;
  for (auto s : shapes)
    for (char ta : ops)
      for (char tb : ops)
        for (int three_m = 0; three_m < 2; ++three_m) {
          // The leading dimensions are those of the stored matrices, before op is applied. For
          // m=3, n=2, k=5 with ta='t' and tb='N', A is stored 5x3 and B 5x2, so lda = ldb = 5 and
          // ldc = 3.
          int lda = (ta == 'N') ? s.m : s.k, ldb = (tb == 'N') ? s.k : s.n, ldc = s.m;
          auto a = random<R>(size_t(lda) * ((ta == 'N') ? s.k : s.m), seed++);
          auto b = random<R>(size_t(ldb) * ((tb == 'N') ? s.n : s.k), seed++);
          auto c = random<R>(size_t(s.m) * s.n, seed++);
          // The reference must run first: the adapter overwrites c, and beta makes the old
          // contents of c part of the result.
          auto want = gemm<R>(ta, tb, s.m, s.n, s.k, alpha, a, lda, b, ldb, beta, c);
          char sa[2] = {ta, 0}, sb[2] = {tb, 0};
          // The temporary vector lives until the end of the statement, by which time auto has
          // copied the element out.
          auto al = *as_c(cvec<R>{alpha});
          auto be = *as_c(cvec<R>{beta});
          if (three_m)
            blas<R>::gemm3m(sa, sb, &s.m, &s.n, &s.k, &al, as_c(a), &lda, as_c(b), &ldb, &be, as_c(c), &ldc);
          else
            blas<R>::gemm(sa, sb, &s.m, &s.n, &s.k, &al, as_c(a), &lda, as_c(b), &ldb, &be, as_c(c), &ldc);
          // The bound grows with k because each element of C sums k products.
          EXPECT_LT(max_abs_diff(c, want), 50 * eps<R>() * s.k)
              << s.m << "x" << s.n << "x" << s.k << " " << ta << tb << " 3m=" << three_m;
        }
}

TYPED_TEST(CpuBlas, GemmRefusesBadOptionWithoutTouchingC) {
  using R = TypeParam;
  int one = 1;
  auto a = random<R>(1, 1), b = random<R>(1, 2);
  cvec<R> c{{7, 8}};
  auto al = *as_c(cvec<R>{{1, 1}});
  // With beta zero a product that ran would replace c, so an unchanged c shows that the call was
  // refused.
  auto be = *as_c(cvec<R>{{0, 0}});
  blas<R>::gemm3m("x", "N", &one, &one, &one, &al, as_c(a), &one, as_c(b), &one, &be, as_c(c), &one);
  blas<R>::gemm("N", "q", &one, &one, &one, &al, as_c(a), &one, as_c(b), &one, &be, as_c(c), &one);
  EXPECT_EQ(c[0], std::complex<R>(7, 8));
}

// B = alpha * op(A) for all four trans letters, column- and row-major, with
// leading dimensions larger than the rows and sizes beyond one tile.
TYPED_TEST(CpuBlas, OmatcopyMatchesNaiveCopy) {
  using R = TypeParam;
  std::complex<R> alpha(1, 1);
  auto al = *as_c(cvec<R>{alpha});
  struct shape {
    size_t rows, cols;
  };
  for (auto s : {shape{1, 1}, shape{2, 1}, shape{17, 3}, shape{37, 70}})
    for (char ordering : {'C', 'R'})
      for (char trans : {'N', 'T', 'C', 'R'}) {
        // Work in column-major terms: a row-major rows x cols A is a
        // column-major cols x rows matrix.
        size_t r = ordering == 'C' ? s.rows : s.cols, c = ordering == 'C' ? s.cols : s.rows;
        // 'R' as a trans letter conjugates without transposing; as an ordering it means row-major.
        bool tr = trans == 'T' || trans == 'C', cj = trans == 'C' || trans == 'R';
        size_t lda = r + 2, brows = tr ? c : r, bcols = tr ? r : c, ldb = brows + 1;
        auto a = random<R>(lda * c, unsigned(r * 131 + c));
        cvec<R> b(ldb * bcols, {-9, -9});
        blas<R>::omatcopy(ordering, trans, s.rows, s.cols, al, as_c(a), lda, as_c(b), ldb);
        for (size_t j = 0; j < c; ++j)
          for (size_t i = 0; i < r; ++i) {
            auto v = a[i + j * lda];
            auto want = alpha * (cj ? std::conj(v) : v);
            auto got = tr ? b[j + i * ldb] : b[i + j * ldb];
            // Exact equality is fair here: multiplying by 1+i needs just one rounded addition or
            // subtraction per component.
            ASSERT_EQ(got, want) << ordering << trans << " " << s.rows << "x" << s.cols;
          }
        // Padding rows of B stay untouched.
        for (size_t j = 0; j < bcols; ++j) ASSERT_EQ(b[brows + j * ldb], std::complex<R>(-9, -9));
      }
}

// The adapters pin OpenBLAS to the calling thread, whoever calls first.
TEST(CpuBlasThreads, FirstUsePinsLibraryToOneThread) {
  std::thread t([] {
    int one = 1;
    nyx_cpu::complex16 a{1, 0}, b{1, 0}, c{0, 0}, al{1, 0}, be{0, 0};
    nyx_cpu::zgemm3m("N", "N", &one, &one, &one, &al, &a, &one, &b, &one, &be, &c, &one);
  });
  // The join ensures that the product is over before the count is read from this other thread.
  t.join();
  EXPECT_EQ(openblas_get_num_threads(), 1);
}
