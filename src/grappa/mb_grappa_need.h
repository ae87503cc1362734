// The host memory the work buffers of one kernel calculation or one
// unaliasing hold at most at once, from the job's shape: what the memory
// account must have free before the calculation starts. Each buffer counts
// as the account charges it (its cache block). At a device place the work
// buffers live on the device and none of them is host memory.
#pragma once

#include <cstddef>

struct grappa_work_shape {
  size_t nCols = 0, nLines = 0, nChannels = 0, nBands = 0, KernelSize = 0;
  int RegularizationAlgo = 3;
  bool LeakBlockKernel = false;
  bool fake = false;  // a simulated calculation (FakeKernelCalcDelay / FakeUnwrapCalcDelay)
};

// GRAPPA_MB2aa_calcWeights (or _blocking) in precision T at place idx; with
// with_result, the kernel buffer it fills counts too.
template <typename T>
size_t GRAPPA_MB2aa_calcWeights_host_need(const grappa_work_shape& s, int idx, bool with_result);

// GRAPPA_MB2aa_resolve in precision T at place idx; with with_results, the
// band buffers it fills count too.
template <typename T>
size_t GRAPPA_MB2aa_resolve_host_need(const grappa_work_shape& s, int idx, bool with_results);
