// STARTJOB parameters with the values of an ordinary job, and a call of
// create_new_job with them.
#pragma once

#include <string>

#include "jobs/job_manager.h"

namespace nyx_test {

struct job_params {
  std::string job_id = "job-A";
  std::string process = "recon#1";
  int nBands = 8, nMBSlices = 8, nEchoes = 1, nCols = 64, nLines = 64, nChannels = 8, KernelSize = 5;
  int PEShift = 2, ROShift = 0, SBShiftPEFactor = 1, MBShiftPEFactor = 1;
  int FakeKernelCalcDelay = 0, FakeUnwrapCalcDelay = 0, nBandsPerKernel = -1, RegularizationAlgo = 0;
  std::string host = "127.0.0.1";
  int DoublePrecisionKernelCalc = -1;
  bool PerformRoFT = false, LeakBlockKernel = false, KernelFirstEchoOnly = false, FixKernelScaling = false,
       SendACKs = false, SaveToFile = false;
};

inline size_t start_job(job_manager& m, const job_params& p) {
  return m.create_new_job(p.job_id.c_str(), p.process.c_str(), p.nBands, p.nMBSlices, p.nEchoes, p.nCols, p.nLines,
                          p.nChannels, p.KernelSize, p.PEShift, p.ROShift, p.SBShiftPEFactor, p.MBShiftPEFactor,
                          p.FakeKernelCalcDelay, p.FakeUnwrapCalcDelay, p.nBandsPerKernel, p.RegularizationAlgo,
                          p.host, p.DoublePrecisionKernelCalc, p.PerformRoFT, p.LeakBlockKernel,
                          p.KernelFirstEchoOnly, p.FixKernelScaling, p.SendACKs, p.SaveToFile);
}

inline job_params with_id(job_params p, const std::string& id) {
  p.job_id = id;
  return p;
}

}  // namespace nyx_test
