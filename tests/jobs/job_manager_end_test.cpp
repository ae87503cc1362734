// Ending jobs: closing, release of the slots, "_closed", worker id reuse and
// the cleanup events.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/nyx_clock.h"
#include "jobs/job_manager.h"
#include "support/log_capture.h"
#include "support/test_job.h"

using nyx_test::log_capture;
using nyx_test::start_job;
using nyx_test::test_job;
using nyx_test::with_id;

namespace {

// Category of the lines written while a job is ended; the tests check their order within it.
const char* const end_cat = "job_manager::end_job()";

class EndJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2 CPU threads and 1 GPU thread make 3 calculation threads, which is the 3 in the reset
    // message and the number of cleanup events expected below.
    m.cpu_threads = 2;
    m.total_gpu_threads = 1;
  }
  // The clock offset is shared by the whole process, so one test's advance would otherwise reach
  // the next.
  void TearDown() override { nyx_clock::reset_for_tests(); }
  job_manager::worker_ptr start(const test_job& p) { return m.get_worker_info(start_job(m, p)); }
  // Every queued event, in pop order.
  std::vector<calculation_event> drain() {
    // Testing for empty before each pop means there is always an event to take. Draining also
    // leaves the queue empty, so the next call sees only newer events.
    std::vector<calculation_event> out;
    while (!m.event_queue.empty()) out.push_back(m.event_queue.pop(false, 0));
    return out;
  }
  job_manager m;
};

// end_job returns true only for the call that closes the job, which is the one ending its last
// active worker.
TEST_F(EndJob, LastWorkerClosesTheJob) {
  job_manager::worker_ptr a = start(test_job());
  job_manager::worker_ptr b = start(test_job());
  job_info& job = *a->job;
  // This second owner of the buffer shows later that closing drops the slot but not memory someone
  // still uses.
  boost::shared_ptr<nyx_data<float2>> held = m.get_ptr_MBUnwrappedImg(a, 1, 1, 17);
  ASSERT_TRUE(held->allocate(32, 0, false));
  m.get_ptr_MBRawData(a, 1, 1, 18);

  EXPECT_FALSE(m.end_job(a));
  EXPECT_FALSE(m.end_job(a));  // ending again while b is active
  EXPECT_FALSE(a->active);
  EXPECT_EQ(job.status, 0);
  EXPECT_EQ(job.job_id, "job-A");
  // The first worker's end must not disturb the other: slots and worker lookup still work.
  EXPECT_TRUE(m.get_ptr_SBRawData(b, 1, 1));
  EXPECT_TRUE(m.get_worker_info(1));

  EXPECT_TRUE(m.end_job(b));
  // -1 marks a normal completion; a failed job keeps its error status instead.
  EXPECT_EQ(job.status, -1);
  EXPECT_EQ(job.job_id, "job-A_closed");
  EXPECT_FALSE(job.sb_raw.shaped() || job.grappa_kernel.shaped() || job.grappa_kernel_dp.shaped());
  EXPECT_EQ(job.mb_raw.built_slots() + job.unwrapped_img.built_slots(), 0u);
  // The entries are cleared in place, so the list keeps its length of 2.
  EXPECT_EQ(job.workers.size(), 2u);
  EXPECT_FALSE(job.workers[0] || job.workers[1]);
  // A holder keeps its buffer; releases on the closed job find no slot.
  EXPECT_EQ(held->size(0), 32u);
  m.free_MBUnwrappedImg(a, 1, 1, 17);
  EXPECT_EQ(held->size(0), 32u);
  EXPECT_EQ(m.get_status_MBUnwrapping(a, 1, 1, 17), 0);
  // A job closes once.
  EXPECT_FALSE(m.end_job(b));
  EXPECT_EQ(job.job_id, "job-A_closed");

  std::vector<std::string> lines;
  for (const auto& l : log_capture::instance().of_category(end_cat)) lines.push_back(l.message);
  // Only the first six lines are compared. The id changes to its closed form between the fourth
  // and the fifth, after the leftover memory is freed.
  ASSERT_GE(lines.size(), 7u) << log_capture::instance().dump();
  EXPECT_EQ(lines[0], "there seem to be no more active workers for job job-A");
  EXPECT_EQ(lines[1], "checking worker 0 for job job-A");
  EXPECT_EQ(lines[2], "checking worker 1 for job job-A");
  EXPECT_EQ(lines[3], "attempting to free leftover memory for job job-A");
  EXPECT_EQ(lines[4], "Marked job job-A_closed as completed");
  EXPECT_EQ(lines[5], "attempting to clean up job vector after job job-A_closed");
}

