// Test set-up of the calculation-thread suites: simulated GPUs, a pool of
// calculation threads started the way the server starts them, uploads that
// store slices through the same slot unit as PUTSBRAW and PUTMBRAW, and the
// expected results from the offline algorithms.
#pragma once

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/nyx_clock.h"
#include "jobs/job_manager.h"
#include "jobs/mb_grappa.h"
#include "jobs/slice_slots.h"
#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/log_capture.h"
#include "support/synthetic_slices.h"
#include "support/test_devices.h"
#include "support/test_job.h"

namespace mb_test {

using nyx_test::slice_geometry;
using nyx_test::slice_t;
typedef boost::shared_ptr<worker_info> worker_ptr;

// The job of the calculation-thread suites; DoublePrecisionKernelCalc is
// the precision mode (0 sp, 1 dp->sp, 2 dp).
struct job_spec : nyx_test::test_job {
  job_spec() : test_job(sized(2, 2, 1, 32, 32, 4)) {
    process = "test";
    KernelSize = 3;
    SBShiftPEFactor = 0;
    MBShiftPEFactor = 0;
    RegularizationAlgo = 1;
    DoublePrecisionKernelCalc = 0;
    FixKernelScaling = true;
    host = "host";
  }
  size_t echo_line() const { return size_t(nLines / 2); }
};

inline worker_ptr open_job(job_manager& m, const job_spec& s, const std::string& id) {
  size_t wid = nyx_test::start_job(m, nyx_test::with_id(s, id));
  EXPECT_NE(0u, wid);
  return m.get_worker_info(wid, true);
}

inline calculation_event make_event(job_manager& m, const worker_ptr& w, int type,
                                    const boost::shared_ptr<nyx_data<float2>>& data, size_t slice, size_t echo,
                                    size_t rep, size_t echo_line) {
  calculation_event e;
  e.type = type;
  e.manager = &m;
  e.worker = w;
  e.data = data;
  e.slice = slice;
  e.echo = echo;
  e.rep = rep;
  e.echo_line = echo_line;
  e.time_created = nyx_clock::steady_now();
  return e;
}

// A slice buffer of the job's, filled with s.
inline boost::shared_ptr<nyx_data<float2>> filled_slice(job_manager& m, const worker_ptr& w, const slice_t& s) {
  const char* what = nullptr;
  boost::shared_ptr<nyx_data<float2>> d = slice_slots::new_slice_buffer(m, *w->job, &what);
  if (d) std::copy(s.begin(), s.end(), d->get(0));
  return d;
}

// A reference slice stored the way PUTSBRAW stores it; with push, its
// kernel event queued. Null when the server would refuse the upload.
inline boost::shared_ptr<nyx_data<float2>> upload_sb(job_manager& m, const worker_ptr& w, size_t echo, size_t slice,
                                                     const slice_t& s, size_t echo_line, bool push = true) {
  boost::shared_ptr<nyx_data<float2>> d = filled_slice(m, w, s);
  if (!d || slice_slots::store_sb_slice(m, w, int64_t(echo), int64_t(slice), d) != 1) return {};
  if (push) m.event_queue.push(make_event(m, w, event_calc_kernel, d, slice, echo, 0, echo_line));
  return d;
}

// A multiband slice stored the way PUTMBRAW stores it, its bands' image
// slots ready; with push, its unaliasing event queued. Null when the server
// would refuse the upload.
inline boost::shared_ptr<nyx_data<float2>> upload_mb(job_manager& m, const worker_ptr& w, size_t mb, size_t echo,
                                                     size_t rep, const slice_t& s, size_t echo_line, bool push = true) {
  boost::shared_ptr<nyx_data<float2>> d = filled_slice(m, w, s);
  if (!d) return {};
  const slice_slots::mb_store stored = slice_slots::store_mb_slice(m, w, int64_t(mb), int64_t(echo), int64_t(rep), d);
  if (stored.stored != 1 || !stored.bands) return {};
  if (push) m.event_queue.push(make_event(m, w, event_unwrap, d, mb, echo, rep, echo_line));
  return d;
}

// The host contents of a buffer, wherever its copy lies.
template <typename T>
std::vector<T> read_back(nyx_data<T>& d) {
  std::vector<T> v;
  int place = d.isEmpty(0) ? d.find_existing_gpu() : 0;
  if (place < 0 || d.isEmpty(place)) return v;
  v.resize(d.size(place));
  if (place == 0)
    std::copy(d.get(0), d.get(0) + v.size(), v.begin());
  else
    d.copy_to(place, v.data(), v.size());
  return v;
}

// Polls cond in real time; the limit only bounds a failing test.
inline bool wait_until(const std::function<bool()>& cond, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool logged(const std::string& message, size_t n = 1, double seconds = 60) {
  return wait_until([&] { return nyx_test::log_capture::instance().count(message) >= n; }, seconds);
}

// Uploads and expected images of one job.
struct scanner_job {
  job_spec s;
  size_t reps = 3;
  std::map<std::pair<size_t, size_t>, slice_t> refs;               // (echo, sb slice)
  std::map<std::tuple<size_t, size_t, size_t>, slice_t> mb;        // (rep, echo, mb slice)
  std::map<std::tuple<size_t, size_t, size_t>, slice_t> expected;  // (rep, echo, sb slice)

  size_t kernel_echoes() const { return s.KernelFirstEchoOnly ? 1 : size_t(s.nEchoes); }
  size_t sb_of(size_t mb, size_t b) const { return size_t(s.sb_slice(int(mb), b)); }

  template <typename K, typename U>
  void expect(const nyx_test::offline_job& off, const slice_geometry& g) {
    const size_t nMB = size_t(s.nMBSlices), nB = size_t(s.nBands);
    for (size_t e = 1; e <= size_t(s.nEchoes); ++e)
      for (size_t m = 1; m <= nMB; ++m) {
        const size_t ke = s.KernelFirstEchoOnly ? 1 : e;
        std::vector<slice_t> group;
        for (size_t b = 0; b < nB; ++b) group.push_back(refs.at({ke, sb_of(m, b)}));
        std::vector<K> kernel;
        ASSERT_TRUE(nyx_test::offline_kernel<K>(off, g, group, kernel));
        std::vector<U> used(kernel.size());
        for (size_t i = 0; i < kernel.size(); ++i) used[i] = {decltype(U::x)(kernel[i].x), decltype(U::y)(kernel[i].y)};
        for (size_t r = 1; r <= reps; ++r) {
          std::vector<slice_t> bands;
          ASSERT_TRUE(nyx_test::offline_unalias<U>(off, g, mb.at({r, e, m}), used, bands));
          for (size_t b = 0; b < nB; ++b) expected[{r, e, sb_of(m, b)}] = bands[b];
        }
      }
  }

  void make() {
    const slice_geometry g = s.geometry();
    const size_t nMB = size_t(s.nMBSlices), nB = size_t(s.nBands);
    nyx_test::synthetic_options opt;
    for (size_t e = 1; e <= kernel_echoes(); ++e)
      for (size_t m = 1; m <= nMB; ++m) {
        opt.seed = unsigned(100 * e + m);
        std::vector<slice_t> sb = nyx_test::make_sb_slices(g, opt);
        for (size_t b = 0; b < nB; ++b) refs[{e, sb_of(m, b)}] = sb[b];
      }
    for (size_t r = 1; r <= reps; ++r)
      for (size_t e = 1; e <= size_t(s.nEchoes); ++e)
        for (size_t m = 1; m <= nMB; ++m) {
          opt.seed = unsigned(10000 + 1000 * r + 100 * e + m);
          mb[{r, e, m}] =
              nyx_test::make_mb_slice(nyx_test::make_sb_slices(g, opt), g, s.PEShift, s.SBShiftPEFactor, s.echo_line());
        }
    nyx_test::offline_job off;
    off.KernelSize = size_t(s.KernelSize);
    off.PEShift = s.PEShift;
    off.SBShiftPEFactor = s.SBShiftPEFactor;
    off.MBShiftPEFactor = s.MBShiftPEFactor;
    off.echo_line = s.echo_line();
    off.RegularizationAlgo = s.RegularizationAlgo;
    off.PerformRoFT = s.PerformRoFT;
    off.FixKernelScaling = s.FixKernelScaling;
    off.LeakBlockKernel = s.LeakBlockKernel;
    if (s.DoublePrecisionKernelCalc <= 0)
      expect<float2, float2>(off, g);
    else if (s.DoublePrecisionKernelCalc == 1)
      expect<double2, float2>(off, g);
    else
      expect<double2, double2>(off, g);
  }

  // Scanner order: every reference, then the multiband slices repetition by
  // repetition; answers the number of multiband slices accepted. The
  // reference slots are all filled before their events are queued: a kernel
  // event reads the other bands' buffers with no lock that an upload would
  // also take.
  size_t upload(job_manager& m, const worker_ptr& w) const {
    std::vector<boost::shared_ptr<nyx_data<float2>>> bufs;
    for (const auto& r : refs)
      bufs.push_back(upload_sb(m, w, r.first.first, r.first.second, r.second, s.echo_line(), false));
    size_t i = 0;
    for (const auto& r : refs) {
      if (bufs[i])
        m.event_queue.push(
            make_event(m, w, event_calc_kernel, bufs[i], r.first.second, r.first.first, 0, s.echo_line()));
      ++i;
    }
    size_t accepted = 0;
    for (const auto& x : mb)
      accepted +=
          upload_mb(m, w, std::get<2>(x.first), std::get<1>(x.first), std::get<0>(x.first), x.second, s.echo_line())
              ? 1
              : 0;
    return accepted;
  }

  bool all_finished(job_manager& m, const worker_ptr& w) const {
    for (const auto& x : expected)
      if (m.get_status_MBUnwrapping(w, int64_t(std::get<2>(x.first)), int64_t(std::get<1>(x.first)),
                                    int64_t(std::get<0>(x.first))) != status_finished)
        return false;
    return true;
  }

  // Every image equal to the offline one; every multiband buffer released.
  void check(job_manager& m, const worker_ptr& w, double tol) const {
    const slice_geometry g = s.geometry();
    double worst = 0;
    for (const auto& x : expected) {
      boost::shared_ptr<nyx_data<float2>> img = m.get_ptr_MBUnwrappedImg(
          w, int64_t(std::get<2>(x.first)), int64_t(std::get<1>(x.first)), int64_t(std::get<0>(x.first)));
      ASSERT_TRUE(img);
      const slice_t got = read_back(*img);
      ASSERT_EQ(x.second.size(), got.size());
      worst = std::max(worst, nyx_test::relative_error(got, x.second, g, 0));
    }
    EXPECT_LT(worst, tol);
    // An image slot reads finished just before its multiband data is released; the
    // timing line of a slice comes after the release.
    EXPECT_TRUE(wait_until(
        [&] { return nyx_test::log_capture::instance().count_containing(" timing: MBslice") >= mb.size(); }));
    for (const auto& x : mb) {
      boost::shared_ptr<nyx_data<float2>> d = m.get_ptr_MBRawData(
          w, int64_t(std::get<2>(x.first)), int64_t(std::get<1>(x.first)), int64_t(std::get<0>(x.first)));
      ASSERT_TRUE(d);
      EXPECT_TRUE(d->isEmpty(-1));
    }
  }
};

// Calculation threads numbered as the server numbers them: CPU threads
// first, then for each thread index one thread per GPU in its order.
class calc_pool {
 public:
  calc_pool(job_manager& m, size_t cpu, const std::vector<int>& gpus, size_t per_gpu) {
    m.cpu_threads = cpu;
    m.total_gpu_threads = gpus.size() * per_gpu;
    const size_t n = cpu + gpus.size() * per_gpu;
    global_.reserve(n);
    device_thr_.reserve(n);
    place_.reserve(n);
    for (size_t j = 0; j < cpu; ++j) add(m, j, 0);
    for (size_t j = 0; j < per_gpu; ++j)
      for (int g : gpus) add(m, j, g + 1);
  }
  ~calc_pool() { stop(); }
  void stop() {
    for (auto& t : threads_) t->interrupt();
    for (auto& t : threads_) t->join();
    threads_.clear();
  }
  size_t size() const { return global_.size(); }

 private:
  void add(job_manager& m, size_t device_thr, int place) {
    global_.push_back(global_.size());
    device_thr_.push_back(device_thr);
    place_.push_back(place);
    threads_.emplace_back(new boost::thread(mb_worker, &m, &global_.back(), &device_thr_.back(), &place_.back()));
  }
  std::vector<size_t> global_;
  std::vector<size_t> device_thr_;
  std::vector<int> place_;
  std::vector<std::unique_ptr<boost::thread>> threads_;
};

// Runs a hook on every log line of the calling thread while installed, so a
// test can change the world at a chosen point inside a driver.
class log_hook : public log4cpp::AppenderSkeleton {
 public:
  explicit log_hook(std::function<void(const std::string&)> f) : AppenderSkeleton("mb_test_hook"), f_(std::move(f)) {
    log4cpp::Category::getRoot().addAppender(*this);  // not owned
  }
  ~log_hook() override { log4cpp::Category::getRoot().removeAppender(this); }
  void close() override {}
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent& ev) override { f_(ev.message); }

 private:
  std::function<void(const std::string&)> f_;
};

// Devices (two simulated ones of 512 MiB, or the machine's), clock and
// faults back to normal around every test.
class sim_env : public ::testing::Test {
 protected:
  void SetUp() override {
    nyx_test::use_gpus(2, size_t(512) << 20);
    nyx_clock::reset_for_tests();
  }
  void TearDown() override {
    if (nyx_test::simulated_gpus) nyx_sim::clear_faults();
    nyx_clock::reset_for_tests();
  }
};

// The calling thread set up on a device, as a GPU thread is.
using gpu_binding = nyx_test::gpu_thread;

}  // namespace mb_test
