// Text helpers shared by the job banner and the status table.
#pragma once

#include <string>

#include <log4cpp/Category.hh>

struct nyx_gpu_info;

namespace job_manager_text {

// printf into a string of whatever length the arguments need.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "dp->sp" for 1, "dp" for 2, "sp" for every other mode.
const char* precision_label(int precision_mode);

// &, <, > and " as character entities.
std::string html_escape(const std::string& text);

// Device memory in units of 10^6 bytes, rounded.
struct gpu_memory {
  int used;
  int used_at_startup;
  int total;
};
// Selects the device on the calling thread and reads its memory; logs the
// failing call in log and throws "cuda".
gpu_memory read_gpu_memory(const nyx_gpu_info& gpu, log4cpp::Category& log);

}  // namespace job_manager_text
