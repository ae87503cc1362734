// Memory and robustness figures of a server program, measured from outside
// over loopback (resident memory from /proc/<pid>/status, CPU time from
// /proc/<pid>/stat):
//
//   announce    two uploads announcing 16 GiB to a job of 4 KiB slices, the
//               body streamed until the server answers (at most 1 GiB or
//               20 s each): reply time, resident memory growth
//   unfetched   an 8-band job of 1 MiB slices, PUTMBRAW after PUTMBRAW and
//               no GETRESULT, with --memory-limit 1024 where the program
//               has it: growth when refusals begin (or after 300 uploads),
//               memory after ENDJOB
//   slots       the largest slot shape (32 bands, 128 multiband slices, 16
//               echoes) with 2 KiB slices: growth per upload over 144
//               uploads, memory after ENDJOB
//   putimage    10 trials of two simultaneous 64 MiB PUTIMAGEs to one file:
//               trials whose file is the body of a request answered 200
//   descriptors the server's descriptor limit lowered to 32 and 64 idle
//               clients: CPU while it is exhausted, time until a status
//               request is answered once they have gone
//   saveroot    --save-root with links in the root: names that try to
//               leave it (refused? the file outside unchanged? nothing left
//               in the root?), 400 uploads while a directory is swapped for
//               a link to the outside (how many land outside), names that
//               stay inside (through links, 250 bytes long), a replaced
//               0600 file's mode
//
//   bench_memory [--only NAME] SERVER_BINARY
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_scenarios.h"
#include "e2e/save_root_scenarios.h"
#include "jobs/slice_slots.h"
#include "support/protocol_client.h"
#include "support/synthetic_slices.h"
#include "support/test_job.h"

namespace {

using clk = std::chrono::steady_clock;
using nyx_test::header_list;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }
double mb(double bytes) { return bytes / 1e6; }
void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::string binary;
bool has_memory_limit = false;

// The program, started on a free loopback port.
struct server {
  nyx_test::server_process proc{binary};
  bool up = false;
  explicit server(std::vector<std::string> options) {
    up = proc.start_listening(options, {{"OPENBLAS_NUM_THREADS", "1"}});
    if (!up) std::fprintf(stderr, "server did not start: %s\n", proc.err().c_str());
  }
  ~server() {
    proc.send_signal(SIGTERM);
    proc.wait_exit(30);
  }
  nyx_test::protocol_client client(int timeout_s = 120) const {
    nyx_test::protocol_client c(proc.port());
    c.set_timeout(timeout_s);
    return c;
  }
  // Resident memory once it has settled.
  size_t settled_rss() {
    size_t last = proc.rss_bytes();
    for (int i = 0; i < 30; ++i) {
      pause_s(0.1);
      const size_t now = proc.rss_bytes();
      if (now < last + 500000 && now + 500000 > last) return now;
      last = now;
    }
    return last;
  }
};

