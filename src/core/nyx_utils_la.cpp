/*
 * Inverts matrices, solves linear systems and computes a thresholded SVD for complex column-major
 * data, with idx choosing between the CPU library and CULA. Each routine checks its shapes before
 * it touches data, works in place in the caller's arrays and reports failure by logging and
 * returning false. On a device the order is fixed: wait for earlier work, run the CULA wrapper,
 * then test its folded result. On the CPU the calls go through thin forwards that adapt the
 * pointer types. The host work functions repeat the sizes allocated by the solvers, so both must
 * change together.
 */
#include "core/nyx_utils_la.h"

#include <algorithm>
#include <vector>

#include "core/cm_array.h"
#include "core/nyx_core_detail.h"
#include "core/nyx_data.h"
#include "core/nyx_log.h"
#include "core/nyx_mem_cache.h"
#include "core/nyx_utils_la_cuda.h"
#include "platform/cpu/nyx_cpu_blas.h"
#include "platform/cpu/nyx_cpu_lapack.h"

namespace {

using namespace nyx_core_detail;

// Builds a T from two doubles, so the templates below can write constants without knowing the
// element type.
template <typename T>
T cplx(double re, double im);
template <>
double2 cplx<double2>(double re, double im) {
  return make_double2(re, im);
}
// The parts are rounded to float here, so callers pass double literals for both types.
template <>
float2 cplx<float2>(double re, double im) {
  return make_float2(static_cast<float>(re), static_cast<float>(im));
}

// Work size answered by a lwork = -1 query (real part, truncated).
template <typename T>
int work_size(const T& w) {
  // LAPACK returns the optimal size in the real part of work[0]: 130.0 gives 130. A query that
  // wrote nothing leaves 0, which becomes 1, the smallest length LAPACK accepts.
  return std::max(1, static_cast<int>(w.x));
}

// The CPU library's work space for getri and gesvd (U M x N, VT N x N), by
// its own query; no array is touched.
template <typename T>
int getri_work(int n) {
  T query = cplx<T>(0, 0), a = cplx<T>(0, 0);
  // The leading dimension must be at least 1 even for n = 0, or the query is refused as a bad
  // argument. The scalars stand in for the arrays because lwork = -1 makes the routine answer the
  // size and return.
  int lwork = -1, info = 0, piv = 0, lda = std::max(1, n);
  nyx_Getri(&n, &a, &lda, &piv, &query, &lwork, &info);
  return work_size(query);
}
// R can't be deduced from the arguments, so callers name both types.
template <typename T, typename R>
int gesvd_work(int m, int n) {
  T query = cplx<T>(0, 0), a = cplx<T>(0, 0);
  R s = 0, rwork = 0;
  int lwork = -1, info = 0, ldm = std::max(1, m), ldn = std::max(1, n);
  // The job letters and leading dimensions must match the real call in nyxCalcCSVD, since the work
  // size depends on them. U takes ldm because it has M rows, VT takes ldn.
  nyx_Gesvd("S", "A", &m, &n, &a, &ldm, &s, &a, &ldm, &a, &ldn, &query, &lwork, &rwork, &info);
  return work_size(query);
}

// Sizes are passed through the cache's own block rounding, so the estimates below count blocks and
// not the raw bytes requested.
size_t host_block(size_t bytes) { return nyx_mem_cache::block_bytes(bytes, false); }

// CULA's status and info folded into one result; the info is read right
// after the call because CULA keeps it process-wide. A routine that reports
// success but whose device work then fails answers the CUDA error.
int fold(culaStatus status, log4cpp::Category& log, const char* routine_line) {
  // CULA may return before the device has finished, so the wait comes first and its error is kept
  // for the success case.
  const cudaError_t done = nyx_gpu_finish();
  int info = static_cast<int>(culaGetErrorInfo());
  if (status == culaNoError) return static_cast<int>(done);
  // routine_line is a printf format and must take an int followed by a string, in that order.
  log.error(routine_line, static_cast<int>(status), culaGetStatusString(status));
  // The info is preferred because it says more than the status: for a singular matrix it is the
  // 1-based position of the zero pivot. Info and status values share one int, so callers can rely
  // on zero against nonzero but not on the number's meaning.
  return info != 0 ? info : static_cast<int>(status);
}

// The solver's work space is allocated outside the allocation cache: a
// device full of idle cached blocks gives them back once.
template <typename Call>
culaStatus with_room(Call call) {
  // Just the out-of-memory status counts as lack of room. A singular matrix or a bad argument does
  // not match, as freeing memory would not help there.
  return nyx_mem_cache::with_device_room(call, [](culaStatus s) { return s == culaInsufficientMemory; });
}

}  // namespace

