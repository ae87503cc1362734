/*
 * Complex matrix products and scaled out-of-place copies, with results in the caller's arrays. The
 * four product functions each hand their CBLAS routine to one shared template, which checks the
 * arguments, returns early for an empty C, holds OpenBLAS to one thread and then makes the call.
 * The two copy functions share another template that uses plain loops and no BLAS. Refused
 * arguments leave the output untouched and are not reported.
 */
#include "platform/cpu/nyx_cpu_blas.h"

#include <cblas.h>

#include <mutex>

namespace nyx_cpu {

void ensure_single_threaded_blas() {
  // The setting is process-wide. Threads that arrive during the first call wait in call_once, so
  // none goes on to multiply before it is in force.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

namespace {

// First letter of a BLAS option string; false for anything but n/t/c.
bool gemm_op(const char* opt, CBLAS_TRANSPOSE* op) {
  if (opt == nullptr) return false;
  // Only the first letter counts, and *op is written only on success.
  switch (*opt) {
    case 'n':
    case 'N':
      *op = CblasNoTrans;
      return true;
    case 't':
    case 'T':
      *op = CblasTrans;
      return true;
    case 'c':
    case 'C':
      *op = CblasConjTrans;
      return true;
    default:
      return false;
  }
}

// The reference BLAS rejects a bad option, a negative size or a too small
// leading dimension without touching C; so do we (the CBLAS layer would
// print a complaint to stderr instead).
bool gemm_args_ok(const char* transa, const char* transb, int m, int n, int k, int lda, int ldb, int ldc,
                  CBLAS_TRANSPOSE* ta, CBLAS_TRANSPOSE* tb) {
  if (!gemm_op(transa, ta) || !gemm_op(transb, tb)) return false;
  if (m < 0 || n < 0 || k < 0) return false;
  // The leading dimension is checked against A as stored, before op: with m = 2 and k = 5 a
  // transposed A has 5 rows, so lda must be at least 5.
  int arows = (*ta == CblasNoTrans) ? m : k;
  int brows = (*tb == CblasNoTrans) ? k : n;
  // The minimum is 1 even for a matrix with no rows.
  auto at_least = [](int ld, int rows) { return ld >= (rows > 1 ? rows : 1); };
  return at_least(lda, arows) && at_least(ldb, brows) && at_least(ldc, m);
}

template <typename C, typename F>
void gemm(F f, const char* transa, const char* transb, const int* m, const int* n, const int* k, const C* alpha,
          const C* a, const int* lda, const C* b, const int* ldb, const C* beta, C* c, const int* ldc) {
  CBLAS_TRANSPOSE ta, tb;
  if (!gemm_args_ok(transa, transb, *m, *n, *k, *lda, *ldb, *ldc, &ta, &tb)) return;
  // k == 0 is let through, because C must still become beta * C.
  if (*m == 0 || *n == 0) return;
  ensure_single_threaded_blas();
  f(CblasColMajor, ta, tb, *m, *n, *k, alpha, a, *lda, b, *ldb, beta, c, *ldc);
}

// Conjugates v only, never alpha: alpha = 2i and v = 3+4i with conj give 2i * (3-4i) = 8+6i.
template <typename C>
C scaled(const C& alpha, const C& v, bool conj) {
  auto vi = conj ? -v.im : v.im;
  return C{alpha.re * v.re - alpha.im * vi, alpha.re * vi + alpha.im * v.re};
}

// Column-major out-of-place copy; the transposing forms go in square tiles
// so that both sides stay in cache.
template <typename C>
void omatcopy(char ordering, char trans, size_t rows, size_t cols, const C& alpha, const C* a, size_t lda, C* b,
              size_t ldb) {
  // Swapping the sizes is enough, as B is in the same ordering: a row-major 2 x 3 A is handled as
  // 3 x 2, and lda must be at least 3.
  if (ordering == 'R' || ordering == 'r') {
    size_t t = rows;  // row-major A is column-major A^T
    rows = cols;
    cols = t;
  } else if (ordering != 'C' && ordering != 'c') {
    return;
  }
  bool transpose, conj;
  switch (trans) {
    case 'N':
    case 'n':
      transpose = false;
      conj = false;
      break;
    // 'R' conjugates without transposing; 'C' below does both.
    case 'R':
    case 'r':
      transpose = false;
      conj = true;
      break;
    case 'T':
    case 't':
      transpose = true;
      conj = false;
      break;
    case 'C':
    case 'c':
      transpose = true;
      conj = true;
      break;
    default:
      return;
  }
  if (rows == 0 || cols == 0) return;
  // Transposed, B has cols rows, so ldb is held to that.
  if (lda < rows || ldb < (transpose ? cols : rows)) return;
  if (!transpose) {
    for (size_t j = 0; j < cols; ++j)
      for (size_t i = 0; i < rows; ++i) b[i + j * ldb] = scaled(alpha, a[i + j * lda], conj);
    return;
  }
  const size_t tile = 32;
  for (size_t j0 = 0; j0 < cols; j0 += tile) {
    // The last tile may be partial: 70 columns go as 0-31, 32-63 and 64-69.
    size_t j1 = j0 + tile < cols ? j0 + tile : cols;
    for (size_t i0 = 0; i0 < rows; i0 += tile) {
      size_t i1 = i0 + tile < rows ? i0 + tile : rows;
      // a and b must not overlap, or elements would be overwritten before they are read.
      for (size_t j = j0; j < j1; ++j)
        for (size_t i = i0; i < i1; ++i) b[j + i * ldb] = scaled(alpha, a[i + j * lda], conj);
    }
  }
}

}  // namespace

// The 3m form uses three real matrix products instead of four, at the price of extra additions and
// slightly different rounding.
void zgemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex16* alpha,
             const complex16* a, const int* lda, const complex16* b, const int* ldb, const complex16* beta,
             complex16* c, const int* ldc) {
  gemm(cblas_zgemm3m, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void cgemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex8* alpha,
             const complex8* a, const int* lda, const complex8* b, const int* ldb, const complex8* beta, complex8* c,
             const int* ldc) {
  gemm(cblas_cgemm3m, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void zgemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex16* alpha,
           const complex16* a, const int* lda, const complex16* b, const int* ldb, const complex16* beta, complex16* c,
           const int* ldc) {
  gemm(cblas_zgemm, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void cgemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex8* alpha,
           const complex8* a, const int* lda, const complex8* b, const int* ldb, const complex8* beta, complex8* c,
           const int* ldc) {
  gemm(cblas_cgemm, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void zomatcopy(char ordering, char trans, size_t rows, size_t cols, const complex16& alpha, const complex16* a,
               size_t lda, complex16* b, size_t ldb) {
  omatcopy(ordering, trans, rows, cols, alpha, a, lda, b, ldb);
}

void comatcopy(char ordering, char trans, size_t rows, size_t cols, const complex8& alpha, const complex8* a,
               size_t lda, complex8* b, size_t ldb) {
  omatcopy(ordering, trans, rows, cols, alpha, a, lda, b, ldb);
}

// Nothing to release: no function here keeps memory between calls.
void free_buffers() {}

}  // namespace nyx_cpu
