/*
 * Applies copy, precision conversion, addition and multiplication element by element over arrays,
 * with one template per operation serving both precisions. Each public overload forwards to its
 * template, which validates through check before it touches memory and then makes a single forward
 * pass. No state is kept between calls.
 */
#include "platform/cpu/nyx_cpu_vec.h"

namespace nyx_cpu {

namespace {

template <typename... P>
int check(int len, const P*... p) {
  // The fold tests every pointer before the length, so a null array together with len 0 answers
  // vec_null_ptr. A length of 0 is an error, not an empty success.
  if (((p == nullptr) || ...)) return vec_null_ptr;
  return len < 1 ? vec_size_err : vec_ok;
}

template <typename C>
int copy_impl(const C* src, C* dst, int len) {
  if (int s = check(len, src, dst)) return s;
  for (int i = 0; i < len; ++i) dst[i] = src[i];
  return vec_ok;
}

template <typename S, typename D>
int convert_impl(const S* src, D* dst, int len) {
  if (int s = check(len, src, dst)) return s;
  for (int i = 0; i < len; ++i) dst[i] = static_cast<D>(src[i]);
  return vec_ok;
}

template <typename C>
int add_impl(const C* a, const C* b, C* dst, int len) {
  if (int s = check(len, a, b, dst)) return s;
  for (int i = 0; i < len; ++i) {
    C r{a[i].re + b[i].re, a[i].im + b[i].im};
    dst[i] = r;
  }
  return vec_ok;
}

// (a + ib)(c + id) = (ac - bd) + i(ad + bc)
template <typename C>
int mul_impl(const C* a, const C* b, C* dst, int len) {
  if (int s = check(len, a, b, dst)) return s;
  for (int i = 0; i < len; ++i) {
    // Both parts are computed before dst is written, since dst may be a or b. For (1 + 2i)(3 + 4i)
    // this gives -5 + 10i; storing the real part into a first would turn the imaginary part into
    // -5 * 4 + 2 * 3 = -14.
    C r{a[i].re * b[i].re - a[i].im * b[i].im, a[i].re * b[i].im + a[i].im * b[i].re};
    dst[i] = r;
  }
  return vec_ok;
}

// c is passed by value, so it may be an element of the array being overwritten: scaling v in place
// by v[0] uses the old v[0] throughout.
template <typename C>
int mulc_impl(const C* src, C c, C* dst, int len) {
  if (int s = check(len, src, dst)) return s;
  for (int i = 0; i < len; ++i) {
    C r{src[i].re * c.re - src[i].im * c.im, src[i].re * c.im + src[i].im * c.re};
    dst[i] = r;
  }
  return vec_ok;
}

}  // namespace

int copy(const complex16* src, complex16* dst, int len) { return copy_impl(src, dst, len); }
int copy(const complex8* src, complex8* dst, int len) { return copy_impl(src, dst, len); }
int convert(const float* src, double* dst, int len) { return convert_impl(src, dst, len); }
int convert(const double* src, float* dst, int len) { return convert_impl(src, dst, len); }
int add(const complex16* a, const complex16* b, complex16* dst, int len) { return add_impl(a, b, dst, len); }
int add(const complex8* a, const complex8* b, complex8* dst, int len) { return add_impl(a, b, dst, len); }
int mul(const complex16* a, const complex16* b, complex16* dst, int len) { return mul_impl(a, b, dst, len); }
int mul(const complex8* a, const complex8* b, complex8* dst, int len) { return mul_impl(a, b, dst, len); }
int mulc(const complex16* src, complex16 c, complex16* dst, int len) { return mulc_impl(src, c, dst, len); }
int mulc(const complex8* src, complex8 c, complex8* dst, int len) { return mulc_impl(src, c, dst, len); }

}  // namespace nyx_cpu
