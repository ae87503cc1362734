// Job records: validity, slot lookups, slot status changes, buffer releases
// and the worker operations.
#include "jobs/job_manager.h"

#include <chrono>
#include <new>

#include <boost/chrono/duration.hpp>
#include <boost/thread/locks.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_mem_cache.h"
#include "jobs/slice_slots.h"

namespace {

typedef boost::lock_guard<boost::mutex> guard;

// A 1-based index as 0-based; outside every shape (-1) below 1, without
// overflowing for the smallest values.
int64_t from1(int64_t i) { return i >= 1 ? i - 1 : -1; }

// Where a 1-based slice index lies in its slot array: its group and the
// member within it (0-based); outside every shape for an index below 1.
struct slot_at {
  int64_t group, member;
};
// A single-band slice is one band of its multiband slice's group.
slot_at by_band(const job_info& job, int64_t sb) {
  if (sb < 1) return {-1, -1};
  return {slice_slots::group_of(job, sb) - 1, slice_slots::band_of(job, sb)};
}
// Kernels lie nBands to a group along their row.
slot_at along_row(const job_info& job, int64_t k) {
  if (k < 1) return {-1, -1};
  return {(k - 1) / job.nBands, (k - 1) % job.nBands};
}
// A multiband slice is a group of its own.
slot_at own_group(int64_t mb) { return {from1(mb), 0}; }

// The slot [echo] or [rep][echo] (1-based) at `at`; with make, the first use
// of a group builds it. A failed allocation finds no slot, which the callers
// refuse like any missing one.
template <typename T>
data_struct<T>* plane_slot(slot_plane<T>& plane, int64_t echo, slot_at at, bool make) {
  if (!make) return plane.find(from1(echo), at.group, at.member);
  try {
    return plane.find_or_make(from1(echo), at.group, at.member);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
template <typename T>
data_struct<T>* rep_slot(rep_slot_array<T>& slots, int64_t rep, int64_t echo, slot_at at, bool make) {
  if (!make) return slots.find(from1(rep), from1(echo), at.group, at.member);
  try {
    return slots.find_or_make(from1(rep), from1(echo), at.group, at.member);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Status of a slot that may not be built yet, without building it (status
// reads are polled): invalid outside the shape, empty while untouched.
template <typename Slots, typename... Index>
int status_of(const Slots& slots, Index... index) {
  if (!slots.in_shape(index...)) return status_invalid;
  const auto* slot = slots.find(index...);
  return slot ? slot->status : status_empty;
}

// A filled buffer into a free slot, whole: 1 stored, 2 the slot holds data
// already, 0 no slot.
template <typename T>
int put_whole(data_struct<T>* slot, const boost::shared_ptr<nyx_data<T>>& filled) {
  if (!slot) return 0;
  if (slot->holds_data) return 2;
  slot->data = filled;
  slot->holds_data = true;
  return 1;
}

// Memory paid for a result to come goes to its slot's buffer while nothing
// has begun to fill it.
template <typename T>
void prepay_untouched(data_struct<T>* slot, nyx_mem::reservation&& share) {
  if (slot && slot->status == status_empty) slot->data->prepay(std::move(share));
}

}  // namespace

job_manager::job_manager()
    : total_gpu_threads(0),
      cpu_threads(0),
      waiting([this](const calculation_event& e) { event_queue.push(e); }),
      memory_waiting([this](const calculation_event& e) { event_queue.push(e); }),
      result_waits(boost::make_shared<result_waiters>()) {
  expiry_listener_ = nyx_mem_cache::add_expiry_listener([this](int device) { request_trim(device); });
}

// An open job and its workers hold each other; drop the job's side so that
// both go with the manager.
job_manager::~job_manager() {
  nyx_mem_cache::remove_expiry_listener(expiry_listener_);
  for (const job_ptr& job : jobs) job->workers.clear();
}

job_info* job_manager::touchable_job(const worker_ptr& worker) {
  if (!worker || !worker->job) return nullptr;
  job_info* job = worker->job.get();
  if (job->status != 0 || job->save_only) return nullptr;
  return job;
}

// ---- lookups ----------------------------------------------------------------

boost::shared_ptr<nyx_data<float2>> job_manager::get_ptr_SBRawData(const worker_ptr& worker, int64_t echo,
                                                                   int64_t sb_slice) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return {};
  data_struct<float2>* slot = plane_slot(job->sb_raw, echo, by_band(*job, sb_slice), true);
  return slot ? slot->data : boost::shared_ptr<nyx_data<float2>>();
}

int job_manager::put_SBRawData(const worker_ptr& worker, int64_t echo, int64_t sb_slice,
                               const boost::shared_ptr<nyx_data<float2>>& filled, nyx_mem::reservation* kernel_share) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return 0;
  const int stored = put_whole(plane_slot(job->sb_raw, echo, by_band(*job, sb_slice), true), filled);
  if (stored != 1 || !kernel_share) return stored;
  // The kernel is kept in the slot of its precision; its status is the
  // single-precision slot's.
  const slot_at at = along_row(*job, slice_slots::group_of(*job, sb_slice));
  data_struct<float2>* sp = plane_slot(job->grappa_kernel, echo, at, true);
  if (sp && sp->status == status_empty) {
    if (job->precision_mode > 1)
      prepay_untouched(plane_slot(job->grappa_kernel_dp, echo, at, true), std::move(*kernel_share));
    else
      prepay_untouched(sp, std::move(*kernel_share));
  }
  return stored;
}

int job_manager::raw_slot_state(const worker_ptr& worker, bool multiband, int64_t slice, int64_t echo, int64_t rep) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return 0;
  data_struct<float2>* slot = multiband ? rep_slot(job->mb_raw, rep, echo, own_group(slice), true)
                                        : plane_slot(job->sb_raw, echo, by_band(*job, slice), true);
  return slot ? (slot->holds_data ? 2 : 1) : 0;
}

boost::shared_ptr<nyx_data<float2>> job_manager::get_ptr_MBRawData(const worker_ptr& worker, int64_t mb_slice,
                                                                   int64_t echo, int64_t rep) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return {};
  data_struct<float2>* slot = rep_slot(job->mb_raw, rep, echo, own_group(mb_slice), true);
  return slot ? slot->data : boost::shared_ptr<nyx_data<float2>>();
}

int job_manager::put_MBRawData(const worker_ptr& worker, int64_t mb_slice, int64_t echo, int64_t rep,
                               const boost::shared_ptr<nyx_data<float2>>& filled, nyx_mem::reservation* results) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return 0;
  const int stored = put_whole(rep_slot(job->mb_raw, rep, echo, own_group(mb_slice), true), filled);
  if (stored != 1 || !results) return stored;
  // The bands' image slots are the members of this slice's group.
  const size_t share = results->bytes() / static_cast<size_t>(job->nBands);
  for (int64_t b = 0; b < job->nBands; ++b)
    prepay_untouched(rep_slot(job->unwrapped_img, rep, echo, slot_at{from1(mb_slice), b}, true), results->split(share));
  return stored;
}

