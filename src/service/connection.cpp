#include "service/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/nyx_log.h"
#include "service/request_handler.h"

namespace {

// How long, and for how many bytes at most, a refused client may go on
// sending the body it announced.
const std::chrono::seconds drain_time(2);
const std::uint64_t drain_bytes = std::uint64_t(16) << 20;

}  // namespace

constexpr std::chrono::seconds connection::default_io_timeout;

// ---- connection_set -------------------------------------------------------------

void connection_set::add(const boost::shared_ptr<connection>& c) {
  std::lock_guard<std::mutex> g(m_);
  live_[c.get()] = c;
}

void connection_set::remove(const connection* c) {
  std::lock_guard<std::mutex> g(m_);
  live_.erase(c);
}

void connection_set::stop_all() {
  std::vector<boost::shared_ptr<connection>> alive;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& l : live_)
      if (boost::shared_ptr<connection> c = l.second.lock()) alive.push_back(std::move(c));
  }
  // Outside the lock: a connection that goes here takes itself out of the set.
  for (const auto& c : alive) c->stop();
}

size_t connection_set::size() {
  std::lock_guard<std::mutex> g(m_);
  return live_.size();
}

// ---- connection -------------------------------------------------------------------

connection::connection(boost::asio::io_context& io_service, request_handler& handler, job_manager& manager,
                       std::chrono::seconds io_timeout, connection_set* live)
    : strand_(boost::asio::make_strand(io_service)),
      tcp_socket_(io_service),
      handler_(handler),
      manager_(manager),
      io_timeout_(io_timeout),
      live_(live),
      timer_(io_service) {}

connection::~connection() {
  if (live_) live_->remove(this);
}

boost::asio::ip::tcp::socket& connection::socket() { return tcp_socket_; }

void connection::start() {
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint peer = tcp_socket_.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone: drop it like a failed accept
  try {
    remote_address_ = peer.address().to_string();
    // A peer that dies without a word is found out by the system, not only
    // by the deadlines.
    tcp_socket_.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (live_) live_->add(shared_from_this());
    started_ = progress_ = nyx_clock::steady_now();
    arm(started_ + io_timeout_);
    start_read();
  } catch (...) {
    // Out of memory before the first read: this connection is dropped, the
    // server goes on accepting.
    close();
  }
}

void connection::stop() {
  boost::asio::post(strand_, [self = shared_from_this()] {
    switch (self->phase_) {
      case phase::waiting:
        try {
          self->handler_.stop_request(self->reply_, self->manager_, self->context_);
          self->start_write();
        } catch (...) {
          self->close();
        }
        break;
      case phase::head:
      case phase::body:
      case phase::confirming:
      case phase::draining:
        self->close();
        break;
      default:  // a reply being written ends under its own deadline
        break;
    }
  });
}

void connection::start_read() {
  auto done = boost::asio::bind_executor(
      strand_,
      [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) { self->handle_read(e, n); });
  // A body with a place of its own is read straight into it.
  reading_body_ = parser_.in_body() && context_.body_target();
  if (reading_body_)
    tcp_socket_.async_read_some(
        boost::asio::buffer(parser_.body_cursor(), static_cast<std::size_t>(parser_.body_remaining())), done);
  else
    tcp_socket_.async_read_some(boost::asio::buffer(buffer_), done);
}

void connection::start_write() {
  phase_ = phase::writing;
  progress_ = nyx_clock::steady_now();
  const std::vector<boost::asio::const_buffer> buffers = reply_.to_buffers();
  reply_size_ = boost::asio::buffer_size(buffers);
  reply_sent_ = 0;
  arm(progress_ + io_timeout_);
  boost::asio::async_write(
      tcp_socket_, buffers,
      // Called after every piece written: a reply that moves keeps its connection.
      [this](const boost::system::error_code& e, std::size_t sent) -> std::size_t {
        progress_ = nyx_clock::steady_now();
        reply_sent_ = sent;
        return e ? 0 : 65536;
      },
      boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
        self->handle_write(e);
      }));
}

