#include "core/nyx_mem_cache.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/nyx_clock.h"
#include "core/nyx_gpu_use.h"
#include "core/nyx_listeners.h"
#include "core/nyx_log.h"
#include "core/nyx_mem.h"

#if defined(__SANITIZE_ADDRESS__)
#define NYX_CACHE_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NYX_CACHE_POISON 1
#endif
#endif
#if defined(NYX_CACHE_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace nyx_mem_cache {

namespace {

using steady = std::chrono::steady_clock;

enum class kind { host, pinned, device };

constexpr size_t kHeapBelow = size_t(128) << 10;  // the heap serves these well itself
constexpr size_t kHugePage = size_t(2) << 20;
constexpr auto kMaxIdle = std::chrono::seconds(15);
constexpr int kDevices = 16;  // devices with idle figures of their own

// `device`: the device of a device block, the owner of a page-locked one,
// -1 for a host block.
struct idle_block {
  kind k;
  int device;
  void* p;
  size_t cap;  // bytes the block holds
  size_t bin;  // the size class it serves
  steady::time_point since;
  bool asked = false;  // its device's threads have been asked to free it
};

struct taken_block {
  kind k;
  int device;
  size_t cap;
};

// Classes step by an eighth of the power of two below them; up to 4 KiB by
// 512 bytes.
size_t class_of(size_t bytes) {
  if (bytes > (SIZE_MAX >> 2)) return bytes;
  if (bytes <= 4096) return bytes <= 512 ? 512 : (bytes + 511) & ~size_t(511);
  const size_t step = size_t(1) << (63 - __builtin_clzll(bytes) - 3);
  return (bytes + step - 1) & ~(step - 1);
}

// The largest class a block of cap bytes can serve.
size_t floor_class(size_t cap) {
  if (cap < 512) return 0;
  if (cap <= 4096) return cap & ~size_t(511);
  const size_t step = size_t(1) << (63 - __builtin_clzll(cap) - 3);
  return cap & ~(step - 1);
}

// Under AddressSanitizer an idle block and the slack behind a taken one are
// poisoned, so that overruns and use after release are still caught.
#if defined(NYX_CACHE_POISON)
bool addressable(kind k) { return k != kind::device || nyx_gpu_device_memory_is_host; }
#endif

void hide(kind k, void* p, size_t n) {
#if defined(NYX_CACHE_POISON)
  if (addressable(k)) ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)k, (void)p, (void)n;
#endif
}

void expose(kind k, void* p, size_t bytes, size_t cap) {
#if defined(NYX_CACHE_POISON)
  if (!addressable(k)) return;
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
  if (cap > bytes) ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + bytes, cap - bytes);
#else
  (void)k, (void)p, (void)bytes, (void)cap;
#endif
}

bool huge_pages_offered() {
  static const bool offered = [] {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string s;
    std::getline(f, s);
    return s.find("[always]") != std::string::npos || s.find("[madvise]") != std::string::npos;
  }();
  return offered;
}

// Whether the calling thread may give the block back to the system.
bool freeable(kind k, int device) { return k == kind::host || nyx_gpu_use::may_free(device); }
bool freeable(const idle_block& b) { return freeable(b.k, b.device); }

void memory_lost(int device);

struct cache_state {
  std::mutex mu;
  std::list<idle_block> idle;                    // oldest first
  std::unordered_map<void*, taken_block> taken;  // page-locked and device blocks handed out
  std::atomic<size_t> host_idle{0};              // host and page-locked
  std::array<std::atomic<size_t>, kDevices> device_idle{};
  std::array<std::atomic<size_t>, kDevices> device_total{};  // 0: not known yet
  std::array<std::atomic<bool>, kDevices> lost{};            // see device_lost
  std::atomic<bool (*)(int)> release_kept{nullptr};
  std::atomic<size_t> cap{0};
  std::atomic<bool> huge{true};

  // The expiry timer: started with the first idle block, sleeping until the
  // next block expires (for good while none waits to).
  std::condition_variable timer_wake;
  bool timer_started = false;  // under mu
  bool timer_idle = false;     // under mu: no expiry ahead
  nyx_listeners<int> expiry_listeners;

  cache_state() : cap(default_idle_cap()) { nyx_gpu_set_memory_lost_handler(&memory_lost); }

