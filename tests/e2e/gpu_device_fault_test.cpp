// The server with one of two simulated devices failing for good: its first
// kernel after the start-up check meets a sticky fault. The acquisition whose
// task ran there fails; the CPU thread and the other device finish every
// later one, and the status page names the device out of service.
#include <chrono>
#include <thread>

#include "e2e/acquisition.h"
#include "e2e/e2e_common.h"
#include "support/test_devices.h"

namespace {

using nyx_e2e::acquisition;
using nyx_e2e::worker_report;

TEST(GpuDeviceFault, OnlyTheJobThatMetItFailsAndThePageNamesTheDevice) {
  NYX_SIM_ONLY("fault injection");
  nyx_e2e::running_server s({"--cpu-threads", "1", "--gpu-devices", "2", "--gpu-threads", "2", "--io-threads", "8"},
                            {{"NYX_SIM_GPUS", "mem=2G;mem=2G,fault=700@2"}});
  ASSERT_TRUE(s.started()) << s.proc().err();
  const std::string out_of_service = "out of service after CUDA error 700 (an illegal memory access was encountered)";
  const std::string dead = ": GPU device #1 " + out_of_service + "; its threads take no more work\n";

  // One acquisition at a time: the one running when device 1 takes its
  // first task meets the fault.
  size_t failed = 0, finished_after = 0;
  for (int n = 0; n < 8 && finished_after < 2; ++n) {
    acquisition a;
    a.job_id = "acq" + std::to_string(n);
    a.nCols = a.nLines = 32;
    a.nChannels = 8;
    a.nBands = 2;
    a.nMBSlices = 3;
    a.reps = 2;
    a.KernelSize = 5;
    a.DoublePrecisionKernelCalc = -1;  // the default of a GPU server: double kernels, single unaliasing
    a.precision_mode = 1;
    a.seed = unsigned(30 + n);
    ASSERT_TRUE(a.build());
    const bool dead_before = s.proc().out().find(dead) != std::string::npos;
    const std::vector<worker_report> r = nyx_e2e::run_acquisition(a, s.proc().port(), 1);
    ASSERT_EQ(1u, r.size());
    if (!r[0].failures.empty()) {
      EXPECT_FALSE(dead_before) << a.job_id << " failed after device 1 went out of service: " << r[0].failures[0];
      ++failed;
      for (int i = 0; i < 2000 && s.proc().out().find(dead) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    EXPECT_EQ(a.slices(), r[0].results) << a.job_id;
    EXPECT_LE(r[0].max_error, 1e-5) << a.job_id;
    if (dead_before) ++finished_after;
  }
  EXPECT_EQ(1u, failed);
  EXPECT_EQ(2u, finished_after);

  const nyx_test::http_response page = s.client().status_page();
  EXPECT_NE(std::string::npos, page.body.find("<tr><td>GPU #1 memory status:</td><td>" + out_of_service + "</td></tr>"))
      << page.body;
  EXPECT_NE(std::string::npos, page.body.find("<tr><td>GPU #0 memory status:</td><td>")) << page.body;
  EXPECT_NE(std::string::npos, page.body.find("<tr bgcolor=\"Yellow\"><td>Jobs with error:</td><td>1</td></tr>"))
      << page.body;
  EXPECT_EQ(0, s.stop());
  const std::string out = s.proc().out();
  EXPECT_EQ(1u, nyx_e2e::count_of(out, dead)) << out;
  EXPECT_NE(std::string::npos, out.find("  GPU #1 memory status: " + out_of_service + "\n")) << out;
  EXPECT_EQ("", s.proc().err());
}

}  // namespace
