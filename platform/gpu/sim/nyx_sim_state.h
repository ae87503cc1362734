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
  int sticky = 0;                          // an error every later call on the device answers, until its reset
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
};

// The simulator state, set up from NYX_SIM_GPUS on first use.
state& st();

// Counts the call and answers the injected status (0 = proceed); `any` names
// a second kind that also matches (cula_any for the CULA routines).
int take_fault(call kind, int* info = nullptr, call any = call::count_);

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

// The device's sticky error (0: none). Caller holds st().mu.
int sticky_locked(int device);
// Marks device with a sticky illegal-address error (a use of a block that
// a reset freed) and answers it. Caller holds st().mu.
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
