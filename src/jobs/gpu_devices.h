// The GPU life cycle in one place: finding and checking the devices at
// start-up, the set-up of each GPU calculation thread on its device, and the
// device memory figures of the job banner and the status page.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <log4cpp/Category.hh>

#include "core/nyx_gpu_use.h"

struct cublasContext;

// One GPU in use.
struct nyx_gpu_info {
  int device_id;
  size_t total_mem;
  size_t free_mem_at_startup;
};

// Queries every device of the machine, resets and measures each usable one
// (compute capability 2.0 or higher with unified addressing, and able to run
// this program's kernels: a device it has no code for is skipped, saying
// why) and keeps in in_use those that device_list names, in the machine's
// device order (an id listed twice counts twice); logs each step in log.
// False when start-up has to end with status 1: failure then holds the text
// for standard error, or nothing when the failing call was logged instead.
bool discover_gpus(const std::vector<int>& device_list, size_t gpu_threads, log4cpp::Category& log,
                   std::vector<nyx_gpu_info>& in_use, std::string& failure);

// Device memory in units of 10^6 bytes, rounded: used is what the jobs hold
// (the idle blocks of the allocation cache are counted apart).
struct gpu_memory {
  int used;
  int used_at_startup;
  int total;
  int idle_cached;
};
// Selects the device on the calling thread for the query (the thread's own
// device is selected again after it) and reads its memory; logs the failing
// call in log and throws "cuda". Never beside a reset of a device.
gpu_memory read_gpu_memory(const nyx_gpu_info& gpu, log4cpp::Category& log);

// The devices (0 to 3) that are out of service. A device whose context holds
// a sticky error (an execution fault that only a new process clears) stays
// so: its threads take no more work and never reset it, its memory is given
// up by the allocation cache, and the job banner and status page query it
// no more.
class gpu_device_health {
 public:
  bool out_of_service(int device) const;
  // Empty while the device serves; otherwise what put it out of service.
  std::string out_of_service_text(int device) const;
  // A GPU thread probes its device after a failed task: true when the
  // device is out of service; the thread that finds it so first logs one
  // ERROR line in log, starting with label.
  bool out_of_service_after_failure(int device, const std::string& label, log4cpp::Category& log);

 private:
  const std::atomic<int>* slot(int device) const;
  std::array<std::atomic<int>, 4> error_{};  // the sticky error, 0 while serving
};

// One GPU thread's device, CULA and cuBLAS set-up; the thread that makes it
// serves the device (nyx_gpu_use) while it lives. Threads of one GPU share
// its device state, and cudaDeviceReset ends it for all of them and for
// every buffer on it: set-ups and tear-downs of every GPU thread run under
// one lock, and a device is reset only when nothing of it is held any more:
// no other thread's set-up, no taken device block and no taken page-locked
// block of its context (a buffer of a job still in work, a slice a CPU
// thread reads), and no CUDA call of another thread (the reset takes
// nyx_gpu_use's lock alone).
class gpu_setup {
 public:
  // label starts the thread's log lines; device -1: a CPU thread (nothing
  // to set up).
  gpu_setup(int device, const std::string& label) : device_(device), label_(label), serving_(device) {}
  ~gpu_setup();
  gpu_setup(const gpu_setup&) = delete;
  gpu_setup& operator=(const gpu_setup&) = delete;

  bool live() const { return live_; }
  cublasContext* handle() const { return handle_; }

  // Binds the calling thread to the device and sets up CULA and a cuBLAS
  // handle; the thread keeps its cuFFT plans while set up. Throws "cuda" on
  // failure, after its ERROR line; nothing stays half set up.
  void setup();

  // Drops this thread's set-up without touching the device (other threads or
  // an active job's buffers may still live on it).
  void teardown();

  // Drops this thread's set-up and resets the device when nothing of it is
  // held any more (see above); true when the device was reset. Otherwise the
  // last thread to tear down gives the device's idle cached blocks back.
  bool teardown_and_reset();

 private:
  bool release_locked();

  int device_;
  std::string label_;
  nyx_gpu_use::serving serving_;
  bool live_ = false;
  cublasContext* handle_ = nullptr;
};
