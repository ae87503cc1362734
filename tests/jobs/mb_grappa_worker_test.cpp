// Calculation threads: events put back while their kernel is pending, the
// kernel wait limit, failed tasks that cost only their job, cleanup events
// and device resets.
#include <gtest/gtest.h>

#include "core/nyx_gpu_use.h"
#include "core/nyx_mem_cache.h"
#include "jobs/mb_grappa_test_env.h"

namespace {

using namespace mb_test;
using nyx_test::log_capture;

calculation_event cleanup_for(job_manager& m, size_t thread) {
  calculation_event e;
  e.type = event_cleanup;
  e.manager = &m;
  e.specific_thread_idx = thread;
  return e;
}

class Worker : public sim_env {};

TEST_F(Worker, UnaliasingTakenBeforeItsKernelComesBackAndFinishes) {
  NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, 1, {0}, 1);
  scanner_job j;
  j.reps = 2;
  j.make();
  worker_ptr w = open_job(m, j.s, "job");
  for (const auto& x : j.mb)
    upload_mb(m, w, std::get<2>(x.first), std::get<1>(x.first), std::get<0>(x.first), x.second, j.s.echo_line());
  // The threads take the slices, find no kernel and park them.
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == j.mb.size(); }));
  EXPECT_TRUE(m.event_queue.empty());
  std::vector<boost::shared_ptr<nyx_data<float2>>> refs;
  for (const auto& r : j.refs)
    refs.push_back(upload_sb(m, w, r.first.first, r.first.second, r.second, j.s.echo_line(), false));
  size_t i = 0;
  for (const auto& r : j.refs)
    m.event_queue.push(
        make_event(m, w, event_calc_kernel, refs[i++], r.first.second, r.first.first, 0, j.s.echo_line()));
  ASSERT_TRUE(wait_until([&] { return j.all_finished(m, w); })) << log_capture::instance().dump();
  j.check(m, w, 2e-3);
  EXPECT_EQ(0, m.get_error(w));
}

TEST_F(Worker, TaskFailingAfterItsJobClosedLeavesTheJobCompleted) {
  job_manager m;
  calc_pool pool(m, 1, {}, 0);
  scanner_job j;
  j.s.KernelFirstEchoOnly = true;
  j.s.nEchoes = 2;
  worker_ptr w = open_job(m, j.s, "closed");
  boost::shared_ptr<nyx_data<float2>> d(new nyx_data<float2>("data"));
  ASSERT_TRUE(m.end_job(w));
  ASSERT_EQ(-1, m.get_error(w));
  // An echo-2 kernel event under KernelFirstEchoOnly always fails.
  m.event_queue.push(make_event(m, w, event_calc_kernel, d, 1, 2, 0, j.s.echo_line()));
  ASSERT_TRUE(logged("PUTSBRAW/wkr1 - mb_grappa_calc failed for SBslice 1 echo 2!"));
  EXPECT_EQ(-1, m.get_error(w));
}

TEST_F(Worker, KernelWaitLimitFailsTheEventAndTheThreadGoesOn) {
  NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, 1, {0}, 1);
  scanner_job stuck;
  stuck.reps = 1;
  stuck.s.nMBSlices = 1;
  stuck.make();
  worker_ptr ws = open_job(m, stuck.s, "stuck");
  upload_mb(m, ws, 1, 1, 1, stuck.mb.at({1, 1, 1}), stuck.s.echo_line());  // its references never come
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 1; }));
  EXPECT_EQ(0, m.get_error(ws));
  nyx_clock::advance_for_tests(boost::posix_time::seconds(62));
  ASSERT_TRUE(wait_until([&] { return m.get_error(ws) == 1; }));
  EXPECT_EQ(1u, log_capture::instance().count_containing(
                    "timeout waiting for GRAPPA kernel calculation for MBslice 1 rep 1 echo 1!"));
  EXPECT_TRUE(logged("PUTMBRAW/wkr1 - mb_unwrap failed for MBslice 1 rep 1 echo 1!"));

  scanner_job next;
  next.make();
  worker_ptr w = open_job(m, next.s, "next");
  next.upload(m, w);
  ASSERT_TRUE(wait_until([&] { return next.all_finished(m, w); })) << log_capture::instance().dump();
  next.check(m, w, 2e-3);
}

