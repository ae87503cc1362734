/*
 * Drives a freshly started server over its protocol and boils its status page and log down to
 * plain figures, leaving the judging to the caller. Both scenarios start the server through
 * start_gpu_server and return at once with started false when that fails. run_back_to_back sends
 * whole jobs through run_job and samples memory with read_gpu_figures, while run_drop_before_reset
 * sends its few requests itself because it must leave a reference out. Log text is searched only
 * after waiting for the events concerned, so the order of waits and reads matters.
 */
#include "e2e/gpu_scenarios.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

namespace nyx_e2e {

namespace {

// Counts occurrences, not lines. The search resumes one character after each hit, so overlapping
// ones count too: "aaa" holds "aa" twice.
size_t count_of_text(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// Only a missing key gives -1; a key with no number behind it gives 0, as strtol does. The first
// occurrence of the key decides.
long number_after(const std::string& html, const std::string& key) {
  const size_t p = html.find(key);
  if (p == std::string::npos) return -1;
  return std::strtol(html.c_str() + p + key.size(), nullptr, 10);
}

bool start_gpu_server(nyx_test::server_process& p, int gpu_threads, bool debug) {
  std::vector<std::string> options = {
      "--cpu-threads", "0", "--gpu-devices", "1", "--gpu-threads", std::to_string(gpu_threads)};
  if (debug) options.push_back("--debug");
  return p.start_listening(options, {{"OPENBLAS_NUM_THREADS", "1"}, {"NYX_SIM_GPUS", "1"}});
}

// Every request of one job; its results in order, empty when a request
// failed.
std::vector<std::string> run_job(const sched_job& j, const nyx_test::protocol_client& c, long w,
                                 gpu_figures* before_fetch, gpu_figures* after_fetch) {
  std::vector<std::string> results;
  bool ok = true;
  // The request stands before "&& ok", so the uploads go on after a failure and the failure is
  // still remembered. Slices count from 1 in the protocol and from 0 in the arrays.
  for (int m = 1; m <= j.nMBSlices; ++m)
    for (size_t b = 0; b < size_t(j.nBands); ++b)
      ok = c.put_sb_raw(w, j.sb_slice(m, b), 1, j.echo_line + 1, j.sb[size_t(m - 1)][b]).status == 200 && ok;
  for (int r = 1; r <= j.reps; ++r)
    for (int m = 1; m <= j.nMBSlices; ++m)
      ok = c.put_mb_raw(w, m, r, 1, j.echo_line + 1, j.mb[size_t(m - 1)]).status == 200 && ok;
  if (before_fetch) *before_fetch = read_gpu_figures(c);
  // Fetching, unlike uploading, stops at the first failure. The order repetition, slice, band
  // fixes the order of the results, which the caller compares as a whole.
  for (int r = 1; r <= j.reps && ok; ++r)
    for (int m = 1; m <= j.nMBSlices && ok; ++m)
      for (size_t b = 0; b < size_t(j.nBands) && ok; ++b) {
        nyx_test::http_response res = c.get_result(w, j.sb_slice(m, b), 1, r);
        ok = res.status == 200;
        results.push_back(res.body);
      }
  if (after_fetch) *after_fetch = read_gpu_figures(c);
  if (!ok) results.clear();
  return results;
}

}  // namespace

gpu_figures read_gpu_figures(const nyx_test::protocol_client& c, int device) {
  const std::string html = c.status_page().body;
  const std::string d = std::to_string(device);
  gpu_figures f;
  f.used = number_after(html, "GPU #" + d + " memory status:</td><td>");
  const size_t p = html.find("GPU #" + d + " memory status:</td><td>");
  // Searching from this device's row on keeps the ") / " of an earlier row from being taken. A
  // cell like "5 (1%) / 100" would give used 5 and total 100.
  if (p != std::string::npos) f.total = number_after(html.substr(p), ") / ");
  f.idle_cached = number_after(html, "GPU #" + d + " idle cached blocks:</td><td>");
  return f;
}

back_to_back_figures run_back_to_back(const std::string& binary, int jobs, int gpu_threads, const sched_job& shape) {
  back_to_back_figures f;
  nyx_test::server_process p(binary);
  if (!(f.started = start_gpu_server(p, gpu_threads, false))) return f;
  nyx_test::protocol_client c(p.port());
  c.set_timeout(150);

  std::vector<std::string> first;
  sched_job j = shape;
  j.job_id = "b2b-1";
  long w = c.start_job(j.job_id, j.startjob_headers());
  for (int k = 1; k <= jobs && w > 0; ++k) {
    const bool last = k == jobs;
    const std::vector<std::string> results =
        run_job(j, c, w, last ? &f.during_job : nullptr, last ? &f.after_results : nullptr);
    // The first job that succeeds becomes the reference and counts as identical to itself, so four
    // good, equal jobs give 4 in both counters.
    if (!results.empty()) {
      ++f.jobs_ok;
      if (first.empty()) first = results;
      if (results == first) ++f.jobs_identical;
    }
    // This job's end and the next one's start at once (the same data under
    // a job id of its own).
    const std::string id = j.job_id;
    // The id is captured by copy because j.job_id is rewritten while this thread may still be
    // running; the client is shared by both threads.
    std::future<int> ended = std::async(std::launch::async, [&c, w, id] { return c.end_job(w, id).status; });
    j.job_id = "b2b-" + std::to_string(k + 1);
    const long next = last ? 0 : c.start_job(j.job_id, j.startjob_headers());
    // The next job uploads nothing until this ENDJOB has been answered.
    ended.get();
    w = next;
  }
  p.wait_for_output("Job b2b-" + std::to_string(jobs) + " completed in", 10);
  // The GPU threads take their clean-up events after the reply.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A missing idle figure (-1) does not prolong the wait, but a missing used figure does, up to
  // the deadline of 10 s.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.after_end = read_gpu_figures(c);
  } while ((f.after_end.used != 0 || f.after_end.idle_cached > 0) && std::chrono::steady_clock::now() < give_up);
  f.server_alive = c.status_page().status == 200;
  const std::string out = p.out();
  f.failed_frees = count_of_text(out, "cudaFree failed");
  f.error_lines = count_of_text(out, " ERROR ");
  f.resets = count_of_text(out, ": resetting GPU device #");
  f.refused_resets = count_of_text(out, ": unable to reset GPU device #");
  return f;
}

drop_figures run_drop_before_reset(const std::string& binary) {
  drop_figures f;
  nyx_test::server_process p(binary);
  if (!(f.started = start_gpu_server(p, 1, true))) return f;
  nyx_test::protocol_client c(p.port());
  sched_job j("drop", 1, 1);
  const long w = c.start_job(j.job_id, j.startjob_headers());
  if (w <= 0) return f;
  c.put_sb_raw(w, j.sb_slice(1, 0), 1, j.echo_line + 1, j.sb[0][0]);  // band 2's never comes
  // With one reference missing the kernel cannot be calculated, so this slice has to wait.
  c.put_mb_raw(w, 1, 1, 1, j.echo_line + 1, j.mb[0]);
  // ENDJOB must find the slice already waiting, or the drop would not be exercised.
  p.wait_for_output("waits for its kernel", 10);
  c.end_job(w, j.job_id);
  f.reset_seen = p.wait_for_output("culashutdown/cudadevicereset success", 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // whatever the thread does next

  const std::string out = p.out();
  const size_t dropped = out.find("job no longer active: dropping unaliasing of MBslice 1 rep 1");
  const size_t reset = out.find(": resetting GPU device #0");
  // npos is the largest size_t, so without the explicit checks a missing reset line would pass as
  // "later".
  f.dropped_first = dropped != std::string::npos && reset != std::string::npos && dropped < reset;
  if (reset != std::string::npos) f.setups_after_reset = count_of_text(out.substr(reset), ": initialized cula");
  // For the same reason min picks whichever line exists, and yields npos only when both are
  // missing.
  size_t from = std::min(dropped, reset);
  if (from == std::string::npos) return f;
  from = out.rfind('\n', from);
  std::istringstream lines(out.substr(from == std::string::npos ? 0 : from + 1));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("GPU 0 thread 0") == std::string::npos && line.find("gpu0/thr0") == std::string::npos) continue;
    // Cuts the log prefix up to the first " : ", so that callers can compare a message from its
    // first character.
    const size_t colon = line.find(" : ");
    f.tail.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
  }
  return f;
}

}  // namespace nyx_e2e
