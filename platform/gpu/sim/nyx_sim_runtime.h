// Host-memory GPU simulator: the CUDA runtime, cuBLAS and cuFFT names the
// system code uses, written for this program. Device memory is host memory
// tagged with its device; kernels run every block and thread of a launch on
// the calling thread.
//
// Devices come from NYX_SIM_GPUS, read once on first use: a count ("2") or
// one entry per device separated by ';', each a ','-separated list of
// mem=<bytes>[K|M|G], cc=<major>.<minor>, uva=0|1, ecc=0|1, name=<text>,
// fault=<cudaError>[@<n>] (the device's nth kernel, the first without @n,
// faults while it runs: nyx_sim::inject_execution_fault)
// (for example "mem=4096M,cc=7.0;mem=512M,cc=1.3"). Unset, empty or "0"
// means no device: cudaGetDeviceCount then answers cudaErrorNoDevice with a
// count of 0. Tests reconfigure through nyx_sim_control.h.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- vector types ---------------------------------------------------------
struct alignas(8) float2 {
  float x, y;
};
struct alignas(16) double2 {
  double x, y;
};
struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};
inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline double2 make_double2(double x, double y) { return double2{x, y}; }

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline

// Kernel coordinates of the thread being simulated. Constant-initialised and
// initial-exec, so that kernels in position-independent code read them
// without a TLS wrapper or __tls_get_addr call.
#define NYX_SIM_TLS __attribute__((tls_model("initial-exec")))
inline thread_local uint3 threadIdx NYX_SIM_TLS{0, 0, 0};
inline thread_local uint3 blockIdx NYX_SIM_TLS{0, 0, 0};
inline thread_local dim3 blockDim NYX_SIM_TLS{1, 1, 1};
inline thread_local dim3 gridDim NYX_SIM_TLS{1, 1, 1};
#undef NYX_SIM_TLS

// ---- runtime ----------------------------------------------------------------
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchTimeout = 702,
  cudaErrorAssert = 710,
  cudaErrorHardwareStackError = 714,
  cudaErrorIllegalInstruction = 715,
  cudaErrorMisalignedAddress = 716,
  cudaErrorInvalidAddressSpace = 717,
  cudaErrorInvalidPc = 718,
  cudaErrorLaunchFailure = 719,
  cudaErrorExternalDevice = 911,
  cudaErrorUnknown = 999,
};
typedef cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01

struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  int major;
  int minor;
  int unifiedAddressing;
  int ECCEnabled;
  int multiProcessorCount;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
};

// Every failing call also records its error as the calling thread's last
// error, which cudaGetLastError returns and clears (cudaPeekAtLastError
// keeps it). Successful calls leave the last error alone.
//
// A kernel that faults while it runs (nyx_sim::inject_execution_fault) is
// reported by its device's next cudaDeviceSynchronize, cudaMemcpy,
// cudaMemset or cudaDeviceReset; until then launches on the device report
// success and run nothing. A sticky error (nyx_gpu_error_is_sticky), whether
// reported so or by an injected failure of any call, then stays with the
// device until the simulator is configured again (a reset does not clear
// it), as CUDA keeps it until the process ends: launches, cudaMalloc,
// cudaHostAlloc, cudaMemGetInfo, synchronisations and resets made with the
// device current, frees made with it current or of a block of it (a
// page-locked block is its owner's), and copies and memsets that touch its
// memory or are made with it current all answer it, and do nothing else.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaSetDevice(int device);  // per host thread; default device 0
cudaError_t cudaGetDevice(int* device);
// Frees every device allocation of the current device and every page-locked
// block made while it was current; cuBLAS handles, cuFFT plans and CULA
// state made on it before become stale. The freed blocks stay poisoned:
// any later call that uses or frees one answers cudaErrorIllegalAddress,
// a sticky error of the calling thread's device (see above). A reset while
// another thread is inside a call on the device, or holds a handle, plan or
// CULA set-up of it, is reported as misuse (nyx_sim_control.h). A device
// with a sticky error is not reset: the call answers the error and frees
// nothing.
cudaError_t cudaDeviceReset();
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);
// Counted against the current device's free bytes (what allocations and the
// libraries' handles, plans and work space leave): a request of exactly the
// free bytes succeeds, a larger one answers cudaErrorMemoryAllocation; 0
// bytes gives a null pointer. Blocks are 256-byte aligned.
cudaError_t cudaMalloc(void** ptr, size_t bytes);
cudaError_t cudaFree(void* ptr);  // unknown pointer: cudaErrorInvalidDevicePointer
// Page-locked host memory needs a device, as on a real machine; it is not
// counted against any device's memory, and it belongs to the calling
// thread's current device, whose reset frees it.
cudaError_t cudaHostAlloc(void** ptr, size_t bytes, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);  // unknown pointer: cudaErrorInvalidValue
// The pointers must match the kind (device memory where the kind says device,
// other memory where it says host), and device ranges must lie inside one
// allocation; otherwise cudaErrorInvalidValue. cudaMemcpyDefault infers the
// direction and needs unified addressing on the devices involved.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, size_t bytes);  // device memory only
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t err);

template <typename T>
inline cudaError_t cudaMalloc(T** ptr, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}
template <typename T>
inline cudaError_t cudaHostAlloc(T** ptr, size_t bytes, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), bytes, flags);
}

namespace nyx_sim {
// Checks a launch configuration as the runtime does (block at most
// 1024 x 1024 x 64 and 1024 threads, grid x below 2^31, y and z at most
// 65535, no zero dimension), that the thread has a usable device and that
// the device reaches the kernels' architecture (nyx_sim::
// set_kernel_architecture; below it: cudaErrorNoKernelImageForDevice); on
// refusal records the last error and answers false. Also false, with no
// error, for a launch that faults or follows a fault not yet reported.
bool launch_begin(dim3 grid, dim3 block);

// The end of a launch that launch_begin let run.
void launch_end();

// Runs body once for every (block, thread) of the launch with the kernel
// coordinates set; a refused configuration runs nothing (see launch_begin).
template <typename Body>
inline void launch(dim3 grid, dim3 block, Body&& body) {
  if (!launch_begin(grid, block)) return;
  struct ender {
    ~ender() { launch_end(); }
  } end;
  gridDim = grid;
  blockDim = block;
  for (unsigned int bz = 0; bz < grid.z; ++bz)
    for (unsigned int by = 0; by < grid.y; ++by)
      for (unsigned int bx = 0; bx < grid.x; ++bx) {
        blockIdx = uint3{bx, by, bz};
        for (unsigned int tz = 0; tz < block.z; ++tz)
          for (unsigned int ty = 0; ty < block.y; ++ty) {
            threadIdx.y = ty;
            threadIdx.z = tz;
            for (unsigned int tx = 0; tx < block.x; ++tx) {
              threadIdx.x = tx;
              body();
            }
          }
      }
}
}  // namespace nyx_sim

#include "platform/gpu/sim/nyx_sim_blas_fft.h"
