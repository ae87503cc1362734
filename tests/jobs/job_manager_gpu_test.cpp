// GPU memory figures of the job banner and the status table, on simulated
// devices of chosen sizes, and the failures of their device calls.
#include <gtest/gtest.h>

#include <cstring>

#include "jobs/job_manager.h"
#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/log_capture.h"
#include "support/test_devices.h"
#include "support/test_job.h"

using nyx_test::log_capture;
using nyx_test::start_job;
using nyx_test::test_job;

namespace {

// Checks the GPU memory figures that job_manager prints in two places, the HTML status table and
// the banner logged when a job is created. SetUp configures two simulated devices, holds one
// allocation on device 1 and fills gpus_in_use by hand, so the expected numbers are fixed. The
// tests then read the figures through dump_status or start_job. The last test makes the device
// calls behind them fail and checks the exception, the log line and the manager's state
// afterwards.
class GpuFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    NYX_SIM_ONLY("faked device memory");
    nyx_sim::device_config small;
    small.total_mem = 2000499999;  // rounds down to 2000
    nyx_sim::device_config big;
    big.total_mem = 4000000000;
    nyx_sim::configure({small, big});
    // Device 1: 2.6 MB in use now, 1.4 MB at start-up.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&block, 2600000), cudaSuccess);
    // Device 1 is entered before device 0 because the output follows the order of this list, not
    // the device numbers. The third value is the free memory at start-up.
    m.gpus_in_use.push_back({1, 4000000000, 4000000000 - 1400000});
    m.gpus_in_use.push_back({0, 2000499999, 2000499999});
    m.total_gpu_threads = 2;
  }
  // googletest calls TearDown even if SetUp stopped early, so without simulated devices it has to
  // leave before touching them. The block is freed on device 1 before the device list is replaced.
  void TearDown() override {
    if (!nyx_test::simulated_gpus) return;
    cudaSetDevice(1);
    cudaFree(block);
    nyx_sim::configure(std::vector<nyx_sim::device_config>());
  }

  void* block = nullptr;
  job_manager m;
};

// The figures are rounded millions of bytes: 2600000 gives 3, 1400000 gives 1 and 4000000000 gives
// 4000.
const char* const gpu_rows =
    "<tr><td>GPU #1 memory status:</td><td>3 used (1 @startup) / 4000 total (MiB)</td></tr>\n"
    "<tr><td>GPU #1 idle cached blocks:</td><td>0 (MiB)</td></tr>\n"
    "<tr><td>GPU #0 memory status:</td><td>0 used (0 @startup) / 2000 total (MiB)</td></tr>\n"
    "<tr><td>GPU #0 idle cached blocks:</td><td>0 (MiB)</td></tr>\n"
    "<tr><td>&nbsp;</td></tr>\n";

TEST_F(GpuFigures, StatusTableRows) {
  std::string html;
  m.dump_status(html);
  const std::string expected = std::string("<tr><td>Current uptime:</td><td>not-a-date-time</td></tr>\n") +
                               "<tr><td>Memory for slice data:</td><td>0 bytes in use, limit 0 MiB</td></tr>\n" +
                               "<tr><td>Memory for calculations:</td><td>0 bytes in use, 0 bytes idle "
                               "cached</td></tr>\n" +
                               "<tr><td>&nbsp;</td></tr>\n" + gpu_rows + "<tr bgcolor=\"MediumSeaGreen\">";
  EXPECT_NE(html.find(expected), std::string::npos) << html;
}

// The lines and the closing rule of 121 dashes are searched as one string, so their order and
// adjacency count too.
TEST_F(GpuFigures, BannerLines) {
  ASSERT_EQ(start_job(m, test_job()), 1u);
  EXPECT_EQ(log_capture::instance().count_containing("  GPU #1 memory status: 3 used (1 @startup) / 4000 total (MiB)\n"
                                                     "  GPU #1 idle cached blocks: 0 (MiB)\n"
                                                     "  GPU #0 memory status: 0 used (0 @startup) / 2000 total (MiB)\n"
                                                     "  GPU #0 idle cached blocks: 0 (MiB)\n" +
                                                     std::string(121, '-') + "\n"),
            1u)
      << log_capture::instance().dump();
}

// Four rounds run: two failing calls, each reached through the banner and through the table.
// Device 1 is named in the messages because it comes first in gpus_in_use.
TEST_F(GpuFigures, FailingDeviceCallsThrowCuda) {
  struct failure {
    nyx_sim::call kind;
    int status;
    const char* line;
  };
  const failure failures[] = {
      {nyx_sim::call::set_device, cudaErrorInvalidDevice, "cudaSetDevice failed for device 1: invalid device ordinal"},
      {nyx_sim::call::mem_get_info, cudaErrorUnknown, "cudaMemGetInfo failed for device 1: unknown error"},
  };
  for (const failure& f : failures) {
    for (bool banner : {true, false}) {
      // Emptied in each round so that lines.back() cannot be a message of the round before.
      log_capture::instance().clear();
      nyx_sim::inject_fault(f.kind, f.status);
      const char* thrown = nullptr;
      try {
        if (banner) {
          start_job(m, test_job());
        } else {
          std::string html;
          m.dump_status(html);
        }
      } catch (const char* s) {
        thrown = s;
      }
      ASSERT_NE(thrown, nullptr) << f.line;
      EXPECT_STREQ(thrown, "cuda");
      const char* category = banner ? "job_manager::create_new_job()" : "job_manager::dump_status()";
      const auto lines = log_capture::instance().of_category(category);
      ASSERT_FALSE(lines.empty()) << log_capture::instance().dump();
      EXPECT_EQ(lines.back().message, f.line);
      EXPECT_EQ(lines.back().priority, log4cpp::Priority::ERROR);
      // The job was not added, nor its worker; the locks are free again.
      EXPECT_TRUE(m.jobs.empty());
      EXPECT_TRUE(m.workers.empty());
      EXPECT_EQ(m.get_n_active_jobs(), 0u);
    }
  }
  nyx_sim::clear_faults();
  // Id 1 shows that the failed attempts used up no job number.
  EXPECT_EQ(start_job(m, test_job()), 1u);
}

}  // namespace
