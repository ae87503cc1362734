// Memory the real server holds, seen from outside: a body announced but
// refused on its head, unfetched results at the memory limit, slot
// bookkeeping of the largest job, and what is left after the jobs end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "e2e/acquisition.h"
#include "e2e/e2e_common.h"
#include "e2e/scheduling_scenarios.h"
#include "support/test_job.h"

namespace {

using nyx_test::header_list;
using nyx_test::http_response;

const size_t MB = 1000 * 1000;

// Under the address sanitizer freed memory waits in quarantine and every
// allocation has its shadow: resident memory tells nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool rss_tells = false;
#else
constexpr bool rss_tells = true;
#endif

header_list job_of(int nBands, int nMBSlices, int nEchoes, int nCols, int nLines, int nChannels) {
  nyx_test::test_job j = nyx_test::test_job::sized(nBands, nMBSlices, nEchoes, nCols, nLines, nChannels);
  j.KernelSize = 3;
  j.SBShiftPEFactor = 0;
  j.MBShiftPEFactor = 0;
  j.RegularizationAlgo = 1;
  j.FixKernelScaling = true;
  return j.startjob_headers();
}

using nyx_e2e::read_bytes_in_use;
using nyx_e2e::settled_bytes_in_use;

// Resident memory once it has settled (freed pages go back lazily).
size_t settled_rss(nyx_test::server_process& p) {
  size_t last = p.rss_bytes();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = p.rss_bytes();
    if (now + MB / 2 > last && now < last + MB / 2) return now;
    last = now;
  }
  return last;
}

TEST(Memory, AnnouncedBodyOfTheWrongSizeIsRefusedBeforeItIsRead) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "4"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  c.set_timeout(20);
  const size_t start = s.proc().rss_bytes();
  struct row {
    const char* job;
    const char* head;
    const char* line;
  } rows[] = {
      {"sb", "PUTSBRAW 1 HTTP/1.0\r\ncSBSlice: 1\r\ncEcoLine: 2\r\nContent-Length: 17179869184\r\n\r\n",
       "PUTSBRAW/wkr1 - SBslice 1 echo 1 -> expected 4096, received 17179869184 bytes!"},
      {"mb", "PUTMBRAW 2 HTTP/1.0\r\ncMBSlice: 1\r\ncRep: 1\r\ncEcoLine: 2\r\nContent-Length: 17179869184\r\n\r\n",
       "PUTMBRAW/wkr2 - MBslice 1 rep 1 echo 1 -> expected 4096, received 17179869184 bytes!"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.job);
    // A job of its own (the refusal fails it) of 16 x 16 x 2 samples: 4 KiB slices.
    ASSERT_GT(c.start_job(r.job, job_of(2, 1, 1, 16, 16, 2)), 0);
    // Nothing of the body is sent: the answer must come from the head alone.
    const http_response rep = c.raw(r.head);
    EXPECT_EQ(rep.status, 400);
    EXPECT_TRUE(s.proc().wait_for_output(r.line, 10)) << s.proc().out();
  }
  if (rss_tells) {
    EXPECT_LT(s.proc().rss_bytes(), start + 32 * MB);
  }
}