// Sends a stock reply in place of whatever the reply holds. If even that
// fails, the connection is dropped.
void connection::answer(http_reply::status_type status) {
  try {
    reply_ = http_reply::stock_reply(status);
    start_write();
  } catch (...) {
    close();
  }
}

// Neither the parser (out of memory) nor the request handler may take the
// server down: whatever they throw ends this connection with a 500.
template <typename Step>
void connection::guarded(Step step) {
  try {
    step();
  } catch (const std::exception& ex) {
    fail(ex.what());
  } catch (const char* s) {
    fail(s);
  } catch (...) {
    fail("unknown exception");
  }
}

void connection::handle_read(const boost::system::error_code& e, std::size_t bytes_transferred) {
  NYX_LOG_CATEGORY(log, "connection::handle_read()");
  if (phase_ == phase::closed) return;  // closed on purpose: its deadline, or the stop
  if (e) {
    log.error("ERROR: connection failed!");
    close();
    return;
  }
  progress_ = nyx_clock::steady_now();

  guarded([&] {
    if (reading_body_)
      finish(parser_.body_arrived(bytes_transferred) ? boost::tribool(true) : boost::tribool(boost::indeterminate));
    else
      consume(buffer_.data(), bytes_transferred);
  });
}

void connection::consume(const char* p, std::size_t n) {
  boost::tribool result = boost::indeterminate;
  const char* const end = p + n;
  while (p != end && boost::indeterminate(result)) {
    if (parser_.in_body()) {
      p += parser_.consume_body(request_, p, static_cast<std::size_t>(end - p), result);
      continue;
    }
    result = parser_.consume(request_, *p++);
    if (boost::indeterminate(result) && parser_.in_body()) {
      // The head is complete and announces a body: the handler may refuse it
      // now, or give it a place of its own. Its memory is the handler's to
      // count (once, for the length announced).
      phase_ = phase::body;
      if (!handler_.handle_head(request_, parser_.content_length(), reply_, manager_, remote_address_, context_)) {
        refused_early_ = true;
        drain_left_ = std::min(parser_.content_length(), drain_bytes);
        start_write();
        return;
      }
      if (char* target = context_.body_target()) parser_.set_body_target(target);
    }
  }
  finish(result);
}

void connection::finish(boost::tribool result) {
  if (result) {
    phase_ = phase::handling;
    // A waiting request is woken from any thread; it looks again here, on
    // the strand, as long as the connection lives.
    context_.wake = [weak = boost::weak_ptr<connection>(shared_from_this())] {
      if (connection_ptr c = weak.lock()) boost::asio::post(c->strand_, [c] { c->look_again(); });
    };
    handler_.handle_request(request_, reply_, manager_, remote_address_, context_);
    if (context_.waiting()) {
      phase_ = phase::waiting;
      arm(context_.next_look());
      return;
    }
    start_write();
  } else if (!result) {
    answer(http_reply::bad_request);
  } else {
    start_read();
  }
}

void connection::look_again() {
  if (phase_ != phase::waiting) return;
  guarded([&] {
    if (!handler_.resume_request(reply_, manager_, context_)) return arm(context_.next_look());
    start_write();
  });
}

void connection::fail(const char* what) {
  NYX_LOG_CATEGORY(log, "connection::handle_read()");
  try {
    log.error("ERROR: request failed with an exception: %s", what ? what : "");
  } catch (...) {
  }
  answer(http_reply::internal_server_error);
}

void connection::handle_write(const boost::system::error_code& e) {
  if (phase_ == phase::closed) return;  // what it carried stays where it was
  if (!e) reply_sent_ = reply_size_;
  boost::system::error_code ignored;
  if (e) {
    handler_.reply_done(manager_, context_, false);
    close();
    return;
  }
  if (refused_early_) {
    tcp_socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    start_tail(phase::draining, drain_time);
    return;
  }
  if (context_.delivering()) {
    tcp_socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    start_tail(phase::confirming, io_timeout_);
    return;
  }
  handler_.reply_done(manager_, context_, true);
  tcp_socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  close();
}

