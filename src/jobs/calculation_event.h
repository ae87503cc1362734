// One queued calculation task, a plain value type copied into and out of the
// calculation queue. While queued or in work it keeps its worker record and
// its slice buffer alive, also after the job has released its slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/nyx_clock.h"
#include "platform/gpu/nyx_gpu.h"

template <typename T>
class nyx_data;
class job_manager;
class worker_info;

enum calculation_event_type : int32_t {
  event_calc_kernel = 1,  // PUTSBRAW: compute the kernel of the slice's group
  event_unwrap = 2,       // PUTMBRAW: unalias one multiband slice
  event_cleanup = 3,      // end of the last job: reset one calculation thread
  event_trim = 4,         // idle cached blocks of a GPU thread's device have expired: free them
  event_none = 500,       // default; no handler takes it
};

class calculation_event {
 public:
  calculation_event();  // type event_none, created now, everything else 0/null

  int32_t type;
  // On the monotonic clock: it orders the queue and starts the kernel wait.
  nyx_clock::steady_point time_created;
  uint64_t specific_thread_idx;  // cleanup: global number of the target thread
  job_manager* manager;
  boost::shared_ptr<worker_info> worker;
  boost::shared_ptr<nyx_data<float2>> data;  // the uploaded slice (also the slot's buffer)
  uint64_t slice;                            // kernel: single-band slice; unwrap: multiband slice (1-based)
  uint64_t echo_line;                        // cEcoLine - 1
  uint64_t echo;                             // 1-based
  uint64_t rep;                              // unwrap: 1-based repetition; otherwise 0

  // *this ranks below other (other is taken first). Within one job the lower
  // type goes first whatever the times; otherwise the older event. Not a total
  // order across jobs: the heap applies it pair by pair.
  bool operator<(const calculation_event& other) const;
};

// What the calculation queue holds. Kernel events (and any other kind but
// the three below) and unaliasing events wait in two heaps, each oldest
// first; a cleanup or trim event becomes its thread's request, one per
// thread however many are pushed before the thread gets to it (a cleanup
// takes the place of a trim, and covers it: a reset frees every idle block),
// and only that thread takes it, after every event older than the request's
// first push.
//
// Which heap goes next: within one job kernel events go before its
// unaliasing events, otherwise the older event. Across jobs that rule can
// form a circle (an old unaliasing event of job A, a kernel event of job B,
// a newer kernel event of A); it is broken in favour of the kernel events,
// which are what an unaliasing event waits for: while the oldest unaliasing
// event's job has a kernel event queued, the kernel heap goes first.
class calculation_schedule {
 public:
  // How many consumers a push wakes: 0 (merged into a pending reset
  // request), 1 (anyone may take it), 2 (every consumer: only the one it
  // names takes it).
  int push(const calculation_event& e);

  // Any consumer's next event: the pending reset request of the lowest
  // thread when no heap event is older, otherwise the heaps. top() and pop()
  // need a non-empty schedule.
  calculation_event top() const;
  void pop();
  bool empty() const { return requests_.empty() && kernels_.empty() && unwraps_.empty(); }
  size_t size() const { return requests_.size() + kernels_.size() + unwraps_.size(); }

  // The next event of consumer `thread`: its own reset request when no heap
  // event is older, otherwise the heaps; never a request of another thread.
  bool ready_for(size_t thread) const { return requests_.count(thread) || !kernels_.empty() || !unwraps_.empty(); }
  calculation_event take_for(size_t thread);

 private:
  struct later {
    bool operator()(const calculation_event& a, const calculation_event& b) const;
  };
  typedef std::priority_queue<calculation_event, std::vector<calculation_event>, later> heap;

  bool kernel_heap_first() const;
  bool before_heaps(const calculation_event& request) const;
  calculation_event take_from_heaps();

  heap kernels_;
  heap unwraps_;
  std::map<size_t, size_t> kernels_of_job_;       // job_number -> its kernel events in kernels_
  std::map<size_t, calculation_event> requests_;  // thread -> its pending reset or trim request
};
