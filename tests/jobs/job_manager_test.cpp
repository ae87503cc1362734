// Job records: worker lookup, slot lookups and their refusals, status
// transitions, releases, error marking.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "jobs/job_manager.h"
#include "support/test_job.h"

using nyx_test::start_job;
using nyx_test::test_job;

namespace {

// Exercises the records a job_manager keeps for a job: the worker handle, the job behind it and
// the tables of data slots. SetUp starts one ordinary job and keeps its worker in w, which the
// tests pass to the lookups, status changes, releases and puts. Callers count slices, echoes and
// repetitions from 1, and an index or job that is not accepted is answered with an empty pointer
// or 0. Slots come into being on first use, which the tests follow through built_slots(). A failed
// job refuses lookups and puts but still lets its buffers be released.
class JobRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    id = start_job(m, test_job());
    ASSERT_EQ(id, 1u);
    w = m.get_worker_info(id);
    ASSERT_TRUE(w);
  }
  job_info& job() { return *w->job; }

  job_manager m;
  size_t id = 0;
  job_manager::worker_ptr w;
};

// Ids count up from 1, so 0 and the first unused id, here 3, both give an empty pointer.
TEST_F(JobRecords, WorkerLookupByIdAndStamp) {
  const size_t id2 = start_job(m, nyx_test::with_id(test_job(), "job-B"));
  EXPECT_EQ(id2, 2u);
  EXPECT_FALSE(m.get_worker_info(0));
  EXPECT_EQ(m.get_worker_info(2)->worker_id, 2u);
  EXPECT_FALSE(m.get_worker_info(3));

  // A lookup stamps the worker and its job, unless asked not to.
  job_manager::worker_ptr w2 = m.get_worker_info(2, true);
  const auto seen = w2->time_last_seen;
  const auto activity = w2->job->time_last_activity;
  m.get_worker_info(2, true);
  EXPECT_EQ(w2->time_last_seen, seen);
  // Stamps have microsecond resolution: make the next one strictly later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  m.get_worker_info(2);
  EXPECT_GT(w2->time_last_seen, seen);
  // Equality holds because one clock reading serves both stamps.
  EXPECT_EQ(w2->job->time_last_activity, w2->time_last_seen);
  EXPECT_GT(w2->job->time_last_activity, activity);
}

TEST_F(JobRecords, SlotsHaveBuffersOfTheirOwn) {
  // Ordinary job: 64 single-band slices, 8 multiband slices, one echo.
  std::set<nyx_data<float2>*> seen;
  // Addresses can be compared because the job's slots keep their buffers alive, so none is freed
  // and handed out again during the test.
  for (int s = 1; s <= 64; ++s) seen.insert(m.get_ptr_SBRawData(w, 1, s).get());
  for (int s = 1; s <= 8; ++s) seen.insert(m.get_ptr_MBRawData(w, s, 1, 1).get());
  for (int s = 1; s <= 8; ++s) seen.insert(m.get_ptr_MBRawData(w, s, 1, 4096).get());
  for (int s = 1; s <= 64; ++s) seen.insert(m.get_ptr_MBUnwrappedImg(w, s, 1, 2).get());
  for (int s = 1; s <= 64; ++s) seen.insert(m.get_ptr_GRAPPAKernel(w, 1, s).get());
  // A refused lookup would have added a null pointer. With it removed, a refusal makes the count
  // fall short of 208.
  seen.erase(nullptr);
  EXPECT_EQ(seen.size(), 64u + 8 + 8 + 64 + 64);
  EXPECT_EQ(m.get_ptr_SBRawData(w, 1, 5), m.get_ptr_SBRawData(w, 1, 5));
  EXPECT_EQ(m.get_ptr_MBRawData(w, 3, 1, 4096), m.get_ptr_MBRawData(w, 3, 1, 4096));
  EXPECT_EQ(m.get_ptr_SBRawData(w, 1, 5)->name(), "data");
  EXPECT_TRUE(m.get_ptr_GRAPPAKernel(w, 1, 64, true));
}

