// PUTIMAGE against the real server: simultaneous uploads to one file, targets
// that are not regular files, --save-root (ways out, links inside, a
// directory swapped for a link meanwhile), and long names, kept modes and
// failures that leave nothing with or without it.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/e2e_common.h"
#include "e2e/save_root_scenarios.h"
#include "support/test_job.h"

namespace {

namespace fs = boost::filesystem;
using nyx_test::http_response;

using nyx_e2e::put_image;

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison.
std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A save-only job of the client's (its parameters are out of range).
long save_only_job(const nyx_test::protocol_client& c, const std::string& id) {
  return c.start_job(id, nyx_test::test_job::save_only().startjob_headers());
}

// Either upload may win, but the file must hold one body from end to end, and the upload it came
// from must have been answered 200.
TEST(PutImage, SimultaneousUploadsToOneFileLeaveOneWholeBodyOfAnAnsweredRequest) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "4"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  const long w = save_only_job(c, "images");
  ASSERT_GT(w, 0);
  const std::string path = s.proc().dir() + "/race/img.dat";
  // 64 MiB of one byte value each.
  const std::string a(64 << 20, '\x11'), b(64 << 20, '\x22');
  // The first trial creates the file and its directory; the later ones replace a file that is
  // already there.
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    http_response ra, rb;
    std::thread ta([&] { ra = put_image(c, w, path, a); });
    std::thread tb([&] { rb = put_image(c, w, path, b); });
    ta.join();
    tb.join();
    const std::string got = read(path);
    // The two bodies differ in every byte, so a mixture or a short file equals neither.
    const bool is_a = got == a, is_b = got == b;
    EXPECT_TRUE(is_a || is_b) << "the file is no request's whole body";
    // Only the upload whose body is in the file is held to 200; the other one's status is left
    // open.
    EXPECT_EQ(is_a ? ra.status : rb.status, 200);
  }
  // A single entry means that neither upload left a temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.proc().dir() + "/race"), fs::directory_iterator()), 1);
}

TEST(PutImage, TargetThatIsNotARegularFileIsRefused) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "2"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  const std::string dir = s.proc().dir();
  // Opening a FIFO for writing normally blocks until a reader comes, and none does here, so a
  // server that simply opened it would hang instead of answering.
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
  // A rename over the FIFO would have turned it into a regular file.
  EXPECT_EQ(fs::status(dir + "/fifo").type(), fs::fifo_file);
  EXPECT_TRUE(fs::is_directory(dir + "/dir"));
}

// A server with --save-root over a tree of its own, and a save-only job of
// the client's.
class PutImageSaveRoot : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on a running server
  // and a valid w.
  void SetUp() override {
    ASSERT_TRUE(s.started()) << s.proc().err();
    w = save_only_job(c, "images");
    ASSERT_GT(w, 0);
  }
  // The order of these members matters: the server's options need t.root, and the client needs the
  // server. Destruction runs backwards, so the tree is removed after the server object is gone.
  nyx_e2e::save_root_tree t;
  nyx_e2e::running_server s{{"--cpu-threads", "1", "--io-threads", "8", "--save-root", t.root}};
  nyx_test::protocol_client c = s.client();
  long w = 0;
};

TEST_F(PutImageSaveRoot, RefusesEveryWayOutAndLeavesNothingBehind) {
  // All the names have been sent by the time the first result is checked.
  for (const nyx_e2e::refused_result& r : nyx_e2e::put_refused(c, w, t)) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.outside_unchanged);
    EXPECT_TRUE(r.no_new_entry);
    // Two of the names stay inside the root and fail for another reason, an overlong component or
    // a trailing slash, so this message is not expected for them.
    if (r.escapes) {
      EXPECT_TRUE(s.proc().wait_for_output("PUTIMAGE/wkr" + std::to_string(w) + " - '" + r.name +
                                           "' lies outside the save root '" + t.root + "'!"));
    }
  }
}

TEST_F(PutImageSaveRoot, WritesInsideThroughLinksThatStayInsideAndKeepsAReplacedFilesMode) {
  for (const nyx_e2e::inside_result& r : nyx_e2e::put_insides(c, w, t)) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.landed) << r.lands;
  }
  const nyx_e2e::mode_result m = nyx_e2e::replace_private_file(c, w, t);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.mode, 0600u);
  EXPECT_EQ(nyx_e2e::save_root_tree::entries(t.outside), std::vector<std::string>{"victim.txt"});
}

TEST_F(PutImageSaveRoot, HoldsWhileADirectoryIsSwappedForALinkToTheOutside) {
  const nyx_e2e::race_result r = nyx_e2e::swap_race(c, w, t, 400);
  // Without at least one swap the uploads would have met no race, and the checks below would prove
  // nothing.
  EXPECT_GT(r.swaps, 0);
  EXPECT_EQ(r.landed_outside, 0);
  // Equality works both ways: no upload answered 200 is lost, and no refused one leaves its file.
  EXPECT_EQ(r.landed_inside, r.answered_ok);
}

TEST(PutImage, WithoutSaveRootLongNamesModesAndFailuresHoldToo) {
  nyx_e2e::running_server s({"--cpu-threads", "1", "--io-threads", "2"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  nyx_test::protocol_client c = s.client();
  const long w = save_only_job(c, "plain");
  ASSERT_GT(w, 0);
  const std::string dir = s.proc().dir();
  // 250 characters fit the usual limit of 255 for one name, but a temporary name made by adding
  // more than five to it would not.
  const std::string long_name = dir + "/" + std::string(250, 'n');
  EXPECT_EQ(put_image(c, w, long_name, "long").status, 200);
  EXPECT_EQ(read(long_name), "long");
  const std::string kept = dir + "/private.dat";
  { std::ofstream(kept) << "old"; }
  // Set explicitly, because a file made by ofstream gets its mode from the umask.
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  EXPECT_EQ(put_image(c, w, kept, "new").status, 200);
  EXPECT_EQ(read(kept), "new");
  EXPECT_EQ(fs::status(kept).permissions(), fs::owner_read | fs::owner_write);
  // Refused after its directories would be made: none is left.
  EXPECT_EQ(put_image(c, w, dir + "/made/" + std::string(256, 'n'), "x").status, 400);
  // The last component, at 256 characters, is one over the limit, so the failure comes from the
  // file name and not from the directory.
  EXPECT_FALSE(fs::exists(dir + "/made"));
}

}  // namespace