// A failing task fails its job only: the thread goes on, and the failed
// job's queued slices end at once instead of waiting out the kernel limit.
struct failure_case {
  const char* name;
  size_t cpu;
  size_t gpu_threads;  // on device 0
  int ROShift;
  nyx_sim::call fault;
  int fault_status;
  const char* line;  // part of a line the failure logs
  size_t setups;     // successful set-ups of the one GPU thread by the end
};
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class FailingTask : public sim_env, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FailingTask, FailsOnlyItsJob) {
  const failure_case& c = GetParam();
  if (c.fault != nyx_sim::call::count_) NYX_SIM_ONLY("fault injection");
  if (c.gpu_threads) NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, c.cpu, {0}, c.gpu_threads);
  if (c.fault != nyx_sim::call::count_) nyx_sim::inject_fault(c.fault, c.fault_status);

  scanner_job bad;
  bad.s.ROShift = c.ROShift;
  bad.s.nMBSlices = 1;
  bad.make();
  worker_ptr wb = open_job(m, bad.s, "bad");
  const size_t queued = bad.upload(m, wb);
  ASSERT_TRUE(wait_until([&] { return m.get_error(wb) == 1; })) << log_capture::instance().dump();
  EXPECT_TRUE(wait_until([&] { return log_capture::instance().count_containing(c.line) > 0; }))
      << log_capture::instance().dump();
  EXPECT_EQ(1u, log_capture::instance().count_containing("PUTSBRAW/wkr1 - mb_grappa_calc failed for SBslice "));
  // Every slice of the failed job ends at once with one line.
  EXPECT_TRUE(wait_until([&] {
    return log_capture::instance().count_containing("job no longer active: dropping unaliasing of MBslice 1 rep ") ==
           queued;
  })) << log_capture::instance().dump();

  scanner_job good;
  good.make();
  worker_ptr wg = open_job(m, good.s, "good");
  good.upload(m, wg);
  ASSERT_TRUE(wait_until([&] { return good.all_finished(m, wg); })) << log_capture::instance().dump();
  good.check(m, wg, 2e-3);
  EXPECT_EQ(0, m.get_error(wg));
  EXPECT_EQ(1, m.get_error(wb));
  EXPECT_EQ(0u, log_capture::instance().count_containing("timeout waiting"));
  EXPECT_EQ(0u, log_capture::instance().count_containing(": finished"));
  if (c.cpu == 0) {
    EXPECT_EQ(c.setups, log_capture::instance().count("GPU 0 thread 0: initialized cula"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingTask,
    ::testing::Values(failure_case{"roshift_cpu", 1, 0, 1, nyx_sim::call::count_, 0,
                                   "Readout shifting not currently implemented!", 0},
                      failure_case{"roshift_gpu", 0, 1, 1, nyx_sim::call::count_, 0,
                                   "Readout shifting not currently implemented!", 2},
                      failure_case{"cula_fault", 0, 1, 0, nyx_sim::call::cula_any, culaRuntimeError,
                                   "GRAPPA_MB2aa_calcWeights", 2},
                      failure_case{"device_alloc_refused", 0, 1, 0, nyx_sim::call::malloc, cudaErrorMemoryAllocation,
                                   "GPU 0 thread 0: exception \"cuda_malloc\" while handling event type 1", 2},
                      failure_case{"setup_fails", 0, 1, 0, nyx_sim::call::cula_initialize, culaRuntimeError,
                                   "GPU 0 thread 0: exception \"cuda\" while handling event type 1", 1}),
    [](const ::testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

TEST_F(Worker, EndOfTheLastJobResetsEveryDeviceAndThreadsSetUpAgain) {
  NYX_NEED_GPUS(2);
  job_manager m;
  calc_pool pool(m, 1, {0, 1}, 2);  // CPU 0; GPU 0: 1, 3; GPU 1: 2, 4
  scanner_job j;
  j.reps = 1;
  j.make();
  worker_ptr w = open_job(m, j.s, "job");
  j.upload(m, w);
  ASSERT_TRUE(wait_until([&] { return j.all_finished(m, w); }));
  EXPECT_TRUE(m.end_job(w));
  // Every GPU thread tears down; the last set-up of a device resets it. A
  // thread that did no work sets up on its clean-up, so when it comes after
  // the others' reset it resets the device once more.
  EXPECT_TRUE(logged("CPU thread 0: freeing mkl buffers"));
  auto lines_of = [](int d) {
    const std::string dev = "GPU device #" + std::to_string(d);
    return log_capture::instance().count_containing(": resetting " + dev) +
           log_capture::instance().count_containing(": released its set-up of " + dev);
  };
  ASSERT_TRUE(wait_until([&] { return lines_of(0) == 2 && lines_of(1) == 2; })) << log_capture::instance().dump();
  size_t resets = 0;
  for (int d = 0; d < 2; ++d) {
    const std::string dev = "GPU device #" + std::to_string(d);
    const size_t n = log_capture::instance().count_containing(": resetting " + dev);
    EXPECT_GE(n, 1u) << dev;
    resets += n;
  }
  EXPECT_EQ(resets, log_capture::instance().count_containing("cudadevicereset success"));
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(resets, nyx_sim::call_count(nyx_sim::call::device_reset));
  }
  EXPECT_EQ(1u, log_capture::instance().count_containing("freeing mkl buffers"));

  scanner_job again;
  again.reps = 1;
  again.make();
  worker_ptr w2 = open_job(m, again.s, "again");
  again.upload(m, w2);
  ASSERT_TRUE(wait_until([&] { return again.all_finished(m, w2); })) << log_capture::instance().dump();
  again.check(m, w2, 2e-3);
}

// The cache's timer leaves the expired idle blocks of a served device to
// its threads: the device's first thread gets a trim request and frees them,
// without setting up the device for it.
TEST_F(Worker, ExpiredBlocksOfItsDeviceAreFreedByItsThread) {
  NYX_NEED_GPUS(1);
  job_manager m;
  m.gpus_in_use = {nyx_gpu_info{0, size_t(512) << 20, size_t(512) << 20}};
  calc_pool pool(m, 1, {0}, 1);  // CPU 0; GPU 0: 1
  ASSERT_TRUE(wait_until([] { return nyx_gpu_use::served(0); }));
  {
    nyx_data<float2> b("b");
    b.allocate(64 * 1024, 1, false);  // 512 KiB on device 0, left idle by this thread
  }
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), size_t(512) << 10);
  nyx_clock::advance_for_tests(boost::posix_time::seconds(16));
  ASSERT_TRUE(wait_until([] { return nyx_mem_cache::device_idle_bytes(0) == 0; }));
  EXPECT_TRUE(logged("GPU 0 thread 0: freed 524288 bytes of expired idle blocks of GPU device #0"));
  EXPECT_EQ(0u, log_capture::instance().count_containing("initialized cula"));
}

TEST_F(Worker, DeviceIsResetOnlyAfterEveryThreadOfItToreDown) {
  NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, 1, {0}, 2);  // CPU 0; GPU 0: 1, 2
  worker_ptr w = open_job(m, job_spec(), "job");
  m.event_queue.push(cleanup_for(m, 1));
  m.event_queue.push(cleanup_for(m, 2));
  // A job is active: the GPU threads keep their set-ups.
  EXPECT_TRUE(logged("GPU 0 thread 0: unable to reset GPU device #0 --> 1 active job(s)!"));
  EXPECT_TRUE(logged("GPU 0 thread 1: unable to reset GPU device #0 --> 1 active job(s)!"));
  ASSERT_TRUE(wait_until([&] { return m.event_queue.empty(); }));

  m.set_error(w, 1);  // no active job any more
  m.event_queue.push(cleanup_for(m, 2));
  ASSERT_TRUE(logged("GPU 0 thread 1: released its set-up of GPU device #0"));
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(0u, nyx_sim::call_count(nyx_sim::call::device_reset));  // thread 0 still holds its set-up
  }
  EXPECT_EQ(0u, log_capture::instance().count_containing("resetting GPU device"));
  m.event_queue.push(cleanup_for(m, 1));
  ASSERT_TRUE(logged("GPU 0 thread 0: culashutdown/cudadevicereset success"));
  EXPECT_TRUE(logged("GPU 0 thread 0: resetting GPU device #0"));
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(1u, nyx_sim::call_count(nyx_sim::call::device_reset));
  }
  // Thread 1 never saw thread 0's request, so it did not set up again.
  EXPECT_EQ(1u, log_capture::instance().count("GPU 0 thread 1: initialized cula"));
  m.event_queue.push(cleanup_for(m, 0));
  EXPECT_TRUE(logged("CPU thread 0: freeing mkl buffers"));
  EXPECT_EQ(1u, log_capture::instance().count_containing("freeing mkl buffers"));
}

