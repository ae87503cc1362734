// Calculations that wait beside the queue for their working memory: back as
// soon as memory given back leaves room (oldest first, none held up by an
// older one that does not fit), or with their job; and, through the
// calculation threads, a job whose calculations find the memory taken waits
// and finishes right once it comes back, never failed for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/nyx_mem.h"
#include "jobs/mb_grappa_test_env.h"
#include "jobs/memory_waits.h"

namespace {

using namespace mb_test;
using nyx_test::log_capture;

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

struct handed_back {
  std::mutex m;
  std::vector<uint64_t> tags;
  void operator()(const calculation_event& e) {
    std::lock_guard<std::mutex> g(m);
    tags.push_back(e.rep);
  }
  std::vector<uint64_t> sorted() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint64_t> t = tags;
    std::sort(t.begin(), t.end());
    return t;
  }
};

calculation_event tagged(uint64_t tag, nyx_clock::steady_point created) {
  calculation_event e;
  e.type = event_calc_kernel;
  e.rep = tag;
  e.time_created = created;
  return e;
}

class MemoryWaits : public sim_env {
 protected:
  void TearDown() override {
    nyx_mem::set_limit(0);
    sim_env::TearDown();
  }
};

TEST_F(MemoryWaits, BackWhenRoomComesOrWithTheirJob) {
  nyx_mem::set_limit(4 * MiB);
  nyx_mem::reservation a, b;  // what other holders keep: 3 MiB of 4
  a.add(MiB);
  b.add(2 * MiB);
  handed_back back;
  memory_waits w([&](const calculation_event& e) { back(e); });
  std::atomic<bool> active{false}, ended{true};
  const nyx_clock::steady_point t0 = nyx_clock::steady_now();
  EXPECT_FALSE(w.park(tagged(9, t0), 1, MiB, active));     // fits by now
  EXPECT_FALSE(w.park(tagged(8, t0), 2, 2 * MiB, ended));  // its job has ended
  EXPECT_TRUE(w.park(tagged(1, t0), 1, 3 * MiB, active));  // the oldest, and too large for a while
  EXPECT_TRUE(w.park(tagged(2, t0 + std::chrono::seconds(1)), 1, 2 * MiB, active));
  EXPECT_TRUE(w.park(tagged(3, t0 + std::chrono::seconds(2)), 3, 2 * MiB, active));
  EXPECT_EQ(3u, w.size());

  a.give_back();  // 3 MiB free: the older of two that fit goes; 1 waits on
  EXPECT_EQ((std::vector<uint64_t>{2}), back.sorted());
  w.job_ended(1);
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), back.sorted());
  b.give_back();
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), back.sorted());
  EXPECT_EQ(0u, w.size());
}

// A job of two groups on CPU calculation threads, whose slices come while
// another calculation holds all the memory there is.
struct starved_job {
  job_manager m;
  calc_pool pool;
  scanner_job j;
  worker_ptr w;
  size_t before = 0;  // the account once the job is open
  std::unique_ptr<nyx_mem::work_pool> other{new nyx_mem::work_pool};

  explicit starved_job(size_t threads) : pool(m, threads, {}, 0) {
    j.reps = 1;
    j.make();
    w = open_job(m, j.s, "job");
    before = nyx_mem::reserved_bytes();
    nyx_mem::set_limit(before + 64 * MiB);
    other->open(64 * MiB);
    log_capture::instance().clear();
    j.upload(m, w);
  }
};

// Its kernel calculations wait (no thread busy with them), then run once the
// memory is back, and every image equals the offline one.
TEST_F(MemoryWaits, CalculationsWaitForTheirMemoryAndFinishRight) {
  starved_job s(2);
  // Every reference's kernel event waits (its group complete, its kernel
  // not begun); the unaliasings wait for the kernels.
  ASSERT_TRUE(wait_until([&] { return s.m.memory_waiting.size() == 4 && s.m.waiting.size() == 2; }))
      << log_capture::instance().dump();
  EXPECT_EQ(4u, log_capture::instance().count_containing("event type 1 waits for "));
  EXPECT_EQ(0, s.m.get_error(s.w));
  EXPECT_TRUE(s.m.event_queue.empty());

  s.other.reset();
  ASSERT_TRUE(wait_until([&] { return s.j.all_finished(s.m, s.w); })) << log_capture::instance().dump();
  s.j.check(s.m, s.w, 1e-5);
  EXPECT_EQ(0, s.m.get_error(s.w));
  EXPECT_EQ(0u, s.m.memory_waiting.size());
}

// A job that ends while its calculations wait for memory takes them along:
// they go back to the queue, are dropped, and their slices with them.
TEST_F(MemoryWaits, EndedJobTakesItsWaitingCalculationsAlong) {
  starved_job s(1);
  ASSERT_TRUE(wait_until([&] { return s.m.memory_waiting.size() == 4; }));
  EXPECT_TRUE(s.m.end_job(s.w));
  ASSERT_TRUE(wait_until([&] { return s.m.memory_waiting.size() == 0 && s.m.event_queue.empty(); }));
  // Every slice has gone: only the other calculation's memory is left.
  EXPECT_TRUE(wait_until([&] { return nyx_mem::reserved_bytes() == s.before + 64 * MiB; }))
      << nyx_mem::reserved_bytes() - s.before;
}

}  // namespace
