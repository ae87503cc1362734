// The walk of a PUTIMAGE name from the save root's handle: where it leads,
// what it refuses, what it makes and removes again, and a directory swapped
// for a link while files are written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "service/save_root.h"

namespace {

namespace fs = boost::filesystem;

// A missing or unreadable file gives an empty string, so comparing it with non-empty text fails
// instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step. An existing file is truncated and keeps its mode.
void write(const fs::path& p, const std::string& text) { std::ofstream(p.string(), std::ios::binary) << text; }

// The listing goes down into real directories but not through links, otherwise `back` would lead
// it round for ever. Boost's `fs::relative` resolves links, so a link is listed by the path it
// leads to and the same string can occur more than once. Sorting makes two listings comparable, as
// directory order is unspecified.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    names.push_back(fs::relative(it->path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The umask can only be read by setting it. It belongs to the whole process, so no other thread
// may create files between the two calls.
mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// base/root/   scans/  afile  fifo  link -> base/outside  rlink -> ../outside
//              inlink -> scans  absinlink -> base/root/scans
//              leafout -> ../outside/victim.txt  back -> base (out, and in again by its name)
// base/outside/victim.txt
class save_root_walk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link. Its canonical form lets paths
    // built from `base` equal those the walk reports.
    base = fs::canonical(fs::temp_directory_path()) / fs::unique_path("nyx-save-root-%%%%-%%%%");
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "scans");
    fs::create_directories(outside);
    write(outside / "victim.txt", "outside");
    write(root / "afile", "a file");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(outside, root / "link");
    fs::create_symlink("../outside", root / "rlink");
    fs::create_symlink("scans", root / "inlink");
    fs::create_symlink(root / "scans", root / "absinlink");
    fs::create_symlink("../outside/victim.txt", root / "leafout");
    fs::create_symlink(base, root / "back");
    // The root is opened once the tree stands, and `initial` is taken last so that it holds
    // everything the fixture made.
    ASSERT_TRUE(save_root::open(root.string(), opened));
    initial = entries(base);
  }
  void TearDown() override {
    // With an error code the cleanup does not throw. `remove_all` deletes links themselves and
    // leaves their targets alone.
    boost::system::error_code ec;
    fs::remove_all(base, ec);
  }

  // The whole write of one name, as PUTIMAGE does it: the result of the walk
  // and, when it passed, of making, writing and renaming.
  save_target::found put(const save_root& r, const std::string& name, const std::string& body,
                         bool* written = nullptr) {
    // The target's destructor takes back the temporary and any directories made for it unless
    // `commit` succeeded, so each early return below cleans up after itself.
    save_target t(r, name);
    // Cleared first, so that a refusal reports no write even when the caller's flag started as
    // true.
    if (written) *written = false;
    if (t.result() != save_target::ok) return t.result();
    if (t.needs_directories() && !t.make_directories()) return save_target::lookup_failed;
    std::string tmp;
    // The directories must exist by now, because the temporary is made in the one the file will
    // land in. The descriptor belongs to this function, which closes it before the rename.
    const int fd = t.create_temporary(tmp);
    if (fd < 0) return save_target::lookup_failed;
    // A short write counts as failure: `commit` is then skipped and the temporary goes with the
    // target.
    const bool whole = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    // The commit runs only for callers that pass `written`; without it nothing lands under the
    // final name. A failed commit leaves the result at ok, so only the flag tells the two apart.
    if (written) *written = whole && t.commit();
    return t.result();
  }
  save_target::found put(const std::string& name, const std::string& body = "inside", bool* written = nullptr) {
    return put(opened, name, body, written);
  }

  fs::path base, root, outside;
  save_root opened;
  // Listing of `base` before the test body ran, used to prove that a refused or failed write left
  // nothing behind.
  std::vector<std::string> initial;
};