TEST_F(JobRecords, SlotsAreBuiltOnFirstUseAMultibandSliceAtATime) {
  EXPECT_EQ(job().mb_raw.built_slots(), 0u);
  EXPECT_EQ(job().unwrapped_img.built_slots(), 0u);
  // Status polls and releases of untouched slots build nothing.
  EXPECT_EQ(m.get_status_MBUnwrapping(w, 64, 1, 4096), status_empty);
  m.free_MBUnwrappedImg(w, 1, 1, 7);
  m.free_MBRawData(w, 1, 1, 7);
  EXPECT_EQ(job().unwrapped_img.built_slots(), 0u);
  EXPECT_EQ(job().mb_raw.built_slots(), 0u);

  // Single-band slice 3 is band 0 of multiband slice 3: the images of its
  // eight bands (3, 11, ..., 59) are built together, nothing else.
  EXPECT_EQ(m.set_status_MBUnwrapping(w, 3, 1, 9, status_data_ready), status_data_ready);
  EXPECT_EQ(job().unwrapped_img.built_slots(), 8u);
  EXPECT_EQ(m.get_status_MBUnwrapping(w, 3, 1, 9), status_data_ready);
  // Slice 4 belongs to another multiband slice and was not built; a slot not yet built reads as
  // empty, like a built one without data.
  EXPECT_EQ(m.get_status_MBUnwrapping(w, 4, 1, 9), status_empty);
  EXPECT_EQ(m.set_status_MBUnwrapping(w, 59, 1, 9, status_data_ready), status_data_ready);
  // 59 = 3 + 7 * 8 is band 7 of the same multiband slice, so its slot already exists and the count
  // stays at 8.
  EXPECT_EQ(job().unwrapped_img.built_slots(), 8u);
  EXPECT_EQ(m.get_status_MBUnwrapping(w, 59, 1, 9), status_data_ready);
  // Slice 51 was built along with slice 3, but being built does not change its status.
  EXPECT_EQ(m.get_status_MBUnwrapping(w, 51, 1, 9), status_empty);
  m.get_ptr_MBRawData(w, 1, 1, 9);
  // Multiband raw data has one slot per multiband slice, hence 1 here and not 8.
  EXPECT_EQ(job().mb_raw.built_slots(), 1u);
}

// The slot count per repetition is 128 * 16 = 2048 raw slots plus 32 times as many images, 65536.
// The test shows that an upload pays for one multiband slice of these, 1 + 32 slots, and not for
// the whole repetition.
TEST(JobSlots, LargestShapeCostsOneMultibandSliceOfSlotsPerUpload) {
  // 32 bands, 128 multiband slices, 16 echoes: a repetition has 67584 slots.
  job_manager m;
  test_job p;
  p.nBands = 32;
  p.nMBSlices = 128;
  p.nEchoes = 16;
  p.nCols = p.nLines = 16;
  p.nChannels = 1;
  job_manager::worker_ptr w = m.get_worker_info(start_job(m, p));
  ASSERT_TRUE(w);
  const job_info& job = *w->job;
  // Order of the counts: references, single-precision kernels, double-precision kernels, multiband
  // raw data, unwrapped images.
  auto built = [&] {
    return std::vector<size_t>{job.sb_raw.built_slots(), job.grappa_kernel.built_slots(),
                               job.grappa_kernel_dp.built_slots(), job.mb_raw.built_slots(),
                               job.unwrapped_img.built_slots()};
  };
  EXPECT_EQ(built(), std::vector<size_t>(5, 0));
  // A reference builds its group's references; a kernel status read builds
  // nothing, a kernel lookup its stretch of the row.
  ASSERT_TRUE(m.get_ptr_SBRawData(w, 16, 77 + 128 * 31));
  EXPECT_EQ(m.get_status_CalculatingGRAPPAKernel(w, 16, 77, false), status_empty);
  ASSERT_TRUE(m.get_ptr_GRAPPAKernel(w, 16, 77, true));
  // The status read was for single precision and left that table at 0; the lookup was for double
  // precision and built 32 kernels.
  EXPECT_EQ(built(), (std::vector<size_t>{32, 0, 32, 0, 0}));
  for (int rep = 1; rep <= 3; ++rep) {
    ASSERT_TRUE(m.get_ptr_MBRawData(w, 77, 16, rep));
    for (int b = 0; b < 32; ++b)
      ASSERT_EQ(m.set_status_MBUnwrapping(w, 77 + 128 * b, 16, rep, status_data_ready), status_data_ready);
    EXPECT_EQ(job.mb_raw.built_slots(), size_t(rep));
    // The first of the 32 status changes builds the images of the group and the other 31 find them
    // there, so three repetitions make 96.
    EXPECT_EQ(job.unwrapped_img.built_slots(), size_t(32 * rep));
  }
}

