// The per-slice drivers called directly: refusals and their messages, the
// precision modes' buffers, the kernel wait and its limit.
#include <gtest/gtest.h>

#include "jobs/mb_grappa_test_env.h"

namespace {

using namespace mb_test;
using boost::logic::indeterminate;
using boost::logic::tribool;
using nyx_test::log_capture;

// One job of 2 bands x 2 multiband slices, driven on the calling thread.
class Driver : public sim_env {
 protected:
  // Creates the job in the manager and generates its slices without storing any. The repetition
  // count and the spec must be set before make(), which reads both; with one repetition, job.mb
  // holds keys of repetition 1 only.
  void open(const job_spec& s) {
    spec = s;
    w = open_job(m, spec, "job");
    job.reps = 1;
    job.s = spec;
    job.make();
  }
  // Stores every band of one multiband group for echo 1. No event is queued, since the tests call
  // the drivers themselves. With 2 multiband slices, group 1 is single-band slices 1 and 3, group
  // 2 is slices 2 and 4.
  void store_refs(size_t mb) {
    for (int b = 0; b < spec.nBands; ++b) {
      const size_t sb = job.sb_of(mb, size_t(b));
      upload_sb(m, w, 1, sb, job.refs.at({1, sb}), spec.echo_line(), false);
    }
  }
  // Looks the slice up in its slot, so it must be stored and the job active for real data to reach
  // the driver. The slot takes echo before slice, the driver slice before echo. Place 0 is the
  // host, place n is GPU n-1, which also needs its handle.
  tribool calc(size_t slice, size_t echo, int place = 0, cublasContext* h = nullptr) {
    return mb_grappa_calc(w, m, m.get_ptr_SBRawData(w, int64_t(echo), int64_t(slice)), slice, echo, spec.echo_line(), 0,
                          place, h);
  }
  // Also makes the image slots of the slice's bands ready for echo 1, repetition 1, which unwrap()
  // later claims.
  boost::shared_ptr<nyx_data<float2>> store_mb(size_t mb) {
    return upload_mb(m, w, mb, 1, 1, job.mb.at({1, 1, mb}), spec.echo_line(), false);
  }
  // Works on repetition 1. The default creation time is taken anew at each call, so a call without
  // it has waited no time and cannot run into the limit.
  tribool unwrap(size_t mb, size_t echo, boost::shared_ptr<nyx_data<float2>> d, int place = 0,
                 cublasContext* h = nullptr, nyx_clock::steady_point created = nyx_clock::steady_now()) {
    return mb_unwrap(w, m, d, mb, echo, 1, spec.echo_line(), 0, created, place, h);
  }
  int kernel_status(size_t mb) { return m.get_status_CalculatingGRAPPAKernel(w, 1, int64_t(mb), false); }
  // Takes a single-band slice, not a multiband one: multiband slice 1 has its images at 1 and 3.
  int image_status(size_t sb) { return m.get_status_MBUnwrapping(w, int64_t(sb), 1, 1); }

