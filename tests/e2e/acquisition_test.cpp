// Whole acquisitions over TCP: several client processes join one job, upload
// every reference and several repetitions of every multiband slice, and
// fetch every unaliased slice, which must equal the offline reconstruction
// of the same data. On CPU threads, GPU threads and both; two jobs
// at once; bad input beside a running job.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "e2e/acquisition.h"
#include "e2e/e2e_common.h"
#include "support/test_devices.h"

namespace {

using nyx_e2e::acquisition;
using nyx_e2e::worker_report;

// Relative difference to the offline slices. At the same place the server
// runs the same code on the same data: the slices are equal. Where host and
// device threads share a job only the rounding of their libraries differs.
const double kSamePlace = 0;
const double kEitherPlace = 1e-5;

acquisition small_acquisition(const std::string& id, size_t nBands, int nMBSlices, int reps) {
  acquisition a;
  a.job_id = id;
  a.nCols = 32;
  a.nLines = 32;
  a.nChannels = 8;
  a.nBands = nBands;
  a.nMBSlices = nMBSlices;
  a.reps = reps;
  a.KernelSize = 5;
  return a;
}

void expect_complete(const acquisition& a, const std::vector<worker_report>& reports, const std::string& what,
                     double tolerance) {
  size_t results = 0;
  for (const worker_report& r : reports) {
    for (const std::string& f : r.failures) ADD_FAILURE() << what << " worker " << r.worker_id << ": " << f;
    EXPECT_LE(r.max_error, tolerance) << what << " worker " << r.worker_id;
    results += r.results;
  }
  EXPECT_EQ(a.slices(), results) << what;
}

// The counter rows of the status page.
std::string counters(size_t active, size_t completed, size_t errors) {
  return "<tr bgcolor=\"MediumSeaGreen\"><td>Currently active jobs:</td><td>" + std::to_string(active) +
         "</td></tr>\n<tr bgcolor=\"LightSkyBlue\"><td>Successfully completed jobs:</td><td>" +
         std::to_string(completed) + "</td></tr>\n<tr bgcolor=\"Yellow\"><td>Jobs with error:</td><td>" +
         std::to_string(errors) + "</td></tr>\n";
}

struct server_case {
  std::string name;
  std::vector<std::string> options;
  std::string devices;
  int DoublePrecisionKernelCalc;
  int precision_mode;
  int place;  // of the offline reconstruction
  double tolerance;
};
void PrintTo(const server_case& c, std::ostream* os) { *os << c.name; }

class WholeAcquisition : public ::testing::TestWithParam<server_case> {};

TEST_P(WholeAcquisition, EverySliceEqualsTheOfflineReconstruction) {
  const server_case& c = GetParam();
  if (!c.devices.empty()) NYX_NEED_GPUS(std::stoul(c.devices));
  acquisition a = small_acquisition("acq-" + c.name, 3, 4, 3);
  a.DoublePrecisionKernelCalc = c.DoublePrecisionKernelCalc;
  a.precision_mode = c.precision_mode;
  a.place = c.place;
  std::unique_ptr<nyx_test::test_gpu> device;
  if (c.place != 0) {
    device.reset(new nyx_test::test_gpu);
    a.device_handle = device->handle();
  }
  ASSERT_TRUE(a.build());
  device.reset();
  nyx_e2e::running_server s(c.options, {{"NYX_SIM_GPUS", c.devices}});
  ASSERT_TRUE(s.started()) << s.proc().err();

  const std::vector<worker_report> reports = nyx_e2e::run_acquisition(a, s.proc().port(), 3);
  expect_complete(a, reports, c.name, c.tolerance);
  std::vector<long> ids;
  for (const worker_report& r : reports) ids.push_back(r.worker_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ((std::vector<long>{1, 2, 3}), ids);

  const nyx_test::http_response page = s.client().status_page();
  EXPECT_NE(std::string::npos, page.body.find(counters(0, 1, 0))) << page.body;
  EXPECT_NE(std::string::npos, page.body.find("job_id acq-" + c.name + "_closed; host 127.0.0.1<br>"));
  EXPECT_EQ(0, s.stop());
  EXPECT_EQ("", s.proc().err());
}

INSTANTIATE_TEST_SUITE_P(
    Threads, WholeAcquisition,
    // Single-precision kernels on a device differ from the host's in
    // rounding well beyond summation order, so a GPU server is compared
    // with the reconstruction on a simulated device, and a mixed one
    // (either kind of thread may take a slice) uses its default of
    // double-precision kernels.
    ::testing::Values(
        server_case{"cpu", {"--cpu-threads", "3", "--io-threads", "8"}, "", 0, 0, 0, kSamePlace},
        server_case{"gpu", {"--cpu-threads", "0", "--gpu-devices", "2", "--io-threads", "8"}, "2", 0, 0, 1, kSamePlace},
        server_case{"mixed",
                    {"--cpu-threads", "2", "--gpu-device-list", "1", "--gpu-threads", "2", "--io-threads", "8"},
                    "2",
                    -1,
                    1,
                    0,
                    kEitherPlace}),
    [](const ::testing::TestParamInfo<server_case>& i) { return i.param.name; });

TEST(Acquisition, TwoJobsAtOnceKeepTheirData) {
  NYX_NEED_GPUS(1);
  acquisition a = small_acquisition("job-a", 2, 3, 2);
  // Either kind of thread may take a slice: double-precision kernels keep
  // host and device within rounding.
  a.DoublePrecisionKernelCalc = 2;
  acquisition b = small_acquisition("job-b", 3, 2, 2);
  b.DoublePrecisionKernelCalc = -1;  // the default on a GPU server: double kernel, single unaliasing
  b.precision_mode = 1;
  b.nChannels = 6;
  b.seed = 99;
  ASSERT_TRUE(a.build());
  ASSERT_TRUE(b.build());
  nyx_e2e::running_server s({"--cpu-threads", "2", "--gpu-devices", "1", "--io-threads", "8"}, {{"NYX_SIM_GPUS", "1"}});
  ASSERT_TRUE(s.started()) << s.proc().err();

  std::vector<worker_report> ra, rb;
  std::thread ta([&] { ra = nyx_e2e::run_acquisition(a, s.proc().port(), 2); });
  std::thread tb([&] { rb = nyx_e2e::run_acquisition(b, s.proc().port(), 2); });
  ta.join();
  tb.join();
  expect_complete(a, ra, "job-a", kEitherPlace);
  expect_complete(b, rb, "job-b", kEitherPlace);
  const nyx_test::http_response page = s.client().status_page();
  EXPECT_NE(std::string::npos, page.body.find(counters(0, 2, 0))) << page.body;
  EXPECT_NE(std::string::npos, page.body.find("precision=dp<br>"));
  EXPECT_NE(std::string::npos, page.body.find("precision=dp->sp<br>"));
  EXPECT_EQ(0, s.stop());
}

// While one job runs, another client sends garbage, malformed requests,
// wrong sizes and a body cut short: that client's job fails, the running job
// and the server carry on.
TEST(Acquisition, BadInputLeavesTheServerServingAndTheOtherJobIntact) {
  acquisition good = small_acquisition("good", 2, 3, 4);
  ASSERT_TRUE(good.build());
  acquisition bad = small_acquisition("bad", 2, 2, 1);
  ASSERT_TRUE(bad.build());
  nyx_e2e::running_server s({"--cpu-threads", "2", "--io-threads", "8"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();

  std::vector<worker_report> reports;
  std::thread t([&] { reports = nyx_e2e::run_acquisition(good, s.proc().port(), 2); });

  // Log lines from here on belong to this test (the start-up probe of the
  // port was a connection without a request).
  const size_t log_start = s.proc().out().size();
  const long w = c.start_job("bad", bad.startjob_headers("bad"));
  ASSERT_GT(w, 0);
  const std::vector<float2>& slice = bad.sb[0][0];
  // Bytes the parser refuses, and a verb nobody knows.
  EXPECT_EQ(400, c.raw("\x01\x02 garbage\r\n\r\n").status);
  EXPECT_EQ(400, c.raw("DELETE 1 HTTP/1.0\r\n\r\n").status);
  // Malformed numbers do not fail a job.
  EXPECT_EQ(400, c.request("GETRESULT", std::to_string(w), {{"cSBSlice", "1"}, {"cRep", "0"}}).status);
  EXPECT_EQ(400, c.put_sb_raw(w, 1, 1, 1, slice).status);  // cEcoLine 1 reduces to 0
  // A client that disappears halfway through its body.
  const std::string body = nyx_test::slice_bytes(slice);
  EXPECT_TRUE(c.send_and_close("PUTSBRAW " + std::to_string(w) +
                               " HTTP/1.0\r\ncSBSlice: 1\r\ncEcoLine: 17\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
  // Its slot is still free when it disappears: wait for that before the next
  // upload of the same slice fails the job (its head would be refused then).
  const std::string gone = nyx_e2e::log_entry("ERROR", "connection::handle_read()", "ERROR: connection failed!");
  for (int i = 0; i < 2000 && s.proc().out().find(gone, log_start) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A body one sample short fails the job; after that every upload is refused.
  std::vector<float2> short_slice(slice.begin(), slice.end() - 1);
  EXPECT_EQ(400, c.put_sb_raw(w, 1, 1, 17, short_slice).status);
  EXPECT_EQ(400, c.put_sb_raw(w, 2, 1, 17, slice).status);
  EXPECT_EQ(400, c.put_mb_raw(w, 1, 1, 1, 17, bad.mb[0][0]).status);
  EXPECT_EQ(200, c.end_job(w, "bad").status);

  t.join();
  expect_complete(good, reports, "good", kSamePlace);

  // Still serving: a new job opens and the page counts both.
  const long w2 = c.start_job("after", good.startjob_headers("after"));
  EXPECT_GT(w2, 0);
  EXPECT_EQ(200, c.end_job(w2, "after").status);
  const nyx_test::http_response page = c.status_page();
  EXPECT_NE(std::string::npos, page.body.find(counters(0, 2, 1))) << page.body;
  EXPECT_NE(std::string::npos, page.body.find("<th bgcolor=\"Yellow\">Error</th><td>\n"));
  EXPECT_EQ(0, s.stop());
  const std::string out = s.proc().out().substr(log_start);
  EXPECT_EQ("", s.proc().err());
  EXPECT_EQ(1u, nyx_e2e::count_of(out, gone)) << out;
  EXPECT_NE(std::string::npos, out.find("PUTSBRAW/wkr" + std::to_string(w) +
                                        " - SBslice 1 echo 1 -> expected 65536, received 65528 bytes!"));
}

}  // namespace
