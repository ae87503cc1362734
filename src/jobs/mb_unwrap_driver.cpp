// mb_unwrap: the unaliasing driver of one multiband-slice event.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "core/cm_array.h"
#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "grappa/mb_grappa_resolve.h"
#include "jobs/mb_grappa.h"
#include "jobs/nyx_driver.h"
#include "jobs/slice_slots.h"

namespace {

// Slices of one group are unaliased by several threads at once, and a
// buffer's copies are not safe against concurrent use: the shared kernel is
// inspected and brought to a place by one thread at a time.
std::mutex& kernel_placement_mutex() {
  // One mutex serves both kernel types and all groups, since the templates below share this
  // function. Being a local static, it is constructed on first use, which C++ makes thread-safe.
  static std::mutex m;
  return m;
}

template <typename T>
bool kernel_calculated(const boost::shared_ptr<nyx_data<T>>& kernel) {
  std::lock_guard<std::mutex> g(kernel_placement_mutex());
  return !kernel->isEmpty(-1);
}

template <typename T>
void place_kernel(const boost::shared_ptr<nyx_data<T>>& kernel, int gpu_device, const char* p, const char* kind) {
  NYX_LOG_CATEGORY(log, "mb_unwrap()");
  // Held over the test and the copy together: otherwise two threads of one device could both find
  // the kernel absent and both copy it. The later thread waits and then finds the copy.
  std::lock_guard<std::mutex> g(kernel_placement_mutex());
  if (kernel->isEmpty(gpu_device)) {
    log.debug("%s copying %s kernel to local device", p, kind);
    kernel->copy_to(gpu_device);
  } else {
    log.debug("%s kernel already exists on local device", p);
  }
}

template <typename T>
bool resolve(const boost::shared_ptr<job_info>& job, const boost::shared_ptr<nyx_data<float2>>& data,
             const boost::shared_ptr<nyx_data<T>>& kernel, size_t echo_line, boost::posix_time::ptime* stage_times,
             std::vector<nyx_data<float2>*>& out, int gpu_device, cublasContext* cublas_handle, size_t slice,
             size_t rep) {
  const size_t K = job->KernelSize, nCh = job->nChannels;
  CM_Array<float2> mb_view(data->get(gpu_device), job->nCols, nCh, job->nLines, 1);
  // The kernel is viewed as K*K*nCh by nBands*nCh: with K = 5, 32 channels and 3 bands, 800 by 96.
  // The sizes come from the job, not from the buffer, so the kernel must already be at gpu_device
  // in that size.
  CM_Array<T> ws_view(kernel->get(gpu_device), K * K * nCh, job->nBands * nCh, 1, 1);
  stage_times[1] = nyx_clock::local_now();
  return GRAPPA_MB2aa_resolve<T>(mb_view, ws_view, K, job->nBands, job->PEShift, job->ROShift, job->MBShiftPEFactor,
                                 echo_line, stage_times, job->FakeUnwrapCalcDelay, out, gpu_device, cublas_handle,
                                 job->PerformRoFT, slice, rep);
}

}  // namespace