TEST_F(JobRecords, UnwrapStatusTransitions) {
  struct step {
    int ask, answer, after;
  };
  // The steps run on one slot, so each starts from the state the previous one left. The answer is
  // the new status, or 0 for a refusal that leaves the slot unchanged. A second request for 4 gets
  // 0, so two callers cannot both take the same slice. Asking for 3 makes it available again,
  // while 4 after 5 is refused.
  const step steps[] = {
      {3, 3, 3}, {4, 4, 4}, {4, 0, 4}, {3, 3, 3}, {5, 5, 5}, {5, 0, 5}, {4, 0, 5}, {7, 7, 7},
  };
  for (const step& s : steps) {
    EXPECT_EQ(m.set_status_MBUnwrapping(w, 10, 1, 2, s.ask), s.answer) << "ask " << s.ask;
    EXPECT_EQ(m.get_status_MBUnwrapping(w, 10, 1, 2), s.after) << "ask " << s.ask;
  }
  // 5 straight from the empty state.
  EXPECT_EQ(m.set_status_MBUnwrapping(w, 11, 1, 2, 5), 5);

  // Stamps: time_start on entering 4, time_end on entering 5.
  m.set_status_MBUnwrapping(w, 12, 1, 2, 3);
  boost::posix_time::ptime end;
  m.get_ptr_MBUnwrappedImg(w, 12, 1, 2, &end);
  EXPECT_TRUE(end.is_not_a_date_time());
  m.set_status_MBUnwrapping(w, 12, 1, 2, 4);
  m.set_status_MBUnwrapping(w, 12, 1, 2, 5);
  m.get_ptr_MBUnwrappedImg(w, 12, 1, 2, &end);
  // find() takes repetition, echo, multiband slice and band, all counted from 0. For slice 12 of 8
  // multiband slices, 11 % 8 = 3 and 11 / 8 = 1.
  const auto& slot = *job().unwrapped_img.find(1, 0, 3, 1);  // slice 12: band 1 of multiband slice 4
  EXPECT_FALSE(slot.time_start.is_not_a_date_time());
  EXPECT_EQ(end, slot.time_end);
  // Not strictly less, since both stamps may fall into the same microsecond.
  EXPECT_LE(slot.time_start, slot.time_end);
}

TEST_F(JobRecords, KernelStatusTransitions) {
  struct step {
    int ask, answer, after;
  };
  // Kernels follow other rules than images: 5 is refused from the empty state 2 and has to come
  // after 4. A repeated request for 4 gets 1, during the calculation as well as after it, which
  // callers can tell from the refusal 0. Setting 2 empties the slot's status again.
  const step steps[] = {{5, 0, 2}, {4, 4, 4}, {4, 1, 4}, {5, 5, 5}, {4, 1, 5}, {5, 0, 5}, {2, 2, 2}};
  for (bool dp : {false, true}) {
    for (const step& s : steps) {
      EXPECT_EQ(m.set_status_CalculatingGRAPPAKernel(w, 1, 3, s.ask, dp), s.answer) << "dp " << dp << " ask " << s.ask;
      EXPECT_EQ(m.get_status_CalculatingGRAPPAKernel(w, 1, 3, dp), s.after) << "dp " << dp << " ask " << s.ask;
    }
  }
  // The two precisions are separate slots.
  EXPECT_EQ(m.set_status_CalculatingGRAPPAKernel(w, 1, 4, 4, true), 4);
  EXPECT_EQ(m.get_status_CalculatingGRAPPAKernel(w, 1, 4, false), 2);
  m.set_status_CalculatingGRAPPAKernel(w, 1, 4, 5, true);
  boost::posix_time::ptime end;
  m.get_ptr_GRAPPAKernel(w, 1, 4, true, &end);
  EXPECT_FALSE(end.is_not_a_date_time());
  // end still holds the double-precision stamp, and this overload has to replace it with the unset
  // stamp of the single-precision slot. If the pointer were taken for the precision flag, end
  // would keep its old value and the next check would fail.
  m.get_ptr_GRAPPAKernel(w, 1, 4, &end);
  EXPECT_TRUE(end.is_not_a_date_time());
}

