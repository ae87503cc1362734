/*
 * Turns one multiband slice into separate band images by multiplying a matrix of its
 * neighbourhoods with a kernel matrix. The data runs through a chain of buffers: zero-padded
 * slice, sorted windows, product, bands in image order, then one single-precision buffer per band.
 * Each stage reads what the one before it wrote, so the order is fixed, and the window sort and
 * the copy out of the product must agree on window numbering. Place 0 runs the host loops, while
 * other places launch the matching device kernels and wait for them. A failing step logs, returns
 * false and leaves the remaining bands unprocessed.
 */
#include "grappa/mb_grappa_resolve.h"

#include <cstring>
#include <type_traits>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "core/nyx_utils.h"
#include "grappa/mb_grappa_calc_cuda.h"

namespace mb_resolve_detail {

template <typename T>
void pad_host(T* padded, float2* mb, size_t nCols, size_t nChannels, size_t nLines, size_t K) {
  const size_t pd1 = nCols + 2 * K, lineLen = nChannels * pd1;
  // Only the border is zeroed; line by line, so that both sides advance in
  // memory order.
  std::memset(padded, 0, K * lineLen * sizeof(T));
  for (size_t line = 0; line < nLines; ++line)
    for (size_t ch = 0; ch < nChannels; ++ch) {
      // Storage may hold old contents, so both K-wide edges of each row need zeroing; windows at
      // the image border read them.
      T* row = padded + pd1 * (nChannels * (line + K) + ch);
      std::memset(row, 0, K * sizeof(T));
      nyx_copyVec(row + K, mb + (line * nChannels + ch) * nCols, (int)nCols);
      std::memset(row + K + nCols, 0, K * sizeof(T));
    }
  std::memset(padded + (nLines + K) * lineLen, 0, K * lineLen * sizeof(T));
}

namespace {

// The neighbourhood matrix is the largest buffer by far and is written in
// memory order, so the pass runs at the store bandwidth; a compile-time
// kernel size (KT != 0) turns the runs of K values into straight moves.
template <size_t KT, typename T>
void sort_windows(T* __restrict localSrc, const T* __restrict padded, size_t nCols, size_t nChannels, size_t nLines,
                  size_t Kr) {
  const size_t K = KT ? KT : Kr;
  const size_t pd1 = nCols + 2 * K, V = K * K * nChannels, wy = nCols + K, lineStride = nChannels * pd1;
  T* col = localSrc;
  for (size_t x = 0; x < nLines + K; ++x) {
    const T* top = padded + x * lineStride;
    // col steps by V, one full window, so windows are numbered with y fastest. copy_resolved_host
    // relies on this numbering when it looks up a pixel's row in the product.
    for (size_t y = 0; y < wy; ++y, col += V) {
      T* d = col;
      for (size_t j = 0; j < nChannels; ++j) {
        // The channels of a line lie side by side, so the next line of the same channel is
        // lineStride away, not pd1. The pointer is set afresh for each channel because the line
        // loop has moved it K lines down.
        const T* s = top + j * pd1 + y;
        for (size_t m = 0; m < K; ++m, d += K, s += lineStride)
          for (size_t q = 0; q < K; ++q) d[q] = s[q];
      }
    }
  }
}

}  // namespace

template <typename T>
void sort_host(T* localSrc, T* padded, size_t nCols, size_t nChannels, size_t nLines, size_t K) {
  // Sizes 3, 4 and 5 get their own compiled loops; the argument 0 selects the version that reads K
  // at run time. The result is the same for a given K, so a new case affects speed only.
  switch (K) {
    case 3:
      sort_windows<3>(localSrc, padded, nCols, nChannels, nLines, K);
      break;
    case 4:
      sort_windows<4>(localSrc, padded, nCols, nChannels, nLines, K);
      break;
    case 5:
      sort_windows<5>(localSrc, padded, nCols, nChannels, nLines, K);
      break;
    default:
      sort_windows<0>(localSrc, padded, nCols, nChannels, nLines, K);
  }
}

template <typename T>
void copy_resolved_host(T* resolved, T* tt, size_t nCols, size_t nChannels, size_t nLines, size_t nBands, size_t K) {
  // A pixel sits at padded line + K, and the window starting at line + o holds it at offset K - o.
  // K 4 gives o 2 and offset 2; K 5 gives o 3 and offset 2. With nCols 64 and K 4, the first
  // pixel's window is row 2 * 68 + 2 = 138 of the product.
  const size_t o = (K + 1) >> 1, nWP = (nLines + K) * (nCols + K);
  // Destination in memory order; each run reads one column of the product.
  for (size_t b = 0; b < nBands; ++b)
    for (size_t line = 0; line < nLines; ++line)
      for (size_t ch = 0; ch < nChannels; ++ch)
        nyx_copyVec(resolved + nCols * (nChannels * (nLines * b + line) + ch),
                    tt + nWP * (b * nChannels + ch) + (line + o) * (nCols + K) + o, (int)nCols);
}

// The conversion from T to float2 happens here, band by band, so the rearrangement before it keeps
// full precision.
template <typename T>
void copy_band_host(float2* out, T* resolved, size_t nCols, size_t nChannels, size_t nLines, size_t b) {
  // A band of "resolved" has the slice layout: both sides in memory order.
  for (size_t line = 0; line < nLines; ++line)
    for (size_t ch = 0; ch < nChannels; ++ch)
      nyx_copyVec(out + nCols * (nChannels * line + ch), resolved + nCols * (nChannels * (b * nLines + line) + ch),
                  (int)nCols);
}

// The templates are defined in this source file, so each element type used elsewhere needs an
// explicit instantiation here.
template void pad_host<double2>(double2*, float2*, size_t, size_t, size_t, size_t);
template void pad_host<float2>(float2*, float2*, size_t, size_t, size_t, size_t);
template void sort_host<double2>(double2*, double2*, size_t, size_t, size_t, size_t);
template void sort_host<float2>(float2*, float2*, size_t, size_t, size_t, size_t);
template void copy_resolved_host<double2>(double2*, double2*, size_t, size_t, size_t, size_t, size_t);
template void copy_resolved_host<float2>(float2*, float2*, size_t, size_t, size_t, size_t, size_t);
template void copy_band_host<double2>(float2*, double2*, size_t, size_t, size_t, size_t);
template void copy_band_host<float2>(float2*, float2*, size_t, size_t, size_t, size_t);

}  // namespace mb_resolve_detail

