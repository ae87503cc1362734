// Test control of the GPU simulator (sim backend only): device set-up,
// memory accounting and fault injection. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nyx_sim {

struct device_config {
  std::string name = "nyx simulated GPU";
  size_t total_mem = size_t(8) << 30;
  int major = 8;
  int minor = 0;
  bool unified_addressing = true;
  bool ecc = false;
  int fault = 0;      // a cudaError the device's kernel number fault_nth faults with; 0: none
  int fault_nth = 1;  // see inject_execution_fault
};

// Replaces the devices (and whatever NYX_SIM_GPUS said) and resets all state:
// every allocation is dropped (also those a reset left poisoned), handles,
// plans and CULA set-ups become stale,
// armed faults and call counts are cleared, every thread's current device
// is 0 again. Memory still held by callers must not be used afterwards.
void configure(const std::vector<device_config>& devices);
// The same from the text form of NYX_SIM_GPUS; answers false (and configures
// nothing) when the text cannot be read.
bool configure(const std::string& text);
// Parses the NYX_SIM_GPUS text form; false when it cannot be read.
bool parse_devices(const std::string& text, std::vector<device_config>& out);

int device_count();
size_t live_allocations(int device);  // cudaMalloc blocks not yet freed
size_t live_bytes(int device);
size_t live_host_allocations();  // cudaHostAlloc blocks not yet freed

// Calls that can be made to fail.
enum class call {
  device_count,
  device_properties,
  set_device,
  get_device,
  malloc,
  free,
  host_alloc,
  free_host,
  memcpy,
  memset,
  mem_get_info,
  device_reset,
  device_synchronize,
  launch,
  execution,  // a kernel's run, after its launch passed (inject_execution_fault)
  cula_select_device,
  cula_initialize,
  cula_any,  // any CULA device routine (getrf ... transposes)
  cula_getrf,
  cula_getri,
  cula_gesv,
  cula_gesvd,
  cula_transpose,  // plain and conjugate, both precisions
  cublas_create,
  cublas_gemm,
  cublas_scal,
  cublas_copy,
  cufft_plan,
  cufft_exec,
  count_  // number of kinds
};

// Makes the nth next call of kind (1 = the very next one) fail with status
// (a cudaError, cublasStatus_t, cufftResult or culaStatus, by kind), `times`
// calls in a row; a CULA failure also leaves `info`. A failing call has no
// other effect (runtime calls record the last error; a launch runs nothing).
// A specific CULA kind is matched before cula_any.
void inject_fault(call kind, int status, int nth = 1, int times = 1, int info = 0);
// Makes the nth next kernel on device (1 = the very next one launched there)
// fault while it runs with status (a cudaError): its launch reports success
// and nothing of it, nor of any later kernel on the device, runs; the
// device's next synchronise, copy, memset or reset reports the fault. A
// sticky status then stays with the device (see nyx_sim_runtime.h); any
// other is reported once.
void inject_execution_fault(int device, int status, int nth = 1);
void clear_faults();

// The architecture the program's kernels are built for (major x 10 + minor
// as in set_kernel_architecture(7, 5)): a launch on a device of a lower
// compute capability fails with cudaErrorNoKernelImageForDevice, as a
// binary without code for that device does. Every configure sets it back to
// default_kernel_arch, the CUDA build's default architecture.
constexpr int default_kernel_arch = 75;
void set_kernel_architecture(int major, int minor);

// Calls of kind made since the last configure (failed ones included).
size_t call_count(call kind);

// What CUDA leaves undefined and a device would punish at random (a reset
// while another thread is inside a call on the device, or holds one of its
// cuBLAS handles, cuFFT plans or CULA set-ups) is reported to the misuse
// handler with a text naming it. The default handler prints the text and
// aborts the process. Answers the handler it replaces.
typedef void (*misuse_handler)(const char* what);
misuse_handler set_misuse_handler(misuse_handler handler);

}  // namespace nyx_sim
