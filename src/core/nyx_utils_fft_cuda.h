// GPU kernels and launchers of the centred FFT and the phase-encode shift.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

// One thread per (pair x, column y): elements y*len + 2x, 2x+1 multiplied by
// scale and -scale (scale == 1: the odd one negated only).
template <typename T, typename R>
__global__ void nyxFFTShift_kernel(T* data, int len, int count, R scale);
// Launches nyxFFTShift_kernel on 16 x 16 blocks; returns the launch error.
template <typename T, typename R>
cudaError nyxFFTShift_cuda(T* data, int len, int count, R scale);

// One thread per (line x, column y), looping over the channels: element
// x*dim1*dim2 + y + k*dim1 multiplied by exp(i phi),
// phi = (int32)(x - centerLine) * slope + phaseOffset.
template <typename T>
__global__ void nyx_apply_shift_kernel(T* data, size_t dim1, size_t dim2, size_t lines, size_t columns, size_t channels,
                                       size_t centerLine, double slope, double phaseOffset);
// Launches nyx_apply_shift_kernel on 16 x 16 blocks; returns the launch error.
template <typename T>
cudaError nyx_apply_shift_cuda(T* data, size_t dim1, size_t dim2, size_t lines, size_t columns, size_t channels,
                               size_t centerLine, double slope, double phaseOffset);

// cufftExecC2C / cufftExecZ2Z with the same arguments, result passed through.
cufftResult nyx_cufftExec(int plan, float2* input, float2* output, int direction);
cufftResult nyx_cufftExec(int plan, double2* input, double2* output, int direction);