// Position of the first line containing text, or the number of lines.
size_t first_line_with(const std::vector<nyx_test::log_line>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].message.find(text) != std::string::npos) return i;
  return lines.size();
}

// A buffer of the device still in use (a slice a CPU thread reads, a result
// a request is sending): the clean-up releases the thread's set-up without
// resetting the device, and the buffer's copies keep their data. Once
// nothing of the device is held, the next clean-up resets it.
TEST_F(Worker, DeviceIsNotResetWhileABufferOfItIsHeld) {
  NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, 1, {0}, 1);  // CPU 0; GPU 0: 1
  const size_t n = 4096;
  boost::shared_ptr<nyx_data<float2>> held(new nyx_data<float2>("held"));
  held->allocate(n, 0, true);  // page-locked, made with device 0 current
  for (size_t i = 0; i < n; ++i) held->get(0)[i] = make_float2(float(i), -1.0f);
  held->copy_to(1);  // and a copy on the device

  m.event_queue.push(cleanup_for(m, 1));
  ASSERT_TRUE(logged("GPU 0 thread 0: released its set-up of GPU device #0")) << log_capture::instance().dump();
  EXPECT_EQ(0u, log_capture::instance().count_containing("resetting GPU device"));
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(0u, nyx_sim::call_count(nyx_sim::call::device_reset));
  }
  std::vector<float2> back(n);
  held->copy_to(1, back.data(), n);
  for (size_t i = 0; i < n; i += 97) {
    EXPECT_EQ(back[i].x, float(i));
    EXPECT_EQ(held->get(0)[i].x, float(i));
  }

  held.reset();
  m.event_queue.push(cleanup_for(m, 1));
  ASSERT_TRUE(logged("GPU 0 thread 0: culashutdown/cudadevicereset success")) << log_capture::instance().dump();
  EXPECT_TRUE(logged("GPU 0 thread 0: resetting GPU device #0"));
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(1u, nyx_sim::call_count(nyx_sim::call::device_reset));
    EXPECT_EQ(0u, nyx_sim::live_allocations(0));
  }
  EXPECT_EQ(0u, nyx_mem_cache::device_idle_bytes(0));
}

