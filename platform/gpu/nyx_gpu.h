// The one header through which the system code reaches the GPU: the CUDA
// runtime, cuBLAS, cuFFT, the device dense-LAPACK layer (CULA calls) and the
// kernel launch macro. Under NYX_GPU_CUDA the real toolkit provides the first
// three; otherwise the host-memory simulator does.
#pragma once

#include <cfloat>
#include <cmath>

#if defined(NYX_GPU_CUDA)
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cufft.h>
#else
#include "platform/gpu/sim/nyx_sim_runtime.h"
#endif

#include "platform/gpu/nyx_cula.h"

// Allocation caches keep device and page-locked blocks across calls. A
// device reset frees the device's memory and the page-locked blocks made
// while it was the current device; the simulator's reconfiguration frees
// everything. The one registered handler is told first: the device id, or -1
// for every device and all page-locked memory. It must not call the GPU
// layer (the simulator calls it under its own lock).
void nyx_gpu_set_memory_lost_handler(void (*handler)(int device));
// cudaDeviceReset of the calling thread's current device, the handler told
// first. Every reset of the system goes through here.
cudaError_t nyx_gpu_reset_device();
#if defined(NYX_GPU_CUDA)
constexpr bool nyx_gpu_device_memory_is_host = false;
#else
constexpr bool nyx_gpu_device_memory_is_host = true;  // the simulator's devices are host memory
#endif

// Single precision on the GPU runs with subnormal values flushed to zero
// (nvcc -ftz=true). Kernels pass float inputs and results through nyx_ftz so
// that the simulator, whose host arithmetic keeps subnormals, gives the same
// values; under nvcc it is the identity.
#if defined(__CUDACC__)
__host__ __device__ __forceinline__ float nyx_ftz(float v) { return v; }
#else
inline float nyx_ftz(float v) { return std::fabs(v) < FLT_MIN ? std::copysign(0.0f, v) : v; }
#endif

// Errors after which a device's context is lost for the rest of the
// process: CUDA answers every later call on the device with the same error,
// and neither a tear-down nor a reset clears it.
inline bool nyx_gpu_error_is_sticky(cudaError_t e) {
  switch (e) {
    case cudaErrorIllegalAddress:
    case cudaErrorLaunchTimeout:
    case cudaErrorAssert:
    case cudaErrorHardwareStackError:
    case cudaErrorIllegalInstruction:
    case cudaErrorMisalignedAddress:
    case cudaErrorInvalidAddressSpace:
    case cudaErrorInvalidPc:
    case cudaErrorLaunchFailure:
    case cudaErrorExternalDevice:
      return true;
    default:
      return false;
  }
}

// GPU work is synchronous: a launch (or a library call that queues device
// work) is finished by waiting for the device, and what the device reports
// then (a fault of that work, or a sticky error of earlier work) counts as
// the step's result. Answers `issued` when that already failed (nothing
// was queued), else the synchronisation's result.
inline cudaError_t nyx_gpu_finish(cudaError_t issued = cudaSuccess) {
  return issued != cudaSuccess ? issued : cudaDeviceSynchronize();
}

// NYX_LAUNCH(kernel, grid, block, args...): launch a __global__ kernel on the
// default stream without dynamic shared memory. A template kernel goes in
// parentheses: NYX_LAUNCH((k<float2, double2>), grid, block, a, b).
#if defined(__CUDACC__)
#define NYX_LAUNCH(kernel, grid, block, ...) kernel<<<(grid), (block)>>>(__VA_ARGS__)
#else
#define NYX_LAUNCH(kernel, grid, block, ...) ::nyx_sim::launch((grid), (block), [&]() { kernel(__VA_ARGS__); })
#endif
