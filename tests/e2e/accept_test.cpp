// The real server out of descriptors: accepting pauses instead of spinning,
// says so once, and serves again as soon as descriptors are free.
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "e2e/e2e_common.h"

namespace {

TEST(Accept, OutOfDescriptorsPausesLogsOnceAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (the dynamic-type check
  // probes memory through a pipe): out of them, the check of the first error
  // code the accept makes fails and ends the server.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "2"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  ASSERT_TRUE(s.proc().limit_open_files(32));
  // Idle clients take every descriptor the server has left; more wait in
  // the listen backlog.
  std::vector<int> idle;
  for (int i = 0; i < 48; ++i) {
    const int fd = nyx_test::open_idle_connection(s.proc().port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const std::string line = "accepting a connection failed (Too many open files); trying again every 100 ms";
  ASSERT_TRUE(s.proc().wait_for_output(line)) << s.proc().out();
  // A moment for what start-up left running (the BLAS threads spin for a
  // while) and for a descriptor freed on the way, which ends one run of
  // failures and lets the next begin.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t logged = nyx_e2e::count_of(s.proc().out(), line);
  // While it lasts the server stays idle (a busy retry took more than a
  // CPU) and says nothing more.
  const double cpu0 = s.proc().cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(s.proc().cpu_seconds() - cpu0, 0.5);
  EXPECT_EQ(nyx_e2e::count_of(s.proc().out(), line), logged) << s.proc().out();

  for (int fd : idle) ::close(fd);
  nyx_test::protocol_client c = s.client();
  c.set_timeout(10);
  EXPECT_EQ(c.status_page().status, 200) << s.proc().err();
}

}  // namespace
