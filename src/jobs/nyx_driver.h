// What the per-slice drivers share: their log prefix and the reservation of
// their working memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "core/nyx_mem.h"

namespace nyx_driver {

// "gpu%d/thr%zu" (device id, thread within the device) or "cpu%02zu".
inline std::string log_prefix(int gpu_device, size_t device_thr) {
  char buf[64];
  if (gpu_device > 0)
    std::snprintf(buf, sizeof buf, "gpu%d/thr%zu", gpu_device - 1, device_thr);
  else
    std::snprintf(buf, sizeof buf, "cpu%02zu", device_thr);
  return buf;
}

// A calculation's working memory, reserved whole in pool before anything
// is allocated; false, with *wait_bytes set to it, when it does not fit
// beside what others hold.
inline bool reserve_working_memory(nyx_mem::work_pool& pool, size_t need, size_t* wait_bytes) {
  if (pool.try_open(need)) return true;
  if (wait_bytes) *wait_bytes = need;
  return false;
}

}  // namespace nyx_driver
