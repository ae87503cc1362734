/*
 * Checks nyxOptimizeCopy, which takes a base off a list of copy runs, sorts them by source and
 * joins runs that continue one another in both source and destination. Plans are written and
 * compared as plain triples, converted by make and triples. The function's log is checked too,
 * since its lines show the list before the sort, after it and at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/nyx_utils.h"
#include "support/log_capture.h"

namespace {
using nyx_test::log_capture;
using plan = std::vector<nyxCopySimInfo>;

struct triple {
  long src, dst, stride;
  bool operator==(const triple& o) const { return src == o.src && dst == o.dst && stride == o.stride; }
};
// Lets gtest print the runs of a failed comparison readably.
std::ostream& operator<<(std::ostream& os, const triple& t) {
  return os << "(" << t.src << ", " << t.dst << ", " << t.stride << ")";
}

plan make(const std::vector<triple>& ts) {
  plan p;
  for (const auto& t : ts) p.emplace_back(t.src, t.dst, t.stride);
  return p;
}
std::vector<triple> triples(const plan& p) {
  std::vector<triple> ts;
  for (const auto& r : p)
    ts.push_back({static_cast<long>(r.src), static_cast<long>(r.dst), static_cast<long>(r.stride)});
  return ts;
}

struct merge_case {
  const char* what;
  std::vector<triple> in, out;
};

TEST(CopyPlan, MergesContinuingRuns) {
  // Only the first run, which ends at source 10 and destination 110, is continued by {10, 110, 5}.
  // With seven runs kept it is the seventh newest and grows to 15; one more run in between puts it
  // out of reach, and the new run stays separate.
  std::vector<triple> chain7 = {{0, 100, 10}, {1, 200, 1}, {2, 300, 1}, {3, 400, 1},
                                {4, 500, 1},  {5, 600, 1}, {6, 700, 1}};
  std::vector<triple> seventh = chain7, seventh_out = chain7;
  seventh.push_back({10, 110, 5});
  seventh_out[0].stride = 15;
  std::vector<triple> eighth = chain7;
  eighth.push_back({7, 800, 1});
  std::vector<triple> eighth_out = eighth;
  eighth.push_back({10, 110, 5});
  eighth_out.push_back({10, 110, 5});

  // The last case needs a signed order: taken as unsigned, -4 would sort behind 4 and the chain
  // would end as two runs.
  const merge_case cases[] = {
      {"three in order", {{0, 100, 4}, {4, 104, 4}, {8, 108, 4}}, {{0, 100, 12}}},
      {"three shuffled", {{8, 108, 4}, {0, 100, 4}, {4, 104, 4}}, {{0, 100, 12}}},
      {"destination breaks", {{0, 100, 4}, {4, 200, 4}}, {{0, 100, 4}, {4, 200, 4}}},
      {"source gap", {{0, 100, 4}, {5, 104, 4}}, {{0, 100, 4}, {5, 104, 4}}},
      {"two interleaved chains", {{0, 100, 4}, {0, 500, 4}, {4, 104, 4}, {4, 504, 4}}, {{0, 100, 8}, {0, 500, 8}}},
      {"seventh newest still examined", seventh, seventh_out},
      {"eighth newest no longer examined", eighth, eighth_out},
      {"negative offsets sort signed", {{4, -4, 4}, {-4, -12, 4}, {0, -8, 4}}, {{-4, -12, 12}}},
  };
  for (const auto& c : cases) {
    plan p = make(c.in);
    nyxOptimizeCopy(p, nullptr);
    EXPECT_EQ(triples(p), c.out) << c.what;
  }
}

TEST(CopyPlan, ShortListsStayUntouched) {
  nyxCopySimInfo base(100, 500, 0);
  plan empty;
  nyxOptimizeCopy(empty, &base);
  EXPECT_TRUE(empty.empty());
  // The base would turn this into {4, 10, 4}; a single run comes back as it was, with nothing
  // logged.
  plan one = make({{104, 510, 4}});
  nyxOptimizeCopy(one, &base);
  EXPECT_EQ(triples(one), (std::vector<triple>{{104, 510, 4}}));
  EXPECT_TRUE(log_capture::instance().lines().empty());
}

TEST(CopyPlan, BaseIsSubtractedAndLogged) {
  nyxCopySimInfo base(100, 500, 0);
  plan p = make({{108, 514, 4}, {104, 510, 4}});
  nyxOptimizeCopy(p, &base);
  EXPECT_EQ(triples(p), (std::vector<triple>{{4, 10, 8}}));
  std::vector<std::string> got;
  for (const auto& l : log_capture::instance().of_category("nyxOptimizeCopy()")) {
    EXPECT_EQ(l.priority, log4cpp::Priority::INFO);
    got.push_back(l.message);
  }
  // The first lines already show 108 - 100 = 8 and 514 - 500 = 14, so the base goes off before the
  // sort. The total after the slash drops to 1 with the merge.
  const std::vector<std::string> want = {
      "before sort [0/2]: src = 8 ; dst = 14 ; stride = 4",  "before sort [1/2]: src = 4 ; dst = 10 ; stride = 4",
      "after sort [0/2]: src = 4 ; dst = 10 ; stride = 4",   "after sort [1/2]: src = 8 ; dst = 14 ; stride = 4",
      "final result [0/1]: src = 4 ; dst = 10 ; stride = 8",
  };
  EXPECT_EQ(got, want);
}

TEST(CopyPlan, LogPassesAreCapped) {
  // 600 runs, none continuing another: 100 + 100 + 500 lines.
  plan p;
  // Descending, so the sort has to reverse the list; sources 2 apart with stride 1 leave a gap
  // after each run.
  for (long i = 599; i >= 0; --i) p.emplace_back(2 * i, 3 * i, 1);
  nyxOptimizeCopy(p, nullptr);
  ASSERT_EQ(p.size(), 600u);
  EXPECT_EQ(p.front().src, 0);
  EXPECT_EQ(p.back().src, 1198);
  auto& cap = log_capture::instance();
  EXPECT_EQ(cap.count_containing("before sort ["), 100u);
  EXPECT_EQ(cap.count_containing("after sort ["), 100u);
  EXPECT_EQ(cap.count_containing("final result ["), 500u);
  EXPECT_TRUE(cap.contains("final result [499/600]: src = 998 ; dst = 1497 ; stride = 1"));
  // Position 99 of the descending list is i = 500, hence 1000 and 1500.
  EXPECT_TRUE(cap.contains("before sort [99/600]: src = 1000 ; dst = 1500 ; stride = 1"));
}
}  // namespace