  job_manager m;
  job_spec spec;
  worker_ptr w;
  scanner_job job;
};

// Exact comparison of three states. The tribool operator== gives indeterminate as soon as one side
// is, which would read as false even for two equal indeterminate values.
bool same(tribool a, tribool b) {
  return indeterminate(a) ? indeterminate(b) : (!indeterminate(b) && bool(a) == bool(b));
}

// One bad argument per row, the rest valid, so the message can come from one check alone. Slices
// and echoes count from 1; message is the whole log line.
struct calc_refusal {
  const char* name;
  size_t slice;
  size_t echo;
  int nEchoes;
  bool first_echo_only;
  bool null_worker;
  bool null_data;
  const char* message;
};
// Found by GoogleTest through argument-dependent lookup; failures then show the row's name instead
// of the struct's bytes.
void PrintTo(const calc_refusal& c, std::ostream* os) { *os << c.name; }

class KernelRefusal : public Driver, public ::testing::WithParamInterface<calc_refusal> {};

// Both references of group 1 are stored, so a missing band cannot be what stops the driver. The
// kernel status must still be empty afterwards: a refused call may not claim the group.
TEST_P(KernelRefusal, FailsWithItsMessage) {
  const calc_refusal& c = GetParam();
  job_spec s;
  s.nEchoes = c.nEchoes;
  s.KernelFirstEchoOnly = c.first_echo_only;
  open(s);
  store_refs(1);
  auto data = boost::make_shared<nyx_data<float2>>("data");
  // Called without calc(), which would use the bad indices for a slot lookup first. The buffer
  // passed is an unfilled one, as these rows are to be refused before its contents matter.
  tribool r = mb_grappa_calc(c.null_worker ? worker_ptr() : w, m, c.null_data ? nullptr : data, c.slice, c.echo,
                             spec.echo_line(), 0, 0, nullptr);
  // The negation of indeterminate is indeterminate and converts to false, so this passes for a
  // definite false only.
  EXPECT_TRUE(!r);
  EXPECT_EQ(1u, log_capture::instance().count(c.message)) << log_capture::instance().dump();
  EXPECT_EQ(status_empty, kernel_status(1));
}

// Slice 5 is one past the 2 x 2 = 4 single-band slices. In the last row echo 2 lies within the
// job's 3 echoes and is refused solely because of KernelFirstEchoOnly.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelRefusal,
    ::testing::Values(calc_refusal{"null_worker", 1, 1, 1, false, true, false,
                                   "cpu00 invalid pointer to worker struct!"},
                      calc_refusal{"null_data", 1, 1, 1, false, false, true, "cpu00 invalid pointer to sb raw data!"},
                      calc_refusal{"slice_0", 0, 1, 1, false, false, false, "cpu00 sb slice index 0 out of range!"},
                      calc_refusal{"slice_5", 5, 1, 1, false, false, false, "cpu00 sb slice index 5 out of range!"},
                      calc_refusal{"echo_0", 1, 0, 1, false, false, false, "cpu00 echo index 0 out of range!"},
                      calc_refusal{"echo_2", 1, 2, 1, false, false, false, "cpu00 echo index 2 out of range!"},
                      calc_refusal{"first_echo_only", 1, 2, 3, true, false, false,
                                   "cpu00 echo index 2 out of range (KernelFirstEchoOnly specified)!"}),
    [](const ::testing::TestParamInfo<calc_refusal>& i) { return std::string(i.param.name); });

// Three events that have nothing to calculate yet, or nothing any more. They answer true, not
// false: none of them is a failure of the job.
TEST_F(Driver, KernelEventsThatEndWithoutWork) {
  job_spec s;
  s.nMBSlices = 4;
  open(s);
  // Slice 6 belongs to group 2, whose bands are slices 2 and 6.
  upload_sb(m, w, 1, 6, job.refs.at({1, 6}), spec.echo_line(), false);
  // With 4 multiband slices the bands lie 4 apart, so slice 6 is the second band of group 2 and
  // slice 2 is the one missing. The status stays empty, which leaves the group free for a later
  // event to claim.
  EXPECT_TRUE(calc(6, 1));
  EXPECT_TRUE(log_capture::instance().contains(
      "cpu00 missing band #1/2 for mb/sb slice 2/6 echo 1; not starting kernel calc yet"));
  EXPECT_EQ(status_empty, kernel_status(2));

  // The last slice is in range; a claimed group is left to its claimer.
  store_refs(4);
  // Plays the part of another thread that has claimed group 4. Slice 8 = 4 + 4 is its second band
  // and the highest valid index.
  ASSERT_EQ(status_processing, m.set_status_CalculatingGRAPPAKernel(w, 1, 4, status_processing, false));
  EXPECT_TRUE(calc(8, 1));
  EXPECT_TRUE(log_capture::instance().contains(
      "cpu00 mb/sb slice 4/8 echo 1: kernel calc already started (e.g. in another thread)"));
  EXPECT_EQ(status_processing, kernel_status(4));

  // A job that is no longer active: the presence check finds nothing.
  store_refs(1);
  m.set_error(w, 1);
  // Both references were stored just before, yet band 1 is reported missing, because the lookup
  // goes through the inactive job. The test brings its own buffer so that the driver gets past its
  // null check.
  EXPECT_TRUE(mb_grappa_calc(w, m, boost::make_shared<nyx_data<float2>>("data"), 1, 1, 16, 0, 0, nullptr));
  EXPECT_TRUE(log_capture::instance().contains(
      "cpu00 missing band #1/2 for mb/sb slice 1/1 echo 1; not starting kernel calc yet"));
}

