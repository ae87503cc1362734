/*
 * Ties each numeric job parameter to its STARTJOB key in three tables, one per field type, and
 * runs assignment, listing and comparison over those tables. A field missing from them would be
 * neither settable by key nor compared when a client joins; host is the exception and is compared
 * by hand. The remaining methods work on a filled record: resolve_defaults() has to run before
 * in_range(), as unresolved -1 values fail the range check.
 */
#include "jobs/job_params.h"

#include "jobs/job_manager_text.h"

namespace {

// Pairs a key with a pointer to the field it names, so one loop can serve every field of type M.
template <typename M>
struct key_of {
  const char* name;
  M job_params::*member;
};

// The numeric STARTJOB keys, by the type of the record's field.
const key_of<int64_t> wide_keys[] = {
    {"nBands", &job_params::nBands},         {"nMBSlices", &job_params::nMBSlices},
    {"nEchoes", &job_params::nEchoes},       {"nCols", &job_params::nCols},
    {"nLines", &job_params::nLines},         {"nChannels", &job_params::nChannels},
    {"KernelSize", &job_params::KernelSize}, {"nBandsPerKernel", &job_params::nBandsPerKernel},
};
const key_of<int> int_keys[] = {
    {"PEShift", &job_params::PEShift},
    {"ROShift", &job_params::ROShift},
    {"SBShiftPEFactor", &job_params::SBShiftPEFactor},
    {"MBShiftPEFactor", &job_params::MBShiftPEFactor},
    {"FakeKernelCalcDelay", &job_params::FakeKernelCalcDelay},
    {"FakeUnwrapCalcDelay", &job_params::FakeUnwrapCalcDelay},
    {"RegularizationAlgo", &job_params::RegularizationAlgo},
    {"DoublePrecisionKernelCalc", &job_params::DoublePrecisionKernelCalc},
};
const key_of<bool> flag_keys[] = {
    {"PerformRoFT", &job_params::PerformRoFT},
    {"LeakBlockKernel", &job_params::LeakBlockKernel},
    {"KernelFirstEchoOnly", &job_params::KernelFirstEchoOnly},
    {"FixKernelScaling", &job_params::FixKernelScaling},
    {"SendACKs", &job_params::SendACKs},
};

// Returns false when the key is not in this table, which lets assign() go on to the next one.
template <typename M, size_t N, typename V>
bool assign_from(const key_of<M> (&keys)[N], job_params& p, const std::string& key, V value) {
  for (const auto& k : keys) {
    if (key != k.name) continue;
    p.*k.member = static_cast<M>(value);
    return true;
  }
  return false;
}

template <typename M, size_t N, typename F>
void visit(const key_of<M> (&keys)[N], const job_params& p, const F& f) {
  for (const auto& k : keys) f(k.name, static_cast<int64_t>(p.*k.member));
}

// Both bounds are inclusive. The member of the same name hides this function, hence the :: in its
// calls.
bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

template <typename M, size_t N>
bool same(const key_of<M> (&keys)[N], const job_params& a, const job_params& b) {
  for (const auto& k : keys)
    if (a.*k.member != b.*k.member) return false;
  return true;
}

}  // namespace

bool job_params::assign(const std::string& key, int value) {
  return assign_from(wide_keys, *this, key, value) || assign_from(int_keys, *this, key, value) ||
         assign_from(flag_keys, *this, key, value > 0);
}

void job_params::for_each_key(const std::function<void(const char*, int64_t)>& f) const {
  visit(wide_keys, *this, f);
  visit(int_keys, *this, f);
  visit(flag_keys, *this, f);
}

void job_params::resolve_defaults() {
  if (nEchoes < 0) nEchoes = 1;
  // Takes nBands as it stands: with nBands 4, -1 becomes 4; with nBands still -1 it stays -1 and
  // in_range() returns false.
  if (nBandsPerKernel < 0) nBandsPerKernel = nBands;
}

bool job_params::in_range() const {
  // The last upper bound is nBands itself: with 4 bands, 5 bands per kernel fail. PEShift and
  // ROShift have a lower bound only.
  return ::in_range(nBands, 1, 32) && ::in_range(nMBSlices, 1, 128) && ::in_range(nEchoes, 1, 16) &&
         ::in_range(nCols, 16, 4096) && ::in_range(nLines, 16, 4096) && ::in_range(nChannels, 1, 128) &&
         ::in_range(KernelSize, 3, 13) && PEShift >= 1 && ROShift >= 0 && ::in_range(nBandsPerKernel, 1, nBands);
}

int job_params::choose_precision_mode(size_t total_gpu_threads) const {
  if (DoublePrecisionKernelCalc >= 0) return DoublePrecisionKernelCalc;
  // Reached with -1, for example: 2 GPU threads give 1, none give 0.
  return total_gpu_threads != 0 ? 1 : 0;
}

std::string job_params::summary(int mode) const {
  return job_manager_text::format(
      "nBands=%ld; Dims=%ldx%ldx%ldx%ldx%ld; kw=%ld%s; pe=%d; ro=%d; shiftSB/MB=%d/%d; bands_per_kernel=%ld; "
      "precision=%s%s",
      static_cast<long>(nBands), static_cast<long>(nCols), static_cast<long>(nLines), static_cast<long>(nChannels),
      static_cast<long>(nEchoes), static_cast<long>(nMBSlices), static_cast<long>(KernelSize),
      LeakBlockKernel ? "(LB)" : "", PEShift, ROShift, SBShiftPEFactor, MBShiftPEFactor,
      static_cast<long>(nBandsPerKernel), job_manager_text::precision_label(mode), PerformRoFT ? "+roft" : "");
}

// The key tables name every parameter but the host.
bool operator==(const job_params& a, const job_params& b) {
  return a.host == b.host && same(wide_keys, a, b) && same(int_keys, a, b) && same(flag_keys, a, b);
}
