#include "grappa/mb_grappa_need.h"

#include <algorithm>
#include <type_traits>

#include "core/nyx_mem_cache.h"
#include "core/nyx_utils_la.h"
#include "platform/gpu/nyx_gpu.h"

namespace {

// A work buffer of n elements of T: a host block of the cache.
template <typename T>
size_t block(size_t n) {
  return nyx_mem_cache::block_bytes(n * sizeof(T), false);
}

// What the regularisation of the V x V system adds beside the matrices both
// paths hold: the decomposition's U, S and VT with its work arrays (U is
// rows x V), the inverse's or the solve's work arrays.
template <typename T>
size_t regularisation(int algo, size_t rows, size_t V, size_t slack) {
  typedef typename std::conditional<std::is_same<T, double2>::value, double, float>::type R;
  if (algo == 0)
    return block<T>(rows * V + slack) + block<T>(V * V) + block<T>(V * V + slack) +
           nyxCalcCSVD_host_work<T, R>(rows, V, 0);
  if (algo == 1) return nyxCalcMI_host_work<T>(V, 0);
  return nyxCalcSV_host_work<T>(V, 0);
}

}  // namespace

template <typename T>
size_t GRAPPA_MB2aa_calcWeights_host_need(const grappa_work_shape& s, int idx, bool with_result) {
  if (idx != 0) return 0;
  const size_t K = s.KernelSize, nCh = s.nChannels, nB = s.nBands;
  const size_t V = K * K * nCh;
  const size_t F = (s.nLines - K) * (s.nCols - K);
  const size_t kernel = with_result ? block<T>(nB * nCh * V) : 0;
  if (s.fake) return kernel;
  const size_t slack = s.RegularizationAlgo == 0 ? V : 0;
  const size_t target = block<T>(nB * F * nCh);
  if (s.LeakBlockKernel) {
    // src, target, the per-band products, their sum and the per-band
    // pseudo-inverse products live together up to the kernel products.
    const size_t cmk = block<T>(nB * V * F);
    const size_t solving = block<T>(nB * F * V) + target + block<T>(nB * V * V) + block<T>(V * V + slack) + cmk +
                           regularisation<T>(s.RegularizationAlgo, V, V, slack);
    return std::max(solving, target + cmk + kernel);
  }
  // The band sum beside src; then src, target, the normal matrix and the
  // pseudo-inverse product with the regularisation's arrays; at last the
  // targets and the pseudo-inverse product beside the kernel.
  const size_t src = block<T>(F * V + slack), cmk = block<T>(V * F);
  const size_t summing = src + block<T>(s.nCols * nCh * s.nLines);
  const size_t solving = src + target + block<T>(V * V) + cmk + regularisation<T>(s.RegularizationAlgo, F, V, slack);
  return std::max({summing, solving, target + cmk + kernel});
}

template <typename T>
size_t GRAPPA_MB2aa_resolve_host_need(const grappa_work_shape& s, int idx, bool with_results) {
  if (idx != 0) return 0;
  const size_t K = s.KernelSize, nCh = s.nChannels, nB = s.nBands;
  const size_t N = s.nCols * s.nLines * nCh;
  const size_t bands = with_results ? nB * block<float2>(N) : 0;
  if (s.fake) return bands;
  const size_t V = K * K * nCh;
  const size_t nWP = (s.nLines + K) * (s.nCols + K);
  const size_t padded = block<T>((s.nCols + 2 * K) * nCh * (s.nLines + 2 * K));
  const size_t local = block<T>(V * nWP), tt = block<T>(nWP * nB * nCh), resolved = block<T>(N * nB);
  // Each step frees the buffer before last: padded beside the sorted
  // windows, those beside the product, the product beside the resolved
  // bands, and those beside the bands.
  return std::max({padded + local, local + tt, tt + resolved, resolved + bands});
}

template size_t GRAPPA_MB2aa_calcWeights_host_need<float2>(const grappa_work_shape&, int, bool);
template size_t GRAPPA_MB2aa_calcWeights_host_need<double2>(const grappa_work_shape&, int, bool);
template size_t GRAPPA_MB2aa_resolve_host_need<float2>(const grappa_work_shape&, int, bool);
template size_t GRAPPA_MB2aa_resolve_host_need<double2>(const grappa_work_shape&, int, bool);
