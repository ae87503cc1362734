#include "core/nyx_utils_fft_cuda.h"

#include <cmath>
#include <cstdint>

#include "core/nyx_core_detail.h"
#include "platform/gpu/nyx_gpu.h"

namespace {

using namespace nyx_core_detail;

// Grid length for n items on 16-thread block sides, at least 1.
inline unsigned int grid_len(unsigned int n) {
  const unsigned int g = (n + 15u) >> 4;
  return g ? g : 1u;
}

}  // namespace

template <typename T, typename R>
__global__ void nyxFFTShift_kernel(T* data, int len, int count, R scale) {
  const int x = (int)(blockIdx.x * 16 + threadIdx.x);
  const int y = (int)(blockIdx.y * 16 + threadIdx.y);
  if (x >= len / 2 || y >= count) return;
  T* p = data + (size_t)y * (size_t)len + 2 * (size_t)x;
  if (scale == R(1)) {
    p[1].x = ftz(-ftz(p[1].x));
    p[1].y = ftz(-ftz(p[1].y));
  } else {
    const R neg = -scale;
    p[0].x = ftz(ftz(p[0].x) * scale);
    p[0].y = ftz(ftz(p[0].y) * scale);
    p[1].x = ftz(ftz(p[1].x) * neg);
    p[1].y = ftz(ftz(p[1].y) * neg);
  }
}

template <typename T, typename R>
cudaError nyxFFTShift_cuda(T* data, int len, int count, R scale) {
  const dim3 block(16, 16, 1);
  const dim3 grid(grid_len((unsigned int)(len / 2)), grid_len((unsigned int)count), 1);
  NYX_LAUNCH((nyxFFTShift_kernel<T, R>), grid, block, data, len, count, scale);
  return cudaGetLastError();
}

namespace {

// (re + im)(c + s) - re c - im s gives the imaginary part with three products.
__device__ __forceinline__ void rotate(double2& v, double c, double s) {
  const double k1 = v.x * c, k2 = v.y * s, k3 = (v.x + v.y) * (c + s);
  v.x = k1 - k2;
  v.y = k3 - k1 - k2;
}

__device__ __forceinline__ void rotate(float2& v, double c, double s) {
  const float re = ftz(v.x), im = ftz(v.y);
  const float sum = ftz(re + im);
  const double k1 = (double)re * c, k2 = (double)im * s, k3 = (double)sum * (c + s);
  v.x = ftz((float)(k1 - k2));
  v.y = ftz((float)(k3 - k1 - k2));
}

}  // namespace

template <typename T>
__global__ void nyx_apply_shift_kernel(T* data, size_t dim1, size_t dim2, size_t lines, size_t columns, size_t channels,
                                       size_t centerLine, double slope, double phaseOffset) {
  const unsigned int x = blockIdx.x * 16 + threadIdx.x;
  const unsigned int y = blockIdx.y * 16 + threadIdx.y;
  if (x >= lines || y >= columns) return;
  const int32_t d = (int32_t)(x - (uint32_t)centerLine);
  const double phi = fma((double)d, slope, phaseOffset);
  const double c = cos(phi), s = sin(phi);
  T* p = data + (size_t)x * dim1 * dim2 + y;
  for (size_t k = 0; k < channels; ++k) rotate(p[k * dim1], c, s);
}

template <typename T>
cudaError nyx_apply_shift_cuda(T* data, size_t dim1, size_t dim2, size_t lines, size_t columns, size_t channels,
                               size_t centerLine, double slope, double phaseOffset) {
  const dim3 block(16, 16, 1);
  const dim3 grid(grid_len((unsigned int)lines), grid_len((unsigned int)columns), 1);
  NYX_LAUNCH((nyx_apply_shift_kernel<T>), grid, block, data, dim1, dim2, lines, columns, channels, centerLine, slope,
             phaseOffset);
  return cudaGetLastError();
}

cufftResult nyx_cufftExec(int plan, float2* input, float2* output, int direction) {
  return cufftExecC2C(plan, reinterpret_cast<cufftComplex*>(input), reinterpret_cast<cufftComplex*>(output), direction);
}

cufftResult nyx_cufftExec(int plan, double2* input, double2* output, int direction) {
  return cufftExecZ2Z(plan, reinterpret_cast<cufftDoubleComplex*>(input), reinterpret_cast<cufftDoubleComplex*>(output),
                      direction);
}

template __global__ void nyxFFTShift_kernel<float2, float>(float2*, int, int, float);
template __global__ void nyxFFTShift_kernel<double2, double>(double2*, int, int, double);
template cudaError nyxFFTShift_cuda<float2, float>(float2*, int, int, float);
template cudaError nyxFFTShift_cuda<double2, double>(double2*, int, int, double);
template __global__ void nyx_apply_shift_kernel<float2>(float2*, size_t, size_t, size_t, size_t, size_t, size_t, double,
                                                        double);
template __global__ void nyx_apply_shift_kernel<double2>(double2*, size_t, size_t, size_t, size_t, size_t, size_t,
                                                         double, double);
template cudaError nyx_apply_shift_cuda<float2>(float2*, size_t, size_t, size_t, size_t, size_t, size_t, double,
                                                double);
template cudaError nyx_apply_shift_cuda<double2>(double2*, size_t, size_t, size_t, size_t, size_t, size_t, double,
                                                 double);
