// GPU rearrangement kernels of the kernel calculation and the unaliasing.
// Plain gathers: each thread takes one run (a line of one channel, one
// window, one target run) and loops inside it; no shared memory, no atomics.
#include "grappa/mb_grappa_calc_cuda.h"

#include <algorithm>

namespace {

// Part-by-part conversion between the complex types as the device does it:
// single precision is flushed to zero whenever it enters or leaves arithmetic
// (widening, rounding, adding); same-type copies are bit copies.
template <typename D, typename S>
struct mb_cvt;
template <>
struct mb_cvt<float2, float2> {
  static __device__ __forceinline__ float2 get(const float2& v) { return v; }
};
template <>
struct mb_cvt<double2, double2> {
  static __device__ __forceinline__ double2 get(const double2& v) { return v; }
};
template <>
struct mb_cvt<double2, float2> {
  static __device__ __forceinline__ double2 get(const float2& v) {
    return make_double2((double)nyx_ftz(v.x), (double)nyx_ftz(v.y));
  }
};
template <>
struct mb_cvt<float2, double2> {
  static __device__ __forceinline__ float2 get(const double2& v) {
    return make_float2(nyx_ftz((float)v.x), nyx_ftz((float)v.y));
  }
};

__device__ __forceinline__ void mb_add(double2& a, const double2& b) {
  a.x += b.x;
  a.y += b.y;
}
__device__ __forceinline__ void mb_add(float2& a, const float2& b) {
  a.x = nyx_ftz(nyx_ftz(a.x) + nyx_ftz(b.x));
  a.y = nyx_ftz(nyx_ftz(a.y) + nyx_ftz(b.y));
}

// Grid extent of one dimension: max(1, (e + 15) >> 4) on the low 32 bits.
inline unsigned int mb_grid(size_t e) {
  unsigned int g = ((unsigned int)e + 15u) >> 4;
  return g == 0 ? 1u : g;
}

inline dim3 mb_block() { return dim3(16, 16, 1); }

__device__ __forceinline__ size_t mb_thread_x() { return (size_t)(blockIdx.x * blockDim.x + threadIdx.x); }
__device__ __forceinline__ size_t mb_thread_y() { return (size_t)(blockIdx.y * blockDim.y + threadIdx.y); }

}  // namespace

// ---- kernel calculation ----------------------------------------------------

template <typename T, typename S>
__global__ void mb_kernel_sum_sb_kernel(T* sum, S* addend, size_t n, size_t nx, size_t ny, size_t accumulate) {
  size_t x = mb_thread_x(), y = mb_thread_y();
  if (x >= nx || y >= ny) return;
  size_t base = n * (nx * y + x);
  if (accumulate == 0) {
    for (size_t k = 0; k < n; ++k) sum[base + k] = mb_cvt<T, S>::get(addend[base + k]);
  } else {
    for (size_t k = 0; k < n; ++k) mb_add(sum[base + k], mb_cvt<T, S>::get(addend[base + k]));
  }
}

template <typename T, typename S>
__global__ void mb_kernel_fill_src_kernel(T* A, size_t ld, S* data, size_t dataCols, size_t dataCh, size_t lines,
                                          size_t cols, size_t ch, size_t wl, size_t wc) {
  size_t x = mb_thread_x(), y = mb_thread_y();
  if (x >= lines - wl || y >= cols - wc || ch == 0) return;
  size_t r = x * (cols - wc) + y;
  size_t c = 0;
  for (size_t j = 0; j < ch; ++j)
    for (size_t m = 0; m < wl; ++m) {
      const S* run = data + (x + m) * dataCols * dataCh + j * dataCols + y;
      for (size_t q = 0; q < wc; ++q, ++c) A[r + ld * c] = mb_cvt<T, S>::get(run[q]);
    }
}

