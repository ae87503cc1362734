// Helpers shared by the calculation thread and the drivers.
#pragma once

#include <cstdio>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace nyx_driver {

// A stage duration for the timing lines: microseconds as float, in ms.
inline float ms(const boost::posix_time::time_duration& d) {
  return static_cast<float>(d.total_microseconds()) / 1000.0f;
}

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
