// Unaliasing events that wait beside the queue for their kernel: hand-back by
// group and by job, the wait limit as a timer on the test clock, no event lost
// against a kernel stored at the same moment; and, through the calculation
// threads, ready work that a stalled job, a circle of jobs or a backlog of
// job ends can no longer hold up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "jobs/mb_grappa_test_env.h"
#include "jobs/waiting_events.h"

namespace {

using namespace mb_test;
using boost::posix_time::millisec;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using nyx_test::log_capture;

// Collects what the unit hands back.
struct handed_back {
  std::mutex m;
  std::vector<calculation_event> events;
  void operator()(const calculation_event& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
  std::vector<uint64_t> tags() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint64_t> t;
    for (const auto& e : events) t.push_back(e.rep);
    std::sort(t.begin(), t.end());
    return t;
  }
};

calculation_event unwrap_event(uint64_t mb, uint64_t tag, nyx_clock::steady_point created) {
  calculation_event e;
  e.type = event_unwrap;
  e.slice = mb;
  e.rep = tag;
  e.time_created = created;
  return e;
}

class WaitingEvents : public sim_env {};

TEST_F(WaitingEvents, BackByGroupOrByJobWithTheirCreationTime) {
  handed_back back;
  waiting_events w([&](const calculation_event& e) { back(e); });
  const nyx_clock::steady_point t0 = nyx_clock::steady_now() - std::chrono::seconds(5);
  EXPECT_FALSE(w.park(unwrap_event(1, 9, t0), 1, 1, [] { return false; }));  // kernel stored meanwhile
  EXPECT_TRUE(w.park(unwrap_event(1, 1, t0), 1, 1, [] { return true; }));
  EXPECT_TRUE(w.park(unwrap_event(1, 2, t0 + std::chrono::seconds(1)), 1, 1, [] { return true; }));
  EXPECT_TRUE(w.park(unwrap_event(2, 3, t0), 1, 1, [] { return true; }));
  EXPECT_TRUE(w.park(unwrap_event(1, 4, t0), 1, 2, [] { return true; }));  // echo 2
  EXPECT_TRUE(w.park(unwrap_event(1, 5, t0), 2, 1, [] { return true; }));  // another job
  EXPECT_EQ(5u, w.size());

  w.kernel_stored(1, 1, 1);
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), back.tags());
  for (const calculation_event& e : back.events)
    EXPECT_EQ(e.rep == 2 ? t0 + std::chrono::seconds(1) : t0, e.time_created);
  w.job_ended(1);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), back.tags());
  EXPECT_EQ(1u, w.size());
  w.kernel_stored(1, 1, 1);  // nothing left of it
  EXPECT_EQ(4u, back.tags().size());
}

TEST_F(WaitingEvents, LimitIsATimerOnTheMonotonicClock) {
  handed_back back;
  std::vector<nyx_clock::steady_point> back_at;  // the clock at each hand-back
  waiting_events w([&](const calculation_event& e) {
    {
      std::lock_guard<std::mutex> g(back.m);
      back_at.push_back(nyx_clock::steady_now());
    }
    back(e);
  });
  const nyx_clock::steady_point created = nyx_clock::steady_now();
  ASSERT_TRUE(w.park(unwrap_event(1, 1, created), 1, 1, [] { return true; }));
  ASSERT_TRUE(w.park(unwrap_event(1, 2, created + std::chrono::seconds(30)), 1, 1, [] { return true; }));
  // At 59.9 s nothing is due; the clock runs on in real time meanwhile, so
  // whatever comes back must come back after 60 s.
  nyx_clock::advance_for_tests(seconds(59) + millisec(900));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // At 60.1 s the older one is due, at once.
  nyx_clock::advance_for_tests(millisec(200));
  ASSERT_TRUE(wait_until([&] { return back.tags().size() == 1; }, 2));
  std::lock_guard<std::mutex> g(back.m);
  EXPECT_EQ(1u, back.events[0].rep);
  EXPECT_EQ(created, back.events[0].time_created);
  EXPECT_GT(back_at[0] - created, std::chrono::seconds(60));
  EXPECT_TRUE(waiting_events::wait_expired(created, back_at[0]));
  EXPECT_EQ(1u, w.size());  // the younger one still waits
}