template <typename T, typename S>
__global__ void mb_kernel_fill_tgt_kernel(T* target, size_t ld, size_t chPerBand, S* data, size_t lines, size_t cols,
                                          size_t ch, size_t nb, size_t wl, size_t wc, size_t run, size_t colOff,
                                          size_t lineOff, size_t b) {
  (void)nb;
  size_t x = mb_thread_x(), y = mb_thread_y();
  if (x >= lines - wl || y >= ch || run == 0) return;
  T* dst = target + ld * (chPerBand * b + y) + (cols - wc) * x;
  const S* src = data + (x + lineOff) * ch * cols + y * cols + colOff;
  for (size_t k = 0; k < run; ++k) dst[k] = mb_cvt<T, S>::get(src[k]);
}

template <typename T, typename S>
cudaError_t mb_kernel_sum_sb_cuda(T* sum, S* addend, size_t n, size_t nx, size_t ny, size_t accumulate) {
  dim3 grid(mb_grid(nx), mb_grid(ny), 1);
  NYX_LAUNCH((mb_kernel_sum_sb_kernel<T, S>), grid, mb_block(), sum, addend, n, nx, ny, accumulate);
  return cudaGetLastError();
}

template <typename T, typename S>
cudaError_t mb_kernel_fill_src_cuda(T* A, size_t ld, S* data, size_t dataCols, size_t dataCh, size_t lines, size_t cols,
                                    size_t ch, size_t wl, size_t wc) {
  dim3 grid(mb_grid(lines - wl), mb_grid(cols - wc), 1);
  NYX_LAUNCH((mb_kernel_fill_src_kernel<T, S>), grid, mb_block(), A, ld, data, dataCols, dataCh, lines, cols, ch, wl,
             wc);
  return cudaGetLastError();
}

template <typename T, typename S>
cudaError_t mb_kernel_fill_tgt_cuda(T* target, size_t ld, size_t chPerBand, std::vector<S*> bands, size_t lines,
                                    size_t cols, size_t ch, size_t nb, size_t wl, size_t wc, size_t run, size_t colOff,
                                    size_t lineOff) {
  dim3 grid(mb_grid(lines - wl), mb_grid(ch), 1);
  // The first refused band is the one reported; the other bands still run.
  cudaError_t result = cudaSuccess;
  for (size_t i = 0; i < nb; ++i) {
    S* data = bands.at(i);
    NYX_LAUNCH((mb_kernel_fill_tgt_kernel<T, S>), grid, mb_block(), target, ld, chPerBand, data, lines, cols, ch, nb,
               wl, wc, run, colOff, lineOff, i);
    cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess && result == cudaSuccess) result = err;
  }
  return result;
}

template cudaError_t mb_kernel_sum_sb_cuda<double2, double2>(double2*, double2*, size_t, size_t, size_t, size_t);
template cudaError_t mb_kernel_sum_sb_cuda<double2, float2>(double2*, float2*, size_t, size_t, size_t, size_t);
template cudaError_t mb_kernel_sum_sb_cuda<float2, float2>(float2*, float2*, size_t, size_t, size_t, size_t);

template cudaError_t mb_kernel_fill_src_cuda<double2, double2>(double2*, size_t, double2*, size_t, size_t, size_t,
                                                               size_t, size_t, size_t, size_t);
template cudaError_t mb_kernel_fill_src_cuda<double2, float2>(double2*, size_t, float2*, size_t, size_t, size_t, size_t,
                                                              size_t, size_t, size_t);
template cudaError_t mb_kernel_fill_src_cuda<float2, float2>(float2*, size_t, float2*, size_t, size_t, size_t, size_t,
                                                             size_t, size_t, size_t);

template cudaError_t mb_kernel_fill_tgt_cuda<double2, float2>(double2*, size_t, size_t, std::vector<float2*>, size_t,
                                                              size_t, size_t, size_t, size_t, size_t, size_t, size_t,
                                                              size_t);
template cudaError_t mb_kernel_fill_tgt_cuda<float2, float2>(float2*, size_t, size_t, std::vector<float2*>, size_t,
                                                             size_t, size_t, size_t, size_t, size_t, size_t, size_t,
                                                             size_t);

// ---- unaliasing --------------------------------------------------------------

