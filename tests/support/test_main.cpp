// Test main of every suite: log capture on the root category, a clean
// capture per test, the list of tests that use the GPUs when asked for, and
// the simulator's misuse reports as test failures.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_devices.h"
#if defined(NYX_GPU_SIM)
#include "platform/gpu/sim/nyx_sim_control.h"
#endif

namespace {
class clear_log_listener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    nyx_test::log_capture::instance().clear();
    nyx_test::set_root_priority(log4cpp::Priority::DEBUG);
  }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  nyx_test::install_log_capture();
  ::testing::UnitTest::GetInstance()->listeners().Append(new clear_log_listener);
  nyx_test::log_gpu_tests(::testing::UnitTest::GetInstance()->listeners());
#if defined(NYX_GPU_SIM)
  // What a device would punish at random fails the test that did it.
  nyx_sim::set_misuse_handler([](const char* what) { ADD_FAILURE() << "GPU simulator: " << what; });
#endif
  return RUN_ALL_TESTS();
}
