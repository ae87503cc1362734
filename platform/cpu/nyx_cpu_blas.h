// BLAS-level adapters in the by-address (Fortran) call shape: complex matrix
// products (3M and classic), scaled out-of-place copy / transpose, and the
// library buffer release hook. Column-major throughout.
#pragma once

#include <cstddef>

#include "platform/cpu/nyx_cpu_types.h"

namespace nyx_cpu {

// C = alpha * op(A) * op(B) + beta * C, op chosen by the first letter of
// transa / transb: n (as stored), t (transpose), c (conjugate transpose),
// either case. Any other letter is refused as the reference BLAS refuses it:
// nothing is computed. The 3M forms use three real products per complex one.
void zgemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex16* alpha,
             const complex16* a, const int* lda, const complex16* b, const int* ldb, const complex16* beta,
             complex16* c, const int* ldc);
void cgemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex8* alpha,
             const complex8* a, const int* lda, const complex8* b, const int* ldb, const complex8* beta, complex8* c,
             const int* ldc);
void zgemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex16* alpha,
           const complex16* a, const int* lda, const complex16* b, const int* ldb, const complex16* beta, complex16* c,
           const int* ldc);
void cgemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const complex8* alpha,
           const complex8* a, const int* lda, const complex8* b, const int* ldb, const complex8* beta, complex8* c,
           const int* ldc);

// B = alpha * op(A), A being rows x cols (column-major when ordering is 'C',
// row-major for 'R'); trans 'N' (as is), 'T' (transpose), 'C' (conjugate
// transpose), 'R' (conjugate, not transposed), either case. A and B must not
// overlap. Unknown letters or too small leading dimensions compute nothing.
void zomatcopy(char ordering, char trans, size_t rows, size_t cols, const complex16& alpha, const complex16* a,
               size_t lda, complex16* b, size_t ldb);
void comatcopy(char ordering, char trans, size_t rows, size_t cols, const complex8& alpha, const complex8* a,
               size_t lda, complex8* b, size_t ldb);

// Releases the library's internal buffers. OpenBLAS keeps none that a
// thread could give back, so this is a hook with nothing to do.
void free_buffers();

}  // namespace nyx_cpu
