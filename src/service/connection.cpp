#include "service/connection.h"

#include <chrono>
#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include "core/nyx_log.h"
#include "service/request_handler.h"

namespace {

// How long a refused client may go on sending the body it announced.
const std::chrono::seconds drain_time(2);

}  // namespace

connection::connection(boost::asio::io_context& io_service, request_handler& handler, job_manager& manager)
    : strand_(boost::asio::make_strand(io_service)),
      tcp_socket_(io_service),
      handler_(handler),
      manager_(manager),
      drain_timer_(io_service) {}

boost::asio::ip::tcp::socket& connection::socket() { return tcp_socket_; }

void connection::start() {
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint peer = tcp_socket_.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone: drop it like a failed accept
  try {
    remote_address_ = peer.address().to_string();
    start_read();
  } catch (...) {
    // Out of memory before the first read: this connection is dropped, the
    // server goes on accepting.
  }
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
  boost::asio::async_write(
      tcp_socket_, reply_.to_buffers(),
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
  }
}

void connection::handle_read(const boost::system::error_code& e, std::size_t bytes_transferred) {
  NYX_LOG_CATEGORY(log, "connection::handle_read()");
  if (e) {
    log.error("ERROR: connection failed!");
    return;
  }

  // Neither the parser (out of memory) nor the request handler may take the
  // server down: whatever they throw ends this connection with a 500.
  try {
    if (reading_body_)
      finish(parser_.body_arrived(bytes_transferred) ? boost::tribool(true) : boost::tribool(boost::indeterminate));
    else
      consume(buffer_.data(), bytes_transferred);
  } catch (const std::exception& ex) {
    fail(ex.what());
  } catch (const char* s) {
    fail(s);
  } catch (...) {
    fail("unknown exception");
  }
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
      // now, or give it a place of its own.
      if (!handler_.handle_head(request_, parser_.content_length(), reply_, manager_, remote_address_, context_)) {
        refused_early_ = true;
        drain_left_ = parser_.content_length();
        start_write();
        return;
      }
      if (char* target = context_.body_target()) parser_.set_body_target(target);
    }
  }
  // A body read into the request counts against the memory budget as it grows.
  const size_t room = request_.content.capacity();
  if (room > body_counted_) {
    context_.held.add(room - body_counted_);
    body_counted_ = room;
  }
  finish(result);
}

void connection::finish(boost::tribool result) {
  if (result) {
    handler_.handle_request(request_, reply_, manager_, remote_address_, context_);
    start_write();
  } else if (!result) {
    answer(http_reply::bad_request);
  } else {
    start_read();
  }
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
  if (e) return;
  boost::system::error_code ignored;
  if (refused_early_) {
    tcp_socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    start_drain();
    return;
  }
  tcp_socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void connection::start_drain() {
  try {
    drain_timer_.expires_after(drain_time);
    drain_timer_.async_wait(
        boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& e) {
          boost::system::error_code ignored;
          if (!e) self->tcp_socket_.close(ignored);  // time is up: whatever is still coming is cut off
        }));
    drain_read();
  } catch (...) {
    drain_timer_.cancel();  // the connection simply ends
  }
}

void connection::drain_read() {
  tcp_socket_.async_read_some(
      boost::asio::buffer(buffer_),
      boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& e,
                                                                      std::size_t n) { self->handle_drain(e, n); }));
}

void connection::handle_drain(const boost::system::error_code& e, std::size_t n) {
  if (!e && n < drain_left_) {
    drain_left_ -= n;
    try {
      drain_read();
      return;
    } catch (...) {
    }
  }
  drain_timer_.cancel();
}
