// The running service: the event loop, the listening socket, the stop
// signals, the job manager and the two thread pools.
#pragma once

#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "jobs/job_manager.h"
#include "service/connection.h"
#include "service/request_handler.h"

class server : private boost::noncopyable {
 public:
  // Resolves, binds and listens; throws boost::system::system_error on failure.
  // root: see request_handler.
  server(const std::string& address, const std::string& port, size_t io_threads, size_t cpu_threads,
         std::vector<int> gpu_device_list, size_t gpu_threads, const save_root& root = save_root());
  ~server();

  // Blocks until a stop signal has ended the event loop and every thread has
  // returned.
  void run();

 private:
  void start_accept();
  void handle_accept(const boost::system::error_code& e);
  void handle_stop();
  void stop_threads();

  size_t io_threads;
  size_t cpu_threads;
  boost::asio::io_service service;
  boost::asio::signal_set signals;
  boost::asio::ip::tcp::acceptor acceptor;
  // A failed accept (out of descriptors, say) is tried again after a pause,
  // not at once: failing at once would spin an I/O thread until it succeeds.
  boost::asio::steady_timer accept_pause;
  bool accept_failing;  // logged once per run of failures
  boost::shared_ptr<connection> new_connection;
  request_handler handler;
  job_manager manager;
  boost::posix_time::ptime start_time;
  std::string address;
  std::string port;
  std::vector<int> gpu_device_list;
  size_t gpu_threads;

  std::vector<boost::shared_ptr<boost::thread>> io_pool;
  std::vector<boost::shared_ptr<boost::thread>> calc_pool;
  // Read by each calculation thread once at its start; they live as long as
  // the threads may read them.
  std::vector<size_t> thr_global, thr_device;
  std::vector<int> thr_gpu;
};