  std::atomic<size_t>* idle_counter(kind k, int device) {
    if (k != kind::device) return &host_idle;
    return device >= 0 && device < kDevices ? &device_idle[size_t(device)] : nullptr;
  }
  void count(const idle_block& b, bool add) {
    if (std::atomic<size_t>* c = idle_counter(b.k, b.device)) {
      if (add)
        *c += b.cap;
      else
        *c -= b.cap;
    }
  }
};

cache_state& S() {
  // Never destroyed: buffers of static lifetime are released during exit.
  static cache_state* s = new cache_state;
  return *s;
}

// A device or page-locked block whose device's context is lost.
bool lost(kind k, int device) {
  return k != kind::host && device >= 0 && device < kDevices && S().lost[size_t(device)].load();
}

// Caller holds mu.
void drop_locked(cache_state& s, std::list<idle_block>::iterator it, std::vector<idle_block>& out) {
  s.count(*it, false);
  out.push_back(*it);
  s.idle.erase(it);
}

// Caller holds mu.
void age_out_locked(cache_state& s, steady::time_point now, std::vector<idle_block>& out) {
  for (auto it = s.idle.begin(); it != s.idle.end() && now - it->since > kMaxIdle;) {
    auto next = std::next(it);
    if (freeable(*it)) drop_locked(s, it, out);
    it = next;
  }
}

// Frees the oldest idle block that matches and that the calling thread may
// free; false when there is none. Caller holds mu.
template <typename Pred>
bool evict_oldest_locked(cache_state& s, Pred pred, std::vector<idle_block>& out) {
  for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
    if (!pred(*it) || !freeable(*it)) continue;
    drop_locked(s, it, out);
    return true;
  }
  return false;
}

// Makes room for an idle block of cap bytes, oldest blocks first; false when
// the caller must free it. A block the calling thread may not free is always
// kept, whatever the bounds: a thread of its device trims it later. Caller
// holds mu.
bool admit_locked(cache_state& s, kind k, int device, size_t cap, std::vector<idle_block>& out) {
  const bool may = freeable(k, device);
  const size_t bound = s.cap.load();
  if (bound == 0) return !may;
  auto within = [](size_t used, size_t n, size_t top) { return used <= top && n <= top - used; };
  if (k == kind::device) {
    std::atomic<size_t>* idle = s.idle_counter(k, device);
    const size_t total = idle ? s.device_total[size_t(device)].load() : 0;
    if (total == 0) return true;
    auto same = [device](const idle_block& b) { return b.k == kind::device && b.device == device; };
    while (!within(idle->load(), cap, total) && evict_oldest_locked(s, same, out)) {
    }
    return within(idle->load(), cap, total) || !may;
  }
  const size_t lim = nyx_mem::limit();
  if (!within(0, cap, bound) || (lim && !within(0, cap, lim))) return !may;
  // Idle host memory counts against the server's memory limit beside its
  // slices.
  auto fits = [&] {
    const size_t idle = s.host_idle.load();
    return within(idle, cap, bound) && (!lim || within(nyx_mem::reserved_bytes() + idle, cap, lim));
  };
  auto host_side = [](const idle_block& b) { return b.k != kind::device; };
  while (!fits() && evict_oldest_locked(s, host_side, out)) {
  }
  return fits() || !may;
}

void* map_block(size_t cap) {
  const bool huge = S().huge.load() && cap >= kHugePage && huge_pages_offered();
  const size_t len = huge ? cap + kHugePage : cap;
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (!huge) return m;
  // Huge pages need 2 MiB alignment: map a page more and cut both ends.
  const uintptr_t a = reinterpret_cast<uintptr_t>(m);
  const uintptr_t p = (a + kHugePage - 1) & ~(kHugePage - 1);
  if (p > a) munmap(m, p - a);
  if (a + len > p + cap) munmap(reinterpret_cast<void*>(p + cap), a + len - (p + cap));
  madvise(reinterpret_cast<void*>(p), cap, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(p);
}

void free_blocks(const std::vector<idle_block>& blocks) {
  NYX_LOG_CATEGORY(log, "nyx_mem_cache::free_blocks()");
  std::optional<nyx_gpu_use::shared> no_reset;
  for (const idle_block& b : blocks) {
    if (lost(b.k, b.device)) continue;  // gone with its context
    expose(b.k, b.p, b.cap, b.cap);
    if (b.k == kind::host) {
      munmap(b.p, b.cap);
      continue;
    }
    if (!no_reset) no_reset.emplace();
    if (b.k == kind::pinned) {
      cudaError_t err = cudaFreeHost(b.p);
      if (err != cudaSuccess) log.error("idle page-locked block: cudaFreeHost failed: %s", cudaGetErrorString(err));
    } else {
      cudaError_t err = cudaFree(b.p);
      if (err != cudaSuccess)
        log.error("idle block of gpu device %d: cudaFree failed: %s", b.device, cudaGetErrorString(err));
    }
  }
}

// Frees the idle blocks that pred selects and that the calling thread may
// free (every page-locked one with pinned_too); the bytes given back.
template <typename Pred>
size_t release_where(Pred pred, bool pinned_too = false) {
  cache_state& s = S();
  std::vector<idle_block> out;
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      auto next = std::next(it);
      if (pred(*it) && (freeable(*it) || (pinned_too && it->k == kind::pinned))) drop_locked(s, it, out);
      it = next;
    }
  }
  free_blocks(out);
  size_t bytes = 0;
  for (const idle_block& b : out) bytes += b.cap;
  return bytes;
}

