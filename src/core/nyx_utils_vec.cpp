/*
 * Element-wise arithmetic on interleaved complex arrays, handed to a platform routine in each
 * case: the CPU library for host arrays, cuBLAS or the core's own conversion kernel for device
 * arrays. The overload picks the precision, and copies or sums between precisions go through a
 * conversion. A GPU function starts its work, calls nyx_gpu_finish and reports success when both
 * steps succeed. No state is kept between calls. NaN replacement and a sleep complete the set.
 */
#include "core/nyx_utils_vec.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "core/nyx_core_detail.h"
#include "core/nyx_utils_vec_cuda.h"
#include "platform/cpu/nyx_cpu_vec.h"

namespace {

using namespace nyx_core_detail;

}  // namespace

// The conversion counts real numbers, so n complex elements are passed as 2 * n reals: 3 elements
// become 6. The product is an int, which limits n to 1073741823.
bool nyx_copyVec(double2* dst, float2* src, int n) { return nyx_cpu::convert(reals(src), reals(dst), 2 * n) == 0; }

bool nyx_copyVec(float2* dst, double2* src, int n) { return nyx_cpu::convert(reals(src), reals(dst), 2 * n) == 0; }

bool nyx_copyVec(double2* dst, double2* src, int n) { return nyx_cpu::copy(cpu(src), cpu(dst), n) == 0; }

bool nyx_copyVec(float2* dst, float2* src, int n) { return nyx_cpu::copy(cpu(src), cpu(dst), n) == 0; }

bool nyx_sumVec(double2* a, float2* b, int n) {
  // Widened piece by piece on the stack rather than in a temporary of n.
  constexpr int piece = 512;
  nyx_cpu::complex16 wide[piece];
  if (n < 1 || a == nullptr || b == nullptr) return false;
  // Each round widens up to 512 elements and adds them in double precision; n = 1200 gives pieces
  // of 512, 512 and 176. A failure in a later piece leaves the earlier ones already added to a.
  for (int i = 0; i < n; i += piece) {
    const int len = std::min(piece, n - i);
    if (nyx_cpu::convert(reals(b + i), reinterpret_cast<double*>(wide), 2 * len) != 0) return false;
    if (nyx_cpu::add(wide, cpu(a + i), cpu(a + i), len) != 0) return false;
  }
  return true;
}

bool nyx_sumVec(double2* a, double2* b, int n) { return nyx_cpu::add(cpu(b), cpu(a), cpu(a), n) == 0; }

bool nyx_sumVec(float2* a, float2* b, int n) { return nyx_cpu::add(cpu(b), cpu(a), cpu(a), n) == 0; }

bool nyx_mulVec(double2* a, double2* b, int n) { return nyx_cpu::mul(cpu(b), cpu(a), cpu(a), n) == 0; }

bool nyx_mulVec(float2* a, float2* b, int n) { return nyx_cpu::mul(cpu(b), cpu(a), cpu(a), n) == 0; }

bool nyx_mulCVec(double2* dst, const double2& c, double2* src, int n, int useGPU, cublasContext* cublas_handle) {
  if (useGPU != 0) {
    cuDoubleComplex alpha = c;
    cublasStatus_t st = cublasZscal_v2(cublas_handle, n, &alpha, dst, 1);
    // The wait also runs after a failed cuBLAS call, so both results are known before the answer
    // is formed.
    const cudaError_t done = nyx_gpu_finish();
    return st == CUBLAS_STATUS_SUCCESS && done == cudaSuccess;
  }
  return nyx_cpu::mulc(cpu(src), nyx_cpu::complex16{c.x, c.y}, cpu(dst), n) == 0;
}

bool nyx_mulCVec(float2* dst, const double2& c, float2* src, int n, int useGPU, cublasContext* cublas_handle) {
  // Rounded before the branch, so that CPU and GPU multiply by the same single-precision constant.
  float2 cs = make_float2(static_cast<float>(c.x), static_cast<float>(c.y));
  if (useGPU != 0) {
    cuComplex alpha = cs;
    cublasStatus_t st = cublasCscal_v2(cublas_handle, n, &alpha, dst, 1);
    const cudaError_t done = nyx_gpu_finish();
    return st == CUBLAS_STATUS_SUCCESS && done == cudaSuccess;
  }
  return nyx_cpu::mulc(cpu(src), nyx_cpu::complex8{cs.x, cs.y}, cpu(dst), n) == 0;
}

bool nyx_mulCVec(double2* dst, const double2& c, double2* src, int n) {
  return nyx_mulCVec(dst, c, src, n, 0, nullptr);
}

bool nyx_mulCVec(float2* dst, const double2& c, float2* src, int n) { return nyx_mulCVec(dst, c, src, n, 0, nullptr); }

bool nyx_cudaCopyVec(double2* dst, double2* src, int n, cublasContext* cublas_handle) {
  cublasStatus_t st = cublasZcopy_v2(cublas_handle, n, src, 1, dst, 1);
  const cudaError_t done = nyx_gpu_finish();
  return st == CUBLAS_STATUS_SUCCESS && done == cudaSuccess;
}

bool nyx_cudaCopyVec(float2* dst, float2* src, int n, cublasContext* cublas_handle) {
  cublasStatus_t st = cublasCcopy_v2(cublas_handle, n, src, 1, dst, 1);
  const cudaError_t done = nyx_gpu_finish();
  return st == CUBLAS_STATUS_SUCCESS && done == cudaSuccess;
}

// The launch error is passed through nyx_gpu_finish, which gives one status for launch and wait. n
// is cast to size_t and must not be negative.
bool nyx_cudaCopyVec(float2* dst, double2* src, int n, cublasContext*) {
  return nyx_gpu_finish(nyx_copyVec_cuda<double2, float2>(src, dst, size_t(n))) == cudaSuccess;
}

bool nyx_cudaCopyVec(double2* dst, float2* src, int n, cublasContext*) {
  return nyx_gpu_finish(nyx_copyVec_cuda<float2, double2>(src, dst, size_t(n))) == cudaSuccess;
}

bool nyxPatchNaN(float* value, float replacement) {
  if (std::isnan(*value)) *value = replacement;
  return true;
}

// (NaN, 3) with replacement 0 becomes (0, 0); infinities stay as they are.
bool nyxPatchNaN(float2* value, float replacement) {
  if (std::isnan(value->x) || std::isnan(value->y)) {
    value->x = replacement;
    value->y = replacement;
  }
  return true;
}

void nyxSleep(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  // The remainder keeps tv_nsec below one second, as nanosleep requires: 1500 ms becomes 1 s and
  // 500000000 ns.
  t.tv_nsec = long(ms % 1000) * 1000000L;
  nanosleep(&t, nullptr);
}
