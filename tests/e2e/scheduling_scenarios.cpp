/*
 * Plays scripted clients against a real server process on loopback and records what they see. A
 * sched_job prepares its input slices up front; a sched_client sends them under the worker id that
 * its start() stored, so start() comes before its other calls. Every run_ function starts a server
 * of its own and fills a figures struct step by step. An early return leaves the later figures at
 * their defaults, which is why a caller looks at started first.
 */
#include "e2e/scheduling_scenarios.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace nyx_e2e {

namespace {

using clk = std::chrono::steady_clock;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t count_of_text(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// A server with n CPU calculation threads; one BLAS thread per calculation
// thread, as the server is run.
bool start_server(nyx_test::server_process& p, int cpu_threads) {
  return p.start_listening({"--cpu-threads", std::to_string(cpu_threads)}, {{"OPENBLAS_NUM_THREADS", "1"}});
}

// Reads the number in the table cell next to the label's cell. strtol stops at the first character
// that is no digit, so "12</td>" gives 12. A missing label gives -1, but a cell without a number
// reads as 0.
long counter_after(const std::string& html, const std::string& label) {
  const std::string key = label + "</td><td>";
  const size_t p = html.find(key);
  if (p == std::string::npos) return -1;
  return std::strtol(html.c_str() + p + key.size(), nullptr, 10);
}

}  // namespace

sched_job::sched_job(const std::string& id, int mb_slices, int repetitions, int bands, int size, int channels)
    : test_job(sized(bands, mb_slices, 1, size, size, channels)), reps(repetitions) {
  job_id = id;
  process = "sched";
  PEShift = 2;
  RegularizationAlgo = 1;
  DoublePrecisionKernelCalc = 0;
  FixKernelScaling = true;
  const nyx_test::slice_geometry g = geometry();
  for (int m = 1; m <= nMBSlices; ++m) {
    nyx_test::synthetic_options opt;
    // The seed depends on the group alone, 38 for group 1 and 69 for group 2, so jobs of the same
    // shape ask for the same data whatever their id.
    opt.seed = 31u * static_cast<unsigned>(m) + 7u;
    sb.push_back(nyx_test::make_sb_slices(g, opt));
    mb.push_back(nyx_test::make_mb_slice(sb.back(), g, PEShift, SBShiftPEFactor, static_cast<size_t>(echo_line)));
  }
}

// Keeps a reference to j, not a copy: the job must outlive its client.
sched_client::sched_client(const sched_job& j, unsigned short port) : j_(j), c_(port) { c_.set_timeout(150); }

long sched_client::start() { return w_ = c_.start_job(j_.job_id, j_.startjob_headers()); }

int sched_client::put_ref(int m, size_t band) {
  // Groups count from 1 in the protocol but from 0 in sb, hence m - 1. echo_line counts from 0 and
  // is sent one higher, 17 for the default 16.
  return c_.put_sb_raw(w_, j_.sb_slice(m, band), 1, j_.echo_line + 1, j_.sb[static_cast<size_t>(m - 1)][band]).status;
}

int sched_client::put_mb(int m, int rep) {
  return c_.put_mb_raw(w_, m, rep, 1, j_.echo_line + 1, j_.mb[static_cast<size_t>(m - 1)]).status;
}

int sched_client::get(int m, size_t band, int rep) {
  nyx_test::http_response r = c_.get_result(w_, j_.sb_slice(m, band), 1, rep);
  // A 200 with a body of the wrong size becomes -200, so no caller that compares with 200 takes it
  // for a result.
  if (r.status == 200 && r.body.size() != j_.geometry().elements() * sizeof(float2)) return -200;
  return r.received ? r.status : 0;
}

int sched_client::end() { return c_.end_job(w_, j_.job_id).status; }

bool sched_client::run_all() {
  bool ok = true;
  // The request stands to the left of && ok, so the remaining uploads are still sent after one has
  // failed.
  for (int m = 1; m <= j_.nMBSlices; ++m)
    for (size_t b = 0; b < size_t(j_.nBands); ++b) ok = put_ref(m, b) == 200 && ok;
  for (int r = 1; r <= j_.reps; ++r)
    for (int m = 1; m <= j_.nMBSlices; ++m) ok = put_mb(m, r) == 200 && ok;
  // Fetching stops at the first failure, and does not begin after a failed upload: a result that
  // never comes can keep a GETRESULT waiting, and each further one could cost that wait again.
  for (int r = 1; r <= j_.reps && ok; ++r)
    for (int m = 1; m <= j_.nMBSlices && ok; ++m)
      for (size_t b = 0; b < size_t(j_.nBands) && ok; ++b) ok = get(m, b, r) == 200;
  return ok;
}

status_counters read_counters(const nyx_test::protocol_client& c) {
  const std::string html = c.status_page().body;
  status_counters s;
  s.active = counter_after(html, "Currently active jobs:");
  s.completed = counter_after(html, "Successfully completed jobs:");
  s.errors = counter_after(html, "Jobs with error:");
  return s;
}

long long read_bytes_in_use(const nyx_test::protocol_client& c) {
  const std::string page = c.status_page().body;
  const std::string key = "Memory for slice data:</td><td>";
  const size_t at = page.find(key);
  return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + key.size());
}

