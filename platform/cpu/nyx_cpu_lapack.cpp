/*
 * Forwards LU factorisation, inversion, linear solve and SVD to the Fortran LAPACK, in double and
 * single complex. Each adapter pins the BLAS to one thread, recasts the complex pointers and
 * passes the other arguments through by address, so argument errors and numerical failures come
 * back from LAPACK itself in info. getri continues from what getrf left in a and ipiv, so it must
 * follow a successful getrf on the same matrix.
 */
#include "platform/cpu/nyx_cpu_lapack.h"

#include <complex>
// Both macros must precede lapack.h, which takes its complex types from them; otherwise it would
// choose its own, and the std::complex pointers cast below might not match its prototypes.
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapack.h>

namespace nyx_cpu {

namespace {
// Our complex structs and std::complex share one layout (two reals).
inline lapack_complex_double* zc(complex16* p) { return reinterpret_cast<lapack_complex_double*>(p); }
inline lapack_complex_float* cc(complex8* p) { return reinterpret_cast<lapack_complex_float*>(p); }
// The casts rely on equal sizes: padding added to either struct stops the build here instead of
// shifting every array element at run time.
static_assert(sizeof(complex16) == sizeof(lapack_complex_double), "complex16 layout");
static_assert(sizeof(complex8) == sizeof(lapack_complex_float), "complex8 layout");
}  // namespace

// The Fortran routines are called directly: the LAPACKE layer would shift a
// negative info by one for its added layout argument.
void zgetrf(const int* m, const int* n, complex16* a, const int* lda, int* ipiv, int* info) {
  ensure_single_threaded_blas();
  LAPACK_zgetrf(m, n, zc(a), lda, ipiv, info);
}

void cgetrf(const int* m, const int* n, complex8* a, const int* lda, int* ipiv, int* info) {
  ensure_single_threaded_blas();
  LAPACK_cgetrf(m, n, cc(a), lda, ipiv, info);
}

void zgetri(const int* n, complex16* a, const int* lda, const int* ipiv, complex16* work, const int* lwork, int* info) {
  ensure_single_threaded_blas();
  LAPACK_zgetri(n, zc(a), lda, ipiv, zc(work), lwork, info);
}

void cgetri(const int* n, complex8* a, const int* lda, const int* ipiv, complex8* work, const int* lwork, int* info) {
  ensure_single_threaded_blas();
  LAPACK_cgetri(n, cc(a), lda, ipiv, cc(work), lwork, info);
}

// With a positive info, U has an exact zero on its diagonal: a already holds the factors, but b
// has not been solved.
void zgesv(const int* n, const int* nrhs, complex16* a, const int* lda, int* ipiv, complex16* b, const int* ldb,
           int* info) {
  ensure_single_threaded_blas();
  LAPACK_zgesv(n, nrhs, zc(a), lda, ipiv, zc(b), ldb, info);
}

void cgesv(const int* n, const int* nrhs, complex8* a, const int* lda, int* ipiv, complex8* b, const int* ldb,
           int* info) {
  ensure_single_threaded_blas();
  LAPACK_cgesv(n, nrhs, cc(a), lda, ipiv, cc(b), ldb, info);
}

// s and rwork are real even for complex input, so they pass without a cast. The routine works
// inside a, so its old contents are lost.
void zgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, complex16* a, const int* lda, double* s,
            complex16* u, const int* ldu, complex16* vt, const int* ldvt, complex16* work, const int* lwork,
            double* rwork, int* info) {
  ensure_single_threaded_blas();
  LAPACK_zgesvd(jobu, jobvt, m, n, zc(a), lda, s, zc(u), ldu, zc(vt), ldvt, zc(work), lwork, rwork, info);
}

void cgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, complex8* a, const int* lda, float* s,
            complex8* u, const int* ldu, complex8* vt, const int* ldvt, complex8* work, const int* lwork, float* rwork,
            int* info) {
  ensure_single_threaded_blas();
  LAPACK_cgesvd(jobu, jobvt, m, n, cc(a), lda, s, cc(u), ldu, cc(vt), ldvt, cc(work), lwork, rwork, info);
}

}  // namespace nyx_cpu
