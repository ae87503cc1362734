// One accepted TCP connection: reads one request, lets the request handler
// execute it, writes the reply and shuts the socket down. Owned only through
// shared pointers held by its pending operation; every handler runs in its
// own strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/http_request_parser.h"
#include "service/request_handler.h"

class job_manager;

class connection : public boost::enable_shared_from_this<connection> {
 public:
  connection(boost::asio::io_context& io_service, request_handler& handler, job_manager& manager);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // The socket the server accepts into.
  boost::asio::ip::tcp::socket& socket();

  // Called once after a successful accept.
  void start();

  void handle_read(const boost::system::error_code& e, std::size_t bytes_transferred);
  void handle_write(const boost::system::error_code& e);

 private:
  void start_read();
  void start_write();
  // Feeds received bytes to the parser: the head byte by byte, the body at
  // once; acts on the outcome.
  void consume(const char* p, std::size_t n);
  void finish(boost::tribool result);
  void answer(http_reply::status_type status);
  void fail(const char* what);
  // After a refusal on the head: the client may still be sending the body it
  // announced. Reading it away (for a while) lets the refusal reach a client
  // that reads only once it has sent everything.
  void start_drain();
  void drain_read();
  void handle_drain(const boost::system::error_code& e, std::size_t n);

  // A strand of its own: io_context::strand takes its implementation from a
  // small shared pool, so a long verb (GETRESULT waits up to two minutes)
  // would hold up every other connection that drew the same one.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::socket tcp_socket_;
  request_handler& handler_;
  job_manager& manager_;
  std::array<char, 8192> buffer_;
  http_request request_;
  http_request_parser parser_;
  http_reply reply_;
  std::string remote_address_;
  request_context context_;
  size_t body_counted_ = 0;     // bytes of request_.content counted in context_.held
  bool reading_body_ = false;   // the pending read goes straight to the body target
  bool refused_early_ = false;  // the reply is a refusal of the head
  std::uint64_t drain_left_ = 0;
  boost::asio::steady_timer drain_timer_;
};

typedef boost::shared_ptr<connection> connection_ptr;
