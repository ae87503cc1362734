/*
 * Builds job parameters for tests and turns them into the forms their users need: STARTJOB
 * headers, a slice geometry or a direct create_new_job call. The default constructor fills in a
 * usable job, while the named factories start from plain job_params, so what they leave unset
 * keeps its default.
 */
#include "support/test_job.h"

#include "jobs/job_manager.h"

namespace nyx_test {

test_job::test_job() {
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

test_job test_job::sized(int64_t nBands, int64_t nMBSlices, int64_t nEchoes, int64_t nCols, int64_t nLines,
                         int64_t nChannels) {
  // Passing job_params() picks the converting constructor, so the ordinary job's values, such as
  // PEShift 2, do not slip in. The process name still gets its member initialiser and has to be
  // cleared.
  test_job j{job_params()};
  j.process.clear();
  j.nBands = nBands;
  j.nMBSlices = nMBSlices;
  j.nEchoes = nEchoes;
  j.nCols = nCols;
  j.nLines = nLines;
  j.nChannels = nChannels;
  return j;
}

test_job test_job::save_only() {
  test_job j{job_params()};
  j.process.clear();
  j.SaveToFile = true;
  return j;
}

header_list test_job::startjob_headers(const std::string& process_name) const {
  header_list h = {{"ProcessName", process_name}};
  for_each_key([&h](const char* key, int64_t value) { h.emplace_back(key, std::to_string(value)); });
  // SaveToFile is a member of test_job itself, not of job_params, so it is added by hand.
  h.emplace_back("SaveToFile", SaveToFile ? "1" : "0");
  return h;
}

// The sizes must not be negative, as the cast to size_t would turn them into huge values.
slice_geometry test_job::geometry() const {
  slice_geometry g;
  g.nCols = size_t(nCols);
  g.nLines = size_t(nLines);
  g.nChannels = size_t(nChannels);
  g.nBands = size_t(nBands);
  return g;
}

// Many neighbouring arguments are plain integers, so two swapped ones would still compile; keep
// the order in step with create_new_job. The 64-bit sizes are narrowed to int and must fit.
size_t start_job(job_manager& m, const test_job& p) {
  // Through the positional signature, so that the jobs suite keeps it covered; STARTJOB takes the value one.
  return m.create_new_job(p.job_id.c_str(), p.process.c_str(), int(p.nBands), int(p.nMBSlices), int(p.nEchoes),
                          int(p.nCols), int(p.nLines), int(p.nChannels), int(p.KernelSize), p.PEShift, p.ROShift,
                          p.SBShiftPEFactor, p.MBShiftPEFactor, p.FakeKernelCalcDelay, p.FakeUnwrapCalcDelay,
                          int(p.nBandsPerKernel), p.RegularizationAlgo, p.host, p.DoublePrecisionKernelCalc,
                          p.PerformRoFT, p.LeakBlockKernel, p.KernelFirstEchoOnly, p.FixKernelScaling, p.SendACKs,
                          p.SaveToFile);
}

}  // namespace nyx_test
