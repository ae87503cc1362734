#include "jobs/job_manager_text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "jobs/job_manager.h"
#include "platform/gpu/nyx_gpu.h"

namespace job_manager_text {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

const char* precision_label(int precision_mode) {
  switch (precision_mode) {
    case 1: return "dp->sp";
    case 2: return "dp";
    default: return "sp";
  }
}

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

static int mega(double bytes) { return static_cast<int>(std::lround(bytes / 1e6)); }

gpu_memory read_gpu_memory(const nyx_gpu_info& gpu, log4cpp::Category& log) {
  if (cudaSetDevice(gpu.device_id) != cudaSuccess) {
    log.error("cudaSetDevice failed for device %d: %s", gpu.device_id, cudaGetErrorString(cudaGetLastError()));
    throw "cuda";
  }
  size_t free_bytes = 0, total_bytes = 0;
  if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
    log.error("cudaMemGetInfo failed for device %d: %s", gpu.device_id, cudaGetErrorString(cudaGetLastError()));
    throw "cuda";
  }
  const double total = static_cast<double>(total_bytes);
  return gpu_memory{mega(total - static_cast<double>(free_bytes)),
                    mega(total - static_cast<double>(gpu.free_mem_at_startup)), mega(total)};
}

}  // namespace job_manager_text
