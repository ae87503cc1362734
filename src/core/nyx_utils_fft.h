// Centred one-dimensional FFT over a batch of columns and the phase-encode
// shift (a linear phase ramp across the lines of a slice), for T = float2 and
// double2, in place, on the CPU (useGPU == 0) or on the calling thread's
// current CUDA device.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

template <typename T>
class CM_Array;

// Each of the count columns of len values (column c at c*len) becomes
//   forward (performFFT > 0): Y_k = (-1)^k sum_j (-1)^j x_j exp(-2 pi i jk/N)
//   inverse (performFFT < 0): Y_k = (1/N) (-1)^k sum_j (-1)^j x_j exp(+2 pi i jk/N)
// i.e. a transform with the origin of both index ranges at N/2. len must be even.
template <typename T>
bool nyxCalcFFT(T* data, int performFFT, int len, int count, int useGPU);

// cuFFT plans of the calling thread. From nyxFFTKeepPlans() on, its GPU
// transforms keep their plans, one per device and shape (a few shapes at
// most), for its later calls, until nyxFFTReleasePlans() destroys them and
// keeping ends. A plan lives no longer than the context it was made in:
// its thread releases it before the device may be reset.
void nyxFFTKeepPlans();
void nyxFFTReleasePlans();

// Element j of every column multiplied by scale * (-1)^j (R = float for
// float2, double for double2); scale == 1 only flips the sign of odd elements.
template <typename T, typename R>
bool nyxFFTShift(T* data, int len, int count, R scale);

// data: dim1 x dim2 x dim3 values (columns x channels x lines). Optionally
// transforms along dim1 first (performFFT != 0), then multiplies line l by
// exp(i phi(l)), phi(l) = (l - centerLine) * slope + phaseOffset with
// slope = shiftFactor * (-2 pi) * band / PEShift. A single line (dim3 == 1)
// takes the phase of line clin. Readout shifting (ROShift >= 1) is refused.
template <typename T>
bool nyxShiftRoPe(T* data, size_t dim1, size_t dim2, size_t dim3, int PEShift, int ROShift, int performFFT,
                  size_t centerLine, size_t band, int shiftFactor, int clin, int useGPU, double phaseOffset);

// As above with clin = 0.
template <typename T>
bool nyxShiftRoPe(T* data, size_t dim1, size_t dim2, size_t dim3, int PEShift, int ROShift, int performFFT,
                  size_t centerLine, size_t band, int shiftFactor, int useGPU, double phaseOffset);

// As above over a view's pointer and its first three dimension lengths.
template <typename T>
bool nyxShiftRoPe(CM_Array<T> data, int PEShift, int ROShift, int performFFT, size_t centerLine, size_t band,
                  int shiftFactor, int useGPU, double phaseOffset);
