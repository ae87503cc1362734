// The working memory a calculation reserves before it starts, computed from
// its shape alone, against what its buffers really take from the memory
// account: each kind runs with a work pool of exactly its need. No buffer may
// take more than the pool holds, and the need may not lie far above the most
// the buffers held at once. On a device place nothing of it is host memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/cm_array.h"
#include "core/nyx_data.h"
#include "core/nyx_mem.h"
#include "grappa/grappa_test_env.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_blocking.h"
#include "grappa/mb_grappa_need.h"
#include "grappa/mb_grappa_resolve.h"
#include "support/synthetic_slices.h"

namespace {

using nyx_test::slice_geometry;
using nyx_test::slice_t;

// Odd sizes, so that the buffers fall between the cache's size classes, and
// large enough that most of them come from it rather than from the heap.
slice_geometry geometry() {
  slice_geometry g;
  g.nCols = 40;
  g.nLines = 36;
  g.nChannels = 4;
  g.nBands = 2;
  return g;
}

// One calculation to measure. dp picks the element type and leak the kernel function. roft is
// passed to the calculation but not to the shape, so the same need has to hold with and without
// the readout transform.
struct need_case {
  const char* name;
  bool dp;
  bool leak;
  int reg;  // 0 SVD, 1 inverse, 3 solve
  bool roft;
  // Passed on as -1 when set and 0 otherwise.
  bool fake;
};
// gtest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const need_case& c, std::ostream* os) { *os << c.name; }

// Translates a case into what the need functions may know: sizes and choices, no data. The kernel
// size is fixed at 5, and the checks read it back from the shape so that need and calculation
// cannot disagree on it.
grappa_work_shape shape_of(const need_case& c, const slice_geometry& g) {
  grappa_work_shape s;
  s.nCols = g.nCols;
  s.nLines = g.nLines;
  s.nChannels = g.nChannels;
  s.nBands = g.nBands;
  s.KernelSize = 5;
  s.RegularizationAlgo = c.reg;
  s.LeakBlockKernel = c.leak;
  s.fake = c.fake;
  return s;
}

// Slices of the job at place idx, made before the calculation: uploads pay
// for them, not its pool.
std::vector<boost::shared_ptr<nyx_data<float2> > > placed(const std::vector<slice_t>& slices, int idx) {
  std::vector<boost::shared_ptr<nyx_data<float2> > > out;
  for (const slice_t& s : slices) {
    out.push_back(boost::make_shared<nyx_data<float2> >("data"));
    // The host copy is made for a device place too, since std::copy writes through a host pointer
    // and copy_to needs its content.
    out.back()->allocate(s.size(), 0, false);
    std::copy(s.begin(), s.end(), out.back()->get(0));
    if (idx != 0) out.back()->copy_to(idx);
  }
  return out;
}

// Bounds the need from both sides. From below, nothing may be overdrawn and the peak must fit.
// From above, the need may exceed the peak by a twentieth at most, so a peak of 1,000,000 allows
// 1,050,000. An estimate that is merely large enough fails.
void expect_fits(const nyx_mem::work_pool& pool, size_t need, int idx) {
  EXPECT_EQ(pool.overdrawn(), 0u) << "the buffers took more than the need of " << need;
  EXPECT_LE(pool.peak(), need);
  EXPECT_LE(need, pool.peak() + pool.peak() / 20) << "the need lies far above the " << pool.peak() << " taken";
  // With a need of 0 the peak check above also forces the peak to 0, so a device run may not take
  // any host memory from the pool.
  if (idx != 0) {
    EXPECT_EQ(need, 0u);
  }
}

// Computes the need from the shape, opens a pool of exactly that size, runs the kernel calculation
// inside its scope and then compares. It returns void because gtest's ASSERT macros can only be
// used in such functions.
template <typename T>
void check_kernel(const need_case& c, int idx, cublasContext* handle) {
  const slice_geometry g = geometry();
  const grappa_work_shape s = shape_of(c, g);
  auto bands = placed(nyx_test::make_sb_slices(g), idx);
  // Handed over without memory; the calculation has to fill it at place idx, which is checked
  // after the run.
  auto kernel = boost::make_shared<nyx_data<T> >("data");
  const size_t need = GRAPPA_MB2aa_calcWeights_host_need<T>(s, idx, true);
  boost::posix_time::ptime times[7];
  nyx_mem::work_pool pool;
  pool.open(need);
  bool ok;
  {
    // The inner block limits the pool to the calculation: the slices are placed before it, and the
    // checks run after the scope has ended.
    nyx_mem::work_scope lent(pool);
    const int fake = c.fake ? -1 : 0;
    ok = c.leak ? GRAPPA_MB2aa_calcWeights_blocking<T>(bands, s.KernelSize, g.nCols, g.nLines, g.nChannels, g.nBands, 2,
                                                       0, 1, g.nLines / 2, times, fake, kernel, idx, handle, c.reg,
                                                       c.roft, true, 1)
                : GRAPPA_MB2aa_calcWeights<T>(bands, s.KernelSize, g.nCols, g.nLines, g.nChannels, g.nBands, 2, 0, 1,
                                              g.nLines / 2, times, fake, kernel, idx, handle, c.reg, c.roft, true, 1);
  }
  ASSERT_TRUE(ok);
  ASSERT_FALSE(kernel->isEmpty(idx));
  expect_fits(pool, need, idx);
}

// The same measurement for the unaliasing. Slice, kernel and output objects are set up before the
// pool opens, so only what the call itself allocates can count.
template <typename T>
void check_unaliasing(const need_case& c, int idx, cublasContext* handle) {
  const slice_geometry g = geometry();
  const grappa_work_shape s = shape_of(c, g);
  // 5 * 5 * 4 = 100 coefficients, so the kernel below holds 100 * 2 * 4 = 800 elements.
  const size_t V = s.KernelSize * s.KernelSize * g.nChannels;
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g);
  auto mb = placed({nyx_test::make_mb_slice(sb, g, 2, 1, g.nLines / 2)}, idx);
  nyx_data<T> kernel("data");
  kernel.allocate(V * g.nBands * g.nChannels, 0, false);
  // Zero weights are enough, because this check looks at memory and not at the image.
  kernel.memset(0, 0);
  if (idx != 0) kernel.copy_to(idx);
  // outs owns the output buffers and out holds the bare pointers the call takes, so outs must live
  // as long as out is used. The buffers start empty.
  std::vector<boost::shared_ptr<nyx_data<float2> > > outs;
  std::vector<nyx_data<float2>*> out;
  for (size_t b = 0; b < g.nBands; ++b) {
    outs.push_back(boost::make_shared<nyx_data<float2> >("data"));
    out.push_back(outs.back().get());
  }
  const size_t need = GRAPPA_MB2aa_resolve_host_need<T>(s, idx, true);
  // The views are built on raw pointers at place idx, so mb and kernel have to stay alive, and
  // already be copied there, until the call returns.
  CM_Array<float2> mbv(mb[0]->get(idx), g.nCols, g.nChannels, g.nLines, 1);
  CM_Array<T> wsv(kernel.get(idx), V, g.nBands * g.nChannels, 1, 1);
  boost::posix_time::ptime times[6];
  nyx_mem::work_pool pool;
  pool.open(need);
  bool ok;
  {
    nyx_mem::work_scope lent(pool);
    ok = GRAPPA_MB2aa_resolve<T>(mbv, wsv, s.KernelSize, g.nBands, 2, 0, 1, g.nLines / 2, times, c.fake ? -1 : 0, out,
                                 idx, handle, c.roft, 1, 1);
  }
  ASSERT_TRUE(ok);
  // Holds for the fake case as well: every band must have a buffer at idx.
  for (nyx_data<float2>* b : out) ASSERT_FALSE(b->isEmpty(idx));
  expect_fits(pool, need, idx);
}

