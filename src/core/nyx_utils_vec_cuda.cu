#include "core/nyx_utils_vec_cuda.h"

#include <algorithm>

#include "core/nyx_core_detail.h"

namespace {

using namespace nyx_core_detail;

template <typename D>
struct convert;
template <>
struct convert<double2> {
  __device__ static double2 from(double2 v) { return v; }
  __device__ static double2 from(float2 v) { return make_double2(ftz(v.x), ftz(v.y)); }
};
template <>
struct convert<float2> {
  __device__ static float2 from(float2 v) { return v; }
  __device__ static float2 from(double2 v) {
    return make_float2(ftz(static_cast<float>(v.x)), ftz(static_cast<float>(v.y)));
  }
};

}  // namespace

template <typename S, typename D>
__global__ void nyx_copyVec_kernel(S* src, D* dst, size_t n) {
  const size_t stride = static_cast<size_t>(gridDim.x) * blockDim.x;
  for (size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
    dst[i] = convert<D>::from(src[i]);
}

template <typename S, typename D>
cudaError nyx_copyVec_cuda(S* src, D* dst, size_t n) {
  const size_t threads = 256, most_blocks = size_t(1) << 20;
  const size_t blocks = std::min(std::max<size_t>((n + threads - 1) / threads, 1), most_blocks);
  NYX_LAUNCH((nyx_copyVec_kernel<S, D>), dim3(static_cast<unsigned int>(blocks), 1, 1),
             dim3(static_cast<unsigned int>(threads), 1, 1), src, dst, n);
  return cudaGetLastError();
}

__global__ void nyx_probe_kernel(int* unused) { (void)unused; }

cudaError nyx_probe_cuda() {
  NYX_LAUNCH(nyx_probe_kernel, dim3(1, 1, 1), dim3(1, 1, 1), nullptr);
  return nyx_gpu_finish(cudaGetLastError());
}

template cudaError nyx_copyVec_cuda<double2, double2>(double2*, double2*, size_t);
template cudaError nyx_copyVec_cuda<float2, double2>(float2*, double2*, size_t);
template cudaError nyx_copyVec_cuda<double2, float2>(double2*, float2*, size_t);
template cudaError nyx_copyVec_cuda<float2, float2>(float2*, float2*, size_t);