// The repetition-indexed lookups and status operations of one case; true
// when all refused and the time_end out-argument was left alone.
bool rep_ops_refused(job_manager& m, const job_manager::worker_ptr& w, int64_t echo, int64_t sb, int64_t mb,
                     int64_t rep) {
  // A real date is used as the start value so that a write of not-a-date-time would be noticed as
  // well.
  boost::posix_time::ptime t(boost::posix_time::min_date_time);
  const boost::posix_time::ptime before = t;
  // The status 0 means that there is no such slot, unlike status_empty for a slot without data.
  // Asking for 3 is a fair probe because an existing empty slot would accept it.
  return !m.get_ptr_MBRawData(w, mb, echo, rep) && !m.get_ptr_MBUnwrappedImg(w, sb, echo, rep, &t) &&
         m.get_status_MBUnwrapping(w, sb, echo, rep) == 0 && m.set_status_MBUnwrapping(w, sb, echo, rep, 3) == 0 &&
         t == before;
}

// The echo-indexed ones (single-band raw data, both kernels).
bool echo_ops_refused(job_manager& m, const job_manager::worker_ptr& w, int64_t echo, int64_t sb, int64_t kernel) {
  boost::posix_time::ptime t(boost::posix_time::min_date_time);
  const boost::posix_time::ptime before = t;
  // The request for 4 would succeed on an empty kernel slot, so an answer of 0 comes from the
  // refusal and not from the slot's state.
  return !m.get_ptr_SBRawData(w, echo, sb) && !m.get_ptr_GRAPPAKernel(w, echo, kernel, &t) &&
         !m.get_ptr_GRAPPAKernel(w, echo, kernel, true, &t) &&
         m.set_status_CalculatingGRAPPAKernel(w, echo, kernel, 4, false) == 0 &&
         m.set_status_CalculatingGRAPPAKernel(w, echo, kernel, 4, true) == 0 &&
         m.get_status_CalculatingGRAPPAKernel(w, echo, kernel, false) == 0 &&
         m.get_status_CalculatingGRAPPAKernel(w, echo, kernel, true) == 0 && t == before;
}

// sb goes to both groups of calls, mb to the repetition-indexed ones and kernel to the
// echo-indexed ones.
bool all_refused(job_manager& m, const job_manager::worker_ptr& w, int64_t echo, int64_t sb, int64_t mb, int64_t kernel,
                 int64_t rep) {
  return rep_ops_refused(m, w, echo, sb, mb, rep) && echo_ops_refused(m, w, echo, sb, kernel);
}

TEST_F(JobRecords, OutOfShapeIndicesFindNoSlot) {
  struct indices {
    const char* what;
    // References and kernels have no repetition index. With the other indices in range they would
    // be found, so the echo-indexed check is skipped for these cases.
    bool rep_only;  // only the repetition is out of shape
    int64_t echo, sb, mb, kernel, rep;
  };
  // nEchoes 1, nSB 64, nMBSlices 8; kernel rows are nSB wide.
  const indices cases[] = {
      {"echo nEchoes+1", false, 2, 1, 1, 1, 1},
      {"echo 0", false, 0, 1, 1, 1, 1},
      {"slice 0", false, 1, 0, 0, 0, 1},
      {"slice beyond", false, 1, 65, 9, 65, 1},
      {"negative", false, -1, -3, -3, -3, -1},
      {"extremes", false, INT64_MAX, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MIN},
      {"rep 4097", true, 1, 1, 1, 1, 4097},
      {"rep 0", true, 1, 1, 1, 1, 0},
      {"rep min", true, 1, 1, 1, 1, INT64_MIN},
  };
  for (const indices& c : cases) {
    EXPECT_TRUE(rep_ops_refused(m, w, c.echo, c.sb, c.mb, c.rep)) << c.what;
    if (!c.rep_only) {
      EXPECT_TRUE(echo_ops_refused(m, w, c.echo, c.sb, c.kernel)) << c.what;
    }
  }
  EXPECT_EQ(job().unwrapped_img.built_slots(), 0u);
  EXPECT_EQ(job().mb_raw.built_slots(), 0u);
  // The edges themselves exist.
  EXPECT_TRUE(m.get_ptr_MBRawData(w, 8, 1, 4096));
  EXPECT_TRUE(m.get_ptr_MBUnwrappedImg(w, 64, 1, 4096));
  EXPECT_TRUE(m.get_ptr_SBRawData(w, 1, 64));
  EXPECT_TRUE(m.get_ptr_GRAPPAKernel(w, 1, 64));
  EXPECT_TRUE(m.get_ptr_GRAPPAKernel(w, 1, 64, true));
}

