// STARTJOB parameters with the values of an ordinary job, and a call of
// create_new_job with them.
#pragma once

#include <string>

#include "jobs/job_manager.h"

namespace nyx_test {

// An ordinary job: the STARTJOB parameters plus the id, the process name
// and SaveToFile.
struct test_job : job_params {
  std::string job_id = "job-A";
  std::string process = "recon#1";
  bool SaveToFile = false;

  test_job() {
    nBands = 8;
    nMBSlices = 8;
    nEchoes = 1;
    nCols = 64;
    nLines = 64;
    nChannels = 8;
    PEShift = 2;
    MBShiftPEFactor = 1;
    RegularizationAlgo = 0;
    host = "127.0.0.1";
  }
};

inline size_t start_job(job_manager& m, const test_job& p) {
  return m.create_new_job(p.job_id.c_str(), p.process.c_str(), int(p.nBands), int(p.nMBSlices), int(p.nEchoes),
                          int(p.nCols), int(p.nLines), int(p.nChannels), int(p.KernelSize), p.PEShift, p.ROShift,
                          p.SBShiftPEFactor, p.MBShiftPEFactor, p.FakeKernelCalcDelay, p.FakeUnwrapCalcDelay,
                          int(p.nBandsPerKernel), p.RegularizationAlgo, p.host, p.DoublePrecisionKernelCalc,
                          p.PerformRoFT, p.LeakBlockKernel, p.KernelFirstEchoOnly, p.FixKernelScaling, p.SendACKs,
                          p.SaveToFile);
}

inline test_job with_id(test_job p, const std::string& id) {
  p.job_id = id;
  return p;
}

}  // namespace nyx_test
