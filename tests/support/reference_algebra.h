// Naive reference algebra (std::complex, column-major, long double sums) for
// the tests of the CPU adapters and of the numerical core.
#pragma once

#include <complex>
#include <random>
#include <vector>

#include "platform/cpu/nyx_cpu_types.h"

namespace ref_algebra {

template <typename R>
using cvec = std::vector<std::complex<R>>;

template <typename R>
cvec<R> random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<R> d(-1, 1);
  cvec<R> v(n);
  for (auto& x : v) x = {d(gen), d(gen)};
  return v;
}

// op(A)(i, j) for A stored rows x cols with leading dimension rows.
template <typename R>
std::complex<R> op_at(const cvec<R>& a, size_t rows, char op, size_t i, size_t j) {
  if (op == 'n' || op == 'N') return a[i + j * rows];
  std::complex<R> v = a[j + i * rows];
  return (op == 'c' || op == 'C') ? std::conj(v) : v;
}

// alpha * op(A) * op(B) (m x n); op(A) is m x k.
template <typename R>
cvec<R> product(char ta, const cvec<R>& a, size_t lda, char tb, const cvec<R>& b, size_t ldb, size_t m, size_t n,
                size_t k, std::complex<R> alpha = {1, 0}) {
  cvec<R> out(m * n);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < m; ++i) {
      std::complex<long double> s = 0;
      for (size_t l = 0; l < k; ++l)
        s += std::complex<long double>(op_at(a, lda, ta, i, l)) * std::complex<long double>(op_at(b, ldb, tb, l, j));
      out[i + j * m] = alpha * std::complex<R>(s);
    }
  return out;
}

// alpha * op(A) * op(B) (m x n) + beta * C; op(A) is m x k.
template <typename R>
cvec<R> gemm(char ta, char tb, size_t m, size_t n, size_t k, std::complex<R> alpha, const cvec<R>& a, size_t lda,
             const cvec<R>& b, size_t ldb, std::complex<R> beta, const cvec<R>& c) {
  cvec<R> out = product(ta, a, lda, tb, b, ldb, m, n, k, alpha);
  for (size_t i = 0; i < m * n; ++i) out[i] += beta * c[i];
  return out;
}

template <typename R>
R max_abs_diff(const cvec<R>& x, const cvec<R>& y) {
  R d = 0;
  for (size_t i = 0; i < x.size(); ++i) d = std::max(d, std::abs(x[i] - y[i]));
  return d;
}

template <typename R>
struct ctype;
template <>
struct ctype<double> {
  using type = nyx_cpu::complex16;
};
template <>
struct ctype<float> {
  using type = nyx_cpu::complex8;
};

template <typename R>
typename ctype<R>::type* as_c(cvec<R>& v) {
  return reinterpret_cast<typename ctype<R>::type*>(v.data());
}
template <typename R>
const typename ctype<R>::type* as_c(const cvec<R>& v) {
  return reinterpret_cast<const typename ctype<R>::type*>(v.data());
}

template <typename R>
R eps();
template <>
inline double eps<double>() {
  return 1e-12;
}
template <>
inline float eps<float>() {
  return 2e-5f;
}

}  // namespace ref_algebra
