/*
 * Turns a job's dimensions into slice sizes and band numbers, and moves the bands of a multiband
 * slice through their states in the job manager. A slice is stored and its bands marked ready,
 * then they are claimed, their image buffers collected, the bands finished and the multiband data
 * released. The walks go band by band and stop at the first failure without undoing the bands
 * before it. No state is kept here between calls.
 */
#include "jobs/slice_slots.h"

#include <new>

#include <boost/make_shared.hpp>

#include "jobs/calculation_memory.h"

namespace slice_slots {

size_t slice_elements(const job_info& job) { return static_cast<size_t>(job.nCols * job.nLines * job.nChannels); }

size_t slice_bytes(const job_info& job) { return slice_elements(job) * sizeof(float2); }

int64_t band_slice(const job_info& job, int64_t mb, int64_t b) { return band_slice(mb, b, job.nMBSlices); }

// Slices count from 1 and bands from 0. With nMBSlices 10, slice 23 gives group 22 % 10 + 1 = 3
// and band 22 / 10 = 2, and band_slice leads back: 3 + 2 x 10 = 23.
int64_t group_of(const job_info& job, int64_t sb) { return ((sb - 1) % job.nMBSlices) + 1; }

int64_t band_of(const job_info& job, int64_t sb) { return (sb - 1) / job.nMBSlices; }

size_t upload_budget(const job_info& job, bool multiband, bool pinned) {
  const size_t slice = calculation_memory::slice_block_bytes(job, pinned);
  // The kernel's share is divided by this, so it must not be 0. For a kernel of 10 bytes and 3
  // bands each share is (10 + 2) / 3 = 4, together 12, never less than the kernel.
  const size_t bands = static_cast<size_t>(job.nBands);
  // The images are counted as unpinned even when the upload's own buffer is pinned.
  if (multiband) return slice + bands * calculation_memory::slice_block_bytes(job, false);
  // Every band pays its part of the kernel, rounded up.
  return slice + (calculation_memory::kept_kernel_bytes(job, job.precision_mode) + bands - 1) / bands;
}

slice_buffer new_slice_buffer(const job_manager& manager, const job_info& job, const char** what,
                              nyx_mem::reservation* pay) {
  try {
    const bool pinned = manager.total_gpu_threads != 0;
    slice_buffer buffer = boost::make_shared<nyx_data<float2>>("data");
    // Splits off the size that upload_budget counts for the slice, provided its caller passed the
    // same pinned value.
    if (pay) buffer->prepay(pay->split(calculation_memory::slice_block_bytes(job, pinned)));
    buffer->allocate(slice_elements(job), 0, pinned);
    return buffer;
  } catch (const char* thrown) {
    *what = thrown;
  } catch (const std::bad_alloc&) {
    *what = "out of memory";
  }
  // Reached only after one of the two catches has set what; an exception of another type goes on
  // to the caller.
  return slice_buffer();
}

int store_sb_slice(job_manager& manager, const worker_ptr& worker, int64_t echo, int64_t sb, const slice_buffer& filled,
                   nyx_mem::reservation* kernel_share) {
  return manager.put_SBRawData(worker, echo, sb, filled, kernel_share);
}

namespace {

// One status step for every band in order: from `from` (any state when 0)
// to `to`; the step must answer `to`, or anything but 0 when `to` is 3.
band_walk move_bands(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep, int from,
                     int to) {
  band_walk w;
  const job_info& job = *worker->job;
  for (int64_t b = 0; b < job.nBands; ++b) {
    // Set before the checks, so that a stopped walk names the band it stopped at.
    w.band = b;
    w.sb = band_slice(job, mb, b);
    if (from != status_invalid && manager.get_status_MBUnwrapping(worker, w.sb, echo, rep) != from) {
      w.result = band_walk::wrong_state;
      return w;
    }
    const int answer = manager.set_status_MBUnwrapping(worker, w.sb, echo, rep, to);
    if (to == status_data_ready ? answer == status_invalid : answer != to) {
      w.result = band_walk::refused;
      return w;
    }
  }
  w.result = band_walk::done;
  return w;
}

}  // namespace

mb_store store_mb_slice(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep,
                        const slice_buffer& filled, nyx_mem::reservation* held) {
  mb_store r;
  // The slice holds its own share already; the rest waits in the bands'
  // image slots.
  r.stored = manager.put_MBRawData(worker, mb, echo, rep, filled, held);
  // Unless the slice was stored, bands keeps its default, which reads as done; look at stored
  // first.
  if (r.stored == 1) r.bands = move_bands(manager, worker, mb, echo, rep, status_empty, status_data_ready);
  return r;
}

band_walk claim_bands(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep) {
  return move_bands(manager, worker, mb, echo, rep, status_data_ready, status_processing);
}

band_walk finish_bands(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep) {
  // status_invalid as the starting state switches off the check of the present one.
  return move_bands(manager, worker, mb, echo, rep, status_invalid, status_finished);
}

band_walk band_buffers(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep,
                       std::vector<slice_buffer>& held, std::vector<nyx_data<float2>*>& out) {
  band_walk w;
  const job_info& job = *worker->job;
  for (int64_t b = 0; b < job.nBands; ++b) {
    w.band = b;
    w.sb = band_slice(job, mb, b);
    slice_buffer img = manager.get_ptr_MBUnwrappedImg(worker, w.sb, echo, rep, nullptr);
    if (!img) {
      w.result = band_walk::refused;
      return w;
    }
    // The shared pointers keep the plain ones in out valid, so held must outlive their use. After
    // a refusal both vectors still contain the bands before it.
    held.push_back(img);
    out.push_back(img.get());
  }
  w.result = band_walk::done;
  return w;
}

void release_mb_slice(job_manager& manager, const worker_ptr& worker, int64_t mb, int64_t echo, int64_t rep) {
  manager.free_MBRawData(worker, mb, echo, rep);
}

}  // namespace slice_slots
