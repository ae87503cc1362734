// One-dimensional complex DFT through a descriptor: create it for a length
// and precision, set the number of transforms and the input distance, commit,
// then compute forward or backward in place, unscaled, as often as wanted, and
// free it. Every call answers a status (0 = success); dft_error_message gives
// its text. Implemented over FFTW3.
//
// forward:  y_k = sum_j x_j exp(-2 pi i j k / N)
// backward: y_k = sum_j x_j exp(+2 pi i j k / N)
//
// Committed descriptors share FFTW plans through a process-wide cache, so a
// shape planned once is not planned again; execution uses FFTW's new-array
// interface, so a descriptor serves any buffer of its shape. A descriptor
// belongs to one thread at a time; any number of descriptors may compute at
// once.
#pragma once

namespace nyx_cpu {

typedef long dft_status;

constexpr dft_status DFT_NO_ERROR = 0;
constexpr dft_status DFT_MEMORY_ERROR = 1;
constexpr dft_status DFT_INVALID_CONFIGURATION = 2;
constexpr dft_status DFT_INCONSISTENT_CONFIGURATION = 3;
constexpr dft_status DFT_BAD_DESCRIPTOR = 4;
constexpr dft_status DFT_NOT_COMMITTED = 5;
constexpr dft_status DFT_PLAN_FAILED = 6;

enum dft_precision { DFT_SINGLE, DFT_DOUBLE };

enum dft_config_param {
  DFT_NUMBER_OF_TRANSFORMS,  // default 1, at least 1
  DFT_INPUT_DISTANCE,        // elements between the starts of two transforms; default 0
};

struct dft_descriptor;
typedef dft_descriptor* dft_handle;

// length >= 1; *handle is null after a failure.
dft_status dft_create_descriptor(dft_handle* handle, dft_precision precision, long length);
dft_status dft_set_value(dft_handle handle, dft_config_param param, long value);
// Plans the transforms; the configuration is frozen until the next set_value
// (which uncommits the descriptor).
dft_status dft_commit_descriptor(dft_handle handle);
// data: float[2] pairs (single) or double[2] pairs (double), in place.
dft_status dft_compute_forward(dft_handle handle, void* data);
dft_status dft_compute_backward(dft_handle handle, void* data);
// Releases the descriptor and sets *handle to null; a null *handle is refused.
dft_status dft_free_descriptor(dft_handle* handle);

const char* dft_error_message(dft_status status);

// Drops every cached plan that no descriptor holds (for tests and shut-down).
void dft_clear_plan_cache();
// Number of FFTW plans made by this adapter since start (for tests).
unsigned long dft_plans_created();

}  // namespace nyx_cpu
