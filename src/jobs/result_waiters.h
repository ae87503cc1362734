// Requests that wait for an unaliased slice (GETRESULT) without a thread of
// their own, and the slices on their way to a client. A waiting request
// registers a wake function with its slot; it is woken when the slot is
// finished, when a delivery of that slice ends, and when its job stops being
// active, and then looks again. A slice goes out through one request at a
// time: it is claimed while its reply is being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

class result_waiters {
 public:
  // One unaliased-image slot: job number, single-band slice, echo, repetition.
  struct slot_key {
    size_t job;
    int64_t sb, echo, rep;
    bool operator<(const slot_key& o) const {
      if (job != o.job) return job < o.job;
      if (sb != o.sb) return sb < o.sb;
      if (echo != o.echo) return echo < o.echo;
      return rep < o.rep;
    }
  };

  result_waiters() = default;
  result_waiters(const result_waiters&) = delete;
  result_waiters& operator=(const result_waiters&) = delete;

  // wake runs on the notifying thread with this unit's lock held: it may
  // only hand the work on (post it), never call back in here. Answers the
  // id that removes it; once remove has returned, wake is not running and
  // never runs again.
  size_t add(const slot_key& key, std::function<void()> wake);
  void remove(size_t id);

  // The slot was finished; the job failed or closed.
  void slot_changed(const slot_key& key);
  void job_changed(size_t job);

  // True: the caller now delivers the slot's slice; false: another request
  // does. A claim is given back once, which wakes the slot's waiters.
  bool claim(const slot_key& key);
  void release_claim(const slot_key& key);

  size_t size();  // registered waiters

 private:
  void wake_locked(const slot_key& key);

  std::mutex m_;
  size_t next_id_ = 1;
  std::map<size_t, std::pair<slot_key, std::function<void()>>> waiters_;
  std::multimap<slot_key, size_t> by_slot_;
  std::set<slot_key> claimed_;
};
