// Calculations whose working memory the account cannot give yet wait here,
// beside the calculation queue, instead of holding a calculation thread or
// failing. Each goes back to the queue unchanged (so with its creation time,
// which keeps its place) as soon as memory given back leaves room for it
// (oldest first), or when its job stops being active; the queue's thread then
// reserves and runs it, or drops it. Nothing polls: the account tells every
// release while events wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "jobs/calculation_event.h"

class memory_waits {
 public:
  // hand_back puts an event back into the queue; it is called without this
  // unit's lock, possibly under the lock of a thread that gave memory back.
  explicit memory_waits(std::function<void(const calculation_event&)> hand_back);
  ~memory_waits();  // events still waiting are dropped
  memory_waits(const memory_waits&) = delete;
  memory_waits& operator=(const memory_waits&) = delete;

  // Parks e, needing `need` bytes, unless they fit by now or ended is set;
  // both are asked once e counts as waiting, so that memory given back (or a
  // job_ended) after that answer always finds it here. False: not parked.
  bool park(const calculation_event& e, size_t job_number, size_t need, const std::atomic<bool>& ended);
  // Hands back every event of the job.
  void job_ended(size_t job_number);
  size_t size();

 private:
  struct entry {
    calculation_event event;
    size_t job;
    size_t need;
  };
  typedef std::pair<nyx_clock::steady_point, uint64_t> order_key;  // oldest first

  void room_given();
  void hand_back_all(std::vector<calculation_event>& events);

  std::function<void(const calculation_event&)> hand_back_;
  std::mutex m_;
  uint64_t next_id_ = 0;
  std::map<order_key, entry> entries_;
  size_t listener_ = 0;
};
