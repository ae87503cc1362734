#include "service/server.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/nyx_log.h"
#include "core/nyx_mem.h"
#include "jobs/gpu_devices.h"
#include "jobs/mb_grappa.h"

namespace {

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// Start-up failures of the GPU discovery end the process at once, without
// the terminate banner (the server is not destroyed); text goes to standard
// error.
[[noreturn]] void startup_exit(const std::string& text) {
  std::cerr << text << std::flush;
  std::exit(1);
}

std::string build_stamp() { return std::string(__DATE__) + " " + __TIME__; }

}  // namespace

server::server(const std::string& address_, const std::string& port_, size_t io_threads_, size_t cpu_threads_,
               std::vector<int> gpu_device_list_, size_t gpu_threads_, const save_root& root,
               std::chrono::seconds io_timeout_)
    : io_threads(io_threads_),
      cpu_threads(cpu_threads_),
      service(),
      own_strand(boost::asio::make_strand(service)),
      signals(service),
      acceptor(service),
      accept_pause(service),
      accept_failing(false),
      stopping(false),
      stop_poll(service),
      io_timeout(io_timeout_),
      timer_kick(service),
      new_connection(),
      handler(root),
      manager(),
      address(address_),
      port(port_),
      gpu_device_list(gpu_device_list_),
      gpu_threads(gpu_threads_) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
  signals.add(SIGQUIT);
  signals.async_wait(boost::asio::bind_executor(own_strand, boost::bind(&server::handle_stop, this)));
  manager.io_timeout_seconds = static_cast<size_t>(io_timeout.count());

  boost::asio::ip::tcp::resolver resolver(service);
  boost::asio::ip::tcp::resolver::query query(address, port, boost::asio::ip::resolver_query_base::address_configured);
  boost::asio::ip::tcp::endpoint endpoint = *resolver.resolve(query);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(128);

  start_accept();
}

server::~server() {
  NYX_LOG_CATEGORY(log, "server::~server()");
  boost::posix_time::ptime now = boost::posix_time::microsec_clock::local_time();
  boost::posix_time::time_duration uptime = now - start_time;
  std::string stars(121, '*');
  std::ostringstream os;
  os << stars << "\n"
     << "nyxQuarnel server (build " << build_stamp() << ") TERMINATED at " << boost::posix_time::to_simple_string(now)
     << "\n"
     << "  total uptime " << boost::posix_time::to_simple_string(uptime) << "\n"
     << stars;
  log.alert("\n%s\n", os.str().c_str());
  // A run() that never got to its joins (an exception on the way) must not
  // leave threads that use the members destroyed below.
  stop_threads();
}

void server::start_accept() {
  new_connection.reset(new connection(service, handler, manager, io_timeout, &live));
  acceptor.async_accept(new_connection->socket(),
                        boost::asio::bind_executor(
                            own_strand, boost::bind(&server::handle_accept, this, boost::asio::placeholders::error)));
}

void server::handle_accept(const boost::system::error_code& e) {
  NYX_LOG_CATEGORY(log, "server::handle_accept()");
  // Accept errors are the system's: told apart by their values.
  if (stopping) return;  // the connection goes unstarted
  if (!e || e.value() == ECONNABORTED) {
    // A peer that left before it was accepted is no failure of ours.
    if (!e) {
      accept_failing = false;
      new_connection->start();
    }
    start_accept();
    return;
  }
  if (e.value() == ECANCELED) return;  // the acceptor is closing
  if (!accept_failing) {
    // strerror, not the category's message: out of descriptors, even a
    // sanitizer's check of that virtual call fails.
    log.error("accepting a connection failed (%s); trying again every 100 ms", std::strerror(e.value()));
    accept_failing = true;
  }
  accept_pause.expires_after(std::chrono::milliseconds(100));
  accept_pause.async_wait(boost::asio::bind_executor(own_strand, [this](const boost::system::error_code& te) {
    if (!te && !stopping) start_accept();
  }));
}

// Nothing new is accepted; requests waiting for their results are refused
// at once and every connection that is being read is dropped. Replies being
// written get a moment to finish.
void server::handle_stop() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  try {
    accept_pause.cancel();
  } catch (...) {
  }
  live.stop_all();
  stop_grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  wait_for_connections();
}

