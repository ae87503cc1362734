// Whether a group's references are all there, the kernel driver asks the
// slots under the jobs lock: a GPU thread that has claimed the group copies
// the same buffers to its device meanwhile, and a buffer's fields are its
// holder's alone. The simulator's own locks order most of these accesses, so
// the sanitizer need not see a look at the buffers here; every build checks
// that each group's kernel and images come.
#include <gtest/gtest.h>

#include "jobs/mb_grappa_test_env.h"

namespace {

using namespace mb_test;

class SlotPresence : public sim_env {
 protected:
  // Only errors are written while the threads run: every line written takes
  // the capture's lock, which would order the threads' accesses and hide a
  // race from the sanitizer.
  void SetUp() override {
    sim_env::SetUp();
    nyx_test::set_root_priority(log4cpp::Priority::ERROR);
  }
  void TearDown() override {
    nyx_test::set_root_priority(log4cpp::Priority::DEBUG);
    sim_env::TearDown();
  }
};

TEST_F(SlotPresence, KernelEventsOfOneGroupOnTwoGpuThreads) {
  NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, 0, {0}, 2);
  scanner_job j;
  j.reps = 1;
  j.s.nMBSlices = 4;
  j.make();
  worker_ptr w = open_job(m, j.s, "job");
  j.upload(m, w);
  ASSERT_TRUE(wait_until([&] { return j.all_finished(m, w); }));
  EXPECT_EQ(0, m.get_error(w));
  for (int64_t mb = 1; mb <= 4; ++mb)
    EXPECT_EQ(status_finished, m.get_status_CalculatingGRAPPAKernel(w, 1, mb, false)) << mb;
  pool.stop();
}

}  // namespace
