// Scheduling scenarios against the real server program on loopback, shared
// by the whole-server tests and the scheduling bench: a job behind a job
// whose slices wait for references that never come, two jobs whose events
// rank in a circle, a backlog of job ends before a job, and a GETRESULT
// still waiting when its job ends. Each starts its own server from the given
// binary and answers what a client sees, with times in seconds.
#pragma once

#include <string>
#include <vector>

#include "support/protocol_client.h"
#include "support/synthetic_slices.h"
#include "support/test_job.h"

namespace nyx_e2e {

// A small job with real calculations: its references, one multiband slice
// per group (the same data in every repetition) and the protocol steps.
struct sched_job : nyx_test::test_job {
  int reps = 2;
  int echo_line = 16;
  std::vector<std::vector<nyx_test::slice_t>> sb;  // [group - 1][band]
  std::vector<nyx_test::slice_t> mb;               // [group - 1]

  // nBands bands of `size` x `size` samples with `channels` channels.
  explicit sched_job(const std::string& id, int mb_slices = 2, int repetitions = 2, int bands = 2, int size = 32,
                     int channels = 8);
  size_t results() const { return static_cast<size_t>(reps * nMBSlices * nBands); }
};

// One client of a sched_job: every call answers the HTTP status (0 when no
// reply came).
class sched_client {
 public:
  sched_client(const sched_job& j, unsigned short port);
  long start();  // the worker id, <= 0 when refused
  int put_ref(int m, size_t band);
  int put_mb(int m, int rep);
  // 200 only with a body of the slice's size.
  int get(int m, size_t band, int rep);
  int end();
  // Every reference, every multiband slice, then every result in order;
  // true when every request answered 200.
  bool run_all();
  long worker() const { return w_; }

 private:
  const sched_job& j_;
  nyx_test::protocol_client c_;
  long w_ = -1;
};

// Counters of the status page; -1 when not found.
struct status_counters {
  long active = -1, completed = -1, errors = -1;
};
status_counters read_counters(const nyx_test::protocol_client& c);
// The "bytes in use" of the status page's memory line; -1 when not found.
long long read_bytes_in_use(const nyx_test::protocol_client& c);
// The same once it is at most at_most, or after 5 s: what an ended job or a
// closed connection held is given back by the thread that drops it.
long long settled_bytes_in_use(const nyx_test::protocol_client& c, long long at_most = 0);

struct stall_figures {
  bool started = false;
  bool normal_ok = false;        // every result of the normal job came
  double normal_s = 0;           // its first upload to its last result
  double parked_cpu_share = -1;  // server CPU / wall time while 8 slices wait
};
// 4 CPU threads; job S uploads 8 multiband slices and none of its references,
// then a normal job runs; then another job like S uploads its 8 slices and
// the server's CPU is sampled for cpu_sample_s.
stall_figures run_stalled_job(const std::string& binary, double cpu_sample_s);

struct circle_figures {
  bool started = false;
  bool a_ok = false;
  double a_s = 0;  // A's last reference to its last result
};
// 1 CPU thread; A's band 1 and multiband slice, then B's two references and
// A's band 2.
circle_figures run_circle(const std::string& binary);

struct backlog_figures {
  bool started = false;
  bool cycles_ok = false;
  bool job_ok = false;
  double cycles_s = 0;
  double job_s = 0;  // the normal job's first upload to its last result (or to the failure)
};
// 4 CPU threads; `cycles` STARTJOB + ENDJOB of empty jobs, `idle_s` of
// nothing, then a normal job.
backlog_figures run_backlog(const std::string& binary, int cycles, double idle_s);

struct ended_wait_figures {
  bool started = false;
  int waiting_getresult = 0;  // the status of the GETRESULT that waited across ENDJOB
  status_counters after_end;  // after that GETRESULT has answered
  long second_worker = -1;    // the next job's worker id
  status_counters after_second;
  size_t cleanups = 0;     // cleanups the server logged by then
  long third_worker = -1;  // the worker id of a job after the second one's end
};
// 2 CPU threads; a job fetches its first repetition, a GETRESULT for the
// second (never uploaded) waits, the job ends; then two more jobs.
ended_wait_figures run_getresult_across_endjob(const std::string& binary);

}  // namespace nyx_e2e
