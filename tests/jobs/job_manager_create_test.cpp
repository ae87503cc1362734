// Creating and joining jobs: joins, range checks, save-only mode, precision
// mode, duplicates, the banner.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/nyx_mem.h"
#include "jobs/job_manager.h"
#include "support/log_capture.h"
#include "support/test_job.h"

using nyx_test::log_capture;
using nyx_test::start_job;
using nyx_test::test_job;

namespace {

// Category under which the lines of job creation are captured. The tests below filter by it, so
// other log output cannot shift their indexes.
const char* const create_cat = "job_manager::create_new_job()";

// Keeps just the ALERT messages of a category, in captured order. A new job gives two in
// create_cat, the banner and then the join line, while a join to an existing job gives one;
// callers index by that.
std::vector<std::string> alerts(const char* category) {
  std::vector<std::string> out;
  for (const auto& l : log_capture::instance().of_category(category))
    if (l.priority == log4cpp::Priority::ALERT) out.push_back(l.message);
  return out;
}

// Two starts with the same job_id and parameters must share one job. The return value of start_job
// is the worker id, counted across the manager, and 0 stands for a refusal.
TEST(CreateJob, SecondStartJobJoins) {
  job_manager m;
  EXPECT_EQ(start_job(m, test_job()), 1u);
  test_job p;
  p.process = "recon#2";
  EXPECT_EQ(start_job(m, p), 2u);
  ASSERT_EQ(m.jobs.size(), 1u);
  ASSERT_EQ(m.jobs[0]->workers.size(), 2u);
  EXPECT_EQ(m.get_worker_info(1)->worker_no, 1u);
  EXPECT_EQ(m.get_worker_info(2)->worker_no, 2u);
  EXPECT_EQ(m.get_worker_info(2)->job, m.jobs[0]);
  EXPECT_EQ(m.get_worker_info(2)->job_number, 1u);
  const auto a = alerts(create_cat);
  // Three alerts: banner and join line of the first start, then only a join line for the second.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1], "recon#1 joined as worker #1 to new job #1");
  EXPECT_EQ(a[2], "recon#2 joined as worker #2 to existing job #1");
}

// Each row opens the default job, then asks for the same job_id with one parameter changed. A
// match joins as worker 2; a mismatch is refused with 0 and leaves the existing job alone.
TEST(CreateJob, JoinComparesEveryParameterButProcessNameAndSaveToFile) {
  struct change {
    const char* what;
    std::function<void(test_job&)> apply;
    bool joins;
  };
  // The two rows about -1 show that these fields are compared after their defaults are filled in:
  // nBandsPerKernel -1 becomes nBands, here 8, and nEchoes -1 becomes 1, so both spellings match.
  const change changes[] = {
      {"process name", [](test_job& p) { p.process = "other"; }, true},
      {"SaveToFile", [](test_job& p) { p.SaveToFile = true; }, true},
      {"nBandsPerKernel -1 vs nBands", [](test_job& p) { p.nBandsPerKernel = 8; }, true},
      {"nEchoes -1 vs 1", [](test_job& p) { p.nEchoes = -1; }, true},
      {"DoublePrecisionKernelCalc", [](test_job& p) { p.DoublePrecisionKernelCalc = 1; }, false},
      {"nBands", [](test_job& p) { p.nBands = 4; }, false},
      {"nMBSlices", [](test_job& p) { p.nMBSlices = 4; }, false},
      {"nEchoes", [](test_job& p) { p.nEchoes = 2; }, false},
      {"nCols", [](test_job& p) { p.nCols = 32; }, false},
      {"nLines", [](test_job& p) { p.nLines = 32; }, false},
      {"nChannels", [](test_job& p) { p.nChannels = 4; }, false},
      {"KernelSize", [](test_job& p) { p.KernelSize = 3; }, false},
      {"PEShift", [](test_job& p) { p.PEShift = 3; }, false},
      {"ROShift", [](test_job& p) { p.ROShift = 1; }, false},
      {"nBandsPerKernel", [](test_job& p) { p.nBandsPerKernel = 4; }, false},
      {"FakeKernelCalcDelay", [](test_job& p) { p.FakeKernelCalcDelay = 5; }, false},
      {"FakeUnwrapCalcDelay", [](test_job& p) { p.FakeUnwrapCalcDelay = 5; }, false},
      {"SBShiftPEFactor", [](test_job& p) { p.SBShiftPEFactor = 2; }, false},
      {"MBShiftPEFactor", [](test_job& p) { p.MBShiftPEFactor = 2; }, false},
      {"RegularizationAlgo", [](test_job& p) { p.RegularizationAlgo = 1; }, false},
      {"host", [](test_job& p) { p.host = "127.0.0.2"; }, false},
      {"PerformRoFT", [](test_job& p) { p.PerformRoFT = true; }, false},
      {"LeakBlockKernel", [](test_job& p) { p.LeakBlockKernel = true; }, false},
      {"KernelFirstEchoOnly", [](test_job& p) { p.KernelFirstEchoOnly = true; }, false},
      {"FixKernelScaling", [](test_job& p) { p.FixKernelScaling = true; }, false},
      {"SendACKs", [](test_job& p) { p.SendACKs = true; }, false},
  };
  for (const change& c : changes) {
    // Message counts below are exact, so lines of the previous row must go. The fresh manager
    // restarts worker ids at 1 for the same reason.
    log_capture::instance().clear();
    job_manager m;
    // With equal modes on both sides, the refusal in the DoublePrecisionKernelCalc row can only
    // come from comparing the requested values, not the mode derived from them.
    m.total_gpu_threads = 1;  // -1 and 1 both give precision mode 1 here
    ASSERT_EQ(start_job(m, test_job()), 1u);
    test_job p;
    c.apply(p);
    EXPECT_EQ(start_job(m, p), c.joins ? 2u : 0u) << c.what;
    EXPECT_EQ(m.jobs.size(), 1u) << c.what;
    EXPECT_EQ(log_capture::instance().count("job_manager::create_new_job: parameters for same job_id do not match!"),
              c.joins ? 0u : 1u)
        << c.what;
  }
}

// Runs every case with and without SaveToFile. A bad parameter refuses an ordinary job, but with
// SaveToFile the job opens as save_only. A job with good parameters stays a full one even when it
// also saves.
TEST(CreateJob, RangeChecksAndSaveOnlyMode) {
  struct range_case {
    const char* what;
    std::function<void(test_job&)> apply;
    bool accepted;
  };
  // Each refused row moves one value a single step past its edge, for example nBands 33 against 32
  // or nCols 15 against 16, so a failure points to one check. nBandsPerKernel is bounded by the
  // job's own nBands, which is why 9 fails with 8 bands.
  const range_case cases[] = {
      {"ordinary", [](test_job&) {}, true},
      {"lower edges",
       [](test_job& p) {
         // All lower limits hold at once here, so nBandsPerKernel has to drop to 1 together with
         // nBands.
         p.nBands = 1, p.nMBSlices = 1, p.nEchoes = 1, p.nCols = 16, p.nLines = 16, p.nChannels = 1, p.KernelSize = 3,
         p.PEShift = 1, p.ROShift = 0, p.nBandsPerKernel = 1;
       },
       true},
      {"upper edges",
       [](test_job& p) {
         // A kernel of 13 with 128 channels means 13 * 13 * 128 = 21632 unknowns, the size the
         // memory limit test below uses. This row therefore opens only while no memory limit
         // smaller than its need is in force.
         p.nBands = 32, p.nMBSlices = 128, p.nEchoes = 16, p.nCols = 4096, p.nLines = 4096, p.nChannels = 128,
         p.KernelSize = 13, p.nBandsPerKernel = 32;
       },
       true},
      {"even kernel", [](test_job& p) { p.KernelSize = 4; }, true},
      {"ROShift 1", [](test_job& p) { p.ROShift = 1; }, true},
      {"nEchoes -1", [](test_job& p) { p.nEchoes = -1; }, true},
      {"nEchoes 0", [](test_job& p) { p.nEchoes = 0; }, false},
      {"nEchoes 17", [](test_job& p) { p.nEchoes = 17; }, false},
      {"nBandsPerKernel 0", [](test_job& p) { p.nBandsPerKernel = 0; }, false},
      {"nBandsPerKernel > nBands", [](test_job& p) { p.nBandsPerKernel = 9; }, false},
      {"nBands 0", [](test_job& p) { p.nBands = 0; }, false},
      {"nBands 33", [](test_job& p) { p.nBands = 33; }, false},
      {"nMBSlices 129", [](test_job& p) { p.nMBSlices = 129; }, false},
      {"nCols 15", [](test_job& p) { p.nCols = 15; }, false},
      {"nLines 4097", [](test_job& p) { p.nLines = 4097; }, false},
      {"nChannels 129", [](test_job& p) { p.nChannels = 129; }, false},
      {"KernelSize 2", [](test_job& p) { p.KernelSize = 2; }, false},
      {"KernelSize 14", [](test_job& p) { p.KernelSize = 14; }, false},
      {"PEShift 0", [](test_job& p) { p.PEShift = 0; }, false},
      {"ROShift -1", [](test_job& p) { p.ROShift = -1; }, false},
  };
  for (const range_case& c : cases) {
    for (bool save : {false, true}) {
      log_capture::instance().clear();
      job_manager m;
      test_job p;
      c.apply(p);
      p.SaveToFile = save;
      const size_t id = start_job(m, p);
      // The range message belongs to the refusal: bad values that are let through for saving do
      // not log it.
      EXPECT_EQ(log_capture::instance().count("job_manager::create_new_job: parameters out of range!"),
                c.accepted || save ? 0u : 1u)
          << c.what;
      if (!c.accepted && !save) {
        // A refusal must leave no half-made job behind. The loop goes on to the next case here
        // because the checks below read m.jobs[0].
        EXPECT_EQ(id, 0u) << c.what;
        EXPECT_TRUE(m.jobs.empty()) << c.what;
        continue;
      }
      ASSERT_EQ(id, 1u) << c.what << " save " << save;
      const job_info& job = *m.jobs[0];
      // save_only follows from the failed range check, not from SaveToFile alone: a good job with
      // SaveToFile set must have it false.
      EXPECT_EQ(job.save_only, !c.accepted) << c.what;
      // Slot tables get their shape only from parameters that passed the checks; a save-only job
      // has none.
      EXPECT_EQ(job.sb_raw.shaped(), c.accepted) << c.what;
      if (c.accepted) {
        // Compared with the job's nEchoes, not the request's, since a request of -1 has been
        // turned into 1 by now.
        EXPECT_EQ(job.sb_raw.n_echoes(), job.nEchoes);
        // One column per single slice: with the default 8 bands and 8 multiband slices that is 64.
        // mb_raw below has only 8, because its slices still hold all bands on top of each other.
        EXPECT_EQ(job.sb_raw.width(), job.nBands * job.nMBSlices);
        EXPECT_EQ(job.grappa_kernel_dp.width(), job.nBands * job.nMBSlices);
        // Shaping sets the dimensions only. No slot is built by opening a job, not even in the
        // case with the largest values.
        EXPECT_EQ(job.sb_raw.built_slots() + job.grappa_kernel.built_slots() + job.unwrapped_img.built_slots(), 0u);
        EXPECT_EQ(job.unwrapped_img.width(), job.nBands * job.nMBSlices);
        EXPECT_EQ(job.mb_raw.width(), job.nMBSlices);
      }
    }
  }
}

TEST(CreateJob, LastActivityIsNeverBeforeCreation) {
  // Creation and registration read the clock apart: over many jobs some
  // readings straddle a microsecond.
  job_manager m;
  for (int i = 0; i < 200; ++i) {
    test_job p;
    // A new id each time keeps the start from joining an earlier job, so jobs.back() is the one
    // just made.
    p.job_id = "job-" + std::to_string(i);
    ASSERT_NE(start_job(m, p), 0u);
    const job_info& job = *m.jobs.back();
    ASSERT_GE(job.time_last_activity, job.time_created) << i;
  }
}

// The lookup of an existing job comes before the range checks. 33 bands would be refused for a new
// job without SaveToFile, but the second request matches the open one, as SaveToFile takes no part
// in the comparison.
TEST(CreateJob, JoiningASaveOnlyJobSkipsTheRangeChecks) {
  job_manager m;
  test_job p;
  p.nBands = 33;
  p.SaveToFile = true;
  ASSERT_EQ(start_job(m, p), 1u);
  p.SaveToFile = false;
  EXPECT_EQ(start_job(m, p), 2u);
  EXPECT_EQ(m.jobs.size(), 1u);
}

// The job stores the resolved values, not the -1 of the request: one echo, and as many bands per
// kernel as there are bands, 8 here.
TEST(CreateJob, DefaultsOfNegativeValues) {
  job_manager m;
  test_job p;
  p.nEchoes = -1;
  p.nBandsPerKernel = -1;
  ASSERT_EQ(start_job(m, p), 1u);
  EXPECT_EQ(m.jobs[0]->nEchoes, 1);
  EXPECT_EQ(m.jobs[0]->nBandsPerKernel, 8);
}

// A request of -1 is decided by the GPU threads: with 2 of them it becomes mode 1, with none mode
// 0. Other values are kept as the mode whatever the thread count, even 7, which is labelled like
// mode 0.
TEST(CreateJob, PrecisionMode) {
  struct precision_case {
    int requested;
    size_t gpu_threads;
    int mode;
    const char* label;
  };
  const precision_case cases[] = {
      {-1, 2, 1, "dp->sp"}, {-1, 0, 0, "sp"}, {0, 2, 0, "sp"}, {1, 0, 1, "dp->sp"}, {2, 0, 2, "dp"}, {7, 0, 7, "sp"},
  };
  for (const precision_case& c : cases) {
    log_capture::instance().clear();
    job_manager m;
    m.total_gpu_threads = c.gpu_threads;
    test_job p;
    p.DoublePrecisionKernelCalc = c.requested;
    ASSERT_EQ(start_job(m, p), 1u);
    EXPECT_EQ(m.jobs[0]->precision_mode, c.mode) << c.requested;
    // The request is kept next to the mode because later joins are compared against it.
    EXPECT_EQ(m.jobs[0]->DoublePrecisionKernelCalc, c.requested);
    // The newline closes the label: without it a search for "dp" would also hit "dp->sp".
    EXPECT_EQ(log_capture::instance().count_containing(std::string("; precision=") + c.label + "\n"), 1u)
        << c.requested << "\n"
        << log_capture::instance().dump();
  }
}

// A failed job holds its id until its last worker ends. Until then the same id is refused instead
// of joined, even though all parameters match.
TEST(CreateJob, DuplicateOfAFailedJobUntilItCloses) {
  job_manager m;
  ASSERT_EQ(start_job(m, test_job()), 1u);
  job_manager::worker_ptr w = m.get_worker_info(1);
  m.set_error(w, 1);
  EXPECT_EQ(start_job(m, test_job()), 0u);
  EXPECT_EQ(log_capture::instance().count(
                "found duplicate job with the same UUID which did not terminate normally! abort..."),
            1u);
  EXPECT_EQ(m.jobs.size(), 1u);

  ASSERT_TRUE(m.end_job(w));
  // This renaming is what frees the id for a new job.
  EXPECT_EQ(m.jobs[0]->job_id, "job-A_closed");
  // The failed job keeps the list of workers from being emptied: id 2.
  EXPECT_EQ(start_job(m, test_job()), 2u);
  // The failed job stays in the list, so the new one is at index 1 and gets the next job number.
  ASSERT_EQ(m.jobs.size(), 2u);
  EXPECT_EQ(m.jobs[1]->job_number, 2u);
  EXPECT_EQ(m.jobs[1]->job_id, "job-A");

  // Ids match exactly, case-sensitive.
  EXPECT_EQ(start_job(m, nyx_test::with_id(test_job(), "JOB-A")), 3u);
  EXPECT_EQ(m.jobs.size(), 3u);
}

// The banner with its time text replaced by "<t0>"; the time must lie within
// [before, after].
std::string banner_of_new_job(job_manager& m, const test_job& p) {
  // Clearing first makes a[0] the banner of this start. The captured lines stay after the return,
  // so a caller can still read the join line.
  log_capture::instance().clear();
  const auto before = boost::posix_time::microsec_clock::local_time();
  EXPECT_NE(start_job(m, p), 0u);
  const auto after = boost::posix_time::microsec_clock::local_time();
  const auto a = alerts(create_cat);
  EXPECT_EQ(a.size(), 2u);
  if (a.empty()) return "";
  std::string text = a[0];
  // The first " at " is the one before the time, since process name and job id, which may hold any
  // text, come later. The 4 below is its length.
  const size_t at = text.find(" at ");
  const size_t end = text.find(" for process ");
  // Without both marks the raw text is returned, so the caller's comparison fails and shows it.
  if (at == std::string::npos || end == std::string::npos) return text;
  const auto t0 = boost::posix_time::time_from_string(text.substr(at + 4, end - at - 4));
  EXPECT_LE(before, t0);
  EXPECT_GE(after, t0);
  return text.replace(at + 4, end - at - 4, "<t0>");
}

// Compares whole banners, so spacing, line order and optional parts all count. Dims lists columns,
// lines, channels, echoes and multiband slices in that order; nEchoes = 2 shows up as the fourth
// figure.
TEST(CreateJob, BannerText) {
  const std::string rule(121, '-');
  job_manager m;
  test_job p;
  p.job_id = "1.3.12.2.1107.5.2.43";
  p.KernelSize = 3;
  p.nEchoes = 2;
  EXPECT_EQ(banner_of_new_job(m, p),
            "\n" + rule + "\n" +
                "nyxQuarnel created new job #1 at <t0> for process recon#1 (127.0.0.1)\n"
                "  job_id = 1.3.12.2.1107.5.2.43\n"
                "  nBands=8; Dims=64x64x8x2x8; kw=3; pe=2; ro=0; shiftSB/MB=1/1; bands_per_kernel=8; precision=sp\n" +
                rule + "\n");

  p = test_job();
  p.job_id = "j2";
  p.LeakBlockKernel = true;
  p.PerformRoFT = true;
  p.DoublePrecisionKernelCalc = 2;
  // A negative delay still prints its line, but as 0 ms. The first banner, with both delays
  // untouched, has no such lines.
  p.FakeKernelCalcDelay = -5;
  p.FakeUnwrapCalcDelay = 40;
  p.nBandsPerKernel = 2;
  // LeakBlockKernel adds "(LB)" to the kernel size and PerformRoFT adds "+roft" to the precision.
  EXPECT_EQ(banner_of_new_job(m, p),
            "\n" + rule + "\n" +
                "nyxQuarnel created new job #2 at <t0> for process recon#1 (127.0.0.1)\n"
                "  job_id = j2\n"
                "  nBands=8; Dims=64x64x8x1x8; kw=5(LB); pe=2; ro=0; shiftSB/MB=1/1; bands_per_kernel=2; "
                "precision=dp+roft\n"
                "  *** SIMULATED KERNEL CALCULATION TIME = 0 ms ***\n"
                "  *** SIMULATED UNWRAP CALCULATION TIME = 40 ms ***\n" +
                rule + "\n");

  p = test_job();
  p.job_id = "j3";
  // One column is below the minimum of 16, so together with SaveToFile this gives a save-only job.
  // Its banner drops the parameter line, and the simulated delay set below goes unmentioned too.
  p.nCols = 1;
  p.SaveToFile = true;
  p.FakeKernelCalcDelay = 5;
  // A very long name must reach both the banner and the join line uncut.
  p.process = std::string(3000, 'p');
  EXPECT_EQ(banner_of_new_job(m, p), "\n" + rule + "\n" + "nyxQuarnel created new job #3 at <t0> for process " +
                                         p.process + " (127.0.0.1)\n" + "  job_id = j3\n" +
                                         "  *** No unaliasing processing; only saving to file ***\n" + rule + "\n");
  EXPECT_EQ(alerts(create_cat)[1], p.process + " joined as worker #1 to new job #3");
}

}  // namespace