void server::wait_for_connections() {
  if (live.size() == 0 || std::chrono::steady_clock::now() >= stop_grace_end) {
    service.stop();
    return;
  }
  stop_poll.expires_after(std::chrono::milliseconds(5));
  stop_poll.async_wait(boost::asio::bind_executor(own_strand, [this](const boost::system::error_code& e) {
    if (!e) wait_for_connections();
  }));
}

void server::stop_threads() {
  service.stop();
  for (auto& t : io_pool)
    if (t->joinable()) t->join();
  io_pool.clear();
  // Interrupt, then wait: no calculation thread may outlive the job manager.
  for (auto& t : calc_pool) t->interrupt();
  for (auto& t : calc_pool)
    if (t->joinable()) t->join();
  calc_pool.clear();
}

void server::run() {
  NYX_LOG_CATEGORY(log, "server::run()");
  start_time = boost::posix_time::microsec_clock::local_time();
  manager.start_time = start_time;

  std::string listen = address == "0.0.0.0" ? "port " + port : address + ":" + port;
  size_t total_gpu_threads = gpu_device_list.size() * gpu_threads;
  if (total_gpu_threads != 0) {
    std::string failure;
    if (!discover_gpus(gpu_device_list, gpu_threads, log, manager.gpus_in_use, failure)) startup_exit(failure);
  }

  std::string stars(121, '*');
  std::ostringstream banner;
  banner << stars << "\n"
         << "nyxQuarnel server (build " << build_stamp() << ") (re)STARTED at "
         << boost::posix_time::to_simple_string(start_time) << "\n";
  char buf[512];
  std::snprintf(buf, sizeof buf, "  Listening on %s, %zu I/O threads, %zu CPU calculation threads in pool\n",
                listen.c_str(), io_threads, cpu_threads);
  banner << buf;
  if (total_gpu_threads != 0) {
    std::snprintf(buf, sizeof buf,
                  "  Using %zu CUDA GPU device%s, %zu host thread%s per device --> total %ld GPU thread%s\n",
                  gpu_device_list.size(), plural(gpu_device_list.size()), gpu_threads, plural(gpu_threads),
                  static_cast<long>(total_gpu_threads), plural(total_gpu_threads));
    banner << buf;
  }
  std::snprintf(buf, sizeof buf, "  Memory limit %zu MiB for slice data and calculations\n", nyx_mem::limit() >> 20);
  banner << buf;
  std::snprintf(buf, sizeof buf, "  I/O timeout %ld s for request heads, bodies and replies\n",
                static_cast<long>(io_timeout.count()));
  banner << buf;
  banner << stars;
  log.alert("\n%s\n", banner.str().c_str());

  manager.total_gpu_threads = total_gpu_threads;
  manager.cpu_threads = cpu_threads;

  // Thread numbers: CPU threads first, then for each index per GPU one
  // thread for every GPU in use, in order.
  thr_global.clear();
  thr_device.clear();
  thr_gpu.clear();
  for (size_t j = 0; j < cpu_threads; ++j) {
    thr_global.push_back(thr_global.size());
    thr_device.push_back(j);
    thr_gpu.push_back(0);
  }
  for (size_t j = 0; j < gpu_threads; ++j) {
    for (const nyx_gpu_info& g : manager.gpus_in_use) {
      thr_global.push_back(thr_global.size());
      thr_device.push_back(j);
      thr_gpu.push_back(g.device_id + 1);
    }
  }

  try {
    for (size_t i = 0; i < io_threads; ++i)
      io_pool.push_back(
          boost::shared_ptr<boost::thread>(new boost::thread(boost::bind(&boost::asio::io_service::run, &service))));
    for (size_t i = 0; i < thr_global.size(); ++i)
      calc_pool.push_back(boost::shared_ptr<boost::thread>(
          new boost::thread(boost::bind(&mb_worker, &manager, &thr_global[i], &thr_device[i], &thr_gpu[i]))));
  } catch (...) {
    // The threads already running use members of this server.
    stop_threads();
    throw;
  }

  for (auto& t : io_pool) t->join();
  io_pool.clear();
  for (auto& t : calc_pool) t->interrupt();
  for (auto& t : calc_pool) t->join();
  calc_pool.clear();
}
