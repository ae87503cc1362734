// The real server out of descriptors: accepting pauses instead of spinning,
// says so once, and serves again as soon as descriptors are free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "e2e/e2e_common.h"

namespace {

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST(Accept, OutOfDescriptorsPausesLogsOnceAndRecovers) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "2"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  ASSERT_TRUE(s.proc().limit_open_files(32));
  // Idle clients take every descriptor the server has left; more wait in
  // the listen backlog.
  std::vector<int> idle;
  for (int i = 0; i < 48; ++i) {
    const int fd = connect_to(s.proc().port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const std::string line = "accepting a connection failed (Too many open files); trying again every 100 ms";
  ASSERT_TRUE(s.proc().wait_for_output(line)) << s.proc().out();
  // While it lasts the server stays idle (a busy retry took more than a CPU).
  const double cpu0 = s.proc().cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(s.proc().cpu_seconds() - cpu0, 0.5);
  EXPECT_EQ(nyx_e2e::count_of(s.proc().out(), line), 1u);

  for (int fd : idle) ::close(fd);
  nyx_test::protocol_client c = s.client();
  c.set_timeout(10);
  EXPECT_EQ(c.status_page().status, 200);
  EXPECT_EQ(nyx_e2e::count_of(s.proc().out(), line), 1u);
}

}  // namespace
