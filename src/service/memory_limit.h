// The default memory limit of the server: a share of the memory it may
// really use, the machine's physical memory or, where smaller, the limit of
// the control group it runs in.
#pragma once

#include <cstddef>
#include <string>

namespace memory_limit {

// The smallest memory limit set for the control group described by the
// contents of /proc/self/cgroup (cgroup v2 memory.max, v1
// memory.limit_in_bytes, on the group and every group above it), read below
// cgroup_root; 0 when none is set.
size_t cgroup_limit(const std::string& self_cgroup, const std::string& cgroup_root);

// 80 % of the physical memory, or of the process's cgroup limit when that
// is smaller.
size_t default_bytes();

}  // namespace memory_limit
