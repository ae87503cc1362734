// Slice-GRAPPA kernel of one multiband slice group and echo.
//
// From the prepared single-band references R_b (inverse readout transform and
// phase-encode shift applied in place) the kernel fits, per band b,
//   W_b = pinv(A) Y_b,
// A (F x V) holding the K x K x nChannels neighbourhoods of the band sum and
// Y_b (F x nChannels) the samples of band b at offset h = K>>1 inside each
// window; F = (nLines - K)(nCols - K), V = K K nChannels. The kernel buffer is
// [band][target channel][coefficient], coefficient c = j K K + m K + q.
// With FixKernelScaling the stored kernel is (0.5-0.5i) W0_b on every place
// and regularisation, so that the unaliasing product (factor 1+1i) gives 1.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "core/nyx_data.h"
#include "platform/gpu/nyx_gpu.h"

template <typename T>
bool GRAPPA_MB2aa_calcWeights(std::vector<boost::shared_ptr<nyx_data<float2> > > sb_data, size_t KernelSize,
                              size_t nCols, size_t nLines, size_t nChannels, size_t nBands, int PEShift, int ROShift,
                              int SBShiftPEFactor, size_t echo_line, boost::posix_time::ptime* stage_times,
                              int FakeKernelCalcDelay, boost::shared_ptr<nyx_data<T> > grappaWsData, int idx,
                              cublasContext* cublas_handle, int RegularizationAlgo, bool PerformRoFT,
                              bool FixKernelScaling, size_t mb_slice);

// Pieces shared with the leak-block variant; the host fill loops are exposed
// so that their layouts can be checked on their own.
namespace mb_grappa_detail {

// A[r + ld c] = data(col y + q, ch j, line x + m), r = x (nCols - K) + y,
// c = j K K + m K + q; data in slice layout (nCols, nChannels, nLines).
template <typename T, typename S>
void fill_src_host(T* A, size_t ld, const S* data, size_t nCols, size_t nChannels, size_t nLines, size_t K);

// target[r + F (ch + nChannels b)] = R_b(col y + h, ch, line x + h).
template <typename T>
void fill_tgt_host(T* target, size_t F, const std::vector<float2*>& bands, size_t nCols, size_t nChannels,
                   size_t nLines, size_t K);

// Inverse readout transform and phase-encode shift of every band, in place
// on place idx. False after the error line.
bool prepare_bands(std::vector<boost::shared_ptr<nyx_data<float2> > >& sb_data, size_t nCols, size_t nLines,
                   size_t nChannels, size_t nBands, int PEShift, int ROShift, int SBShiftPEFactor, size_t echo_line,
                   int idx, bool PerformRoFT);

// The path without calculation: stage times, a result buffer of the right
// size with unspecified contents.
template <typename T>
void fake_kernel(boost::posix_time::ptime* stage_times, int FakeKernelCalcDelay, nyx_data<T>& grappaWsData, size_t n,
                 int idx);

// Target matrices on place idx ("mb_kernel_fill_tgt_cuda" on a GPU).
template <typename T>
bool fill_targets(T* target, size_t F, std::vector<boost::shared_ptr<nyx_data<float2> > >& sb_data, size_t nCols,
                  size_t nChannels, size_t nLines, size_t nBands, size_t K, int idx);

// kernel *= kernel_scale in place unless the scale is zero.
template <typename T>
bool scale_kernel(T* kernel, const double2& kernel_scale, size_t n, int idx, cublasContext* cublas_handle);

}  // namespace mb_grappa_detail
