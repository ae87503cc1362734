// The calculation queue: event ordering, wake-ups, task counting, timed pop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/thread/thread.hpp>

#include "jobs/calculation_event.h"
#include "jobs/job_manager.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
typedef nyx_clock::steady_point ptime;

// A fixed base, so pop order in these tests depends only on the offsets added to it and never on
// when the test runs.
const ptime t_base = ptime(std::chrono::hours(1000));

// Every call makes a new worker_info, so two calls with the same number give two objects of one
// job. The ordering cases use such a pair to show that events belong together by job_number, not
// by pointer.
boost::shared_ptr<worker_info> worker_of_job(size_t job_number) {
  boost::shared_ptr<worker_info> w = boost::make_shared<worker_info>();
  w->job_number = job_number;
  return w;
}

// The tag goes into slice, which the tests read after a pop to tell which event came out.
calculation_event make_event(int type, const boost::shared_ptr<worker_info>& worker, ptime created, uint64_t tag) {
  calculation_event e;
  e.type = type;
  e.worker = worker;
  e.time_created = created;
  e.slice = tag;
  return e;
}

TEST(CalculationEvent, DefaultValues) {
  const ptime before = nyx_clock::steady_now();
  calculation_event e;
  EXPECT_EQ(e.type, 500);
  EXPECT_GE(e.time_created, before);
  EXPECT_LE(e.time_created, nyx_clock::steady_now());
  // The fields are unsigned, so one zero sum stands for all five being zero.
  EXPECT_EQ(e.specific_thread_idx + e.slice + e.echo_line + e.echo + e.rep, 0u);
  EXPECT_FALSE(e.manager || e.worker || e.data);
}

TEST(CalculationQueue, OrderOfEvents) {
  auto a = worker_of_job(1), a2 = worker_of_job(1), b = worker_of_job(2);
  struct order_case {
    const char* what;
    std::vector<calculation_event> pushed;
    std::vector<uint64_t> popped;  // tags in pop order
  };
  // Within one job a kernel goes before an unwrap; otherwise the older event goes first. In the
  // circle case these rules contradict each other: A's unwrap (1 s) precedes B's kernel (2 s),
  // which precedes A's kernel (3 s), which must precede A's unwrap. The unwrap gives way, so the
  // order is 2, 3, 1. In the first reset case the reset (1 s) waits for the older unwrap (0.5 s),
  // which itself waits for its job's kernel (2 s), so the reset comes last.
  const order_case cases[] = {
      {"one job: kernel before an older unwrap",
       {make_event(event_unwrap, a, t_base + seconds(1), 1), make_event(event_calc_kernel, a2, t_base + seconds(2), 2)},
       {2, 1}},
      {"two jobs: oldest first",
       {make_event(event_calc_kernel, b, t_base + seconds(2), 2), make_event(event_unwrap, a, t_base + seconds(1), 1)},
       {1, 2}},
      {"a reset request after every older event, before newer ones",
       {make_event(event_calc_kernel, a, t_base + seconds(2), 3),
        make_event(event_cleanup, nullptr, t_base + seconds(1), 2),
        make_event(event_unwrap, a, t_base + milliseconds(500), 1)},
       {3, 1, 2}},
      {"a reset request older than all work goes first",
       {make_event(event_calc_kernel, a, t_base + seconds(2), 3),
        make_event(event_cleanup, nullptr, t_base + milliseconds(100), 2),
        make_event(event_unwrap, b, t_base + milliseconds(500), 1)},
       {2, 1, 3}},
      {"circle broken for the kernels: A's old unwrap, B's kernel, A's newer kernel",
       {make_event(event_unwrap, a, t_base + seconds(1), 1), make_event(event_calc_kernel, b, t_base + seconds(2), 2),
        make_event(event_calc_kernel, a2, t_base + seconds(3), 3)},
       {2, 3, 1}},
      {"an unwrap whose job has no kernel queued goes by time",
       {make_event(event_calc_kernel, b, t_base + seconds(3), 3), make_event(event_unwrap, a, t_base + seconds(1), 1),
        make_event(event_calc_kernel, b, t_base + seconds(2), 2), make_event(event_unwrap, b, t_base + seconds(4), 4)},
       {1, 2, 3, 4}},
      {"same type of one job by time",
       {make_event(event_unwrap, a, t_base + seconds(3), 3), make_event(event_unwrap, a, t_base + seconds(1), 1),
        make_event(event_unwrap, a2, t_base + seconds(2), 2)},
       {1, 2, 3}},
  };
  for (const order_case& c : cases) {
    calculation_queue q;
    for (const calculation_event& e : c.pushed) q.push(e);
    std::vector<uint64_t> popped;
    while (!q.empty()) popped.push_back(q.pop(false, 0).slice);
    // Comparing the whole list also catches an event that was lost or handed out twice.
    EXPECT_EQ(popped, c.popped) << c.what;
  }
}

