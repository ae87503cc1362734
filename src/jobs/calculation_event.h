// One queued calculation task, a plain value type copied into and out of the
// calculation queue. While queued or in work it keeps its worker record and
// its slice buffer alive, also after the job has released its slots.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/gpu/nyx_gpu.h"

template <typename T>
class nyx_data;
class job_manager;
class worker_info;

enum calculation_event_type : int32_t {
  event_calc_kernel = 1,  // PUTSBRAW: compute the kernel of the slice's group
  event_unwrap = 2,       // PUTMBRAW: unalias one multiband slice
  event_cleanup = 3,      // end of the last job: reset one calculation thread
  event_none = 500,       // default; no handler takes it
};

class calculation_event {
 public:
  calculation_event();  // type event_none, created now, everything else 0/null

  int32_t type;
  boost::posix_time::ptime time_created;
  uint64_t specific_thread_idx;  // cleanup: global number of the target thread
  job_manager* manager;
  boost::shared_ptr<worker_info> worker;
  boost::shared_ptr<nyx_data<float2>> data;  // the uploaded slice (also the slot's buffer)
  uint64_t slice;      // kernel: single-band slice; unwrap: multiband slice (1-based)
  uint64_t echo_line;  // cEcoLine - 1
  uint64_t echo;       // 1-based
  uint64_t rep;        // unwrap: 1-based repetition; otherwise 0

  // *this ranks below other (other is taken first). Within one job the lower
  // type goes first whatever the times; otherwise the older event. Not a total
  // order across jobs: the heap applies it pair by pair.
  bool operator<(const calculation_event& other) const;
};
