// Kernels written as for nvcc, run by the simulator through NYX_LAUNCH.
#include <vector>

#include "gpu_sim_fixture.h"

namespace {

template <typename S, typename D>
__global__ void narrow_kernel(const S* src, D* dst, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && threadIdx.y == 0) {
    dst[i].x = nyx_ftz(float(src[i].x));
    dst[i].y = nyx_ftz(float(src[i].y));
  }
}

__global__ void index_kernel(int* out, unsigned int cols, unsigned int rows) {
  unsigned int x = blockIdx.x * 16 + threadIdx.x, y = blockIdx.y * 16 + threadIdx.y;
  if (x < cols && y < rows) out[y * cols + x] += int(x + 1000 * y) + 1;
}

}  // namespace

using nyx_test::gpu_sim;

TEST_F(gpu_sim, TemplateKernelNarrowsWithFlushToZero) {
  const std::vector<double2> in = {{1.0 / 3.0, -2.5}, {1e-40, -1e-39}, {1e-30, 3e38}, {-0.0, 7}};
  double2* src = device_alloc<double2>(in.size());
  float2* dst = device_alloc<float2>(in.size());
  ASSERT_EQ(cudaMemcpy(src, in.data(), in.size() * sizeof(double2), cudaMemcpyHostToDevice), cudaSuccess);
  NYX_LAUNCH((narrow_kernel<double2, float2>), dim3(1), dim3(16, 16), src, dst, unsigned(in.size()));
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<float2> out(in.size());
  ASSERT_EQ(cudaMemcpy(out.data(), dst, out.size() * sizeof(float2), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out[0].x, 1.0f / 3.0f);
  EXPECT_EQ(out[1].x, 0.0f);  // subnormal in single precision
  EXPECT_EQ(out[1].y, 0.0f);
  EXPECT_TRUE(std::signbit(out[1].y));
  EXPECT_EQ(out[2].x, 1e-30f);
  EXPECT_EQ(out[2].y, 3e38f);
  EXPECT_TRUE(std::signbit(out[3].x));
}

TEST_F(gpu_sim, KernelCoversTheWholeGridOnce) {
  const unsigned cols = 100, rows = 37;
  int* d = device_alloc<int>(cols * rows);
  ASSERT_EQ(cudaMemset(d, 0, cols * rows * sizeof(int)), cudaSuccess);
  NYX_LAUNCH(index_kernel, dim3((cols + 15) / 16, (rows + 15) / 16), dim3(16, 16), d, cols, rows);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<int> out(cols * rows);
  ASSERT_EQ(cudaMemcpy(out.data(), d, out.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < cols; ++x) ASSERT_EQ(out[y * cols + x], int(x + 1000 * y) + 1) << x << "," << y;

  NYX_LAUNCH(index_kernel, dim3(1), dim3(16, 16, 8), d, cols, rows);  // 2048 threads: refused
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}
