// Work that cannot run never holds up work that can: a job behind a job whose
// slices wait for references that never come, two jobs whose events rank in
// a circle, a backlog of job ends before a job; and a job that has finished
// stays finished when a GETRESULT of it was still waiting at its end.
#include <gtest/gtest.h>

#include "e2e/scheduling_scenarios.h"

namespace {

using nyx_test::server_binary;

// Normal figures are well under a second; the bounds leave room for a busy
// machine while staying far below the 60 s that a stall costs.
const double kPromptly = 10;

TEST(Scheduling, JobBehindAStalledJobGetsItsResultsAndWaitingSlicesCostNoCpu) {
  const nyx_e2e::stall_figures f = nyx_e2e::run_stalled_job(server_binary(), 3.0);
  ASSERT_TRUE(f.started);
  EXPECT_TRUE(f.normal_ok);
  EXPECT_LT(f.normal_s, kPromptly);
  EXPECT_GE(f.parked_cpu_share, 0);
  EXPECT_LT(f.parked_cpu_share, 0.01);  // cycling them costs about 2 %
}

TEST(Scheduling, CircleOfTwoJobsOnOneThread) {
  const nyx_e2e::circle_figures f = nyx_e2e::run_circle(server_binary());
  ASSERT_TRUE(f.started);
  EXPECT_TRUE(f.a_ok);
  EXPECT_LT(f.a_s, kPromptly);
}

TEST(Scheduling, ManyJobEndsThenAJob) {
  const nyx_e2e::backlog_figures f = nyx_e2e::run_backlog(server_binary(), 200, 1.0);
  ASSERT_TRUE(f.started);
  EXPECT_TRUE(f.cycles_ok);
  EXPECT_TRUE(f.job_ok);
  EXPECT_LT(f.job_s, kPromptly);
}

TEST(Scheduling, FinishedJobStaysFinishedAfterAGetresultWaitingAcrossItsEnd) {
  const nyx_e2e::ended_wait_figures f = nyx_e2e::run_getresult_across_endjob(server_binary());
  ASSERT_TRUE(f.started);
  EXPECT_EQ(400, f.waiting_getresult);
  EXPECT_EQ(0, f.after_end.active);
  EXPECT_EQ(1, f.after_end.completed);
  EXPECT_EQ(0, f.after_end.errors);
  // Cleanup ran at the first end: ids start at 1 again; and it runs again at
  // the second end.
  EXPECT_EQ(1, f.second_worker);
  EXPECT_EQ(2, f.after_second.completed);
  EXPECT_EQ(0, f.after_second.errors);
  EXPECT_EQ(2u, f.cleanups);
  EXPECT_EQ(1, f.third_worker);
}

}  // namespace
