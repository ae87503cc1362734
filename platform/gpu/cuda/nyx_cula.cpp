// CULA-shaped device LAPACK over cuSOLVER (getrf, getrs, gesvd) and cuBLAS
// (geam for the transposes), with per-thread handles and a cached work space.
#include "platform/gpu/nyx_cula.h"

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <atomic>
#include <initializer_list>
#include <vector>

#include "platform/gpu/nyx_cula_common.h"

using namespace nyx_gpu_detail;

namespace {

std::atomic<int> g_info{0};  // process-wide, as the callers expect

// Everything one host thread owns on its device. The struct has no destructor, so the handles and
// device memory are given back by teardown, which has to run on the owning thread.
struct cula_thread {
  bool initialized = false;
  int device = -1;
  cusolverDnHandle_t solver = nullptr;
  cublasHandle_t blas = nullptr;
  int* dev_info = nullptr;
  void* work = nullptr;
  size_t work_bytes = 0;
};
thread_local cula_thread t_cula;

// Exit point that pairs a status with its info. A later finish on any thread replaces the info, so
// a caller has to read it before other work runs.
culaStatus finish(culaStatus status, int info) {
  g_info.store(info, std::memory_order_relaxed);
  return status;
}

// A device that is out of memory is culaInsufficientMemory, a status without
// info; any other runtime failure is culaRuntimeError with the CUDA error as
// its info.
culaStatus from_cuda(cudaError_t e) {
  // Reading the error also resets it, so a later check of the CUDA error state does not find this
  // one again.
  cudaGetLastError();  // the failure is reported through the status and info
  if (e == cudaErrorMemoryAllocation) return finish(culaInsufficientMemory, 0);
  return finish(culaRuntimeError, int(e));
}

culaStatus from_solver(cusolverStatus_t s) {
  switch (s) {
    case CUSOLVER_STATUS_SUCCESS:
      return finish(culaNoError, 0);
    case CUSOLVER_STATUS_NOT_INITIALIZED:
      return finish(culaNotInitialized, 0);
    case CUSOLVER_STATUS_ALLOC_FAILED:
      return finish(culaInsufficientMemory, 0);
    case CUSOLVER_STATUS_INVALID_VALUE:
      return finish(culaArgumentError, 0);
    case CUSOLVER_STATUS_ARCH_MISMATCH:
      return finish(culaInsufficientComputeCapability, 0);
    case CUSOLVER_STATUS_EXECUTION_FAILED:
      return finish(culaRuntimeError, 0);
    default:
      // Only a status without a counterpart above passes its raw number on as info; the mapped
      // ones say enough by themselves and leave info 0.
      return finish(culaUnspecifiedError, int(s));
  }
}

culaStatus from_blas(cublasStatus_t s) {
  return s == CUBLAS_STATUS_SUCCESS ? finish(culaNoError, 0) : finish(culaBlasError, int(s));
}

void release_work() {
  if (t_cula.work) cudaFree(t_cula.work);
  t_cula.work = nullptr;
  t_cula.work_bytes = 0;
}

// The thread's cached work space of at least bytes.
culaStatus work_space(size_t bytes, void*& out) {
  // The buffer only grows, and its contents do not survive a larger request, so a pointer from an
  // earlier call must not be used after the next one.
  if (bytes > t_cula.work_bytes) {
    // The old block is freed before the new one is requested, so the two never have to fit on the
    // device together. It also zeroes the size, so after a failed allocation the next call tries
    // again.
    release_work();
    if (cudaError_t e = cudaMalloc(&t_cula.work, bytes)) {
      t_cula.work = nullptr;
      return from_cuda(e);
    }
    t_cula.work_bytes = bytes;
  }
  out = t_cula.work;
  return culaNoError;
}

// Rounds up to a multiple of 256: 800 becomes 1024, while 256 and 0 stay as they are.
size_t round_up(size_t bytes) { return (bytes + 255) / 256 * 256; }

// position is the operand's 1-based place in the argument list; enter reports it negated as info.
struct operand {
  const void* ptr;
  size_t bytes;
  int position;
};

bool on_thread_device(const void* p) {
  cudaPointerAttributes attr{};
  // A pointer the runtime cannot describe counts as not on the device, and the error of the query
  // is cleared so that it does not leak into later checks.
  if (cudaPointerGetAttributes(&attr, p) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return (attr.type == cudaMemoryTypeDevice || attr.type == cudaMemoryTypeManaged) && attr.device == t_cula.device;
}

// The common entry of every device routine: life cycle, scalar arguments,
// operands in the thread's device memory. culaNoError = proceed.
culaStatus enter(int arg_check, std::initializer_list<operand> operands) {
  // The order matters: the device comparison needs an initialised thread, and operand sizes mean
  // something only once the scalar arguments have passed. An operand of zero bytes is skipped, so
  // its pointer may be null. Success leaves the info untouched; the caller sets it when it
  // finishes.
  if (!t_cula.initialized) return finish(culaNotInitialized, 0);
  if (arg_check) return finish(culaArgumentError, arg_check);
  for (const operand& o : operands)
    if (o.bytes && !on_thread_device(o.ptr)) return finish(culaArgumentError, -o.position);
  return culaNoError;
}

// devInfo of the last solver call: positive = data error, negative = argument.
culaStatus solver_info() {
  int info = 0;
  // The copy runs on the default stream, which the handles use as well, so it waits for the solver
  // to finish before it reads the value.
  if (cudaError_t e = cudaMemcpy(&info, t_cula.dev_info, sizeof info, cudaMemcpyDeviceToHost)) return from_cuda(e);
  if (info == 0) return finish(culaNoError, 0);
  return finish(info > 0 ? culaDataError : culaArgumentError, info);
}

// Maps the element type to the matching cuSOLVER and cuBLAS entry points, Z for double2 and C for
// float2, so each algorithm below is written once.
template <typename T>
struct ops;
template <>
struct ops<double2> {
  static constexpr auto getrf_size = cusolverDnZgetrf_bufferSize;
  static constexpr auto getrf = cusolverDnZgetrf;
  static constexpr auto getrs = cusolverDnZgetrs;
  static constexpr auto gesvd_size = cusolverDnZgesvd_bufferSize;
  static constexpr auto gesvd = cusolverDnZgesvd;
  static constexpr auto geam = cublasZgeam;
};
template <>
struct ops<float2> {
  static constexpr auto getrf_size = cusolverDnCgetrf_bufferSize;
  static constexpr auto getrf = cusolverDnCgetrf;
  static constexpr auto getrs = cusolverDnCgetrs;
  static constexpr auto gesvd_size = cusolverDnCgesvd_bufferSize;
  static constexpr auto gesvd = cusolverDnCgesvd;
  static constexpr auto geam = cublasCgeam;
};

template <typename T>
culaStatus factor(int m, int n, T* a, int lda, int* ipiv) {
  // Expects a call already passed by enter, with non-empty sizes. The size query answers in
  // elements, hence the sizeof(T) below, and at least one element is requested so that the
  // allocation is never empty.
  int lwork = 0;
  if (cusolverStatus_t s = ops<T>::getrf_size(t_cula.solver, m, n, a, lda, &lwork)) return from_solver(s);
  void* work = nullptr;
  if (culaStatus s = work_space(size_t(lwork > 0 ? lwork : 1) * sizeof(T), work)) return s;
  if (cusolverStatus_t s = ops<T>::getrf(t_cula.solver, m, n, a, lda, static_cast<T*>(work), ipiv, t_cula.dev_info))
    return from_solver(s);
  // An exactly singular matrix comes back as culaDataError with a positive info, although the
  // factors have been written to a.
  return solver_info();
}

template <typename T>
culaStatus do_getrf(int m, int n, T* a, int lda, int* ipiv) {
  int mn = std::min(m, n);
  // The operand list is built before enter looks at the check, so a negative size is clamped to 0
  // here instead of wrapping to a huge size_t.
  if (culaStatus s = enter(check_getrf(m, n, lda), {{a, cula_span(m, n, lda) * sizeof(T), 3},
                                                    {ipiv, size_t(std::max(mn, 0)) * sizeof(int), 5}}))
    return s;
  if (mn == 0) return finish(culaNoError, 0);
  return factor(m, n, a, lda, ipiv);
}

template <typename T>
culaStatus do_gesv(int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb) {
  if (culaStatus s = enter(check_gesv(n, nrhs, lda, ldb), {{a, cula_span(n, n, lda) * sizeof(T), 3},
                                                           {ipiv, size_t(std::max(n, 0)) * sizeof(int), 5},
                                                           {b, cula_span(n, nrhs, ldb) * sizeof(T), 6}}))
    return s;
  if (n == 0) return finish(culaNoError, 0);
  // On a singular matrix the call ends here: a and ipiv hold the factorisation and b is unchanged.
  if (culaStatus s = factor(n, n, a, lda, ipiv)) return s;
  // Tested after the factorisation, so a call without right-hand sides still delivers the factors
  // and pivots.
  if (nrhs == 0) return finish(culaNoError, 0);
  if (cusolverStatus_t s = ops<T>::getrs(t_cula.solver, CUBLAS_OP_N, n, nrhs, a, lda, ipiv, b, ldb, t_cula.dev_info))
    return from_solver(s);
  return solver_info();
}

// Inverse from the factors: an exactly zero diagonal element of U is a data
// error (as in LAPACK); otherwise solve A X = I and copy X over A.
template <typename T>
culaStatus do_getri(int n, T* a, int lda, int* ipiv) {
  if (culaStatus s = enter(check_getri(n, lda),
                           {{a, cula_span(n, n, lda) * sizeof(T), 2}, {ipiv, size_t(std::max(n, 0)) * sizeof(int), 4}}))
    return s;
  if (n == 0) return finish(culaNoError, 0);
  std::vector<T> diag(static_cast<size_t>(n));
  // Gathers the diagonal in one transfer by treating each element as a row of its own, lda + 1
  // elements apart: with n = 3 and lda = 4 it reads elements 0, 5 and 10.
  if (cudaError_t e = cudaMemcpy2D(diag.data(), sizeof(T), a, (size_t(lda) + 1) * sizeof(T), sizeof(T), size_t(n),
                                   cudaMemcpyDeviceToHost))
    return from_cuda(e);
  // The info is the 1-based place of the first zero, so a zero in the second diagonal element
  // gives 2. This is settled before a is modified.
  for (int i = 0; i < n; ++i)
    if (diag[size_t(i)].x == 0 && diag[size_t(i)].y == 0) return finish(culaDataError, i + 1);

  void* work = nullptr;
  // X is built tightly packed, with leading dimension n, in the cached work space: the solve reads
  // the factors in a throughout, so the result cannot be formed there.
  const size_t bytes = size_t(n) * size_t(n) * sizeof(T);
  if (culaStatus s = work_space(bytes, work)) return s;
  T* x = static_cast<T*>(work);
  std::vector<T> ones(size_t(n), T{1, 0});
  if (cudaError_t e = cudaMemset(x, 0, bytes)) return from_cuda(e);
  // The same stride idea in reverse writes the identity's diagonal: with n = 3 the ones land on
  // elements 0, 4 and 8 of the zeroed block.
  if (cudaError_t e = cudaMemcpy2D(x, (size_t(n) + 1) * sizeof(T), ones.data(), sizeof(T), sizeof(T), size_t(n),
                                   cudaMemcpyHostToDevice))
    return from_cuda(e);
  if (cusolverStatus_t s = ops<T>::getrs(t_cula.solver, CUBLAS_OP_N, n, n, a, lda, ipiv, x, n, t_cula.dev_info))
    return from_solver(s);
  if (culaStatus s = solver_info()) return s;
  // Copies column by column from pitch n to pitch lda. For double2 with n = 3 and lda = 4, 48
  // bytes go into each 64-byte column, and the padding below row n keeps its contents.
  if (cudaError_t e = cudaMemcpy2D(a, size_t(lda) * sizeof(T), x, size_t(n) * sizeof(T), size_t(n) * sizeof(T),
                                   size_t(n), cudaMemcpyDeviceToDevice))
    return from_cuda(e);
  return finish(culaNoError, 0);
}

template <typename T, typename R>
culaStatus do_gesvd(char jobu, char jobvt, int m, int n, T* a, int lda, R* s, T* u, int ldu, T* vt, int ldvt) {
  int check = check_gesvd(jobu, jobvt, m, n, lda, ldu, ldvt);
  // After a failed check the derived sizes become 0 instead of being computed from refused
  // arguments; enter then reports the check itself.
  int mn = check ? 0 : std::min(m, n);
  int ucols = check ? 0 : gesvd_u_cols(jobu, m, n), vtrows = check ? 0 : gesvd_vt_rows(jobvt, m, n);
  if (culaStatus st = enter(check, {{a, cula_span(m, n, lda) * sizeof(T), 5},
                                    {s, size_t(mn) * sizeof(R), 7},
                                    {u, cula_span(m, ucols, ldu) * sizeof(T), 8},
                                    {vt, cula_span(vtrows, n, ldvt) * sizeof(T), 10}}))
    return st;
  // Comes before the shape test below, so an empty matrix succeeds even when m < n.
  if (mn == 0) return finish(culaNoError, 0);
  if (m < n) return finish(culaFeatureNotImplemented, 0);  // cuSOLVER's gesvd needs m >= n
  int lwork = 0;
  if (cusolverStatus_t st = ops<T>::gesvd_size(t_cula.solver, m, n, &lwork)) return from_solver(st);
  // One allocation serves two arrays: the solver's work space first, then mn reals. For float2,
  // lwork 100 is 800 bytes, rounded to 1024; with mn = 10 the total is 1064. The rounding keeps
  // the real part aligned.
  const size_t work_bytes = round_up(size_t(lwork > 0 ? lwork : 1) * sizeof(T));
  void* work = nullptr;
  if (culaStatus st = work_space(work_bytes + size_t(mn) * sizeof(R), work)) return st;
  R* rwork = reinterpret_cast<R*>(static_cast<char*>(work) + work_bytes);
  if (cusolverStatus_t st =
          ops<T>::gesvd(t_cula.solver, static_cast<signed char>(jobu), static_cast<signed char>(jobvt), m, n, a, lda, s,
                        u, ldu, vt, ldvt, static_cast<T*>(work), lwork, rwork, t_cula.dev_info))
    return from_solver(st);
  return solver_info();
}

template <typename T>
culaStatus do_transpose(int m, int n, const T* a, int lda, T* b, int ldb, bool conjugate) {
  size_t abytes = cula_span(m, n, lda) * sizeof(T), bbytes = cula_span(n, m, ldb) * sizeof(T);
  if (culaStatus s = enter(check_transpose(m, n, lda, ldb), {{a, abytes, 3}, {b, bbytes, 5}})) return s;
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  // Two half-open byte ranges overlap when each starts before the other ends. With a at 1000 and
  // both 160 bytes long, b at 1100 is refused and b at 1160 is accepted. The spans include padding
  // between columns, so interleaved matrices are refused too. The info names b, argument 5.
  if (abytes && bbytes && pa < pb + bbytes && pb < pa + abytes) return finish(culaArgumentError, -5);
  if (m == 0 || n == 0) return finish(culaNoError, 0);
  // geam takes the dimensions of the result, hence n before m. b serves as both second operand and
  // destination, which works because both uses share ldb.
  const T one{1, 0}, zero{0, 0};
  // b (n x m) = op(a) + 0 b
  return from_blas(ops<T>::geam(t_cula.blas, conjugate ? CUBLAS_OP_C : CUBLAS_OP_T, CUBLAS_OP_N, n, m, &one, a, lda,
                                &zero, b, ldb, b, ldb));
}

// Also cleans up after a partial initialisation: whatever was not created is still null and is
// skipped. The final reset makes a second call do nothing and lets the thread initialise again.
void teardown() {
  release_work();
  if (t_cula.dev_info) cudaFree(t_cula.dev_info);
  if (t_cula.blas) cublasDestroy_v2(t_cula.blas);
  if (t_cula.solver) cusolverDnDestroy(t_cula.solver);
  cudaGetLastError();
  t_cula = cula_thread{};
}

}  // namespace

culaStatus culaSelectDevice(int dev) {
  int count = 0;
  if (cudaError_t e = cudaGetDeviceCount(&count)) {
    cudaGetLastError();
    return finish(culaNoHardware, int(e));
  }
  if (dev < 0 || dev >= count) return finish(culaArgumentError, -1);
  // Refused even for the device already in use, since the handles and buffers of an initialised
  // thread are tied to the device they were created on.
  if (t_cula.initialized) return finish(culaRuntimeError, 0);  // shut down first
  if (cudaError_t e = cudaSetDevice(dev)) return from_cuda(e);
  return finish(culaNoError, 0);
}

culaStatus culaInitialize() {
  // A repeated call succeeds without creating anything, so the handles are made once per life
  // cycle.
  if (t_cula.initialized) return finish(culaNoError, 0);
  int dev = 0;
  cudaDeviceProp prop;
  if (cudaError_t e = cudaGetDevice(&dev)) {
    cudaGetLastError();
    return finish(culaNoHardware, int(e));
  }
  if (cudaError_t e = cudaGetDeviceProperties(&prop, dev)) return from_cuda(e);
  // Compute capability 1.3 gives 13 and passes, 1.2 gives 12 and is refused.
  if (prop.major * 10 + prop.minor < 13) return finish(culaInsufficientComputeCapability, 0);
  t_cula.device = dev;
  if (cusolverStatus_t s = cusolverDnCreate(&t_cula.solver)) {
    // Set back to null because the value after a failed create is not a handle that teardown could
    // destroy. The same holds for the two steps below.
    t_cula.solver = nullptr;
    teardown();
    return from_solver(s);
  }
  if (cublasStatus_t s = cublasCreate_v2(&t_cula.blas)) {
    t_cula.blas = nullptr;
    teardown();
    return s == CUBLAS_STATUS_ALLOC_FAILED ? finish(culaInsufficientMemory, 0) : finish(culaBlasError, int(s));
  }
  if (cudaError_t e = cudaMalloc(&t_cula.dev_info, sizeof(int))) {
    t_cula.dev_info = nullptr;
    teardown();
    return from_cuda(e);
  }
  // Set last, so the routines refuse to run until both handles and the info word exist.
  t_cula.initialized = true;
  return finish(culaNoError, 0);
}

void culaShutdown() { teardown(); }

void culaFreeBuffers() {
  // Only the cached work space goes; the handles stay, so the thread remains initialised and the
  // next routine allocates again as needed.
  release_work();
  cudaGetLastError();
}

const char* culaGetStatusString(culaStatus e) { return cula_status_text(int(e)); }

// Returns the info of the latest finish on any thread. culaShutdown and culaFreeBuffers do not
// change it, so it can still be read after them.
culaInfo culaGetErrorInfo() { return g_info.load(std::memory_order_relaxed); }

#include "platform/gpu/nyx_cula_forward.h"
