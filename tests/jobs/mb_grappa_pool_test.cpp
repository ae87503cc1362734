// Whole jobs through the queue on a mixed pool of CPU threads and threads on
// simulated GPUs: uploads in scanner order, results against the offline
// algorithms.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "jobs/mb_grappa_test_env.h"

namespace {

using namespace mb_test;

// Uploads and expected images of one job.
struct scanner_job {
  job_spec s;
  size_t reps = 3;
  std::map<std::pair<size_t, size_t>, slice_t> refs;                  // (echo, sb slice)
  std::map<std::tuple<size_t, size_t, size_t>, slice_t> mb;           // (rep, echo, mb slice)
  std::map<std::tuple<size_t, size_t, size_t>, slice_t> expected;     // (rep, echo, sb slice)

  size_t kernel_echoes() const { return s.KernelFirstEchoOnly ? 1 : size_t(s.nEchoes); }

  template <typename K, typename U>
  void expect(const nyx_test::offline_job& off, const slice_geometry& g) {
    const size_t nMB = size_t(s.nMBSlices), nB = size_t(s.nBands);
    for (size_t e = 1; e <= size_t(s.nEchoes); ++e)
      for (size_t m = 1; m <= nMB; ++m) {
        const size_t ke = s.KernelFirstEchoOnly ? 1 : e;
        std::vector<slice_t> group;
        for (size_t b = 0; b < nB; ++b) group.push_back(refs.at({ke, m + b * nMB}));
        std::vector<K> kernel;
        ASSERT_TRUE(nyx_test::offline_kernel<K>(off, g, group, kernel));
        std::vector<U> used(kernel.size());
        for (size_t i = 0; i < kernel.size(); ++i) used[i] = {decltype(U::x)(kernel[i].x), decltype(U::y)(kernel[i].y)};
        for (size_t r = 1; r <= reps; ++r) {
          std::vector<slice_t> bands;
          ASSERT_TRUE(nyx_test::offline_unalias<U>(off, g, mb.at({r, e, m}), used, bands));
          for (size_t b = 0; b < nB; ++b) expected[{r, e, m + b * nMB}] = bands[b];
        }
      }
  }

  void make() {
    const slice_geometry g = s.geometry();
    const size_t nMB = size_t(s.nMBSlices), nB = size_t(s.nBands);
    nyx_test::synthetic_options opt;
    for (size_t e = 1; e <= kernel_echoes(); ++e)
      for (size_t m = 1; m <= nMB; ++m) {
        opt.seed = unsigned(100 * e + m);
        std::vector<slice_t> sb = nyx_test::make_sb_slices(g, opt);
        for (size_t b = 0; b < nB; ++b) refs[{e, m + b * nMB}] = sb[b];
      }
    for (size_t r = 1; r <= reps; ++r)
      for (size_t e = 1; e <= size_t(s.nEchoes); ++e)
        for (size_t m = 1; m <= nMB; ++m) {
          opt.seed = unsigned(10000 + 1000 * r + 100 * e + m);
          mb[{r, e, m}] = nyx_test::make_mb_slice(nyx_test::make_sb_slices(g, opt), g, s.PEShift, s.SBShiftPEFactor,
                                                  s.echo_line());
        }
    nyx_test::offline_job off;
    off.KernelSize = size_t(s.KernelSize);
    off.PEShift = s.PEShift;
    off.SBShiftPEFactor = s.SBShiftPEFactor;
    off.MBShiftPEFactor = s.MBShiftPEFactor;
    off.echo_line = s.echo_line();
    off.RegularizationAlgo = s.RegularizationAlgo;
    off.PerformRoFT = s.PerformRoFT;
    off.FixKernelScaling = s.FixKernelScaling;
    off.LeakBlockKernel = s.LeakBlockKernel;
    if (s.precision <= 0)
      expect<float2, float2>(off, g);
    else if (s.precision == 1)
      expect<double2, float2>(off, g);
    else
      expect<double2, double2>(off, g);
  }

  // Scanner order: every reference, then the multiband slices repetition by
  // repetition.
  void upload(job_manager& m, const worker_ptr& w) const {
    for (const auto& r : refs) put_sb(m, w, r.first.first, r.first.second, r.second, s.echo_line());
    for (const auto& x : mb)
      put_mb(m, w, std::get<2>(x.first), std::get<1>(x.first), std::get<0>(x.first), x.second, s.echo_line());
  }

