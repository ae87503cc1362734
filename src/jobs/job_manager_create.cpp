// Creating and joining jobs.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "core/nyx_mem.h"
#include "jobs/calculation_memory.h"
#include "jobs/job_manager.h"
#include "jobs/job_manager_text.h"

using job_manager_text::format;

// The first record with this id decides: status 0 is returned for joining, any other status sets
// *duplicate and returns null. Null with *duplicate false means the id is free. end_job() appends
// "_closed" to the id when a job closes, so a closed job no longer matches and its id can be used
// again. The caller holds jobs_mutex.
job_manager::job_ptr job_manager::find_job(const char* job_id, bool* duplicate) {
  NYX_LOG_CATEGORY(log, "job_manager::find_job()");
  *duplicate = false;
  for (const job_ptr& job : jobs) {
    if (job->job_id != job_id) continue;
    if (job->status == 0) return job;
    log.error("found duplicate job with the same UUID which did not terminate normally! abort...");
    *duplicate = true;
    return {};
  }
  return {};
}

size_t job_manager::create_new_job(const char* job_id, const char* process_name, int nBands, int nMBSlices, int nEchoes,
                                   int nCols, int nLines, int nChannels, int KernelSize, int PEShift, int ROShift,
                                   int SBShiftPEFactor, int MBShiftPEFactor, int FakeKernelCalcDelay,
                                   int FakeUnwrapCalcDelay, int nBandsPerKernel, int RegularizationAlgo,
                                   const std::string& host, int DoublePrecisionKernelCalc, bool PerformRoFT,
                                   bool LeakBlockKernel, bool KernelFirstEchoOnly, bool FixKernelScaling, bool SendACKs,
                                   bool SaveToFile) {
  job_params p;
  p.nBands = nBands;
  p.nMBSlices = nMBSlices;
  p.nEchoes = nEchoes;
  p.nCols = nCols;
  p.nLines = nLines;
  p.nChannels = nChannels;
  p.KernelSize = KernelSize;
  p.PEShift = PEShift;
  p.ROShift = ROShift;
  p.SBShiftPEFactor = SBShiftPEFactor;
  p.MBShiftPEFactor = MBShiftPEFactor;
  p.FakeKernelCalcDelay = FakeKernelCalcDelay;
  p.FakeUnwrapCalcDelay = FakeUnwrapCalcDelay;
  p.nBandsPerKernel = nBandsPerKernel;
  p.RegularizationAlgo = RegularizationAlgo;
  p.host = host;
  p.DoublePrecisionKernelCalc = DoublePrecisionKernelCalc;
  p.PerformRoFT = PerformRoFT;
  p.LeakBlockKernel = LeakBlockKernel;
  p.KernelFirstEchoOnly = KernelFirstEchoOnly;
  p.FixKernelScaling = FixKernelScaling;
  p.SendACKs = SendACKs;
  return create_new_job(job_id, process_name, std::move(p), SaveToFile);
}