void connection::start_tail(phase p, nyx_clock::monotonic::duration limit) {
  phase_ = p;
  deadline_ = nyx_clock::steady_now() + limit;
  try {
    arm(deadline_);
    if (p == phase::draining && drain_left_ == 0) return close();
    read_tail();
  } catch (...) {
    end_tail(false);
  }
}

void connection::read_tail() {
  tcp_socket_.async_read_some(
      boost::asio::buffer(buffer_),
      boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& e,
                                                                      std::size_t n) { self->handle_tail(e, n); }));
}

void connection::handle_tail(const boost::system::error_code& e, std::size_t n) {
  if (phase_ != phase::draining && phase_ != phase::confirming) return;
  // The client read the reply and closed its side: it has arrived. A reset
  // means it may not have read it all.
  if (e) return end_tail(e == boost::asio::error::eof);
  if (phase_ == phase::draining) {
    if (n >= drain_left_) return close();
    drain_left_ -= n;
  }
  try {
    read_tail();  // bytes after the request are never looked at
  } catch (...) {
    end_tail(false);
  }
}

void connection::end_tail(bool delivered) {
  if (phase_ == phase::confirming) handler_.reply_done(manager_, context_, delivered);
  close();
}

void connection::arm(nyx_clock::steady_point when) {
  timer_.expires_at(when);
  timer_.async_wait(boost::asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& e) { self->handle_timer(e); }));
}

void connection::handle_timer(const boost::system::error_code& e) {
  if (e || phase_ == phase::closed) return;  // cancelled: re-armed or ended
  const nyx_clock::steady_point now = nyx_clock::steady_now();
  nyx_clock::steady_point due;
  switch (phase_) {
    case phase::head:
      due = started_ + io_timeout_;
      break;
    case phase::body:
    case phase::writing:
      due = progress_ + io_timeout_;
      break;
    case phase::waiting:
      return look_again();
    case phase::confirming:
    case phase::draining:
      due = deadline_;
      break;
    default:
      return;
  }
  if (now < due) return arm(due);
  if (phase_ == phase::draining) return close();
  // A reply not confirmed in time leaves its result in the server.
  time_out();
}

void connection::time_out() {
  NYX_LOG_CATEGORY(log, "connection::handle_timer()");
  const long seconds = static_cast<long>(io_timeout_.count());
  try {
    if (phase_ == phase::head)
      log.error("ERROR: connection from %s closed: request head not complete after %ld s", remote_address_.c_str(),
                seconds);
    else if (phase_ == phase::body)
      log.error("ERROR: connection from %s closed: request body made no progress for %ld s (%llu of %llu bytes)",
                remote_address_.c_str(), seconds,
                static_cast<unsigned long long>(parser_.content_length() - parser_.body_remaining()),
                static_cast<unsigned long long>(parser_.content_length()));
    else
      log.error("ERROR: connection from %s closed: reply made no progress for %ld s (%zu of %zu bytes)",
                remote_address_.c_str(), seconds, acknowledged(), reply_size_);
  } catch (...) {
  }
  close();
}

std::size_t connection::acknowledged() {
  // What the client's system has not acknowledged yet is still in the
  // socket's send queue.
  int unacknowledged = 0;
  if (::ioctl(tcp_socket_.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) unacknowledged = 0;
  const std::size_t pending = static_cast<std::size_t>(unacknowledged);
  return reply_sent_ > pending ? reply_sent_ - pending : 0;
}

void connection::close() {
  phase_ = phase::closed;
  try {
    timer_.cancel();
  } catch (...) {
  }
  boost::system::error_code ignored;
  tcp_socket_.close(ignored);
}
