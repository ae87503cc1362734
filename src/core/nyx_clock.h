// The server's two clocks. Local wall time (local_now) stamps what people
// read: log lines, the status page, job and slot times. Every duration the
// server acts on (waits, limits, deadlines, expiries) is measured on the
// monotonic clock (steady_now), which a change of the wall clock (a daylight
// saving step, a correction) does not move. Both carry the same test offset,
// so that tests move time forward instead of waiting for minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace nyx_clock {

// Local time with microsecond resolution (plus the test offset).
boost::posix_time::ptime local_now();
// Local time with whole-second resolution (plus the test offset).
boost::posix_time::ptime local_now_seconds();

// std::chrono::steady_clock plus the test offset, as a clock type of its
// own for timers that sleep until one of its times.
struct monotonic {
  typedef std::chrono::steady_clock::duration duration;
  typedef duration::rep rep;
  typedef duration::period period;
  typedef std::chrono::steady_clock::time_point time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
typedef monotonic::time_point steady_point;
inline steady_point steady_now() { return monotonic::now(); }

// A duration in milliseconds as the timing and warning lines print it: its
// microsecond count as float, divided by 1000.
inline float msec(const boost::posix_time::time_duration& d) {
  return static_cast<float>(d.total_microseconds()) / 1000.0f;
}

// Tests only: shift every later reading of both clocks by d (cumulative), or
// back to 0. Either one runs every advance listener afterwards.
void advance_for_tests(boost::posix_time::time_duration d);
void reset_for_tests();
// Tests only: shift the wall clock alone by d (cumulative), as a daylight
// saving change or a correction of the system time would.
void step_wall_clock_for_tests(boost::posix_time::time_duration d);

// A timer that sleeps until a time of this clock registers here to be woken
// when the test offset moves (f runs on the thread that moves it and must not
// move the clock itself). Answers the id that removes it; once removal has
// returned, f is not running and never runs again.
size_t add_advance_listener(std::function<void()> f);
void remove_advance_listener(size_t id);

}  // namespace nyx_clock
