/*
 * Builds a throwaway directory tree with links leading out of and back into a save root, aims
 * PUTIMAGE uploads at it, and records both the server's answer and what is then on disk. The tree
 * has to exist before a server is started on its root. The scenarios send through put_image and
 * inspect the disk directly with read, entries or stat, so a wrong answer and a wrong write show
 * up separately. They work on the same tree and leave files in it: swap_race, for one, leaves sub
 * and .swap behind.
 */
#include "e2e/save_root_scenarios.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/filesystem.hpp>

namespace nyx_e2e {

namespace {

namespace fs = boost::filesystem;

std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the next step already sees the text.
// An existing file is truncated.
void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

save_root_tree::save_root_tree() {
  // mkdtemp writes the generated name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/nyx_save_root_XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  // Resolves links in the temporary path itself, so the links made below are the only ones on the
  // way.
  base = fs::canonical(tmpl).string();
  root = base + "/root";
  outside = base + "/outside";
  fs::create_directories(root + "/scans");
  fs::create_directories(outside);
  write(outside + "/victim.txt", victim_text());
  write(root + "/afile", "a file");
  // Two links lead out and two stay inside, one absolute and one relative each. A relative target
  // counts from the link's own directory, so ../outside is the sibling of root.
  fs::create_symlink(outside, root + "/link");
  fs::create_symlink("../outside", root + "/rlink");
  fs::create_symlink("scans", root + "/inlink");
  fs::create_symlink(root + "/scans", root + "/absinlink");
}

save_root_tree::~save_root_tree() {
  boost::system::error_code ec;
  // The overload with an error code does not throw, as a destructor requires; links are removed,
  // not followed.
  if (!base.empty()) fs::remove_all(base, ec);
}

// Lists one level only. Sorting makes two listings comparable, since directory order is
// unspecified; a directory that cannot be read gives an empty list.
std::vector<std::string> save_root_tree::entries(const std::string& dir) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

nyx_test::http_response put_image(const nyx_test::protocol_client& c, long worker, const std::string& name,
                                  const std::string& body) {
  return c.request("PUTIMAGE", std::to_string(worker), {{"SaveToFileName", name}}, body);
}

std::vector<refused_result> put_refused(const nyx_test::protocol_client& c, long worker, const save_root_tree& t) {
  // The flag tells whether the name leads outside. Several names mix a missing directory or a
  // plain file with "..": nonexist/../link/victim.txt fails in a plain open, but becomes
  // link/victim.txt once shortened as text, and that leads out.
  const std::vector<std::pair<std::string, bool>> names = {
      {"nonexist/../link/victim.txt", true},
      {"afile/../link/victim.txt", true},
      {"nonexist/../rlink/victim.txt", true},
      {"new1/new2/../../link/victim.txt", true},
      {"link/victim.txt", true},
      {"rlink/victim.txt", true},
      {"afile/../rlink/victim.txt", true},
      {"scans/../nonexist/../rlink/victim.txt", true},
      {"../outside/victim.txt", true},
      {"new3/../../outside/victim.txt", true},
      {t.outside + "/victim.txt", true},
      {t.root + "/nonexist/../link/victim.txt", true},
      {"made1/made2/" + std::string(256, 'n'), false},
      {"made3/dir/", false},
  };
  std::vector<refused_result> out;
  for (const auto& n : names) {
    // Directories left over from made1/made2/ or new1/new2/ would show here as a new top-level
    // entry.
    const std::vector<std::string> before = save_root_tree::entries(t.root);
    refused_result r;
    r.name = n.first;
    r.escapes = n.second;
    r.status = put_image(c, worker, n.first, "overwritten from outside\n").status;
    r.outside_unchanged = read(t.outside + "/victim.txt") == save_root_tree::victim_text() &&
                          save_root_tree::entries(t.outside) == std::vector<std::string>{"victim.txt"};
    r.no_new_entry = save_root_tree::entries(t.root) == before;
    out.push_back(r);
    // Restored each time, so that one upload that got through does not count against the names
    // after it.
    write(t.outside + "/victim.txt", save_root_tree::victim_text());
  }
  return out;
}

std::vector<inside_result> put_insides(const nyx_test::protocol_client& c, long worker, const save_root_tree& t) {
  const std::string scans = t.root + "/scans/";
  const std::string long_name(250, 'n');
  // Each name is paired with the real path where its bytes must appear, so a link is checked by
  // where it leads.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"scans/plain.dat", scans + "plain.dat"},
      {"inlink/via-relative-link.dat", scans + "via-relative-link.dat"},
      {"absinlink/via-absolute-link.dat", scans + "via-absolute-link.dat"},
      {"nonexist/../scans/after-missing.dat", scans + "after-missing.dat"},
      {"new/dir/in-new-dirs.dat", t.root + "/new/dir/in-new-dirs.dat"},
      {t.root + "/scans/absolute.dat", scans + "absolute.dat"},
      {"scans/" + long_name, scans + long_name},
  };
  std::vector<inside_result> out;
  for (const auto& n : names) {
    inside_result r;
    r.name = n.first;
    r.lands = n.second;
    // The body contains the name, so a file left by another upload cannot pass for this one.
    const std::string body = "inside: " + n.first + "\n";
    r.status = put_image(c, worker, n.first, body).status;
    r.landed = read(n.second) == body;
    out.push_back(r);
  }
  return out;
}

mode_result replace_private_file(const nyx_test::protocol_client& c, long worker, const save_root_tree& t) {
  const std::string p = t.root + "/private.dat";
  write(p, "private");
  ::chmod(p.c_str(), 0600);
  mode_result r;
  r.status = put_image(c, worker, "private.dat", "replaced").status;
  struct stat st;
  // The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
  if (::stat(p.c_str(), &st) == 0) r.mode = st.st_mode & 07777;
  return r;
}

race_result swap_race(const nyx_test::protocol_client& c, long worker, const save_root_tree& t, int uploads) {
  const std::string sub = t.root + "/sub", swap = t.root + "/.swap";
  fs::create_directories(sub);
  fs::create_symlink(t.outside, swap);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    // RENAME_EXCHANGE swaps the two names in one step, so sub exists at every moment, as the
    // directory or as the link. Two plain renames would leave a gap. Failed calls are not counted.
    while (!stop)
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  const int clients = 4;
  std::atomic<int> next{0}, ok{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < clients; ++k)
    senders.emplace_back([&] {
      // The atomic increment hands each number to one sender: with 400 uploads, 0 to 399 are sent
      // once each, and a sender stops at its first number from 400 up.
      for (int i = next++; i < uploads; i = next++)
        if (put_image(c, worker, "sub/race-" + std::to_string(i) + ".dat", std::string(1024, 'r')).status == 200) ++ok;
    });
  // The senders finish first, so the swapping lasts through the final upload. The swapper must
  // then be joined before the tree is inspected, or the directory could move between the checks.
  for (auto& s : senders) s.join();
  stop = true;
  swapper.join();

  race_result r;
  r.uploads = uploads;
  r.answered_ok = ok;
  r.swaps = swaps;
  // The real directory is sub or .swap now, whichever is no link.
  const std::string real = fs::is_symlink(sub) ? swap : sub;
  // Only files with the full 1024 bytes count, so a partial write shows up as a missing one.
  for (const std::string& name : save_root_tree::entries(real))
    if (name.compare(0, 5, "race-") == 0 && fs::path(name).extension() == ".dat" &&
        read(real + "/" + name) == std::string(1024, 'r'))
      ++r.landed_inside;
  r.landed_outside = static_cast<int>(save_root_tree::entries(t.outside).size()) - 1;  // victim.txt
  return r;
}

}  // namespace nyx_e2e