TEST_F(save_root_walk, every_way_out_is_refused_and_nothing_is_made) {
  const std::string o = outside.string(), r = root.string();
  // Leaving the root outranks other errors: `afile/../link/victim.txt` must give `outside`, though
  // `afile/../x.dat` gives `not_directory` in a later test. In `new3/../../outside/victim.txt` the
  // first `..` cancels the missing `new3` and the second leaves the root. The last four name no
  // file beneath the root and count as outside too.
  const char* const names[] = {
      "nonexist/../link/victim.txt",
      "afile/../link/victim.txt",
      "nonexist/../rlink/victim.txt",
      "new1/new2/../../link/victim.txt",
      "link/victim.txt",
      "rlink/victim.txt",
      "link/new/victim.txt",
      "scans/../nonexist/../rlink/victim.txt",
      "../outside/victim.txt",
      "scans/../../outside/victim.txt",
      "new3/../../outside/victim.txt",
      "leafout",
      "inlink/../../outside/victim.txt",
      "back/outside/victim.txt",
      "",
      ".",
      "scans/..",
      "./",
  };
  // The absolute names are added at run time because they contain the random part of `base`.
  std::vector<std::string> all(std::begin(names), std::end(names));
  all.push_back(o + "/victim.txt");
  all.push_back(o + "/new/victim.txt");
  all.push_back(r + "/../outside/victim.txt");
  all.push_back(r + "/nonexist/../link/victim.txt");
  all.push_back(r);
  for (const std::string& name : all) {
    SCOPED_TRACE(name);
    // Starts as true, so the check below shows that `put` really cleared it.
    bool written = true;
    EXPECT_EQ(put(name, "escaped", &written), save_target::outside);
    EXPECT_FALSE(written);
  }
  EXPECT_EQ(read(outside / "victim.txt"), "outside");
  // The listing compares names only, hence the separate check of the victim's text above. It would
  // show a stray `new1` or a leftover temporary.
  EXPECT_EQ(entries(base), initial);
}