// A kernel stored while a thread parks an event of its group: the event is
// either not parked or handed back, never left waiting.
TEST_F(WaitingEvents, NoEventMissesAKernelStoredMeanwhile) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> queued{0};
    waiting_events w([&](const calculation_event&) { ++queued; });
    std::atomic<bool> stored{false};
    std::thread parker([&] {
      for (uint64_t i = 0; i < 20; ++i)
        if (!w.park(unwrap_event(1, i, nyx_clock::steady_now()), 1, 1, [&] { return !stored.load(); })) ++queued;
    });
    std::thread kernel([&] {
      stored = true;
      w.kernel_stored(1, 1, 1);
    });
    parker.join();
    kernel.join();
    ASSERT_EQ(0u, w.size()) << "round " << round;
    ASSERT_EQ(20, queued.load());
  }
}

// ---- through the calculation threads ----------------------------------------------

class Scheduling : public sim_env {};

scanner_job small_job(size_t reps, int nMBSlices = 2) {
  scanner_job j;
  j.reps = reps;
  j.s.nMBSlices = nMBSlices;
  j.make();
  return j;
}

// The multiband slices of a job whose references never come.
size_t upload_slices_only(job_manager& m, const worker_ptr& w, const scanner_job& j) {
  size_t n = 0;
  for (const auto& x : j.mb)
    n += upload_mb(m, w, std::get<2>(x.first), std::get<1>(x.first), std::get<0>(x.first), x.second, j.s.echo_line())
             ? 1
             : 0;
  return n;
}

// References filled first and then queued, as the server stores a reference
// only once it is complete.
void upload_refs(job_manager& m, const worker_ptr& w, const scanner_job& j,
                 const std::vector<std::pair<size_t, size_t>>& which) {
  std::vector<boost::shared_ptr<nyx_data<float2>>> bufs;
  for (const auto& r : which) bufs.push_back(upload_sb(m, w, r.first, r.second, j.refs.at(r), j.s.echo_line(), false));
  for (size_t i = 0; i < which.size(); ++i)
    m.event_queue.push(
        make_event(m, w, event_calc_kernel, bufs[i], which[i].second, which[i].first, 0, j.s.echo_line()));
}

TEST_F(Scheduling, JobBehindAStalledJobRunsAtOnce) {
  job_manager m;
  calc_pool pool(m, 4, {}, 0);
  scanner_job stalled = small_job(4);  // 8 slices, more than threads
  worker_ptr ws = open_job(m, stalled.s, "stalled");
  ASSERT_EQ(8u, upload_slices_only(m, ws, stalled));
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 8; }));

  scanner_job next = small_job(2);
  worker_ptr w = open_job(m, next.s, "next");
  const auto t0 = std::chrono::steady_clock::now();
  next.upload(m, w);
  ASSERT_TRUE(wait_until([&] { return next.all_finished(m, w); }, 20)) << log_capture::instance().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  next.check(m, w, 2e-3);
  EXPECT_EQ(8u, m.waiting.size());
  EXPECT_EQ(0, m.get_error(ws));
}

TEST_F(Scheduling, CircleOfTwoJobsOnOneThread) {
  job_manager m;
  calc_pool pool(m, 1, {}, 0);
  scanner_job a = small_job(1, 1), b = small_job(1, 1);
  worker_ptr wa = open_job(m, a.s, "A");
  worker_ptr wb = open_job(m, b.s, "B");
  upload_refs(m, wa, a, {{1, 1}});  // band 1 of A
  upload_mb(m, wa, 1, 1, 1, a.mb.at({1, 1, 1}), a.s.echo_line());
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 1; }));
  upload_refs(m, wb, b, {{1, 1}, {1, 2}});
  upload_refs(m, wa, a, {{1, 2}});  // band 2 of A
  ASSERT_TRUE(wait_until([&] { return a.all_finished(m, wa); }, 20)) << log_capture::instance().dump();
  a.check(m, wa, 2e-3);
  EXPECT_EQ(status_finished, m.get_status_CalculatingGRAPPAKernel(wb, 1, 1, false));
}

TEST_F(Scheduling, ParkedEventWhoseKernelFailsEndsWithTheJobAtOnce) {
  job_manager m;
  calc_pool pool(m, 1, {}, 0);
  scanner_job j;
  j.s.ROShift = 1;  // every kernel calculation fails
  j.s.nMBSlices = 1;
  j.reps = 1;
  j.make();
  worker_ptr w = open_job(m, j.s, "failing");
  upload_mb(m, w, 1, 1, 1, j.mb.at({1, 1, 1}), j.s.echo_line());
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 1; }));
  upload_refs(m, w, j, {{1, 1}, {1, 2}});
  ASSERT_TRUE(wait_until([&] { return m.get_error(w) == 1; }, 20));
  EXPECT_TRUE(logged("cpu00 job no longer active: dropping unaliasing of MBslice 1 rep 1 echo 1", 1, 20));
  EXPECT_EQ(0u, m.waiting.size());
  EXPECT_EQ(0u, log_capture::instance().count_containing("timeout waiting"));
}