// ---- inverse -----------------------------------------------------------

template <typename T>
bool nyxCalcMI(T* A, int M, int N, int idx) {
  NYX_LOG_CATEGORY(log, "nyxCalcMI()");
  // The later calls use N as the row count, column count and leading dimension alike, which holds
  // for a square matrix without padding.
  if (M != N) {
    log.error("nyxCalcMI error: must be a square matrix! (%d x %d)", M, N);
    return false;
  }
  int n = N;
  nyx_data<int> ipiv("calcmi_ipiv");
  // The pivots must live at the same place as A, because the factorisation writes them and the
  // inversion reads them there.
  if (!ipiv.allocate(static_cast<size_t>(n), idx, false)) {
    log.error("nyxCalcMI internal error: allocate ipiv failed");
    return false;
  }
  int* piv = ipiv.get(idx);
  int info = 0;
  if (idx != 0) {
    // The device's earlier work counts as part of this step.
    int r = nyx_gpu_finish();
    // An error left by earlier device work is reported here and the factorisation is skipped. Once
    // getrf has run, A holds LU factors, so a later false return does not give the input back.
    if (r == 0) r = nyx_gpuDeviceGetrf(n, n, A, n, piv);
    if (r != 0) {
      log.error("nyxCalcMI error: nyx_gpuDeviceGetrf returned error code %d", r);
      return false;
    }
    // Needs A and piv exactly as getrf left them; the inverse then replaces the factors.
    r = nyx_gpuDeviceGetri(n, A, n, piv);
    if (r != 0) {
      log.error("nyxCalcMI error: nyx_gpuDeviceGetri returned error code %d", r);
      return false;
    }
  } else {
    nyx_Getrf(&n, &n, A, &n, piv, &info);
    // A positive info names the first zero pivot, so the matrix is singular and has no inverse; a
    // negative one names a bad argument.
    if (info != 0) {
      log.error("nyxCalcMI internal error: cgetrf returned info = %d", info);
      return false;
    }
    // The size is asked for each n, since the library's best block size decides it.
    int lwork = getri_work<T>(n);
    nyx_data<T> work("calcmi_work");
    work.allocate(static_cast<size_t>(lwork), 0, false);
    info = 0;
    nyx_Getri(&n, A, &n, piv, work.get(0), &lwork, &info);
  }
  ipiv.release_mem(-1);
  if (info > 0) {
    log.error("nyxCalcMI internal error: cgetri failed to converge.");
    return false;
  }
  return true;
}

// Dimension 1 is taken as rows and dimension 2 as columns, both narrowed to the int that LAPACK
// and CULA take.
template <typename T>
bool nyxCalcMI(CM_Array<T> A, int idx) {
  return nyxCalcMI<T>(A.getPtr(), static_cast<int>(A.getDimLen(1)), static_cast<int>(A.getDimLen(2)), idx);
}

// ---- solve ---------------------------------------------------------------

