#include "jobs/calculation_event.h"

#include "core/nyx_clock.h"
#include "jobs/job_manager.h"

namespace {

// Microseconds since the epoch as a signed 64-bit count.
int64_t us_count(const boost::posix_time::ptime& t) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (t - epoch).total_microseconds();
}

}  // namespace

calculation_event::calculation_event()
    : type(event_none),
      time_created(nyx_clock::local_now()),
      specific_thread_idx(0),
      manager(nullptr),
      slice(0),
      echo_line(0),
      echo(0),
      rep(0) {}

bool calculation_event::operator<(const calculation_event& other) const {
  if (worker && other.worker && worker->job_number == other.worker->job_number && type != other.type)
    return type > other.type;
  return us_count(time_created) > us_count(other.time_created);
}
