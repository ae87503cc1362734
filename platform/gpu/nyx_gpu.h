// The one header through which the system code reaches the GPU: the CUDA
// runtime, cuBLAS, cuFFT, the device dense-LAPACK layer (CULA calls) and the
// kernel launch macro. Under NYX_GPU_CUDA the real toolkit provides the first
// three; otherwise the host-memory simulator does.
#pragma once

#if defined(NYX_GPU_CUDA)
#include <cuda_runtime.h>
#include <cublas_v2.h>
#include <cufft.h>
#else
#include "platform/gpu/sim/nyx_sim_runtime.h"
#endif

#include "platform/gpu/nyx_cula.h"

// NYX_LAUNCH(kernel, grid, block, args...): launch a __global__ kernel on the
// default stream without dynamic shared memory. A template kernel goes in
// parentheses: NYX_LAUNCH((k<float2, double2>), grid, block, a, b).
#if defined(__CUDACC__)
#define NYX_LAUNCH(kernel, grid, block, ...) kernel<<<(grid), (block)>>>(__VA_ARGS__)
#else
#define NYX_LAUNCH(kernel, grid, block, ...) \
  ::nyx_sim::launch((grid), (block), [&]() { kernel(__VA_ARGS__); })
#endif