// The refusals have different grounds. A save-only job is valid, so getValidJobPtr returns it, but
// it offers no slots; an empty handle, a worker without a job and a failed job yield no valid job
// at all.
TEST_F(JobRecords, JobsThatMayNotBeTouchedRefuseEverySlot) {
  test_job p;
  p.job_id = "save-only";
  p.nBands = 33;
  p.SaveToFile = true;
  job_manager::worker_ptr saver = m.get_worker_info(start_job(m, p));
  ASSERT_TRUE(saver && saver->job->save_only);
  EXPECT_TRUE(all_refused(m, saver, 1, 1, 1, 1, 1));
  EXPECT_EQ(m.getValidJobPtr(saver), saver->job);
  m.free_SBRawData(saver, 1, 1);  // nothing to release, no failure

  EXPECT_TRUE(all_refused(m, job_manager::worker_ptr(), 1, 1, 1, 1, 1));
  job_manager::worker_ptr orphan = boost::make_shared<worker_info>();
  EXPECT_TRUE(all_refused(m, orphan, 1, 1, 1, 1, 1));
  EXPECT_FALSE(m.getValidJobPtr(orphan));

  m.set_error(w, 1);
  EXPECT_TRUE(all_refused(m, w, 1, 1, 1, 1, 1));
  EXPECT_FALSE(m.getValidJobPtr(w));
}

TEST_F(JobRecords, ReleasesEmptyTheBufferAlsoForFailedJobs) {
  // The buffers are fetched before set_error, because afterwards the lookups would return empty
  // pointers.
  boost::shared_ptr<nyx_data<float2>> img = m.get_ptr_MBUnwrappedImg(w, 5, 1, 3);
  boost::shared_ptr<nyx_data<float2>> raw = m.get_ptr_MBRawData(w, 5, 1, 3);
  boost::shared_ptr<nyx_data<float2>> sb = m.get_ptr_SBRawData(w, 1, 5);
  // Each buffer needs a size above 0 first, or the releases below would have no visible effect.
  for (auto* b : {img.get(), raw.get(), sb.get()}) ASSERT_TRUE(b->allocate(16, 0, false));
  m.set_status_MBUnwrapping(w, 5, 1, 3, 5);
  m.set_error(w, 1);
  m.free_MBUnwrappedImg(w, 5, 1, 3);
  m.free_MBRawData(w, 5, 1, 3);
  m.free_SBRawData(w, 1, 5);
  for (auto* b : {img.get(), raw.get(), sb.get()}) EXPECT_EQ(b->size(0), 0u);
  // The slot keeps its buffer object and its status.
  EXPECT_EQ(job().unwrapped_img.find(2, 0, 4, 0)->data, img);  // slice 5: band 0 of multiband slice 5
  EXPECT_EQ(job().unwrapped_img.find(2, 0, 4, 0)->status, status_finished);
}