template <typename T>
bool nyxCalcSV(T* A, int AM, int AN, T* B, int BM, int BN, T* C, int CM, int CN, int idx) {
  NYX_LOG_CATEGORY(log, "nyxCalcSV()");
  // The three checks together fix the shapes. With A 3 x 3 and B 5 x 3, C must be 3 x 5: BM = CN =
  // 5, BN = CM = 3 and AM = BN = 3, giving n = 3 and nrhs = 5.
  if (AM != AN) {
    log.error("nyxCalcSV error: A (%d x %d) is not a square matrix!", AM, AN);
    return false;
  }
  if (BM != CN || BN != CM) {
    log.error("nyxCalcSV error: transposed dimensions of B(%d x %d) do not match C(%d x %d)!", BM, BN, CM, CN);
    return false;
  }
  if (AM != BN) {
    log.error("nyxCalcSV error: interior dimensions of A(%d), C(%d) do not match!", AM, BN);
    return false;
  }
  int n = BN, nrhs = CN;

  // Right-hand side: (1+1i) * B^H on the CPU, B^H on a GPU.
  if (idx != 0) {
    // C first receives the right-hand side and is later overwritten with the solution, so B stays
    // unchanged and must not overlap C. AM equals BN here, so it serves as B's column count.
    if (!nyx_cudaTranspose(B, static_cast<size_t>(BM), static_cast<size_t>(AM), C, true)) {
      log.error("nyxCalcSV: nyx_cudaTranspose returned error");
      return false;
    }
  } else {
    // CN equals BM, so it is both the row count and the leading dimension of B. An element 2+1i of
    // B becomes (1+1i) * (2-1i) = 3+1i in C, whereas the device branch stores 2-1i; the solutions
    // differ by the same factor.
    nyx_Omatcopy('C', 'C', static_cast<size_t>(CN), static_cast<size_t>(BN), cplx<T>(1.0, 1.0), B,
                 static_cast<size_t>(CN), C, static_cast<size_t>(BN));
  }

  nyx_data<int> ipiv("calcsv_ipiv");
  if (!ipiv.allocate(static_cast<size_t>(n), idx, false)) {
    log.error("nyxCalcSV internal error: allocate ipiv on GPU failed");
    return false;
  }
  int* piv = ipiv.get(idx);
  int info = 0;
  if (idx != 0) {
    // The transposition was not synchronised, so this wait also catches its device error before
    // the solver reads C.
    int r = nyx_gpu_finish();
    if (r == 0) r = nyx_gpuDeviceGesv(n, nrhs, A, n, piv, C, n);
    if (r != 0) {
      log.error("nyxCalcSV error: nyx_gpuDeviceGesv returned error code %d", r);
      return false;
    }
  } else {
    // Factors A and solves in one call, replacing C. If a pivot is exactly zero, info is positive
    // and C does not hold a solution.
    nyx_Gesv(&n, &nrhs, A, &n, piv, C, &n, &info);
  }
  ipiv.release_mem(-1);
  if (info != 0) {
    log.error("nyxCalcSV internal error: cgesv returned info = %d", info);
    return false;
  }
  return true;
}

template <typename T>
bool nyxCalcSV(CM_Array<T> A, CM_Array<T> B, CM_Array<T> C, int idx) {
  return nyxCalcSV<T>(A.getPtr(), static_cast<int>(A.getDimLen(1)), static_cast<int>(A.getDimLen(2)), B.getPtr(),
                      static_cast<int>(B.getDimLen(1)), static_cast<int>(B.getDimLen(2)), C.getPtr(),
                      static_cast<int>(C.getDimLen(1)), static_cast<int>(C.getDimLen(2)), idx);
}

// ---- SVD with threshold cut ---------------------------------------------

template <typename T, typename R>
bool nyxCalcCSVD(T* A, size_t M, size_t N, T* U, size_t Um, size_t Un, T* S, size_t Sm, size_t Sn, T* VT, size_t Vm,
                 size_t Vn, R threshold, int idx) {
  NYX_LOG_CATEGORY(log, "nyxCalcCSVD()");
  // The economy form of U has min(M, N) columns, which equals the N columns demanded below just
  // when M >= N.
  if (M < N) {
    log.error(
        "nyxCalcSVD error: M<N is not supported --> need to increase matrix size or reduce "
        "kernel size, aborting...");
    return false;
  }
  if (Um != M || Un != N) {
    log.error("nyxCalcSVD error: U dimensions (%zu x %zu) are not correct (%zu x %zu)!", Um, Un, M, N);
    return false;
  }
  if (Sm != N || Sn != N) {
    log.error("nyxCalcSVD error: S dimensions (%zu x %zu) are not correct (%zu x %zu)!", Sm, Sn, N, N);
    return false;
  }
  if (Vm != N || Vn != N) {
    log.error("nyxCalcSVD error: VT dimensions (%zu x %zu) are not correct (%zu x %zu))!", Vm, Vn, N, N);
    return false;
  }

  nyx_data<R> svec("csvd_svec");
  // The singular values are real and come from the solver in descending order, so s[0] is the
  // largest and can serve as the reference for the cut.
  svec.allocate(N, idx, false);
  R* s = svec.get(idx);
  int m = static_cast<int>(M), n = static_cast<int>(N);

  if (idx != 0) {
    int r = nyx_gpu_finish();
    // 'S' gives the first N columns of U, 'A' the full N x N VT. The contents of A are destroyed.
    if (r == 0) r = nyx_gpuDeviceGesvd('S', 'A', m, n, A, m, s, U, m, VT, n);
    if (r != 0) {
      log.error("nyxCalcSVD error: nyx_gpuDeviceGesvd returned error code %d", r);
      return false;
    }
    // The kernel reads s after the launch returns, so the wait must come before svec is released.
    cudaError err = nyx_gpu_finish(nyx_threshold_sv_cuda<T, R>(s, S, N, threshold));
    if (err != cudaSuccess) {
      log.error("nyx_threshold_sv_cuda returned error: %s", cudaGetErrorString(err));
      return false;
    }
    svec.release_mem(-1);
    return true;
  }

  nyx_data<R> rwork("csvd_rwork");
  // LAPACK's complex gesvd demands 5 * min(M, N) real elements here and has no size query for
  // them.
  rwork.allocate(5 * std::min(M, N), 0, false);
  int lwork = gesvd_work<T, R>(m, n), info = 0;
  nyx_data<T> work("csvd_work");
  work.allocate(static_cast<size_t>(lwork), 0, false);
  nyx_Gesvd("S", "A", &m, &n, A, &m, s, U, &m, VT, &n, work.get(0), &lwork, rwork.get(0), &info);
  // A positive info means the iteration did not converge, so the values in s can't be used for the
  // cut.
  if (info > 0) {
    log.error("nyxCalcSVD internal error: cgesvd failed to converge.");
    return false;
  }
  // With threshold 100 and s = 50, 1, 0.4 the reference is 0.01 * 50 = 0.5, so the diagonal
  // becomes 0.02, 1, 0. A larger threshold keeps more singular values.
  R ref = nyx_sv_reference<R>(threshold, s[0]);
  // S[i + N * i] steps along the diagonal: for N = 3 the indices are 0, 4, 8. Imaginary parts and
  // off-diagonal elements keep their old values, so the caller must zero S beforehand to get a
  // real diagonal matrix. NaN fails the comparison and gives 0.
  for (size_t i = 0; i < N; ++i) S[i + N * i].x = (s[i] >= ref) ? R(1) / s[i] : R(0);
  return true;
}

