#include "core/nyx_clock.h"

#include <atomic>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace nyx_clock {

namespace {
std::atomic<long long> offset_us{0};
}

boost::posix_time::ptime local_now() {
  return boost::posix_time::microsec_clock::local_time() + boost::posix_time::microseconds(offset_us.load());
}

boost::posix_time::ptime local_now_seconds() {
  return boost::posix_time::second_clock::local_time() + boost::posix_time::microseconds(offset_us.load());
}

void advance_for_tests(boost::posix_time::time_duration d) { offset_us += d.total_microseconds(); }

void reset_for_tests() { offset_us = 0; }

}  // namespace nyx_clock
