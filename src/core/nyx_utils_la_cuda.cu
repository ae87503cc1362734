#include "core/nyx_utils_la_cuda.h"

#include "core/nyx_core_detail.h"

namespace {

using namespace nyx_core_detail;

inline unsigned int blocks_for(size_t len) {
  unsigned int b = (static_cast<unsigned int>(len) + 15u) / 16u;
  return b == 0 ? 1u : b;
}

}  // namespace

template <typename T>
__global__ void nyx_complex_transpose_kernel(T* in, size_t rows, size_t cols, T* out, bool conjugate) {
  unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < rows && y < cols) {
    T v = in[y * rows + x];
    if (conjugate) v.y = -v.y;
    out[x * cols + y] = v;
  }
}

template <typename T>
cudaError nyx_complex_transpose_cuda(T* in, size_t rows, size_t cols, T* out, bool conjugate) {
  dim3 grid(blocks_for(rows), blocks_for(cols), 1);
  dim3 block(16, 16, 1);
  NYX_LAUNCH((nyx_complex_transpose_kernel<T>), grid, block, in, rows, cols, out, conjugate);
  return cudaGetLastError();
}

template <typename T, typename R>
__global__ void nyx_threshold_sv_kernel(R* svec, T* S, size_t n, R threshold) {
  unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (y != 0 || x >= n) return;
  R ref = ftz(nyx_sv_reference<R>(threshold, ftz(svec[0])));
  R s = ftz(svec[x]);
  // A NaN fails the comparison and gives 0.
  S[x * n + x].x = (s >= ref) ? ftz(R(1) / s) : R(0);
}

template <typename T, typename R>
cudaError nyx_threshold_sv_cuda(R* svec, T* S, size_t n, R threshold) {
  dim3 grid(blocks_for(n), 1, 1);
  dim3 block(16, 16, 1);
  NYX_LAUNCH((nyx_threshold_sv_kernel<T, R>), grid, block, svec, S, n, threshold);
  return cudaGetLastError();
}

template cudaError nyx_complex_transpose_cuda<double2>(double2*, size_t, size_t, double2*, bool);
template cudaError nyx_complex_transpose_cuda<float2>(float2*, size_t, size_t, float2*, bool);
template cudaError nyx_threshold_sv_cuda<double2, double>(double*, double2*, size_t, double);
template cudaError nyx_threshold_sv_cuda<float2, float>(float*, float2*, size_t, float);
