// The GPU life cycle seen from outside, on simulated GPUs: jobs back to back
// with two GPU threads on one device, each ended as the next starts; a job
// that ends while its multiband slice waits for its kernel; the status
// page's GPU figures.
#include <gtest/gtest.h>

#include "e2e/gpu_scenarios.h"
#include "support/test_devices.h"

namespace {

TEST(GpuLifeCycle, BackToBackJobsResetOnlyWhenNothingIsHeld) {
  NYX_NEED_GPUS(1);
  const nyx_e2e::back_to_back_figures f =
      nyx_e2e::run_back_to_back(nyx_test::server_binary(), 4, 2, nyx_e2e::sched_job("shape"));
  ASSERT_TRUE(f.started);
  EXPECT_EQ(f.jobs_ok, 4);
  EXPECT_EQ(f.jobs_identical, 4);
  EXPECT_EQ(f.failed_frees, 0u);
  EXPECT_EQ(f.error_lines, 0u);
  EXPECT_TRUE(f.server_alive);
  // What the jobs hold, and the idle blocks apart.
  EXPECT_GT(f.during_job.used, f.after_end.used);
  EXPECT_GE(f.after_results.idle_cached, 0);
  EXPECT_EQ(f.after_end.used, 0);
  EXPECT_EQ(f.after_end.idle_cached, 0);
}

TEST(GpuLifeCycle, EndedJobsWaitingSliceIsDroppedBeforeTheReset) {
  NYX_NEED_GPUS(1);
  const nyx_e2e::drop_figures f = nyx_e2e::run_drop_before_reset(nyx_test::server_binary());
  ASSERT_TRUE(f.started);
  ASSERT_TRUE(f.reset_seen);
  EXPECT_TRUE(f.dropped_first);
  EXPECT_EQ(f.setups_after_reset, 0u);
  ASSERT_FALSE(f.tail.empty());
  EXPECT_EQ(f.tail.back().find("GPU 0 thread 0: waiting for event"), 0u) << f.tail.back();
}

}  // namespace
