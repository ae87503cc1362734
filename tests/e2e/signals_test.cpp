// Stop by signal: status 0 and the terminate banner; waiting requests are
// refused at once, later signals have no effect of their own; busy
// calculation threads do not hold the stop.
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "e2e/acquisition.h"
#include "e2e/e2e_common.h"

namespace {

const std::string kStars(121, '*');

// The terminate banner's uptime equals its time minus the start banner's,
// to within the moment between two clock readings.
void expect_banners(const std::string& out) {
  std::smatch start, stop;
  ASSERT_TRUE(std::regex_search(out, start,
                                std::regex(" ALERT server::run\\(\\) : \n\\*{121}\nnyxQuarnel server \\(build "
                                           "[A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\\) \\(re\\)STARTED at "
                                           "(\\d{4}-[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?)\n")))
      << out;
  ASSERT_TRUE(std::regex_search(
      out, stop,
      std::regex(
          " ALERT server::~server\\(\\) : \n\\*{121}\nnyxQuarnel server \\(build [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
          "\\d\\d:\\d\\d:\\d\\d\\) TERMINATED at (\\d{4}-[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?)\n"
          "  total uptime (\\d\\d+:\\d\\d:\\d\\d(\\.\\d{6})?)\n\\*{121}\n\n")))
      << out;
  using namespace boost::posix_time;
  const time_duration between = time_from_string(stop[1]) - time_from_string(start[1]);
  const time_duration uptime = duration_from_string(stop[3]);
  EXPECT_GE(uptime, between);
  EXPECT_LT((uptime - between).total_microseconds(), 1000) << out;
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsWithStatus0AndTheTerminateBanner) {
  nyx_test::server_process p;
  ASSERT_TRUE(p.start_listening({"--cpu-threads", "2", "--io-threads", "3"})) << p.err();
  p.send_signal(GetParam());
  EXPECT_EQ(0, p.wait_exit());
  EXPECT_EQ("", p.err());
  expect_banners(p.out());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGQUIT), [](const ::testing::TestParamInfo<int>& i) {
      return std::string(i.param == SIGINT ? "SIGINT" : i.param == SIGTERM ? "SIGTERM" : "SIGQUIT");
    });

nyx_e2e::acquisition one_slice_job(int kernel_delay, int unwrap_delay) {
  nyx_e2e::acquisition a;
  a.job_id = "stop";
  a.nCols = a.nLines = 16;
  a.nChannels = 4;
  a.nBands = 2;
  a.nMBSlices = 1;
  a.reps = 1;
  a.KernelSize = 3;
  a.FakeKernelCalcDelay = kernel_delay;
  a.FakeUnwrapCalcDelay = unwrap_delay;
  a.build();
  return a;
}

// Opens the job and uploads its references: the worker id.
long open_with_references(const nyx_test::protocol_client& c, const nyx_e2e::acquisition& a) {
  const long w = c.start_job(a.job_id, a.startjob_headers("stop"));
  for (size_t b = 0; w > 0 && b < size_t(a.nBands); ++b)
    if (c.put_sb_raw(w, a.sb_slice(1, b), 1, a.echo_line + 1, a.sb[0][b]).status != 200) return -1;
  return w;
}

// GETRESULTs still waiting for their slices, more of them than I/O threads,
// are refused by the stop at once; the signals that follow the first one
// have no effect of their own.
TEST(Stop, WaitingRequestsAreRefusedAtOnce) {
  nyx_e2e::acquisition a = one_slice_job(0, 0);
  nyx_test::server_process p;
  ASSERT_TRUE(p.start_listening({"--cpu-threads", "1", "--io-threads", "2", "--verboser"})) << p.err();
  nyx_test::protocol_client c(p.port());
  const long w = open_with_references(c, a);
  ASSERT_GT(w, 0);
  // Repetitions whose multiband slices never come.
  const int waiting = 6;
  std::vector<int> status(waiting, -1);
  std::vector<std::thread> fetch;
  for (int r = 0; r < waiting; ++r) fetch.emplace_back([&, r] { status[r] = c.get_result(w, 1, 1, r + 1).status; });
  const std::string notice = "PERFORMANCE WARNING: GETRESULT/wkr" + std::to_string(w) + " waiting for acq";
  for (int i = 0; i < 3000 && nyx_e2e::count_of(p.out(), notice) < size_t(waiting); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(size_t(waiting), nyx_e2e::count_of(p.out(), notice)) << p.out();

  p.send_signal(SIGTERM);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) p.send_signal(sig);
  EXPECT_EQ(0, p.wait_exit());
  for (auto& t : fetch) t.join();
  EXPECT_EQ(std::vector<int>(waiting, 400), status);
  EXPECT_EQ("", p.err());
  const std::string out = p.out();
  expect_banners(out);
  for (int r = 1; r <= waiting; ++r) {
    const size_t refused =
        out.find(nyx_e2e::log_entry("ERROR", "request_handler::handle_request()",
                                    "GETRESULT/wkr" + std::to_string(w) + " - server stopping: SBslice 1 rep " +
                                        std::to_string(r) + " echo 1 not sent"));
    EXPECT_NE(std::string::npos, refused) << r << "\n" << out;
    EXPECT_LT(refused, out.find("TERMINATED"));
  }
  EXPECT_EQ(0u, nyx_e2e::count_of(out, "not found (bTimedout"));
}

// A calculation thread in the middle of a (simulated, long) kernel
// calculation is interrupted and joined: the stop neither waits for the
// calculation nor leaves the thread to touch the destroyed job manager.
TEST(Stop, BusyCalculationThreadIsInterruptedAndJoined) {
  nyx_e2e::acquisition a = one_slice_job(20000, 0);
  nyx_test::server_process p;
  ASSERT_TRUE(p.start_listening({"--cpu-threads", "1", "--io-threads", "2", "--debug"})) << p.err();
  nyx_test::protocol_client c(p.port());
  const long w = open_with_references(c, a);
  ASSERT_GT(w, 0);
  ASSERT_TRUE(p.wait_for_output("starting kernel calc for mb/sb slice 1/"));
  p.send_signal(SIGTERM);
  EXPECT_EQ(0, p.wait_exit(15));
  EXPECT_EQ("", p.err());
  expect_banners(p.out());
}

}  // namespace
