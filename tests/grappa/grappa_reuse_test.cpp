// Work buffers come from the allocation cache: dirty blocks must give the
// results of fresh ones bit for bit (only what must be zero is zeroed), and a
// GPU thread's slices in steady state make no runtime allocation at all.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/nyx_data.h"
#include "core/nyx_mem.h"
#include "grappa/grappa_test_env.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_resolve.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/synthetic_slices.h"

namespace {

using nyx_test::slice_geometry;
using nyx_test::slice_t;

// Large enough that every work buffer comes from the cache, not the heap.
slice_geometry geometry() {
  slice_geometry g;
  g.nCols = 48;
  g.nLines = 48;
  g.nChannels = 8;
  g.nBands = 2;
  return g;
}

// Leaves two idle blocks of every given element count at place idx, each
// filled with NaN bytes, so that the next buffers of these classes get them.
template <typename T>
void dirty_cache(const std::vector<size_t>& counts, int idx) {
  std::vector<std::unique_ptr<nyx_data<T> > > held;
  for (size_t n : counts)
    for (int i = 0; i < 2; ++i) {
      held.emplace_back(new nyx_data<T>("dirt"));
      held.back()->allocate(n, idx, false);
      held.back()->memset(0xFF, idx);
    }
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

template <typename T>
void check_dirty_buffers(int idx, cublasContext* handle, bool leak) {
  SCOPED_TRACE(std::string(sizeof(T) == 16 ? "double2" : "float2") + (leak ? " leak" : " plain"));
  const slice_geometry g = geometry();
  nyx_test::offline_job job;
  job.KernelSize = 3;
  job.PEShift = 2;
  job.SBShiftPEFactor = 1;
  job.MBShiftPEFactor = -1;
  job.echo_line = g.nLines / 2;
  job.LeakBlockKernel = leak;
  job.idx = idx;
  job.cublas_handle = handle;
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g);
  const slice_t mb = nyx_test::make_mb_slice(sb, g, job.PEShift, job.MBShiftPEFactor, job.echo_line);

  std::vector<T> fresh_kernel, kernel;
  std::vector<slice_t> fresh_bands, bands;
  nyx_mem::trim();
  ASSERT_TRUE(nyx_test::offline_kernel<T>(job, g, sb, fresh_kernel));
  nyx_mem::trim();
  ASSERT_TRUE(nyx_test::offline_unalias<T>(job, g, mb, fresh_kernel, fresh_bands));

  const size_t K = job.KernelSize, V = K * K * g.nChannels, nB = g.nBands, nC = g.nChannels;
  const size_t F = (g.nLines - K) * (g.nCols - K), nWP = (g.nLines + K) * (g.nCols + K), N = g.elements();
  const size_t padded = (g.nCols + 2 * K) * nC * (g.nLines + 2 * K);
  dirty_cache<T>({N, F * V, nB * F * V, nB * F * nC, V * V, nB * V * V, V * F, nB * V * F, nB * V * nC}, idx);
  ASSERT_TRUE(nyx_test::offline_kernel<T>(job, g, sb, kernel));
  EXPECT_TRUE(same_bits(fresh_kernel, kernel));
  dirty_cache<T>({padded, V * nWP, nWP * nB * nC, N * nB}, idx);
  dirty_cache<float2>({N}, idx);
  ASSERT_TRUE(nyx_test::offline_unalias<T>(job, g, mb, fresh_kernel, bands));
  for (size_t b = 0; b < nB; ++b) EXPECT_TRUE(same_bits(fresh_bands[b], bands[b])) << "band " << b;
}

TEST(GrappaReuse, DirtyWorkBuffersGiveTheResultsOfFreshOnesBitForBit) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  for (int idx : {0, 1}) {
    SCOPED_TRACE(grappa_test::place_name(idx));
    cublasContext* h = idx ? dev.handle() : nullptr;
    for (bool leak : {false, true}) {
      check_dirty_buffers<float2>(idx, h, leak);
      check_dirty_buffers<double2>(idx, h, leak);
    }
  }
}