long long settled_bytes_in_use(const nyx_test::protocol_client& c, long long at_most) {
  long long now = read_bytes_in_use(c);
  // 100 pauses of 50 ms make the 5 s. A page without the memory line reads as -1 and ends the loop
  // at once when at_most is 0. The last reading is returned even if it is still too high.
  for (int i = 0; i < 100 && now > at_most; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = read_bytes_in_use(c);
  }
  return now;
}

stall_figures run_stalled_job(const std::string& binary, double cpu_sample_s) {
  stall_figures f;
  nyx_test::server_process p(binary);
  if (!(f.started = start_server(p, 4))) return f;
  // Eight slices against 4 calculation threads: if a waiting slice kept its thread, none would be
  // left for the normal job.
  sched_job stalled("stalled", 8, 1);
  sched_client s(stalled, p.port());
  if (s.start() <= 0) return f;
  for (int m = 1; m <= 8; ++m) s.put_mb(m, 1);  // its references never come

  sched_job normal("normal");
  sched_client n(normal, p.port());
  if (n.start() <= 0) return f;
  const auto t0 = clk::now();
  f.normal_ok = n.run_all();
  f.normal_s = since(t0);
  n.end();

  // Eight slices waiting on a server with nothing else to do. A job of its
  // own, as the first one's slices may have given up by now.
  sched_job idle("idle", 8, 1);
  sched_client i(idle, p.port());
  if (i.start() <= 0) return f;
  for (int m = 1; m <= 8; ++m) i.put_mb(m, 1);
  // Lets the server finish with the uploads first, so that their cost stays out of the CPU sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = p.cpu_seconds();
  const auto t1 = clk::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(cpu_sample_s));
  const double cpu1 = p.cpu_seconds();
  // Divides by the measured time, as the sleep may overrun. 0.03 s of CPU in 3 s gives a share of
  // 0.01. A failed reading leaves the share at -1.
  if (cpu0 >= 0 && cpu1 >= 0) f.parked_cpu_share = (cpu1 - cpu0) / since(t1);
  i.end();
  s.end();
  return f;
}

circle_figures run_circle(const std::string& binary) {
  circle_figures f;
  nyx_test::server_process p(binary);
  if (!(f.started = start_server(p, 1))) return f;
  sched_job a_job("A", 1, 1), b_job("B", 1, 1);
  sched_client a(a_job, p.port()), b(b_job, p.port());
  if (a.start() <= 0 || b.start() <= 0) return f;
  // A's slice now lacks only band 2, so it cannot be calculated yet.
  bool ok = a.put_ref(1, 0) == 200 && a.put_mb(1, 1) == 200;
  std::this_thread::sleep_for(std::chrono::milliseconds(25));  // its slice has been tried by now
  ok = b.put_ref(1, 0) == 200 && b.put_ref(1, 1) == 200 && ok;
  ok = a.put_ref(1, 1) == 200 && ok;
  const auto t0 = clk::now();
  for (size_t band = 0; band < 2 && ok; ++band) ok = a.get(1, band, 1) == 200;
  f.a_s = since(t0);
  f.a_ok = ok;
  a.end();
  b.end();
  return f;
}

backlog_figures run_backlog(const std::string& binary, int cycles, double idle_s) {
  backlog_figures f;
  nyx_test::server_process p(binary);
  if (!(f.started = start_server(p, 4))) return f;
  sched_job empty("empty", 1, 1);
  const auto t0 = clk::now();
  f.cycles_ok = true;
  for (int i = 0; i < cycles; ++i) {
    sched_client c(empty, p.port());
    // A failed cycle is remembered but does not stop the following ones. A refused start skips the
    // ENDJOB of that cycle.
    f.cycles_ok = c.start() > 0 && c.end() == 200 && f.cycles_ok;
  }
  f.cycles_s = since(t0);
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));

  sched_job normal("normal");
  sched_client n(normal, p.port());
  if (n.start() <= 0) return f;
  const auto t1 = clk::now();
  f.job_ok = n.run_all();
  f.job_s = since(t1);
  n.end();
  return f;
}

ended_wait_figures run_getresult_across_endjob(const std::string& binary) {
  ended_wait_figures f;
  nyx_test::server_process p(binary);
  if (!(f.started = start_server(p, 2))) return f;
  const nyx_test::protocol_client status(p.port());

  sched_job first("first", 1, 1);
  sched_client c(first, p.port());
  if (c.start() <= 0 || !c.run_all()) return f;
  // Waits for repetition 2, which never comes.
  std::future<int> waiting = std::async(std::launch::async, [&] { return c.get(1, 0, 2); });
  // Gives the GETRESULT time to reach the server; one arriving after ENDJOB would not have waited
  // across the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.end();
  // Blocks until the waiting request has its answer, so the counters below are read after it.
  f.waiting_getresult = waiting.get();
  f.after_end = read_counters(status);

  sched_job second("second", 1, 1);
  sched_client c2(second, p.port());
  f.second_worker = c2.start();
  c2.end();
  f.after_second = read_counters(status);
  // The answer to ENDJOB does not show that the log has been written, so the count waits for the
  // completion line, within the given limit.
  p.wait_for_output("Job second completed in", 10);
  f.cleanups = count_of_text(p.out(), "No other jobs currently active");

  sched_job third("third", 1, 1);
  sched_client c3(third, p.port());
  f.third_worker = c3.start();
  c3.end();
  return f;
}

}  // namespace nyx_e2e
