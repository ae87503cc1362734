// The default memory limit: cgroup limits found for v1 and v2 hierarchies.
#include "service/memory_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>

namespace {

namespace fs = boost::filesystem;

class CgroupLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fs::unique_path("nyx-cgroup-%%%%-%%%%");
    fs::create_directories(root);
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p.string()) << text;
  }
  size_t limit(const std::string& self) { return memory_limit::cgroup_limit(self, root.string()); }
  fs::path root;
};

TEST_F(CgroupLimit, SmallestLimitOfTheGroupAndTheGroupsAboveIt) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string self;
    size_t expected;
  } rows[] = {
      {"v2 own group", {{"a/b/memory.max", "2147483648\n"}}, "0::/a/b\n", 2147483648u},
      {"v2 no limit", {{"a/b/memory.max", "max\n"}}, "0::/a/b\n", 0},
      {"v2 parent smaller", {{"a/b/memory.max", "max\n"}, {"a/memory.max", "1073741824\n"}}, "0::/a/b\n", 1073741824u},
      {"v2 namespaced: only the root file", {{"memory.max", "536870912\n"}}, "0::/\n", 536870912u},
      {"v1 memory controller",
       {{"memory/job/memory.limit_in_bytes", "3221225472\n"}},
       "12:pids:/job\n4:cpu,memory:/job\n",
       3221225472u},
      {"v1 unlimited is a large number",
       {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       "4:memory:/\n",
       9223372036854771712u},
      {"no memory controller", {{"memory/job/memory.limit_in_bytes", "100\n"}}, "12:pids:/job\n", 0},
      {"nothing on disk", {}, "0::/gone\n4:memory:/gone\n", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    for (const auto& f : r.files) write(f.first, f.second);
    EXPECT_EQ(limit(r.self), r.expected);
  }
}

TEST(DefaultMemoryLimit, IsAtMostFourFifthsOfThePhysicalMemory) {
  const size_t d = memory_limit::default_bytes();
  EXPECT_GT(d, 0u);
  const size_t physical = size_t(::sysconf(_SC_PHYS_PAGES)) * size_t(::sysconf(_SC_PAGESIZE));
  EXPECT_LE(d, physical / 10 * 8);
}

}  // namespace
