// Dense complex linear algebra of the core: inverse, solve, SVD with a
// threshold cut, on the CPU (place 0) or on the calling thread's GPU with
// CULA initialised (place k = 1..4, device k-1). Column-major, leading
// dimension = rows; double2 / float2 with double / float real parts.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

template <typename T>
class CM_Array;

// A = inv(A) in place (M must equal N).
template <typename T>
bool nyxCalcMI(T* A, int M, int N, int idx);
template <typename T>
bool nyxCalcMI(CM_Array<T> A, int idx);

// A (n x n), B (nrhs x n), C (n x nrhs): solves A * C = rhs with
// rhs = (1+1i) * B^H on the CPU and rhs = B^H on a GPU. A is overwritten by
// its LU factors.
template <typename T>
bool nyxCalcSV(T* A, int AM, int AN, T* B, int BM, int BN, T* C, int CM, int CN, int idx);
template <typename T>
bool nyxCalcSV(CM_Array<T> A, CM_Array<T> B, CM_Array<T> C, int idx);

// A (M x N, M >= N) = U * diag(s) * VT with U M x N and VT N x N; then the
// real part of S[i + N*i] = 1/s_i where s_i >= s_0 / threshold (reference
// taken as (1/threshold) * s_0), else 0. Nothing else of S is written.
template <typename T, typename R>
bool nyxCalcCSVD(T* A, size_t M, size_t N, T* U, size_t Um, size_t Un, T* S, size_t Sm, size_t Sn, T* VT, size_t Vm,
                 size_t Vn, R threshold, int idx);
template <typename T, typename R>
bool nyxCalcCSVD(CM_Array<T> A, CM_Array<T> U, CM_Array<T> S, CM_Array<T> VT, R threshold, int idx);

// Host bytes (as the memory account charges them) of the work arrays each
// routine allocates at place idx beside its arguments: pivots, singular
// values and the CPU library's work space; none on a device place.
template <typename T>
size_t nyxCalcMI_host_work(size_t n, int idx);
template <typename T>
size_t nyxCalcSV_host_work(size_t n, int idx);
template <typename T, typename R>
size_t nyxCalcCSVD_host_work(size_t M, size_t N, int idx);

// CULA calls on the current device. Each synchronises the device and folds
// status and info into one result: 0 on success, else the info when it is
// not 0, else the status.
int nyx_gpuDeviceGetrf(int m, int n, double2* A, int lda, int* ipiv);
int nyx_gpuDeviceGetrf(int m, int n, float2* A, int lda, int* ipiv);
int nyx_gpuDeviceGetri(int n, double2* A, int lda, int* ipiv);
int nyx_gpuDeviceGetri(int n, float2* A, int lda, int* ipiv);
int nyx_gpuDeviceGesv(int n, int nrhs, double2* A, int lda, int* ipiv, double2* B, int ldb);
int nyx_gpuDeviceGesv(int n, int nrhs, float2* A, int lda, int* ipiv, float2* B, int ldb);
int nyx_gpuDeviceGesvd(char jobu, char jobvt, int m, int n, double2* A, int lda, double* svec, double2* U, int ldu,
                       double2* VT, int ldvt);
int nyx_gpuDeviceGesvd(char jobu, char jobvt, int m, int n, float2* A, int lda, float* svec, float2* U, int ldu,
                       float2* VT, int ldvt);

// B (n x m) = A^T, or A^H when conjugate is set, A being m x n; device
// memory, not synchronised.
bool nyx_cudaTranspose(double2* A, size_t m, size_t n, double2* B, bool conjugate);
bool nyx_cudaTranspose(float2* A, size_t m, size_t n, float2* B, bool conjugate);

// Forwards to the CPU library (by address, LAPACK conventions).
void nyx_Getrf(const int* m, const int* n, double2* A, const int* lda, int* ipiv, int* info);
void nyx_Getrf(const int* m, const int* n, float2* A, const int* lda, int* ipiv, int* info);
void nyx_Getri(const int* n, double2* A, const int* lda, const int* ipiv, double2* work, const int* lwork, int* info);
void nyx_Getri(const int* n, float2* A, const int* lda, const int* ipiv, float2* work, const int* lwork, int* info);
void nyx_Gesv(const int* n, const int* nrhs, double2* A, const int* lda, int* ipiv, double2* B, const int* ldb,
              int* info);
void nyx_Gesv(const int* n, const int* nrhs, float2* A, const int* lda, int* ipiv, float2* B, const int* ldb,
              int* info);
void nyx_Gesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double2* A, const int* lda,
               double* svec, double2* U, const int* ldu, double2* VT, const int* ldvt, double2* work, const int* lwork,
               double* rwork, int* info);
void nyx_Gesvd(const char* jobu, const char* jobvt, const int* m, const int* n, float2* A, const int* lda, float* svec,
               float2* U, const int* ldu, float2* VT, const int* ldvt, float2* work, const int* lwork, float* rwork,
               int* info);
// B = alpha * op(A), ordering 'C' / 'R', trans 'N', 'T', 'C' (conjugate
// transpose) or 'R' (conjugate); rows x cols are A's.
void nyx_Omatcopy(char ordering, char trans, size_t rows, size_t cols, const double2& alpha, const double2* A,
                  size_t lda, double2* B, size_t ldb);
void nyx_Omatcopy(char ordering, char trans, size_t rows, size_t cols, const float2& alpha, const float2* A, size_t lda,
                  float2* B, size_t ldb);