template <typename T>
size_t nyxCalcMI_host_work(size_t n, int idx) {
  if (idx != 0) return 0;
  // Mirrors the two allocations of nyxCalcMI, pivots and getri work space. Each block is rounded
  // by itself, as the sum of rounded sizes can exceed the rounded sum.
  return host_block(n * sizeof(int)) + host_block(size_t(getri_work<T>(static_cast<int>(n))) * sizeof(T));
}

// gesv takes no work array, so the pivots are the whole charge.
template <typename T>
size_t nyxCalcSV_host_work(size_t n, int idx) {
  return idx != 0 ? 0 : host_block(n * sizeof(int));
}

template <typename T, typename R>
size_t nyxCalcCSVD_host_work(size_t M, size_t N, int idx) {
  if (idx != 0) return 0;
  const size_t lwork = size_t(gesvd_work<T, R>(static_cast<int>(M), static_cast<int>(N)));
  // In order: svec, rwork and work of nyxCalcCSVD.
  return host_block(N * sizeof(R)) + host_block(5 * std::min(M, N) * sizeof(R)) + host_block(lwork * sizeof(T));
}

template <typename T, typename R>
bool nyxCalcCSVD(CM_Array<T> A, CM_Array<T> U, CM_Array<T> S, CM_Array<T> VT, R threshold, int idx) {
  return nyxCalcCSVD<T, R>(A.getPtr(), A.getDimLen(1), A.getDimLen(2), U.getPtr(), U.getDimLen(1), U.getDimLen(2),
                           S.getPtr(), S.getDimLen(1), S.getDimLen(2), VT.getPtr(), VT.getDimLen(1), VT.getDimLen(2),
                           threshold, idx);
}

// The template bodies live in this source file, so each element type that other sources link
// against needs an instance here, paired with its own real type.
#define NYX_LA_INSTANCES(T, R)                                                                                       \
  template bool nyxCalcMI<T>(T*, int, int, int);                                                                     \
  template bool nyxCalcMI<T>(CM_Array<T>, int);                                                                      \
  template bool nyxCalcSV<T>(T*, int, int, T*, int, int, T*, int, int, int);                                         \
  template bool nyxCalcSV<T>(CM_Array<T>, CM_Array<T>, CM_Array<T>, int);                                            \
  template bool nyxCalcCSVD<T, R>(T*, size_t, size_t, T*, size_t, size_t, T*, size_t, size_t, T*, size_t, size_t, R, \
                                  int);                                                                              \
  template bool nyxCalcCSVD<T, R>(CM_Array<T>, CM_Array<T>, CM_Array<T>, CM_Array<T>, R, int);                       \
  template size_t nyxCalcMI_host_work<T>(size_t, int);                                                               \
  template size_t nyxCalcSV_host_work<T>(size_t, int);                                                               \
  template size_t nyxCalcCSVD_host_work<T, R>(size_t, size_t, int);