boost::shared_ptr<nyx_data<float2>> job_manager::get_ptr_MBUnwrappedImg(const worker_ptr& worker, int64_t sb_slice,
                                                                        int64_t echo, int64_t rep,
                                                                        boost::posix_time::ptime* time_end) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return {};
  data_struct<float2>* slot = rep_slot(job->unwrapped_img, rep, echo, by_band(*job, sb_slice), true);
  if (!slot) return {};
  if (time_end) *time_end = slot->time_end;
  return slot->data;
}

boost::shared_ptr<nyx_data<float2>> job_manager::get_ptr_GRAPPAKernel(const worker_ptr& worker, int64_t echo,
                                                                      int64_t mb_slice,
                                                                      boost::posix_time::ptime* time_end) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return {};
  data_struct<float2>* slot = plane_slot(job->grappa_kernel, echo, along_row(*job, mb_slice), true);
  if (!slot) return {};
  if (time_end) *time_end = slot->time_end;
  return slot->data;
}

boost::shared_ptr<nyx_data<double2>> job_manager::get_ptr_GRAPPAKernel(const worker_ptr& worker, int64_t echo,
                                                                       int64_t mb_slice, bool /*dp*/,
                                                                       boost::posix_time::ptime* time_end) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return {};
  data_struct<double2>* slot = plane_slot(job->grappa_kernel_dp, echo, along_row(*job, mb_slice), true);
  if (!slot) return {};
  if (time_end) *time_end = slot->time_end;
  return slot->data;
}

// ---- status ---------------------------------------------------------------------

int job_manager::get_status_MBUnwrapping(const worker_ptr& worker, int64_t sb_slice, int64_t echo, int64_t rep) {
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return status_invalid;
  const slot_at at = by_band(*job, sb_slice);
  return status_of(job->unwrapped_img, from1(rep), from1(echo), at.group, at.member);
}

