// Device dense LAPACK with CULA's call shapes, for both backends: the
// simulator computes with LAPACK on the device buffers, the cuda backend with
// cuSOLVER and cuBLAS.
//
// Life cycle per host thread: culaSelectDevice binds the thread to a CUDA
// device (it becomes the thread's current device), culaInitialize sets the
// thread up on its current device, culaFreeBuffers drops cached work space,
// culaShutdown ends the set-up. A device routine on a thread that is not set
// up answers culaNotInitialized.
//
// Every call answers a status and leaves an info value, kept for the whole
// process (the last call of any thread), that details a failure: for
// culaDataError the LAPACK info (position of a zero pivot, number of
// superdiagonals that did not converge), for culaArgumentError minus the
// position of the offending argument (also for a matrix or pivot array that
// does not lie in the memory of the thread's device), 0 otherwise.
#pragma once

#if defined(NYX_GPU_CUDA)
#include <vector_types.h>
#else
#include "platform/gpu/sim/nyx_sim_runtime.h"
#endif

enum culaStatus {
  culaNoError = 0,
  culaNotInitialized = 1,
  culaNoHardware = 2,
  culaInsufficientRuntime = 3,
  culaInsufficientComputeCapability = 4,
  culaInsufficientMemory = 5,
  culaFeatureNotImplemented = 6,
  culaArgumentError = 7,
  culaDataError = 8,
  culaBlasError = 9,
  culaRuntimeError = 10,
  culaBadStorageFormat = 11,
  culaInvalidReferenceHandle = 12,
  culaUnspecifiedError = 13,
};

typedef int culaInfo;
typedef int culaDeviceInt;
typedef float2 culaDeviceFloatComplex;
typedef double2 culaDeviceDoubleComplex;

culaStatus culaSelectDevice(int dev);
culaStatus culaInitialize();
void culaShutdown();
void culaFreeBuffers();
const char* culaGetStatusString(culaStatus e);
culaInfo culaGetErrorInfo();

// LU factorisation with partial pivoting; ipiv receives 1-based pivot rows.
culaStatus culaDeviceZgetrf(int m, int n, culaDeviceDoubleComplex* a, int lda, culaDeviceInt* ipiv);
culaStatus culaDeviceCgetrf(int m, int n, culaDeviceFloatComplex* a, int lda, culaDeviceInt* ipiv);
// Inverse from the factors and pivots of getrf.
culaStatus culaDeviceZgetri(int n, culaDeviceDoubleComplex* a, int lda, culaDeviceInt* ipiv);
culaStatus culaDeviceCgetri(int n, culaDeviceFloatComplex* a, int lda, culaDeviceInt* ipiv);
// Solves A X = B; A becomes its factors, B becomes X.
culaStatus culaDeviceZgesv(int n, int nrhs, culaDeviceDoubleComplex* a, int lda, culaDeviceInt* ipiv,
                           culaDeviceDoubleComplex* b, int ldb);
culaStatus culaDeviceCgesv(int n, int nrhs, culaDeviceFloatComplex* a, int lda, culaDeviceInt* ipiv,
                           culaDeviceFloatComplex* b, int ldb);
// A = U diag(s) V^H; jobu / jobvt as in LAPACK ('A', 'S', 'O', 'N').
culaStatus culaDeviceZgesvd(char jobu, char jobvt, int m, int n, culaDeviceDoubleComplex* a, int lda, double* s,
                            culaDeviceDoubleComplex* u, int ldu, culaDeviceDoubleComplex* vt, int ldvt);
culaStatus culaDeviceCgesvd(char jobu, char jobvt, int m, int n, culaDeviceFloatComplex* a, int lda, float* s,
                            culaDeviceFloatComplex* u, int ldu, culaDeviceFloatComplex* vt, int ldvt);
// Out of place: b (n x m, leading dimension ldb) = a^T or a^H, a being m x n.
culaStatus culaDeviceZgeTranspose(int m, int n, culaDeviceDoubleComplex* a, int lda, culaDeviceDoubleComplex* b,
                                  int ldb);
culaStatus culaDeviceCgeTranspose(int m, int n, culaDeviceFloatComplex* a, int lda, culaDeviceFloatComplex* b, int ldb);
culaStatus culaDeviceZgeTransposeConjugate(int m, int n, culaDeviceDoubleComplex* a, int lda,
                                           culaDeviceDoubleComplex* b, int ldb);
culaStatus culaDeviceCgeTransposeConjugate(int m, int n, culaDeviceFloatComplex* a, int lda, culaDeviceFloatComplex* b,
                                           int ldb);