template <typename T, typename S>
__global__ void mb_unwrap_copy_src_work_kernel(T* padded, size_t pd1, size_t pd2, S* src, size_t sd1, size_t sd2,
                                               size_t run, size_t lines, size_t channels, size_t lineOff,
                                               size_t colOff) {
  size_t x = mb_thread_x(), y = mb_thread_y();
  if (x >= channels || y >= lines || run == 0) return;
  const S* s = src + (y * sd2 + x) * sd1;
  T* d = padded + pd1 * (pd2 * (y + lineOff) + x) + colOff;
  for (size_t k = 0; k < run; ++k) d[k] = mb_cvt<T, S>::get(s[k]);
}

template <typename T>
__global__ void mb_unwrap_sort_reduced_kernel(T* localSrc, size_t ld, T* padded, size_t pd1, size_t pd2, size_t nCols,
                                              size_t nLines, size_t channels, size_t lineExt, size_t colExt,
                                              size_t padCols, size_t padLines) {
  (void)nCols;
  (void)nLines;
  size_t x = mb_thread_x(), y = mb_thread_y();
  if (x >= padLines - lineExt || y >= padCols - colExt || channels == 0) return;
  size_t r = x * (padCols - colExt) + y;
  T* col = localSrc + ld * r;
  for (size_t j = 0; j < channels; ++j)
    for (size_t m = 0; m < lineExt; ++m) {
      const T* s = padded + (x + m) * pd2 * pd1 + j * pd1 + y;
      T* d = col + j * lineExt * colExt + m * colExt;
      for (size_t q = 0; q < colExt; ++q) d[q] = s[q];
    }
}

// Thread (column i, line l, band b) copies that sample of every channel:
// neighbouring threads take neighbouring columns, so each read of the
// product and each write of the slice is coalesced.
template <typename D, typename S>
__global__ void mb_unwrap_copy_resolved_kernel(D* resolved, size_t d1, size_t d2, size_t d3, S* tt, size_t ttLd,
                                               size_t ttD2, size_t run, size_t lines, size_t channels, size_t kUnused,
                                               size_t k, size_t padColsUnused, size_t bands, size_t colOff,
                                               size_t lineOff) {
  (void)kUnused;
  (void)padColsUnused;
  const size_t i = mb_thread_x(), l = mb_thread_y(), b = blockIdx.z;
  if (i >= run || l >= lines || b >= bands) return;
  const S* s = tt + ttLd * ttD2 * b + (run + k) * (l + lineOff) + colOff + i;
  D* d = resolved + d1 * d2 * d3 * b + d1 * d2 * l + i;
  for (size_t ch = 0; ch < channels; ++ch) d[d1 * ch] = mb_cvt<D, S>::get(s[ttLd * ch]);
}

template <typename D, typename S>
__global__ void mb_unwrap_copy_unwrapped_kernel(D* out, size_t od1, size_t od2, S* resolved, size_t rd1, size_t rd2,
                                                size_t rd3, size_t run, size_t lines, size_t channels, size_t band) {
  size_t x = mb_thread_x(), y = mb_thread_y();
  if (x >= channels || y >= lines || run == 0) return;
  const S* s = resolved + rd1 * (rd2 * (band * rd3 + y) + x);
  D* d = out + od1 * (od2 * y + x);
  for (size_t i = 0; i < run; ++i) d[i] = mb_cvt<D, S>::get(s[i]);
}

template <typename T, typename S>
cudaError_t mb_unwrap_copy_src_work_cuda(T* padded, size_t pd1, size_t pd2, S* src, size_t sd1, size_t sd2, size_t run,
                                         size_t lines, size_t channels, size_t lineOff, size_t colOff) {
  dim3 grid(mb_grid(channels), mb_grid(lines), 1);
  NYX_LAUNCH((mb_unwrap_copy_src_work_kernel<T, S>), grid, mb_block(), padded, pd1, pd2, src, sd1, sd2, run, lines,
             channels, lineOff, colOff);
  return cudaGetLastError();
}

