// Copy-plan optimiser: joins recorded copy runs that continue each other in
// both source and destination.
#pragma once

#include <cstdint>
#include <vector>

// One recorded copy: `stride` contiguous elements from offset `src` to
// offset `dst`.
class nyxCopySimInfo {
 public:
  nyxCopySimInfo() = default;
  nyxCopySimInfo(int64_t s, int64_t d, int64_t n) : src(s), dst(d), stride(n) {}
  virtual ~nyxCopySimInfo() = default;
  nyxCopySimInfo(const nyxCopySimInfo&) = default;
  nyxCopySimInfo& operator=(const nyxCopySimInfo&) = default;

  int64_t src = 0;
  int64_t dst = 0;
  int64_t stride = 0;
};

// Rewrites copies in place, sorted by src, each run extending the newest of
// the last seven runs it continues. With base, offsets become relative to
// base->src / base->dst. Lists of fewer than two records stay untouched.
void nyxOptimizeCopy(std::vector<nyxCopySimInfo>& copies, nyxCopySimInfo* base);
