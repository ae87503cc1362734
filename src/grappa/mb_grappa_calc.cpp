/*
 * Fits unaliasing kernels for several bands from one matrix of windows over the band sum. The
 * references are first transformed and shifted in place, then summed into a slice whose K x K
 * windows fill A, while the bands themselves fill the targets. A regularised inverse of A, by SVD,
 * by inverting A^H A or by a linear solve, is multiplied with each band's target and the result
 * scaled. Place idx 0 means host loops and CPU routines, another value the GPU. The helpers in
 * mb_grappa_detail also serve the leak-block variant, and stage_times entries 1 to 6 are stamped
 * as the steps finish.
 */
#include "grappa/mb_grappa_calc.h"

#include <type_traits>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "core/cm_array.h"
#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "core/nyx_utils.h"
#include "grappa/mb_grappa_calc_cuda.h"

namespace mb_grappa_detail {

// Both nLines and nCols must be at least K, since the unsigned differences would wrap otherwise.
// With nLines - K window positions the highest line read is nLines - 2, and likewise for columns.
template <typename T, typename S>
void fill_src_host(T* A, size_t ld, const S* data, size_t nCols, size_t nChannels, size_t nLines, size_t K) {
  const size_t wins_x = nLines - K, wins_y = nCols - K;
  // Column by column: for a fixed (j, m, q) and window line x the rows
  // x (nCols - K) + y are consecutive, and so are the columns y + q.
  size_t c = 0;
  // The loop order defines the coefficient numbering that the finished kernel inherits, because c
  // simply counts up. With K = 3, j = 1, m = 2, q = 0 lands in column 9 + 6 + 0 = 15.
  for (size_t j = 0; j < nChannels; ++j)
    for (size_t m = 0; m < K; ++m)
      for (size_t q = 0; q < K; ++q, ++c) {
        T* col = A + ld * c;
        for (size_t x = 0; x < wins_x; ++x) {
          const S* s = data + (x + m) * nCols * nChannels + j * nCols + q;
          // Window line x starts at row x * wins_y: with nCols = 8 and K = 3 there are 5 windows
          // per line, so x = 2, y = 1 is row 11. fill_tgt_host must number its rows the same way,
          // or sources and targets no longer belong together.
          T* d = col + x * wins_y;
          for (size_t y = 0; y < wins_y; ++y) {
            // Assigned part by part because S and T may differ in precision.
            d[y].x = s[y].x;
            d[y].y = s[y].y;
          }
        }
      }
}

// Takes the sample at offset h of each window as the value to be predicted; K = 5 and K = 4 both
// give h = 2. Consecutive windows of one line have consecutive targets, so a whole run of nCols -
// K samples is copied at once, widened when T is double2.
template <typename T>
void fill_tgt_host(T* target, size_t F, const std::vector<float2*>& bands, size_t nCols, size_t nChannels,
                   size_t nLines, size_t K) {
  const size_t h = K >> 1, run = nCols - K;
  for (size_t x = 0; x < nLines - K; ++x)
    for (size_t b = 0; b < bands.size(); ++b)
      for (size_t ch = 0; ch < nChannels; ++ch)
        nyx_copyVec(target + x * run + F * (ch + nChannels * b),
                    bands[b] + (x + h) * nCols * nChannels + ch * nCols + h, (int)run);
}

// The buffers behind sb_data are changed, not copies of them, so running this twice on the same
// references would transform and shift them twice. After a failure the bands already handled stay
// changed.
bool prepare_bands(std::vector<boost::shared_ptr<nyx_data<float2> > >& sb_data, size_t nCols, size_t nLines,
                   size_t nChannels, size_t nBands, int PEShift, int ROShift, int SBShiftPEFactor, size_t echo_line,
                   int idx, bool PerformRoFT) {
  NYX_LOG_CATEGORY(log, "GRAPPA_MB2aa_calcWeights()");
  for (size_t band = 0; band < nBands; ++band) {
    float2* data = sb_data[band]->get(idx);
    if (PerformRoFT) {
      log.debug("band %d: applying inverse roft gpu%d", (int)band, idx);
      // One transform of length nCols for each line and channel, so the batch count is nLines *
      // nChannels. It comes before the shift, which then works on the transformed readout.
      if (!nyxCalcFFT<float2>(data, -1, (int)nCols, (int)(nLines * nChannels), idx)) {
        log.error("band %d: nyxCalcFFT inverse failed", (int)band);
        return false;
      }
    }
    // A PEShift of 0 or 1 asks for no phase-encode shift; the call is then made only for a
    // positive ROShift.
    if (ROShift > 0 || PEShift > 1) {
      log.debug("band %d: applying shift sl%d ro%d el%d sbfct%d gpu%d", (int)band, PEShift, ROShift, (int)echo_line,
                SBShiftPEFactor, idx);
      CM_Array<float2> view(data, nCols, nChannels, nLines, 1);
      if (!nyxShiftRoPe<float2>(view, PEShift, ROShift, 0, echo_line, band, SBShiftPEFactor, idx, 0.0)) {
        log.error("mb_grappa_calc: nyxShiftRoPe failed for band %ld", (long)band);
        return false;
      }
    }
  }
  return true;
}

// Entries 1 to 5 get one common time, so the delay and the allocation show up entirely between
// entries 5 and 6. The caller enters here for a nonzero delay, but a negative one does not sleep.
template <typename T>
void fake_kernel(boost::posix_time::ptime* stage_times, int FakeKernelCalcDelay, nyx_data<T>& grappaWsData, size_t n,
                 int idx) {
  boost::posix_time::ptime now = nyx_clock::local_now();
  for (int i = 1; i <= 5; ++i) stage_times[i] = now;
  if (FakeKernelCalcDelay > 0) boost::this_thread::sleep_for(boost::chrono::milliseconds(FakeKernelCalcDelay));
  grappaWsData.allocate(n, idx, false);
  stage_times[6] = nyx_clock::local_now();
}

template <typename T>
bool fill_targets(T* target, size_t F, std::vector<boost::shared_ptr<nyx_data<float2> > >& sb_data, size_t nCols,
                  size_t nChannels, size_t nLines, size_t nBands, size_t K, int idx) {
  NYX_LOG_CATEGORY(log, "GRAPPA_MB2aa_calcWeights()");
  std::vector<float2*> bands(nBands);
  // The pointers are collected for place idx, where prepare_bands left the prepared data; the host
  // loop and the GPU kernel take the same list.
  for (size_t b = 0; b < nBands; ++b) bands[b] = sb_data[b]->get(idx);
  const size_t h = K >> 1;
  if (idx != 0) {
    cudaError_t err = nyx_gpu_finish(mb_kernel_fill_tgt_cuda<T, float2>(target, F, nChannels, bands, nLines, nCols,
                                                                        nChannels, nBands, K, K, nCols - K, h, h));
    if (err != cudaSuccess) {
      log.error("mb_kernel_fill_tgt_cuda returned error: %s", cudaGetErrorString(err));
      return false;
    }
  } else {
    fill_tgt_host(target, F, bands, nCols, nChannels, nLines, K);
  }
  return true;
}

// A scale of exactly 0 + 0i is the mark for leaving the kernel alone, not a request to clear it.
// kernel is passed as destination and source because the GPU form scales its destination and the
// CPU form reads its source. idx doubles as the useGPU flag.
template <typename T>
bool scale_kernel(T* kernel, const double2& kernel_scale, size_t n, int idx, cublasContext* cublas_handle) {
  NYX_LOG_CATEGORY(log, "GRAPPA_MB2aa_calcWeights()");
  if (kernel_scale.x == 0.0 && kernel_scale.y == 0.0) return true;
  if (!nyx_mulCVec(kernel, kernel_scale, kernel, (int)n, idx, cublas_handle)) {
    log.error("nyx_mulCVec returned error normalizing kernel");
    return false;
  }
  return true;
}

// The templates are defined in this source file, so other files can link just the combinations
// listed here. The fit below needs source and matrix of equal type, since its band sum is already
// in T; the leak-block variant reads the float2 bands directly.
template void fill_src_host<double2, double2>(double2*, size_t, const double2*, size_t, size_t, size_t, size_t);
template void fill_src_host<double2, float2>(double2*, size_t, const float2*, size_t, size_t, size_t, size_t);
template void fill_src_host<float2, float2>(float2*, size_t, const float2*, size_t, size_t, size_t, size_t);
template void fill_tgt_host<double2>(double2*, size_t, const std::vector<float2*>&, size_t, size_t, size_t, size_t);
template void fill_tgt_host<float2>(float2*, size_t, const std::vector<float2*>&, size_t, size_t, size_t, size_t);
template void fake_kernel<double2>(boost::posix_time::ptime*, int, nyx_data<double2>&, size_t, int);
template void fake_kernel<float2>(boost::posix_time::ptime*, int, nyx_data<float2>&, size_t, int);
template bool fill_targets<double2>(double2*, size_t, std::vector<boost::shared_ptr<nyx_data<float2> > >&, size_t,
                                    size_t, size_t, size_t, size_t, int);
template bool fill_targets<float2>(float2*, size_t, std::vector<boost::shared_ptr<nyx_data<float2> > >&, size_t, size_t,
                                   size_t, size_t, size_t, int);
template bool scale_kernel<double2>(double2*, const double2&, size_t, int, cublasContext*);
template bool scale_kernel<float2>(float2*, const double2&, size_t, int, cublasContext*);

}  // namespace mb_grappa_detail

