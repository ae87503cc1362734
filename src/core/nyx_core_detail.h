// Helpers the core's own sources share (and its tests); not part of the
// core's interface.
#pragma once

#include "platform/cpu/nyx_cpu_types.h"
#include "platform/gpu/nyx_gpu.h"

namespace nyx_core_detail {

// The GPU element types seen as the CPU adapters' (same layout).
inline nyx_cpu::complex16* cpu(double2* p) { return reinterpret_cast<nyx_cpu::complex16*>(p); }
inline nyx_cpu::complex8* cpu(float2* p) { return reinterpret_cast<nyx_cpu::complex8*>(p); }
inline const nyx_cpu::complex16* cpu(const double2* p) { return reinterpret_cast<const nyx_cpu::complex16*>(p); }
inline const nyx_cpu::complex8* cpu(const float2* p) { return reinterpret_cast<const nyx_cpu::complex8*>(p); }

// Interleaved (real, imaginary) values as 2n reals.
inline double* reals(double2* p) { return reinterpret_cast<double*>(p); }
inline float* reals(float2* p) { return reinterpret_cast<float*>(p); }

// The real type of a complex element type.
template <typename T>
struct real_of;
template <>
struct real_of<double2> {
  using type = double;
};
template <>
struct real_of<float2> {
  using type = float;
};

// Device kernels: single precision is flushed to zero as on the device,
// double precision kept.
__device__ __forceinline__ float ftz(float v) { return nyx_ftz(v); }
__device__ __forceinline__ double ftz(double v) { return v; }

static_assert(sizeof(double2) == sizeof(nyx_cpu::complex16), "double2 layout");
static_assert(sizeof(float2) == sizeof(nyx_cpu::complex8), "float2 layout");

}  // namespace nyx_core_detail
