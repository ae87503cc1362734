// Many threads on one job manager at once: clients creating, joining,
// uploading (lookups, status changes, events), polling and ending jobs;
// calculation threads taking events and claiming kernels; status pages.
// Meant for the ThreadSanitizer build as well: no race, no deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "jobs/job_manager.h"
#include "support/log_capture.h"
#include "support/test_job.h"

using nyx_test::start_job;
using nyx_test::test_job;
using nyx_test::with_id;

namespace {

// Ends the process when the body does not finish in time (a deadlock).
class watchdog {
 public:
  explicit watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(m_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::cerr << "deadlock: job manager operations did not finish in time\n";
            std::abort();
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// All clients meet here now and then, so that every job has closed and the
// last end_job runs the cleanup while the other threads go on.
class barrier {
 public:
  explicit barrier(int n) : n_(n) {}
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    const int gen = gen_;
    if (++count_ == n_) {
      count_ = 0;
      ++gen_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return gen != gen_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_, count_ = 0, gen_ = 0;
};

void client(job_manager& m, int seed, int rounds, std::atomic<int>& refused, barrier& meet) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 5 == 4 && r < 20) meet.wait();
    const std::string id = "job" + std::to_string((seed + r) % 3);
    const size_t worker_id = start_job(m, with_id(test_job(), id));
    if (worker_id == 0) {
      ++refused;
      continue;
    }
    job_manager::worker_ptr w = m.get_worker_info(worker_id);
    ASSERT_TRUE(w);
    for (int s = 1; s <= 8; ++s) {
      const int sb = s + 8 * (seed % 8);
      m.get_ptr_SBRawData(w, 1, sb);
      calculation_event k;
      k.type = event_calc_kernel;
      k.manager = &m;
      k.worker = w;
      k.slice = static_cast<uint64_t>(sb);
      k.echo = 1;
      m.event_queue.push(k);

      const int rep = 1 + (r * 8 + s) % 4096;
      m.get_ptr_MBRawData(w, s, 1, rep);
      m.set_status_MBUnwrapping(w, sb, 1, rep, status_data_ready);
      calculation_event u = k;
      u.type = event_unwrap;
      u.slice = static_cast<uint64_t>(s);
      u.rep = static_cast<uint64_t>(rep);
      m.event_queue.push(u);
      m.get_status_MBUnwrapping(w, sb, 1, rep);
      m.get_status_MBUnwrapping(w, sb, 1, 4000);  // untouched repetition
      m.free_MBUnwrappedImg(w, sb, 1, rep);
    }
    if (r >= 20 && r % 3 == 0) m.set_error(w, 1);  // after the last meeting: it blocks the cleanups
    m.end_job(w);
  }
}

void calculation_thread(job_manager& m) {
  for (;;) {
    calculation_event e = m.event_queue.pop(true, 0);
    if (e.type == event_none) return;
    if (e.type == event_calc_kernel) {
      const int mb = static_cast<int>((e.slice - 1) % 8 + 1);
      m.get_ptr_SBRawData(e.worker, 1, static_cast<int64_t>(e.slice));
      if (m.set_status_CalculatingGRAPPAKernel(e.worker, 1, mb, status_processing, false) == status_processing) {
        m.get_ptr_GRAPPAKernel(e.worker, 1, mb);
        m.get_ptr_GRAPPAKernel(e.worker, 1, mb, true);
        m.set_status_CalculatingGRAPPAKernel(e.worker, 1, mb, status_finished, false);
      }
    } else if (e.type == event_unwrap) {
      m.get_status_CalculatingGRAPPAKernel(e.worker, 1, static_cast<int64_t>(e.slice), false);
      for (int band = 0; band < 8; ++band) {
        const int64_t sb = static_cast<int64_t>(e.slice) + 8 * band;
        if (m.set_status_MBUnwrapping(e.worker, sb, 1, static_cast<int64_t>(e.rep), status_processing) != 0) {
          m.get_ptr_MBUnwrappedImg(e.worker, sb, 1, static_cast<int64_t>(e.rep));
          m.set_status_MBUnwrapping(e.worker, sb, 1, static_cast<int64_t>(e.rep), status_finished);
        }
      }
      m.free_MBRawData(e.worker, static_cast<int64_t>(e.slice), 1, static_cast<int64_t>(e.rep));
    } else if (e.type == event_cleanup) {
      m.get_n_active_jobs();
    }
    m.get_error(e.worker);
    m.event_queue.task_done();
  }
}

TEST(JobManagerConcurrency, ManyClientsAndCalculationThreads) {
  watchdog dog(std::chrono::seconds(60));
  job_manager m;
  m.cpu_threads = 3;
  const int n_clients = 6, n_calc = 3, rounds = 25;
  std::atomic<int> refused{0};
  std::atomic<bool> stop{false};

  std::vector<std::thread> calc;
  for (int i = 0; i < n_calc; ++i) calc.emplace_back(calculation_thread, std::ref(m));
  std::thread status([&] {
    while (!stop) {
      std::string html;
      m.dump_status(html);
      m.get_n_active_jobs();
      m.get_worker_info(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  barrier meet(n_clients);
  std::vector<std::thread> clients;
  for (int i = 0; i < n_clients; ++i)
    clients.emplace_back(client, std::ref(m), i, rounds, std::ref(refused), std::ref(meet));
  for (auto& t : clients) t.join();
  stop = true;
  status.join();
  for (int i = 0; i < n_calc; ++i) m.event_queue.push(calculation_event());  // one stop each
  for (auto& t : calc) t.join();

  // Every job has closed; the failed ones block the cleanup.
  EXPECT_EQ(m.get_n_active_jobs(), 0u);
  size_t created = 0;
  for (const auto& job : m.jobs) {
    ++created;
    EXPECT_NE(job->status, 0);
    EXPECT_EQ(job->job_id.substr(job->job_id.size() - 7), "_closed");
    EXPECT_FALSE(job->sb_raw.shaped());
    EXPECT_EQ(job->unwrapped_img.built_slots(), 0u);
  }
  EXPECT_GT(created, 3u);
  // At each of the four meetings every job had closed.
  EXPECT_GE(nyx_test::log_capture::instance().count("No other jobs currently active --> resetting 3 worker threads"),
            4u);
  // Duplicates of failed jobs are refused; all others created or joined.
  EXPECT_LT(refused.load(), n_clients * rounds);
}

}  // namespace
