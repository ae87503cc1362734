// Unaliasing events whose kernel is not stored yet wait here, beside the
// calculation queue, instead of holding a calculation thread or a place in
// the queue. Each waits with its kernel group (job, kernel echo, multiband
// slice) and goes back to the queue, unchanged (so with its creation time),
// when the group's kernel is stored, when its job stops being active, or when
// its kernel wait limit has passed; the queue's thread then finishes, drops
// or fails it. The limit is a timer on the server clock: an idle server with
// waiting events sleeps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/nyx_clock.h"
#include "jobs/calculation_event.h"

class waiting_events {
 public:
  // An unaliasing event gives up waiting for its kernel once more than this
  // has passed since its creation.
  static std::chrono::seconds kernel_wait_limit() { return std::chrono::seconds(60); }
  static bool wait_expired(nyx_clock::steady_point created, nyx_clock::steady_point now) {
    return now - created > kernel_wait_limit();
  }

  // hand_back puts an event back into the queue; it is called without any
  // lock of this unit held.
  explicit waiting_events(std::function<void(const calculation_event&)> hand_back);
  ~waiting_events();  // stops the timer; events still waiting are dropped
  waiting_events(const waiting_events&) = delete;
  waiting_events& operator=(const waiting_events&) = delete;

  // Parks e with the group (job_number, kernel_echo, e.slice) if
  // still_waiting() answers true; it is asked under the lock that
  // kernel_stored and job_ended take, so a kernel stored (or a job ended)
  // after that answer always finds the event here. False: not parked.
  bool park(const calculation_event& e, size_t job_number, uint64_t kernel_echo,
            const std::function<bool()>& still_waiting);

  // Hands back every event of the group, or of the job.
  void kernel_stored(size_t job_number, uint64_t kernel_echo, uint64_t mb_slice);
  void job_ended(size_t job_number);

  size_t size();

 private:
  struct group_key {
    size_t job;
    uint64_t echo;
    uint64_t slice;
    bool operator<(const group_key& o) const {
      return job != o.job ? job < o.job : echo != o.echo ? echo < o.echo : slice < o.slice;
    }
  };
  struct entry {
    calculation_event event;
    group_key group;
    nyx_clock::steady_point deadline;
  };
  typedef std::pair<nyx_clock::steady_point, uint64_t> deadline_key;

  // Caller holds m_; moves the entry's event into out.
  void take_locked(uint64_t id, std::vector<calculation_event>& out);
  void hand_back_all(const std::vector<calculation_event>& events);
  void run_timer();

  std::function<void(const calculation_event&)> hand_back_;
  std::mutex m_;
  std::condition_variable timer_wake_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, entry> entries_;
  std::multimap<group_key, uint64_t> by_group_;
  std::set<deadline_key> by_deadline_;
  bool stop_ = false;
  std::thread timer_;  // started with the first parked event
  size_t clock_listener_ = 0;
};
