// End-to-end throughput of the server: starts the real program with P CPU
// calculation threads on a loopback port and drives one realistic
// acquisition through the protocol, measuring the wall time, the slices per
// second, the time per repetition and the GETRESULT latencies; beside it the
// single-thread rate of the same kernel calculation and unaliasing called
// in-process, so that throughput / (P x that rate) shows how busy the
// server keeps its threads. Beside the whole run, the steady state: the
// repetitions after the first three, from the moment the third one's last
// result arrived to the last one's, with the server's minor page faults
// (/proc/<pid>/stat) per multiband slice in that span.
//
//   bench_e2e [--reps R] [--workers W] [--ahead A] [--small] [--server-log PREFIX] P...
//
// --server-log runs the server with --verbose and keeps its log (with the
// per-slice timing lines) in PREFIX<P>.log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/slice_slots.h"
#include "support/protocol_client.h"
#include "support/synthetic_slices.h"

namespace {

using clk = std::chrono::steady_clock;
using nyx_test::slice_t;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

struct protocol {
  nyx_test::slice_geometry g;
  int nMBSlices = 9;
  int reps = 10;
  int K = 5;
  int PEShift = 3;  // the bands' phase-encode shifts (FOV/3)
  int echo_line = 45;
  double tr_s = 0.72;
  std::vector<std::vector<slice_t> > sb;  // [group][band]
  std::vector<slice_t> mb;                // [group]; every repetition sends the same data

  int sb_slice(int m, size_t b) const { return int(slice_slots::band_slice(m, int64_t(b), nMBSlices)); }
  size_t out_slices() const { return size_t(reps) * size_t(nMBSlices) * g.nBands; }

  nyx_test::offline_job offline() const {
    nyx_test::offline_job j;
    j.KernelSize = size_t(K);
    j.PEShift = PEShift;
    j.SBShiftPEFactor = 1;
    j.MBShiftPEFactor = -1;
    j.echo_line = size_t(echo_line);
    j.RegularizationAlgo = 1;
    j.FixKernelScaling = true;
    return j;
  }

  nyx_test::header_list params(const std::string& process) const {
    return {{"ProcessName", process},
            {"nBands", std::to_string(g.nBands)},
            {"nMBSlices", std::to_string(nMBSlices)},
            {"nEchoes", "1"},
            {"nCols", std::to_string(g.nCols)},
            {"nLines", std::to_string(g.nLines)},
            {"nChannels", std::to_string(g.nChannels)},
            {"KernelSize", std::to_string(K)},
            {"PEShift", std::to_string(PEShift)},
            {"SBShiftPEFactor", "1"},
            {"MBShiftPEFactor", "-1"},
            {"RegularizationAlgo", "1"},
            {"DoublePrecisionKernelCalc", "0"},
            {"FixKernelScaling", "1"}};
  }
};

struct single_thread_rate {
  double kernel_s = 0;   // one kernel calculation
  double unalias_s = 0;  // one multiband slice
  double job_s(const protocol& p) const { return p.nMBSlices * kernel_s + p.reps * p.nMBSlices * unalias_s; }
};

single_thread_rate measure_single_thread(const protocol& p) {
  single_thread_rate r;
  const nyx_test::offline_job j = p.offline();
  std::vector<float2> kernel;
  std::vector<slice_t> bands;
  // One warm-up, then the mean of a few runs.
  nyx_test::offline_kernel<float2>(j, p.g, p.sb[0], kernel);
  const int nk = 2, nu = 4;
  clk::time_point t0 = clk::now();
  for (int i = 0; i < nk; ++i) nyx_test::offline_kernel<float2>(j, p.g, p.sb[size_t(i % p.nMBSlices)], kernel);
  r.kernel_s = since(t0) / nk;
  nyx_test::offline_unalias<float2>(j, p.g, p.mb[0], kernel, bands);
  t0 = clk::now();
  for (int i = 0; i < nu; ++i) nyx_test::offline_unalias<float2>(j, p.g, p.mb[0], kernel, bands);
  r.unalias_s = since(t0) / nu;
  return r;
}

struct run_figures {
  int threads = 0;
  double total_s = 0;
  std::vector<double> latency_ms;
  size_t results = 0;
  size_t failures = 0;
  std::vector<double> rep_done_s;  // when each repetition's last result arrived
  double total_faults = 0;         // server minor faults during the run
  double steady_faults = 0;        // the same in the steady span
};

constexpr int kWarmReps = 3;  // repetitions before the steady state

// Samples a process's faults over time, so that the count at any moment of
// the run can be read off afterwards.
class fault_sampler {
 public:
  fault_sampler(const nyx_test::server_process& p, clk::time_point t0) : p_(p), t0_(t0), th_([this] { run(); }) {}
  ~fault_sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  // Faults at time t (seconds since t0): the last sample not after it.
  double at(double t) const {
    double v = samples_.empty() ? 0 : samples_.front().second;
    for (const auto& s : samples_)
      if (s.first <= t) v = s.second;
    return v;
  }

