// Timers of the event loop on the server's monotonic clock (steady time plus
// the test offset, see nyx_clock).
#pragma once

#include <cstddef>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "core/nyx_clock.h"

typedef boost::asio::basic_waitable_timer<nyx_clock::monotonic> clock_timer;

// An event loop sleeps until its earliest timer in real time. While one of
// these exists, a move of the test clock makes the loop look at its timers
// again at once, so that every timer now due fires.
class clock_timer_kick {
 public:
  explicit clock_timer_kick(boost::asio::io_context& io);
  ~clock_timer_kick();
  clock_timer_kick(const clock_timer_kick&) = delete;
  clock_timer_kick& operator=(const clock_timer_kick&) = delete;

 private:
  size_t listener_;
};
