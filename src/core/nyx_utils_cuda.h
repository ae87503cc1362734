// GPU kernels and launchers of the numerical core (declarations). Launchers
// use 16 x 16 thread blocks on the default stream and return the launch's
// error without synchronising.
#pragma once

#include "core/nyx_utils_fft_cuda.h"
#include "core/nyx_utils_la_cuda.h"
#include "core/nyx_utils_vec_cuda.h"
