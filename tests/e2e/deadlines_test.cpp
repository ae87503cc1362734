// Connection deadlines of the real server: uploads whose clients fell
// silent half-way give back what they hold, and the memory limit serves
// another job again; the job of a silent client is not failed.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/acquisition.h"
#include "e2e/e2e_common.h"
#include "e2e/scheduling_scenarios.h"

namespace {

TEST(Deadlines, SilentUploadsGiveBackTheirMemory) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "2", "--memory-limit", "4", "--io-timeout", "1"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  c.set_timeout(20);
  // 2 bands of 128 x 128 x 2 samples (256 KiB): an upload holds 768 KiB
  // from its head on, five of them 3.75 of the 4 MiB.
  nyx_e2e::acquisition a = nyx_e2e::small_acquisition("silent");
  a.FakeKernelCalcDelay = a.FakeUnwrapCalcDelay = 1;
  ASSERT_TRUE(a.build());
  const long silent = c.start_job(a.job_id, a.startjob_headers("silent"));
  ASSERT_GT(silent, 0);
  const std::string body = nyx_test::slice_bytes(a.mb[0][0]);
  std::vector<int> clients;
  for (int rep = 1; rep <= 5; ++rep) {
    const int fd = nyx_test::open_idle_connection(s.proc().port());
    ASSERT_GE(fd, 0);
    const std::string head = "PUTMBRAW " + std::to_string(silent) +
                             " HTTP/1.0\r\ncMBSlice: 1\r\ncRep: " + std::to_string(rep) +
                             "\r\ncEcoLine: 17\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                             body.substr(0, body.size() / 2);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    clients.push_back(fd);
  }
  const std::string line =
      "ERROR: connection from 127.0.0.1 closed: request body made no progress for 1 s (131072 of 262144 bytes)";
  for (int i = 0; i < 1000 && nyx_e2e::count_of(s.proc().out(), line) < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(5u, nyx_e2e::count_of(s.proc().out(), line)) << s.proc().out();
  EXPECT_EQ(0u, nyx_e2e::count_of(s.proc().out(), "connection failed"));
  EXPECT_EQ(0, nyx_e2e::settled_bytes_in_use(c));
  EXPECT_NE(std::string::npos, c.status_page().body.find("<tr><td>I/O timeout:</td><td>1 s</td></tr>"));
  for (int fd : clients) ::close(fd);

  // Another job's uploads fit again, and the silent job was not failed: its
  // own uploads go through as well.
  nyx_e2e::acquisition b = a;
  b.job_id = "victim";
  const std::vector<nyx_e2e::worker_report> reports = nyx_e2e::run_acquisition(b, s.proc().port(), 1);
  ASSERT_EQ(1u, reports.size());
  EXPECT_TRUE(reports[0].failures.empty()) << reports[0].failures[0];
  EXPECT_EQ(2u, reports[0].results);
  for (size_t band = 0; band < 2; ++band)
    EXPECT_EQ(200, c.put_sb_raw(silent, a.sb_slice(1, band), 1, a.echo_line + 1, a.sb[0][band]).status);
  EXPECT_EQ(200, c.put_mb_raw(silent, 1, 1, 1, a.echo_line + 1, a.mb[0][0]).status);
  EXPECT_EQ(200, c.get_result(silent, 1, 1, 1).status);
}

}  // namespace