TEST_F(save_root_walk, names_inside_work_through_links_that_stay_inside) {
  struct row {
    std::string name;
    // Left empty for a name that must be refused as outside.
    fs::path lands;
  };
  const fs::path scans = root / "scans";
  // `new/../../root/...` climbs out with `..` and is refused although its text comes back in,
  // while `back/root/...` leaves by a link and is accepted on its return. The names of 250 and 255
  // bytes reach up to the usual limit of 255, so a temporary named by adding a suffix to the final
  // name could not be created for them.
  const row rows[] = {
      {"plain.dat", root / "plain.dat"},
      {"inlink/rel.dat", scans / "rel.dat"},
      {"absinlink/abs.dat", scans / "abs.dat"},
      {"scans/../up.dat", root / "up.dat"},
      {"nonexist/../scans/after-missing.dat", scans / "after-missing.dat"},
      {"new/../../root/scans/x/../y.dat", {}},                 // `..` at the root: refused below
      {"back/root/scans/by-name.dat", scans / "by-name.dat"},  // an absolute link that reaches the root again
      {(root / "scans" / "absolute.dat").string(), scans / "absolute.dat"},
      {"scans//./double.dat", scans / "double.dat"},
      {"scans/" + std::string(250, 'n'), scans / std::string(250, 'n')},
      {"scans/" + std::string(255, 'm'), scans / std::string(255, 'm')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bool written = false;
    // The name serves as the body, so each file's content tells which row wrote it.
    const save_target::found f = put(r.name, r.name, &written);
    if (r.lands.empty()) {
      EXPECT_EQ(f, save_target::outside);
      continue;
    }
    EXPECT_EQ(f, save_target::ok);
    EXPECT_TRUE(written);
    EXPECT_EQ(read(r.lands), r.name);
  }
  // Nothing besides the files: no temporary, no directory of a cancelled part.
  EXPECT_FALSE(fs::exists(root / "nonexist") || fs::exists(root / "new"));
  // Eight of the rows land in `scans`; `plain.dat` and `up.dat` go to the root itself. A leftover
  // temporary would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(scans), fs::directory_iterator()), 8);
  EXPECT_EQ(read(outside / "victim.txt"), "outside");
}

TEST_F(save_root_walk, what_is_no_directory_or_no_regular_file_is_refused) {
  fs::create_directories(root / "scans" / "sub");
  struct row {
    std::string name;
    // A regular file or a fifo before `..` is an error, unlike a missing name there, which `..`
    // cancels. `newdir/` does not exist, but its trailing slash asks for a directory, so it is
    // refused and not created.
    save_target::found expected;
  } rows[] = {
      {"afile/x.dat", save_target::not_directory},
      {"afile/sub/x.dat", save_target::not_directory},
      {"afile/../x.dat", save_target::not_directory},
      {"fifo/../x.dat", save_target::not_directory},
      {"scans", save_target::not_regular},
      {"scans/sub/", save_target::not_regular},
      {"scans/.", save_target::not_regular},
      {"inlink", save_target::not_regular},
      {"fifo", save_target::not_regular},
      {"newdir/", save_target::not_regular},
      {(root / "scans").string(), save_target::not_regular},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // No flag is passed, so nothing would be committed; a name wrongly let through would still
    // show, as `put` would return ok.
    EXPECT_EQ(put(r.name), r.expected);
  }
  EXPECT_EQ(read(root / "afile"), "a file");
  EXPECT_EQ(fs::status(root / "fifo").type(), fs::fifo_file);
  EXPECT_FALSE(fs::exists(root / "x.dat") || fs::exists(root / "newdir"));
}

TEST_F(save_root_walk, links_are_followed_forty_deep_and_no_further) {
  // chain0 -> chain1 -> ... -> chain40 -> scans
  const int n = 41;
  // The last link, `chain40`, points to the real directory. The loop below adds the other forty,
  // each naming its successor.
  fs::create_symlink("scans", root / ("chain" + std::to_string(n - 1)));
  for (int i = n - 2; i >= 0; --i)
    fs::create_symlink("chain" + std::to_string(i + 1), root / ("chain" + std::to_string(i)));
  // A link to itself never reaches a directory, so only the limit can end that walk.
  fs::create_symlink("loop", root / "loop");
  bool written = false;
  // From `chain1` to `chain40` there are exactly 40 links to follow, the most allowed. Starting at
  // `chain0` makes it 41.
  EXPECT_EQ(put("chain1/forty.dat", "40", &written), save_target::ok);
  EXPECT_TRUE(written);
  save_target too_deep(opened, "chain0/fortyone.dat");
  EXPECT_EQ(too_deep.result(), save_target::lookup_failed);
  EXPECT_EQ(too_deep.error(), ELOOP);
  save_target loop(opened, "loop/x.dat");
  EXPECT_EQ(loop.result(), save_target::lookup_failed);
  EXPECT_EQ(loop.error(), ELOOP);
}

TEST_F(save_root_walk, directories_are_made_only_once_the_name_has_passed_and_removed_when_the_write_fails) {
  {
    // The inner scope matters: the target's destructor runs at its closing brace, and the listing
    // after it checks what was removed.
    save_target t(opened, "new/dir/x.dat");
    ASSERT_EQ(t.result(), save_target::ok);
    EXPECT_TRUE(t.needs_directories());
    // The full path is known before any of its directories exist.
    EXPECT_EQ(t.reached_path(), (root / "new" / "dir" / "x.dat").string());
    EXPECT_EQ(entries(base), initial);  // the walk alone makes nothing
    ASSERT_TRUE(t.make_directories());
    std::string tmp;
    const int fd = t.create_temporary(tmp);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::is_regular_file(root / "new" / "dir" / tmp));
    // Never committed: the request failed.
  }
  EXPECT_EQ(entries(base), initial);
  // A name the file system cannot hold fails at the rename, beneath
  // directories made for it: nothing stays.
  bool written = true;
  // The name has 256 bytes, one over the usual limit of 255. The walk passes and the temporary can
  // be written, so `put` returns ok and only the flag shows the failed rename.
  EXPECT_EQ(put("made/" + std::string(256, 'n'), "x", &written), save_target::ok);
  EXPECT_FALSE(written);
  EXPECT_EQ(entries(base), initial);
  // A directory that exists already is not removed with those made.
  fs::create_directories(root / "kept");
  {
    // `kept` is there already, so only `more` is made, and only `more` may be removed.
    save_target t(opened, "kept/more/x.dat");
    ASSERT_TRUE(t.make_directories());
  }
  EXPECT_TRUE(fs::is_directory(root / "kept"));
  EXPECT_FALSE(fs::exists(root / "kept" / "more"));
}

