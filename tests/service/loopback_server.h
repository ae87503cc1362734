// The server's network side inside the test process: real connections on a
// loopback port with the given request handler and job manager, run by a few
// I/O threads; the test clock drives their deadlines. And a blocking client
// that can also stop reading, go silent or reset.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "jobs/job_manager.h"
#include "service/clock_timer.h"
#include "service/connection.h"
#include "service/request_handler.h"

namespace nyx_test {

class loopback_server {
 public:
  // handler and manager must outlive the server.
  loopback_server(request_handler& handler, job_manager& manager, int io_threads,
                  std::chrono::seconds io_timeout = connection::default_io_timeout)
      : handler_(handler), manager_(manager), io_timeout_(io_timeout) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(128);
    port_ = acceptor_.local_endpoint().port();
    accept_next();
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~loopback_server() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  loopback_server(const loopback_server&) = delete;
  loopback_server& operator=(const loopback_server&) = delete;

  unsigned short port() const { return port_; }

  connection_set live;  // before the event loop, which may hold connections to its end

 private:
  void accept_next() {
    connection_ptr c(new connection(io_, handler_, manager_, io_timeout_, &live));
    acceptor_.async_accept(c->socket(), [this, c](const boost::system::error_code& e) {
      if (!e) c->start();
      accept_next();
    });
  }

  request_handler& handler_;
  job_manager& manager_;
  std::chrono::seconds io_timeout_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  clock_timer_kick kick_{io_};
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// One client connection, blocking.
class loopback_client {
 public:
  // receive_buffer: the socket's receive buffer in bytes (0: the system's).
  explicit loopback_client(unsigned short port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Exactly n bytes, or fewer when the server closes first.
  std::string read(size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    out.resize(boost::asio::read(socket_, boost::asio::buffer(&out[0], n), ec));
    return out;
  }
  // Everything until the server closes; ended tells how it closed.
  std::string read_to_end(boost::system::error_code* ended = nullptr) {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(out), ec);
    if (ended) *ended = ec;
    return out;
  }
  // Closes with a reset, whatever is still unread.
  void reset() {
    socket_.set_option(boost::asio::socket_base::linger(true, 0));
    socket_.close();
  }
  void close() { socket_.close(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace nyx_test