TEST(CalculationQueue, PushedBackEventKeepsItsPlace) {
  auto a = worker_of_job(1), b = worker_of_job(2);
  calculation_queue q;
  for (int i = 0; i < 5; ++i) q.push(make_event(event_unwrap, b, t_base + seconds(10 + i), 10 + i));
  q.push(make_event(event_unwrap, a, t_base + seconds(1), 1));
  calculation_event e = q.pop(true, 0);
  ASSERT_EQ(e.slice, 1u);
  q.push(make_event(event_unwrap, b, t_base + seconds(20), 20));
  // The event still carries its creation time of 1 s, so it sorts ahead of those at 10 to 14 s and
  // 20 s. A fresh time stamp on push would send it to the back each time it was not ready.
  q.push(e);  // not ready: back in, unchanged
  EXPECT_EQ(q.size(), 7u);
  EXPECT_EQ(q.pop(true, 0).slice, 1u);
  EXPECT_EQ(q.pop(true, 0).slice, 10u);
}

// A reset request belongs to no job, hence the null worker; specific_thread_idx alone says who may
// take it.
calculation_event cleanup_for(size_t thread, ptime created) {
  calculation_event e = make_event(event_cleanup, nullptr, created, 0);
  e.specific_thread_idx = thread;
  return e;
}

TEST(CalculationQueue, ResetRequestsGoToTheirThreadOnlyAndOnce) {
  auto a = worker_of_job(1);
  calculation_queue q;
  // Many job ends before the thread gets to it: one request.
  for (int i = 0; i < 3; ++i) q.push(cleanup_for(0, t_base + seconds(i)));
  q.push(make_event(event_calc_kernel, a, t_base + seconds(10), 7));
  EXPECT_EQ(q.size(), 2u);
  // Another thread never sees it, and never waits behind it.
  EXPECT_EQ(q.pop_for(1, false, 0).slice, 7u);
  // Thread 0's request is still queued, but for thread 1 that counts as an empty queue.
  EXPECT_THROW(q.pop_for(1, false, 0), calculation_queue::queue_empty);
  q.push(make_event(event_unwrap, a, t_base + seconds(11), 8));
  // Its own thread takes it before any work, once.
  calculation_event r = q.pop_for(0, false, 0);
  EXPECT_EQ(r.type, event_cleanup);
  EXPECT_EQ(r.specific_thread_idx, 0u);
  // The merged request keeps the time of the first push, not that of the two later ones.
  EXPECT_EQ(r.time_created, t_base);
  EXPECT_EQ(q.pop_for(0, false, 0).slice, 8u);
  EXPECT_TRUE(q.empty());
  // Merged requests are not counted: five pushes, three handled events.
  for (int i = 0; i < 3; ++i) q.task_done();
  EXPECT_THROW(q.task_done(), std::logic_error);
}

// A trim request (idle blocks of the thread's device to free) is one request
// with the thread's reset request: a cleanup takes its place, with its own
// time, and covers it; a trim merges into a pending cleanup.
TEST(CalculationQueue, CleanupTakesThePlaceOfATrimAndCoversIt) {
  calculation_queue q;
  calculation_event trim = cleanup_for(0, t_base);
  trim.type = event_trim;
  q.push(trim);
  q.push(trim);
  EXPECT_EQ(q.size(), 1u);
  q.push(cleanup_for(0, t_base + seconds(5)));
  EXPECT_EQ(q.size(), 1u);
  calculation_event r = q.pop_for(0, false, 0);
  EXPECT_EQ(r.type, event_cleanup);
  // Here the later time wins, unlike the merging of two cleanups, where the first time stays.
  EXPECT_EQ(r.time_created, t_base + seconds(5));
  q.push(cleanup_for(1, t_base));
  trim.specific_thread_idx = 1;
  // The reverse order: the trim disappears into the waiting cleanup, which must not be downgraded
  // to a trim.
  q.push(trim);
  r = q.pop_for(1, false, 0);
  EXPECT_EQ(r.type, event_cleanup);
  EXPECT_TRUE(q.empty());
  // Five pushes left two requests to handle, so the third task_done is one too many.
  q.task_done();
  q.task_done();
  EXPECT_THROW(q.task_done(), std::logic_error);
}

