// The parameters a job is opened with: read from the STARTJOB headers,
// compared when a second client joins, copied into the job record and
// summarised on the job banner and the status page. Process name and
// SaveToFile travel beside them: neither is compared nor stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct job_params {
  // STARTJOB defaults; -1 of nEchoes and nBandsPerKernel is resolved by
  // resolve_defaults(), -1 of DoublePrecisionKernelCalc by choose_precision_mode().
  int64_t nBands = -1;
  int64_t nMBSlices = -1;
  int64_t nEchoes = -1;
  int64_t nCols = -1;
  int64_t nLines = -1;
  int64_t nChannels = -1;
  int64_t KernelSize = 5;
  int PEShift = 1;
  int ROShift = 0;
  int64_t nBandsPerKernel = -1;
  int FakeKernelCalcDelay = 0;
  int FakeUnwrapCalcDelay = 0;
  int SBShiftPEFactor = 1;
  int MBShiftPEFactor = -1;
  int RegularizationAlgo = 3;
  std::string host;                    // text form of the opening client's address
  int DoublePrecisionKernelCalc = -1;  // as received
  bool PerformRoFT = false;
  bool LeakBlockKernel = false;
  bool KernelFirstEchoOnly = false;
  bool FixKernelScaling = false;
  bool SendACKs = false;

  // Stores value under its STARTJOB key (a flag is set when value > 0);
  // false for a key that is no job parameter.
  bool assign(const std::string& key, int value);
  // Every STARTJOB key with its value (a flag as 0 or 1), from the table
  // assign() reads; host is no key.
  void for_each_key(const std::function<void(const char* key, int64_t value)>& f) const;

  // A negative nEchoes becomes 1, a negative nBandsPerKernel nBands.
  void resolve_defaults();
  // Every limit of a normal job (after resolve_defaults).
  bool in_range() const;
  // 0 "sp", 1 "dp->sp", 2 "dp"; DoublePrecisionKernelCalc when given (any
  // value of 0 or more), else double kernels on a server with GPU threads.
  int choose_precision_mode(size_t total_gpu_threads) const;

  // "nBands=...; Dims=...; ...; precision=..." of a normal job, as the job
  // banner and the status page show it.
  std::string summary(int precision_mode) const;
};

// The join comparison: every parameter, the host included.
bool operator==(const job_params& a, const job_params& b);
inline bool operator!=(const job_params& a, const job_params& b) { return !(a == b); }
