// mb_grappa_calc: the kernel-calculation driver of one reference-slice event.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
#include <vector>

#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "core/nyx_utils.h"
#include "core/nyx_utils_cuda.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_blocking.h"
#include "jobs/mb_grappa.h"
#include "jobs/nyx_driver.h"
#include "jobs/slice_slots.h"

namespace {

const char* regularization_name(int algo) { return algo == 0 ? "SVD" : algo == 1 ? "inv" : "gesv"; }

// T sets the precision of the result alone; the bands are float2 either way. Both variants take
// the same arguments in the same order, so a change to one call has to be made to the other.
template <typename T>
bool run_calculation(const boost::shared_ptr<job_info>& job,
                     const std::vector<boost::shared_ptr<nyx_data<float2>>>& bands, size_t echo_line,
                     boost::posix_time::ptime* stage_times, const boost::shared_ptr<nyx_data<T>>& result,
                     int gpu_device, cublasContext* cublas_handle, size_t mb) {
  if (job->LeakBlockKernel)
    return GRAPPA_MB2aa_calcWeights_blocking<T>(
        bands, job->KernelSize, job->nCols, job->nLines, job->nChannels, job->nBands, job->PEShift, job->ROShift,
        job->SBShiftPEFactor, echo_line, stage_times, job->FakeKernelCalcDelay, result, gpu_device, cublas_handle,
        job->RegularizationAlgo, job->PerformRoFT, job->FixKernelScaling, mb);
  return GRAPPA_MB2aa_calcWeights<T>(bands, job->KernelSize, job->nCols, job->nLines, job->nChannels, job->nBands,
                                     job->PEShift, job->ROShift, job->SBShiftPEFactor, echo_line, stage_times,
                                     job->FakeKernelCalcDelay, result, gpu_device, cublas_handle,
                                     job->RegularizationAlgo, job->PerformRoFT, job->FixKernelScaling, mb);
}

}  // namespace