template <typename T>
cudaError_t mb_unwrap_sort_reduced_cuda(T* localSrc, size_t ld, T* padded, size_t pd1, size_t pd2, size_t nCols,
                                        size_t nLines, size_t channels, size_t lineExt, size_t colExt, size_t padCols,
                                        size_t padLines) {
  dim3 grid(mb_grid(padLines - lineExt), mb_grid(padCols - colExt), 1);
  NYX_LAUNCH((mb_unwrap_sort_reduced_kernel<T>), grid, mb_block(), localSrc, ld, padded, pd1, pd2, nCols, nLines,
             channels, lineExt, colExt, padCols, padLines);
  return cudaGetLastError();
}

template <typename D, typename S>
cudaError_t mb_unwrap_copy_resolved_cuda(D* resolved, size_t d1, size_t d2, size_t d3, S* tt, size_t ttLd, size_t ttD2,
                                         size_t run, size_t lines, size_t channels, size_t kUnused, size_t k,
                                         size_t padColsUnused, size_t bands, size_t colOff, size_t lineOff) {
  // 32 columns by 8 lines a block, one band per grid layer.
  const dim3 block(32, 8, 1);
  const unsigned int layers = (unsigned int)bands;
  const dim3 grid(std::max(1u, ((unsigned int)run + 31u) / 32u), std::max(1u, ((unsigned int)lines + 7u) / 8u),
                  layers == 0 ? 1u : layers);
  NYX_LAUNCH((mb_unwrap_copy_resolved_kernel<D, S>), grid, block, resolved, d1, d2, d3, tt, ttLd, ttD2, run, lines,
             channels, kUnused, k, padColsUnused, bands, colOff, lineOff);
  return cudaGetLastError();
}

template <typename D, typename S>
cudaError_t mb_unwrap_copy_unwrapped_cuda(D* out, size_t od1, size_t od2, S* resolved, size_t rd1, size_t rd2,
                                          size_t rd3, size_t run, size_t lines, size_t channels, size_t band) {
  dim3 grid(mb_grid(channels), mb_grid(lines), 1);
  NYX_LAUNCH((mb_unwrap_copy_unwrapped_kernel<D, S>), grid, mb_block(), out, od1, od2, resolved, rd1, rd2, rd3, run,
             lines, channels, band);
  return cudaGetLastError();
}

template cudaError_t mb_unwrap_copy_src_work_cuda<double2, float2>(double2*, size_t, size_t, float2*, size_t, size_t,
                                                                   size_t, size_t, size_t, size_t, size_t);
template cudaError_t mb_unwrap_copy_src_work_cuda<float2, float2>(float2*, size_t, size_t, float2*, size_t, size_t,
                                                                  size_t, size_t, size_t, size_t, size_t);

template cudaError_t mb_unwrap_sort_reduced_cuda<double2>(double2*, size_t, double2*, size_t, size_t, size_t, size_t,
                                                          size_t, size_t, size_t, size_t, size_t);
template cudaError_t mb_unwrap_sort_reduced_cuda<float2>(float2*, size_t, float2*, size_t, size_t, size_t, size_t,
                                                         size_t, size_t, size_t, size_t, size_t);

template cudaError_t mb_unwrap_copy_resolved_cuda<double2, double2>(double2*, size_t, size_t, size_t, double2*, size_t,
                                                                    size_t, size_t, size_t, size_t, size_t, size_t,
                                                                    size_t, size_t, size_t, size_t);
template cudaError_t mb_unwrap_copy_resolved_cuda<float2, float2>(float2*, size_t, size_t, size_t, float2*, size_t,
                                                                  size_t, size_t, size_t, size_t, size_t, size_t,
                                                                  size_t, size_t, size_t, size_t);
template cudaError_t mb_unwrap_copy_resolved_cuda<float2, double2>(float2*, size_t, size_t, size_t, double2*, size_t,
                                                                   size_t, size_t, size_t, size_t, size_t, size_t,
                                                                   size_t, size_t, size_t, size_t);

template cudaError_t mb_unwrap_copy_unwrapped_cuda<float2, double2>(float2*, size_t, size_t, double2*, size_t, size_t,
                                                                    size_t, size_t, size_t, size_t, size_t);
template cudaError_t mb_unwrap_copy_unwrapped_cuda<float2, float2>(float2*, size_t, size_t, float2*, size_t, size_t,
                                                                   size_t, size_t, size_t, size_t, size_t);