// With one GPU thread: a job ends while its multiband slice waits for a
// kernel that never comes. The thread drops the slice first and then resets
// the device, its last act: it does not set up again for the dropped slice.
TEST_F(Worker, EndedJobsWaitingSliceIsDroppedBeforeTheReset) {
  NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, 0, {0}, 1);
  scanner_job j;
  j.reps = 1;
  j.s.nMBSlices = 1;
  j.make();
  worker_ptr w = open_job(m, j.s, "job");
  // Band 0's reference only: its group's kernel is never computed.
  ASSERT_TRUE(upload_sb(m, w, 1, j.sb_of(1, 0), j.refs.at({1, j.sb_of(1, 0)}), j.s.echo_line()));
  ASSERT_TRUE(upload_mb(m, w, 1, 1, 1, j.mb.at({1, 1, 1}), j.s.echo_line()));
  ASSERT_TRUE(wait_until([&] { return m.waiting.size() == 1; })) << log_capture::instance().dump();
  ASSERT_TRUE(m.end_job(w));
  ASSERT_TRUE(logged("GPU 0 thread 0: culashutdown/cudadevicereset success")) << log_capture::instance().dump();
  ASSERT_TRUE(wait_until([&] { return m.event_queue.empty(); }));

  const std::vector<nyx_test::log_line> lines = log_capture::instance().lines();
  const size_t dropped = first_line_with(lines, "job no longer active: dropping unaliasing of MBslice 1 rep 1 echo 1");
  const size_t reset = first_line_with(lines, "GPU 0 thread 0: resetting GPU device #0");
  ASSERT_LT(dropped, lines.size()) << log_capture::instance().dump();
  ASSERT_LT(reset, lines.size());
  EXPECT_LT(dropped, reset);
  EXPECT_EQ(1u, log_capture::instance().count("GPU 0 thread 0: initialized cula"));
  EXPECT_EQ(1u, log_capture::instance().count_containing("resetting GPU device"));
}

TEST_F(Worker, GpuThreadSetsUpAgainAfterItsReset) {
  NYX_NEED_GPUS(1);
  job_manager m;
  calc_pool pool(m, 0, {0}, 1);
  m.event_queue.push(cleanup_for(m, 0));
  ASSERT_TRUE(logged("GPU 0 thread 0: culashutdown/cudadevicereset success"));
  EXPECT_EQ(1u, log_capture::instance().count("GPU 0 thread 0: initialized cula"));
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(1u, nyx_sim::call_count(nyx_sim::call::device_reset));
  }

  scanner_job j;
  j.reps = 1;
  j.make();
  worker_ptr w = open_job(m, j.s, "job");
  j.upload(m, w);
  ASSERT_TRUE(wait_until([&] { return j.all_finished(m, w); })) << log_capture::instance().dump();
  j.check(m, w, 2e-3);
  EXPECT_EQ(2u, log_capture::instance().count("GPU 0 thread 0: initialized cula"));
}

}  // namespace