// Until the claim nothing about the group is changed, so an early return leaves it open to another
// event. From the claim on, a false return is final: mb_worker fails the job rather than trying
// again. The kernel is published as finished only after the calculation and, where the mode asks
// for it, the conversion have succeeded.
boost::logic::tribool mb_grappa_calc(const boost::shared_ptr<worker_info>& worker, job_manager& manager,
                                     boost::shared_ptr<nyx_data<float2>> data, size_t slice, size_t echo,
                                     size_t echo_line, size_t device_thr, int gpu_device, cublasContext* cublas_handle,
                                     size_t* wait_bytes) {
  NYX_LOG_CATEGORY(log, "mb_grappa_calc()");
  const std::string prefix = nyx_driver::log_prefix(gpu_device, device_thr);
  const char* p = prefix.c_str();

  if (!worker) {
    log.error("%s invalid pointer to worker struct!", p);
    return false;
  }
  if (!data) {
    log.error("%s invalid pointer to sb raw data!", p);
    return false;
  }

  boost::posix_time::ptime stage_times[7];
  for (auto& t : stage_times) t = boost::posix_time::not_a_date_time;
  stage_times[0] = nyx_clock::local_now();

  boost::shared_ptr<job_info> job = worker->job;
  if (!job) {
    log.error("%s invalid pointer to job struct!", p);
    return false;
  }

  const size_t nBands = job->nBands, nMBSlices = job->nMBSlices, nEchoes = job->nEchoes;
  // Slices count from 1 across the bands: with 3 bands and 10 multiband slices, 1 to 30 pass. Zero
  // needs its own test, as the upper bound alone would let it through.
  if (slice == 0 || slice > nBands * nMBSlices) {
    log.error("%s sb slice index %ld out of range!", p, static_cast<long>(slice));
    return false;
  }
  if (echo == 0 || echo > nEchoes) {
    log.error("%s echo index %ld out of range!", p, static_cast<long>(echo));
    return false;
  }
  // mb_unwrap takes the kernel of echo 1 for each echo in this mode, so a kernel stored for a
  // later echo would not be used.
  if (job->KernelFirstEchoOnly && echo > 1) {
    log.error("%s echo index %ld out of range (KernelFirstEchoOnly specified)!", p, static_cast<long>(echo));
    return false;
  }

  const size_t mb = static_cast<size_t>(slice_slots::group_of(*job, static_cast<int64_t>(slice)));
  const int imb = static_cast<int>(mb), isl = static_cast<int>(slice), iec = static_cast<int>(echo);

  // Told by the slots: the bands' buffers may be in another thread's hands.
  for (size_t b = 0; b < nBands; ++b) {
    if (manager.raw_slot_state(worker, false, slice_slots::band_slice(*job, mb, b), echo) != 2) {
      log.debug("%s missing band #%d/%d for mb/sb slice %d/%d echo %d; not starting kernel calc yet", p,
                static_cast<int>(b + 1), static_cast<int>(nBands), imb, isl, iec);
      // True without a claim ends this event; a later event of the group can still start the
      // calculation once its bands are present.
      return true;
    }
  }

  nyx_mem::work_pool work;
  // gpu_device is 0 for the CPU and the device id plus one for a GPU, so device 1 arrives as 2 and
  // reads calc_need[0][1]. mb_unwrap uses first index 1.
  const size_t need = job->calc_need[0][gpu_device > 0 ? 1 : 0];
  // Has to come before the claim. A waiting event runs this function again from the top; had it
  // claimed the group already, it would meet status_already_started, answer true and leave the
  // kernel uncalculated.
  if (!nyx_driver::reserve_working_memory(work, need, wait_bytes)) {
    log.debug("%s mb/sb slice %d/%d echo %d: waiting for %zu bytes of working memory", p, imb, isl, iec, need);
    return boost::logic::indeterminate;
  }
  // Declared after the pool, so it is destroyed first and the lending ends while the pool still
  // exists.
  nyx_mem::work_scope lent(work);

  log.debug("%s starting kernel calc for mb/sb slice %d/%d echo %d", p, imb, isl, iec);

  // Threads handling different bands of one group can each find all bands present; this call lets
  // one through, and the others end their events as done.
  int claim = manager.set_status_CalculatingGRAPPAKernel(worker, echo, mb, status_processing, false);
  if (claim == status_already_started) {
    log.debug("%s mb/sb slice %d/%d echo %d: kernel calc already started (e.g. in another thread)", p, imb, isl, iec);
    return true;
  }
  if (claim != status_processing) {
    log.debug("%s mb/sb slice %d/%d echo %d: failed to set status (processing)!", p, imb, isl, iec);
    return false;
  }

  std::vector<boost::shared_ptr<nyx_data<float2>>> bands;
  for (size_t b = 0; b < nBands; ++b) {
    boost::shared_ptr<nyx_data<float2>> band =
        manager.get_ptr_SBRawData(worker, echo, slice_slots::band_slice(*job, mb, b));
    if (!band) {
      // The job stopped being active since the presence check.
      log.error("%s SB raw data of band %ld echo %ld gone: job no longer active!", p, static_cast<long>(b),
                static_cast<long>(echo));
      return false;
    }
    if (band->isEmpty(gpu_device)) {
      log.debug("%s copying SB raw data for band %ld echo %ld to local device %d", p, static_cast<long>(b),
                static_cast<long>(echo), gpu_device);
      band->copy_to(gpu_device);
    }
    bands.push_back(band);
  }

  boost::shared_ptr<nyx_data<float2>> kernel_sp = manager.get_ptr_GRAPPAKernel(worker, echo, mb, nullptr);
  boost::shared_ptr<nyx_data<double2>> kernel_dp = manager.get_ptr_GRAPPAKernel(worker, echo, mb, true, nullptr);
  // Mode 0 calculates in float2, mode 1 in double2 with a conversion to float2 afterwards, and
  // higher modes stay in double2. mb_unwrap tests for > 1 instead, since in mode 1 it reads the
  // float kernel; the two tests have to agree.
  const bool dp = job->precision_mode > 0;
  // The conversion of mode 1 needs both; either is null once the job is gone.
  if ((dp && !kernel_dp) || ((!dp || job->precision_mode == 1) && !kernel_sp)) {
    log.error("%s GRAPPA_MB2aa_calcWeights failed to set pointer to kernel result for mb/sb slice %d/%d echo %d!", p,
              imb, isl, iec);
    return false;
  }

  bool ok = dp ? run_calculation<double2>(job, bands, echo_line, stage_times, kernel_dp, gpu_device, cublas_handle, mb)
               : run_calculation<float2>(job, bands, echo_line, stage_times, kernel_sp, gpu_device, cublas_handle, mb);
  if (!ok || (dp ? kernel_dp->isEmpty(gpu_device) : kernel_sp->isEmpty(gpu_device))) {
    log.error("%s GRAPPA_MB2aa_calcWeights failed!", p);
    return false;
  }

  if (job->precision_mode == 1) {
    size_t n = kernel_dp->size(gpu_device);
    kernel_sp->allocate(n, gpu_device, false);
    // The two copy functions take their arguments in opposite order: the CUDA one source first,
    // the CPU one destination first. On the GPU the copy starts only if the first nyx_gpu_finish
    // succeeds, and its own result passes through the second.
    if (gpu_device > 0) {
      cudaError_t err = nyx_gpu_finish();
      if (err == cudaSuccess)
        err = nyx_gpu_finish(nyx_copyVec_cuda<double2, float2>(kernel_dp->get(gpu_device), kernel_sp->get(gpu_device),
                                                               kernel_sp->size(gpu_device)));
      if (err != cudaSuccess) {
        log.error("nyx_copyVec_cuda returned error: %s", cudaGetErrorString(err));
        return false;
      }
    } else if (!nyx_copyVec(kernel_sp->get(0), kernel_dp->get(0), static_cast<int>(n))) {
      log.error("nyx_copyVec returned error");
      return false;
    }
    kernel_dp->release_mem(-1);
  }

  boost::posix_time::ptime now = nyx_clock::local_now();
  // init also spans the memory reservation and the band copies, as entry 0 is taken at the start.
  // The mode 1 conversion falls after entry 6 and shows in total alone.
  log.notice("%s %s MBslice %3ld eco %2ld: init=%6.1f sort=%6.1f MM1=%6.1f MI=%6.1f MM2=%6.1f MM3=%6.1f total=%6.1f", p,
             regularization_name(job->RegularizationAlgo), static_cast<long>(mb), static_cast<long>(echo),
             nyx_clock::msec(stage_times[1] - stage_times[0]), nyx_clock::msec(stage_times[2] - stage_times[1]),
             nyx_clock::msec(stage_times[3] - stage_times[2]), nyx_clock::msec(stage_times[4] - stage_times[3]),
             nyx_clock::msec(stage_times[5] - stage_times[4]), nyx_clock::msec(stage_times[6] - stage_times[5]),
             nyx_clock::msec(now - stage_times[0]));

  // Other threads may use the kernel as soon as they see this status, so it follows the
  // conversion. The waiting events are released after it; released earlier, they could read an
  // unfinished status and go back to waiting.
  if (manager.set_status_CalculatingGRAPPAKernel(worker, echo, mb, status_finished, false) != status_finished) {
    log.error("%s set status finished for mb/sb slice %d/%d echo %d failed! already calculated?!!", p, imb, isl, iec);
    return false;
  }
  // The group's unaliasing events that wait for this kernel can run now. (A
  // failed calculation fails the job, which hands them back as well.)
  manager.waiting.kernel_stored(worker->job_number, echo, mb);
  return true;
}