// Cleanup waits until no job is open. Until then no event is queued and worker ids keep counting,
// so job-C gets 3 although worker 1 has gone.
TEST_F(EndJob, CleanupWhenEveryJobIsCompleted) {
  job_manager::worker_ptr a = start(test_job());
  job_manager::worker_ptr b = start(with_id(test_job(), "job-B"));
  ASSERT_EQ(b->worker_id, 2u);

  EXPECT_TRUE(m.end_job(a));
  EXPECT_TRUE(drain().empty());  // job-B still active
  EXPECT_FALSE(m.get_worker_info(1));
  EXPECT_EQ(m.get_worker_info(2), b);
  EXPECT_EQ(start(with_id(test_job(), "job-C"))->worker_id, 3u);
  EXPECT_TRUE(m.end_job(m.get_worker_info(3)));
  EXPECT_TRUE(drain().empty());

  log_capture::instance().clear();
  EXPECT_TRUE(m.end_job(b));
  EXPECT_TRUE(m.workers.empty());
  // Every line of a close with cleanup, in order and at its priority: the
  // reset and the completion pass every threshold.
  struct expected_line {
    log4cpp::Priority::Value priority;
    std::string message;  // the completion line: its start
  };
  // Only worker 0 is checked, as job-B has a single worker. The last line names the id without
  // "_closed" although the job has been renamed by then.
  const expected_line expected[] = {
      {log4cpp::Priority::DEBUG, "there seem to be no more active workers for job job-B"},
      {log4cpp::Priority::DEBUG, "checking worker 0 for job job-B"},
      {log4cpp::Priority::DEBUG, "attempting to free leftover memory for job job-B"},
      {log4cpp::Priority::INFO, "Marked job job-B_closed as completed"},
      {log4cpp::Priority::DEBUG, "attempting to clean up job vector after job job-B_closed"},
      {log4cpp::Priority::INFO, "RESET worker vector, now size 0"},
      {log4cpp::Priority::ALERT, "No other jobs currently active --> resetting 3 worker threads"},
      {log4cpp::Priority::ALERT, "Job job-B completed in "},
  };
  const std::vector<nyx_test::log_line> lines = log_capture::instance().of_category(end_cat);
  ASSERT_EQ(lines.size(), sizeof(expected) / sizeof(expected[0])) << log_capture::instance().dump();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].priority, expected[i].priority) << expected[i].message;
    // The last line ends in a measured duration, so only its start is compared.
    if (i + 1 < lines.size())
      EXPECT_EQ(lines[i].message, expected[i].message);
    else
      EXPECT_EQ(lines[i].message.compare(0, expected[i].message.size(), expected[i].message), 0) << lines[i].message;
  }
  const std::vector<calculation_event> events = drain();
  // One event for each calculation thread, addressed by specific_thread_idx, so that every thread
  // cleans up once.
  ASSERT_EQ(events.size(), 3u);
  std::vector<uint64_t> threads;
  for (const calculation_event& e : events) {
    EXPECT_EQ(e.type, event_cleanup);
    EXPECT_FALSE(e.worker || e.data || e.manager);
    EXPECT_EQ(e.slice + e.echo + e.echo_line + e.rep, 0u);
    threads.push_back(e.specific_thread_idx);
  }
  // Made within microseconds of each other: equal times come out in any order.
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(threads, (std::vector<uint64_t>{0, 1, 2}));

  // Worker ids start at 1 again.
  job_manager::worker_ptr d = start(with_id(test_job(), "job-A"));
  EXPECT_EQ(d->worker_id, 1u);
  // Worker ids restart after a cleanup but job numbers do not: job-A, job-B and job-C had 1 to 3.
  EXPECT_EQ(d->job->job_number, 4u);
  EXPECT_EQ(m.get_worker_info(1), d);
}

// A failed job is closed and its slots are released like any other, but its status stays 1. That
// keeps later normal jobs from triggering a cleanup, so worker ids run on to 2 and 3.
TEST_F(EndJob, FailedJobClosesButBlocksCleanupForGood) {
  job_manager::worker_ptr a = start(test_job());
  m.set_error(a, 1);
  EXPECT_TRUE(m.end_job(a));
  EXPECT_EQ(a->job->status, 1);
  EXPECT_EQ(a->job->job_id, "job-A_closed");
  EXPECT_FALSE(a->job->sb_raw.shaped());
  EXPECT_TRUE(log_capture::instance().contains("Marked job job-A_closed as completed"));
  EXPECT_TRUE(drain().empty());

  job_manager::worker_ptr b = start(with_id(test_job(), "job-B"));
  EXPECT_EQ(b->worker_id, 2u);
  EXPECT_TRUE(m.end_job(b));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(start(test_job())->worker_id, 3u);
}

TEST_F(EndJob, SaveOnlyJobCompletesAndCleansUp) {
  test_job p;
  // 99 is over the largest kernel size of 13, so SaveToFile makes this a save-only job.
  p.KernelSize = 99;
  p.SaveToFile = true;
  job_manager::worker_ptr a = start(p);
  ASSERT_TRUE(a->job->save_only);
  EXPECT_TRUE(m.end_job(a));
  EXPECT_EQ(a->job->status, -1);
  // Such a job has no shaped slots, so the step that frees them is skipped; the cleanup still
  // runs.
  EXPECT_EQ(log_capture::instance().count_containing("attempting to free leftover memory"), 0u);
  EXPECT_EQ(drain().size(), 3u);
}

// Neither call can close anything, so both return false. A worker without a job is still marked
// inactive.
TEST_F(EndJob, NullWorkerOrNoJob) {
  EXPECT_FALSE(m.end_job(job_manager::worker_ptr()));
  job_manager::worker_ptr orphan = boost::make_shared<worker_info>();
  orphan->active = true;
  EXPECT_FALSE(m.end_job(orphan));
  EXPECT_FALSE(orphan->active);
}

TEST_F(EndJob, CompletionAlertNamesTheOpenIdAndTruncatedDuration) {
  job_manager::worker_ptr a = start(test_job());
  // 12 260 ms after creation, plus whatever the test itself takes (up to
  // ~90 ms still shows as 12.3, also on a loaded machine).
  nyx_clock::advance_for_tests(boost::posix_time::microseconds(12260000));
  EXPECT_TRUE(m.end_job(a));
  EXPECT_TRUE(log_capture::instance().contains("Job job-A completed in 12.3 seconds\n"))
      << log_capture::instance().dump();
  // Ending stamps the worker and its job with the same time.
  EXPECT_EQ(a->job->time_last_activity, a->time_last_seen);
}

}  // namespace
