// One synthetic multiband acquisition driven through the protocol: the job
// parameters, the reference and multiband slices, the offline reconstruction
// the server's results must equal, and the client processes (threads here)
// that join the job and share its slices.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "support/protocol_client.h"
#include "support/synthetic_slices.h"
#include "support/test_job.h"

namespace nyx_e2e {

using nyx_test::slice_t;

// The parameters are the job's: nCols, nLines, nChannels and nBands give
// the geometry of the slices too.
struct acquisition : nyx_test::test_job {
  int reps = 3;
  int echo_line = 16;       // as the algorithms see it; the wire carries echo_line + 1
  int precision_mode = -1;  // what the server makes of DoublePrecisionKernelCalc; -1: DoublePrecisionKernelCalc
  int place = 0;            // where the offline reconstruction runs: 0 host, 1 device 0
  // For a device place: the cuBLAS handle of the calling thread, set up on
  // that device by the caller.
  cublasContext* device_handle = nullptr;
  unsigned seed = 11;

  // Filled by build().
  std::vector<std::vector<slice_t> > sb;                      // [group m-1][band]
  std::vector<std::vector<slice_t> > mb;                      // [rep-1][group m-1]
  std::vector<std::vector<std::vector<slice_t> > > expected;  // [rep-1][group m-1][band]

  acquisition();
  // Makes the data and, unless the calculations are simulated, the offline
  // reconstruction at `place`; false when the offline run fails.
  bool build();
  size_t slices() const { return size_t(reps) * size_t(nMBSlices) * size_t(nBands); }
};

// One multiband slice of 2 bands of 128 x 128 x 2 samples (256 KiB each),
// one repetition, kernel size 3: small, quick uploads of a known size.
acquisition small_acquisition(const std::string& job_id);

struct worker_report {
  long worker_id = -1;
  size_t results = 0;    // GETRESULT replies with a slice of the right size
  double max_error = 0;  // largest relative difference to the offline slice
  std::vector<std::string> failures;
};

// One client process: STARTJOB, the references and multiband slices of the
// groups m with (m - 1) mod n_workers == index, each repetition followed by
// the GETRESULT of its bands, then ENDJOB. `joined` counts workers that have
// their id; every worker waits until all have joined before it uploads, so
// that no one's ENDJOB closes the job early.
void run_worker(const acquisition& a, unsigned short port, int index, int n_workers, std::atomic<int>& joined,
                worker_report& out);

// Runs n_workers workers on threads and merges their reports.
std::vector<worker_report> run_acquisition(const acquisition& a, unsigned short port, int n_workers);

}  // namespace nyx_e2e