NYX_LA_INSTANCES(double2, double)
NYX_LA_INSTANCES(float2, float)
#undef NYX_LA_INSTANCES

// ---- CULA wrappers ---------------------------------------------------------

int nyx_gpuDeviceGetrf(int m, int n, double2* A, int lda, int* ipiv) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGetrf()");
  // Passed as a lambda so that with_room controls when the call runs; the status reaches fold
  // after that.
  return fold(with_room([&] { return culaDeviceZgetrf(m, n, A, lda, ipiv); }), log,
              "nyx_gpuDeviceGetrf error: culaDeviceZgetrf failed: (%d) = %s");
}

int nyx_gpuDeviceGetrf(int m, int n, float2* A, int lda, int* ipiv) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGetrf()");
  return fold(with_room([&] { return culaDeviceCgetrf(m, n, A, lda, ipiv); }), log,
              "nyx_gpuDeviceGetrf error: culaDeviceGetrf failed: (%d) = %s");
}

// ipiv must be the device array filled by getrf for the same A.
int nyx_gpuDeviceGetri(int n, double2* A, int lda, int* ipiv) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGetri()");
  return fold(with_room([&] { return culaDeviceZgetri(n, A, lda, ipiv); }), log,
              "nyx_gpuDeviceGetri error: culaDeviceZgetri failed: (%d) = %s");
}

int nyx_gpuDeviceGetri(int n, float2* A, int lda, int* ipiv) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGetri()");
  return fold(with_room([&] { return culaDeviceCgetri(n, A, lda, ipiv); }), log,
              "nyx_gpuDeviceGetri error: culaDeviceCgetri failed: (%d) = %s");
}

// B holds the right-hand sides on entry and the solution on success.
int nyx_gpuDeviceGesv(int n, int nrhs, double2* A, int lda, int* ipiv, double2* B, int ldb) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGesv()");
  return fold(with_room([&] { return culaDeviceZgesv(n, nrhs, A, lda, ipiv, B, ldb); }), log,
              "nyx_gpuDeviceGesv error: culaDeviceZgesv failed: (%d) = %s");
}

int nyx_gpuDeviceGesv(int n, int nrhs, float2* A, int lda, int* ipiv, float2* B, int ldb) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGesv()");
  return fold(with_room([&] { return culaDeviceCgesv(n, nrhs, A, lda, ipiv, B, ldb); }), log,
              "nyx_gpuDeviceGesv error: culaDeviceCgesv failed: (%d) = %s");
}

// svec is real and needs min(m, n) elements; the job letters decide how many columns of U and rows
// of VT are written.
int nyx_gpuDeviceGesvd(char jobu, char jobvt, int m, int n, double2* A, int lda, double* svec, double2* U, int ldu,
                       double2* VT, int ldvt) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGesvd()");
  return fold(with_room([&] { return culaDeviceZgesvd(jobu, jobvt, m, n, A, lda, svec, U, ldu, VT, ldvt); }), log,
              "nyx_gpuDeviceGesvd error: culaDeviceZgesvd failed: (%d) = %s");
}

int nyx_gpuDeviceGesvd(char jobu, char jobvt, int m, int n, float2* A, int lda, float* svec, float2* U, int ldu,
                       float2* VT, int ldvt) {
  NYX_LOG_CATEGORY(log, "nyx_gpuDeviceGesvd()");
  return fold(with_room([&] { return culaDeviceCgesvd(jobu, jobvt, m, n, A, lda, svec, U, ldu, VT, ldvt); }), log,
              "nyx_gpuDeviceGesvd error: culaDeviceCgesvd failed: (%d) = %s");
}

// ---- GPU transposition through CULA -------------------------------------

