// The runtime's last-error rule, which the system's launchers rely on: the
// simulator keeps it as the real runtime does.
#include <thread>

#include "gpu_sim_fixture.h"

using nyx_test::gpu_sim;

TEST_F(gpu_sim, LastErrorIsKeptUntilRead) {
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(9), cudaErrorInvalidDevice);
  int dev = 0;
  EXPECT_EQ(cudaGetDevice(&dev), cudaSuccess);  // success does not clear it
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  std::thread([] { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }).join();  // per thread
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_STREQ(cudaGetErrorString(cudaError_t(12345)), "unrecognized error code");
}
