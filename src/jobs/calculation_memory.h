// What a job's calculations need of the memory account, from its shape and
// precision: the work buffers of one kernel calculation or one unaliasing on
// a CPU or a GPU place (on a GPU place they live on the device), the kernel
// a group keeps, and what one calculation needs to run at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jobs/job_params.h"

namespace calculation_memory {

// Host bytes of the work buffers one calculation of kind (event_calc_kernel
// or event_unwrap) holds at most at once; the slices, kernels and results it
// reads and fills are paid for by their uploads. gpu: on a GPU place.
size_t need(const job_params& job, int precision_mode, int32_t kind, bool gpu);

// The largest need of the job on the places the server calculates on (a CPU
// place also when it has no thread at all).
size_t largest_need(const job_params& job, int precision_mode, size_t cpu_threads, size_t gpu_threads);

// Bytes of the kernel one group keeps, in the precision it is kept in.
size_t kept_kernel_bytes(const job_params& job, int precision_mode);

// The account's bytes for a slice buffer of the job: one upload, one result.
size_t slice_block_bytes(const job_params& job, bool pinned);

// What one calculation needs to run: the largest need beside the slices an
// unaliasing works on (its group's references and kernel, the multiband
// slice and its bands' images). A job that needs more than the limit can
// never run.
size_t one_calculation(const job_params& job, int precision_mode, size_t cpu_threads, size_t gpu_threads, bool pinned);

}  // namespace calculation_memory