TEST_F(save_root_walk, a_replaced_file_keeps_its_mode_and_owner) {
  write(root / "private.dat", "old");
  // The mode is set explicitly because a newly created file's mode depends on the umask.
  ASSERT_EQ(::chmod((root / "private.dat").c_str(), 0600), 0);
  write(root / "shared.dat", "old");
  ASSERT_EQ(::chmod((root / "shared.dat").c_str(), 0666), 0);  // past the umask
  write(root / "setid.dat", "old");
  ASSERT_EQ(::chmod((root / "setid.dat").c_str(), 04755), 0);
  // Giving a file to another owner takes privilege, so ownership is checked only when the test
  // runs as root.
  const bool may_chown = ::geteuid() == 0;
  if (may_chown) {
    ASSERT_EQ(::chown((root / "private.dat").c_str(), 1234, 5678), 0);
  }
  // The first three names replace existing files. `new.dat` has no predecessor and shows the
  // default mode.
  for (const char* n : {"private.dat", "shared.dat", "setid.dat", "new.dat"}) {
    bool written = false;
    EXPECT_EQ(put(n, "new", &written), save_target::ok);
    EXPECT_TRUE(written) << n;
    EXPECT_EQ(read(root / n), "new");
  }
  struct stat st;
  ASSERT_EQ(::stat((root / "private.dat").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (may_chown) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  ASSERT_EQ(::stat((root / "shared.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // A body from the network is never a set-id program.
  ASSERT_EQ(::stat((root / "setid.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root / "new.dat").c_str(), &st), 0);
  // With a umask of 022, for example, this is 0644.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~current_umask());
}

TEST_F(save_root_walk, a_directory_swapped_for_a_link_to_the_outside_never_lets_a_file_out) {
  // `sub` starts as the real directory and `.swap` as the link to the outside. Each exchange makes
  // them trade names.
  const fs::path sub = root / "sub", swap = root / ".swap";
  fs::create_directories(sub);
  fs::create_symlink(outside, swap);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // RENAME_EXCHANGE swaps both names atomically, so `sub` is at every moment either the directory
  // or the link and never missing. A write therefore has just two proper outcomes, written or
  // refused as outside.
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  // On a loaded machine the swapper may not run at once: the uploads start
  // with its first swap and go on until it has swapped during them too.
  while (swaps == 0) std::this_thread::yield();
  const long swaps_before = swaps;
  int n = 0, written = 0, refused = 0;
  // At least 400 writes are made, then more until 100 further swaps have happened. The cap of
  // 40000 ends the loop even if the swapper stalls.
  for (; n < 400 || (swaps < swaps_before + 100 && n < 40000); ++n) {
    bool w = false;
    const save_target::found f = put("sub/f" + std::to_string(n), "race", &w);
    written += w;
    refused += f == save_target::outside;
  }
  stop = true;
  // The swapper must have finished before the tree is looked at, or `sub` could change between the
  // checks.
  swapper.join();
  EXPECT_GE(swaps, swaps_before + 100);
  EXPECT_EQ(entries(outside), std::vector<std::string>{"victim.txt"});
  // After an odd number of swaps the real directory is called `.swap`.
  const fs::path real = fs::is_symlink(sub) ? swap : sub;
  // One entry for each reported write: no file was lost and no temporary stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), written);
  // Fails if a write ended any other way, such as a lookup error or a passed walk whose commit
  // failed.
  EXPECT_EQ(written + refused, n);
}

TEST_F(save_root_walk, the_root_is_the_directory_opened_at_start) {
  // Renamed away and replaced by a link to the outside: files still go to
  // the directory that was opened.
  fs::rename(root, base / "moved");
  fs::create_symlink(outside, root);
  bool written = false;
  EXPECT_EQ(put("scans/after-move.dat", "moved", &written), save_target::ok);
  EXPECT_TRUE(written);
  EXPECT_EQ(read(base / "moved" / "scans" / "after-move.dat"), "moved");
  EXPECT_EQ(entries(outside), std::vector<std::string>{"victim.txt"});

  save_root none;
  // A missing path, a regular file and an empty path all fail to open. `none` then stays
  // unconfined, and such a root restricts nothing, as the next test shows, so callers must check
  // the returned value.
  EXPECT_FALSE(save_root::open((base / "missing").string(), none));
  EXPECT_FALSE(save_root::open((base / "moved" / "afile").string(), none));
  EXPECT_FALSE(save_root::open("", none));
  EXPECT_FALSE(none.confined());
}

TEST_F(save_root_walk, without_a_root_every_name_is_walked_as_the_system_would_resolve_it) {
  const save_root none;
  const fs::path cwd = fs::current_path();
  // Relative names now start in `root/scans`. The working directory belongs to the whole process
  // and is put back below; only EXPECT checks stand in between, so a failed one does not skip
  // that.
  fs::current_path(root / "scans");
  struct row {
    std::string name;
    save_target::found expected;
    // Empty when nothing may be written; the loop derives the expected flag from it.
    fs::path lands;
  } rows[] = {
      {"here.dat", save_target::ok, root / "scans" / "here.dat"},
      {"../up.dat", save_target::ok, root / "up.dat"},
      {"../../outside/rel.dat", save_target::ok, outside / "rel.dat"},
      {"nonexist/../../link/through-link.dat", save_target::ok, outside / "through-link.dat"},
      {(outside / "abs.dat").string(), save_target::ok, outside / "abs.dat"},
      {"/../" + (outside / "root-parent.dat").string().substr(1), save_target::ok, outside / "root-parent.dat"},
      {"../afile/../x.dat", save_target::not_directory, {}},
      {"../inlink", save_target::not_regular, {}},
      {"../fifo", save_target::not_regular, {}},
  };
  // In `nonexist/../../link/through-link.dat` the missing name is cancelled, the next `..` goes
  // from `scans` to the root, and the link leads outside, which is allowed here. The `/../` row
  // relies on the parent of `/` being `/` itself.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bool written = false;
    EXPECT_EQ(put(none, r.name, r.name, &written), r.expected);
    EXPECT_EQ(written, !r.lands.empty());
    if (!r.lands.empty()) {
      EXPECT_EQ(read(r.lands), r.name);
    }
  }
  // A link as the file name is replaced by the file; what it named stays.
  bool written = false;
  // The same link is refused as outside when a root is set.
  EXPECT_EQ(put(none, "../leafout", "replaced", &written), save_target::ok);
  EXPECT_TRUE(written);
  fs::current_path(cwd);
  // `symlink_status` looks at the entry itself, where `status` would follow a link and report a
  // regular file either way.
  EXPECT_EQ(fs::symlink_status(root / "leafout").type(), fs::regular_file);
  EXPECT_EQ(read(root / "leafout"), "replaced");
  EXPECT_EQ(read(outside / "victim.txt"), "outside");
  EXPECT_FALSE(fs::exists(root / "scans" / "nonexist"));
}

}  // namespace
