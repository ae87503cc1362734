#include "service/connection.h"

#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include "core/nyx_log.h"
#include "service/request_handler.h"

connection::connection(boost::asio::io_context& io_service, request_handler& handler,
                       job_manager& manager)
    : strand_(boost::asio::make_strand(io_service)), tcp_socket_(io_service), handler_(handler), manager_(manager) {}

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
  tcp_socket_.async_read_some(
      boost::asio::buffer(buffer_),
      boost::asio::bind_executor(
          strand_, [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
            self->handle_read(e, n);
          }));
}

void connection::start_write() {
  boost::asio::async_write(
      tcp_socket_, reply_.to_buffers(),
      boost::asio::bind_executor(
          strand_, [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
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
    boost::tribool result = boost::indeterminate;
    const char* const end = buffer_.data() + bytes_transferred;
    for (const char* p = buffer_.data(); p != end; ++p) {
      result = parser_.consume(request_, *p);
      if (!boost::indeterminate(result)) break;
    }

    if (result) {
      handler_.handle_request(request_, reply_, manager_, remote_address_);
      start_write();
    } else if (!result) {
      answer(http_reply::bad_request);
    } else {
      start_read();
    }
  } catch (const std::exception& ex) {
    fail(ex.what());
  } catch (const char* s) {
    fail(s);
  } catch (...) {
    fail("unknown exception");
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
  if (!e) {
    boost::system::error_code ignored;
    tcp_socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }
}