TEST(CalculationQueue, ResetRequestWakesTheThreadItNames) {
  calculation_queue q;
  std::atomic<int> got0{0}, got1{0};
  boost::thread t0([&] {
    try {
      if (q.pop_for(0).type == event_cleanup) ++got0;
    } catch (const boost::thread_interrupted&) {
    }
  });
  boost::thread t1([&] {
    try {
      if (q.pop_for(1).type == event_cleanup) ++got1;
    } catch (const boost::thread_interrupted&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both waiting
  q.push(cleanup_for(1, t_base));
  // This join has no time limit: if the push woke only thread 0, which has nothing to take, thread
  // 1 would sleep on and the test would hang here.
  t1.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got1, 1);
  EXPECT_EQ(got0, 0);  // still waiting
  // Nothing is ever queued for thread 0, so only the interruption ends its wait and lets the join
  // return.
  t0.interrupt();
  t0.join();
  EXPECT_EQ(got0, 0);
}

TEST(CalculationQueue, EventsShareTheirBuffers) {
  calculation_queue q;
  calculation_event e;
  e.worker = worker_of_job(1);
  e.data = boost::make_shared<nyx_data<float2>>("slice");
  q.push(e);
  EXPECT_EQ(e.data.use_count(), 2);
  // Drops the test's own reference, leaving the queued copy as the sole owner.
  e = calculation_event();
  calculation_event out = q.pop(false, 0);
  // A count of one shows that the queue keeps no reference after a pop, so the buffer is freed
  // once the taker lets go of it.
  EXPECT_EQ(out.data.use_count(), 1);
  EXPECT_EQ(out.data->name(), "slice");
}

TEST(CalculationQueue, OnePushWakesOneWaiter) {
  calculation_queue q;
  std::atomic<int> received{0};
  std::atomic<int> interrupted{0};
  auto consumer = [&] {
    try {
      // With blocking on, a timeout of 0 means no time limit: the consumer waits until a push or
      // an interruption.
      q.pop(true, 0);
      ++received;
    } catch (const boost::thread_interrupted&) {
      ++interrupted;
    }
  };
  boost::thread c1(consumer), c2(consumer);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both waiting
  q.push(calculation_event());
  // The deadline turns a lost wake-up into a failed expectation instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the second consumer time to return wrongly before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(received, 1);
  // The other still waits; the wait is an interruption point.
  c1.interrupt();
  // Both are interrupted because either may have taken the event; for the one that has finished it
  // has no effect.
  c2.interrupt();
  c1.join();
  c2.join();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(interrupted, 1);
  EXPECT_TRUE(q.empty());
}

TEST(CalculationQueue, TaskDoneBeyondTheCount) {
  calculation_queue q;
  try {
    q.task_done();
    FAIL() << "no logic error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Task done reported more times than the number of elements in the queue");
  }
  // Push-backs count as pushes: two pushes, two task_done calls.
  q.push(calculation_event());
  // The count goes 1, then 2, as the pop itself does not lower it. A thread that puts an event
  // back therefore still owes a task_done for having taken it.
  q.push(q.pop());
  q.pop();
  q.task_done();
  q.task_done();
  EXPECT_THROW(q.task_done(), std::logic_error);
}

TEST(CalculationQueue, NonBlockingAndTimedPop) {
  calculation_queue q;
  EXPECT_THROW(q.pop(false, 0), calculation_queue::queue_empty);

  const auto start = std::chrono::steady_clock::now();
  // The timeout is in seconds, and running out is reported by the same exception as an empty queue
  // without blocking.
  EXPECT_THROW(q.pop(true, 1), calculation_queue::queue_empty);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bound lies 100 ms below the requested second, so a slightly early return still passes.
  EXPECT_GE(waited, std::chrono::milliseconds(900));

  // An element arriving during the timed wait is handed out.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calculation_event e;
    e.slice = 7;
    q.push(e);
  });
  EXPECT_EQ(q.pop(true, 5).slice, 7u);
  // The producer uses the queue by reference, so it must end before the queue goes out of scope.
  producer.join();
}

}  // namespace
