// The device routines of nyx_cula.h, forwarded to the backend's templates
// do_getrf, do_getri, do_gesv, do_gesvd and do_transpose. Included once, at
// the end of each backend's nyx_cula.cpp.
#pragma once

// Turns the separate double and single precision entry points into calls of one template per
// operation, the element type being deduced from the pointers passed. Nothing is checked or kept
// here, so the status and the recorded info are the template's own. The templates must be declared
// above the point of inclusion, since these calls are resolved on the spot. The functions are not
// inline, so including this text in two source files of one program would define them twice.
culaStatus culaDeviceZgetrf(int m, int n, culaDeviceDoubleComplex* a, int lda, culaDeviceInt* ipiv) {
  return do_getrf(m, n, a, lda, ipiv);
}
culaStatus culaDeviceCgetrf(int m, int n, culaDeviceFloatComplex* a, int lda, culaDeviceInt* ipiv) {
  return do_getrf(m, n, a, lda, ipiv);
}
culaStatus culaDeviceZgetri(int n, culaDeviceDoubleComplex* a, int lda, culaDeviceInt* ipiv) {
  return do_getri(n, a, lda, ipiv);
}
culaStatus culaDeviceCgetri(int n, culaDeviceFloatComplex* a, int lda, culaDeviceInt* ipiv) {
  return do_getri(n, a, lda, ipiv);
}
culaStatus culaDeviceZgesv(int n, int nrhs, culaDeviceDoubleComplex* a, int lda, culaDeviceInt* ipiv,
                           culaDeviceDoubleComplex* b, int ldb) {
  return do_gesv(n, nrhs, a, lda, ipiv, b, ldb);
}
culaStatus culaDeviceCgesv(int n, int nrhs, culaDeviceFloatComplex* a, int lda, culaDeviceInt* ipiv,
                           culaDeviceFloatComplex* b, int ldb) {
  return do_gesv(n, nrhs, a, lda, ipiv, b, ldb);
}
culaStatus culaDeviceZgesvd(char jobu, char jobvt, int m, int n, culaDeviceDoubleComplex* a, int lda, double* s,
                            culaDeviceDoubleComplex* u, int ldu, culaDeviceDoubleComplex* vt, int ldvt) {
  // The real type of s is deduced apart from the complex type: double here, float in the single
  // precision twin.
  return do_gesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt);
}
culaStatus culaDeviceCgesvd(char jobu, char jobvt, int m, int n, culaDeviceFloatComplex* a, int lda, float* s,
                            culaDeviceFloatComplex* u, int ldu, culaDeviceFloatComplex* vt, int ldvt) {
  return do_gesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt);
}
culaStatus culaDeviceZgeTranspose(int m, int n, culaDeviceDoubleComplex* a, int lda, culaDeviceDoubleComplex* b,
                                  int ldb) {
  // The last argument chooses between a^T (false) and a^H (true); both share one template and one
  // set of checks.
  return do_transpose(m, n, a, lda, b, ldb, false);
}
culaStatus culaDeviceCgeTranspose(int m, int n, culaDeviceFloatComplex* a, int lda, culaDeviceFloatComplex* b,
                                  int ldb) {
  return do_transpose(m, n, a, lda, b, ldb, false);
}
culaStatus culaDeviceZgeTransposeConjugate(int m, int n, culaDeviceDoubleComplex* a, int lda,
                                           culaDeviceDoubleComplex* b, int ldb) {
  return do_transpose(m, n, a, lda, b, ldb, true);
}
culaStatus culaDeviceCgeTransposeConjugate(int m, int n, culaDeviceFloatComplex* a, int lda, culaDeviceFloatComplex* b,
                                           int ldb) {
  return do_transpose(m, n, a, lda, b, ldb, true);
}
