/*
 * Works out a default memory limit from the physical memory and the control groups of the process.
 * default_bytes passes the text of /proc/self/cgroup to cgroup_limit, which climbs from each
 * memory group to the top and keeps the smallest limit found. Zero means "no limit known"
 * throughout, so it must be ruled out before each comparison.
 */
#include "service/memory_limit.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/nyx_mem.h"

namespace memory_limit {

namespace {

// A limit file: a decimal byte count, or "max" (none, 0).
size_t read_limit(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  // Checking for digits first also keeps out signs, which stoull would accept.
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  try {
    return static_cast<size_t>(std::stoull(text));
  } catch (...) {
    // A digit run too long for stoull counts as no limit.
    return 0;
  }
}

// The smallest limit of the group at path and of the groups above it.
size_t smallest_up_to_root(const std::string& dir, std::string path, const char* file) {
  if (path.empty() || path[0] != '/') path = "/" + path;
  size_t smallest = 0;
  for (;;) {
    const size_t v = read_limit(dir + path + (path.back() == '/' ? "" : "/") + file);
    if (v != 0 && (smallest == 0 || v < smallest)) smallest = v;
    if (path == "/") return smallest;
    const size_t slash = path.find_last_of('/');
    // "/a/b" becomes "/a" and then "/", whose own limit is read before the loop returns.
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

size_t cgroup_limit(const std::string& self_cgroup, const std::string& cgroup_root) {
  size_t smallest = 0;
  std::istringstream lines(self_cgroup);
  for (std::string line; std::getline(lines, line);) {
    // hierarchy-id:controllers:path
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    size_t v = 0;
    // A v2 line looks like "0::/app", a v1 line like "5:cpu,memory:/app".
    if (id == "0" && controllers.empty()) {
      v = smallest_up_to_root(cgroup_root, path, "memory.max");
    } else {
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');)
        if (name == "memory") v = smallest_up_to_root(cgroup_root + "/memory", path, "memory.limit_in_bytes");
    }
    if (v != 0 && (smallest == 0 || v < smallest)) smallest = v;
  }
  return smallest;
}

size_t default_bytes() {
  size_t usable = nyx_mem::physical_bytes();
  std::ifstream in("/proc/self/cgroup");
  std::stringstream self;
  self << in.rdbuf();
  const size_t group = cgroup_limit(self.str(), "/sys/fs/cgroup");
  if (group != 0 && (usable == 0 || group < usable)) usable = group;
  // Dividing first avoids overflow and rounds down: 1005 gives 800.
  return usable / 10 * 8;
}

}  // namespace memory_limit
