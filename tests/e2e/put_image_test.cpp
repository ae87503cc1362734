// PUTIMAGE against the real server: simultaneous uploads to one file, targets
// that are not regular files, and --save-root.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/e2e_common.h"
#include "support/test_job.h"

namespace {

namespace fs = boost::filesystem;
using nyx_test::http_response;

http_response put_image(const nyx_test::protocol_client& c, long worker, const std::string& name,
                        const std::string& body) {
  return c.request("PUTIMAGE", std::to_string(worker), {{"SaveToFileName", name}}, body);
}

std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A save-only job of the client's (its parameters are out of range).
long save_only_job(const nyx_test::protocol_client& c, const std::string& id) {
  return c.start_job(id, nyx_test::test_job::save_only().startjob_headers());
}

TEST(PutImage, SimultaneousUploadsToOneFileLeaveOneWholeBodyOfAnAnsweredRequest) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "4"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  const long w = save_only_job(c, "images");
  ASSERT_GT(w, 0);
  const std::string path = s.proc().dir() + "/race/img.dat";
  // 64 MiB of one byte value each.
  const std::string a(64 << 20, '\x11'), b(64 << 20, '\x22');
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    http_response ra, rb;
    std::thread ta([&] { ra = put_image(c, w, path, a); });
    std::thread tb([&] { rb = put_image(c, w, path, b); });
    ta.join();
    tb.join();
    const std::string got = read(path);
    const bool is_a = got == a, is_b = got == b;
    EXPECT_TRUE(is_a || is_b) << "the file is no request's whole body";
    EXPECT_EQ(is_a ? ra.status : rb.status, 200);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(s.proc().dir() + "/race"), fs::directory_iterator()), 1);
}

TEST(PutImage, TargetThatIsNotARegularFileIsRefused) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "2"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  const std::string dir = s.proc().dir();
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_directory(dir + "/dir");
  for (const std::string& target : {dir + "/fifo", dir + "/dir"}) {
    SCOPED_TRACE(target);
    const long w = save_only_job(c, target.substr(dir.size() + 1));
    ASSERT_GT(w, 0);
    EXPECT_EQ(put_image(c, w, target, "data").status, 400);
    EXPECT_TRUE(s.proc().wait_for_output("PUTIMAGE/wkr" + std::to_string(w) + " - '" + target +
                                         "' exists and is not a regular file!"));
  }
  EXPECT_EQ(fs::status(dir + "/fifo").type(), fs::fifo_file);
  EXPECT_TRUE(fs::is_directory(dir + "/dir"));
}

TEST(PutImage, SaveRootRefusesEveryEscape) {
  char tmpl[] = "/tmp/nyx_save_root_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const fs::path base = fs::canonical(tmpl);
  const fs::path root = base / "root", outside = base / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_symlink(outside, root / "link-out");
  {
    nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "2", "--save-root", root.string()});
    ASSERT_TRUE(s.started()) << s.proc().err();
    nyx_test::protocol_client c = s.client();
    struct row {
      std::string name;
      int status;
    } rows[] = {
        {"scans/inside.dat", 200},
        {(root / "absolute-inside.dat").string(), 200},
        {"../dotdot.dat", 400},
        {"scans/../../dotdot2.dat", 400},
        {(outside / "absolute.dat").string(), 400},
        {"link-out/via-link.dat", 400},
    };
    int n = 0;
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      const long w = save_only_job(c, "save-" + std::to_string(++n));
      ASSERT_GT(w, 0);
      EXPECT_EQ(put_image(c, w, r.name, "data").status, r.status);
      if (r.status == 400) {
        EXPECT_TRUE(s.proc().wait_for_output("PUTIMAGE/wkr" + std::to_string(w) + " - '" + r.name +
                                             "' lies outside the save root '" + root.string() + "'!"));
      }
    }
    EXPECT_EQ(read((root / "scans" / "inside.dat").string()), "data");
    EXPECT_EQ(read((root / "absolute-inside.dat").string()), "data");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(base / "dotdot.dat") || fs::exists(base / "dotdot2.dat"));
  }
  fs::remove_all(base);
}

}  // namespace
