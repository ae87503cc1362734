// One accepted TCP connection: reads one request, lets the request handler
// execute it, writes the reply and shuts the socket down. Owned only through
// shared pointers held by its pending operation (or, while its request waits
// for a result, by its timer); every handler runs in its own strand.
//
// Deadlines: a head not complete, a body making no progress, or a reply
// making no progress for the I/O time-out closes the connection, with one log
// line; what it held goes with it. A request waiting for its result is under
// no deadline until its reply is written.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "service/clock_timer.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/http_request_parser.h"
#include "service/request_handler.h"

class job_manager;
class connection;

// The live connections of one server, so that a stop reaches every one.
class connection_set {
 public:
  void add(const boost::shared_ptr<connection>& c);
  void remove(const connection* c);
  // Each live connection stops on its own strand (see connection::stop).
  void stop_all();
  size_t size();

 private:
  std::mutex m_;
  std::map<const connection*, boost::weak_ptr<connection>> live_;
};

class connection : public boost::enable_shared_from_this<connection> {
 public:
  static constexpr std::chrono::seconds default_io_timeout{60};

  // live (may be null) must outlive the connection.
  connection(boost::asio::io_context& io_service, request_handler& handler, job_manager& manager,
             std::chrono::seconds io_timeout = default_io_timeout, connection_set* live = nullptr);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // The socket the server accepts into.
  boost::asio::ip::tcp::socket& socket();

  // Called once after a successful accept.
  void start();
  // The server stops: a request waiting for its result is refused at once,
  // one still being read is dropped; a reply being written goes on.
  void stop();

  void handle_read(const boost::system::error_code& e, std::size_t bytes_transferred);
  void handle_write(const boost::system::error_code& e);

 private:
  enum class phase { head, body, handling, waiting, writing, confirming, draining, closed };

  void start_read();
  void start_write();
  // Feeds received bytes to the parser: the head byte by byte, the body at
  // once; acts on the outcome.
  void consume(const char* p, std::size_t n);
  void finish(boost::tribool result);
  void answer(http_reply::status_type status);
  void fail(const char* what);
  // Runs a step of the request; what it throws ends in fail().
  template <typename Step>
  void guarded(Step step);
  // A waiting request looks again (woken, or its time came).
  void look_again();
  // After the reply, what the client still sends is read away:
  // - draining, after a refusal on the head: the client may still be
  //   sending the body it announced. Reading it away (for a while, and up to
  //   a bound) lets the refusal reach a client that reads only once it has
  //   sent everything;
  // - confirming, after a reply that carries a result: it has arrived once
  //   the client closes its side after reading it; a reset, or a client that
  //   neither closes nor resets within the time-out, leaves the result in
  //   the server.
  void start_tail(phase p, nyx_clock::monotonic::duration limit);
  void read_tail();
  void handle_tail(const boost::system::error_code& e, std::size_t n);
  void end_tail(bool delivered);

  void arm(nyx_clock::steady_point when);
  void handle_timer(const boost::system::error_code& e);
  // Closes the connection on its deadline, with its one log line.
  void time_out();
  // Reply bytes the client's system has acknowledged.
  std::size_t acknowledged();
  // Ends the connection: nothing further starts, whatever is pending ends.
  void close();

  // A strand of its own: io_context::strand takes its implementation from a
  // small shared pool, so a long verb (PUTIMAGE writing a large file) would
  // hold up every other connection that drew the same one.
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
  bool reading_body_ = false;   // the pending read goes straight to the body target
  bool refused_early_ = false;  // the reply is a refusal of the head
  std::uint64_t drain_left_ = 0;

  const std::chrono::seconds io_timeout_;
  connection_set* const live_;
  phase phase_ = phase::head;
  clock_timer timer_;
  nyx_clock::steady_point started_;   // accepted: the head's deadline counts from here
  nyx_clock::steady_point progress_;  // the last body or reply bytes moved
  nyx_clock::steady_point deadline_;  // the end of a drain or of a delivery's confirmation
  std::size_t reply_size_ = 0;
  std::size_t reply_sent_ = 0;
};

typedef boost::shared_ptr<connection> connection_ptr;