class KernelNeed : public ::testing::TestWithParam<need_case> {};

// The table runs on the CPU only, at place 0 with a null handle; DeviceNeed covers the device.
TEST_P(KernelNeed, CoversEveryBufferOfTheCalculation) {
  const need_case& c = GetParam();
  if (c.dp)
    check_kernel<double2>(c, 0, nullptr);
  else
    check_kernel<float2>(c, 0, nullptr);
}

// Values are positional: name, dp, leak, reg, roft, fake. leak_solve_dp is thus double precision,
// leak-block, reg 3. The last argument turns the name into the test's name, so names must be
// unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, KernelNeed,
                         ::testing::Values(need_case{"svd_sp", false, false, 0, false, false},
                                           need_case{"inverse_sp", false, false, 1, false, false},
                                           need_case{"solve_sp", false, false, 3, false, false},
                                           need_case{"svd_dp", true, false, 0, false, false},
                                           need_case{"inverse_dp", true, false, 1, false, false},
                                           need_case{"solve_dp", true, false, 3, false, false},
                                           need_case{"leak_svd_sp", false, true, 0, false, false},
                                           need_case{"leak_inverse_sp", false, true, 1, false, false},
                                           need_case{"leak_solve_sp", false, true, 3, false, false},
                                           need_case{"leak_solve_dp", true, true, 3, false, false},
                                           need_case{"roft_sp", false, false, 1, true, false},
                                           need_case{"fake_dp", true, false, 1, false, true}),
                         [](const ::testing::TestParamInfo<need_case>& i) { return std::string(i.param.name); });

class UnaliasingNeed : public ::testing::TestWithParam<need_case> {};

TEST_P(UnaliasingNeed, CoversEveryBufferOfTheCalculation) {
  const need_case& c = GetParam();
  if (c.dp)
    check_unaliasing<double2>(c, 0, nullptr);
  else
    check_unaliasing<float2>(c, 0, nullptr);
}

// leak and reg reach only the shape here and not the unaliasing call, so the table keeps them
// fixed and varies precision, roft and fake.
INSTANTIATE_TEST_SUITE_P(Shapes, UnaliasingNeed,
                         ::testing::Values(need_case{"sp", false, false, 1, false, false},
                                           need_case{"dp", true, false, 1, false, false},
                                           need_case{"roft_sp", false, false, 1, true, false},
                                           need_case{"fake_sp", false, false, 1, false, true}),
                         [](const ::testing::TestParamInfo<need_case>& i) { return std::string(i.param.name); });

// On a device place the work buffers live on the device.
TEST(DeviceNeed, NoWorkBufferIsHostMemory) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu device;
  // Place 1 makes expect_fits demand a need of 0, so the pool is opened empty and a single host
  // buffer drawn from it fails the test.
  check_kernel<float2>(need_case{"inverse", false, false, 1, false, false}, 1, device.handle());
  check_kernel<double2>(need_case{"leak_solve", true, true, 3, false, false}, 1, device.handle());
  check_unaliasing<float2>(need_case{"sp", false, false, 1, true, false}, 1, device.handle());
}

}  // namespace
