/*
 * Reads the system's wall and steady clocks and adds offsets that tests can move. One offset goes
 * into both clocks, while the wall step goes into the two local-time readings only, so stepping it
 * leaves measured durations alone. Each test function changes its offset first and then runs the
 * registered listeners, so that sleeping timers can look at the time again.
 */
#include "core/nyx_clock.h"

#include "core/nyx_listeners.h"

#include <atomic>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace nyx_clock {

namespace {
std::atomic<long long> offset_us{0};
std::atomic<long long> wall_step_us{0};

nyx_listeners<>& registry() {
  // Never destroyed: a timer may unregister during the process's exit.
  static nyx_listeners<>* r = new nyx_listeners<>;
  return *r;
}

void notify_listeners() { registry().call(); }
}  // namespace

boost::posix_time::ptime local_now() {
  return boost::posix_time::microsec_clock::local_time() +
         boost::posix_time::microseconds(offset_us.load() + wall_step_us.load());
}

boost::posix_time::ptime local_now_seconds() {
  return boost::posix_time::second_clock::local_time() +
         boost::posix_time::microseconds(offset_us.load() + wall_step_us.load());
}

monotonic::time_point monotonic::now() noexcept {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<duration>(std::chrono::microseconds(offset_us.load()));
}

void advance_for_tests(boost::posix_time::time_duration d) {
  // The offset moves before the listeners run; a timer woken earlier would still read the old
  // time.
  offset_us += d.total_microseconds();
  notify_listeners();
}

void reset_for_tests() {
  offset_us = 0;
  wall_step_us = 0;
  notify_listeners();
}

void step_wall_clock_for_tests(boost::posix_time::time_duration d) {
  wall_step_us += d.total_microseconds();
  notify_listeners();
}

size_t add_advance_listener(std::function<void()> f) { return registry().add(std::move(f)); }

void remove_advance_listener(size_t id) { registry().remove(id); }

}  // namespace nyx_clock
