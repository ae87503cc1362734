#include "core/nyx_gpu_use.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace nyx_gpu_use {

namespace {

constexpr int kDevices = 64;

struct lock_state {
  pthread_rwlock_t rw;
  std::array<std::atomic<int>, kDevices> serving{};

  lock_state() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    // A waiting reset goes before new readers: the status page and result
    // copies come often and must not keep a reset waiting for good. Readers
    // never nest on the lock itself (depth counted per thread).
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw, &a);
    pthread_rwlockattr_destroy(&a);
  }
};

lock_state& L() {
  // Never destroyed: buffers of static lifetime are released during exit.
  static lock_state* s = new lock_state;
  return *s;
}

thread_local int t_shared = 0;
thread_local int t_exclusive = 0;
thread_local uint64_t t_serves = 0;

bool in_range(int device) { return device >= 0 && device < kDevices; }

}  // namespace

shared::shared() : counted_(t_exclusive == 0), taken_(counted_ && t_shared++ == 0) {
  if (taken_) pthread_rwlock_rdlock(&L().rw);
}

shared::~shared() {
  if (!counted_) return;
  --t_shared;
  if (taken_) pthread_rwlock_unlock(&L().rw);
}

exclusive::exclusive() : taken_(t_exclusive++ == 0) {
  if (!taken_) return;
  if (t_shared != 0) {
    std::fprintf(stderr, "nyx_gpu_use: a device reset taken inside a CUDA call of the same thread\n");
    std::abort();
  }
  pthread_rwlock_wrlock(&L().rw);
}

exclusive::~exclusive() {
  if (taken_) pthread_rwlock_unlock(&L().rw);
  --t_exclusive;
}

serving::serving(int device) : device_(device) {
  if (!in_range(device) || (t_serves >> device & 1u)) {
    device_ = -1;
    return;
  }
  t_serves |= uint64_t(1) << device;
  L().serving[size_t(device)].fetch_add(1, std::memory_order_acq_rel);
}

serving::~serving() {
  if (device_ < 0) return;
  t_serves &= ~(uint64_t(1) << device_);
  L().serving[size_t(device_)].fetch_sub(1, std::memory_order_acq_rel);
}

bool serves(int device) { return in_range(device) && (t_serves >> device & 1u); }

bool served(int device) { return in_range(device) && L().serving[size_t(device)].load(std::memory_order_acquire) > 0; }

bool resetting() { return t_exclusive != 0; }

}  // namespace nyx_gpu_use