// The job stops being active at a chosen point inside the driver.
struct vanishing_case {
  const char* name;
  int place;
  // Compared with the whole message, so it must match the driver's log line exactly.
  const char* at;  // the line after which the job fails
  const char* message;
  bool band1_placed;  // band 1 copied to the place before the job failed
};
void PrintTo(const vanishing_case& c, std::ostream* os) { *os << c.name; }

class KernelJobVanishes : public Driver, public ::testing::WithParamInterface<vanishing_case> {};

// The hook runs synchronously on the driver's own log call, so the driver carries on from that
// very line with a failed job. Each row thereby reaches a different later lookup or status change.
TEST_P(KernelJobVanishes, FailsWithoutTouchingTheBuffers) {
  const vanishing_case& c = GetParam();
  if (c.place > 0) NYX_NEED_GPUS(size_t(c.place));
  // The binding counts devices from 0 and places count from 1: place 1 is device 0, logged as
  // gpu0. The host row binds nothing and passes a null handle.
  std::unique_ptr<gpu_binding> gpu(c.place > 0 ? new gpu_binding(c.place - 1) : nullptr);
  open(job_spec());
  store_refs(1);
  // Fetched while the job is still active; the pointer lets the test inspect band 1 after lookups
  // through the job have stopped working.
  boost::shared_ptr<nyx_data<float2>> band1 = m.get_ptr_SBRawData(w, 1, 3);
  bool fired = false;
  {
    // Lives in its own block so that it is removed before the checks below. The flag makes it act
    // once and later proves that the awaited line was logged at all.
    log_hook hook([&](const std::string& msg) {
      if (!fired && msg == c.at) {
        fired = true;
        // Inside the logger's lock: no job-manager lock may be taken here,
        // and only this thread touches the job.
        w->job->status = 1;
      }
    });
    EXPECT_TRUE(!calc(1, 1, c.place, gpu ? gpu->handle() : nullptr));
  }
  EXPECT_TRUE(fired);
  EXPECT_TRUE(log_capture::instance().contains(c.message)) << log_capture::instance().dump();
  EXPECT_EQ(0u, log_capture::instance().count_containing("GRAPPA_MB2aa_calcWeights()"));
  if (c.place > 0) {
    // When the job fails at band 0's copy line, band 1 is not fetched and stays off the device.
    // When it fails at band 1's copy line, the driver already holds that buffer and the copy still
    // takes place.
    EXPECT_EQ(!c.band1_placed, band1->isEmpty(c.place));
  }
}

// The three rows stop the driver at claiming the group, at fetching the second band and at getting
// the kernel's result buffer. These lines number bands from 0, and "local device 1" is the place,
// not the device number.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelJobVanishes,
    ::testing::Values(
        vanishing_case{"before_claim", 0, "cpu00 starting kernel calc for mb/sb slice 1/1 echo 1",
                       "cpu00 mb/sb slice 1/1 echo 1: failed to set status (processing)!", false},
        vanishing_case{"before_second_fetch", 1, "gpu0/thr0 copying SB raw data for band 0 echo 1 to local device 1",
                       "gpu0/thr0 SB raw data of band 1 echo 1 gone: job no longer active!", false},
        vanishing_case{"before_kernel_buffers", 1, "gpu0/thr0 copying SB raw data for band 1 echo 1 to local device 1",
                       "gpu0/thr0 GRAPPA_MB2aa_calcWeights failed to set pointer to kernel result for mb/sb slice 1/1 "
                       "echo 1!",
                       true}),
    [](const ::testing::TestParamInfo<vanishing_case>& i) { return std::string(i.param.name); });