// The newest idle block of the class, or null; a page-locked one of any
// owner (owner set to its owner). Page-locked and device blocks are tracked
// while taken.
void* take_idle(kind k, int device, size_t bytes, int* owner = nullptr) {
  cache_state& s = S();
  const size_t bin = class_of(bytes);
  std::vector<idle_block> old;
  void* p = nullptr;
  size_t cap = 0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    age_out_locked(s, nyx_clock::steady_now(), old);
    for (auto it = s.idle.end(); it != s.idle.begin();) {
      --it;
      if (it->k != k || it->bin != bin || (k != kind::pinned && it->device != device)) continue;
      p = it->p;
      cap = it->cap;
      if (owner) *owner = it->device;
      s.count(*it, false);
      if (k != kind::host) s.taken[p] = taken_block{k, it->device, cap};
      s.idle.erase(it);
      break;
    }
  }
  free_blocks(old);
  if (p) expose(k, p, bytes, cap);
  return p;
}

// The timer's round: frees the expired blocks it may free, tells the
// listeners of served devices with expired blocks, and sleeps until the next
// block expires. The shared side of nyx_gpu_use's lock is taken before the
// cache's lock, as on every CUDA free path, so that no reset comes between
// dropping a block and freeing it; it is not held while the timer sleeps.
void run_expiry() {
  cache_state& s = S();
  for (;;) {
    std::vector<idle_block> out;
    std::vector<int> ask;
    std::optional<nyx_gpu_use::shared> no_reset;
    no_reset.emplace();
    std::unique_lock<std::mutex> lock(s.mu);
    const steady::time_point now = nyx_clock::steady_now();
    steady::time_point next = steady::time_point::max();
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      auto following = std::next(it);
      if (now - it->since > kMaxIdle) {
        if (freeable(*it)) {
          drop_locked(s, it, out);
        } else if (!it->asked) {
          it->asked = true;
          if (std::find(ask.begin(), ask.end(), it->device) == ask.end()) ask.push_back(it->device);
        }
      } else if (it->since + kMaxIdle < next) {
        next = it->since + kMaxIdle;
      }
      it = following;
    }
    if (out.empty() && ask.empty()) {
      no_reset.reset();
      s.timer_idle = next == steady::time_point::max();
      // Woken by a block kept while none was due, by a move of the test
      // clock, or when the earliest is due: the round reads the clock again.
      if (s.timer_idle)
        s.timer_wake.wait(lock);
      else
        s.timer_wake.wait_for(lock, next - now + std::chrono::microseconds(1));
      s.timer_idle = false;
      continue;
    }
    lock.unlock();
    free_blocks(out);
    no_reset.reset();
    for (int device : ask) s.expiry_listeners.call(device);
  }
}

// Starts the timer with the first idle block, or wakes it when no block was
// due. Caller holds mu; answers whether the caller must start it (without
// the lock).
bool wake_timer_locked(cache_state& s) {
  if (!s.timer_started) {
    s.timer_started = true;
    return true;
  }
  if (s.timer_idle) s.timer_wake.notify_all();
  return false;
}

void start_timer() {
  cache_state& s = S();
  try {
    std::thread(run_expiry).detach();
  } catch (const std::system_error&) {
    // No thread now: the next idle block tries again, and blocks still
    // expire at the next cache call.
    std::lock_guard<std::mutex> g(s.mu);
    s.timer_started = false;
    return;
  }
  // Tests move the clock instead of waiting: the timer then looks again.
  nyx_clock::add_advance_listener([] {
    cache_state& c = S();
    std::lock_guard<std::mutex> g(c.mu);
    c.timer_wake.notify_all();
  });
}

