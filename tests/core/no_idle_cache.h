// While alive, every release frees at once, so that the simulator's live
// counts show exactly what the buffers hold.
#pragma once

#include "core/nyx_mem.h"
#include "core/nyx_mem_cache.h"

struct no_idle_cache {
  no_idle_cache() {
    nyx_mem::trim();
    nyx_mem_cache::set_idle_cap(0);
  }
  ~no_idle_cache() { nyx_mem_cache::set_idle_cap(nyx_mem_cache::default_idle_cap()); }
  no_idle_cache(const no_idle_cache&) = delete;
  no_idle_cache& operator=(const no_idle_cache&) = delete;
};