int job_manager::set_status_MBUnwrapping(const worker_ptr& worker, int64_t sb_slice, int64_t echo, int64_t rep,
                                         int status) {
  {
    guard status_lock(unwrap_status_mutex);
    guard lock(jobs_mutex);
    const boost::posix_time::ptime now = nyx_clock::local_now();
    job_info* job = touchable_job(worker);
    if (!job) return status_invalid;
    data_struct<float2>* slot = rep_slot(job->unwrapped_img, rep, echo, by_band(*job, sb_slice), true);
    if (!slot) return status_invalid;
    if (status == status_processing) {
      if (slot->status > status_data_ready) return status_invalid;
      slot->time_start = now;
    } else if (status == status_finished) {
      if (slot->status == status_finished) return status_invalid;
      slot->time_end = now;
    }
    slot->status = static_cast<job_status>(status);
    if (status != status_finished) return status;
  }
  // A request may be waiting for this slice; it is told without the locks.
  result_waits->slot_changed(result_waiters::slot_key{worker->job_number, sb_slice, echo, rep});
  return status;
}

int job_manager::set_status_CalculatingGRAPPAKernel(const worker_ptr& worker, int64_t echo, int64_t mb_slice,
                                                    int status, bool dp) {
  guard status_lock(kernel_status_mutex);
  guard lock(jobs_mutex);
  const boost::posix_time::ptime now = nyx_clock::local_now();
  job_info* job = touchable_job(worker);
  if (!job) return status_invalid;
  job_status* slot_status;
  boost::posix_time::ptime* slot_start;
  boost::posix_time::ptime* slot_end;
  if (dp) {
    data_struct<double2>* slot = plane_slot(job->grappa_kernel_dp, echo, along_row(*job, mb_slice), true);
    if (!slot) return status_invalid;
    slot_status = &slot->status;
    slot_start = &slot->time_start;
    slot_end = &slot->time_end;
  } else {
    data_struct<float2>* slot = plane_slot(job->grappa_kernel, echo, along_row(*job, mb_slice), true);
    if (!slot) return status_invalid;
    slot_status = &slot->status;
    slot_start = &slot->time_start;
    slot_end = &slot->time_end;
  }
  if (status == status_processing) {
    if (*slot_status > status_data_ready) return status_already_started;
    *slot_start = now;
  } else if (status == status_finished) {
    if (*slot_status != status_processing) return status_invalid;
    *slot_end = now;
  }
  *slot_status = static_cast<job_status>(status);
  return status;
}

int job_manager::get_status_CalculatingGRAPPAKernel(const worker_ptr& worker, int64_t echo, int64_t mb_slice, bool dp) {
  guard status_lock(kernel_status_mutex);
  guard lock(jobs_mutex);
  job_info* job = touchable_job(worker);
  if (!job) return status_invalid;
  // Polled by every waiting unaliasing event.
  const slot_at at = along_row(*job, mb_slice);
  return dp ? status_of(job->grappa_kernel_dp, from1(echo), at.group, at.member)
            : status_of(job->grappa_kernel, from1(echo), at.group, at.member);
}

// ---- releases ------------------------------------------------------------------
// Failed jobs release too; a save-only job has nothing to release. An
// untouched group holds no memory, so it is not built just to be emptied.

void job_manager::free_MBUnwrappedImg(const worker_ptr& worker, int64_t sb_slice, int64_t echo, int64_t rep) {
  release_buffer(worker, image_free_mutex,
                 [&](job_info& job) { return rep_slot(job.unwrapped_img, rep, echo, by_band(job, sb_slice), false); });
}

void job_manager::free_MBRawData(const worker_ptr& worker, int64_t mb_slice, int64_t echo, int64_t rep) {
  release_buffer(worker, raw_free_mutex,
                 [&](job_info& job) { return rep_slot(job.mb_raw, rep, echo, own_group(mb_slice), false); });
}

void job_manager::free_SBRawData(const worker_ptr& worker, int64_t echo, int64_t sb_slice) {
  release_buffer(worker, raw_free_mutex,
                 [&](job_info& job) { return plane_slot(job.sb_raw, echo, by_band(job, sb_slice), false); });
}

template <typename Lookup>
void job_manager::release_buffer(const worker_ptr& worker, boost::mutex& release_mutex, Lookup lookup) {
  boost::shared_ptr<nyx_data<float2>> buffer;
  {
    guard lock(jobs_mutex);
    if (!worker || !worker->job || worker->job->save_only) return;
    data_struct<float2>* slot = lookup(*worker->job);
    if (!slot) return;
    buffer = slot->data;
    slot->holds_data = false;
  }
  // The buffer's share of the account goes with its memory.
  guard lock(release_mutex);
  buffer->release_mem(-1);
}