// Keeps a block idle if the bounds let it; false when the caller must free
// it. Frees whatever had to make room.
bool keep(kind k, int device, void* p, size_t cap) {
  cache_state& s = S();
  std::vector<idle_block> out;
  bool kept = false, start = false;
  {
    std::lock_guard<std::mutex> g(s.mu);
    const steady::time_point now = nyx_clock::steady_now();
    age_out_locked(s, now, out);
    if (admit_locked(s, k, device, cap, out)) {
      try {
        s.idle.push_back(idle_block{k, device, p, cap, floor_class(cap), now});
        hide(k, p, cap);
        s.count(s.idle.back(), true);
        kept = true;
        start = wake_timer_locked(s);
      } catch (const std::bad_alloc&) {
        // No room to note it: the caller frees the block.
      }
    }
  }
  if (start) start_timer();
  free_blocks(out);
  return kept;
}

void track(kind k, int device, void* p, size_t cap) {
  cache_state& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.taken[p] = taken_block{k, device, cap};
}

cudaError_t give_tracked(void* p) {
  cache_state& s = S();
  taken_block t{};
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.taken.find(p);
    // Unknown: its memory vanished with a reset of the GPU layer or with a
    // lost context.
    if (it == s.taken.end()) return cudaSuccess;
    t = it->second;
    s.taken.erase(it);
  }
  if (lost(t.k, t.device) || keep(t.k, t.device, p, t.cap)) return cudaSuccess;
  expose(t.k, p, t.cap, t.cap);
  nyx_gpu_use::shared no_reset;
  cudaError_t err = t.k == kind::pinned ? cudaFreeHost(p) : cudaFree(p);
  if (err != cudaSuccess) track(t.k, t.device, p, t.cap);
  return err;
}

