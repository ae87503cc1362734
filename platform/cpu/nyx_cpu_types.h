// Complex element types of the CPU adapters: interleaved (real, imaginary)
// pairs, layout-compatible with the core's double2 / float2 and with the
// complex types of every BLAS/LAPACK.
#pragma once

namespace nyx_cpu {

struct complex16 {
  double re, im;
};
struct complex8 {
  float re, im;
};

// Pins the BLAS/LAPACK to the calling thread (one BLAS thread per process):
// the server's parallelism is its own pool of calculation threads. Every
// adapter calls it before its first library use; idempotent and thread-safe.
void ensure_single_threaded_blas();

}  // namespace nyx_cpu
