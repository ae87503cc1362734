// A device whose context meets a sticky error: the job whose task met it
// fails, the device goes out of service, and the CPU threads and the other
// device finish every other job.
#include <gtest/gtest.h>

#include "core/nyx_mem_cache.h"
#include "jobs/mb_grappa_test_env.h"

namespace {

using namespace mb_test;
using nyx_test::log_capture;

class DeviceFault : public sim_env {};

TEST_F(DeviceFault, StickyFaultTakesOnlyItsDeviceOutOfService) {
  NYX_SIM_ONLY("fault injection");
  job_manager m;
  const size_t mem = size_t(512) << 20;
  m.gpus_in_use = {nyx_gpu_info{0, mem, mem}, nyx_gpu_info{1, mem, mem}};
  calc_pool pool(m, 1, {0, 1}, 2);
  // The first kernel that device 1 runs faults.
  nyx_sim::inject_execution_fault(1, cudaErrorIllegalAddress);

  // One job at a time: the job running when device 1 takes its first task
  // is the one whose task meets the fault; every other job finishes.
  size_t failed = 0, finished_after = 0;
  for (int n = 0; n < 8 && finished_after < 2; ++n) {
    scanner_job j;
    j.s.DoublePrecisionKernelCalc = 1;  // the kernel is converted on the device
    j.make();
    worker_ptr w = open_job(m, j.s, "job" + std::to_string(n));
    const bool dead_before = m.device_health.out_of_service(1);
    j.upload(m, w);
    ASSERT_TRUE(wait_until([&] { return m.get_error(w) == 1 || j.all_finished(m, w); }))
        << log_capture::instance().dump();
    if (m.get_error(w) == 1) {
      EXPECT_FALSE(dead_before) << "job " << n << " failed although device 1 was out of service already\n"
                                << log_capture::instance().dump();
      ++failed;
      // The thread that met the fault marks the device after failing its task.
      ASSERT_TRUE(wait_until([&] { return m.device_health.out_of_service(1); })) << log_capture::instance().dump();
      continue;
    }
    j.check(m, w, 1e-4);
    EXPECT_EQ(0, m.get_error(w));
    if (dead_before) ++finished_after;
  }
  EXPECT_EQ(1u, failed);
  EXPECT_EQ(2u, finished_after);
  EXPECT_FALSE(m.device_health.out_of_service(0));

  const std::string out = "out of service after CUDA error 700 (an illegal memory access was encountered)";
  EXPECT_EQ(1u, log_capture::instance().count_containing(": GPU device #1 " + out + "; its threads take no more work"))
      << log_capture::instance().dump();
  EXPECT_GE(log_capture::instance().count_containing("- mb_grappa_calc failed for SBslice ") +
                log_capture::instance().count_containing("- mb_unwrap failed for MBslice "),
            1u);
  EXPECT_GE(log_capture::instance().count("GPU 1 thread 0: finished") +
                log_capture::instance().count("GPU 1 thread 1: finished"),
            1u);
  EXPECT_EQ(0u, log_capture::instance().count("GPU 0 thread 0: finished") +
                    log_capture::instance().count("GPU 0 thread 1: finished") +
                    log_capture::instance().count("CPU thread 0: finished"));

  // The cache lets the dead device's blocks go (the slots' device copies
  // included) instead of freeing them there, where every free would fail.
  // Only a call shows a sticky error: the device's other thread may meet it
  // in a free of its own before the device is marked, never after.
  EXPECT_FALSE(nyx_mem_cache::device_held(1));
  EXPECT_EQ(0u, nyx_mem_cache::device_idle_bytes(1));
  size_t frees_after_marking = 0;
  bool marked = false;
  for (const nyx_test::log_line& l : log_capture::instance().lines()) {
    if (l.message.find(": GPU device #1 " + out) != std::string::npos) marked = true;
    if (marked && (l.message.find(": cudaFree failed") != std::string::npos ||
                   l.message.find(": cudaFreeHost failed") != std::string::npos))
      ++frees_after_marking;
  }
  EXPECT_TRUE(marked);
  EXPECT_EQ(0u, frees_after_marking) << log_capture::instance().dump();

  // The status page and the next job's banner name the device instead of
  // asking it for its memory.
  std::string html;
  m.dump_status(html);
  EXPECT_NE(std::string::npos, html.find("<tr><td>GPU #1 memory status:</td><td>" + out + "</td></tr>")) << html;
  EXPECT_NE(std::string::npos, html.find("<tr><td>GPU #0 memory status:</td><td>")) << html;
  EXPECT_NE(std::string::npos, html.find("<tr><td>GPU #0 idle cached blocks:</td><td>")) << html;
  EXPECT_EQ(std::string::npos, html.find("GPU #1 idle cached blocks")) << html;
  log_capture::instance().clear();
  scanner_job last;
  open_job(m, last.s, "banner");
  EXPECT_EQ(1u, log_capture::instance().count_containing("\n  GPU #1 memory status: " + out + "\n"))
      << log_capture::instance().dump();
}

}  // namespace
