// Element-wise routines on arrays of interleaved complex numbers (x real,
// y imaginary); n counts complex elements, the destination comes first.
// Each answers true exactly when its platform call reports success. GPU
// forms work on the calling thread's current device and cuBLAS handle and
// wait for the device; none allocates the arrays, logs or selects a device.
#pragma once

#include "platform/gpu/nyx_gpu.h"

// CPU copies, with widening or rounding-to-nearest narrowing where the
// types differ: dst[i] = src[i]
bool nyx_copyVec(double2* dst, float2* src, int n);
bool nyx_copyVec(float2* dst, double2* src, int n);
bool nyx_copyVec(double2* dst, double2* src, int n);
bool nyx_copyVec(float2* dst, float2* src, int n);

// CPU sums in place: a[i] = b[i] + a[i]
bool nyx_sumVec(double2* a, float2* b, int n);
bool nyx_sumVec(double2* a, double2* b, int n);
bool nyx_sumVec(float2* a, float2* b, int n);

// CPU products in place: a[i] = b[i] * a[i]
bool nyx_mulVec(double2* a, double2* b, int n);
bool nyx_mulVec(float2* a, float2* b, int n);

// Multiplication by a constant. useGPU != 0: dst[i] = c * dst[i] on the GPU
// of cublas_handle (src is not read); useGPU == 0: dst[i] = c * src[i] on
// the CPU (dst == src scales in place). The float2 forms round c to single
// precision part by part first.
bool nyx_mulCVec(double2* dst, const double2& c, double2* src, int n, int useGPU, cublasContext* cublas_handle);
bool nyx_mulCVec(float2* dst, const double2& c, float2* src, int n, int useGPU, cublasContext* cublas_handle);
bool nyx_mulCVec(double2* dst, const double2& c, double2* src, int n);
bool nyx_mulCVec(float2* dst, const double2& c, float2* src, int n);

// GPU copies: dst[i] = src[i]; the mixed forms convert with the core's own
// kernel (the handle is then not used).
bool nyx_cudaCopyVec(double2* dst, double2* src, int n, cublasContext* cublas_handle);
bool nyx_cudaCopyVec(float2* dst, float2* src, int n, cublasContext* cublas_handle);
bool nyx_cudaCopyVec(float2* dst, double2* src, int n, cublasContext* cublas_handle);
bool nyx_cudaCopyVec(double2* dst, float2* src, int n, cublasContext* cublas_handle);

// A NaN value (either part of a complex one: both parts) becomes
// replacement; always true.
bool nyxPatchNaN(float* value, float replacement);
bool nyxPatchNaN(float2* value, float replacement);

// One nanosleep of ms milliseconds; not resumed after a signal.
void nyxSleep(int ms);