 private:
  void run() {
    while (!stop_) {
      samples_.push_back({since(t0_), p_.minor_faults()});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    samples_.push_back({since(t0_), p_.minor_faults()});
  }
  const nyx_test::server_process& p_;
  clk::time_point t0_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<double, double> > samples_;
  std::thread th_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(q * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// W client processes share the job: worker w owns the groups m with
// (m - 1) mod W == w. One thread of the worker uploads the references and
// then each repetition's multiband slices, at most `ahead` repetitions ahead
// of the results fetched by another thread: the calculation queue stays
// full without a backlog so long that queued slices exceed the server's
// 60-s unaliasing limit (a scanner that outruns the server that far fails
// its job in the same way).
run_figures drive(const protocol& p, int threads, int workers, int ahead, const std::string& log_prefix) {
  run_figures f;
  f.threads = threads;
  nyx_test::server_process srv;
  std::vector<std::string> args = {"--cpu-threads", std::to_string(threads), "--io-threads", "32"};
  if (!log_prefix.empty()) args.push_back("--verbose");
  if (!srv.start_listening(args, {{"OPENBLAS_NUM_THREADS", "1"}})) {
    std::fprintf(stderr, "server did not start: %s\n", srv.err().c_str());
    f.failures = 1;
    return f;
  }
  std::mutex m;
  std::atomic<int> joined(0);
  std::atomic<size_t> results(0), failures(0);
  const std::string job = "bench-" + std::to_string(threads);
  clk::time_point t0 = clk::now();
  f.rep_done_s.assign(size_t(p.reps) + 1, 0.0);
  fault_sampler faults(srv, t0);
  auto worker = [&](int w) {
    nyx_test::protocol_client c(srv.port());
    c.set_timeout(300);
    const long id = c.start_job(job, p.params("bench" + std::to_string(w)));
    joined.fetch_add(1);
    if (id <= 0) {
      failures.fetch_add(1);
      return;
    }
    while (joined.load() < workers) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::vector<int> mine;
    for (int g = 1; g <= p.nMBSlices; ++g)
      if ((g - 1) % workers == w) mine.push_back(g);
    std::vector<double> lat;
    std::atomic<int> fetched(0);
    std::thread fetcher([&] {
      for (int rep = 1; rep <= p.reps; ++rep, fetched.fetch_add(1)) {
        for (int g : mine)
          for (size_t b = 0; b < p.g.nBands; ++b) {
            clk::time_point q = clk::now();
            nyx_test::http_response r = c.get_result(id, p.sb_slice(g, b), 1, rep);
            lat.push_back(since(q) * 1000.0);
            if (r.status == 200 && r.body.size() == p.g.elements() * sizeof(float2))
              results.fetch_add(1);
            else
              failures.fetch_add(1);
          }
        std::lock_guard<std::mutex> lock(m);
        f.rep_done_s[size_t(rep)] = std::max(f.rep_done_s[size_t(rep)], since(t0));
      }
    });
    for (int g : mine)
      for (size_t b = 0; b < p.g.nBands; ++b)
        if (c.put_sb_raw(id, p.sb_slice(g, b), 1, p.echo_line + 1, p.sb[size_t(g - 1)][b]).status != 200)
          failures.fetch_add(1);
    for (int rep = 1; rep <= p.reps; ++rep) {
      while (rep - fetched.load() > ahead) std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (int g : mine)
        if (c.put_mb_raw(id, g, rep, 1, p.echo_line + 1, p.mb[size_t(g - 1)]).status != 200) failures.fetch_add(1);
    }
    fetcher.join();
    c.end_job(id, job);
    std::lock_guard<std::mutex> lock(m);
    f.latency_ms.insert(f.latency_ms.end(), lat.begin(), lat.end());
  };
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w) ts.emplace_back(worker, w);
  for (auto& t : ts) t.join();
  f.total_s = since(t0);
  f.results = results.load();
  f.failures = failures.load();
  faults.stop();
  f.total_faults = faults.at(f.total_s) - faults.at(0);
  if (p.reps > kWarmReps) f.steady_faults = faults.at(f.rep_done_s.back()) - faults.at(f.rep_done_s[kWarmReps]);
  srv.send_signal(SIGTERM);
  if (srv.wait_exit(120) != 0) ++f.failures;
  if (!log_prefix.empty()) std::ofstream(log_prefix + std::to_string(threads) + ".log") << srv.out();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  protocol p;
  p.g.nCols = 104;
  p.g.nLines = 90;
  p.g.nChannels = 32;
  p.g.nBands = 8;
  int workers = 3;
  int ahead = 3;
  std::string log_prefix;
  std::vector<int> threads;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
      p.reps = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--workers") && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--ahead") && i + 1 < argc) {
      ahead = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--server-log") && i + 1 < argc) {
      log_prefix = argv[++i];
    } else if (!std::strcmp(argv[i], "--small")) {  // a quick smoke run
      p.g.nCols = p.g.nLines = 32;
      p.g.nChannels = 8;
      p.g.nBands = 3;
      p.nMBSlices = 3;
      p.reps = 3;
      p.echo_line = 16;
    } else {
      threads.push_back(std::atoi(argv[i]));
    }
  }
  if (threads.empty()) threads = {1, 2, 4, 8};

