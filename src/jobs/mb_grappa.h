// Calculation threads and the per-slice drivers.
#pragma once

#include <boost/logic/tribool.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>

#include "core/nyx_clock.h"
#include "core/nyx_data.h"
#include "jobs/job_manager.h"
#include "platform/gpu/nyx_gpu.h"

// Body of one calculation thread: takes events from the manager's queue until
// it is interrupted. Each pointer is read once at entry.
void mb_worker(job_manager* manager, size_t* global_thr, size_t* device_thr, int* gpu_device);

// Both drivers reserve the calculation's working memory (the job's need at
// the thread's place) before they allocate anything, and lend it to the
// buffers the calculation makes; when it does not fit beside what others
// hold they answer indeterminate with *wait_bytes set to it.

// Kernel of the slice group of one single-band reference slice: true = done
// (also when a band is missing or another thread has claimed the group),
// false = failed, indeterminate = waits for working memory.
boost::logic::tribool mb_grappa_calc(const boost::shared_ptr<worker_info>& worker, job_manager& manager,
                                     boost::shared_ptr<nyx_data<float2>> data, size_t slice, size_t echo,
                                     size_t echo_line, size_t device_thr, int gpu_device, cublasContext* cublas_handle,
                                     size_t* wait_bytes = nullptr);

// Unaliasing of one multiband slice: true = done, false = failed,
// indeterminate = the group's kernel is not finished yet (*wait_bytes 0) or
// the working memory does not fit yet. time_created (on the monotonic clock)
// starts the kernel wait.
boost::logic::tribool mb_unwrap(const boost::shared_ptr<worker_info>& worker, job_manager& manager,
                                boost::shared_ptr<nyx_data<float2>> data, size_t slice, size_t echo, size_t rep,
                                size_t echo_line, size_t device_thr, nyx_clock::steady_point time_created,
                                int gpu_device, cublasContext* cublas_handle, size_t* wait_bytes = nullptr);
