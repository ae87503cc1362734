// Element-wise complex vector calls on interleaved arrays. Each answers a
// status: 0 ok, vec_null_ptr for a null array, vec_size_err for len < 1.
// Destination and sources may be the same array (in-place use); partially
// overlapping arrays are not supported.
#pragma once

#include "platform/cpu/nyx_cpu_types.h"

namespace nyx_cpu {

enum : int { vec_ok = 0, vec_size_err = -6, vec_null_ptr = -8 };

// dst[i] = src[i]
int copy(const complex16* src, complex16* dst, int len);
int copy(const complex8* src, complex8* dst, int len);
// Precision conversion of len reals (2n for n complex values); narrowing
// rounds to nearest.
int convert(const float* src, double* dst, int len);
int convert(const double* src, float* dst, int len);
// dst[i] = src1[i] + src2[i]
int add(const complex16* src1, const complex16* src2, complex16* dst, int len);
int add(const complex8* src1, const complex8* src2, complex8* dst, int len);
// dst[i] = src1[i] * src2[i]
int mul(const complex16* src1, const complex16* src2, complex16* dst, int len);
int mul(const complex8* src1, const complex8* src2, complex8* dst, int len);
// dst[i] = src[i] * c
int mulc(const complex16* src, complex16 c, complex16* dst, int len);
int mulc(const complex8* src, complex8 c, complex8* dst, int len);

}  // namespace nyx_cpu
