// Ending jobs and the cleanup after the last one.
#include <chrono>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "core/nyx_mem.h"
#include "jobs/job_manager.h"

bool job_manager::end_job(const worker_ptr& worker) {
  NYX_LOG_CATEGORY(log, "job_manager::end_job()");
  const boost::posix_time::ptime t = nyx_clock::local_now();
  if (!worker) return false;

  boost::unique_lock<boost::mutex> wlock(workers_mutex);
  worker->active = false;
  worker->time_last_seen = t;
  if (!worker->job) return false;
  job_info& job = *worker->job;

  boost::unique_lock<boost::mutex> jlock(jobs_mutex);
  job.time_last_activity = t;

  // A job always starts with one worker and its entries are emptied only when
  // it closes: no entry left means it has closed already, and closes once.
  bool any_entry = false;
  for (const worker_ptr& w : job.workers) {
    if (!w) continue;
    any_entry = true;
    if (w->active) return false;
  }
  if (!any_entry) return false;

  log.debug("there seem to be no more active workers for job %s", job.job_id.c_str());
  const std::string id = job.job_id;
  const boost::posix_time::ptime created = job.time_created;

  for (size_t i = 0; i < job.workers.size(); ++i) {
    worker_ptr& w = job.workers[i];
    if (!w) continue;
    log.debug("checking worker %ld for job %s", static_cast<long>(i), job.job_id.c_str());
    if (w->worker_id >= 1 && w->worker_id <= workers.size()) workers[w->worker_id - 1].reset();
    w.reset();
  }

  if (!job.save_only) {
    log.debug("attempting to free leftover memory for job %s", job.job_id.c_str());
    // Buffers still held by a request, an event or a calculation live on
    // until their holder drops them.
    job.sb_raw.clear();
    job.grappa_kernel.clear();
    job.grappa_kernel_dp.clear();
    job.mb_raw.clear();
    job.unwrapped_img.clear();
  }

  if (job.status == 0) job.status = -1;
  mark_ended(job);
  job.job_id += "_closed";
  log.info("Marked job %s as completed", job.job_id.c_str());
  log.debug("attempting to clean up job vector after job %s", job.job_id.c_str());

  size_t not_completed = 0;
  for (const job_ptr& j : jobs) not_completed += j->status != -1 ? 1 : 0;

  bool any_active = false;
  for (const job_ptr& j : jobs) any_active = any_active || j->status == 0;

  const size_t n = cpu_threads + total_gpu_threads;
  const bool cleanup = not_completed == 0;
  if (cleanup) {
    std::vector<worker_ptr>().swap(workers);
    log.info("RESET worker vector, now size %ld", static_cast<long>(workers.size()));
    log.alert("No other jobs currently active --> resetting %ld worker threads", static_cast<long>(n));
  }

  log.alert("Job %s completed in %.1f seconds\n", id.c_str(),
            static_cast<double>((t - created).total_milliseconds()) / 1000.0);
  const size_t job_number = job.job_number;
  jlock.unlock();
  wlock.unlock();
  // Its waiting events go back to the queue, where a calculation thread
  // drops them: before the cleanup events, so that a thread's reset comes
  // after them, as its last act (the waiting events take the job's locks
  // under their own, so not under ours).
  hand_back_waiting(job_number);
  // Requests still waiting for its slices find them gone.
  result_waits->job_changed(job_number);
  if (cleanup) {
    boost::unique_lock<boost::mutex> wlock_again(workers_mutex);
    boost::unique_lock<boost::mutex> jlock_again(jobs_mutex);
    for (size_t j = 0; j < n; ++j) {
      calculation_event e;
      e.type = event_cleanup;
      e.specific_thread_idx = j;
      event_queue.push(e);
    }
    // The calculation threads get a moment with the cleanup events before
    // any new job starts: the next new job waits (not under the locks) until
    // every thread has counted the active jobs, 10 ms at most.
    boost::lock_guard<boost::mutex> g(cleanup_mutex);
    cleanups_pending = n;
    cleanup_wait_until = nyx_clock::steady_now() + std::chrono::milliseconds(10);
  }
  // No job is active any more: what the jobs' buffers took goes back to the
  // system (a failed job keeps the cleanup above from ever coming). Not under
  // the locks: giving memory back takes a while.
  if (!any_active) nyx_mem::trim();
  return true;
}