namespace {

// A job whose one calculation can never fit in the memory limit is refused
// with one line naming both figures; one that fits is opened, and what its
// largest calculation needs is kept free of slice data while it is active.
TEST(CreateJob, JobWhoseCalculationCanNeverFitIsRefused) {
  job_manager m;
  m.cpu_threads = 4;
  // The limit is held by nyx_mem and not by the manager, so it outlives m; it is set back to 0
  // further down. The shift by 20 turns MiB into bytes.
  nyx_mem::set_limit(size_t(700) << 20);
  // 16 x 16 x 128 channels, kernel size 13: a normal matrix of 21632^2
  // single-precision samples (3.5 GiB).
  test_job huge = nyx_test::with_id(test_job::sized(2, 1, 1, 16, 16, 128), "huge");
  huge.KernelSize = 13;
  log_capture::instance().clear();
  EXPECT_EQ(start_job(m, huge), 0u);
  const auto errors = log_capture::instance().of_category(create_cat);
  // Exactly one line: a refused job gives neither a banner nor a join line.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].priority, log4cpp::Priority::ERROR);
  // The normal matrix takes 21632 * 21632 * 8 bytes, about 3570 MiB; the other 63 MiB are the rest
  // of the working memory and the slices.
  EXPECT_EQ(errors[0].message,
            "job_manager::create_new_job: job huge needs 3633 MiB for one calculation (its working memory and the "
            "slices it works on), more than the memory limit of 700 MiB!");
  // The refusal must leave neither a job nor a reserve.
  EXPECT_TRUE(m.jobs.empty());
  EXPECT_EQ(nyx_mem::calculation_reserve_bytes(), 0u);

  // The same shape saving files only has no calculation; without a limit
  // nothing is refused.
  test_job saving = huge;
  // Setting SaveToFile alone would not do: with good parameters the job would still calculate and
  // be refused. 200 channels, over the limit of 128, make it save-only.
  saving.nChannels = 200;  // out of range
  saving.SaveToFile = true;
  EXPECT_EQ(start_job(m, saving), 1u);

  const size_t ordinary = start_job(m, nyx_test::with_id(test_job(), "ordinary"));
  ASSERT_EQ(ordinary, 2u);
  const size_t need = nyx_mem::calculation_reserve_bytes();
  EXPECT_GT(need, 0u);
  // The reserve is the larger of the two needs, not their sum. The save-only job opened before
  // adds nothing to it.
  EXPECT_EQ(need, std::max(m.jobs.back()->calc_need[0][0], m.jobs.back()->calc_need[1][0]));
  m.set_error(m.get_worker_info(ordinary), 1);  // no calculation of it comes any more
  EXPECT_EQ(nyx_mem::calculation_reserve_bytes(), 0u);

  // A limit of 0 means no limit, so the job refused above now opens.
  nyx_mem::set_limit(0);
  EXPECT_EQ(start_job(m, nyx_test::with_id(huge, "unlimited")), 3u);
  // 3 GiB is 3072 MiB, which the normal matrix alone exceeds.
  EXPECT_GT(nyx_mem::calculation_reserve_bytes(), size_t(3) << 30);
  // The other two jobs are still open here, so the reserve falls to 0 because this job closed.
  EXPECT_TRUE(m.end_job(m.get_worker_info(3)));
  EXPECT_EQ(nyx_mem::calculation_reserve_bytes(), 0u);
}

}  // namespace