TEST(DataSlot, CopyAndAssignGiveAFreshEmptyBuffer) {
  data_struct<float2> src;
  ASSERT_TRUE(src.data->allocate(8, 0, false));
  src.status = status_finished;
  src.time_end = boost::posix_time::microsec_clock::local_time();

  data_struct<float2> copy(src);
  data_struct<float2> assigned;
  // The target starts in a state other than empty, so the test can tell a reset by the assignment
  // from a status that was simply left alone.
  assigned.status = status_processing;
  assigned = src;
  for (const data_struct<float2>* d : {&copy, &assigned}) {
    EXPECT_NE(d->data, src.data);
    EXPECT_EQ(d->data->name(), "data");
    EXPECT_EQ(d->data->size(0), 0u);
    EXPECT_EQ(d->status, status_empty);
    EXPECT_TRUE(d->time_start.is_not_a_date_time());
    EXPECT_TRUE(d->time_end.is_not_a_date_time());
  }
  EXPECT_EQ(src.data->size(0), 8u);
  EXPECT_EQ(src.status, status_finished);
}

// The code is 0 for an active job, the value given to set_error for a failed one, and -1 without a
// worker or job. A completed job reads -1 too.
TEST_F(JobRecords, ErrorMarking) {
  EXPECT_EQ(m.get_error(job_manager::worker_ptr()), -1);
  EXPECT_EQ(m.get_error(boost::make_shared<worker_info>()), -1);
  m.set_error(job_manager::worker_ptr(), 1);  // no effect, no failure
  EXPECT_EQ(m.get_error(w), 0);
  EXPECT_EQ(m.get_n_active_jobs(), 1u);

  m.set_error(w, 1);
  EXPECT_EQ(m.get_error(w), 1);
  EXPECT_EQ(m.get_n_active_jobs(), 0u);
  // Only an active job fails: a failed one keeps its code, a completed one
  // stays completed.
  m.set_error(w, 7);
  EXPECT_EQ(m.get_error(w), 1);
  // Written directly to put the job into the completed state without going through end_job.
  job().status = -1;
  m.set_error(w, 1);
  EXPECT_EQ(m.get_error(w), -1);
}

}  // namespace

// A put answers 1 when the buffer was taken, 2 when the slot already holds data and 0 when there
// is no such slot or the job has failed. The slot takes over the very buffer object it is given,
// and a second put leaves the first buffer in place.
TEST_F(JobRecords, FilledSliceGoesIntoItsSlotWhole) {
  typedef boost::shared_ptr<nyx_data<float2>> buffer;
  auto filled = [] {
    buffer d(new nyx_data<float2>("data"));
    d->allocate(4, 0, false);
    return d;
  };
  // (slice, echo) of a reference; (slice, echo) of repetition 2's multiband slice.
  struct kind {
    const char* name;
    // The two puts take slice and echo in opposite order; these wrappers give both kinds the order
    // (slice, echo) so that one loop can test them.
    std::function<int(int64_t, int64_t, const buffer&)> put;
    std::function<buffer(int64_t, int64_t)> get;
    int64_t last_slice;
  } kinds[] = {
      {"reference", [&](int64_t s, int64_t e, const buffer& d) { return m.put_SBRawData(w, e, s, d); },
       [&](int64_t s, int64_t e) { return m.get_ptr_SBRawData(w, e, s); }, 64},
      {"multiband", [&](int64_t s, int64_t e, const buffer& d) { return m.put_MBRawData(w, s, e, 2, d); },
       [&](int64_t s, int64_t e) { return m.get_ptr_MBRawData(w, s, e, 2); }, 8},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto first = filled();
    EXPECT_EQ(k.put(5, 1, first), 1);
    EXPECT_EQ(k.get(5, 1), first);
    EXPECT_EQ(k.put(5, 1, filled()), 2);  // already holds data
    EXPECT_EQ(k.get(5, 1), first);
    EXPECT_EQ(k.put(5, 2, filled()), 0);  // no such echo
    EXPECT_EQ(k.put(0, 1, filled()), 0);
    EXPECT_EQ(k.put(k.last_slice + 1, 1, filled()), 0);
  }
  EXPECT_EQ(m.put_MBRawData(w, 1, 1, 4097, filled()), 0);
  m.set_error(w, 1);
  // Slice 6 has not been filled yet, so the 0 is due to the failed job; slice 5 already holds data
  // and would be a less clear case.
  for (const kind& k : kinds) EXPECT_EQ(k.put(6, 1, filled()), 0) << k.name;  // a failed job is not touched
}