// Where the finished kernel lies, by precision mode and place.
struct precision_case {
  const char* name;
  int place;
  int precision;
  int reg;
  // Names the place and the solver, so a match shows that the row's algorithm ran where it was
  // asked to.
  const char* timing;  // start of the timing line
};
void PrintTo(const precision_case& c, std::ostream* os) { *os << c.name; }

class KernelPrecision : public Driver, public ::testing::WithParamInterface<precision_case> {};

// Checks that the kernel lands in one precision's slot, at the place that calculated it, and that
// the other slot holds nothing. In mode 1 this means the double-precision result does not remain
// in the job's double slot.
TEST_P(KernelPrecision, KernelLiesInTheSlotOfItsMode) {
  const precision_case& c = GetParam();
  if (c.place > 0) NYX_NEED_GPUS(size_t(c.place));
  std::unique_ptr<gpu_binding> gpu(c.place > 0 ? new gpu_binding(c.place - 1) : nullptr);
  job_spec s;
  s.DoublePrecisionKernelCalc = c.precision;
  s.RegularizationAlgo = c.reg;
  open(s);
  store_refs(1);
  // Slice 3 is the second band of group 1; the event of either band yields the kernel of the whole
  // group.
  ASSERT_TRUE(calc(3, 1, c.place, gpu ? gpu->handle() : nullptr)) << log_capture::instance().dump();
  EXPECT_EQ(status_finished, kernel_status(1));
  auto sp = m.get_ptr_GRAPPAKernel(w, 1, 1);
  auto dp = m.get_ptr_GRAPPAKernel(w, 1, 1, true);
  // 2 * 4 * 9 * 4 = 288 elements in either precision; the factor 9 is KernelSize 3 squared.
  const size_t n = size_t(2 * 4 * 9 * 4);
  if (c.precision == 2) {
    EXPECT_EQ(n, dp->size(c.place));
    EXPECT_TRUE(sp->isEmpty(-1));
  } else {
    EXPECT_EQ(n, sp->size(c.place));
    EXPECT_TRUE(dp->isEmpty(-1));
    if (c.place > 0) {
      EXPECT_TRUE(sp->isEmpty(0));  // converted on the device
    }
  }
  EXPECT_EQ(1u, log_capture::instance().count_containing(c.timing)) << log_capture::instance().dump();
}

INSTANTIATE_TEST_SUITE_P(Table, KernelPrecision,
                         ::testing::Values(precision_case{"sp_cpu", 0, 0, 1, "cpu00 inv MBslice   1 eco  1: init="},
                                           precision_case{"dp_to_sp_cpu", 0, 1, 0, "cpu00 SVD MBslice   1 eco  1: "},
                                           precision_case{"dp_to_sp_gpu", 1, 1, 7,
                                                          "gpu0/thr0 gesv MBslice   1 eco  1: "},
                                           precision_case{"dp_gpu", 1, 2, 1, "gpu0/thr0 inv MBslice   1 eco  1: "}),
                         [](const ::testing::TestParamInfo<precision_case>& i) { return std::string(i.param.name); });

struct unwrap_refusal {
  const char* name;
  size_t mb;
  size_t echo;
  bool null_worker;
  bool null_data;
  const char* message;
};
void PrintTo(const unwrap_refusal& c, std::ostream* os) { *os << c.name; }

class UnwrapRefusal : public Driver, public ::testing::WithParamInterface<unwrap_refusal> {};

