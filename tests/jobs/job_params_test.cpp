// The STARTJOB keys land in the fields of the same name and are enumerated
// from the same table; the join compares every parameter.
#include <gtest/gtest.h>

#include "jobs/job_params.h"

TEST(job_params, every_key_lands_in_its_field_and_flags_count_when_positive) {
  job_params p;
  const struct {
    const char* key;
    int value;
  } keys[] = {{"nBands", 3},
              {"nMBSlices", 4},
              {"nEchoes", 2},
              {"nCols", 16},
              {"nLines", 17},
              {"nChannels", 5},
              {"KernelSize", 7},
              {"PEShift", 2},
              {"ROShift", 1},
              {"SBShiftPEFactor", 6},
              {"MBShiftPEFactor", -2},
              {"FakeKernelCalcDelay", 9},
              {"FakeUnwrapCalcDelay", 8},
              {"nBandsPerKernel", 3},
              {"RegularizationAlgo", 1},
              {"DoublePrecisionKernelCalc", 2},
              {"PerformRoFT", 1},
              {"LeakBlockKernel", 2},
              {"KernelFirstEchoOnly", 0},
              {"FixKernelScaling", -1},
              {"SendACKs", 1}};
  for (const auto& k : keys) EXPECT_TRUE(p.assign(k.key, k.value)) << k.key;
  EXPECT_EQ(p.summary(2),
            "nBands=3; Dims=16x17x5x2x4; kw=7(LB); pe=2; ro=1; shiftSB/MB=6/-2; bands_per_kernel=3; "
            "precision=dp+roft");
  EXPECT_EQ(p.FakeKernelCalcDelay, 9);
  EXPECT_EQ(p.FakeUnwrapCalcDelay, 8);
  EXPECT_EQ(p.RegularizationAlgo, 1);
  EXPECT_EQ(p.DoublePrecisionKernelCalc, 2);
  EXPECT_FALSE(p.KernelFirstEchoOnly);
  EXPECT_FALSE(p.FixKernelScaling);
  EXPECT_TRUE(p.SendACKs);
  // Enumerated once each, the keys rebuild the record.
  job_params q;
  size_t n = 0;
  p.for_each_key([&](const char* key, int64_t value) {
    EXPECT_TRUE(q.assign(key, int(value))) << key;
    ++n;
  });
  EXPECT_EQ(n, sizeof(keys) / sizeof(keys[0]));
  EXPECT_EQ(q, p);
  // Neither is a job parameter: the process name is only logged, SaveToFile
  // only selects the save-only mode; header names are case-sensitive.
  EXPECT_FALSE(p.assign("ProcessName", 1));
  EXPECT_FALSE(p.assign("SaveToFile", 1));
  EXPECT_FALSE(p.assign("nbands", 1));
}

TEST(job_params, join_compares_every_parameter_after_the_defaults) {
  job_params a, b;
  a.nBands = b.nBands = 8;
  a.nEchoes = 1;          // -1 resolves to 1
  a.nBandsPerKernel = 8;  // -1 resolves to nBands
  b.resolve_defaults();
  EXPECT_EQ(a, b);
  b.host = "10.0.0.2";
  EXPECT_NE(a, b);
  b = a;
  b.DoublePrecisionKernelCalc = 1;  // compared as received, not as the mode it leads to
  EXPECT_NE(a, b);
}
