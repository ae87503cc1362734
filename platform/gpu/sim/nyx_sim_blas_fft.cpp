// cuBLAS over OpenBLAS and cuFFT over FFTW, on simulated device memory.
#include "platform/gpu/sim/nyx_sim_blas_fft.h"

#include <cblas.h>
#include <fftw3.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/cpu/nyx_fftw_lock.h"
#include "platform/gpu/sim/nyx_sim_state.h"

using namespace nyx_sim;
using namespace nyx_sim::detail;

// Runs cuBLAS calls through CBLAS and cuFFT calls through FFTW on host memory that plays the
// device. Handles and plans take the token of the current device when they are made, are charged
// and held under it, and give both back when they go. The public calls forward to templates that
// test the handle or plan, the arguments and the operands' device before computing. A cuBLAS
// handle is a plain pointer the caller must destroy, while an FFT plan is a number looked up in a
// locked map, whose shared pointer keeps a running plan alive.
struct cublasContext {
  device_token token;
  // The creating thread, named to unhold because the handle may be destroyed on another one.
  std::thread::id owner;
};

namespace {

// Device memory a handle and a plan take for their life, besides a plan's
// work area of one batch of its data (as cuFFT needs for most lengths).
constexpr size_t kHandleBytes = size_t(64) << 10;
constexpr size_t kPlanBytes = size_t(16) << 10;

// Elements spanned by a column-major rows x cols matrix with leading
// dimension ld (0 when empty).
size_t span(int rows, int cols, int ld) {
  // Widened before multiplying, so large matrices do not overflow int. A 3 x 4 matrix with ld 5
  // spans 5 * 3 + 3 = 18 elements.
  return rows > 0 && cols > 0 ? size_t(ld) * size_t(cols - 1) + size_t(rows) : 0;
}
// A negative stride covers the same elements from the other end: n = 4 with inc = -3 spans 3 * 3 +
// 1 = 10. Negating in 64 bits keeps the smallest int from overflowing.
size_t vspan(int n, int inc) {
  size_t step = size_t(inc < 0 ? -int64_t(inc) : int64_t(inc));
  return n > 0 ? step * size_t(n - 1) + 1 : 0;
}

// A handle outlives a device reset as an object, but its token does not, so it answers like one
// that was never made.
cublasStatus_t check_handle(cublasHandle_t h) {
  if (!h || !token_valid(h->token)) return CUBLAS_STATUS_NOT_INITIALIZED;
  return CUBLAS_STATUS_SUCCESS;
}

// Compares with the handle's device, not the thread's current one; h must have passed
// check_handle.
template <typename T>
bool mine(cublasHandle_t h, const T* p, size_t elements) {
  return on_device(p, elements * sizeof(T), h->token.device);
}

CBLAS_TRANSPOSE cblas_op(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : op == CUBLAS_OP_T ? CblasTrans : CblasConjTrans;
}

template <typename T, typename Gemm>
cublasStatus_t gemm(Gemm f, cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                    const T* alpha, const T* A, int lda, const T* B, int ldb, const T* beta, T* C, int ldc) {
  if (int s = take_fault(call::cublas_gemm)) return cublasStatus_t(s);
  if (cublasStatus_t s = check_handle(h)) return s;
  // The unsigned casts catch negative operation codes as well as those above 2.
  if (unsigned(ta) > 2 || unsigned(tb) > 2 || m < 0 || n < 0 || k < 0 || !alpha || !beta)
    return CUBLAS_STATUS_INVALID_VALUE;
  // Shapes as stored, before the operation: with m = 2, k = 4 and ta transposed, A is 4 x 2 and
  // lda must be at least 4.
  int arows = ta == CUBLAS_OP_N ? m : k, acols = ta == CUBLAS_OP_N ? k : m;
  int brows = tb == CUBLAS_OP_N ? k : n, bcols = tb == CUBLAS_OP_N ? n : k;
  if (lda < std::max(1, arows) || ldb < std::max(1, brows) || ldc < std::max(1, m)) return CUBLAS_STATUS_INVALID_VALUE;
  // k == 0 does not leave here, since C must still be scaled by beta; A and B are then not read,
  // so their memory goes unchecked.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  busy in_call(false, h->token.device);
  if (!mine(h, C, span(m, n, ldc)) ||
      (k > 0 && (!mine(h, A, span(arows, acols, lda)) || !mine(h, B, span(brows, bcols, ldb)))))
    return CUBLAS_STATUS_EXECUTION_FAILED;
  f(CblasColMajor, cblas_op(ta), cblas_op(tb), m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T, typename Scal>
cublasStatus_t scal(Scal f, cublasHandle_t h, int n, const T* alpha, T* x, int incx) {
  if (int s = take_fault(call::cublas_scal)) return cublasStatus_t(s);
  if (cublasStatus_t s = check_handle(h)) return s;
  if (!alpha) return CUBLAS_STATUS_INVALID_VALUE;
  // A stride of zero or less is a successful no-op here, unlike in copy, which accepts negative
  // strides.
  if (n <= 0 || incx <= 0) return CUBLAS_STATUS_SUCCESS;
  busy in_call(false, h->token.device);
  if (!mine(h, x, vspan(n, incx))) return CUBLAS_STATUS_EXECUTION_FAILED;
  f(n, alpha, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T, typename Copy>
cublasStatus_t copy(Copy f, cublasHandle_t h, int n, const T* x, int incx, T* y, int incy) {
  if (int s = take_fault(call::cublas_copy)) return cublasStatus_t(s);
  if (cublasStatus_t s = check_handle(h)) return s;
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  busy in_call(false, h->token.device);
  if (!mine(h, x, vspan(n, incx)) || !mine(h, y, vspan(n, incy))) return CUBLAS_STATUS_EXECUTION_FAILED;
  f(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  if (int s = take_fault(call::cublas_create)) return cublasStatus_t(s);
  if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
  int d = current_device();
  if (d < 0 || d >= device_count()) return CUBLAS_STATUS_NOT_INITIALIZED;
  const device_token t = token_of(d);
  if (!charge(t, kHandleBytes)) return CUBLAS_STATUS_ALLOC_FAILED;
  // Comes after the charge, the step that can fail, so a refused handle has nothing to undo.
  hold(t);
  *handle = new cublasContext{t, std::this_thread::get_id()};
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
  // The token is not tested first, so a handle whose device was reset can still be destroyed.
  unhold(handle->token, handle->owner);
  uncharge(handle->token, kHandleBytes);
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasZgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda,
                              const cuDoubleComplex* B, int ldb, const cuDoubleComplex* beta, cuDoubleComplex* C,
                              int ldc) {
  return gemm(cblas_zgemm, handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasCgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                              const cuComplex* beta, cuComplex* C, int ldc) {
  return gemm(cblas_cgemm, handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasZscal_v2(cublasHandle_t handle, int n, const cuDoubleComplex* alpha, cuDoubleComplex* x,
                              int incx) {
  return scal(cblas_zscal, handle, n, alpha, x, incx);
}

cublasStatus_t cublasCscal_v2(cublasHandle_t handle, int n, const cuComplex* alpha, cuComplex* x, int incx) {
  return scal(cblas_cscal, handle, n, alpha, x, incx);
}

cublasStatus_t cublasZcopy_v2(cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, cuDoubleComplex* y,
                              int incy) {
  return copy(cblas_zcopy, handle, n, x, incx, y, incy);
}

cublasStatus_t cublasCcopy_v2(cublasHandle_t handle, int n, const cuComplex* x, int incx, cuComplex* y, int incy) {
  return copy(cblas_ccopy, handle, n, x, incx, y, incy);
}

// ---- cuFFT ------------------------------------------------------------------
namespace {

// FFTW plans are made on first execution for each (direction, in place,
// 16-byte aligned) combination; FFTW_ESTIMATE planning leaves the arrays
// untouched, so the caller's arrays serve.
struct fft_plan {
  int nx;
  int batch;
  // Also tells which FFTW precision the untyped plan pointers below belong to; casting them to the
  // other one would be an error.
  cufftType type;
  device_token token;
  std::thread::id owner;
  // Set, like charged, only once the step has succeeded, so the destructor of a half-made plan
  // gives back no more than was taken.
  bool held = false;
  size_t charged = 0;
  void* fftw[2][2][2] = {};  // [inverse][in place][unaligned]

  ~fft_plan() {
    if (held) unhold(token, owner);
    uncharge(token, charged);
    // In FFTW only execution may run concurrently; making and destroying plans must be serialised.
    std::lock_guard<std::mutex> lock(nyx_fftw_planner_mutex());
    for (auto& a : fftw)
      for (auto& b : a)
        for (void* p : b) {
          if (!p) continue;
          if (type == CUFFT_Z2Z)
            fftw_destroy_plan(static_cast<fftw_plan>(p));
          else
            fftwf_destroy_plan(static_cast<fftwf_plan>(p));
        }
  }
};

std::mutex g_plans_mu;
std::map<cufftHandle, std::shared_ptr<fft_plan>> g_plans;
// Guarded by g_plans_mu. Numbers are not taken back on destroy, so short of wrap-around an old
// handle finds nothing instead of a newer plan.
cufftHandle g_next_plan = 1;

// Returns a shared reference, so the plan survives a cufftDestroy on another thread after the lock
// is dropped.
std::shared_ptr<fft_plan> find_plan(cufftHandle h) {
  std::lock_guard<std::mutex> lock(g_plans_mu);
  auto it = g_plans.find(h);
  return it == g_plans.end() ? nullptr : it->second;
}

template <typename T>
cufftResult exec(cufftHandle handle, cufftType type, T* in, T* out, int direction) {
  if (int s = take_fault(call::cufft_exec)) return cufftResult(s);
  std::shared_ptr<fft_plan> p = find_plan(handle);
  if (!p || !token_valid(p->token)) return CUFFT_INVALID_PLAN;
  // The type test also guarantees that T matches the precision of the cached FFTW plans.
  if (p->type != type || !in || !out || (direction != CUFFT_FORWARD && direction != CUFFT_INVERSE))
    return CUFFT_INVALID_VALUE;
  size_t bytes = size_t(p->nx) * size_t(p->batch) * sizeof(T);
  busy in_call(false, p->token.device);
  if (!on_device(in, bytes, p->token.device) || !on_device(out, bytes, p->token.device)) return CUFFT_EXEC_FAILED;
  // FFTW may run a plan on new arrays only if they agree with the planned ones in being in place
  // and in alignment, hence one slot per combination. An aligned inverse transform between two
  // buffers uses fftw[1][0][0].
  bool inverse = direction == CUFFT_INVERSE, in_place = in == out;
  bool unaligned;
  if constexpr (sizeof(T) == sizeof(fftw_complex))
    unaligned = fftw_alignment_of(reinterpret_cast<double*>(in)) || fftw_alignment_of(reinterpret_cast<double*>(out));
  else
    unaligned = fftwf_alignment_of(reinterpret_cast<float*>(in)) || fftwf_alignment_of(reinterpret_cast<float*>(out));
  void* fp = nullptr;
  {
    // Covers the slot as well as the planner, so two threads needing the same combination make one
    // plan.
    std::lock_guard<std::mutex> lock(nyx_fftw_planner_mutex());
    void*& slot = p->fftw[inverse][in_place][unaligned];
    if (!slot) {
      unsigned flags = FFTW_ESTIMATE | (unaligned ? FFTW_UNALIGNED : 0u);
      // The batches lie back to back, nx elements apart. The direction passes unchanged because
      // both libraries use -1 for forward and +1 for inverse.
      int n[1] = {p->nx};
      if constexpr (sizeof(T) == sizeof(fftw_complex))
        slot = fftw_plan_many_dft(1, n, p->batch, reinterpret_cast<fftw_complex*>(in), nullptr, 1, p->nx,
                                  reinterpret_cast<fftw_complex*>(out), nullptr, 1, p->nx, direction, flags);
      else
        slot = fftwf_plan_many_dft(1, n, p->batch, reinterpret_cast<fftwf_complex*>(in), nullptr, 1, p->nx,
                                   reinterpret_cast<fftwf_complex*>(out), nullptr, 1, p->nx, direction, flags);
    }
    // Copied out so that the transform runs without the lock; p keeps the plan alive meanwhile.
    fp = slot;
  }
  if (!fp) return CUFFT_EXEC_FAILED;
  // Neither library scales the result: forward then inverse with nx = 8 returns the input times 8.
  if constexpr (sizeof(T) == sizeof(fftw_complex))
    fftw_execute_dft(static_cast<fftw_plan>(fp), reinterpret_cast<fftw_complex*>(in),
                     reinterpret_cast<fftw_complex*>(out));
  else
    fftwf_execute_dft(static_cast<fftwf_plan>(fp), reinterpret_cast<fftwf_complex*>(in),
                      reinterpret_cast<fftwf_complex*>(out));
  return CUFFT_SUCCESS;
}

}  // namespace

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch) {
  if (int s = take_fault(call::cufft_plan)) return cufftResult(s);
  if (!plan) return CUFFT_INVALID_VALUE;
  if (type != CUFFT_C2C && type != CUFFT_Z2Z) return CUFFT_INVALID_TYPE;
  if (nx <= 0 || batch <= 0) return CUFFT_INVALID_SIZE;
  int d = current_device();
  if (d < 0 || d >= device_count()) return CUFFT_SETUP_FAILED;
  auto p = std::make_shared<fft_plan>();
  p->nx = nx;
  p->batch = batch;
  p->type = type;
  p->token = token_of(d);
  p->owner = std::this_thread::get_id();
  const size_t element = type == CUFFT_Z2Z ? sizeof(cufftDoubleComplex) : sizeof(cufftComplex);
  // For nx = 1024, batch = 4 and CUFFT_Z2Z this is 16384 + 1024 * 4 * 16 = 81920 bytes.
  const size_t bytes = kPlanBytes + size_t(nx) * size_t(batch) * element;
  if (!charge(p->token, bytes)) return CUFFT_ALLOC_FAILED;
  p->charged = bytes;
  hold(p->token);
  p->held = true;
  std::lock_guard<std::mutex> lock(g_plans_mu);
  *plan = g_next_plan++;
  g_plans[*plan] = std::move(p);
  return CUFFT_SUCCESS;
}

cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction) {
  return exec(plan, CUFFT_C2C, idata, odata, direction);
}

cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata, int direction) {
  return exec(plan, CUFFT_Z2Z, idata, odata, direction);
}

cufftResult cufftDestroy(cufftHandle plan) {
  // Declared outside the locked block so that a last reference is dropped after g_plans_mu is
  // released, and the planner lock is not taken inside it.
  std::shared_ptr<fft_plan> p;
  {
    std::lock_guard<std::mutex> lock(g_plans_mu);
    auto it = g_plans.find(plan);
    if (it == g_plans.end()) return CUFFT_INVALID_PLAN;
    p = std::move(it->second);
    g_plans.erase(it);
  }
  return CUFFT_SUCCESS;  // the FFTW plans go with the last reference
}