// Joins the process to an active job of this id or opens a new one, and returns the 1-based worker
// id; 0 means refused, with nothing registered.
size_t job_manager::create_new_job(const char* job_id, const char* process_name, job_params params, bool SaveToFile) {
  NYX_LOG_CATEGORY(log, "job_manager::create_new_job()");
  // Right after a cleanup, the calculation threads count the active jobs
  // first (a moment at most).
  wait_for_cleanup_counts();
  // Same order as in end_job(), workers_mutex before jobs_mutex; the opposite order could
  // deadlock. Both stay held to the end, so of two clients opening the same id at once, one
  // creates the job and the other finds it.
  boost::lock_guard<boost::mutex> wlock(workers_mutex);
  boost::lock_guard<boost::mutex> jlock(jobs_mutex);

  bool duplicate = false;
  job_ptr job = find_job(job_id, &duplicate);
  if (duplicate) return 0;

  const boost::posix_time::ptime t0 = nyx_clock::local_now();
  // Needed before the comparison below, as the stored record holds resolved values: a join that
  // leaves nEchoes at -1 must match the stored 1.
  params.resolve_defaults();

  size_t worker_id;
  size_t worker_no;
  if (job) {
    // A joining client's SaveToFile has no effect: the job keeps the save_only chosen when it was
    // created.
    if (static_cast<const job_params&>(*job) != params) {
      log.error("job_manager::create_new_job: parameters for same job_id do not match!");
      return 0;
    }
    // The id is the worker's position in workers plus one. end_job() empties an entry in place
    // rather than erasing it, so the ids of the other workers still fit.
    worker_id = workers.size() + 1;
    worker_no = job->workers.size() + 1;
    log.alert("%s joined as worker #%zu to existing job #%ld", process_name, worker_no,
              static_cast<long>(job->job_number));
  } else {
    // Parameters out of range are accepted only with SaveToFile; the job then becomes save_only
    // and its buffers are not shaped. With valid parameters SaveToFile changes nothing here.
    const bool valid = params.in_range();
    if (!valid && !SaveToFile) {
      log.error("job_manager::create_new_job: parameters out of range!");
      return 0;
    }

    const int mode = params.choose_precision_mode(total_gpu_threads);
    const size_t limit = nyx_mem::limit();
    if (valid && limit != 0) {
      // A calculation that could never fit in the limit would wait for good.
      const size_t one =
          calculation_memory::one_calculation(params, mode, cpu_threads, total_gpu_threads, total_gpu_threads != 0);
      if (one > limit) {
        // The need is rounded up and the limit down, so the message shows a larger need even for
        // one byte too many: 1048577 bytes against a limit of 1048576 reads 2 MiB against 1 MiB.
        log.error(
            "job_manager::create_new_job: job %s needs %zu MiB for one calculation (its working memory and the "
            "slices it works on), more than the memory limit of %zu MiB!",
            job_id, (one + (size_t(1) << 20) - 1) >> 20, limit >> 20);
        return 0;
      }
    }

    worker_id = workers.size() + 1;
    worker_no = 1;
    job = boost::make_shared<job_info>();
    static_cast<job_params&>(*job) = params;
    job->job_id = job_id;
    job->job_number = jobs.size() + 1;
    job->status = 0;
    job->time_created = nyx_clock::local_now();
    job->time_last_activity = job->time_created;
    job->precision_mode = mode;
    job->save_only = !valid;
    if (!job->save_only) {
      // First index 0 is a kernel calculation and 1 an unwrap; second index 0 is the CPU and 1 the
      // GPU.
      for (int kind = 0; kind < 2; ++kind)
        for (int gpu = 0; gpu < 2; ++gpu)
          job->calc_need[kind][gpu] = calculation_memory::need(
              params, mode, kind == 0 ? int32_t(event_calc_kernel) : int32_t(event_unwrap), gpu != 0);
      job->calc_reserve =
          nyx_mem::calculation_reserve(calculation_memory::largest_need(params, mode, cpu_threads, total_gpu_threads));
      // Slots are built on first use, a multiband slice's worth at a time.
      job->sb_raw.shape(job->nEchoes, job->nMBSlices, job->nBands);
      job->grappa_kernel.shape(job->nEchoes, job->nMBSlices, job->nBands);
      job->grappa_kernel_dp.shape(job->nEchoes, job->nMBSlices, job->nBands);
      // One entry per echo and slice, not per band: 2 echoes, 10 slices and 4 bands give 20
      // entries here and 80 in sb_raw.
      job->mb_raw.shape(job->nEchoes, job->nMBSlices, 1);
      job->unwrapped_img.shape(job->nEchoes, job->nMBSlices, job->nBands);
    }

    const std::string rule(121, '-');
    std::string banner = rule + "\n";
    banner += format("nyxQuarnel created new job #%zu at %s for process %s (%s)\n", job->job_number,
                     boost::posix_time::to_simple_string(t0).c_str(), process_name, job->host.c_str());
    banner += format("  job_id = %s\n", job_id);
    if (job->save_only) {
      banner += "  *** No unaliasing processing; only saving to file ***\n";
    } else {
      banner += "  " + params.summary(job->precision_mode) + "\n";
      // A negative delay is still announced, as 0 ms; only 0 prints no line.
      if (params.FakeKernelCalcDelay != 0)
        banner += format("  *** SIMULATED KERNEL CALCULATION TIME = %d ms ***\n",
                         params.FakeKernelCalcDelay < 0 ? 0 : params.FakeKernelCalcDelay);
      if (params.FakeUnwrapCalcDelay != 0)
        banner += format("  *** SIMULATED UNWRAP CALCULATION TIME = %d ms ***\n",
                         params.FakeUnwrapCalcDelay < 0 ? 0 : params.FakeUnwrapCalcDelay);
    }
    for (const nyx_gpu_info& gpu : gpus_in_use) {
      const std::string out = device_health.out_of_service_text(gpu.device_id);
      if (!out.empty()) {
        banner += format("  GPU #%d memory status: %s\n", gpu.device_id, out.c_str());
        continue;
      }
      const gpu_memory mem = read_gpu_memory(gpu, log);
      banner += format("  GPU #%d memory status: %d used (%d @startup) / %d total (MiB)\n", gpu.device_id, mem.used,
                       mem.used_at_startup, mem.total);
      banner += format("  GPU #%d idle cached blocks: %d (MiB)\n", gpu.device_id, mem.idle_cached);
    }
    banner += rule;

    // Added only once the record and its banner are complete, so an exception thrown while
    // building them leaves jobs unchanged.
    jobs.push_back(job);
    log.alert("\n%s\n", banner.c_str());
    log.alert("%s joined as worker #1 to new job #%ld", process_name, static_cast<long>(job->job_number));
  }

  boost::shared_ptr<worker_info> worker = boost::make_shared<worker_info>();
  worker->job = job;
  worker->worker_id = worker_id;
  worker->worker_no = worker_no;
  worker->job_number = job->job_number;
  worker->active = true;
  worker->time_created = nyx_clock::local_now();
  worker->time_last_seen = worker->time_created;
  // Appending under the same lock that covered size() above makes worker_id - 1 the index of this
  // entry, which end_job() relies on to empty it.
  workers.push_back(worker);
  job->workers.push_back(worker);
  // t0 was read before a new job's creation time: never earlier than that.
  job->time_last_activity = std::max(job->time_last_activity, t0);
  return worker_id;
}