  for (int m = 1; m <= p.nMBSlices; ++m) {
    nyx_test::synthetic_options opt;
    opt.seed = unsigned(m);
    p.sb.push_back(nyx_test::make_sb_slices(p.g, opt));
    p.mb.push_back(nyx_test::make_mb_slice(p.sb.back(), p.g, p.PEShift, 1, size_t(p.echo_line)));
  }
  const single_thread_rate st = measure_single_thread(p);
  const double st_job_s = st.job_s(p);
  const double st_rate = double(p.out_slices()) / st_job_s;
  std::printf(
      "acquisition: nCols %zu, nLines %zu, %zu channels, nBands %zu, %d multiband slices, K %d, %d repetitions"
      " (%zu single-band slices out), %d client workers, uploads up to %d repetitions ahead\n",
      p.g.nCols, p.g.nLines, p.g.nChannels, p.g.nBands, p.nMBSlices, p.K, p.reps, p.out_slices(), workers, ahead);
  std::printf(
      "single thread, in-process: kernel %.1f ms, unaliasing %.1f ms per multiband slice -> job %.2f s, "
      "%.1f slices/s\n\n",
      st.kernel_s * 1e3, st.unalias_s * 1e3, st_job_s, st_rate);
  // Steady state: unaliasing only, against the single-thread unaliasing rate.
  const double st_unalias_rate = double(p.g.nBands) / st.unalias_s;
  const int steady_reps = p.reps - kWarmReps;
  std::printf(
      "| P | total s | slices/s | s per repetition (TR %.2f s) | GETRESULT p50 / p90 / p99 / max ms | "
      "throughput / (P x single-thread rate) | page faults per MB slice | steady: s per repetition | "
      "steady: throughput / (P x unaliasing rate) | steady: page faults per MB slice | failures |\n",
      p.tr_s);
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  int bad = 0;
  for (int P : threads) {
    run_figures f = drive(p, P, workers, ahead, log_prefix);
    const double rate = double(f.results) / f.total_s;
    const double mb_slices = double(p.reps) * p.nMBSlices;
    double steady_s = 0, steady_ratio = 0, steady_faults = 0;
    if (steady_reps > 0) {
      steady_s = (f.rep_done_s.back() - f.rep_done_s[kWarmReps]) / steady_reps;
      steady_ratio = double(p.nMBSlices * p.g.nBands) / steady_s / (P * st_unalias_rate);
      steady_faults = f.steady_faults / (double(steady_reps) * p.nMBSlices);
    }
    std::printf("| %d | %.2f | %.1f | %.3f | %.1f / %.1f / %.1f / %.1f | %.2f | %.0f | %.3f | %.2f | %.0f | %zu |\n", P,
                f.total_s, rate, f.total_s / p.reps, percentile(f.latency_ms, 0.5), percentile(f.latency_ms, 0.9),
                percentile(f.latency_ms, 0.99), percentile(f.latency_ms, 1.0), rate / (P * st_rate),
                f.total_faults / mb_slices, steady_s, steady_ratio, steady_faults, f.failures);
    std::fflush(stdout);
    if (f.failures || f.results != p.out_slices()) bad = 1;
  }
  return bad;
}