// The peak resident memory of a process while it is watched.
struct rss_watch {
  explicit rss_watch(nyx_test::server_process& p)
      : thread([this, &p] {
          while (!stop) {
            peak = std::max(peak.load(), p.rss_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~rss_watch() { finish(); }
  size_t finish() {
    stop = true;
    if (thread.joinable()) thread.join();
    return peak;
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> peak{0};
  std::thread thread;
};

header_list job(int nBands, int nMBSlices, int nEchoes, int nCols, int nLines, int nChannels) {
  nyx_test::test_job j = nyx_test::test_job::sized(nBands, nMBSlices, nEchoes, nCols, nLines, nChannels);
  j.process = "bench";
  j.KernelSize = 3;
  j.PEShift = 2;
  j.MBShiftPEFactor = 1;
  j.RegularizationAlgo = 1;
  j.DoublePrecisionKernelCalc = 0;
  j.FixKernelScaling = true;
  return j.startjob_headers();
}

// ---- announce ------------------------------------------------------------------

struct announce_result {
  double reply_s = -1;  // -1: no reply
  double sent = 0;
};

// Sends the head, then body bytes in 1 MiB pieces, looking for a reply
// between them, as a client that sends its whole body before it reads would
// see the server.
announce_result announce(unsigned short port, const std::string& head) {
  announce_result r;
  const int fd = nyx_test::open_idle_connection(port);
  if (fd < 0) return r;
  const clk::time_point t0 = clk::now();
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string piece(1 << 20, 'x');
  while (r.sent < double(1u << 30) && since(t0) < 20) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) r.reply_s = since(t0);
      break;
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
    const ssize_t k = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && errno != EAGAIN) break;
    if (k > 0) r.sent += double(k);
  }
  ::close(fd);
  return r;
}

void bench_announce() {
  server s({"--cpu-threads", "2", "--io-threads", "8"});
  if (!s.up) return;
  auto c = s.client();
  const long w1 = c.start_job("announce-sb", job(2, 1, 1, 16, 16, 2));
  const long w2 = c.start_job("announce-mb", job(2, 1, 1, 16, 16, 2));
  const size_t start = s.settled_rss();
  rss_watch watch(s.proc);
  const std::string length = "Content-Length: 17179869184\r\n\r\n";
  announce_result a, b;
  std::thread ta([&] {
    a = announce(s.proc.port(),
                 "PUTSBRAW " + std::to_string(w1) + " HTTP/1.0\r\ncSBSlice: 1\r\ncEcoLine: 2\r\n" + length);
  });
  std::thread tb([&] {
    b = announce(s.proc.port(),
                 "PUTMBRAW " + std::to_string(w2) + " HTTP/1.0\r\ncMBSlice: 1\r\ncRep: 1\r\ncEcoLine: 2\r\n" + length);
  });
  ta.join();
  tb.join();
  const size_t peak = watch.finish();
  for (const auto& x : {std::make_pair("PUTSBRAW", a), std::make_pair("PUTMBRAW", b)}) {
    if (x.second.reply_s >= 0)
      std::printf("announce  %s 16 GiB: reply after %.3f s, %.1f MB of body sent\n", x.first, x.second.reply_s,
                  mb(x.second.sent));
    else
      std::printf("announce  %s 16 GiB: no reply, %.1f MB of body sent\n", x.first, mb(x.second.sent));
  }
  std::printf("announce  resident memory: start %.1f MB, peak growth %+.1f MB\n", mb(double(start)),
              mb(double(peak) - double(start)));
}

// ---- unfetched -------------------------------------------------------------------

void bench_unfetched() {
  std::vector<std::string> options = {"--cpu-threads", "4", "--io-threads", "8"};
  if (has_memory_limit) options.insert(options.end(), {"--memory-limit", "1024"});
  server s(options);
  if (!s.up) return;
  auto c = s.client();
  // 8 bands of 128 x 128 x 8 samples: 1 MiB slices.
  nyx_test::slice_geometry g;
  g.nCols = g.nLines = 128;
  g.nChannels = 8;
  g.nBands = 8;
  nyx_test::synthetic_options opt;
  const std::vector<nyx_test::slice_t> sb = nyx_test::make_sb_slices(g, opt);
  const nyx_test::slice_t mb_slice = nyx_test::make_mb_slice(sb, g, 2, 1, 64);
  const size_t start = s.settled_rss();
  const long w = c.start_job("unfetched", job(8, 1, 1, 128, 128, 8));
  for (size_t b = 0; b < 8; ++b) c.put_sb_raw(w, int(slice_slots::band_slice(1, int64_t(b), 1)), 1, 65, sb[b]);
  int accepted = 0;
  size_t at_refusal = 0;
  rss_watch watch(s.proc);
  for (int rep = 1; rep <= 300; ++rep) {
    if (c.put_mb_raw(w, 1, rep, 1, 65, mb_slice).status != 200) {
      at_refusal = s.proc.rss_bytes();
      break;
    }
    ++accepted;
  }
  const size_t peak = watch.finish();
  const size_t before_end = s.settled_rss();
  c.end_job(w, "unfetched");
  pause_s(1);
  const size_t after_end = s.settled_rss();
  if (at_refusal)
    std::printf("unfetched %s: first refusal after %d uploads, growth then %+.1f MB\n",
                has_memory_limit ? "--memory-limit 1024" : "(no limit option)", accepted,
                mb(double(at_refusal) - double(start)));
  else
    std::printf("unfetched %s: no refusal in %d uploads, growth %+.1f MB\n",
                has_memory_limit ? "--memory-limit 1024" : "(no limit option)", accepted,
                mb(double(before_end) - double(start)));
  std::printf("unfetched peak growth %+.1f MB; start %.1f MB, after ENDJOB %.1f MB (%+.1f MB)\n",
              mb(double(peak) - double(start)), mb(double(start)), mb(double(after_end)),
              mb(double(after_end) - double(start)));
}

// ---- slots -------------------------------------------------------------------------

void bench_slots() {
  server s({"--cpu-threads", "1", "--io-threads", "8"});
  if (!s.up) return;
  auto c = s.client();
  const size_t start = s.settled_rss();
  const long w = c.start_job("largest", job(32, 128, 16, 16, 16, 1));
  const std::vector<float2> slice(16 * 16);
  c.put_mb_raw(w, 1, 1, 1, 2, slice);  // the server's own first-use buffers
  const size_t before = s.settled_rss();
  const int n = 144;
  int ok = 0;
  for (int rep = 2; rep < 2 + n; ++rep) ok += c.put_mb_raw(w, 1, rep, 1, 2, slice).status == 200 ? 1 : 0;
  const size_t after = s.settled_rss();
  c.end_job(w, "largest");
  pause_s(1);
  const size_t after_end = s.settled_rss();
  std::printf("slots     %d of %d uploads accepted: growth %+.1f MB, %.1f KB per upload\n", ok, n,
              mb(double(after) - double(before)), (double(after) - double(before)) / n / 1e3);
  std::printf("slots     start %.1f MB, after ENDJOB %.1f MB (%+.1f MB)\n", mb(double(start)), mb(double(after_end)),
              mb(double(after_end) - double(start)));
}

// ---- putimage ----------------------------------------------------------------------

void bench_putimage() {
  server s({"--cpu-threads", "1", "--io-threads", "8"});
  if (!s.up) return;
  auto c = s.client();
  const long w = c.start_job("images", nyx_test::test_job::save_only().startjob_headers());
  const std::string path = s.proc.dir() + "/race.dat";
  const std::string a(64 << 20, '\x11'), b(64 << 20, '\x22');
  int good = 0;
  const int trials = 10;
  for (int t = 0; t < trials; ++t) {
    int ra = 0, rb = 0;
    std::thread ta([&] { ra = c.request("PUTIMAGE", std::to_string(w), {{"SaveToFileName", path}}, a).status; });
    std::thread tb([&] { rb = c.request("PUTIMAGE", std::to_string(w), {{"SaveToFileName", path}}, b).status; });
    ta.join();
    tb.join();
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    good += (got == a && ra == 200) || (got == b && rb == 200) ? 1 : 0;
  }
  std::printf("putimage  %d of %d trials: the file is the whole body of a request answered 200\n", good, trials);
}

// ---- descriptors -------------------------------------------------------------------

void bench_descriptors() {
  server s({"--cpu-threads", "1", "--io-threads", "4"});
  if (!s.up) return;
  s.proc.limit_open_files(32);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    const int fd = nyx_test::open_idle_connection(s.proc.port());
    if (fd >= 0) idle.push_back(fd);
  }
  pause_s(1);
  const double cpu0 = s.proc.cpu_seconds();
  const clk::time_point t0 = clk::now();
  pause_s(3);
  const double cpu = (s.proc.cpu_seconds() - cpu0) / since(t0);
  for (int fd : idle) ::close(fd);
  const clk::time_point t1 = clk::now();
  auto c = s.client(30);
  const bool served = c.status_page().status == 200;
  const double resume = since(t1);
  const std::string out = s.proc.out();
  size_t lines = 0, failed = 0;
  const std::string accept_line = "accepting a connection failed";
  for (size_t p = out.find(accept_line); p != std::string::npos; p = out.find(accept_line, p + 1)) ++lines;
  for (size_t p = out.find("connection failed!"); p != std::string::npos; p = out.find("connection failed!", p + 1))
    ++failed;
  std::printf(
      "descriptors exhausted: CPU %.0f %%; status page %s %.3f s after the clients left; log: %zu "
      "accept failure lines, %zu \"connection failed\"\n",
      100 * cpu, served ? "answered" : "NOT answered", resume, lines, failed);
}

// ---- saveroot ----------------------------------------------------------------------

// A name as the table shows it: a long last part by its length.
std::string shown_name(const std::string& name) {
  const size_t slash = name.rfind('/') + 1;  // 0 without one
  if (name.size() - slash <= 60) return "'" + name + "'";
  return "'" + name.substr(0, slash) + "<" + std::to_string(name.size() - slash) + " bytes>'";
}

void bench_saveroot() {
  nyx_e2e::save_root_tree t;
  server s({"--cpu-threads", "1", "--io-threads", "8", "--save-root", t.root});
  if (!s.up) return;
  auto c = s.client();
  const long w = c.start_job("images", nyx_test::test_job::save_only().startjob_headers());
  int n = 0, refused = 0, unchanged = 0, clean = 0;
  for (const auto& r : nyx_e2e::put_refused(c, w, t)) {
    std::printf("saveroot  %s %-44s %d, outside file %s%s\n", r.escapes ? "escape " : "failing",
                shown_name(r.name).c_str(), r.status, r.outside_unchanged ? "unchanged" : "CHANGED",
                r.no_new_entry ? "" : ", left an entry in the root");
    ++n;
    refused += r.status == 400;
    unchanged += r.outside_unchanged;
    clean += r.no_new_entry;
  }
  std::printf("saveroot  %d of %d names refused, the outside unchanged after %d, the root after %d\n", refused, n,
              unchanged, clean);
  const nyx_e2e::race_result race = nyx_e2e::swap_race(c, w, t, 400);
  std::printf("saveroot  swap race: %d of %d landed outside (%d answered 200, %d whole files inside, %ld swaps)\n",
              race.landed_outside, race.uploads, race.answered_ok, race.landed_inside, race.swaps);
  for (const auto& i : nyx_e2e::put_insides(c, w, t))
    std::printf("saveroot  inside %-44s %d, %s\n", shown_name(i.name).c_str(), i.status,
                i.landed ? "landed" : "NOT landed");
  const nyx_e2e::mode_result m = nyx_e2e::replace_private_file(c, w, t);
  std::printf("saveroot  replacing a 0600 file: %d, mode after %04o\n", m.status, m.mode);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  if (!nyx_bench::read_command_line(argc, argv, binary, only)) return 1;
  has_memory_limit = nyx_bench::has_option(binary, "--memory-limit");
  nyx_bench::run_scenarios(binary,
                           {{"announce", bench_announce},
                            {"unfetched", bench_unfetched},
                            {"slots", bench_slots},
                            {"putimage", bench_putimage},
                            {"descriptors", bench_descriptors},
                            {"saveroot", bench_saveroot}},
                           only);
  return 0;
}
