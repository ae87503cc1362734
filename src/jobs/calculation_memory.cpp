/*
 * Works out, from a job's shape and precision, the bytes its calculations take. Work buffers are
 * sized by the GRAPPA need functions, which get the shape as a grappa_work_shape; kernels and
 * slices are sized here and passed through nyx_mem_cache::block_bytes. one_calculation adds both
 * sorts together. Nothing is stored between calls, so their order is free.
 */
#include "jobs/calculation_memory.h"

#include <algorithm>

#include "core/nyx_mem_cache.h"
#include "grappa/mb_grappa_need.h"
#include "jobs/calculation_event.h"
#include "platform/gpu/nyx_gpu.h"

namespace calculation_memory {

namespace {

grappa_work_shape shape_of(const job_params& job, int32_t kind) {
  grappa_work_shape s;
  s.nCols = static_cast<size_t>(job.nCols);
  s.nLines = static_cast<size_t>(job.nLines);
  s.nChannels = static_cast<size_t>(job.nChannels);
  s.nBands = static_cast<size_t>(job.nBands);
  s.KernelSize = static_cast<size_t>(job.KernelSize);
  s.RegularizationAlgo = job.RegularizationAlgo;
  s.LeakBlockKernel = job.LeakBlockKernel;
  // Each kind has its own delay setting; any kind but event_calc_kernel counts as unaliasing, here
  // and in need().
  s.fake = kind == event_calc_kernel ? job.FakeKernelCalcDelay != 0 : job.FakeUnwrapCalcDelay != 0;
  return s;
}

}  // namespace

size_t need(const job_params& job, int precision_mode, int32_t kind, bool gpu) {
  const grappa_work_shape s = shape_of(job, kind);
  const int idx = gpu ? 1 : 0;
  if (kind == event_calc_kernel) {
    // Single kernels stay; double ones too, except when converted to single
    // (the double kernel is then a work buffer of the calculation).
    if (precision_mode <= 0) return GRAPPA_MB2aa_calcWeights_host_need<float2>(s, idx, false);
    return GRAPPA_MB2aa_calcWeights_host_need<double2>(s, idx, precision_mode == 1);
  }
  // Mode 1 computes its kernel in double but keeps it in single, so its unaliasing is sized in
  // single.
  return precision_mode > 1 ? GRAPPA_MB2aa_resolve_host_need<double2>(s, idx, false)
                            : GRAPPA_MB2aa_resolve_host_need<float2>(s, idx, false);
}

size_t largest_need(const job_params& job, int precision_mode, size_t cpu_threads, size_t gpu_threads) {
  size_t most = 0;
  for (int gpu = 0; gpu < 2; ++gpu) {
    // With no threads of either sort the CPU pass still runs, so the maximum is taken over at
    // least one place.
    if (gpu ? gpu_threads == 0 : cpu_threads == 0 && gpu_threads != 0) continue;
    for (int32_t kind : {int32_t(event_calc_kernel), int32_t(event_unwrap)})
      most = std::max(most, need(job, precision_mode, kind, gpu != 0));
  }
  return most;
}

size_t kept_kernel_bytes(const job_params& job, int precision_mode) {
  const size_t V = static_cast<size_t>(job.KernelSize * job.KernelSize * job.nChannels);
  // With KernelSize 5, 32 channels and 4 bands, V is 800 and n is 102400: 819200 bytes in single,
  // twice that in double, before block_bytes.
  const size_t n = static_cast<size_t>(job.nBands * job.nChannels) * V;
  return nyx_mem_cache::block_bytes(n * (precision_mode > 1 ? sizeof(double2) : sizeof(float2)), false);
}

size_t slice_block_bytes(const job_params& job, bool pinned) {
  return nyx_mem_cache::block_bytes(static_cast<size_t>(job.nCols * job.nLines * job.nChannels) * sizeof(float2),
                                    pinned);
}

size_t one_calculation(const job_params& job, int precision_mode, size_t cpu_threads, size_t gpu_threads, bool pinned) {
  const size_t slice = slice_block_bytes(job, pinned), bands = static_cast<size_t>(job.nBands);
  // With 4 bands this counts five slice buffers as pinned says, and four images always as
  // unpinned.
  return largest_need(job, precision_mode, cpu_threads, gpu_threads) + bands * slice +
         kept_kernel_bytes(job, precision_mode) + slice + bands * slice_block_bytes(job, false);
}

}  // namespace calculation_memory