// sb_data is passed by value, but that copies the shared pointers and not the buffers, so the
// caller's references remain transformed and shifted after the call. stage_times needs at least
// seven entries; entry 0 is not written here, and a failure leaves the entries of later stages as
// they were.
template <typename T>
bool GRAPPA_MB2aa_calcWeights(std::vector<boost::shared_ptr<nyx_data<float2> > > sb_data, size_t KernelSize,
                              size_t nCols, size_t nLines, size_t nChannels, size_t nBands, int PEShift, int ROShift,
                              int SBShiftPEFactor, size_t echo_line, boost::posix_time::ptime* stage_times,
                              int FakeKernelCalcDelay, boost::shared_ptr<nyx_data<T> > grappaWsData, int idx,
                              cublasContext* cublas_handle, int RegularizationAlgo, bool PerformRoFT,
                              bool FixKernelScaling, size_t mb_slice) {
  using namespace mb_grappa_detail;
  typedef typename std::conditional<std::is_same<T, double2>::value, double, float>::type R;
  NYX_LOG_CATEGORY(log, "GRAPPA_MB2aa_calcWeights()");
  (void)mb_slice;
  if (!std::is_same<T, float2>::value && !std::is_same<T, double2>::value) {
    log.error("GRAPPA_MB2aa_calcWeights error: typeid of data element does not match float2 or double2!");
    return false;
  }
  const size_t K = KernelSize;
  // V is the number of coefficients per target channel and F the number of windows. K = 5, 8
  // channels, 24 lines and 64 columns give V = 200 and F = 19 * 59 = 1121; two bands then need 2 *
  // 8 * 200 = 3200 kernel elements.
  const size_t V = K * K * nChannels;
  const size_t F = (nLines - K) * (nCols - K);
  const size_t nSlice = nCols * nChannels * nLines;
  const size_t nKernel = nBands * nChannels * V;

  // Tested before prepare_bands, so this path leaves the references untouched.
  if (FakeKernelCalcDelay != 0) {
    fake_kernel(stage_times, FakeKernelCalcDelay, *grappaWsData, nKernel, idx);
    return true;
  }

  if (!prepare_bands(sb_data, nCols, nLines, nChannels, nBands, PEShift, ROShift, SBShiftPEFactor, echo_line, idx,
                     PerformRoFT))
    return false;
  stage_times[1] = nyx_clock::local_now();

  nyx_data<T> src("src"), sbsum("SBsum"), target("target"), cmktmp("CMKtmp"), cmk("CMK");
  // One spare column behind the matrices that the decomposition reads: the
  // CPU library's vector kernels read a few elements past a matrix's end.
  const size_t slack = RegularizationAlgo == 0 ? V : 0;
  src.allocate(F * V + slack, idx, false);
  // The sum is held in T, so with double2 the single-precision bands are added in double
  // precision.
  sbsum.allocate(nSlice, idx, false);
  // Band 0 is copied over the whole sum; only without bands must it be zero.
  if (nBands == 0) sbsum.memset(0, idx);
  T* S = sbsum.get(idx);
  T* A = src.get(idx);

  if (idx != 0) {
    for (size_t b = 0; b < nBands; ++b) {
      cudaError_t err =
          nyx_gpu_finish(mb_kernel_sum_sb_cuda<T, float2>(S, sb_data[b]->get(idx), nCols, nChannels, nLines, b));
      if (err != cudaSuccess) {
        log.error("mb_kernel_sum_sb_cuda returned error: %s", cudaGetErrorString(err));
        return false;
      }
    }
    cudaError_t err =
        nyx_gpu_finish(mb_kernel_fill_src_cuda<T, T>(A, F, S, nCols, nChannels, nLines, nCols, nChannels, K, K));
    if (err != cudaSuccess) {
      log.error("mb_kernel_fill_src_cuda returned error: %s", cudaGetErrorString(err));
      return false;
    }
  } else {
    for (size_t b = 0; b < nBands; ++b) {
      // The first band overwrites the uninitialised buffer and the later ones are added to it, so
      // the order matters.
      bool ok =
          b == 0 ? nyx_copyVec(S, sb_data[b]->get(0), (int)nSlice) : nyx_sumVec(S, sb_data[b]->get(0), (int)nSlice);
      if (!ok) {
        log.error("copy/sum sb ref failed, aborting...");
        return false;
      }
    }
    fill_src_host(A, F, S, nCols, nChannels, nLines, K);
  }
  // A holds copies of the samples, so the sum is no longer needed.
  sbsum.release_mem(-1);

  target.allocate(nBands * F * nChannels, idx, false);
  if (!fill_targets(target.get(idx), F, sb_data, nCols, nChannels, nLines, nBands, K, idx)) return false;
  stage_times[2] = nyx_clock::local_now();

  cmktmp.allocate(V * V, idx, false);
  cmk.allocate(V * F, idx, false);
  // Stays zero, meaning no scaling, unless a branch below sets it.
  double2 kernel_scale = make_double2(0.0, 0.0);
  CM_Array<T> cmA(A, F, V, 1, 1);
  CM_Array<T> cmTmp(cmktmp.get(idx), V, V, 1, 1);
  CM_Array<T> cmK(cmk.get(idx), V, F, 1, 1);

  // Each nyxCalcMM brings a factor 1+1i. Two of them form CMK = 2i pinv(A) and the product with
  // the target makes it (-2+2i) W0; times -0.25 that is (0.5-0.5i) W0. Without FixKernelScaling
  // the factor -2+2i stays in the kernel.
  if (RegularizationAlgo == 0) {
    if (FixKernelScaling) kernel_scale = make_double2(-0.25, 0.0);
    nyx_data<T> svd_u("svd_U"), svd_s("svd_S"), svd_vt("svd_VT");
    svd_u.allocate(F * V + slack, idx, false);
    svd_s.allocate(V * V, idx, false);
    // The full V x V matrix enters the product below, so entries that the decomposition does not
    // write have to be zero.
    svd_s.memset(0, idx);
    svd_vt.allocate(V * V + slack, idx, false);
    CM_Array<T> cmU(svd_u.get(idx), F, V, 1, 1);
    CM_Array<T> cmS(svd_s.get(idx), V, V, 1, 1);
    CM_Array<T> cmVT(svd_vt.get(idx), V, V, 1, 1);
    log.debug("mb_grappa_calc: calculating SVD");
    // A is not read again on this path, so the decomposition may overwrite it. For VT^H S U^H to
    // be the pseudo-inverse, cmS must come back with inverted singular values on its diagonal.
    if (!nyxCalcCSVD<T, R>(cmA, cmU, cmS, cmVT, (R)20, idx)) {
      log.error("Failed during nyxCalcCSVD");
      return false;
    }
    if (!nyxCalcMM<T>(cmVT, "C", cmS, "N", cmTmp, idx, cublas_handle)) {
      log.error("Failed during nyxCalcMM CMKtmp = VT' * S");
      return false;
    }
    stage_times[3] = nyx_clock::local_now();
    // Stamped together with entry 3: the product with U^H is counted in the step up to entry 5.
    stage_times[4] = nyx_clock::local_now();
    if (!nyxCalcMM<T>(cmTmp, "N", cmU, "C", cmK, idx, cublas_handle)) {
      log.error("Failed during nyxCalcMM CMK = CMKtmp * U'");
      return false;
    }
  } else {
    // CMKtmp is (1+1i) A^H A. Its inverse times (1+1i) A^H cancels the factor, leaving CMK =
    // pinv(A), and the target product gives (1+1i) W0; times -0.5i this is (0.5-0.5i) W0.
    if (FixKernelScaling) kernel_scale = make_double2(0.0, -0.5);
    if (!nyxCalcMM<T>(cmA, "C", cmA, "N", cmTmp, idx, cublas_handle)) {
      log.error("Failed during nyxCalcMM CMKtmp = src' * src");
      return false;
    }
    stage_times[3] = nyx_clock::local_now();
    if (RegularizationAlgo == 1) {
      if (!nyxCalcMI<T>(cmTmp, idx)) {
        log.error("Failed during nyxCalcMI CMKtmp = inv(CMKtmp)");
        return false;
      }
      stage_times[4] = nyx_clock::local_now();
      if (!nyxCalcMM<T>(cmTmp, "N", cmA, "C", cmK, idx, cublas_handle)) {
        log.error("Failed during nyxCalcMM CMK = CMKtmp * src'");
        return false;
      }
    } else {
      // The GPU solve's right-hand side lacks the CPU's factor 1+1i.
      if (idx != 0) kernel_scale = FixKernelScaling ? make_double2(0.5, -0.5) : make_double2(1.0, 1.0);
      // On the GPU CMK is pinv(A) / (1+1i), so the target product yields plain W0. The scale 1+1i
      // brings it to the CPU's unscaled result, and 0.5-0.5i to the fixed one.
      stage_times[4] = nyx_clock::local_now();
      if (!nyxCalcSV<T>(cmTmp, cmA, cmK, idx)) {
        log.error("Failed during nyxCalcSV CMKtmp, localSrcAs, CMK, %d", idx);
        return false;
      }
    }
  }
  // From here on A and CMKtmp must not be used; CMK and the targets are still needed for the last
  // products.
  stage_times[5] = nyx_clock::local_now();
  src.release_mem(-1);
  cmktmp.release_mem(-1);

  grappaWsData->allocate(nKernel, idx, false);
  if (grappaWsData->size(idx) == 0) {
    log.error("GRAPPA_MB2aa_calcWeights(): failed to allocate grappaWsData!");
    return false;
  }
  T* ws = grappaWsData->get(idx);
  T* Y = target.get(idx);
  // One inverse serves all bands, and only the target changes. (V x F) times (F x nChannels) gives
  // V x nChannels; with V = 200 and 8 channels, band 1 starts at element 1600.
  for (size_t b = 0; b < nBands; ++b) {
    CM_Array<T> cmW(ws + b * V * nChannels, V, nChannels, 1, 1);
    CM_Array<T> cmY(Y + b * F * nChannels, F, nChannels, 1, 1);
    // A band without its product would be a wrong kernel reported as done.
    if (!nyxCalcMM<T>(cmK, "N", cmY, "N", cmW, idx, cublas_handle)) {
      log.error("Failed during nyxCalcMM ws(%ld) = CMK * target(%ld)", (long)b, (long)b);
      return false;
    }
  }
  // The bands lie back to back, so one call scales the whole kernel.
  if (!scale_kernel(ws, kernel_scale, nKernel, idx, cublas_handle)) return false;
  target.release_mem(-1);
  cmk.release_mem(-1);
  stage_times[6] = nyx_clock::local_now();
  return true;
}

template bool GRAPPA_MB2aa_calcWeights<double2>(std::vector<boost::shared_ptr<nyx_data<float2> > >, size_t, size_t,
                                                size_t, size_t, size_t, int, int, int, size_t,
                                                boost::posix_time::ptime*, int, boost::shared_ptr<nyx_data<double2> >,
                                                int, cublasContext*, int, bool, bool, size_t);
template bool GRAPPA_MB2aa_calcWeights<float2>(std::vector<boost::shared_ptr<nyx_data<float2> > >, size_t, size_t,
                                               size_t, size_t, size_t, int, int, int, size_t, boost::posix_time::ptime*,
                                               int, boost::shared_ptr<nyx_data<float2> >, int, cublasContext*, int,
                                               bool, bool, size_t);
