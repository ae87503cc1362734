// Connection figures of a server program, measured from outside over
// loopback, each scenario against a server of its own:
//
//   waiting      200 GETRESULTs waiting at once (default I/O threads): status
//                page latency, a normal job meanwhile, the 200 once their
//                slices are uploaded
//   stop         200 GETRESULTs waiting, then SIGTERM: time to the end
//   silent       --memory-limit 4 --io-timeout 5: five uploads sent half and
//                then silent: time until their memory is back, another job's
//                uploads afterwards
//   descriptors  --io-timeout 5 and a descriptor limit of 64: 80 connections
//                that send nothing, time until a status request is answered
//   announce     --memory-limit 64: 1 GiB announced by an unknown verb, by a
//                PUTIMAGE for no worker and by a PUTIMAGE of a real job: their
//                answers, bytes the server read, resident memory, the memory
//                account at its highest, a job uploading meanwhile
//   reset        a reset during a 4 MiB GETRESULT reply, then the same request
//                again
//   faketime     TZ=Europe/Berlin under libfaketime starting 15 s before the
//                spring-forward step: a GETRESULT and a kernel wait across
//                the step
//
// Options the program lacks (--io-timeout) are left out, and said so.
//
//   bench_connections [--only NAME] SERVER_BINARY
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_scenarios.h"
#include "e2e/scheduling_scenarios.h"
#include "support/protocol_client.h"

namespace {

using clk = std::chrono::steady_clock;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }
double mb(double bytes) { return bytes / 1e6; }
void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string binary;
bool has_io_timeout = false;
const char* const faketime_lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The program on a free loopback port, stopped at the end.
struct server {
  nyx_test::server_process proc{binary};
  bool up = false;
  explicit server(std::vector<std::string> options, std::map<std::string, std::string> env = {}) {
    env["OPENBLAS_NUM_THREADS"] = "1";
    up = proc.start_listening(options, env);
    if (!up) std::fprintf(stderr, "server did not start: %s\n", proc.err().c_str());
  }
  ~server() {
    proc.send_signal(SIGTERM);
    proc.wait_exit(200);
  }
  nyx_test::protocol_client client(int timeout_s = 200) const {
    nyx_test::protocol_client c(proc.port());
    c.set_timeout(timeout_s);
    return c;
  }
};

std::vector<std::string> with_io_timeout(std::vector<std::string> options, int seconds) {
  if (has_io_timeout) options.insert(options.end(), {"--io-timeout", std::to_string(seconds)});
  return options;
}
const char* io_timeout_note() { return has_io_timeout ? "" : " (no --io-timeout option)"; }

// A job of 2 bands with real calculations: mb_slices groups of
// cols x cols x channels slices.
typedef nyx_e2e::sched_job job_data;
job_data job(const std::string& id, int cols, int channels, int mb_slices = 1, int reps = 1) {
  return job_data(id, mb_slices, reps, 2, cols, channels);
}
size_t slice_size(const job_data& j) { return j.geometry().elements() * sizeof(float2); }

bool upload_references(const nyx_test::protocol_client& c, long w, const job_data& j) {
  bool ok = true;
  for (int m = 1; m <= j.nMBSlices; ++m)
    for (size_t b = 0; b < size_t(j.nBands); ++b)
      ok = c.put_sb_raw(w, j.sb_slice(m, b), 1, j.echo_line + 1, j.sb[size_t(m - 1)][b]).status == 200 && ok;
  return ok;
}
int upload_slice(const nyx_test::protocol_client& c, long w, const job_data& j, int m, int rep) {
  return c.put_mb_raw(w, m, rep, 1, j.echo_line + 1, j.mb[size_t(m - 1)]).status;
}

// One client runs the whole job: true when every request answered 200 (every
// result with a body of its size).
bool run_job(const job_data& j, unsigned short port, double* seconds = nullptr) {
  const clk::time_point t0 = clk::now();
  nyx_e2e::sched_client c(j, port);
  const bool ok = c.start() > 0 && c.run_all() && c.end() == 200;
  if (seconds) *seconds = since(t0);
  return ok;
}

// Opens the job (with its references uploaded, if asked): the worker id.
long open_job(const nyx_test::protocol_client& c, const job_data& j, bool references) {
  const long w = c.start_job(j.job_id, j.startjob_headers(j.job_id));
  if (references) upload_references(c, w, j);
  return w;
}

// GETRESULT on a thread of its own.
struct fetch {
  int status = 0;
  size_t bytes = 0;
  std::thread thread;
  void start(const nyx_test::protocol_client& c, long w, int sb, int rep) {
    thread = std::thread([this, c, w, sb, rep] {
      const nyx_test::http_response r = c.get_result(w, sb, 1, rep);
      status = r.received ? r.status : 0;
      bytes = r.body.size();
    });
  }
};

