// A small blocking client of the reconstruction protocol (HTTP/1.0, one
// request per connection) and a helper that runs the real server program on
// a loopback port, for the whole-server tests and the end-to-end bench.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu/nyx_gpu.h"

namespace nyx_test {

typedef std::vector<std::pair<std::string, std::string> > header_list;

struct http_response {
  bool received = false;    // a status line came back before the server closed
  int status = 0;           // the number after "HTTP/1.0 " (the worker id for STARTJOB)
  std::string status_line;  // without CR LF
  header_list headers;
  std::string body;
  std::string raw;  // every byte received
  std::string header(const std::string& name) const;
};

// Parses a complete reply (status line, headers, blank line, body).
http_response parse_response(const std::string& raw);

class protocol_client {
 public:
  explicit protocol_client(unsigned short port, std::string host = "127.0.0.1");

  // Seconds a connect, send or receive may take before the call gives up.
  void set_timeout(int seconds) { timeout_s_ = seconds; }

  // Sends the bytes as they are and reads until the server closes.
  http_response raw(const std::string& bytes) const;
  // One request; a body gets a Content-Length header unless one is given.
  http_response request(const std::string& method, const std::string& target, const header_list& headers,
                        const std::string& body = std::string()) const;

  // STARTJOB: the worker id of the reply line, 0 when refused, -1 when no
  // well-formed reply came.
  long start_job(const std::string& job_id, const header_list& params) const;
  http_response put_sb_raw(long worker, int sb_slice, int echo, int eco_line, const std::vector<float2>& data) const;
  http_response put_mb_raw(long worker, int mb_slice, int rep, int echo, int eco_line,
                           const std::vector<float2>& data) const;
  http_response get_result(long worker, int sb_slice, int echo, int rep) const;
  http_response end_job(long worker, const std::string& job_id) const;
  http_response status_page(const std::string& target = "/") const;

  // Connects and sends a request head announcing more body bytes than are
  // sent, then closes: a client that disappears mid-body.
  bool send_and_close(const std::string& bytes) const;

  unsigned short port() const { return port_; }

 private:
  int connect_socket() const;

  unsigned short port_;
  std::string host_;
  int timeout_s_ = 60;
};

std::string slice_bytes(const std::vector<float2>& data);
std::vector<float2> slice_from_bytes(const std::string& bytes);

// A port on the loopback interface that nobody listens on right now.
unsigned short free_port();

// A connection to the loopback port that sends nothing (its descriptor, to
// be closed by the caller), or -1.
int open_idle_connection(unsigned short port);

// Path of the server program: the environment variable NYX_SERVER_BINARY,
// else the path the test build compiled in.
inline std::string server_binary() {
  if (const char* e = std::getenv("NYX_SERVER_BINARY")) return e;
#ifdef NYX_SERVER_BINARY
  return NYX_SERVER_BINARY;
#else
  return "nyxQuarnel";
#endif
}

// The server program as a child process with its standard output and error
// in files.
class server_process {
 public:
  explicit server_process(std::string binary = server_binary());
  ~server_process();  // kills a server still running
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  // Starts the program with these arguments (after the program name); env
  // entries are added to (or, with an empty value, removed from) the
  // environment. NYX_SIM_GPUS is removed unless given.
  bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  // Starts on a free loopback port ("<port> --address 127.0.0.1 ..."), waits
  // until it serves; retries with another port when the port
  // was taken in between. False when it did not come up.
  bool start_listening(const std::vector<std::string>& options, const std::map<std::string, std::string>& env = {},
                       double timeout_s = 30);
  // Waits until the server answers a status request on the port, or the
  // process has ended.
  bool wait_listening(unsigned short port, double timeout_s = 30);

  void send_signal(int sig) const;
  // Waits for the process to end; the exit status, 128 + signal when killed
  // by a signal, -1 when it did not end in time (it is then killed).
  int wait_exit(double timeout_s = 60);
  bool running();

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }  // scratch directory of this process

  // Polls the standard output until it contains text.
  bool wait_for_output(const std::string& text, double timeout_s = 30) const;

  // Resident memory (VmRSS), CPU time (user and system) and minor page
  // faults of the running program, from /proc; 0 when it cannot be read.
  size_t rss_bytes() const;
  double cpu_seconds() const;
  double minor_faults() const;
  // Lowers the program's limit of open descriptors (soft and hard).
  bool limit_open_files(unsigned n) const;

 private:
  std::string binary_;
  pid_t pid_ = -1;
  int status_ = -1;
  unsigned short port_ = 0;
  std::string dir_;
};

// Runs the program to its end: exit status and its standard error.
struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};
run_result run_server_to_exit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                              double timeout_s = 30, const std::string& binary = server_binary());

}  // namespace nyx_test
