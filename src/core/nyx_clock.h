// The server's local wall clock. Every "now" of the waits (GETRESULT's poll
// limit, the unaliasing kernel wait) is read here, so that tests can move
// time forward instead of waiting for minutes.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace nyx_clock {

// Local time with microsecond resolution (plus the test offset).
boost::posix_time::ptime local_now();
// Local time with whole-second resolution (plus the test offset).
boost::posix_time::ptime local_now_seconds();

// A duration in milliseconds as the timing and warning lines print it: its
// microsecond count as float, divided by 1000.
inline float msec(const boost::posix_time::time_duration& d) {
  return static_cast<float>(d.total_microseconds()) / 1000.0f;
}

// Tests only: shift every later reading by d (cumulative), or back to 0.
// Either one runs every advance listener afterwards.
void advance_for_tests(boost::posix_time::time_duration d);
void reset_for_tests();

// A timer that sleeps until a time of this clock registers here to be woken
// when the test offset moves (f runs on the thread that moves it and must not
// move the clock itself). Answers the id that removes it; once removal has
// returned, f is not running and never runs again.
size_t add_advance_listener(std::function<void()> f);
void remove_advance_listener(size_t id);

}  // namespace nyx_clock
