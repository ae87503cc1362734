/*
 * Multiplies two complex column-major matrices, each optionally transposed or conjugate
 * transposed, and scales the product by (1+1i) on both the CPU and the GPU. nyxCalcMM checks the
 * shapes, then hands over to cuBLAS or to the CPU library's gemm3m. The array overloads just
 * unpack pointers and sizes into the pointer version. The device path waits for completion before
 * it returns, so a true result means that C is ready.
 */
#include "core/nyx_utils_mm.h"

#include <cctype>

#include "core/cm_array.h"
#include "core/nyx_core_detail.h"
#include "core/nyx_log.h"
#include "platform/cpu/nyx_cpu_blas.h"

namespace {

using namespace nyx_core_detail;

// Just the first character counts, in either case, so "N" and "n" are equal. The cast to unsigned
// char is needed because tolower is undefined for negative char values. opt must not be null.
inline char first_lower(const char* opt) { return static_cast<char>(std::tolower(static_cast<unsigned char>(opt[0]))); }

// Accepts the same letters as cublas_op, so the CPU and GPU paths refuse the same options.
inline bool is_ntc(const char* opt) {
  char c = first_lower(opt);
  return c == 'n' || c == 't' || c == 'c';
}

// n -> none, t -> transpose, c -> conjugate transpose.
bool cublas_op(const char* opt, cublasOperation_t* op) {
  // On an unknown letter *op stays unset, so the caller must test the result before using it.
  switch (first_lower(opt)) {
    case 'n':
      *op = CUBLAS_OP_N;
      return true;
    case 't':
      *op = CUBLAS_OP_T;
      return true;
    case 'c':
      *op = CUBLAS_OP_C;
      return true;
    default:
      return false;
  }
}

// T can't be deduced without an argument, so callers name it: one_plus_i<T>().
template <typename T>
T one_plus_i();
template <>
double2 one_plus_i<double2>() {
  return make_double2(1.0, 1.0);
}
template <>
float2 one_plus_i<float2>() {
  return make_float2(1.0f, 1.0f);
}
template <typename T>
T zero();
template <>
double2 zero<double2>() {
  return make_double2(0.0, 0.0);
}
template <>
float2 zero<float2>() {
  return make_float2(0.0f, 0.0f);
}

// This pair lets nyxCalcMM use one name for both element types. The 3m method forms a complex
// product from three real matrix products instead of four, at the price of more additions and
// slightly different rounding.
void gemm3m(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double2* alpha,
            const double2* A, const int* lda, const double2* B, const int* ldb, const double2* beta, double2* C,
            const int* ldc) {
  nyx_Gemm3m(ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
void gemm3m(const char* ta, const char* tb, const int* m, const int* n, const int* k, const float2* alpha,
            const float2* A, const int* lda, const float2* B, const int* ldb, const float2* beta, float2* C,
            const int* ldc) {
  nyx_Gemm3m(ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace

template <typename T>
bool nyxCalcMM(T* A, const char* optA, size_t AM, size_t AK, T* B, const char* optB, size_t BK, size_t BN, T* C,
               size_t M, size_t N, int useGPU, cublasContext* cublas_handle) {
  NYX_LOG_CATEGORY(log, "nyxCalcMM()");

  // Any letter but n counts as a transposition for the shape checks.
  bool a_plain = first_lower(optA) == 'n';
  bool b_plain = first_lower(optB) == 'n';
  // AM x AK and BK x BN are the sizes as stored; these are the sizes after the operation. With
  // optA "c", A 8 x 3, optB "n" and B 8 x 5, a_rows = 3, both inner sizes are 8 and b_cols = 5, so
  // C must be 3 x 5.
  size_t a_rows = a_plain ? AM : AK, a_inner = a_plain ? AK : AM;
  size_t b_inner = b_plain ? BK : BN, b_cols = b_plain ? BN : BK;

  log.debug("nyxCalcMM called: AM=%zu AK=%zu BK=%zu BN=%zu M=%zu N=%zu", AM, AK, BK, BN, M, N);

  if (a_inner != b_inner) {
    log.error("nyxCalcMM error: interior dimensions of A(%zu), B(%zu) do not match!", a_inner, b_inner);
    return false;
  }
  if (M != a_rows) {
    log.error("nyxCalcMM error: rows of A(%zu C(%zu) do not match!", a_rows, M);
    return false;
  }
  if (N != b_cols) {
    log.error("nyxCalcMM error: columns of B(%zu), C(%zu) do not match!", b_cols, N);
    return false;
  }

  int m = static_cast<int>(M), n = static_cast<int>(N), k = static_cast<int>(a_inner);
  // Leading dimensions follow the stored row counts, not the transposed ones: in the example above
  // lda = 8, ldb = 8 and ldc = 3. Matrices are therefore taken as packed, without padding between
  // columns.
  int lda = static_cast<int>(AM), ldb = static_cast<int>(BK), ldc = static_cast<int>(M);
  // alpha is (1+1i), so 1 x 1 inputs 2 and 3 give 6+6i, not 6. With beta zero the BLAS does not
  // read C, so it may be uninitialised on entry.
  T alpha = one_plus_i<T>(), beta = zero<T>();

  if (useGPU != 0) {
    // Option letters are checked inside this call, where a bad one comes back as a nonzero status.
    int status = nyx_cublasGemm(optA, optB, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc, cublas_handle);
    if (status != 0) {
      log.error("nyxCalcMM ERROR: nyx_cublasGemm returned cublas error code %d", status);
      return false;
    }
    return true;
  }

  // The BLAS would refuse a bad letter and leave C as it was; answering
  // true then would hand back garbage as a product.
  if (!is_ntc(optA)) {
    log.error("nyxCalcMM error: invalid optA (not n/t/c): %s", optA);
    return false;
  }
  if (!is_ntc(optB)) {
    log.error("nyxCalcMM error: invalid optB (not n/t/c): %s", optB);
    return false;
  }
  gemm3m(optA, optB, &m, &n, &k, &alpha, A, &lda, B, &ldb, &beta, C, &ldc);
  return true;
}

// The stored sizes come from dimensions 1 and 2 of each array; further dimensions are not looked
// at.
template <typename T>
bool nyxCalcMM(CM_Array<T> A, const char* optA, CM_Array<T> B, const char* optB, CM_Array<T> C, int useGPU,
               cublasContext* cublas_handle) {
  return nyxCalcMM<T>(A.getPtr(), optA, A.getDimLen(1), A.getDimLen(2), B.getPtr(), optB, B.getDimLen(1),
                      B.getDimLen(2), C.getPtr(), C.getDimLen(1), C.getDimLen(2), useGPU, cublas_handle);
}

// The caller gives the sizes here, so an array can be used as a matrix of another shape. They are
// not compared with the array's real extent, so AM * AK, BK * BN and M * N elements must be
// present.
template <typename T>
bool nyxCalcMM(CM_Array<T> A, const char* optA, CM_Array<T> B, const char* optB, CM_Array<T> C, size_t AM, size_t AK,
               size_t BK, size_t BN, size_t M, size_t N, int useGPU, cublasContext* cublas_handle) {
  return nyxCalcMM<T>(A.getPtr(), optA, AM, AK, B.getPtr(), optB, BK, BN, C.getPtr(), M, N, useGPU, cublas_handle);
}

// Explicit instances for both precisions of the three overloads; the template bodies are visible
// in this source file alone.
template bool nyxCalcMM<double2>(double2*, const char*, size_t, size_t, double2*, const char*, size_t, size_t, double2*,
                                 size_t, size_t, int, cublasContext*);
template bool nyxCalcMM<float2>(float2*, const char*, size_t, size_t, float2*, const char*, size_t, size_t, float2*,
                                size_t, size_t, int, cublasContext*);
template bool nyxCalcMM<double2>(CM_Array<double2>, const char*, CM_Array<double2>, const char*, CM_Array<double2>, int,
                                 cublasContext*);
template bool nyxCalcMM<float2>(CM_Array<float2>, const char*, CM_Array<float2>, const char*, CM_Array<float2>, int,
                                cublasContext*);
template bool nyxCalcMM<double2>(CM_Array<double2>, const char*, CM_Array<double2>, const char*, CM_Array<double2>,
                                 size_t, size_t, size_t, size_t, size_t, size_t, int, cublasContext*);
template bool nyxCalcMM<float2>(CM_Array<float2>, const char*, CM_Array<float2>, const char*, CM_Array<float2>, size_t,
                                size_t, size_t, size_t, size_t, size_t, int, cublasContext*);

namespace {

// Shared body of the two nyx_cublasGemm overloads. G is deduced from the cuBLAS function passed
// in, whose element type must match T.
template <typename T, typename G>
int cublas_gemm(G gemm, const char* optA, const char* optB, int m, int n, int k, T alpha, const T* A, int lda,
                const T* B, int ldb, T beta, T* C, int ldc, cublasContext* cublas_handle) {
  NYX_LOG_CATEGORY(log, "nyx_cublasGemm()");
  cublasOperation_t opA, opB;
  if (!cublas_op(optA, &opA)) {
    log.error("ERROR: invalid optA (not n/t/c): %s", optA);
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (!cublas_op(optB, &opB)) {
    log.error("ERROR: invalid optB (not n/t/c): %s", optB);
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  T a = alpha, b = beta;
  // cuBLAS takes the scalars by address, hence the local copies. They are host variables, so the
  // handle must be in host pointer mode, which is the cuBLAS default.
  cublasStatus_t status = gemm(cublas_handle, opA, opB, m, n, k, &a, A, lda, B, ldb, &b, C, ldc);
  // gemm can return before the device has finished, so success is not known until this wait. It
  // runs even after a refused call.
  const cudaError_t done = nyx_gpu_finish();
  // A device failure is turned into a cuBLAS status so that callers see one kind of code. When
  // gemm itself reported an error, that status is returned instead.
  if (status == CUBLAS_STATUS_SUCCESS && done != cudaSuccess) return CUBLAS_STATUS_EXECUTION_FAILED;
  return static_cast<int>(status);
}

}  // namespace

// The result is 0 on success and a cuBLAS status otherwise; a, b and C are device matrices, while
// alpha and beta come by value from the host.
int nyx_cublasGemm(const char* optA, const char* optB, int m, int n, int k, double2 alpha, const double2* A, int lda,
                   const double2* B, int ldb, double2 beta, double2* C, int ldc, cublasContext* cublas_handle) {
  return cublas_gemm<double2>(cublasZgemm_v2, optA, optB, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc, cublas_handle);
}

int nyx_cublasGemm(const char* optA, const char* optB, int m, int n, int k, float2 alpha, const float2* A, int lda,
                   const float2* B, int ldb, float2 beta, float2* C, int ldc, cublasContext* cublas_handle) {
  return cublas_gemm<float2>(cublasCgemm_v2, optA, optB, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc, cublas_handle);
}

// Scalars and sizes go by address, as the Fortran BLAS convention wants; cpu() converts the CUDA
// complex pointers to the library's type.
void nyx_Gemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double2* alpha,
                const double2* A, const int* lda, const double2* B, const int* ldb, const double2* beta, double2* C,
                const int* ldc) {
  nyx_cpu::zgemm3m(transa, transb, m, n, k, cpu(alpha), cpu(A), lda, cpu(B), ldb, cpu(beta), cpu(C), ldc);
}

void nyx_Gemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const float2* alpha,
                const float2* A, const int* lda, const float2* B, const int* ldb, const float2* beta, float2* C,
                const int* ldc) {
  nyx_cpu::cgemm3m(transa, transb, m, n, k, cpu(alpha), cpu(A), lda, cpu(B), ldb, cpu(beta), cpu(C), ldc);
}

// The ordinary gemm with the same argument list as nyx_Gemm3m, so one can replace the other at a
// call site apart from rounding.
void nyx_Gemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double2* alpha,
              const double2* A, const int* lda, const double2* B, const int* ldb, const double2* beta, double2* C,
              const int* ldc) {
  nyx_cpu::zgemm(transa, transb, m, n, k, cpu(alpha), cpu(A), lda, cpu(B), ldb, cpu(beta), cpu(C), ldc);
}

void nyx_Gemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const float2* alpha,
              const float2* A, const int* lda, const float2* B, const int* ldb, const float2* beta, float2* C,
              const int* ldc) {
  nyx_cpu::cgemm(transa, transb, m, n, k, cpu(alpha), cpu(A), lda, cpu(B), ldb, cpu(beta), cpu(C), ldc);
}
