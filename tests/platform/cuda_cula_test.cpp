// The CULA-shaped layer over cuSOLVER on a real device (built only with
// NYX_GPU=cuda): a solver work space that the device cannot hold is
// culaInsufficientMemory without info, so the wrappers answer status 5.
#include <vector>

#include "gpu_sim_fixture.h"

using nyx_test::gpu_sim;

TEST_F(gpu_sim, WorkSpaceTheDeviceCannotHoldIsInsufficientMemoryWithoutInfo) {
  ASSERT_EQ(culaSelectDevice(0), culaNoError);
  ASSERT_EQ(culaInitialize(), culaNoError);
  const int n = 64;
  std::vector<double2> eye(size_t(n) * n, double2{0, 0});
  for (int i = 0; i < n; ++i) eye[size_t(i) * (n + 1)] = double2{1, 0};
  double2* a = device_alloc<double2>(eye.size());
  int* piv = device_alloc<int>(size_t(n));
  ASSERT_EQ(cudaMemcpy(a, eye.data(), eye.size() * sizeof(double2), cudaMemcpyHostToDevice), cudaSuccess);

  // Take whatever the device still grants, down to blocks of 256 bytes; the
  // first factorisation of this thread then finds no room for its work space.
  std::vector<void*> filler;
  size_t free_b = 0, total_b = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_b, &total_b), cudaSuccess);
  for (size_t chunk = free_b; chunk >= 256;) {
    void* p = nullptr;
    if (cudaMalloc(&p, chunk) == cudaSuccess) {
      filler.push_back(p);
    } else {
      cudaGetLastError();
      chunk /= 2;
    }
  }
  const culaStatus full = culaDeviceZgetrf(n, n, a, n, piv);
  const culaInfo info = culaGetErrorInfo();
  for (void* p : filler) cudaFree(p);
  EXPECT_EQ(full, culaInsufficientMemory);
  EXPECT_EQ(info, 0);

  // With the memory back the same call goes through.
  EXPECT_EQ(culaDeviceZgetrf(n, n, a, n, piv), culaNoError);
  cudaFree(a);
  cudaFree(piv);
  culaShutdown();
}
