// cuBLAS and cuFFT names of the simulator. Products, scaling and copies are
// computed with OpenBLAS, transforms with FFTW, directly on the device
// buffers (which are host memory here).
#pragma once

#include "platform/gpu/sim/nyx_sim_runtime.h"

// ---- cuBLAS -----------------------------------------------------------------
typedef float2 cuFloatComplex;
typedef float2 cuComplex;
typedef double2 cuDoubleComplex;

enum cublasStatus_t {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
};

enum cublasOperation_t {
  CUBLAS_OP_N = 0,
  CUBLAS_OP_T = 1,
  CUBLAS_OP_C = 2,
};

// A handle belongs to the device that was current on the creating thread.
// After a reset of that device every call on it answers
// CUBLAS_STATUS_NOT_INITIALIZED; a vector or matrix outside that device's
// memory answers CUBLAS_STATUS_EXECUTION_FAILED. alpha and beta are host
// values.
struct cublasContext;
typedef cublasContext* cublasHandle_t;

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle);
cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);

// C = alpha op(A) op(B) + beta C, column-major.
cublasStatus_t cublasZgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda,
                              const cuDoubleComplex* B, int ldb, const cuDoubleComplex* beta, cuDoubleComplex* C,
                              int ldc);
cublasStatus_t cublasCgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb,
                              const cuComplex* beta, cuComplex* C, int ldc);
// x = alpha x
cublasStatus_t cublasZscal_v2(cublasHandle_t handle, int n, const cuDoubleComplex* alpha, cuDoubleComplex* x, int incx);
cublasStatus_t cublasCscal_v2(cublasHandle_t handle, int n, const cuComplex* alpha, cuComplex* x, int incx);
// y = x
cublasStatus_t cublasZcopy_v2(cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, cuDoubleComplex* y,
                              int incy);
cublasStatus_t cublasCcopy_v2(cublasHandle_t handle, int n, const cuComplex* x, int incx, cuComplex* y, int incy);

// ---- cuFFT ------------------------------------------------------------------
typedef int cufftHandle;
typedef float2 cufftComplex;
typedef double2 cufftDoubleComplex;

enum cufftResult_t {
  CUFFT_SUCCESS = 0,
  CUFFT_INVALID_PLAN = 1,
  CUFFT_ALLOC_FAILED = 2,
  CUFFT_INVALID_TYPE = 3,
  CUFFT_INVALID_VALUE = 4,
  CUFFT_INTERNAL_ERROR = 5,
  CUFFT_EXEC_FAILED = 6,
  CUFFT_SETUP_FAILED = 7,
  CUFFT_INVALID_SIZE = 8,
};
typedef cufftResult_t cufftResult;

enum cufftType_t {
  CUFFT_C2C = 0x29,
  CUFFT_Z2Z = 0x69,
};
typedef cufftType_t cufftType;

#define CUFFT_FORWARD (-1)
#define CUFFT_INVERSE 1

// A plan of batch transforms of length nx over contiguous columns, made on
// the current device (no device: CUFFT_SETUP_FAILED); nx <= 0 or batch <= 0
// answer CUFFT_INVALID_SIZE. Execution is unnormalised, in place or out of
// place; data outside the plan's device memory answers CUFFT_EXEC_FAILED, a
// plan whose device was reset CUFFT_INVALID_PLAN.
cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch);
cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction);
cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata, int direction);
cufftResult cufftDestroy(cufftHandle plan);
