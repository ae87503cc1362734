// Whole jobs through the queue on a mixed pool of CPU threads and threads on
// GPUs: uploads in scanner order, results against the offline
// algorithms.
#include <gtest/gtest.h>

#include "jobs/mb_grappa_test_env.h"

namespace {

using namespace mb_test;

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
  NYX_NEED_GPUS(2);
  job_manager m;
  calc_pool pool(m, 2, {0, 1}, 2);

  scanner_job j;
  j.s.DoublePrecisionKernelCalc = c.precision;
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

INSTANTIATE_TEST_SUITE_P(Modes, PoolJob,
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
