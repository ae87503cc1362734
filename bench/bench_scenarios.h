// The command line of the benches that run named scenarios against a server
// program, each scenario printing its own figures:
//   <bench> [--only NAME] SERVER_BINARY
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/protocol_client.h"

namespace nyx_bench {

typedef std::pair<const char*, void (*)()> scenario;

// Reads the command line into binary (resolved: the server starts in a
// directory of its own) and only; false after the usage line.
inline bool read_command_line(int argc, char** argv, std::string& binary, std::string& only) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else
      binary = a;
  }
  char resolved[PATH_MAX];
  if (binary.empty() || !::realpath(binary.c_str(), resolved)) {
    std::fprintf(stderr, "usage: %s [--only NAME] SERVER_BINARY\n", argc > 0 ? argv[0] : "bench");
    return false;
  }
  binary = resolved;
  return true;
}

// The program's usage text names the option.
inline bool has_option(const std::string& binary, const char* option) {
  return nyx_test::run_server_to_exit({"--help"}, {}, 30, binary).err.find(option) != std::string::npos;
}

// Every scenario, or the one named.
inline void run_scenarios(const std::string& binary, const std::vector<scenario>& scenarios, const std::string& only) {
  std::printf("== %s\n", binary.c_str());
  for (const scenario& s : scenarios)
    if (only.empty() || only == s.first) {
      s.second();
      std::fflush(stdout);
    }
}

}  // namespace nyx_bench
