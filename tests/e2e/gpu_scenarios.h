// GPU life-cycle scenarios against the real server program on simulated
// GPUs (NYX_SIM_GPUS), shared by the whole-server tests and the scheduling
// bench: jobs back to back, each ended as the next starts; a job that ends
// while its multiband slice waits for its kernel; and the status page's GPU
// figures along a job. Each starts its own server from the given binary and
// answers what a client and the server's log show.
#pragma once

#include <string>
#include <vector>

#include "e2e/scheduling_scenarios.h"

namespace nyx_e2e {

// "GPU #<d> memory status" and "GPU #<d> idle cached blocks" of the status
// page, in MB; -1 where the page has no such figure.
struct gpu_figures {
  long used = -1;
  long total = -1;
  long idle_cached = -1;
};
gpu_figures read_gpu_figures(const nyx_test::protocol_client& c, int device = 0);

struct back_to_back_figures {
  bool started = false;
  int jobs_ok = 0;            // jobs whose every request answered 200
  int jobs_identical = 0;     // jobs whose results equal the first job's, byte for byte
  size_t failed_frees = 0;    // "cudaFree failed" lines
  size_t error_lines = 0;     // lines at ERROR
  size_t resets = 0;          // "resetting GPU device" lines
  size_t refused_resets = 0;  // "unable to reset GPU device" lines
  bool server_alive = false;  // still answering at the end
  gpu_figures during_job;     // the last job with its slices uploaded and nothing fetched
  gpu_figures after_results;  // every result fetched, before its ENDJOB
  gpu_figures after_end;      // after the last ENDJOB and its clean-up
};
// `gpu_threads` calculation threads on one simulated device, no CPU thread;
// `jobs` jobs of the shape of `shape` (its id is not used), the ENDJOB of
// each sent together with the STARTJOB of the next.
back_to_back_figures run_back_to_back(const std::string& binary, int jobs, int gpu_threads, const sched_job& shape);

struct drop_figures {
  bool started = false;
  bool reset_seen = false;
  bool dropped_first = false;     // the "dropping" line comes before the reset line
  size_t setups_after_reset = 0;  // "initialized cula" lines after the reset line
  std::vector<std::string> tail;  // the GPU thread's lines from the dropping line or the reset on
};
// One GPU thread: STARTJOB, the reference of band 1 only, a PUTMBRAW that
// waits for its kernel, ENDJOB.
drop_figures run_drop_before_reset(const std::string& binary);

}  // namespace nyx_e2e
