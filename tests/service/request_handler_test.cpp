// Dispatch, the number rule, STARTJOB and the status page.
#include <climits>

#include "service/request_handler_verbs.h"
#include "tests/service/request_handler_fixture.h"

namespace nyx_test {
namespace {

// The rows fix the grammar: leading spaces (no tab or newline), one optional sign directly before
// the digits, then at least one digit, with anything after the digits ignored. So "12abc" reads
// 12, while "- 3" and "+-3" are unreadable. A value outside the range of int is refused, not
// clamped: 2147483648 fails although 2147483647 reads.
TEST(request_number_rule, reads_like_the_protocol) {
  struct row {
    const char* text;
    bool readable;
    int value;
  } rows[] = {
      {"12", true, 12},
      {"12abc", true, 12},
      {" 7", true, 7},
      {"   -3x", true, -3},
      {"+5", true, 5},
      {"0", true, 0},
      {"007", true, 7},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"- 3", false, 0},
      {"+-3", false, 0},
      {"x12", false, 0},
      {"\t7", false, 0},
      {"\n7", false, 0},
  };
  for (const auto& r : rows) {
    // No row reads as 42, so finding 42 afterwards shows that a refused text left the caller's
    // variable alone. The defaults of STARTJOB depend on this.
    int v = 42;
    EXPECT_EQ(request_verbs::read_int(r.text, v), r.readable) << '"' << r.text << '"';
    EXPECT_EQ(v, r.readable ? r.value : 42) << '"' << r.text << '"';
  }
}

TEST(request_number_rule, last_readable_header_wins_and_target_gives_worker_id) {
  int v = -1;
  // The headers are applied in order: 2 is read, "nbands" is passed over because names match by
  // case, 3 replaces 2, and the unreadable "x" leaves 3 standing.
  request_verbs::read_header_int(
      make_request("X", "", {{"nBands", "2"}, {"nbands", "9"}, {"nBands", "3"}, {"nBands", "x"}}), "nBands", v);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(request_verbs::read_worker_id(make_request("X", "17", {})), 17);
  // The target goes through the same number rule from its first character, so a leading slash
  // makes it unreadable and the id stays at -1.
  EXPECT_EQ(request_verbs::read_worker_id(make_request("X", "/17", {})), -1);
  EXPECT_EQ(request_verbs::read_worker_id(make_request("X", "", {})), -1);
}

// Methods match by their beginning and by case, so GETRESULTS still counts as GETRESULT. GET is
// itself a prefix of GETRESULT, which is why the longer name has to win; otherwise these rows
// would get the status page instead of a refusal.
TEST_F(handler_test, dispatch_by_method_prefix) {
  struct row {
    const char* method;
    const char* first_error;  // the one ERROR line, or "" for none
    http_reply::status_type status;
    const char* status_line_start;
  } rows[] = {
      {"STARTJOBX", "", http_reply::ok, "HTTP/1.0 0 CreatedJob"},
      {"GET", "", http_reply::ok, "HTTP/1.0 200 OK"},
      {"GETX", "", http_reply::ok, "HTTP/1.0 200 OK"},
      {"GETRESULT", "GETRESULT malformed request: id -1; cSBSlice -1; cEcho 1; cRep -1", http_reply::bad_request, ""},
      {"GETRESULTS", "GETRESULT malformed request: id -1; cSBSlice -1; cEcho 1; cRep -1", http_reply::bad_request, ""},
      {"PUTSBRAW2", "PUTSBRAW malformed request: id -1; cSBSlice -1; cEcho 1; cEcoLine -1", http_reply::bad_request,
       ""},
      {"PUTMBRAW", "PUTMBRAW malformed request: id -1; cMBSlice -1; cRep -1; cEcho 1; cEcoLine -1",
       http_reply::bad_request, ""},
      {"PUTIMAGE", "PUTIMAGE malformed request: id -1", http_reply::bad_request, ""},
      {"ENDJOBNOW", "ENDJOB malformed request: id -1", http_reply::bad_request, ""},
      {"startjob", "Received invalid request", http_reply::bad_request, ""},
      {"get", "Received invalid request", http_reply::bad_request, ""},
      {"PUT", "Received invalid request", http_reply::bad_request, ""},
      {"POST", "Received invalid request", http_reply::bad_request, ""},
  };
  for (const auto& r : rows) {
    // The log capture is one shared instance; without clearing it, errors() would still hold the
    // lines of the row before.
    log_capture::instance().clear();
    const http_reply rep = run(r.method, "", {});
    EXPECT_EQ(rep.status, r.status) << r.method;
    // Only as many characters as the row gives are compared, so an empty beginning accepts
    // whatever status line a refusal carries.
    EXPECT_EQ(rep.status_line.substr(0, std::string(r.status_line_start).size()), r.status_line_start) << r.method;
    if (*r.first_error)
      expect_refused(rep, r.first_error);
    else
      EXPECT_TRUE(errors().empty()) << r.method;
  }
}

TEST_F(handler_test, request_dump_only_with_debug_and_before_dispatch) {
  run("BOGUS", "target", {{"nBands", "3"}, {"nEchoes", "1"}});
  auto lines = log_capture::instance().of_category("request_handler::handle_request()");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, log4cpp::Priority::DEBUG);
  // The dump joins the method and the headers as /name=value in the order sent. The target is not
  // part of it.
  EXPECT_EQ(lines[0].message, "BOGUS/nBands=3/nEchoes=1");
  // The refusal follows the dump in the log, which shows that the dump is written before the
  // method is looked at.
  EXPECT_EQ(lines[1].message, "Received invalid request");

