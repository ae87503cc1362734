// Reconstruction: single-band slices with smooth coil sensitivities are
// summed into a multiband slice (with the phase-encode shifts of the job);
// kernel calculation and unaliasing must give every band back.
#include <gtest/gtest.h>

#include <memory>

#include "grappa/grappa_test_env.h"
#include "support/synthetic_slices.h"

namespace {

using nyx_test::offline_job;
using nyx_test::slice_geometry;
using nyx_test::slice_t;

struct recon_case {
  bool dbl;
  bool leak;
  int reg;
  bool roft;
  int idx;
  size_t nBands;
  int PEShift;  // CAIPI: 3 with SBShiftPEFactor 1 and MBShiftPEFactor -1
  size_t K;
  double tol;  // relative error of every band in the interior (lines and columns K .. n-K-1)
};

std::string recon_name(const recon_case& c) {
  return std::string(c.dbl ? "dbl" : "sgl") + (c.leak ? "_leak" : "_plain") + "_reg" + std::to_string(c.reg) +
         (c.roft ? "_roft" : "") + "_" + grappa_test::place_name(c.idx) + "_mb" + std::to_string(c.nBands) + "_pe" +
         std::to_string(c.PEShift) + "_k" + std::to_string(c.K);
}
std::string case_name(const ::testing::TestParamInfo<recon_case>& i) { return recon_name(i.param); }
// Test listings show the case's name, not its bytes.
void PrintTo(const recon_case& c, std::ostream* os) { *os << recon_name(c); }

template <typename T>
std::vector<slice_t> reconstruct(const recon_case& c, const slice_geometry& g, const std::vector<slice_t>& sb,
                                 int mbShiftFactor, cublasContext* h) {
  offline_job job;
  job.KernelSize = c.K;
  job.PEShift = c.PEShift;
  job.SBShiftPEFactor = c.PEShift > 1 ? 1 : 0;
  job.MBShiftPEFactor = mbShiftFactor;
  job.echo_line = g.nLines / 2;
  job.RegularizationAlgo = c.reg;
  job.PerformRoFT = c.roft;
  job.FixKernelScaling = true;
  job.LeakBlockKernel = c.leak;
  job.idx = c.idx;
  job.cublas_handle = h;
  const slice_t mb = nyx_test::make_mb_slice(sb, g, job.PEShift, job.SBShiftPEFactor, job.echo_line);
  std::vector<T> kernel;
  std::vector<slice_t> bands;
  EXPECT_TRUE(nyx_test::offline_kernel<T>(job, g, sb, kernel));
  EXPECT_EQ(g.nBands * g.nChannels * c.K * c.K * g.nChannels, kernel.size());
  EXPECT_TRUE(nyx_test::offline_unalias<T>(job, g, mb, kernel, bands));
  return bands;
}

class GrappaRecon : public ::testing::TestWithParam<recon_case> {
 protected:
  void SetUp() override {
    if (!GetParam().idx) return;
    NYX_NEED_GPUS(1);
    dev.reset(new nyx_test::test_gpu);
  }
  cublasContext* handle() const { return dev ? dev->handle() : nullptr; }
  std::unique_ptr<nyx_test::test_gpu> dev;
};

TEST_P(GrappaRecon, UnaliasingGivesBackEveryBand) {
  const recon_case& c = GetParam();
  slice_geometry g;
  g.nCols = g.nLines = 32;
  g.nChannels = 8;
  g.nBands = c.nBands;
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g);
  const int undo = c.PEShift > 1 ? -1 : 0;
  const std::vector<slice_t> out =
      c.dbl ? reconstruct<double2>(c, g, sb, undo, handle()) : reconstruct<float2>(c, g, sb, undo, handle());
  ASSERT_EQ(g.nBands, out.size());
  for (size_t b = 0; b < g.nBands; ++b)
    EXPECT_LT(nyx_test::relative_error(out[b], sb[b], g, c.K), c.tol) << "band " << b;
  if (c.PEShift > 1 && c.reg == 1 && !c.leak) {
    // The output shift matters: repeating the input shift instead of undoing
    // it leaves the shifted bands far from the references.
    const std::vector<slice_t> wrong =
        c.dbl ? reconstruct<double2>(c, g, sb, 1, handle()) : reconstruct<float2>(c, g, sb, 1, handle());
    EXPECT_GT(nyx_test::relative_error(wrong[1], sb[1], g, c.K), 0.5);
  }
}

// Errors come from the receiver noise the kernel passes on (1% of the
// signal, amplified by the unaliasing), from one kernel serving every image
// column after the readout transform, and for the decomposition from its cut
// at s_0 / 20, which drops the weak directions of these smooth-coil data. A
// misplaced sample, band or factor gives errors of order 1.
double tolerance(int reg, bool roft, size_t nBands, size_t K) {
  if (reg == 0) return nBands == 2 ? 0.13 : 0.25;
  if (nBands == 2) return 0.04;
  return roft ? (K == 3 ? 0.2 : 0.15) : 0.1;
}

std::vector<recon_case> recon_cases() {
  std::vector<recon_case> v;
  for (int idx : {0, 1})
    for (bool dbl : {true, false})
      for (bool leak : {false, true})
        for (int reg : {0, 1, 3}) {
          for (bool roft : {false, true}) v.push_back({dbl, leak, reg, roft, idx, 2, 1, 5, tolerance(reg, roft, 2, 5)});
          // CAIPI with three bands, an even kernel size.
          v.push_back({dbl, leak, reg, false, idx, 3, 3, 4, tolerance(reg, false, 3, 4)});
        }
  v.push_back({true, false, 1, true, 0, 3, 3, 4, tolerance(1, true, 3, 4)});
  v.push_back({false, true, 3, true, 1, 3, 3, 3, tolerance(3, true, 3, 3)});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, GrappaRecon, ::testing::ValuesIn(recon_cases()), case_name);

}  // namespace