TEST_F(Scheduling, ParkedEventOfAnEndedJobIsDropped) {
  job_manager m;
  calc_pool pool(m, 2, {}, 0);
  scanner_job j = small_job(1);
  worker_ptr w = open_job(m, j.s, "ended");
  ASSERT_EQ(2u, upload_slices_only(m, w, j));
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 2; }));
  ASSERT_TRUE(m.end_job(w));
  ASSERT_TRUE(wait_until(
      [&] { return log_capture::instance().count_containing("job no longer active: dropping unaliasing") == 2; }));
  EXPECT_EQ(0u, m.waiting.size());
  EXPECT_EQ(-1, m.get_error(w));  // completed, not failed
}

TEST_F(Scheduling, WaitLimitOfAParkedEvent) {
  job_manager m;
  calc_pool pool(m, 2, {}, 0);
  scanner_job j = small_job(1, 1);
  worker_ptr w = open_job(m, j.s, "late");
  upload_mb(m, w, 1, 1, 1, j.mb.at({1, 1, 1}), j.s.echo_line());
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 1; }));
  const ptime created = w->job->time_created;  // the slice came later
  nyx_clock::advance_for_tests(seconds(59) + millisec(900));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (nyx_clock::local_now() - created < seconds(60)) {  // else the machine stalled for 80 ms
    EXPECT_EQ(1u, m.waiting.size());
    EXPECT_EQ(0, m.get_error(w));
    EXPECT_EQ(0u, log_capture::instance().count_containing("timeout waiting"));
  }
  nyx_clock::advance_for_tests(millisec(200));
  ASSERT_TRUE(wait_until([&] { return m.get_error(w) == 1; }, 10));
  EXPECT_EQ(1u, log_capture::instance().count_containing(
                    "timeout waiting for GRAPPA kernel calculation for MBslice 1 rep 1 echo 1!"));
  EXPECT_TRUE(logged("PUTMBRAW/wkr1 - mb_unwrap failed for MBslice 1 rep 1 echo 1!"));
  EXPECT_EQ(0u, m.waiting.size());
}

// A step of the wall clock (daylight saving: an hour forward) is no time
// waited: the parked event still waits, and is unaliased once its kernel
// comes.
TEST_F(Scheduling, ParkedEventWaitsThroughAWallClockStep) {
  job_manager m;
  calc_pool pool(m, 2, {}, 0);
  scanner_job j = small_job(1, 1);
  worker_ptr w = open_job(m, j.s, "spring");
  upload_mb(m, w, 1, 1, 1, j.mb.at({1, 1, 1}), j.s.echo_line());
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 1; }));
  nyx_clock::step_wall_clock_for_tests(boost::posix_time::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1u, m.waiting.size());
  EXPECT_EQ(0, m.get_error(w));
  upload_refs(m, w, j, {{1, 1}, {1, 2}});
  ASSERT_TRUE(wait_until([&] { return j.all_finished(m, w); }, 20)) << log_capture::instance().dump();
  j.check(m, w, 2e-3);
  EXPECT_EQ(0u, log_capture::instance().count_containing("timeout waiting"));
}

// Job ends while no thread runs: one reset request per thread, however many
// ends came before; then a job runs at once.
TEST_F(Scheduling, ManyJobEndsThenAJob) {
  job_manager m;
  m.cpu_threads = 4;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(m.end_job(open_job(m, job_spec(), "empty-" + std::to_string(i))));
  EXPECT_EQ(4u, m.event_queue.size());

  calc_pool pool(m, 4, {}, 0);
  ASSERT_TRUE(wait_until([&] { return log_capture::instance().count_containing("freeing mkl buffers") == 4; }));
  scanner_job j = small_job(2);
  worker_ptr w = open_job(m, j.s, "normal");
  const auto t0 = std::chrono::steady_clock::now();
  j.upload(m, w);
  ASSERT_TRUE(wait_until([&] { return j.all_finished(m, w); }, 20)) << log_capture::instance().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  j.check(m, w, 2e-3);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(1u, log_capture::instance().count("CPU thread " + std::to_string(t) + ": freeing mkl buffers"));
}

}  // namespace