// The image slot must still read data ready: a refused call claims nothing.
TEST_P(UnwrapRefusal, FailsWithItsMessage) {
  const unwrap_refusal& c = GetParam();
  open(job_spec());
  auto d = store_mb(1);
  tribool r = mb_unwrap(c.null_worker ? worker_ptr() : w, m, c.null_data ? nullptr : d, c.mb, c.echo, 1, 16, 0,
                        nyx_clock::steady_now(), 0, nullptr);
  EXPECT_TRUE(same(false, r));
  EXPECT_EQ(1u, log_capture::instance().count(c.message)) << log_capture::instance().dump();
  EXPECT_EQ(status_data_ready, image_status(1));
}

// The limit here is the number of multiband slices, 2, so slice 3 is refused although it is a
// valid single-band slice for the kernel driver.
INSTANTIATE_TEST_SUITE_P(
    Table, UnwrapRefusal,
    ::testing::Values(unwrap_refusal{"null_worker", 1, 1, true, false, "cpu00 invalid pointer to worker struct!"},
                      unwrap_refusal{"null_data", 1, 1, false, true, "cpu00 invalid pointer to mb raw data!"},
                      unwrap_refusal{"slice_0", 0, 1, false, false, "cpu00 mb slice index 0 out of range!"},
                      unwrap_refusal{"slice_3", 3, 1, false, false, "cpu00 mb slice index 3 out of range!"},
                      unwrap_refusal{"echo_0", 1, 0, false, false, "cpu00 echo index 0 out of range!"},
                      unwrap_refusal{"echo_2", 1, 2, false, false, "cpu00 echo index 2 out of range!"}),
    [](const ::testing::TestParamInfo<unwrap_refusal>& i) { return std::string(i.param.name); });

// Indeterminate means "not yet": the kernel is missing but the limit has not passed. The image
// slots stay unclaimed, so the same call can be repeated with the same buffer.
TEST_F(Driver, UnwrapWaitsForItsKernelWithinTheLimit) {
  open(job_spec());
  auto d = store_mb(1);
  const size_t before = log_capture::instance().of_category("mb_unwrap()").size();
  EXPECT_TRUE(indeterminate(unwrap(1, 1, d)));
  EXPECT_EQ(before, log_capture::instance().of_category("mb_unwrap()").size());  // silent
  EXPECT_EQ(status_data_ready, image_status(1));

  // More than 60 s since the upload fails; the ages leave 100 ms for the call.
  using boost::posix_time::millisec;
  using boost::posix_time::seconds;
  struct limit_case {
    std::chrono::milliseconds age;
    bool waits;
  };
  // The first row has waited 59.9 s and goes on waiting, the second 60.1 s and fails. The timeout
  // line is therefore expected once.
  for (const limit_case& lc :
       {limit_case{std::chrono::milliseconds(59900), true}, limit_case{std::chrono::milliseconds(60100), false}}) {
    const tribool r = unwrap(1, 1, d, 0, nullptr, nyx_clock::steady_now() - lc.age);
    EXPECT_TRUE(lc.waits ? bool(indeterminate(r)) : same(false, r)) << lc.age.count() << " ms";
  }
  EXPECT_EQ(1u, log_capture::instance().count(
                    "cpu00 timeout waiting for GRAPPA kernel calculation for MBslice 1 rep 1 echo 1!"));

  // The same through the clock's test offset.
  const nyx_clock::steady_point created = nyx_clock::steady_now();
  // The offsets add up: 59.9 s is within the limit, and the further 0.2 s makes 60.1 s.
  nyx_clock::advance_for_tests(seconds(59) + millisec(900));
  EXPECT_TRUE(indeterminate(unwrap(1, 1, d, 0, nullptr, created)));
  nyx_clock::advance_for_tests(millisec(200));
  EXPECT_TRUE(same(false, unwrap(1, 1, d, 0, nullptr, created)));
  EXPECT_EQ(status_data_ready, image_status(1));

  // A step of the wall clock is no time waited.
  const nyx_clock::steady_point fresh = nyx_clock::steady_now();
  nyx_clock::step_wall_clock_for_tests(boost::posix_time::hours(1));
  EXPECT_TRUE(indeterminate(unwrap(1, 1, d, 0, nullptr, fresh)));

  // A job that is no longer active never gets its kernel: done at once.
  m.set_error(w, 1);
  // This creation time is already over the limit, yet the answer is true: the check for an
  // inactive job comes before the one for the timeout.
  EXPECT_TRUE(same(true, unwrap(1, 1, d, 0, nullptr, created)));
  EXPECT_TRUE(
      log_capture::instance().contains("cpu00 job no longer active: dropping unaliasing of MBslice 1 rep 1 echo 1"));
}