// One multiband slice as a GPU calculation thread meets it in the server: a
// page-locked upload, its device copy, the kernel of its group calculated
// into a new kernel buffer, the unaliasing into new band buffers, each band
// copied into a reply body and freed, and the upload freed.
std::vector<slice_t> gpu_slice(const slice_geometry& g, const std::vector<slice_t>& sb, const slice_t& mb,
                               cublasContext* handle) {
  const size_t K = 5, V = K * K * g.nChannels;
  std::vector<boost::shared_ptr<nyx_data<float2> > > refs;
  for (size_t b = 0; b < g.nBands; ++b) {
    refs.push_back(boost::make_shared<nyx_data<float2> >("data"));
    refs.back()->allocate(g.elements(), 0, true);
    std::copy(sb[b].begin(), sb[b].end(), refs.back()->get(0));
    refs.back()->copy_to(1);
  }
  auto ws = boost::make_shared<nyx_data<float2> >("data");
  boost::posix_time::ptime times[7];
  EXPECT_TRUE(GRAPPA_MB2aa_calcWeights<float2>(refs, K, g.nCols, g.nLines, g.nChannels, g.nBands, 2, 0, 1, g.nLines / 2,
                                               times, 0, ws, 1, handle, 1, true, true, 1));
  nyx_data<float2> upload("data");
  upload.allocate(g.elements(), 0, true);
  std::copy(mb.begin(), mb.end(), upload.get(0));
  upload.copy_to(1);
  std::vector<std::unique_ptr<nyx_data<float2> > > outs;
  std::vector<nyx_data<float2>*> out;
  for (size_t b = 0; b < g.nBands; ++b) {
    outs.emplace_back(new nyx_data<float2>("data"));
    out.push_back(outs.back().get());
  }
  CM_Array<float2> mbv(upload.get(1), g.nCols, g.nChannels, g.nLines, 1);
  CM_Array<float2> wsv(ws->get(1), V, g.nBands * g.nChannels, 1, 1);
  EXPECT_TRUE(GRAPPA_MB2aa_resolve<float2>(mbv, wsv, K, g.nBands, 2, 0, -1, g.nLines / 2, times, 0, out, 1, handle,
                                           true, 1, 1));
  std::vector<slice_t> bodies(g.nBands, slice_t(g.elements()));
  for (size_t b = 0; b < g.nBands; ++b) {
    out[b]->copy_to(1, bodies[b].data(), g.elements());
    out[b]->release_mem(-1);
  }
  upload.release_mem(-1);
  return bodies;
}

TEST(GrappaReuse, GpuSlicesInSteadyStateMakeNoRuntimeAllocation) {
  NYX_SIM_ONLY("runtime call counts");
  nyx_test::test_gpu dev;
  nyx_mem::trim();
  const slice_geometry g = geometry();
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g);
  const slice_t mb = nyx_test::make_mb_slice(sb, g, 2, -1, g.nLines / 2);
  const std::vector<slice_t> first = gpu_slice(g, sb, mb, dev.handle());
  for (int i = 0; i < 2; ++i) gpu_slice(g, sb, mb, dev.handle());
  const nyx_sim::call kinds[] = {nyx_sim::call::malloc, nyx_sim::call::free, nyx_sim::call::host_alloc,
                                 nyx_sim::call::free_host};
  std::vector<size_t> before;
  for (nyx_sim::call k : kinds) before.push_back(nyx_sim::call_count(k));
  std::vector<slice_t> last;
  for (int i = 0; i < 5; ++i) last = gpu_slice(g, sb, mb, dev.handle());
  for (size_t k = 0; k < before.size(); ++k) EXPECT_EQ(before[k], nyx_sim::call_count(kinds[k])) << "call kind " << k;
  for (size_t b = 0; b < g.nBands; ++b) EXPECT_TRUE(same_bits(first[b], last[b])) << "band " << b;
}

}  // namespace
