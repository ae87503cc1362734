// LAPACK adapters in the by-address (Fortran) call shape, column-major, with
// LAPACK's info convention (0 ok, < 0 bad argument -i, > 0 numerical failure)
// and the lwork = -1 workspace query (the optimal size goes to work[0].re).
// Pivots are 1-based.
#pragma once

#include "platform/cpu/nyx_cpu_types.h"

namespace nyx_cpu {

// LU factorisation with partial pivoting, in place: A = P * L * U.
void zgetrf(const int* m, const int* n, complex16* a, const int* lda, int* ipiv, int* info);
void cgetrf(const int* m, const int* n, complex8* a, const int* lda, int* ipiv, int* info);

// Inverse from the factors of getrf, in place.
void zgetri(const int* n, complex16* a, const int* lda, const int* ipiv, complex16* work, const int* lwork, int* info);
void cgetri(const int* n, complex8* a, const int* lda, const int* ipiv, complex8* work, const int* lwork, int* info);

// Solves A * X = B; A is overwritten by its factors, B by X.
void zgesv(const int* n, const int* nrhs, complex16* a, const int* lda, int* ipiv, complex16* b, const int* ldb,
           int* info);
void cgesv(const int* n, const int* nrhs, complex8* a, const int* lda, int* ipiv, complex8* b, const int* ldb,
           int* info);

// A = U * diag(s) * VT; rwork holds at least 5 * min(m, n) reals.
void zgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, complex16* a, const int* lda, double* s,
            complex16* u, const int* ldu, complex16* vt, const int* ldvt, complex16* work, const int* lwork,
            double* rwork, int* info);
void cgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, complex8* a, const int* lda, float* s,
            complex8* u, const int* ldu, complex8* vt, const int* ldvt, complex8* work, const int* lwork, float* rwork,
            int* info);

}  // namespace nyx_cpu
