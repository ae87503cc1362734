// The status table: exact markup, counters, the 25 newest jobs, plural,
// escaping of client text.
#include <gtest/gtest.h>

#include <regex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/nyx_clock.h"
#include "jobs/job_manager.h"
#include "support/test_job.h"

using boost::posix_time::to_simple_string;
using nyx_test::start_job;
using nyx_test::test_job;
using nyx_test::with_id;

namespace {

// Compares the HTML that dump_status appends with text assembled from counters_head, counters()
// and, for one job, a complete detail block. The fixture's table() fetches the markup, and
// matches() pulls single values out of it where order or content matters more than layout. This
// head fits a manager whose start_time was not set and which has no GPU entries and no memory in
// use. Some tests move the shared clock forward, so the fixture resets it after each test.
const char* const counters_head =
    "<center><table border=\"0\">\n"
    "<tr><td>Last server restart:</td><td>not-a-date-time</td></tr>\n"
    "<tr><td>Current uptime:</td><td>not-a-date-time</td></tr>\n"
    "<tr><td>Memory for slice data:</td><td>0 bytes in use, limit 0 MiB</td></tr>\n"
    "<tr><td>Memory for calculations:</td><td>0 bytes in use, 0 bytes idle cached</td></tr>\n"
    "<tr><td>&nbsp;</td></tr>\n";

// The total is the sum of the three arguments, so counters(1, 1, 1) expects 3 in the last row. The
// text also closes the table opened in counters_head.
std::string counters(size_t active, size_t completed, size_t failed) {
  return "<tr bgcolor=\"MediumSeaGreen\"><td>Currently active jobs:</td><td>" + std::to_string(active) +
         "</td></tr>\n<tr bgcolor=\"LightSkyBlue\"><td>Successfully completed jobs:</td><td>" +
         std::to_string(completed) + "</td></tr>\n<tr bgcolor=\"Yellow\"><td>Jobs with error:</td><td>" +
         std::to_string(failed) + "</td></tr>\n<tr><td>&nbsp;</td></tr>\n" +
         "<tr bgcolor=\"Silver\"><td>Total jobs since last restart:</td><td>" +
         std::to_string(active + completed + failed) + "</td></tr>\n</table>\n";
}

// Returns the first capture group of every match in document order, so a pattern needs one group;
// without it the results would be empty strings.
std::vector<std::string> matches(const std::string& html, const std::string& pattern) {
  std::vector<std::string> out;
  // The iterator keeps a pointer to the regex, which therefore has to be a named object that
  // outlives the loop.
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

class StatusTable : public ::testing::Test {
 protected:
  void TearDown() override { nyx_clock::reset_for_tests(); }
  // The marker put in front proves that dump_status appends to the string and does not overwrite
  // it. Its 8 characters are cut off again before the comparison.
  std::string table() {
    std::string html = "<prefix>";
    m.dump_status(html);
    EXPECT_EQ(html.compare(0, 8, "<prefix>"), 0);
    return html.substr(8);
  }
  job_manager m;
};

// Without jobs the whole detail table is left out, heading included.
TEST_F(StatusTable, NoJobsNoGpus) {
  EXPECT_EQ(table(), std::string(counters_head) + counters(0, 0, 0) + "</center>\n");
}

TEST_F(StatusTable, RestartAndUptime) {
  // 30 hours is more than a day, which shows that the hours run on and do not wrap. The seconds
  // are not compared because time passes between this line and the table.
  m.start_time = nyx_clock::local_now() - boost::posix_time::hours(30);
  const std::string html = table();
  EXPECT_NE(html.find("<tr><td>Last server restart:</td><td>" + to_simple_string(m.start_time) + "</td></tr>\n"),
            std::string::npos);
  const auto uptime = matches(html, "Current uptime:</td><td>([^<]*)</td>");
  ASSERT_EQ(uptime.size(), 1u);
  EXPECT_EQ(uptime[0].substr(0, 6), "30:00:");
}

TEST_F(StatusTable, OneJobBlockExactly) {
  test_job p;
  p.KernelSize = 7;
  p.LeakBlockKernel = true;
  p.PerformRoFT = true;
  // The value 1 is printed as dp->sp.
  p.DoublePrecisionKernelCalc = 1;
  p.nEchoes = 3;
  ASSERT_EQ(start_job(m, p), 1u);
  nyx_clock::advance_for_tests(boost::posix_time::seconds(2));
  m.get_worker_info(1);  // last activity: 2 s after creation
  // This minute must not show up in the duration, which runs from creation to the last activity
  // and not to the present.
  nyx_clock::advance_for_tests(boost::posix_time::seconds(60));
  const job_info& job = *m.jobs[0];
  // The fraction of a second differs from run to run, so the expected text is taken from the job's
  // own stamps and just the first 8 characters are checked against 2 s.
  const std::string duration = to_simple_string(job.time_last_activity - job.time_created);
  EXPECT_EQ(duration.substr(0, 8), "00:00:02");
  EXPECT_EQ(table(), std::string(counters_head) + counters(1, 0, 0) +
                         "<br><table cellspacing=\"5\" border=\"0\">\n"
                         "<tr><td colspan=\"2\">Details of last 1 job:</td></tr>\n"
                         "<tr><td colspan=\"2\"><hr></td></tr>\n"
                         "<tr><th bgcolor=\"MediumSeaGreen\">Active</th><td>\n" +
                         to_simple_string(job.time_created) +
                         ": job_id job-A; host 127.0.0.1<br>\n"
                         "nBands=8; Dims=64x64x8x3x8; kw=7(LB); pe=2; ro=0; shiftSB/MB=1/1; bands_per_kernel=8; "
                         "precision=dp->sp+roft<br>\n"
                         "Duration: " +
                         duration +
                         "<br>\n"
                         "</td></tr>\n"
                         "<tr><td colspan=\"2\"><hr></td></tr>\n"
                         "</table>\n"
                         "</center>\n");
}

// Two jobs are ended, one of them after an error, and the third stays active. Ending a job appends
// _closed to its id but leaves a failed job in the state Error.
TEST_F(StatusTable, CountersAndStatesOfJobs) {
  job_manager::worker_ptr done = m.get_worker_info(start_job(m, with_id(test_job(), "done")));
  job_manager::worker_ptr bad = m.get_worker_info(start_job(m, with_id(test_job(), "bad")));
  test_job p = with_id(test_job(), "saver");
  p.nCols = 8;
  p.SaveToFile = true;
  start_job(m, p);
  m.end_job(done);
  m.set_error(bad, 1);
  m.end_job(bad);

  const std::string html = table();
  EXPECT_NE(html.find(counters(1, 1, 1)), std::string::npos);
  EXPECT_NE(html.find("Details of last 3 jobs:"), std::string::npos);
  // Newest first: saver was started last and leads both lists.
  EXPECT_EQ(matches(html, "<th bgcolor=\"\\w+\">(\\w+)</th>"),
            (std::vector<std::string>{"Active", "Error", "Completed"}));
  EXPECT_EQ(matches(html, "job_id ([^;]*);"), (std::vector<std::string>{"saver", "bad_closed", "done_closed"}));
  EXPECT_NE(html.find("<th bgcolor=\"Yellow\">Error"), std::string::npos);
  // For a save-only job this sentence stands where the line of dimensions and kernel settings
  // would be.
  EXPECT_NE(html.find("host 127.0.0.1<br>\nNo unaliasing processing; only saving to file<br>\nDuration: "),
            std::string::npos);
}

TEST_F(StatusTable, ShowsTheNewest25Jobs) {
  for (int i = 1; i <= 30; ++i) ASSERT_NE(start_job(m, with_id(test_job(), "j" + std::to_string(i))), 0u);
  const std::string html = table();
  EXPECT_NE(html.find("<td>Total jobs since last restart:</td><td>30</td>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td colspan=\"2\">Details of last 25 jobs:</td></tr>\n"), std::string::npos);
  std::vector<std::string> expected;
  // 25 of 30 jobs are listed, newest first, so the last one shown is 30 - 25 + 1 = 6. The total
  // above still counts all 30.
  for (int i = 30; i >= 6; --i) expected.push_back("j" + std::to_string(i));
  EXPECT_EQ(matches(html, "job_id ([^;]*);"), expected);
}

TEST_F(StatusTable, ClientTextIsEscaped) {
  test_job p = with_id(test_job(), "<script>alert(\"x&y\")</script>");
  p.host = "<b>\"h\"&";
  ASSERT_EQ(start_job(m, p), 1u);
  const std::string html = table();
  // The & must be replaced before the other characters or in the same pass; otherwise the & of
  // &lt; would be escaped a second time.
  EXPECT_NE(html.find(": job_id &lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;; "
                      "host &lt;b&gt;&quot;h&quot;&amp;<br>\n"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

}  // namespace
