// Internal state of the GPU simulator, shared by its units (not for users).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gpu/sim/nyx_sim_control.h"

namespace nyx_sim::detail {

struct device_state {
  device_config cfg;
  size_t used = 0;
  size_t allocs = 0;
  uint64_t generation = 0;  // new value at every reset and configure
  int pending_fault = 0;    // a kernel's execution fault not yet reported (cudaError)
  int sticky_error = 0;     // a reported sticky error: every later call answers it
};

// A tracked memory block: device memory (device >= 0) or page-locked host
// memory (device == pinned_host).
constexpr int pinned_host = -1;
struct block {
  size_t bytes;
  int device;
};

// What a byte range [p, p + n) is.
enum class region { device, pinned, host, bad };
struct located {
  region kind;
  int device;  // for region::device
};

// Identifies a device's life between resets, so that objects made on it can
// tell that they are stale.
struct device_token {
  int device = -1;
  uint64_t generation = 0;
};

struct state {
  std::mutex mu;
  std::vector<device_state> devices;
  std::map<uintptr_t, block> blocks;  // by start address
  size_t host_allocs = 0;
  uint64_t next_generation = 1;
  std::atomic<uint64_t> epoch{1};  // new value at every configure
  // The architecture the kernels are built for, major x 10 + minor.
  int kernel_arch = default_kernel_arch;
};

// The simulator state, set up from NYX_SIM_GPUS on first use.
state& st();

// Counts the call and answers the injected status (0 = proceed); `any` names
// a second kind that also matches (cula_any for the CULA routines).
int take_fault(call kind, int* info = nullptr, call any = call::count_);
// The same for a kind injected per device (call::execution).
int take_device_fault(call kind, int device);

// The error a call on device answers: its sticky error; when the call waits
// for the device's work (`waits`), a pending execution fault is reported now,
// and kept as the sticky error when it is one. Caller holds st().mu.
int device_error_locked(int device, bool waits);
// Records a sticky error on the calling thread's current device. Takes the
// lock.
void stick_to_current_device(int error);

// The calling thread's current device (0 after a configure).
int current_device();
void set_current_device(int device);

// Classifies [p, p + bytes); bytes 0 counts as one byte. Caller holds st().mu.
located locate_locked(const void* p, size_t bytes);
// True when [p, p + bytes) lies in one allocation of device (bytes 0: true).
bool on_device(const void* p, size_t bytes, int device);

device_token token_of(int device);  // device must exist; takes the lock
bool token_valid(const device_token& t);

// Frees every allocation of device and gives it a new generation. Caller
// holds st().mu.
void reset_device_locked(int device);

}  // namespace nyx_sim::detail
