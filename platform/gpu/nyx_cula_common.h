// Status texts, argument checks and operand extents of the CULA-shaped
// layer, shared by both backends.
#pragma once

#include <algorithm>
#include <cstddef>

namespace nyx_gpu_detail {

inline const char* cula_status_text(int status) {
  switch (status) {
    case 0:
      return "No error";
    case 1:
      return "CULA has not been initialized";
    case 2:
      return "No hardware is available to run";
    case 3:
      return "CUDA runtime or driver is not supported";
    case 4:
      return "Available GPUs do not support the requested operation";
    case 5:
      return "There is insufficient memory to continue";
    case 6:
      return "The requested feature has not been implemented";
    case 7:
      return "An invalid argument was passed to a function";
    case 8:
      return "An operation could not complete because of singular data";
    case 9:
      return "A blas error was encountered";
    case 10:
      return "A runtime error has occurred";
    case 11:
      return "An invalid storage format was used for a parameter";
    case 12:
      return "An invalid reference handle was passed to a function";
    case 13:
      return "An unspecified internal error has occurred";
  }
  return "Unrecognized status";
}

// Elements spanned by a column-major rows x cols matrix with leading
// dimension ld (0 when empty).
inline size_t cula_span(int rows, int cols, int ld) {
  return rows > 0 && cols > 0 ? size_t(ld) * size_t(cols - 1) + size_t(rows) : 0;
}

// LAPACK's argument checks: 0, or minus the position of the first bad one.
inline int check_getrf(int m, int n, int lda) { return m < 0 ? -1 : n < 0 ? -2 : lda < std::max(1, m) ? -4 : 0; }
inline int check_getri(int n, int lda) { return n < 0 ? -1 : lda < std::max(1, n) ? -3 : 0; }
inline int check_gesv(int n, int nrhs, int lda, int ldb) {
  return n < 0 ? -1 : nrhs < 0 ? -2 : lda < std::max(1, n) ? -4 : ldb < std::max(1, n) ? -7 : 0;
}
inline bool job_is(char job, char letter) { return job == letter || job == letter + ('a' - 'A'); }
inline int check_gesvd(char jobu, char jobvt, int m, int n, int lda, int ldu, int ldvt) {
  bool ua = job_is(jobu, 'A'), us = job_is(jobu, 'S'), uo = job_is(jobu, 'O'), un = job_is(jobu, 'N');
  bool va = job_is(jobvt, 'A'), vs = job_is(jobvt, 'S'), vo = job_is(jobvt, 'O'), vn = job_is(jobvt, 'N');
  int mn = std::min(m, n);
  if (!(ua || us || uo || un)) return -1;
  if (!(va || vs || vo || vn) || (vo && uo)) return -2;
  if (m < 0) return -3;
  if (n < 0) return -4;
  if (lda < std::max(1, m)) return -6;
  if (ldu < 1 || ((ua || us) && ldu < m)) return -9;
  if (ldvt < 1 || (va && ldvt < n) || (vs && ldvt < mn)) return -11;
  return 0;
}
inline int check_transpose(int m, int n, int lda, int ldb) {
  return m < 0 ? -1 : n < 0 ? -2 : lda < std::max(1, m) ? -4 : ldb < std::max(1, n) ? -6 : 0;
}
// Columns of U and rows of VT that gesvd writes for a job letter (0: none).
inline int gesvd_u_cols(char jobu, int m, int n) {
  return job_is(jobu, 'A') ? m : job_is(jobu, 'S') ? std::min(m, n) : 0;
}
inline int gesvd_vt_rows(char jobvt, int m, int n) {
  return job_is(jobvt, 'A') ? n : job_is(jobvt, 'S') ? std::min(m, n) : 0;
}

}  // namespace nyx_gpu_detail
