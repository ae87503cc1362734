/*
 * Fits one kernel per band with the windows of the other bands kept as separate equations, instead
 * of windows over the band sum. Each band gives its own source matrix A_b; the products A_b^H A_b
 * are added to one normal matrix N, whose regularised inverse times A_b^H is multiplied with the
 * target of band b. Preparation, targets, delay path and final scaling come from mb_grappa_detail,
 * so sample order and kernel layout match the plain fit. The buffer of per-band products is used
 * again as scratch once N is summed.
 */
#include "grappa/mb_grappa_calc_blocking.h"

#include <type_traits>

#include "core/cm_array.h"
#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "core/nyx_utils.h"
#include "grappa/mb_grappa_calc_cuda.h"

// As the references are prepared in place, the caller's buffers are changed even when a later step
// fails. stage_times entries are stamped up to the last step that was reached.
template <typename T>
bool GRAPPA_MB2aa_calcWeights_blocking(std::vector<boost::shared_ptr<nyx_data<float2> > > sb_data, size_t KernelSize,
                                       size_t nCols, size_t nLines, size_t nChannels, size_t nBands, int PEShift,
                                       int ROShift, int SBShiftPEFactor, size_t echo_line,
                                       boost::posix_time::ptime* stage_times, int FakeKernelCalcDelay,
                                       boost::shared_ptr<nyx_data<T> > grappaWsData, int idx,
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
  // These sizes must agree with the row and column order of the shared fill functions. K = 3, 4
  // channels, 12 lines and 20 columns give V = 36 and F = 9 * 17 = 153.
  const size_t K = KernelSize;
  const size_t V = K * K * nChannels;
  const size_t F = (nLines - K) * (nCols - K);
  const size_t nKernel = nBands * nChannels * V;

  if (FakeKernelCalcDelay != 0) {
    fake_kernel(stage_times, FakeKernelCalcDelay, *grappaWsData, nKernel, idx);
    return true;
  }

  if (!prepare_bands(sb_data, nCols, nLines, nChannels, nBands, PEShift, ROShift, SBShiftPEFactor, echo_line, idx,
                     PerformRoFT))
    return false;
  stage_times[1] = nyx_clock::local_now();

  nyx_data<T> src("src"), target("target"), cmkprod("CMKprod"), cmktmp("CMKtmp"), cmk("CMK");
  // One F x V block per band, so this buffer grows with nBands, where the plain fit needs a single
  // block.
  src.allocate(nBands * F * V, idx, false);
  T* A = src.get(idx);
  if (idx != 0) {
    for (size_t b = 0; b < nBands; ++b) {
      cudaError_t err = nyx_gpu_finish(mb_kernel_fill_src_cuda<T, float2>(A + b * F * V, F, sb_data[b]->get(idx), nCols,
                                                                          nChannels, nLines, nCols, nChannels, K, K));
      if (err != cudaSuccess) {
        log.error("mb_kernel_fill_src_cuda returned error: %s", cudaGetErrorString(err));
        return false;
      }
    }
  } else {
    // Reads the float2 bands directly and converts to T while filling; no band sum is formed.
    for (size_t b = 0; b < nBands; ++b)
      fill_src_host(A + b * F * V, F, sb_data[b]->get(0), nCols, nChannels, nLines, K);
  }

  target.allocate(nBands * F * nChannels, idx, false);
  if (!fill_targets(target.get(idx), F, sb_data, nCols, nChannels, nLines, nBands, K, idx)) return false;
  stage_times[2] = nyx_clock::local_now();

  // Holds the V x V product of each band now. Later it takes the pseudo-inverse on the SVD path,
  // or the copies of N on the solve path.
  cmkprod.allocate(nBands * V * V, idx, false);
  T* P = cmkprod.get(idx);
  for (size_t b = 0; b < nBands; ++b) {
    CM_Array<T> cmAb(A + b * F * V, F, V, 1, 1);
    CM_Array<T> cmPb(P + b * V * V, V, V, 1, 1);
    // Each product carries the factor 1+1i of nyxCalcMM, and so does their sum.
    if (!nyxCalcMM<T>(cmAb, "C", cmAb, "N", cmPb, idx, cublas_handle)) {
      log.error("nyxGRAPPA_MB2aa_calcWeights: Failed during nyxCalcMM CMKprod(%ld) = src(%ld)' * src(%ld)", (long)b,
                (long)b, (long)b);
      return false;
    }
  }

  // One spare column behind the matrices that the decomposition reads: the
  // CPU library's vector kernels read a few elements past a matrix's end.
  const size_t slack = RegularizationAlgo == 0 ? V : 0;
  cmktmp.allocate(V * V + slack, idx, false);
  T* N = cmktmp.get(idx);
  if (idx != 0) {
    // The device's earlier work counts as part of the first sum.
    cudaError_t err = nyx_gpu_finish();
    // The sum kernel sees a V x V matrix as a slice of V columns, V channels and one line. The
    // band number is passed on because band 0 has to replace the uninitialised contents of N. Once
    // err is set, no further kernel is launched.
    for (size_t b = 0; b < nBands; ++b) {
      if (err == cudaSuccess) err = nyx_gpu_finish(mb_kernel_sum_sb_cuda<T, T>(N, P + b * V * V, V, V, 1, b));
      if (err != cudaSuccess) {
        log.error("mb_kernel_sum_sb_cuda(%ld) returned error: %s", (long)b, cudaGetErrorString(err));
        return false;
      }
    }
  } else {
    for (size_t b = 0; b < nBands; ++b) {
      // Band 0 initialises N by a copy, the others are added; both count V * V complex elements.
      bool ok = b == 0 ? nyx_copyVec(N, P, (int)(V * V)) : nyx_sumVec(N, P + b * V * V, (int)(V * V));
      if (!ok) {
        log.error("nyxGRAPPA_MB2aa_calcWeights: copy/sum prod (%ld) failed, aborting...", (long)b);
        return false;
      }
    }
  }
  stage_times[3] = nyx_clock::local_now();  // CMKtmp = (1+1i) N

  // One V x F matrix per band, since here the inverse is combined with each band's own sources.
  cmk.allocate(nBands * V * F, idx, false);
  T* C = cmk.get(idx);
  double2 kernel_scale = make_double2(0.0, 0.0);
  CM_Array<T> cmTmp(N, V, V, 1, 1);

  // The target product turns the 2i of CMK_b into 2i * (1+1i) = -2+2i, and the scale -0.25 makes
  // that 0.5-0.5i, the same factor as in the other branches.
  if (RegularizationAlgo == 0) {
    // pinv((1+1i) N) = pinv(N) / (1+1i); each of the three products below
    // carries 1+1i, so CMK_b = 2i pinv(N) A_b^H, as the plain path's 2i P.
    if (FixKernelScaling) kernel_scale = make_double2(-0.25, 0.0);
    nyx_data<T> svd_u("svd_U"), svd_s("svd_S"), svd_vt("svd_VT");
    svd_u.allocate(V * V + slack, idx, false);
    svd_s.allocate(V * V, idx, false);
    // cmS is multiplied as a full matrix, so places the decomposition leaves alone must hold zero.
    svd_s.memset(0, idx);
    svd_vt.allocate(V * V + slack, idx, false);
    CM_Array<T> cmU(svd_u.get(idx), V, V, 1, 1);
    CM_Array<T> cmS(svd_s.get(idx), V, V, 1, 1);
    CM_Array<T> cmVT(svd_vt.get(idx), V, V, 1, 1);
    log.debug("mb_grappa_calc: calculating SVD");
    if (!nyxCalcCSVD<T, R>(cmTmp, cmU, cmS, cmVT, (R)400, idx)) {
      log.error("Failed during nyxCalcCSVD");
      return false;
    }
    // The decomposition destroyed CMKtmp: it takes VT' * S, and the first
    // per-band product slot, no longer needed, takes the pseudo-inverse.
    if (!nyxCalcMM<T>(cmVT, "C", cmS, "N", cmTmp, idx, cublas_handle)) {
      log.error("Failed during nyxCalcMM CMKtmp = VT' * S");
      return false;
    }
    // Only the first product is counted before this entry; forming the pseudo-inverse and the
    // per-band matrices falls between entries 4 and 5.
    stage_times[4] = nyx_clock::local_now();
    CM_Array<T> cmPinv(P, V, V, 1, 1);
    if (!nyxCalcMM<T>(cmTmp, "N", cmU, "C", cmPinv, idx, cublas_handle)) {
      log.error("Failed during nyxCalcMM CMK = CMKtmp * U'");
      return false;
    }
    // The pseudo-inverse is computed once and shared; what differs between bands is A_b^H on its
    // right.
    for (size_t b = 0; b < nBands; ++b) {
      CM_Array<T> cmAb(A + b * F * V, F, V, 1, 1);
      CM_Array<T> cmKb(C + b * V * F, V, F, 1, 1);
      if (!nyxCalcMM<T>(cmPinv, "N", cmAb, "C", cmKb, idx, cublas_handle)) {
        log.error("Failed during nyxCalcMM CMK(%ld) = CMKtmp * src'", (long)b);
        return false;
      }
    }
  } else if (RegularizationAlgo == 1) {
    // The inverse of (1+1i) N times (1+1i) A_b^H is N^-1 A_b^H without a factor. The target
    // product adds 1+1i, and -0.5i turns it into 0.5-0.5i.
    if (FixKernelScaling) kernel_scale = make_double2(0.0, -0.5);
    // Inverts in place, so cmTmp holds the inverse from here on and no longer N.
    if (!nyxCalcMI<T>(cmTmp, idx)) {
      log.error("Failed during nyxCalcMI CMKtmp = inv(CMKtmp)");
      return false;
    }
    stage_times[4] = nyx_clock::local_now();
    for (size_t b = 0; b < nBands; ++b) {
      CM_Array<T> cmAb(A + b * F * V, F, V, 1, 1);
      CM_Array<T> cmKb(C + b * V * F, V, F, 1, 1);
      if (!nyxCalcMM<T>(cmTmp, "N", cmAb, "C", cmKb, idx, cublas_handle)) {
        log.error("Failed during nyxCalcMM CMK(%ld) = CMKtmp * src'", (long)b);
        return false;
      }
    }
  } else {
    if (FixKernelScaling) kernel_scale = make_double2(0.0, -0.5);
    // The GPU solve's right-hand side lacks the CPU's factor 1+1i.
    if (idx != 0) kernel_scale = FixKernelScaling ? make_double2(0.5, -0.5) : make_double2(1.0, 1.0);
    // Stamped before the copies, so these count as part of the solve.
    stage_times[4] = nyx_clock::local_now();
    // The factorisation destroys its matrix: one copy of (1+1i) N per band.
    for (size_t b = 0; b < nBands; ++b) {
      // This overwrites the per-band products, which is possible because N already contains their
      // sum.
      if (idx != 0) {
        if (!nyx_cudaCopyVec(P + b * V * V, N, (int)(V * V), cublas_handle)) {
          log.error("nyxGRAPPA_MB2aa_calcWeights: nyx_cudaCopyVec failed for m_cmCMKtmp -> cmCMKSumSlc");
          return false;
        }
      } else if (!nyx_copyVec(P + b * V * V, N, (int)(V * V))) {
        log.error("nyxGRAPPA_MB2aa_calcWeights: nyx_copyVec failed for m_cmCMKtmp -> cmCMKSumSlc");
        return false;
      }
    }
    // Solves for V x F unknowns with A_b^H as the right-hand side. The matrix is the same for each
    // band, but every solve uses up its own copy.
    for (size_t b = 0; b < nBands; ++b) {
      CM_Array<T> cmPb(P + b * V * V, V, V, 1, 1);
      CM_Array<T> cmAb(A + b * F * V, F, V, 1, 1);
      CM_Array<T> cmKb(C + b * V * F, V, F, 1, 1);
      if (!nyxCalcSV<T>(cmPb, cmAb, cmKb, idx)) {
        log.error("nyxGRAPPA_MB2aa_calcWeights: Failed during nyxCalcSV(%ld)", (long)b);
        return false;
      }
    }
  }
  // A, P and N point into the buffers given back here and must not be used below; C and the
  // targets are still needed.
  stage_times[5] = nyx_clock::local_now();
  src.release_mem(-1);
  cmkprod.release_mem(-1);
  cmktmp.release_mem(-1);

  grappaWsData->allocate(nKernel, idx, false);
  if (grappaWsData->size(idx) == 0) {
    log.error("GRAPPA_MB2aa_calcWeights(): failed to allocate grappaWsData!");
    return false;
  }
  T* ws = grappaWsData->get(idx);
  T* Y = target.get(idx);
  // Unlike in the plain fit, each band has its own matrix C_b. Kernel blocks of V * nChannels
  // elements follow one another in band order: with V = 36 and 4 channels, band 2 starts at
  // element 288.
  for (size_t b = 0; b < nBands; ++b) {
    CM_Array<T> cmKb(C + b * V * F, V, F, 1, 1);
    CM_Array<T> cmY(Y + b * F * nChannels, F, nChannels, 1, 1);
    CM_Array<T> cmW(ws + b * V * nChannels, V, nChannels, 1, 1);
    // A band without its product would be a wrong kernel reported as done.
    if (!nyxCalcMM<T>(cmKb, "N", cmY, "N", cmW, idx, cublas_handle)) {
      log.error("Failed during nyxCalcMM ws(%ld) = CMK(%ld) * target(%ld)", (long)b, (long)b, (long)b);
      return false;
    }
  }
  // Runs after the last band because it scales the whole kernel at once; a scale left at zero
  // changes nothing.
  if (!scale_kernel(ws, kernel_scale, nKernel, idx, cublas_handle)) return false;
  target.release_mem(-1);
  cmk.release_mem(-1);
  stage_times[6] = nyx_clock::local_now();
  return true;
}

// The definition is in this source file, so these two element types are the ones other files can
// link.
template bool GRAPPA_MB2aa_calcWeights_blocking<double2>(std::vector<boost::shared_ptr<nyx_data<float2> > >, size_t,
                                                         size_t, size_t, size_t, size_t, int, int, int, size_t,
                                                         boost::posix_time::ptime*, int,
                                                         boost::shared_ptr<nyx_data<double2> >, int, cublasContext*,
                                                         int, bool, bool, size_t);
template bool GRAPPA_MB2aa_calcWeights_blocking<float2>(std::vector<boost::shared_ptr<nyx_data<float2> > >, size_t,
                                                        size_t, size_t, size_t, size_t, int, int, int, size_t,
                                                        boost::posix_time::ptime*, int,
                                                        boost::shared_ptr<nyx_data<float2> >, int, cublasContext*, int,
                                                        bool, bool, size_t);