// Nothing is claimed until the kernel is finished and the memory reserved, so an indeterminate
// answer can be given repeatedly and the event starts again from the top. After claim_bands the
// outcome is final: either the bands are marked finished and the raw slice is released, or false
// makes mb_worker fail the job.
boost::logic::tribool mb_unwrap(const boost::shared_ptr<worker_info>& worker, job_manager& manager,
                                boost::shared_ptr<nyx_data<float2>> data, size_t slice, size_t echo, size_t rep,
                                size_t echo_line, size_t device_thr, nyx_clock::steady_point time_created,
                                int gpu_device, cublasContext* cublas_handle, size_t* wait_bytes) {
  NYX_LOG_CATEGORY(log, "mb_unwrap()");
  const std::string prefix = nyx_driver::log_prefix(gpu_device, device_thr);
  const char* p = prefix.c_str();
  const long ls = static_cast<long>(slice), lr = static_cast<long>(rep), le = static_cast<long>(echo);

  if (!worker) {
    log.error("%s invalid pointer to worker struct!", p);
    return false;
  }
  if (!data) {
    log.error("%s invalid pointer to mb raw data!", p);
    return false;
  }

  boost::posix_time::ptime stage_times[6];
  for (auto& t : stage_times) t = boost::posix_time::not_a_date_time;
  stage_times[0] = nyx_clock::local_now();
  boost::shared_ptr<job_info> job = worker->job;
  if (!job) {
    log.error("%s invalid pointer to job struct!", p);
    return false;
  }

  const size_t nBands = job->nBands, nMBSlices = job->nMBSlices;
  // slice is a group number here, unlike in mb_grappa_calc: with 3 bands and 10 multiband slices,
  // 1 to 10 pass, not 1 to 30.
  if (slice == 0 || slice > nMBSlices) {
    log.error("%s mb slice index %ld out of range!", p, ls);
    return false;
  }
  if (echo == 0 || echo > static_cast<size_t>(job->nEchoes)) {
    log.error("%s echo index %ld out of range!", p, le);
    return false;
  }

  // Used for the kernel alone: with KernelFirstEchoOnly, echo 3 is unaliased with the kernel of
  // echo 1, while its raw data and bands stay under echo 3.
  const size_t ke = job->KernelFirstEchoOnly ? 1 : echo;
  int kstatus = manager.get_status_CalculatingGRAPPAKernel(worker, ke, slice, false);
  if (kstatus != status_finished) {
    // An invalid status alone does not drop the event; while the job is still active it goes on to
    // the time limit below. True ends the event without failing anything.
    if (kstatus == status_invalid && !manager.getValidJobPtr(worker)) {
      // A job that failed or closed never becomes active again: waiting for
      // its kernel would only hold up every newer event.
      log.notice("%s job no longer active: dropping unaliasing of MBslice %ld rep %ld echo %ld", p, ls, lr, le);
      return true;
    }
    // Counted from the upload, however often the event has waited meanwhile;
    // the waiting events' timer hands the event back once this holds.
    if (waiting_events::wait_expired(time_created, nyx_clock::steady_now())) {
      log.error("%s timeout waiting for GRAPPA kernel calculation for MBslice %ld rep %ld echo %ld!", p, ls, lr, le);
      return false;
    }
    // *wait_bytes stays as the caller set it; mb_worker starts it at 0 and so parks the event for
    // the kernel, not for memory.
    return boost::logic::indeterminate;
  }

  // Waiting for the working memory is never failed.
  nyx_mem::work_pool work;
  const size_t need = job->calc_need[1][gpu_device > 0 ? 1 : 0];
  // Placed after the kernel check, so an event waiting for its kernel ties up no memory, and
  // before claim_bands, because bands claimed by an earlier attempt would count as an error when
  // the event returns.
  if (!nyx_driver::reserve_working_memory(work, need, wait_bytes)) {
    log.debug("%s MBslice %ld rep %ld echo %ld: waiting for %zu bytes of working memory", p, ls, lr, le, need);
    return boost::logic::indeterminate;
  }
  nyx_mem::work_scope lent(work);

  const int64_t mb = static_cast<int64_t>(slice), e = static_cast<int64_t>(echo), r = static_cast<int64_t>(rep);
  const slice_slots::band_walk claim = slice_slots::claim_bands(manager, worker, mb, e, r);
  if (claim.result == slice_slots::band_walk::wrong_state) {
    log.error("%s MBslice %ld / SBslice %ld rep %ld echo %ld missing raw data or already processed!", p, ls,
              static_cast<long>(claim.sb), lr, le);
    return false;
  }
  if (!claim) {
    log.error("%s MBslice %ld / SBslice %ld rep %ld echo %ld failed setting status (processing)!", p, ls,
              static_cast<long>(claim.sb), lr, le);
    return false;
  }

  boost::shared_ptr<nyx_data<float2>> kernel_sp = manager.get_ptr_GRAPPAKernel(worker, ke, slice, nullptr);
  boost::shared_ptr<nyx_data<double2>> kernel_dp = manager.get_ptr_GRAPPAKernel(worker, ke, slice, true, nullptr);
  // Mode 1 calculates in double, but its result has been converted, so the float kernel is the one
  // to use.
  const bool dp = job->precision_mode > 1;
  if (dp ? !kernel_dp : !kernel_sp) {
    log.error("%s invalid pointer to grappa kernel for MBslice %ld rep %ld echo %ld!", p, ls, lr, le);
    return false;
  }
  if (dp ? !kernel_calculated(kernel_dp) : !kernel_calculated(kernel_sp)) {
    log.error("%s grappa kernel has not been calculated for MBslice %ld rep %ld echo %ld!", p, ls, lr, le);
    return false;
  }

  // On the CPU, data already in place is simply used; on a GPU, a copy found here fails the slice.
  if (data->isEmpty(gpu_device)) {
    log.debug("%s copying MB raw data to local device", p);
    data->copy_to(gpu_device);
  } else if (gpu_device > 0) {
    log.error("%s MB raw data already exists on gpu device --> should never happen", p);
    return false;
  }

  if (dp)
    place_kernel(kernel_dp, gpu_device, p, "double");
  else
    place_kernel(kernel_sp, gpu_device, p, "float");

  std::vector<boost::shared_ptr<nyx_data<float2>>> held;
  std::vector<nyx_data<float2>*> out;
  const slice_slots::band_walk outputs = slice_slots::band_buffers(manager, worker, mb, e, r, held, out);
  if (!outputs) {
    log.error("%s GRAPPA_MB2aa_resolve failed to get pointer to save result for MBslice %ld rep %ld echo %ld band %ld!",
              p, ls, lr, le, static_cast<long>(outputs.band));
    return false;
  }

  bool ok =
      dp ? resolve<double2>(job, data, kernel_dp, echo_line, stage_times, out, gpu_device, cublas_handle, slice, rep)
         : resolve<float2>(job, data, kernel_sp, echo_line, stage_times, out, gpu_device, cublas_handle, slice, rep);
  // The loop goes on past an empty band, so the log names each one that failed, and it runs even
  // if resolve returned true.
  bool bands_ok = true;
  for (size_t b = 0; b < nBands; ++b) {
    if (held[b]->isEmpty(gpu_device)) {
      log.error("%s GRAPPA_MB2aa_resolve failed for MBslice %ld rep %ld echo %ld band %ld!", p, ls, lr, le,
                static_cast<long>(b));
      bands_ok = false;
    }
  }
  if (!ok || !bands_ok) {
    log.error("%s GRAPPA_MB2aa_resolve failed for MBslice %ld rep %ld echo %ld!", p, ls, lr, le);
    return false;
  }

  const slice_slots::band_walk finish = slice_slots::finish_bands(manager, worker, mb, e, r);
  if (!finish) {
    log.error(
        "%s GRAPPA_MB2aa_resolve failed for MBslice %ld rep %ld echo %ld band %ld failed setting status "
        "(finished)!",
        p, ls, lr, le, static_cast<long>(finish.band));
    return false;
  }
  // Comes last, once the bands are marked finished; the failure paths above return without
  // releasing the slice here.
  slice_slots::release_mb_slice(manager, worker, mb, e, r);

  boost::posix_time::ptime now = nyx_clock::local_now();
  // init starts at entry 1, taken in resolve, so the copies to the device show only in total. With
  // entry 1 at 4 ms, entry 5 at 24 and now at 25, counted from entry 0, GMtotal is 20 and total
  // 25.
  log.notice(
      "%s timing: MBslice %3ld rep %4ld eco %2ld: init=%6.1f sort=%6.1f calcMM=%6.1f copy=%6.1f GMtotal=%6.1f "
      "total=%6.1f",
      p, ls, lr, le, nyx_clock::msec(stage_times[2] - stage_times[1]), nyx_clock::msec(stage_times[3] - stage_times[2]),
      nyx_clock::msec(stage_times[4] - stage_times[3]), nyx_clock::msec(stage_times[5] - stage_times[4]),
      nyx_clock::msec(stage_times[5] - stage_times[1]), nyx_clock::msec(now - stage_times[0]));
  return true;
}
