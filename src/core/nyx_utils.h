// The numerical routines of the core: element-wise vector routines, complex
// matrix product, inverse / solve / SVD, centred FFT and phase-encode shift,
// copy-plan optimiser. Each place index is 0 for the host CPU and k = 1..4
// for CUDA device k-1.
#pragma once

#include "core/nyx_utils_copyplan.h"
#include "core/nyx_utils_fft.h"
#include "core/nyx_utils_la.h"
#include "core/nyx_utils_mm.h"
#include "core/nyx_utils_vec.h"