// ---- jobs and workers -------------------------------------------------------------

job_manager::job_ptr job_manager::getValidJobPtr(const worker_ptr& worker) {
  if (!worker || !worker->job) return {};
  guard lock(jobs_mutex);
  return worker->job->status == 0 ? worker->job : job_ptr();
}

job_manager::worker_ptr job_manager::get_worker_info(size_t worker_id, bool no_update) {
  worker_ptr worker;
  {
    guard lock(workers_mutex);
    if (worker_id == 0 || worker_id > workers.size()) return {};
    worker = workers[worker_id - 1];
  }
  if (worker && !no_update) update_worker(worker);
  return worker;
}

void job_manager::update_worker(const worker_ptr& worker, boost::posix_time::ptime* t) {
  const boost::posix_time::ptime now = nyx_clock::local_now();
  if (t) *t = now;
  if (!worker) return;
  guard wlock(workers_mutex);
  worker->time_last_seen = now;
  if (worker->job) {
    guard jlock(jobs_mutex);
    worker->job->time_last_activity = now;
  }
}

// Checked and set in one step: a request or a task that fails after its job
// has closed must not turn a completed job into a failed one (a failed job
// blocks every later cleanup).
void job_manager::set_error(const worker_ptr& worker, int code) {
  if (!worker) return;
  update_worker(worker);
  if (!worker->job) return;
  {
    guard lock(jobs_mutex);
    if (worker->job->status != 0) return;
    worker->job->status = code;
    if (code != 0) mark_ended(*worker->job);
  }
  if (code != 0) {
    hand_back_waiting(worker->job_number);
    result_waits->job_changed(worker->job_number);
  }
}

void job_manager::mark_ended(job_info& job) {
  job.calc_reserve.drop();
  job.ended.store(true);
}

void job_manager::hand_back_waiting(size_t job_number) {
  waiting.job_ended(job_number);
  memory_waiting.job_ended(job_number);
}

int job_manager::get_error(const worker_ptr& worker) {
  if (!worker || !worker->job) return -1;
  guard lock(jobs_mutex);
  return worker->job->status;
}

bool job_manager::park_unwrap(const calculation_event& e) {
  if (!e.worker || !e.worker->job) return false;
  const uint64_t ke = e.worker->job->KernelFirstEchoOnly ? 1 : e.echo;
  return waiting.park(e, e.worker->job_number, ke, [&] {
    const int st =
        get_status_CalculatingGRAPPAKernel(e.worker, static_cast<int64_t>(ke), static_cast<int64_t>(e.slice), false);
    return st != status_finished && st != status_invalid;
  });
}

bool job_manager::park_for_memory(const calculation_event& e, size_t need) {
  if (!e.worker || !e.worker->job) return false;
  return memory_waiting.park(e, e.worker->job_number, need, e.worker->job->ended);
}

void job_manager::request_trim(int device) {
  // The first thread of each GPU in use is numbered after the CPU threads,
  // in the order of the GPUs.
  if (total_gpu_threads == 0) return;
  for (size_t i = 0; i < gpus_in_use.size(); ++i) {
    if (gpus_in_use[i].device_id != device) continue;
    calculation_event e;
    e.type = event_trim;
    e.specific_thread_idx = cpu_threads + i;
    event_queue.push(e);
    return;
  }
}

size_t job_manager::get_n_active_jobs() {
  guard lock(jobs_mutex);
  size_t n = 0;
  for (const job_ptr& job : jobs) n += job->status == 0 ? 1 : 0;
  return n;
}

size_t job_manager::active_jobs_at_cleanup() {
  const size_t n = get_n_active_jobs();
  {
    boost::lock_guard<boost::mutex> g(cleanup_mutex);
    if (cleanups_pending != 0 && --cleanups_pending == 0) cleanup_counted.notify_all();
  }
  // The threads of one cleanup count together: none tears down before the
  // others have set up and counted, so that only the last of a device
  // resets it.
  wait_for_cleanup_counts();
  return n;
}

void job_manager::wait_for_cleanup_counts() {
  boost::unique_lock<boost::mutex> g(cleanup_mutex);
  while (cleanups_pending != 0) {
    const nyx_clock::steady_point now = nyx_clock::steady_now();
    if (now >= cleanup_wait_until) {
      cleanups_pending = 0;
      break;
    }
    cleanup_counted.wait_for(
        g, boost::chrono::microseconds(
               std::chrono::duration_cast<std::chrono::microseconds>(cleanup_wait_until - now).count()));
  }
}
