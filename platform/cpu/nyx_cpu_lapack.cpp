#include "platform/cpu/nyx_cpu_lapack.h"

#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

namespace nyx_cpu {

namespace {
// Our complex structs and std::complex share one layout (two reals).
inline lapack_complex_double* zc(complex16* p) { return reinterpret_cast<lapack_complex_double*>(p); }
inline lapack_complex_float* cc(complex8* p) { return reinterpret_cast<lapack_complex_float*>(p); }
static_assert(sizeof(complex16) == sizeof(lapack_complex_double), "complex16 layout");
static_assert(sizeof(complex8) == sizeof(lapack_complex_float), "complex8 layout");
}  // namespace

// The column-major _work entry points hand every argument, lwork = -1
// included, straight to the Fortran routine.
void zgetrf(const int* m, const int* n, complex16* a, const int* lda, int* ipiv, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_zgetrf_work(LAPACK_COL_MAJOR, *m, *n, zc(a), *lda, ipiv);
}

void cgetrf(const int* m, const int* n, complex8* a, const int* lda, int* ipiv, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_cgetrf_work(LAPACK_COL_MAJOR, *m, *n, cc(a), *lda, ipiv);
}

void zgetri(const int* n, complex16* a, const int* lda, const int* ipiv, complex16* work,
            const int* lwork, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_zgetri_work(LAPACK_COL_MAJOR, *n, zc(a), *lda, ipiv, zc(work), *lwork);
}

void cgetri(const int* n, complex8* a, const int* lda, const int* ipiv, complex8* work,
            const int* lwork, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_cgetri_work(LAPACK_COL_MAJOR, *n, cc(a), *lda, ipiv, cc(work), *lwork);
}

void zgesv(const int* n, const int* nrhs, complex16* a, const int* lda, int* ipiv, complex16* b,
           const int* ldb, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_zgesv_work(LAPACK_COL_MAJOR, *n, *nrhs, zc(a), *lda, ipiv, zc(b), *ldb);
}

void cgesv(const int* n, const int* nrhs, complex8* a, const int* lda, int* ipiv, complex8* b,
           const int* ldb, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_cgesv_work(LAPACK_COL_MAJOR, *n, *nrhs, cc(a), *lda, ipiv, cc(b), *ldb);
}

void zgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, complex16* a,
            const int* lda, double* s, complex16* u, const int* ldu, complex16* vt,
            const int* ldvt, complex16* work, const int* lwork, double* rwork, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_zgesvd_work(LAPACK_COL_MAJOR, *jobu, *jobvt, *m, *n, zc(a), *lda, s, zc(u),
                              *ldu, zc(vt), *ldvt, zc(work), *lwork, rwork);
}

void cgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, complex8* a,
            const int* lda, float* s, complex8* u, const int* ldu, complex8* vt, const int* ldvt,
            complex8* work, const int* lwork, float* rwork, int* info) {
  ensure_single_threaded_blas();
  *info = LAPACKE_cgesvd_work(LAPACK_COL_MAJOR, *jobu, *jobvt, *m, *n, cc(a), *lda, s, cc(u),
                              *ldu, cc(vt), *ldvt, cc(work), *lwork, rwork);
}

}  // namespace nyx_cpu
