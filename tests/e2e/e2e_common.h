// Shared pieces of the whole-server tests: the usage text, log look-ups on
// the server's standard output, and a running server fixture.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "support/protocol_client.h"

namespace nyx_e2e {

// Gives the whole-server tests their expected texts and a server to run them against. The text
// helpers build what the program should print, and count_of tells how often it did. The fixture
// starts a process on construction, hands out clients for its port and ends it on destruction; a
// test checks started() before it uses the rest.
inline unsigned hardware_threads() { return boost::thread::hardware_concurrency(); }

// Compared character for character with standard error by the refusal tests, so a change to the
// program's help needs the same change here. Only the detected thread count varies between
// machines.
inline std::string usage_text() {
  // The chain begins with a std::string because two string literals cannot be added to each other.
  return std::string("\n") + "nyxQuarnel\n" + "Usage: nyxQuarnel <port> [options...]\n\n" + "Options:\n" +
         "  --address <address>   Only listen on a specific address.\n" +
         "                          Default is to listen on all addresses.\n" +
         "                          For IPv4, e.g.: --address 0.0.0.0\n" +
         "                          For IPv6, e.g.: --address 0::0\n" +
         "  --io-threads <N>      Specify number of I/O handler threads.\n" +
         "                          Defaults to 50, maximum 500.\n" +
         "  --cpu-threads <N>     Specify number of CPU calculation threads. Defaults to\n" +
         "                          number of CPUs/cores/hyperthreading units (detected " +
         std::to_string(hardware_threads()) + ").\n" +
         "  --gpu-devices <N>     Number of CUDA GPU devices to use. Defaults to 0.\n" +
         "                          Note that this option will simply attempt to use the\n" +
         "                          first N devices detected, in whatever order they are\n" +
         "                          assigned by the operating system (e.g. PCI slot order).\n" +
         "  --gpu-device-list     Specific CUDA GPU devices to use. Overrides --gpu-devices.\n" +
         "       <N1,N2,...,NN>     For example, '--gpu-device-list 1,3' will attempt to use\n" +
         "                          the second and fourth devices as they are numbered by the\n" +
         "                          operating system (numbering starts with 0).\n" +
         "  --gpu-threads <N>     Number of host threads to associate with each GPU device.\n" +
         "                          Defaults to 1; maximum 4.\n" +
         "  --memory-limit <MiB>  Host memory for jobs: slice data (references, multiband\n" +
         "                          slices, kernels, results not yet fetched, bodies in\n" +
         "                          flight), calculation work buffers and idle cached\n" +
         "                          blocks. An upload that would pass it is refused; a\n" +
         "                          calculation waits for room. Defaults to 80% of the\n" +
         "                          physical memory, or of the cgroup limit where one is set.\n" +
         "  --save-root <dir>     PUTIMAGE writes only files inside this directory;\n" +
         "                          relative names are taken under it.\n" +
         "  --io-timeout <sec>    Close a connection whose request head is not complete,\n" +
         "                          or whose body or reply makes no progress, for this\n" +
         "                          long. Defaults to 60.\n" +
         "  --logfile <filename>  Log to file instead of stdout.\n" +
         "  --verbose             Enable verbose logging.\n" +
         "  --verboser            Enable more verbose logging.\n" +
         "  --debug               Enable debug logging (maximum verbosity).\n" +
         "  --help                Display this message and exit.\n" + "\n";
}

// The text of a log line as the console appender writes it, after the time:
// " <PRIORITY> <category> : <message>".
inline std::string log_entry(const std::string& priority, const std::string& category, const std::string& message) {
  // The time is left out, so the result can be searched for in a log. The closing newline means
  // that a longer message with the same beginning does not match.
  return " " + priority + " " + category + " : " + message + "\n";
}

// Moves on by one character after each match, so overlapping ones count: "aa" is found twice in
// "aaa". Returns 0 when there is none.
inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// A server on a free loopback port, stopped with SIGTERM at the end of the
// test unless the test stopped it already.
class running_server {
 public:
  // A failed start does not throw here; it is kept for started(), because gtest's ASSERT macros
  // cannot be used in a constructor.
  running_server(const std::vector<std::string>& options, const std::map<std::string, std::string>& env = {}) {
    started_ = proc_.start_listening(options, env);
  }
  // Skips a process that has already ended, for example through stop(). The exit status is dropped
  // here, so a test that cares about it must call stop() itself.
  ~running_server() {
    if (proc_.running()) {
      proc_.send_signal(SIGTERM);
      proc_.wait_exit(150);
    }
  }
  bool started() const { return started_; }
  // The reference stays valid after stop(), which lets tests read the complete output and standard
  // error of the ended process.
  nyx_test::server_process& proc() { return proc_; }
  // Builds a new client on each call, aimed at the port the process was started on.
  nyx_test::protocol_client client() const { return nyx_test::protocol_client(proc_.port()); }
  // Stops with SIGTERM: the exit status.
  int stop(double timeout_s = 60) {
    // The signal goes first and the wait follows, so output read after this call includes the
    // shutdown lines.
    proc_.send_signal(SIGTERM);
    return proc_.wait_exit(timeout_s);
  }

 private:
  nyx_test::server_process proc_;
  // Set only from the result of start_listening; it is not updated when the server ends later.
  bool started_ = false;
};

}  // namespace nyx_e2e
