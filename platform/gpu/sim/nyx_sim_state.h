// Internal state of the GPU simulator, shared by its units (not for users).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/sim/nyx_sim_control.h"

namespace nyx_sim::detail {

struct device_state {
  device_config cfg;
  size_t used = 0;
  size_t allocs = 0;
  uint64_t generation = 0;                 // new value at every reset and configure
  size_t library_bytes = 0;                // handles, plans and work space of the libraries
  int pending_fault = 0;                   // a kernel's execution fault not yet reported (cudaError)
  int sticky = 0;                          // a sticky error every later call answers, until the next configure
  int in_calls = 0;                        // threads inside a call on the device
  std::map<std::thread::id, int> holders;  // live handles, plans and CULA set-ups by thread
};

// A tracked memory block: device memory (device >= 0) or page-locked host
// memory (device == pinned_host), which belongs to the device that was
// current when it was made (owner).
constexpr int pinned_host = -1;
struct block {
  size_t bytes;
  int device;
  int owner = -1;
};

// What a byte range [p, p + n) is; dead: a block that a reset freed.
enum class region { device, pinned, host, bad, dead };
struct located {
  region kind;
  int device;  // for region::device; for region::pinned, its owner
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
  std::map<uintptr_t, block> dead;    // freed by a reset, poisoned and kept until the next configure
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
// and kept as the sticky error when it is one. 0 for no device. Caller holds
// st().mu.
int device_error_locked(int device, bool waits);
// Gives device the sticky error unless it has one already, and answers the
// one it keeps. Caller holds st().mu.
int stick_locked(int device, int error);
// The same for the calling thread's current device. Takes the lock.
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

// Frees every allocation of device and every page-locked block it owns,
// poisoning them, and gives it a new generation. Reports a reset while
// another thread is inside a call on the device or holds one of its
// handles, plans or CULA set-ups. Caller holds st().mu.
void reset_device_locked(int device);

// Misuse that CUDA leaves undefined: reported through the misuse handler.
void report_misuse(const std::string& what);

// A use of a block that a reset freed: device gets a sticky illegal-address
// error (see stick_locked). Caller holds st().mu.
int illegal_address_locked(int device);

// The calling thread is inside a call on the devices while the object
// lives. Made with st().mu held when `locked` says so (it takes the lock
// otherwise); destroyed without it.
class busy {
 public:
  busy(bool locked, int device_a, int device_b = -1, int device_c = -1);
  ~busy();
  busy(const busy&) = delete;
  busy& operator=(const busy&) = delete;

 private:
  int devices_[3];
  uint64_t epoch_;
};

// A handle, plan or CULA set-up of thread `who` on t's device, for the
// reset's check; released only while t is still valid. Both take the lock.
void hold(const device_token& t, std::thread::id who = std::this_thread::get_id());
void unhold(const device_token& t, std::thread::id who = std::this_thread::get_id());

// Library memory of the device: false (nothing charged) when the device has
// fewer free bytes. uncharge gives it back while t is still valid. Both take
// the lock.
bool charge(const device_token& t, size_t bytes);
void uncharge(const device_token& t, size_t bytes);

}  // namespace nyx_sim::detail