// Neither multiband slice gets a kernel here, only the status of one. The two messages show the
// order of the steps: the bands' image slots are claimed first, then the kernel is looked up.
TEST_F(Driver, UnwrapRefusalsAfterTheKernelWait) {
  open(job_spec());
  auto d = store_mb(1);
  // Finished status without a kernel.
  ASSERT_EQ(status_processing, m.set_status_CalculatingGRAPPAKernel(w, 1, 1, status_processing, false));
  ASSERT_EQ(status_finished, m.set_status_CalculatingGRAPPAKernel(w, 1, 1, status_finished, false));
  EXPECT_TRUE(same(false, unwrap(1, 1, d)));
  EXPECT_TRUE(
      log_capture::instance().contains("cpu00 grappa kernel has not been calculated for MBslice 1 rep 1 echo 1!"));
  // Both bands, slices 1 and 3, were claimed before the missing kernel was noticed, and the
  // failure leaves them so.
  EXPECT_EQ(status_processing, image_status(1));
  EXPECT_EQ(status_processing, image_status(3));

  // Band 1's slot already finished: band 0 is left claimed.
  auto d2 = store_mb(2);
  ASSERT_EQ(status_processing, m.set_status_CalculatingGRAPPAKernel(w, 1, 2, status_processing, false));
  ASSERT_EQ(status_finished, m.set_status_CalculatingGRAPPAKernel(w, 1, 2, status_finished, false));
  // Slice 4 = 2 + 2 is the second band of multiband slice 2. The driver claims slice 2 first and
  // then fails on this one.
  ASSERT_EQ(status_finished, m.set_status_MBUnwrapping(w, 4, 1, 1, status_finished));
  EXPECT_TRUE(same(false, unwrap(2, 1, d2)));
  EXPECT_TRUE(log_capture::instance().contains(
      "cpu00 MBslice 2 / SBslice 4 rep 1 echo 1 missing raw data or already processed!"));
  EXPECT_EQ(status_processing, image_status(2));
}

struct unwrap_gpu_case {
  const char* name;
  bool data_on_device;  // before the call
  const char* fail_at;  // the job fails after this line (null: never)
  const char* message;
};
void PrintTo(const unwrap_gpu_case& c, std::ostream* os) { *os << c.name; }

class UnwrapOnDevice : public Driver, public ::testing::WithParamInterface<unwrap_gpu_case> {};

