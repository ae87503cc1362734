// GPU kernels of the dense linear algebra: plain (conjugate) transposition
// and the singular value threshold cut. Launchers use 16 x 16 blocks on the
// default stream and return the launch error without synchronising.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

// out (cols x rows) = in^T, or in^H with conjugate: out[x*cols + y] =
// in[y*rows + x].
template <typename T>
__global__ void nyx_complex_transpose_kernel(T* in, size_t rows, size_t cols, T* out, bool conjugate);
// Grid max(1, (rows+15)/16) x max(1, (cols+15)/16).
template <typename T>
cudaError nyx_complex_transpose_cuda(T* in, size_t rows, size_t cols, T* out, bool conjugate);

// Reference of the cut, (1/threshold) * s0, always formed in double
// precision and then rounded to R.
template <typename R>
__host__ __device__ inline R nyx_sv_reference(R threshold, R s0) {
  return static_cast<R>((1.0 / static_cast<double>(threshold)) * static_cast<double>(s0));
}

// Real part of S[x*n + x] = 1/svec[x] when svec[x] >= (1/threshold) *
// svec[0], else 0 (NaN gives 0); threads with y = 0 only.
template <typename T, typename R>
__global__ void nyx_threshold_sv_kernel(R* svec, T* S, size_t n, R threshold);
// Grid max(1, (n+15)/16) x 1.
template <typename T, typename R>
cudaError nyx_threshold_sv_cuda(R* svec, T* S, size_t n, R threshold);
