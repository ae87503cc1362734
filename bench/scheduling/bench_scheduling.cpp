// Scheduling figures of a server program, measured from outside over
// loopback: a small job behind a job whose slices wait for references that
// never come (4 CPU threads), the server's CPU while 8 slices wait, two jobs
// whose events rank in a circle (1 CPU thread), a normal job after a backlog
// of empty job ends (4 CPU threads), and the job counters after a GETRESULT
// that waited across its job's ENDJOB. Each scenario starts its own server;
// they run at once unless --serial is given.
//
//   bench_scheduling [--binary PATH] [--serial] [--cpu-sample S]
//
// PATH defaults to NYX_SERVER_BINARY, else the server built beside this bench.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/scheduling_scenarios.h"

namespace {

std::string yes_no(bool b) { return b ? "yes" : "NO"; }

}  // namespace

int main(int argc, char** argv) {
  std::string binary = nyx_test::server_binary();
  bool serial = false;
  double cpu_sample_s = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--binary") && i + 1 < argc) {
      binary = argv[++i];
    } else if (!std::strcmp(argv[i], "--serial")) {
      serial = true;
    } else if (!std::strcmp(argv[i], "--cpu-sample") && i + 1 < argc) {
      cpu_sample_s = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--binary PATH] [--serial] [--cpu-sample S]\n", argv[0]);
      return 1;
    }
  }
  std::printf("server: %s\n", binary.c_str());

  nyx_e2e::stall_figures stall;
  nyx_e2e::circle_figures circle;
  nyx_e2e::backlog_figures alone, b40, b500;
  nyx_e2e::ended_wait_figures ended;
  const std::vector<std::function<void()>> scenarios = {
      [&] { stall = nyx_e2e::run_stalled_job(binary, cpu_sample_s); },
      [&] { circle = nyx_e2e::run_circle(binary); },
      [&] { alone = nyx_e2e::run_backlog(binary, 0, 0); },
      [&] { b40 = nyx_e2e::run_backlog(binary, 40, 3); },
      [&] { b500 = nyx_e2e::run_backlog(binary, 500, 0); },
      [&] { ended = nyx_e2e::run_getresult_across_endjob(binary); },
  };
  if (serial) {
    for (const auto& s : scenarios) s();
  } else {
    std::vector<std::thread> threads;
    for (const auto& s : scenarios) threads.emplace_back(s);
    for (auto& t : threads) t.join();
  }

  std::printf("%-58s %10s  %s\n", "figure", "value", "all results");
  std::printf("%-58s %9.2fs  %s\n", "normal job alone, 4 CPU threads", alone.job_s, yes_no(alone.job_ok).c_str());
  std::printf("%-58s %9.2fs  %s\n", "normal job behind a stalled job (8 slices), 4 CPU threads", stall.normal_s,
              yes_no(stall.normal_ok).c_str());
  std::printf("%-58s %9.2f%%\n", "server CPU (of one core) while 8 slices wait", 100 * stall.parked_cpu_share);
  std::printf("%-58s %9.2fs  %s\n", "circle: A's results, 1 CPU thread", circle.a_s, yes_no(circle.a_ok).c_str());
  std::printf("%-58s %9.2fs  %s   (cycles %.1fs)\n", "normal job after 40 empty job cycles + 3 s idle", b40.job_s,
              yes_no(b40.job_ok).c_str(), b40.cycles_s);
  std::printf("%-58s %9.2fs  %s   (cycles %.1fs)\n", "normal job after 500 empty job cycles", b500.job_s,
              yes_no(b500.job_ok).c_str(), b500.cycles_s);
  std::printf("GETRESULT waiting across ENDJOB: reply %d; counters active/completed/error %ld/%ld/%ld\n",
              ended.waiting_getresult, ended.after_end.active, ended.after_end.completed, ended.after_end.errors);
  std::printf(
      "  next job: worker id %ld; after its end %ld/%ld/%ld, cleanups logged %zu; the job after: worker id %ld\n",
      ended.second_worker, ended.after_second.active, ended.after_second.completed, ended.after_second.errors,
      ended.cleanups, ended.third_worker);
  const bool started = stall.started && circle.started && alone.started && b40.started && b500.started && ended.started;
  if (!started) std::printf("a server did not start\n");
  return started ? 0 : 1;
}