TEST_P(UnwrapOnDevice, RefusesWithItsMessage) {
  const unwrap_gpu_case& c = GetParam();
  NYX_NEED_GPUS(1);
  gpu_binding gpu(0);
  open(job_spec());
  store_refs(1);
  // Calculated on the host on purpose: the device call then has to copy the kernel, and that
  // copy's log line is where the second row fails the job.
  ASSERT_TRUE(calc(1, 1));  // kernel on the host
  auto d = store_mb(1);
  if (c.data_on_device) d->copy_to(1);
  bool fired = false;
  {
    log_hook hook([&](const std::string& msg) {
      // The null test must come first, since comparing a std::string with a null pointer is
      // undefined.
      if (c.fail_at && !fired && msg == c.fail_at) {
        fired = true;
        // Inside the logger's lock: no job-manager lock may be taken here,
        // and only this thread touches the job.
        w->job->status = 1;
      }
    });
    EXPECT_TRUE(same(false, unwrap(1, 1, d, 1, gpu.handle())));
  }
  EXPECT_TRUE(log_capture::instance().contains(c.message)) << log_capture::instance().dump();
  // The host copy is still there after the failure; releasing it belongs to a successful
  // unaliasing.
  EXPECT_FALSE(d->isEmpty(0));  // not released on a failure
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwrapOnDevice,
    ::testing::Values(unwrap_gpu_case{"data_already_on_device", true, nullptr,
                                      "gpu0/thr0 MB raw data already exists on gpu device --> should never happen"},
                      unwrap_gpu_case{
                          "job_gone_before_outputs", false, "gpu0/thr0 copying float kernel to local device",
                          "gpu0/thr0 GRAPPA_MB2aa_resolve failed to get pointer to save result for MBslice 1 "
                          "rep 1 echo 1 band 0!"}),
    [](const ::testing::TestParamInfo<unwrap_gpu_case>& i) { return std::string(i.param.name); });

// The same kernel serves two repetitions at two places, the first on the host and the second on
// the device. Each image stays at the place that calculated it, and the multiband buffer is
// emptied everywhere.
TEST_F(Driver, UnwrapFinishesEveryBandAndReleasesTheMultibandData) {
  NYX_NEED_GPUS(1);
  gpu_binding gpu(0);
  open(job_spec());
  store_refs(1);
  ASSERT_TRUE(calc(1, 1, 1, gpu.handle()));  // kernel on device 0
  auto d = store_mb(1);
  // A host thread brings the device kernel home; a device thread reuses its copy.
  ASSERT_TRUE(same(true, unwrap(1, 1, d, 0)));
  // Only the kernel has to travel: it was calculated on the device, while the uploaded multiband
  // data already lies on the host.
  EXPECT_TRUE(log_capture::instance().contains("cpu00 copying float kernel to local device"));
  EXPECT_FALSE(log_capture::instance().contains("cpu00 copying MB raw data to local device"));
  EXPECT_EQ(1u, log_capture::instance().count_containing("cpu00 timing: MBslice   1 rep    1 eco  1: init="));
  for (size_t sb : {1u, 3u}) {
    EXPECT_EQ(status_finished, image_status(sb));
    EXPECT_FALSE(m.get_ptr_MBUnwrappedImg(w, int64_t(sb), 1, 1)->isEmpty(0));
  }
  EXPECT_TRUE(d->isEmpty(-1));

  // Stored as repetition 2 but filled with repetition 1's samples, the only ones generated. The
  // driver is then called directly because unwrap() is fixed to repetition 1.
  auto d2 = upload_mb(m, w, 1, 1, 2, job.mb.at({1, 1, 1}), spec.echo_line(), false);
  ASSERT_TRUE(same(true, mb_unwrap(w, m, d2, 1, 1, 2, spec.echo_line(), 0, nyx_clock::steady_now(), 1, gpu.handle())));
  EXPECT_TRUE(log_capture::instance().contains("gpu0/thr0 copying MB raw data to local device"));
  // Bringing the kernel to the host for the first call did not remove the device's copy, so no
  // second transfer is needed.
  EXPECT_TRUE(log_capture::instance().contains("gpu0/thr0 kernel already exists on local device"));
  for (size_t sb : {1u, 3u}) {
    EXPECT_EQ(status_finished, m.get_status_MBUnwrapping(w, int64_t(sb), 1, 2));
    EXPECT_FALSE(m.get_ptr_MBUnwrappedImg(w, int64_t(sb), 1, 2)->isEmpty(1));
  }
  EXPECT_TRUE(d2->isEmpty(-1));
}

}  // namespace