// Called by the GPU layer before the memory of device (-1: every device and
// page-locked memory) is freed there: forget it, idle or taken.
void memory_lost(int device) {
  cache_state& s = S();
  auto gone = [device](kind k, int d) { return k != kind::host && (device < 0 || d == device); };
  // Every device is new after the GPU layer's reconfiguration.
  if (device < 0)
    for (auto& l : s.lost) l.store(false);
  std::lock_guard<std::mutex> g(s.mu);
  for (auto it = s.idle.begin(); it != s.idle.end();) {
    if (!gone(it->k, it->device)) {
      ++it;
      continue;
    }
    expose(it->k, it->p, it->cap, it->cap);
    s.count(*it, false);
    it = s.idle.erase(it);
  }
  for (auto it = s.taken.begin(); it != s.taken.end();) {
    if (gone(it->second.k, it->second.device)) {
      expose(it->second.k, it->first, it->second.cap, it->second.cap);
      it = s.taken.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

size_t block_bytes(size_t bytes, bool pinned) {
  if (bytes == 0) return 0;
  return !pinned && bytes < kHeapBelow ? bytes : class_of(bytes);
}

void* host_take(size_t bytes) {
  if (bytes < kHeapBelow) return ::operator new(bytes);
  const size_t cap = class_of(bytes);
  if (void* p = take_idle(kind::host, -1, bytes)) return p;
  void* p = map_block(cap);
  if (!p && release_where([](const idle_block& b) { return b.k == kind::host; }) != 0) p = map_block(cap);
  if (!p) throw std::bad_alloc();
  expose(kind::host, p, bytes, cap);
  return p;
}

void host_give(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kHeapBelow) {
    ::operator delete(p);
    return;
  }
  const size_t cap = class_of(bytes);
  if (keep(kind::host, -1, p, cap)) return;
  expose(kind::host, p, cap, cap);
  munmap(p, cap);
}

cudaError_t pinned_take(void** p, size_t bytes) {
  // Also an idle block is taken under the lock: a reset that found nothing
  // of its device taken must not see a block of it handed out meanwhile.
  nyx_gpu_use::shared no_reset;
  if ((*p = take_idle(kind::pinned, -1, bytes))) return cudaSuccess;
  const size_t cap = class_of(bytes);
  // The block belongs to the context it is made in: the current device's.
  int owner = 0;
  if (cudaGetDevice(&owner) != cudaSuccess) {
    cudaGetLastError();
    owner = 0;
  }
  cudaError_t err = cudaHostAlloc(p, cap, cudaHostAllocPortable);
  if (err != cudaSuccess && release_where([](const idle_block& b) { return b.k == kind::pinned; }) != 0) {
    cudaGetLastError();  // the retry's outcome is what counts
    err = cudaHostAlloc(p, cap, cudaHostAllocPortable);
  }
  if (err != cudaSuccess) return err;
  track(kind::pinned, owner, *p, cap);
  expose(kind::pinned, *p, bytes, cap);
  return cudaSuccess;
}

cudaError_t pinned_give(void* p) { return p ? give_tracked(p) : cudaSuccess; }

bool device_take_idle(int device, size_t bytes, void** p) {
  nyx_gpu_use::shared no_reset;  // see pinned_take
  *p = take_idle(kind::device, device, bytes);
  return *p != nullptr;
}

size_t device_release_idle(int device) {
  return release_where([device](const idle_block& b) { return b.k == kind::device && b.device == device; });
}

cudaError_t device_malloc(int device, size_t bytes, size_t free_bytes, size_t total_bytes, void** p) {
  if (device >= 0 && device < kDevices) S().device_total[size_t(device)].store(total_bytes);
  size_t cap = class_of(bytes);
  if (cap > free_bytes) cap = bytes;
  nyx_gpu_use::shared no_reset;
  cudaError_t err = cudaMalloc(p, cap);
  if (err != cudaSuccess && device_release_idle(device) != 0) {
    cudaGetLastError();
    err = cudaMalloc(p, cap);
  }
  if (err != cudaSuccess) return err;
  track(kind::device, device, *p, cap);
  expose(kind::device, *p, bytes, cap);
  return cudaSuccess;
}

cudaError_t device_give(void* p) { return p ? give_tracked(p) : cudaSuccess; }

bool device_held(int device) {
  cache_state& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  for (const auto& [p, t] : s.taken)
    if (t.device == device) return true;
  return false;
}

size_t device_idle_bytes(int device) {
  std::atomic<size_t>* c = S().idle_counter(kind::device, device);
  return c ? c->load() : 0;
}

size_t release_idle_of(int device) {
  return release_where([device](const idle_block& b) { return b.k != kind::host && b.device == device; });
}

void release_device(int device) {
  nyx_gpu_use::exclusive resetting;
  release_idle_of(device);
}

void device_lost(int device) {
  if (device < 0) return;
  if (device < kDevices) S().lost[size_t(device)].store(true);
  memory_lost(device);
}

size_t add_expiry_listener(std::function<void(int device)> f) { return S().expiry_listeners.add(std::move(f)); }

void remove_expiry_listener(size_t id) { S().expiry_listeners.remove(id); }

size_t release_expired_of(int device) {
  const steady::time_point now = nyx_clock::steady_now();
  return release_where([device, now](const idle_block& b) {
    return b.k != kind::host && b.device == device && now - b.since > kMaxIdle;
  });
}

void set_kept_memory_hook(bool (*release_kept)(int device)) { S().release_kept.store(release_kept); }

bool make_room_on_current_device() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  const bool idle = device_release_idle(device) != 0;
  bool (*release_kept)(int) = S().release_kept.load();
  const bool kept = release_kept && release_kept(device);
  return idle || kept;
}

void set_idle_cap(size_t bytes) {
  cache_state& s = S();
  s.cap.store(bytes);
  std::vector<idle_block> out;
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto host_side = [](const idle_block& b) { return b.k != kind::device; };
    while (s.host_idle.load() > bytes && evict_oldest_locked(s, host_side, out)) {
    }
    if (bytes == 0) {
      auto any = [](const idle_block&) { return true; };
      while (evict_oldest_locked(s, any, out)) {
      }
    }
  }
  free_blocks(out);
}

size_t default_idle_cap() {
  const size_t physical = nyx_mem::physical_bytes();
  return (physical != 0 ? physical : size_t(4) << 30) / 4;
}

void set_huge_pages(bool on) { S().huge.store(on); }

size_t idle_blocks() {
  cache_state& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.idle.size();
}

}  // namespace nyx_mem_cache

namespace nyx_mem {

size_t cached_bytes() { return nyx_mem_cache::S().host_idle.load(); }

void release_cached() {
  nyx_mem_cache::release_where([](const nyx_mem_cache::idle_block& b) { return b.k != nyx_mem_cache::kind::device; },
                               true);
}

void trim() {
  nyx_mem_cache::release_where([](const nyx_mem_cache::idle_block&) { return true; });
  malloc_trim(0);
}

}  // namespace nyx_mem
