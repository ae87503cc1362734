// Leak-block slice-GRAPPA kernel: every band b gets its own source matrix A_b
// from its own prepared reference, the normal matrices are summed,
//   N = sum_b A_b^H A_b,
// and band b's kernel is W0_b = pinv(N) A_b^H Y_b: the fit of band b's targets
// from its own neighbourhoods plus the whole output the kernel would give from
// the other bands' neighbourhoods, so that leakage from them is held back.
// Arguments, buffer layout, messages, stage times and scale convention are
// those of GRAPPA_MB2aa_calcWeights.
//
// RegularizationAlgo 0 takes the decomposition of (1+1i) N itself (V x V),
// cut at s_0 / 400 (N's singular values are the squares of A's, so this is
// the plain path's cut at s_0 / 20), and forms CMK_b = 2i pinv(N) A_b^H.
#pragma once

#include "grappa/mb_grappa_calc.h"

template <typename T>
bool GRAPPA_MB2aa_calcWeights_blocking(std::vector<boost::shared_ptr<nyx_data<float2> > > sb_data, size_t KernelSize,
                                       size_t nCols, size_t nLines, size_t nChannels, size_t nBands, int PEShift,
                                       int ROShift, int SBShiftPEFactor, size_t echo_line,
                                       boost::posix_time::ptime* stage_times, int FakeKernelCalcDelay,
                                       boost::shared_ptr<nyx_data<T> > grappaWsData, int idx,
                                       cublasContext* cublas_handle, int RegularizationAlgo, bool PerformRoFT,
                                       bool FixKernelScaling, size_t mb_slice);
