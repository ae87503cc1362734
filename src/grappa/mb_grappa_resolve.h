// Unaliasing of one multiband slice into its bands with a slice-GRAPPA
// kernel, as one matrix product:
//   out_b(line, ch, col) = (1+1i) sum_c window(line + o, col + o)[c] ws[c, b nChannels + ch]
// over the windows of the slice zero-padded by K on every side, o = (K+1)>>1,
// so the output point sits at offset K>>1 inside its window, as the target of
// the kernel fit. Each band is then rounded to single precision, given the
// phase-encode shift with MBShiftPEFactor and, with PerformRoFT, taken back
// along the readout.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/cm_array.h"
#include "core/nyx_data.h"
#include "platform/gpu/nyx_gpu.h"

template <typename T>
bool GRAPPA_MB2aa_resolve(CM_Array<float2> mb_data, CM_Array<T> ws, size_t KernelSize, size_t nBands, int PEShift,
                          int ROShift, int MBShiftPEFactor, size_t echo_line, boost::posix_time::ptime* stage_times,
                          int FakeUnwrapCalcDelay, std::vector<nyx_data<float2>*>& out_bands, int idx,
                          cublasContext* cublas_handle, bool PerformRoFT, size_t mb_slice, size_t rep);

// Host rearrangements, exposed so that their layouts can be checked alone.
namespace mb_resolve_detail {

// padded(line + K, ch, col + K) = mb(line, ch, col) and zero elsewhere;
// padded is (nCols + 2K) x nChannels x (nLines + 2K), each element written once.
template <typename T>
void pad_host(T* padded, float2* mb, size_t nCols, size_t nChannels, size_t nLines, size_t K);

// Column r = x (nCols + K) + y of localSrc (V x (nLines + K)(nCols + K)):
// row j K K + m K + q holds padded(x + m, j, y + q).
template <typename T>
void sort_host(T* localSrc, T* padded, size_t nCols, size_t nChannels, size_t nLines, size_t K);

// resolved(b, line, ch, col) = tt[(line + o)(nCols + K) + o + col, b nChannels + ch].
template <typename T>
void copy_resolved_host(T* resolved, T* tt, size_t nCols, size_t nChannels, size_t nLines, size_t nBands, size_t K);

// out(line, ch, col) = resolved(b, line, ch, col), rounded to single precision.
template <typename T>
void copy_band_host(float2* out, T* resolved, size_t nCols, size_t nChannels, size_t nLines, size_t b);

}  // namespace mb_resolve_detail
