// GPU element-wise copy with precision conversion.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

// dst[i] = src[i] converted part by part (double -> single to nearest;
// single precision flushed to zero where subnormal; equal types bit for
// bit). A one-dimensional grid: thread t of the launch copies elements t,
// t + (threads of the launch), ...
template <typename S, typename D>
__global__ void nyx_copyVec_kernel(S* src, D* dst, size_t n);

// Launches nyx_copyVec_kernel on blocks of 256 threads, one element per
// thread (at least one block; beyond 2^20 blocks threads take several);
// returns the launch error without waiting for the kernel. Instantiated for
// every pair of double2 and float2.
template <typename S, typename D>
cudaError nyx_copyVec_cuda(S* src, D* dst, size_t n);

// One thread of a kernel of this program on the current device, waited for:
// cudaSuccess when the device runs the program's kernels
// (cudaErrorNoKernelImageForDevice when the build holds no code for it).
cudaError nyx_probe_cuda();
