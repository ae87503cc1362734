// The parameters of a job as the tests and benches open it: the STARTJOB
// parameters with the id, the process name and SaveToFile, sent as STARTJOB
// headers or handed to create_new_job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jobs/job_params.h"
#include "jobs/slice_slots.h"
#include "support/protocol_client.h"
#include "support/synthetic_slices.h"

namespace nyx_test {

struct test_job : job_params {
  std::string job_id = "job-A";
  std::string process = "recon#1";
  bool SaveToFile = false;

  // An ordinary job: 8 bands, 8 multiband slices, 64 x 64 x 8 channels.
  test_job();
  // The parameters of p; job_params() holds what a client gets for every key it leaves out.
  explicit test_job(const job_params& p) : job_params(p) {}
  // A job of these sizes, every other parameter at its STARTJOB default, no process name.
  static test_job sized(int64_t nBands, int64_t nMBSlices, int64_t nEchoes, int64_t nCols, int64_t nLines,
                        int64_t nChannels);
  // A job that only saves images: no sizes (every parameter at its default, out of range), SaveToFile.
  static test_job save_only();

  // ProcessName, every parameter by its key, SaveToFile.
  header_list startjob_headers() const { return startjob_headers(process); }
  // The same for another client process joining the job.
  header_list startjob_headers(const std::string& process_name) const;
  // The single-band slice of band `band` (from 0) of multiband slice m.
  int sb_slice(int m, size_t band) const {
    return static_cast<int>(slice_slots::band_slice(m, static_cast<int64_t>(band), nMBSlices));
  }
  // The slices of the job: nCols x nLines x nChannels, nBands of them to a multiband slice.
  slice_geometry geometry() const;
};

// Opens or joins the job; answers the worker id (0 refused).
size_t start_job(job_manager& m, const test_job& p);

inline test_job with_id(test_job p, const std::string& id) {
  p.job_id = id;
  return p;
}

}  // namespace nyx_test