  log_capture::instance().clear();
  // Above DEBUG the dump disappears, but the refusal, being an error, must still be logged.
  set_root_priority(log4cpp::Priority::INFO);
  run("BOGUS", "target", {{"nBands", "3"}});
  lines = log_capture::instance().of_category("request_handler::handle_request()");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Received invalid request");
}

// The numbers sent for the keys from KernelSize to DoublePrecisionKernelCalc all differ from the
// defaults checked in the next test, so a key that is dropped or stored in the wrong field shows
// up here. The unknown key must be ignored without an error.
TEST_F(handler_test, startjob_passes_every_key_and_replies_with_the_worker_id) {
  const http_reply rep = run("STARTJOB", "uid-1",
                             {{"ProcessName", "recon #1"},
                              {"nBands", "4"},
                              {"nMBSlices", "5"},
                              {"nEchoes", "2"},
                              {"nCols", "32"},
                              {"nLines", "24 lines"},
                              {"nChannels", " 8"},
                              {"KernelSize", "7"},
                              {"PEShift", "3"},
                              {"ROShift", "2"},
                              {"SBShiftPEFactor", "-2"},
                              {"MBShiftPEFactor", "4"},
                              {"FakeKernelCalcDelay", "11"},
                              {"FakeUnwrapCalcDelay", "12"},
                              {"nBandsPerKernel", "2"},
                              {"RegularizationAlgo", "1"},
                              {"DoublePrecisionKernelCalc", "2"},
                              {"PerformRoFT", "1"},
                              {"LeakBlockKernel", "5"},
                              {"KernelFirstEchoOnly", "0"},
                              {"FixKernelScaling", "x"},
                              {"SendACKs", "-1"},
                              {"Unknown", "7"}});
  EXPECT_EQ(rep.status, http_reply::ok);
  // The worker id stands where an HTTP status code normally would, so the first worker gets "1"
  // here and a refused one "0".
  EXPECT_EQ(rep.status_line, "HTTP/1.0 1 CreatedJob\r\n");
  EXPECT_TRUE(rep.content.empty());
  ASSERT_EQ(rep.headers.size(), 2u);
  EXPECT_EQ(rep.headers[0].name, "Content-Length");
  EXPECT_EQ(rep.headers[0].value, "0");
  EXPECT_EQ(rep.headers[1].name, "Content-Type");
  EXPECT_EQ(rep.headers[1].value, "text/plain");
  EXPECT_TRUE(errors().empty());

  ASSERT_EQ(manager.jobs.size(), 1u);
  const job_info& j = *manager.jobs[0];
  EXPECT_EQ(j.job_id, "uid-1");
  EXPECT_EQ(j.host, client);
  EXPECT_EQ(j.nBands, 4);
  EXPECT_EQ(j.nMBSlices, 5);
  EXPECT_EQ(j.nEchoes, 2);
  EXPECT_EQ(j.nCols, 32);
  // The number rule applies to headers too: "24 lines" gives 24, and " 8" below gives 8.
  EXPECT_EQ(j.nLines, 24);
  EXPECT_EQ(j.nChannels, 8);
  EXPECT_EQ(j.KernelSize, 7);
  EXPECT_EQ(j.PEShift, 3);
  EXPECT_EQ(j.ROShift, 2);
  EXPECT_EQ(j.SBShiftPEFactor, -2);
  EXPECT_EQ(j.MBShiftPEFactor, 4);
  EXPECT_EQ(j.FakeKernelCalcDelay, 11);
  EXPECT_EQ(j.FakeUnwrapCalcDelay, 12);
  EXPECT_EQ(j.nBandsPerKernel, 2);
  EXPECT_EQ(j.RegularizationAlgo, 1);
  EXPECT_EQ(j.DoublePrecisionKernelCalc, 2);
  // A flag is set by a value above zero: 1 and 5 turn theirs on, while 0, -1 and the unreadable
  // "x" leave theirs off.
  EXPECT_TRUE(j.PerformRoFT);
  EXPECT_TRUE(j.LeakBlockKernel);
  EXPECT_FALSE(j.KernelFirstEchoOnly);
  EXPECT_FALSE(j.FixKernelScaling);
  EXPECT_FALSE(j.SendACKs);
  EXPECT_FALSE(j.save_only);
  EXPECT_TRUE(log_capture::instance().count_containing("recon #1 joined as worker #1 to new job #1"));
}