template <typename T>
bool GRAPPA_MB2aa_resolve(CM_Array<float2> mb_data, CM_Array<T> ws, size_t KernelSize, size_t nBands, int PEShift,
                          int ROShift, int MBShiftPEFactor, size_t echo_line, boost::posix_time::ptime* stage_times,
                          int FakeUnwrapCalcDelay, std::vector<nyx_data<float2>*>& out_bands, int idx,
                          cublasContext* cublas_handle, bool PerformRoFT, size_t mb_slice, size_t rep) {
  using namespace mb_resolve_detail;
  NYX_LOG_CATEGORY(log, "GRAPPA_MB2aa_resolve()");
  (void)mb_slice;
  (void)rep;
  if (!std::is_same<T, float2>::value && !std::is_same<T, double2>::value) {
    log.error("GRAPPA_MB2aa_resolve error: typeid of data element does not match float2 or double2!");
    return false;
  }
  // Dimensions are counted from 1: columns, channels, lines. The buffer sizes below all follow
  // from these and K.
  const size_t nCols = mb_data.getDimLen(1), nChannels = mb_data.getDimLen(2), nLines = mb_data.getDimLen(3);
  const size_t K = KernelSize;
  const size_t V = K * K * nChannels;
  const size_t o = (K + 1) >> 1;
  // There are more windows than pixels: a 64 x 64 slice with K 4 gives 68 * 68 = 4624 windows for
  // 4096 pixels. The surplus rows of the product are dropped when the bands are copied out.
  const size_t nWP = (nLines + K) * (nCols + K);
  const size_t N = nCols * nLines * nChannels;
  const size_t pd1 = nCols + 2 * K, padLines = nLines + 2 * K;

  // A simulated run leaves the input alone and allocates the band buffers without filling them. A
  // negative delay also takes this path, but without sleeping.
  if (FakeUnwrapCalcDelay != 0) {
    boost::posix_time::ptime now = nyx_clock::local_now();
    stage_times[2] = stage_times[3] = stage_times[4] = now;
    if (FakeUnwrapCalcDelay > 0) boost::this_thread::sleep_for(boost::chrono::milliseconds(FakeUnwrapCalcDelay));
    stage_times[5] = nyx_clock::local_now();
    for (size_t b = 0; b < nBands; ++b) out_bands[b]->allocate(N, idx, false);
    return true;
  }

  float2* mb = mb_data.getPtr();
  // Transforms the readout in place, one transform of length nCols per line and channel. It must
  // come before the padding, which would otherwise copy untransformed samples.
  if (PerformRoFT) {
    log.debug("applying backward roft gpu%d", idx);
    if (!nyxCalcFFT<float2>(mb, -1, (int)nCols, (int)(nLines * nChannels), idx)) {
      log.error("nyxCalcFFT inverse failed");
      return false;
    }
  }

  nyx_data<T> padRedData("padRedData"), localSrc("localSrc"), tt1("TT1"), resolved("resolved");
  log.debug("creating padded array");
  padRedData.allocate(pd1 * nChannels * padLines, idx, false);
  // The device copy writes the slice alone; the host copy zeroes the border
  // itself.
  if (idx != 0) padRedData.memset(0, idx);
  T* padded = padRedData.get(idx);
  log.debug("copying mbraw -> padded array");
  if (idx != 0) {
    // The device's earlier work (the zeroing, the transform) counts as part
    // of this step.
    cudaError_t err = nyx_gpu_finish();
    if (err == cudaSuccess)
      err = nyx_gpu_finish(mb_unwrap_copy_src_work_cuda<T, float2>(padded, pd1, nChannels, mb, nCols, nChannels, nCols,
                                                                   nLines, nChannels, K, K));
    if (err != cudaSuccess) {
      log.error("mb_unwrap_copy_src_work_cuda returned error: %s", cudaGetErrorString(err));
      return false;
    }
  } else {
    pad_host(padded, mb, nCols, nChannels, nLines, K);
  }
  stage_times[2] = nyx_clock::local_now();

  log.debug("creating localSrc object");
  // Not zeroed: the sort writes every element.
  localSrc.allocate(V * nWP, idx, false);
  T* local = localSrc.get(idx);
  log.debug("sorting reduced data");
  if (idx != 0) {
    cudaError_t err = nyx_gpu_finish(mb_unwrap_sort_reduced_cuda<T>(local, V, padded, pd1, nChannels, nCols, nLines,
                                                                    nChannels, K, K, pd1, padLines));
    if (err != cudaSuccess) {
      log.error("mb_unwrap_sort_reduced_cuda returned error: %s", cudaGetErrorString(err));
      return false;
    }
  } else {
    sort_host(local, padded, nCols, nChannels, nLines, K);
  }
  // Buffers are released as soon as the next stage is done with them, so padding, windows and
  // product are not all held together. GRAPPA_MB2aa_resolve_host_need counts on these points;
  // moving a release changes the peak it must report.
  padRedData.release_mem(-1);
  stage_times[3] = nyx_clock::local_now();

  log.debug("calculating TT1=src*ws1");
  tt1.allocate(nWP * nBands * nChannels, idx, false);
  T* tt = tt1.get(idx);
  CM_Array<T> cmLocal(local, V, nWP, 1, 1);
  CM_Array<T> cmTT(tt, nWP, nBands * nChannels, 1, 1);
  // The windows are stored as columns, V x nWP, so "T" turns them into rows: (nWP x V) times (V x
  // nBands * nChannels). One product thus yields all bands and channels, one column each. The
  // arrays wrap the raw pointers, so the result is read from tt afterwards.
  if (!nyxCalcMM<T>(cmLocal, "T", ws, "N", cmTT, V, nWP, V, nBands * nChannels, nWP, nBands * nChannels, idx,
                    cublas_handle)) {
    log.error("GRAPPA_MB2aa_resolve(): Failed during nyxCalcMM TT1 = src * ws1");
    return false;
  }
  localSrc.release_mem(-1);
  stage_times[4] = nyx_clock::local_now();

  resolved.allocate(N * nBands, idx, false);
  T* res = resolved.get(idx);
  log.debug("copy from result");
  if (idx != 0) {
    // Waits for device work still pending from the product, so that its error is caught before the
    // copy is launched; such waiting counts towards stage 5.
    cudaError_t err = nyx_gpu_finish();
    if (err == cudaSuccess)
      err = nyx_gpu_finish(mb_unwrap_copy_resolved_cuda<T, T>(res, nCols, nChannels, nLines, tt, nWP, nChannels, nCols,
                                                              nLines, nChannels, K, K, pd1, nBands, o, o));
    if (err != cudaSuccess) {
      log.error("mb_unwrap_copy_resolved_cuda returned error: %s", cudaGetErrorString(err));
      return false;
    }
  } else {
    copy_resolved_host(res, tt, nCols, nChannels, nLines, nBands, K);
  }
  tt1.release_mem(-1);
  stage_times[5] = nyx_clock::local_now();

  // resolved stays alive through this loop, since each band is cut from it. out_bands must already
  // hold nBands valid objects; only their storage is allocated here.
  for (size_t b = 0; b < nBands; ++b) {
    nyx_data<float2>* band = out_bands[b];
    band->allocate(N, idx, false);
    float2* out = band->size(idx) != 0 ? band->get(idx) : nullptr;
    if (out == nullptr) {
      log.error("GRAPPA_MB2aa_resolve(): failed to allocate storage for unwrapped image[%ld]!", (long)b);
      return false;
    }
    log.debug("copy band %ld", (long)b);
    if (idx != 0) {
      cudaError_t err = nyx_gpu_finish(mb_unwrap_copy_unwrapped_cuda<float2, T>(
          out, nCols, nChannels, res, nCols, nChannels, nLines, nCols, nLines, nChannels, b));
      if (err != cudaSuccess) {
        log.error("mb_unwrap_copy_unwrapped_cuda returned error: %s", cudaGetErrorString(err));
        return false;
      }
    } else {
      copy_band_host(out, res, nCols, nChannels, nLines, b);
    }
    log.debug("shift band %ld", (long)b);
    // Skipped when ROShift is at most 0 and PEShift at most 1. The band index goes in with
    // MBShiftPEFactor, so the shift can differ between bands. The view covers the band's own
    // storage, which the shift changes directly.
    if (ROShift > 0 || PEShift > 1) {
      CM_Array<float2> view(out, nCols, nChannels, nLines, 1);
      if (!nyxShiftRoPe<float2>(view, PEShift, ROShift, 0, echo_line, b, MBShiftPEFactor, idx, 0.0)) {
        log.error("GRAPPA_MB2aa_resolve: nyxShiftRoPe failed for band %ld", (long)b);
        return false;
      }
    }
    // Runs in the opposite direction to the transform applied to the slice, and after the shift,
    // which therefore works on data still in the state the kernel was applied in.
    if (PerformRoFT) {
      log.debug("band %d: applying forward roft gpu%d", (int)b, idx);
      if (!nyxCalcFFT<float2>(out, 1, (int)nCols, (int)(nLines * nChannels), idx)) {
        log.error("nyxCalcFFT forward failed");
        return false;
      }
    }
  }
  return true;
}

template bool GRAPPA_MB2aa_resolve<double2>(CM_Array<float2>, CM_Array<double2>, size_t, size_t, int, int, int, size_t,
                                            boost::posix_time::ptime*, int, std::vector<nyx_data<float2>*>&, int,
                                            cublasContext*, bool, size_t, size_t);
template bool GRAPPA_MB2aa_resolve<float2>(CM_Array<float2>, CM_Array<float2>, size_t, size_t, int, int, int, size_t,
                                           boost::posix_time::ptime*, int, std::vector<nyx_data<float2>*>&, int,
                                           cublasContext*, bool, size_t, size_t);
