#include "core/nyx_mem.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace nyx_mem {

namespace {

std::atomic<size_t> g_limit{0};
std::atomic<size_t> g_reserved{0};
std::mutex g_reserve_mutex;  // makes test-and-add one step among try_reserve callers

}  // namespace

void set_limit(size_t bytes) { g_limit.store(bytes); }
size_t limit() { return g_limit.load(); }

bool try_reserve(size_t bytes) {
  std::lock_guard<std::mutex> g(g_reserve_mutex);
  const size_t lim = g_limit.load();
  if (lim == 0) {
    g_reserved += bytes;
    return true;
  }
  auto fits = [&] {
    const size_t used = g_reserved.load() + cached_bytes();
    return used <= lim && bytes <= lim - used;
  };
  if (!fits()) release_cached();
  if (!fits()) return false;
  g_reserved += bytes;
  return true;
}

void reserve(size_t bytes) { g_reserved += bytes; }

void release(size_t bytes) {
  size_t cur = g_reserved.load();
  // Never wrap below zero, whatever a caller's bookkeeping did.
  while (!g_reserved.compare_exchange_weak(cur, cur >= bytes ? cur - bytes : 0)) {
  }
}

size_t reserved_bytes() { return g_reserved.load(); }

size_t physical_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
}

}  // namespace nyx_mem