bool nyx_cudaTranspose(double2* A, size_t m, size_t n, double2* B, bool conjugate) {
  NYX_LOG_CATEGORY(log, "nyx_cudaTranspose()");
  int im = static_cast<int>(m), in = static_cast<int>(n);
  // The leading dimensions swap with the shape: A has m rows, B has n. For a 2 x 3 A, element
  // (0,1) at index 2 lands at (1,0) of B, index 1.
  culaStatus st =
      conjugate ? culaDeviceZgeTransposeConjugate(im, in, A, im, B, in) : culaDeviceZgeTranspose(im, in, A, im, B, in);
  if (st == culaNoError) return true;
  log.error("nyx_cudaTranspose error: culaDeviceZgeTranspose failed: (%d) = %s", static_cast<int>(st),
            culaGetStatusString(st));
  return false;
}

bool nyx_cudaTranspose(float2* A, size_t m, size_t n, float2* B, bool conjugate) {
  NYX_LOG_CATEGORY(log, "nyx_cudaTranspose()");
  int im = static_cast<int>(m), in = static_cast<int>(n);
  culaStatus st =
      conjugate ? culaDeviceCgeTransposeConjugate(im, in, A, im, B, in) : culaDeviceCgeTranspose(im, in, A, im, B, in);
  if (st == culaNoError) return true;
  log.error("nyx_cudaTranspose error: culaDeviceCgeTranspose failed: (%d) = %s", static_cast<int>(st),
            culaGetStatusString(st));
  return false;
}

// ---- forwards to the CPU library ------------------------------------------

void nyx_Getrf(const int* m, const int* n, double2* A, const int* lda, int* ipiv, int* info) {
  nyx_cpu::zgetrf(m, n, cpu(A), lda, ipiv, info);
}
void nyx_Getrf(const int* m, const int* n, float2* A, const int* lda, int* ipiv, int* info) {
  nyx_cpu::cgetrf(m, n, cpu(A), lda, ipiv, info);
}
// With *lwork = -1 this is the size query used by getri_work, and just work[0] is written.
void nyx_Getri(const int* n, double2* A, const int* lda, const int* ipiv, double2* work, const int* lwork, int* info) {
  nyx_cpu::zgetri(n, cpu(A), lda, ipiv, cpu(work), lwork, info);
}
void nyx_Getri(const int* n, float2* A, const int* lda, const int* ipiv, float2* work, const int* lwork, int* info) {
  nyx_cpu::cgetri(n, cpu(A), lda, ipiv, cpu(work), lwork, info);
}
void nyx_Gesv(const int* n, const int* nrhs, double2* A, const int* lda, int* ipiv, double2* B, const int* ldb,
              int* info) {
  nyx_cpu::zgesv(n, nrhs, cpu(A), lda, ipiv, cpu(B), ldb, info);
}
void nyx_Gesv(const int* n, const int* nrhs, float2* A, const int* lda, int* ipiv, float2* B, const int* ldb,
              int* info) {
  nyx_cpu::cgesv(n, nrhs, cpu(A), lda, ipiv, cpu(B), ldb, info);
}
// rwork is the real scratch array that the complex routine takes in addition to work.
void nyx_Gesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double2* A, const int* lda,
               double* svec, double2* U, const int* ldu, double2* VT, const int* ldvt, double2* work, const int* lwork,
               double* rwork, int* info) {
  nyx_cpu::zgesvd(jobu, jobvt, m, n, cpu(A), lda, svec, cpu(U), ldu, cpu(VT), ldvt, cpu(work), lwork, rwork, info);
}
void nyx_Gesvd(const char* jobu, const char* jobvt, const int* m, const int* n, float2* A, const int* lda, float* svec,
               float2* U, const int* ldu, float2* VT, const int* ldvt, float2* work, const int* lwork, float* rwork,
               int* info) {
  nyx_cpu::cgesvd(jobu, jobvt, m, n, cpu(A), lda, svec, cpu(U), ldu, cpu(VT), ldvt, cpu(work), lwork, rwork, info);
}
void nyx_Omatcopy(char ordering, char trans, size_t rows, size_t cols, const double2& alpha, const double2* A,
                  size_t lda, double2* B, size_t ldb) {
  // The library takes alpha by value in its own complex type, hence the conversion through a
  // pointer.
  nyx_cpu::zomatcopy(ordering, trans, rows, cols, *cpu(&alpha), cpu(A), lda, cpu(B), ldb);
}
void nyx_Omatcopy(char ordering, char trans, size_t rows, size_t cols, const float2& alpha, const float2* A, size_t lda,
                  float2* B, size_t ldb) {
  nyx_cpu::comatcopy(ordering, trans, rows, cols, *cpu(&alpha), cpu(A), lda, cpu(B), ldb);
}