TEST(Memory, UnfetchedResultsAreRefusedAtTheLimitAndGoWithTheJob) {
  // 2 bands of 128 x 128 x 2 samples (256 KiB): a multiband upload holds
  // 768 KiB until its images are fetched; the two references 512 KiB.
  nyx_e2e::running_server s({"--cpu-threads", "2", "--io-threads", "4", "--memory-limit", "16", "--verbose"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  const size_t start = settled_rss(s.proc());

  nyx_e2e::acquisition a = nyx_e2e::small_acquisition("unfetched");
  ASSERT_TRUE(a.build());
  const long w = c.start_job(a.job_id, a.startjob_headers("recon"));
  ASSERT_EQ(w, 1);
  for (size_t b = 0; b < 2; ++b)
    ASSERT_EQ(c.put_sb_raw(w, a.sb_slice(1, b), 1, a.echo_line + 1, a.sb[0][b]).status, 200);
  // Each upload is unaliased before the next; nothing is fetched. An
  // upload needs 768 KiB on its head, and leaves 512 KiB (its images) once
  // unaliased. Slice data stay within the limit less one kernel
  // calculation's working memory (its source matrix and pseudo-inverse
  // product, 2.25 MiB each, and its targets, 0.5 MiB): with the references
  // (512 KiB and their kernel, 576 bytes), 20 fit.
  int accepted = 0;
  for (int rep = 1; rep <= 64; ++rep) {
    const int status = c.put_mb_raw(w, 1, rep, 1, a.echo_line + 1, a.mb[0][0]).status;
    if (status != 200) {
      EXPECT_EQ(status, 400);
      break;
    }
    ++accepted;
    char timing[64];
    std::snprintf(timing, sizeof timing, "timing: MBslice   1 rep %4d eco  1:", rep);
    ASSERT_TRUE(s.proc().wait_for_output(timing)) << rep;
  }
  EXPECT_EQ(accepted, 20);
  EXPECT_TRUE(s.proc().wait_for_output(
      "PUTMBRAW/wkr1 - MBslice 1 rep 21 echo 1 -> could not allocate 262144 bytes to store it (memory limit of 16 "
      "MiB reached)!"));
  EXPECT_EQ(read_bytes_in_use(c), (2 + 20 * 2) * 262144LL + 576);
  if (rss_tells) {
    EXPECT_LT(s.proc().rss_bytes(), start + 16 * MB + 32 * MB);
  }

  ASSERT_EQ(c.end_job(w, a.job_id).status, 200);
  EXPECT_EQ(settled_bytes_in_use(c), 0);
  if (rss_tells) {
    EXPECT_LT(settled_rss(s.proc()), start + 32 * MB);
  }
}

TEST(Memory, LargestJobCostsSlotsOnlyForWhatIsUploaded) {
  // 32 bands, 128 multiband slices, 16 echoes: a repetition has 67584 slots.
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "4"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  const long w = c.start_job("largest", job_of(32, 128, 16, 16, 16, 1));
  ASSERT_EQ(w, 1);
  const std::vector<float2> slice(16 * 16);
  // The first uploads bring the server's own buffers to their size.
  for (int rep = 1; rep <= 10; ++rep) ASSERT_EQ(c.put_mb_raw(w, 1, rep, 1, 2, slice).status, 200);
  const size_t before = settled_rss(s.proc());
  const int n = 100;
  for (int rep = 11; rep < 11 + n; ++rep) ASSERT_EQ(c.put_mb_raw(w, 1, rep, 1, 2, slice).status, 200);
  const size_t after = settled_rss(s.proc());
  if (rss_tells) {
    EXPECT_LT(after, before + n * 200 * 1000) << "per upload: " << (double(after) - double(before)) / n << " bytes";
  }
  ASSERT_EQ(c.end_job(w, "largest").status, 200);
  // Its slices waiting for a kernel are dropped by the calculation thread.
  EXPECT_EQ(settled_bytes_in_use(c), 0);
}

}  // namespace

namespace {

// A job ends while its multiband slices wait in the queue behind a busy
// thread: the slices stay counted until the thread drops them, so the next
// job cannot fill the limit again on top of them; once they are dropped the
// memory is back.
TEST(Memory, QueuedSlicesOfAnEndedJobStayCountedUntilDropped) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "4", "--memory-limit", "16", "--verbose"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  auto simulated = [](header_list h, const char* unwrap_ms) {
    h.push_back({"FakeKernelCalcDelay", "-1"});
    h.push_back({"FakeUnwrapCalcDelay", unwrap_ms});
    return h;
  };
  // The one thread sleeps 3 s in another job's unaliasing.
  const long busy = c.start_job("busy", simulated(job_of(1, 1, 1, 16, 16, 2), "3000"));
  const std::vector<float2> small(16 * 16 * 2);
  ASSERT_EQ(c.put_sb_raw(busy, 1, 1, 2, small).status, 200);
  ASSERT_TRUE(s.proc().wait_for_output("SIMULATED KERNEL"));
  ASSERT_EQ(c.put_mb_raw(busy, 1, 1, 1, 2, small).status, 200);
  const long long base = read_bytes_in_use(c);

  // 256 KiB slices: an upload holds 768 KiB with its bands' images.
  const header_list shape = simulated(job_of(2, 1, 1, 128, 128, 2), "1");
  const std::vector<float2> slice(128 * 128 * 2);
  auto fill = [&](const std::string& id) {
    const long w = c.start_job(id, shape);
    int accepted = 0;
    for (int rep = 1; rep <= 64 && c.put_mb_raw(w, 1, rep, 1, 2, slice).status == 200; ++rep) ++accepted;
    EXPECT_EQ(c.end_job(w, id).status, 200);
    return accepted;
  };
  const int first = fill("first");
  EXPECT_GT(first, 10);
  // The images went with the job; its slices wait in the queue.
  EXPECT_EQ(read_bytes_in_use(c) - base, first * 262144LL);
  // The next job fits only beside them.
  const int second = fill("second");
  EXPECT_EQ(second, ((16LL << 20) - base - first * 262144LL) / 786432) << "first " << first;
  EXPECT_TRUE(s.proc().wait_for_output(
      "job no longer active: dropping unaliasing of MBslice 1 rep " + std::to_string(second) + " echo 1", 30));
  EXPECT_LE(settled_bytes_in_use(c, base), base);
}

}  // namespace