  bool all_finished(job_manager& m, const worker_ptr& w) const {
    for (const auto& x : expected)
      if (m.get_status_MBUnwrapping(w, int64_t(std::get<2>(x.first)), int64_t(std::get<1>(x.first)),
                                    int64_t(std::get<0>(x.first))) != status_finished)
        return false;
    return true;
  }

  // Every image equal to the offline one; every multiband buffer released.
  void check(job_manager& m, const worker_ptr& w, double tol) const {
    const slice_geometry g = s.geometry();
    double worst = 0;
    for (const auto& x : expected) {
      boost::shared_ptr<nyx_data<float2>> img = m.get_ptr_MBUnwrappedImg(
          w, int64_t(std::get<2>(x.first)), int64_t(std::get<1>(x.first)), int64_t(std::get<0>(x.first)));
      ASSERT_TRUE(img);
      const slice_t got = read_back(*img);
      ASSERT_EQ(x.second.size(), got.size());
      worst = std::max(worst, nyx_test::relative_error(got, x.second, g, 0));
    }
    EXPECT_LT(worst, tol);
    for (const auto& x : mb) {
      boost::shared_ptr<nyx_data<float2>> d = m.get_ptr_MBRawData(
          w, int64_t(std::get<2>(x.first)), int64_t(std::get<1>(x.first)), int64_t(std::get<0>(x.first)));
      ASSERT_TRUE(d);
      EXPECT_TRUE(d->isEmpty(-1));
    }
  }
};

struct pool_case {
  const char* name;
  int precision;
  int reg;
  bool leak;
  bool roft;
  bool first_echo_only;
  int nEchoes;
  int PEShift;  // CAIPI with the shift factors 1 / -1 when above 1
  double tol;   // relative to the offline result: the places' rounding only
};
void PrintTo(const pool_case& c, std::ostream* os) { *os << c.name; }

class PoolJob : public sim_env, public ::testing::WithParamInterface<pool_case> {};

TEST_P(PoolJob, ResultsEqualTheOfflineAlgorithms) {
  const pool_case& c = GetParam();
  job_manager m;
  calc_pool pool(m, 2, {0, 1}, 2);

  scanner_job j;
  j.s.precision = c.precision;
  j.s.RegularizationAlgo = c.reg;
  j.s.LeakBlockKernel = c.leak;
  j.s.PerformRoFT = c.roft;
  j.s.KernelFirstEchoOnly = c.first_echo_only;
  j.s.nEchoes = c.nEchoes;
  j.s.PEShift = c.PEShift;
  j.s.SBShiftPEFactor = c.PEShift > 1 ? 1 : 0;
  j.s.MBShiftPEFactor = c.PEShift > 1 ? -1 : 0;
  j.make();

  worker_ptr w = open_job(m, j.s, "job");
  j.upload(m, w);
  ASSERT_TRUE(wait_until([&] { return j.all_finished(m, w); })) << nyx_test::log_capture::instance().dump();
  j.check(m, w, c.tol);
  EXPECT_EQ(0, m.get_error(w));
  for (size_t e = 1; e <= j.kernel_echoes(); ++e)
    for (int64_t mb = 1; mb <= j.s.nMBSlices; ++mb)
      EXPECT_EQ(status_finished, m.get_status_CalculatingGRAPPAKernel(w, int64_t(e), mb, false));
  EXPECT_EQ(0u, nyx_test::log_capture::instance().count_containing("failed"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PoolJob,
    // A single-precision kernel computed on a device differs from the host's
    // by a few 1e-4 (the normal matrix's conditioning); a misplaced band or
    // sample gives errors of order 1.
    ::testing::Values(pool_case{"sp_inv", 0, 1, false, false, false, 1, 1, 2e-3},
                      pool_case{"dp_to_sp_svd", 1, 0, false, false, false, 2, 1, 1e-4},
                      pool_case{"dp_gesv_leak_roft", 2, 3, true, true, false, 1, 1, 1e-9},
                      pool_case{"dp_to_sp_caipi", 1, 1, false, false, false, 1, 2, 1e-4},
                      pool_case{"sp_first_echo_only", 0, 1, false, false, true, 3, 1, 2e-3}),
    [](const ::testing::TestParamInfo<pool_case>& i) { return std::string(i.param.name); });

}  // namespace
