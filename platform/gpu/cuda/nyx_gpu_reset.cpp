// The memory-lost handler of the real runtime: the runtime frees memory
// behind its holders' backs only in a device reset, which goes through
// nyx_gpu_reset_device.
#include <cuda_runtime.h>

#include <atomic>

#include "platform/gpu/nyx_gpu.h"

namespace {
std::atomic<void (*)(int)> g_memory_lost{nullptr};
}  // namespace

void nyx_gpu_set_memory_lost_handler(void (*handler)(int)) { g_memory_lost.store(handler, std::memory_order_release); }

cudaError_t nyx_gpu_reset_device() {
  int device = 0;
  if (cudaError_t e = cudaGetDevice(&device)) return e;
  if (void (*h)(int) = g_memory_lost.load(std::memory_order_acquire)) h(device);
  return cudaDeviceReset();
}
