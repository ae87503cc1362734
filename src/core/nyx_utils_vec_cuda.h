// GPU element-wise copy with precision conversion.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

// dst[i] = src[i] converted part by part (double -> single to nearest;
// single precision flushed to zero where subnormal; equal types bit for
// bit). One element per threadIdx.x; threadIdx.y is not used.
template <typename S, typename D>
__global__ void nyx_copyVec_kernel(S* src, D* dst, size_t n);

// Launches nyx_copyVec_kernel on max(1, (n+15)/16) blocks of 16 x 16
// threads; returns the launch error without waiting for the kernel.
// Instantiated for every pair of double2 and float2.
template <typename S, typename D>
cudaError nyx_copyVec_cuda(S* src, D* dst, size_t n);