// ---- waiting --------------------------------------------------------------------

void bench_waiting() {
  server s({"--cpu-threads", "4", "--verboser"});
  if (!s.up) return;
  auto c = s.client();
  // 2 bands x 10 multiband slices x 10 repetitions: 200 results.
  const job_data a = job("waiting", 64, 4, 10, 10);
  const long w = open_job(c, a, true);
  std::vector<fetch> fetches(200);
  size_t i = 0;
  for (int r = 1; r <= a.reps; ++r)
    for (int m = 1; m <= a.nMBSlices; ++m)
      for (size_t b = 0; b < 2; ++b) fetches[i++].start(c, w, a.sb_slice(m, b), r);
  const std::string notice = "waiting for acq of calc";
  for (int k = 0; k < 300 && occurrences(s.proc.out(), notice) < 200; ++k) pause_s(0.01);
  const size_t waiting = occurrences(s.proc.out(), notice);

  double worst = 0;
  bool answered = true;
  for (int k = 0; k < 3 && answered; ++k) {
    const clk::time_point t0 = clk::now();
    answered = s.client(15).status_page().status == 200;
    worst = std::max(worst, since(t0));
  }
  double normal_s = 0;
  const bool normal_ok = run_job(job("normal", 32, 4, 2, 2), s.proc.port(), &normal_s);

  const clk::time_point t1 = clk::now();
  for (int r = 1; r <= a.reps; ++r)
    for (int m = 1; m <= a.nMBSlices; ++m) upload_slice(c, w, a, m, r);
  size_t ok = 0;
  for (fetch& f : fetches) {
    f.thread.join();
    ok += f.status == 200 && f.bytes == slice_size(a) ? 1 : 0;
  }
  std::printf("waiting   200 GETRESULTs, 50 I/O threads: %zu logged as waiting; status page %s, slowest of 3 %.1f ms\n",
              waiting, answered ? "answered" : "NOT answered in 15 s", 1000 * worst);
  std::printf(
      "waiting   normal job meanwhile: %s in %.2f s; %zu of 200 got their slice, %.2f s after the uploads "
      "began\n",
      normal_ok ? "every request 200" : "FAILED", normal_s, ok, since(t1));
}

// ---- stop -----------------------------------------------------------------------

void bench_stop() {
  server s({"--cpu-threads", "2"});
  if (!s.up) return;
  auto c = s.client();
  const job_data a = job("stop", 32, 4);
  const long w = open_job(c, a, true);
  std::vector<fetch> fetches(200);
  for (int r = 0; r < 200; ++r) fetches[size_t(r)].start(c, w, 1, r + 1);  // never uploaded
  pause_s(1);
  const clk::time_point t0 = clk::now();
  s.proc.send_signal(SIGTERM);
  const int status = s.proc.wait_exit(200);
  const double took = since(t0);
  size_t refused = 0, none = 0;
  for (fetch& f : fetches) {
    f.thread.join();
    refused += f.status == 400 ? 1 : 0;
    none += f.status == 0 ? 1 : 0;
  }
  std::printf(
      "stop      SIGTERM with 200 GETRESULTs waiting: ended after %.3f s with status %d; %zu answered 400, %zu "
      "without an answer\n",
      took, status, refused, none);
}

// ---- silent uploads ----------------------------------------------------------------

