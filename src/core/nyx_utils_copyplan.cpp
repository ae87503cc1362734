/*
 * Sorts a private copy of the records by source offset and rebuilds the caller's list from it in
 * one pass, where a record either lengthens a recent run or starts a new one.
 */
#include "core/nyx_utils_copyplan.h"

#include <algorithm>

#include "core/nyx_log.h"

namespace {
void log_records(log4cpp::Category& log, const char* what, const std::vector<nyxCopySimInfo>& v, size_t cap) {
  if (!log.isInfoEnabled()) return;
  const size_t n = v.size();
  for (size_t i = 0; i < std::min(n, cap); ++i)
    log.info("%s [%zu/%zu]: src = %ld ; dst = %ld ; stride = %ld", what, i, n, static_cast<long>(v[i].src),
             static_cast<long>(v[i].dst), static_cast<long>(v[i].stride));
}
}  // namespace

void nyxOptimizeCopy(std::vector<nyxCopySimInfo>& copies, nyxCopySimInfo* base) {
  NYX_LOG_CATEGORY(log, "nyxOptimizeCopy()");
  // Working on a copy lets base point into copies: its offsets stay fixed while the records are
  // rebased.
  std::vector<nyxCopySimInfo> work(copies);
  if (work.size() < 2) return;
  if (base != nullptr) {
    for (nyxCopySimInfo& r : work) {
      r.src -= base->src;
      r.dst -= base->dst;
    }
  }
  log_records(log, "before sort", work, 100);
  std::stable_sort(work.begin(), work.end(),
                   [](const nyxCopySimInfo& a, const nyxCopySimInfo& b) { return a.src < b.src; });
  log_records(log, "after sort", work, 100);

  copies.clear();
  copies.push_back(work[0]);
  // Only the seven newest runs are candidates for extension.
  constexpr size_t look_back = 7;
  for (size_t i = 1; i < work.size(); ++i) {
    const nyxCopySimInfo& e = work[i];
    bool absorbed = false;
    const size_t m = copies.size();
    for (size_t j = 0; j < std::min(m, look_back); ++j) {
      nyxCopySimInfo& r = copies[m - 1 - j];
      // Source and destination must both continue: after src 0, dst 10, stride 4, a record src 4,
      // dst 14, stride 2 gives stride 6, but src 4, dst 20 opens a new run.
      if (r.src + r.stride == e.src && r.dst + r.stride == e.dst) {
        r.stride += e.stride;
        absorbed = true;
        break;
      }
    }
    if (!absorbed) copies.push_back(e);
  }
  log_records(log, "final result", copies, 500);
}
