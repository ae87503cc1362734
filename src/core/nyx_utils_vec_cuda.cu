#include "core/nyx_utils_vec_cuda.h"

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
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) dst[i] = convert<D>::from(src[i]);
}

template <typename S, typename D>
cudaError nyx_copyVec_cuda(S* src, D* dst, size_t n) {
  unsigned int blocks = (static_cast<unsigned int>(n) + 15u) / 16u;
  dim3 grid(blocks == 0 ? 1u : blocks, 1, 1);
  dim3 block(16, 16, 1);
  NYX_LAUNCH((nyx_copyVec_kernel<S, D>), grid, block, src, dst, n);
  return cudaGetLastError();
}

template cudaError nyx_copyVec_cuda<double2, double2>(double2*, double2*, size_t);
template cudaError nyx_copyVec_cuda<float2, double2>(float2*, double2*, size_t);
template cudaError nyx_copyVec_cuda<double2, float2>(double2*, float2*, size_t);
template cudaError nyx_copyVec_cuda<float2, float2>(float2*, float2*, size_t);
