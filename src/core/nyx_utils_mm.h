// The complex matrix product of the core, C = (1+1i) * op(A) * op(B), on
// the CPU (3M product) or on the GPU of a cuBLAS handle, for double2 and
// float2. Column-major; A is AM x AK, B is BK x BN, C is M x N as stored;
// op is chosen by the first letter of the option string: n (as stored),
// t (transpose), c (conjugate transpose), either case.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

template <typename T>
class CM_Array;

// useGPU 0: CPU, host memory; otherwise the GPU of cublas_handle. false
// after an error line, C untouched.
template <typename T>
bool nyxCalcMM(T* A, const char* optA, size_t AM, size_t AK, T* B, const char* optB, size_t BK, size_t BN, T* C,
               size_t M, size_t N, int useGPU, cublasContext* cublas_handle);
// Sizes from dimensions 1 and 2 of the views.
template <typename T>
bool nyxCalcMM(CM_Array<T> A, const char* optA, CM_Array<T> B, const char* optB, CM_Array<T> C, int useGPU,
               cublasContext* cublas_handle);
// Explicit sizes; only the views' element pointers are used.
template <typename T>
bool nyxCalcMM(CM_Array<T> A, const char* optA, CM_Array<T> B, const char* optB, CM_Array<T> C, size_t AM, size_t AK,
               size_t BK, size_t BN, size_t M, size_t N, int useGPU, cublasContext* cublas_handle);

// cuBLAS product with host alpha / beta, device synchronised afterwards.
// Returns the cuBLAS status; 7 (invalid value) for an option letter other
// than n, t or c, without touching the GPU.
int nyx_cublasGemm(const char* optA, const char* optB, int m, int n, int k, double2 alpha, const double2* A, int lda,
                   const double2* B, int ldb, double2 beta, double2* C, int ldc, cublasContext* cublas_handle);
int nyx_cublasGemm(const char* optA, const char* optB, int m, int n, int k, float2 alpha, const float2* A, int lda,
                   const float2* B, int ldb, float2 beta, float2* C, int ldc, cublasContext* cublas_handle);

// The CPU library's products, every argument by address in BLAS order.
void nyx_Gemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double2* alpha,
                const double2* A, const int* lda, const double2* B, const int* ldb, const double2* beta, double2* C,
                const int* ldc);
void nyx_Gemm3m(const char* transa, const char* transb, const int* m, const int* n, const int* k, const float2* alpha,
                const float2* A, const int* lda, const float2* B, const int* ldb, const float2* beta, float2* C,
                const int* ldc);
void nyx_Gemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double2* alpha,
              const double2* A, const int* lda, const double2* B, const int* ldb, const double2* beta, double2* C,
              const int* ldc);
void nyx_Gemm(const char* transa, const char* transb, const int* m, const int* n, const int* k, const float2* alpha,
              const float2* A, const int* lda, const float2* B, const int* ldb, const float2* beta, float2* C,
              const int* ldc);
