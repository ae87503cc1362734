// Who may touch a GPU device when. cudaDeviceReset ends everything of a
// device at once (its memory, page-locked blocks made in its context,
// handles), and CUDA leaves it to the caller that no other thread uses the
// device meanwhile. So every CUDA call made off a device's own calculation
// threads (request threads copying a result, the status page reading device
// memory, the allocation cache freeing blocks) holds the shared side of one
// lock, and a reset holds it alone.
//
// A device's calculation threads register as serving it. Memory of a device
// that some thread serves is given back to the runtime only by its serving
// threads or by its reset: a thread of another device, a CPU thread or a
// request thread keeps such blocks idle for the device's own threads to
// free.
#pragma once

namespace nyx_gpu_use {

// The shared side, while the object lives. Re-entrant on one thread, and a
// no-op on the thread that holds the reset side.
class shared {
 public:
  shared();
  ~shared();
  shared(const shared&) = delete;
  shared& operator=(const shared&) = delete;

 private:
  bool counted_;
  bool taken_;
};

// The reset side: waits until no other thread holds the shared side. Re-
// entrant on one thread; a thread holding the shared side must not take it.
class exclusive {
 public:
  exclusive();
  ~exclusive();
  exclusive(const exclusive&) = delete;
  exclusive& operator=(const exclusive&) = delete;

 private:
  bool taken_;
};

// The calling thread serves device while the object lives; made and
// destroyed on that thread.
class serving {
 public:
  explicit serving(int device);
  ~serving();
  serving(const serving&) = delete;
  serving& operator=(const serving&) = delete;

 private:
  int device_;
};

bool serves(int device);  // the calling thread serves device
bool served(int device);  // some thread serves device
bool resetting();         // the calling thread holds the reset side

// Whether the calling thread may give memory of device (device blocks, or
// page-locked blocks made in its context) back to the runtime.
inline bool may_free(int device) { return resetting() || serves(device) || !served(device); }

}  // namespace nyx_gpu_use
