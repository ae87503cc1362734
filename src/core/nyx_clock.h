// The server's local wall clock. Every "now" of the waits (GETRESULT's poll
// limit, the unaliasing kernel wait) is read here, so that tests can move
// time forward instead of waiting for minutes.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace nyx_clock {

// Local time with microsecond resolution (plus the test offset).
boost::posix_time::ptime local_now();
// Local time with whole-second resolution (plus the test offset).
boost::posix_time::ptime local_now_seconds();

// Tests only: shift every later reading by d (cumulative), or back to 0.
void advance_for_tests(boost::posix_time::time_duration d);
void reset_for_tests();

}  // namespace nyx_clock