int connect_and_send(unsigned short port, const std::string& bytes) {
  const int fd = nyx_test::open_idle_connection(port);
  if (fd >= 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

void bench_silent() {
  server s(with_io_timeout({"--cpu-threads", "2", "--memory-limit", "4"}, 5));
  if (!s.up) return;
  auto c = s.client(30);
  // 128 x 128 x 2 samples: an upload holds 768 KiB from its head on.
  const job_data a = job("silent", 128, 2);
  const long w = open_job(c, a, false);
  const std::string body = nyx_test::slice_bytes(a.mb[0]);
  std::vector<int> fds;
  for (int rep = 1; rep <= 5; ++rep)
    fds.push_back(connect_and_send(
        s.proc.port(), "PUTMBRAW " + std::to_string(w) + " HTTP/1.0\r\ncMBSlice: 1\r\ncRep: " + std::to_string(rep) +
                           "\r\ncEcoLine: 17\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body.substr(0, body.size() / 2)));
  const clk::time_point t0 = clk::now();
  long long peak = 0, now = 0;
  double back_s = -1;
  while (since(t0) < 20) {
    now = nyx_e2e::read_bytes_in_use(c);
    peak = std::max(peak, now);
    if (peak > 0 && now == 0) {
      back_s = since(t0);
      break;
    }
    pause_s(0.1);
  }
  const bool victim_ok = run_job(job("victim", 128, 2), s.proc.port());
  for (int fd : fds) ::close(fd);
  if (back_s >= 0)
    std::printf("silent    --memory-limit 4%s: 5 half-sent uploads held %.2f MB, given back after %.1f s\n",
                io_timeout_note(), mb(double(peak)), back_s);
  else
    std::printf("silent    --memory-limit 4%s: 5 half-sent uploads held %.2f MB, still %.2f MB after 20 s\n",
                io_timeout_note(), mb(double(peak)), mb(double(now)));
  std::printf("silent    another job's uploads and results afterwards: %s\n", victim_ok ? "all 200" : "FAILED");
}

// ---- descriptors ----------------------------------------------------------------------

void bench_descriptors() {
  server s(with_io_timeout({"--cpu-threads", "1", "--io-threads", "4"}, 5));
  if (!s.up) return;
  s.proc.limit_open_files(64);
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    const int fd = nyx_test::open_idle_connection(s.proc.port());
    if (fd >= 0) idle.push_back(fd);
  }
  const clk::time_point t0 = clk::now();
  const bool served = s.client(30).status_page().status == 200;
  const double took = since(t0);
  for (int fd : idle) ::close(fd);
  if (served)
    std::printf("descriptors limit 64%s, %zu silent connections: status page answered after %.2f s\n",
                io_timeout_note(), idle.size(), took);
  else
    std::printf("descriptors limit 64%s, %zu silent connections: status page NOT answered in 30 s\n", io_timeout_note(),
                idle.size());
}

// ---- announce ----------------------------------------------------------------------------

struct announce_result {
  int status = 0;  // 0: no answer
  double reply_s = -1;
  double sent = 0;   // accepted by the client's system
  double taken = 0;  // acknowledged by the server's system: at least what the server read
};

// Sends the head and then the body in 1 MiB pieces without looking for an
// answer (at most 1 GiB or 30 s), as a client that reads only once it has
// sent everything; then reads what answer there is.
announce_result announce(unsigned short port, const std::string& head) {
  announce_result r;
  const int fd = nyx_test::open_idle_connection(port);
  if (fd < 0) return r;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const clk::time_point t0 = clk::now();
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string piece(1 << 20, 'x');
  while (r.sent < double(1u << 30) && since(t0) < 30) {
    const ssize_t k = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (k <= 0) break;
    r.sent += double(k);
  }
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
    r.taken = std::max(0.0, double(info.tcpi_bytes_acked) - double(head.size()));
  char buf[64] = {};
  if (::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::strncmp(buf, "HTTP/1.0 ", 9) == 0) {
    r.status = std::atoi(buf + 9);
    r.reply_s = since(t0);
  }
  ::close(fd);
  return r;
}

// The peak resident memory and the highest "bytes in use" of a server while
// it is watched.
struct watch {
  explicit watch(server& s)
      : thread([this, &s] {
          const nyx_test::protocol_client c = s.client(2);
          while (!stop) {
            rss = std::max(rss.load(), s.proc.rss_bytes());
            in_use = std::max(in_use.load(), nyx_e2e::read_bytes_in_use(c));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~watch() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> rss{0};
  std::atomic<long long> in_use{0};
  std::thread thread;
};

void bench_announce() {
  server s({"--cpu-threads", "2", "--memory-limit", "64"});
  if (!s.up) return;
  auto c = s.client(60);
  const job_data a = job("real", 32, 4);
  const long w = open_job(c, a, false);
  const job_data victim = job("victim", 64, 4);
  pause_s(0.5);
  const size_t rss0 = s.proc.rss_bytes();
  const std::string gib = "Content-Length: 1073741824\r\n\r\n";
  const std::pair<const char*, std::string> heads[] = {
      {"unknown verb PUTX", "PUTX " + std::to_string(w) + " HTTP/1.0\r\n" + gib},
      {"PUTIMAGE for no worker", "PUTIMAGE 99 HTTP/1.0\r\nSaveToFileName: no-worker.dat\r\n" + gib},
      {"PUTIMAGE of a real job", "PUTIMAGE " + std::to_string(w) + " HTTP/1.0\r\nSaveToFileName: real.dat\r\n" + gib},
  };
  announce_result results[3];
  bool victim_ok = false;
  {
    watch seen(s);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { results[i] = announce(s.proc.port(), heads[i].second); });
    threads.emplace_back([&] {
      pause_s(0.3);  // while the bodies come
      victim_ok = run_job(victim, s.proc.port());
    });
    for (auto& t : threads) t.join();
    pause_s(0.2);
    seen.finish();
    for (int i = 0; i < 3; ++i) {
      const announce_result& r = results[i];
      if (r.status != 0)
        std::printf("announce  %-24s 1 GiB: %d, read after %.3f s, %.1f MB of body sent\n", heads[i].first, r.status,
                    r.reply_s, mb(r.sent));
      else
        std::printf("announce  %-24s 1 GiB: no answer read, %.1f MB of body sent\n", heads[i].first, mb(r.sent));
    }
    double taken = 0;
    for (const announce_result& r : results) taken = std::max(taken, r.taken);
    std::printf(
        "announce  server took at most %.1f MB of a body; resident memory %+.1f MB at most; bytes in use at most "
        "%.1f MB (limit 67.1 MB); a job uploading meanwhile: %s\n",
        mb(taken), mb(double(seen.rss) - double(rss0)), mb(double(seen.in_use)), victim_ok ? "all 200" : "FAILED");
  }
}

// ---- reset -------------------------------------------------------------------------------

void bench_reset() {
  server s({"--cpu-threads", "2"});
  if (!s.up) return;
  auto c = s.client();
  // 256 x 256 x 8 samples: 4 MiB slices.
  const job_data a = job("reset", 256, 8);
  const long w = open_job(c, a, true);
  upload_slice(c, w, a, 1, 1);

  // Reads 1 MiB of the reply, then resets.
  const int fd = connect_and_send(
      s.proc.port(), "GETRESULT " + std::to_string(w) + " HTTP/1.0\r\ncSBSlice: 1\r\ncEcho: 1\r\ncRep: 1\r\n\r\n");
  std::string first;
  char buf[65536];
  while (first.size() < (1u << 20)) {
    const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    first.append(buf, size_t(k));
  }
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);

  const nyx_test::http_response again = c.get_result(w, 1, 1, 1);
  // The whole slice, beginning with what the first reply had brought.
  const nyx_test::http_response partial = nyx_test::parse_response(first);
  const bool whole = again.status == 200 && again.body.size() == slice_size(a) && partial.received &&
                     again.body.compare(0, partial.body.size(), partial.body) == 0;
  const nyx_e2e::status_counters counters = nyx_e2e::read_counters(c);
  std::printf(
      "reset     after a reset %.1f MB into a 4 MiB reply, asked again: %d with %.1f MB (%s); jobs with error: %ld\n",
      mb(double(first.size())), again.status, mb(double(again.body.size())),
      whole ? "the whole slice" : "NOT the slice", counters.errors);
}

// ---- faketime ------------------------------------------------------------------------------

void bench_faketime() {
  if (::access(faketime_lib, R_OK) != 0) {
    std::printf("faketime  %s not found\n", faketime_lib);
    return;
  }
  // The local clock steps from 02:00 to 03:00 15 s after the start.
  server s({"--cpu-threads", "2"},
           {{"TZ", "Europe/Berlin"}, {"LD_PRELOAD", faketime_lib}, {"FAKETIME", "@2025-03-30 01:59:45"}});
  if (!s.up) return;
  auto c = s.client();
  // A GETRESULT that waits for its multiband slice across the step.
  const job_data g = job("getresult", 32, 4);
  const long wg = open_job(c, g, true);
  fetch waiting;
  waiting.start(c, wg, 1, 1);
  // A multiband slice that waits for its kernel across the step.
  const job_data k = job("kernel", 32, 4);
  const long wk = open_job(c, k, false);
  upload_slice(c, wk, k, 1, 1);
  pause_s(20);
  upload_slice(c, wg, g, 1, 1);
  waiting.thread.join();
  upload_references(c, wk, k);
  const nyx_test::http_response kernel_result = c.get_result(wk, 1, 1, 1);
  const nyx_e2e::status_counters counters = nyx_e2e::read_counters(c);
  const std::string out = s.proc.out();
  std::printf(
      "faketime  Berlin, 02:00 -> 03:00 during the waits: GETRESULT across the step %d, slice whose kernel "
      "came after the step %d; jobs with error: %ld%s\n",
      waiting.status, kernel_result.status, counters.errors,
      out.find("timeout waiting") != std::string::npos ? " (a wait timed out)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  if (!nyx_bench::read_command_line(argc, argv, binary, only)) return 1;
  has_io_timeout = nyx_bench::has_option(binary, "--io-timeout");
  nyx_bench::run_scenarios(binary,
                           {{"waiting", bench_waiting},
                            {"stop", bench_stop},
                            {"silent", bench_silent},
                            {"descriptors", bench_descriptors},
                            {"announce", bench_announce},
                            {"reset", bench_reset},
                            {"faketime", bench_faketime}},
                           only);
  return 0;
}
