/*
 * Supplies one process-wide mutex, built thread-safely on first use.
 */
#include "platform/cpu/nyx_fftw_lock.h"

std::mutex& nyx_fftw_planner_mutex() {
  static std::mutex m;
  return m;
}
