// Scheduling figures of a server program, measured from outside over
// loopback: a small job behind a job whose slices wait for references that
// never come (4 CPU threads), the server's CPU while 8 slices wait, two jobs
// whose events rank in a circle (1 CPU thread), a normal job after a backlog
// of empty job ends (4 CPU threads), and the job counters after a GETRESULT
// that waited across its job's ENDJOB. On simulated GPUs (--gpu): eight jobs
// back to back on one device with two GPU threads, each ended as the next
// starts (failed device frees, ERROR lines, resets, results against the
// first job's, the status page's GPU figures), and with one GPU thread a job
// ended while its multiband slice waits for its kernel (the order of the
// drop and the reset, the thread's last lines). Each scenario starts its own
// server; they run at once unless --serial is given.
//
//   bench_scheduling [--binary PATH] [--serial] [--cpu-sample S] [--gpu | --cpu]
//
// PATH defaults to NYX_SERVER_BINARY, else the server built beside this bench.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/gpu_scenarios.h"
#include "e2e/scheduling_scenarios.h"

namespace {

std::string yes_no(bool b) { return b ? "yes" : "NO"; }

void print_figures(const char* when, const nyx_e2e::gpu_figures& g) {
  std::printf("  GPU #0 %-34s used %5ld MB, idle cached %5ld MB (of %ld)\n", when, g.used, g.idle_cached, g.total);
}

void print_gpu(const nyx_e2e::back_to_back_figures& b, const nyx_e2e::drop_figures& d) {
  std::printf("GPU life cycle (simulated GPUs)\n");
  std::printf("  8 jobs back to back, 1 device x 2 GPU threads: %d answered, %d identical to the first\n", b.jobs_ok,
              b.jobs_identical);
  std::printf("    \"cudaFree failed\" lines %zu, ERROR lines %zu, resets %zu, refused resets %zu, server %s\n",
              b.failed_frees, b.error_lines, b.resets, b.refused_resets, b.server_alive ? "up" : "DOWN");
  print_figures("with the last job's slices in:", b.during_job);
  print_figures("after its results were fetched:", b.after_results);
  print_figures("after its end and clean-up:", b.after_end);
  std::printf("  job ended while its slice waits, 1 GPU thread: reset %s, drop %s the reset, set-ups after it %zu\n",
              yes_no(d.reset_seen).c_str(), d.dropped_first ? "before" : "NOT before", d.setups_after_reset);
  for (const std::string& line : d.tail) std::printf("    %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = nyx_test::server_binary();
  bool serial = false, cpu = true, gpu = true;
  double cpu_sample_s = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--binary") && i + 1 < argc) {
      binary = argv[++i];
    } else if (!std::strcmp(argv[i], "--serial")) {
      serial = true;
    } else if (!std::strcmp(argv[i], "--cpu-sample") && i + 1 < argc) {
      cpu_sample_s = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--gpu")) {
      cpu = false;
    } else if (!std::strcmp(argv[i], "--cpu")) {
      gpu = false;
    } else {
      std::fprintf(stderr, "usage: %s [--binary PATH] [--serial] [--cpu-sample S] [--gpu | --cpu]\n", argv[0]);
      return 1;
    }
  }
  std::printf("server: %s\n", binary.c_str());

  nyx_e2e::stall_figures stall;
  nyx_e2e::circle_figures circle;
  nyx_e2e::backlog_figures alone, b40, b500;
  nyx_e2e::ended_wait_figures ended;
  nyx_e2e::back_to_back_figures b2b;
  nyx_e2e::drop_figures drop;
  std::vector<std::function<void()>> scenarios;
  if (cpu)
    scenarios = {
        [&] { stall = nyx_e2e::run_stalled_job(binary, cpu_sample_s); },
        [&] { circle = nyx_e2e::run_circle(binary); },
        [&] { alone = nyx_e2e::run_backlog(binary, 0, 0); },
        [&] { b40 = nyx_e2e::run_backlog(binary, 40, 3); },
        [&] { b500 = nyx_e2e::run_backlog(binary, 500, 0); },
        [&] { ended = nyx_e2e::run_getresult_across_endjob(binary); },
    };
  if (gpu) {
    scenarios.push_back(
        [&] { b2b = nyx_e2e::run_back_to_back(binary, 8, 2, nyx_e2e::sched_job("shape", 4, 2, 8, 96, 32)); });
    scenarios.push_back([&] { drop = nyx_e2e::run_drop_before_reset(binary); });
  }
  if (serial) {
    for (const auto& s : scenarios) s();
  } else {
    std::vector<std::thread> threads;
    for (const auto& s : scenarios) threads.emplace_back(s);
    for (auto& t : threads) t.join();
  }

  if (gpu) print_gpu(b2b, drop);
  if (!cpu) return b2b.started && drop.started ? 0 : 1;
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