TEST_F(handler_test, startjob_defaults_for_missing_or_unreadable_keys) {
  // Only the sizes are given; unreadable values keep the defaults.
  run("STARTJOB", "uid-2",
      {{"nBands", std::to_string(nBands)},
       {"nMBSlices", std::to_string(nMBSlices)},
       {"nEchoes", std::to_string(nEchoes)},
       {"nCols", std::to_string(nCols)},
       {"nLines", std::to_string(nLines)},
       {"nChannels", std::to_string(nChannels)},
       {"KernelSize", "big"},
       {"PEShift", ""},
       {"SendACKs", "yes"},
       {"nBands", "99999999999"}});
  ASSERT_EQ(manager.jobs.size(), 1u);
  const job_info& j = *manager.jobs[0];
  EXPECT_EQ(j.nBands, nBands);  // the earlier readable value stays
  // "big" and the empty PEShift are unreadable, so these two fields show the defaults just like
  // the keys that were not sent.
  EXPECT_EQ(j.KernelSize, 5);
  EXPECT_EQ(j.PEShift, 1);
  EXPECT_EQ(j.ROShift, 0);
  EXPECT_EQ(j.SBShiftPEFactor, 1);
  EXPECT_EQ(j.MBShiftPEFactor, -1);
  EXPECT_EQ(j.FakeKernelCalcDelay, 0);
  EXPECT_EQ(j.FakeUnwrapCalcDelay, 0);
  EXPECT_EQ(j.nBandsPerKernel, nBands);  // -1 resolved by the job manager
  EXPECT_EQ(j.RegularizationAlgo, 3);
  EXPECT_EQ(j.DoublePrecisionKernelCalc, -1);
  EXPECT_FALSE(j.PerformRoFT || j.LeakBlockKernel || j.KernelFirstEchoOnly || j.FixKernelScaling || j.SendACKs ||
               j.save_only);
}

TEST_F(handler_test, startjob_refused_join_and_save_only) {
  // No headers: nBands -1, refused by the job manager; worker id 0 with 200.
  http_reply rep = run("STARTJOB", "", {});
  EXPECT_EQ(rep.status, http_reply::ok);
  EXPECT_EQ(rep.status_line, "HTTP/1.0 0 CreatedJob\r\n");
  EXPECT_TRUE(errors().empty());

  // The refused request above used up no worker id, so the first accepted worker is still number
  // 1.
  EXPECT_EQ(start_job("uid-3"), 1u);
  EXPECT_EQ(start_job("uid-3"), 2u);  // same parameters, same host: joins
  EXPECT_EQ(manager.jobs.size(), 1u);
  EXPECT_EQ(start_job("uid-3", {}, stranger), 0u);  // the host is part of the job
  // The stranger's refusal took no number either, so this worker is 3, following 2. Its differing
  // job id makes a second job, which is the last in the list.
  EXPECT_EQ(start_job("uid-4", {{"nBands", "33"}, {"SaveToFile", "1"}}), 3u);
  EXPECT_TRUE(manager.jobs.back()->save_only);
}

TEST_F(handler_test, status_page_frame_and_length) {
  // The job id contains markup on purpose: the page must show it escaped, or a client could put
  // its own HTML into it.
  start_job("<b>job</b>");
  log_capture::instance().clear();
  const http_reply rep = run("GETSTATUS", "/index.html", {{"Host", "x"}});
  EXPECT_EQ(rep.status, http_reply::ok);
  EXPECT_EQ(rep.status_line, "HTTP/1.0 200 OK\r\n");
  std::string fragment;
  manager.dump_status(fragment);
  const std::string head =
      "<html>\n<head>\n<title>nyxQuarnel Server Status</title>\n</head>\n<body>\n"
      "<center><h1>nyxQuarnel Server Status</h1></center>\n";
  const std::string tail = "</body>\n</html>\n";
  // This also guards the substr for the tail below: with a shorter page the unsigned subtraction
  // would wrap around.
  ASSERT_GT(rep.content.size(), head.size() + tail.size());
  EXPECT_EQ(rep.content.substr(0, head.size()), head);
  EXPECT_EQ(rep.content.substr(rep.content.size() - tail.size()), tail);
  // The fragment names the uptime, which moves: compare its table of counters.
  EXPECT_NE(rep.content.find("Total jobs since last restart:</td><td>1</td>"), std::string::npos);
  EXPECT_NE(rep.content.find("&lt;b&gt;job&lt;/b&gt;"), std::string::npos);
  // The fragment is fetched a second time after the reply, so its text may differ in the uptime;
  // its length is compared instead, to show that nothing else stands between head and tail.
  EXPECT_EQ(rep.content.size() - head.size() - tail.size(), fragment.size());
  ASSERT_EQ(rep.headers.size(), 2u);
  EXPECT_EQ(rep.headers[0].name, "Content-Length");
  // The length covers the whole page, head and tail included, not just the fragment.
  EXPECT_EQ(rep.headers[0].value, std::to_string(rep.content.size()));
  EXPECT_EQ(rep.headers[1].name, "Content-Type");
  EXPECT_EQ(rep.headers[1].value, "text/html");
  EXPECT_EQ(handler_lines(log4cpp::Priority::INFO),
            std::vector<std::string>{"We have a request from a web browser for /index.html"});
}

}  // namespace
}  // namespace nyx_test
