#include "service/clock_timer.h"

#include <memory>

clock_timer_kick::clock_timer_kick(boost::asio::io_context& io)
    : listener_(nyx_clock::add_advance_listener([&io] {
        // A timer that comes before every other one: the loop wakes for it
        // and then fires whatever else is due by now. (One due "now" would
        // not do: a timer that the move made due may lie before it, and the
        // loop would go on sleeping for that one.)
        try {
          auto kick = std::make_shared<clock_timer>(io);
          kick->expires_at(nyx_clock::steady_point::min());
          kick->async_wait([kick](const boost::system::error_code&) {});
        } catch (...) {
        }
      })) {}

clock_timer_kick::~clock_timer_kick() { nyx_clock::remove_advance_listener(listener_); }
