// The log prefix of the per-slice drivers.
#pragma once

#include <cstdio>
#include <string>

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

}  // namespace nyx_driver
