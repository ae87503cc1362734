// PUTIMAGE under --save-root against the real server program on loopback,
// shared by the whole-server tests and the memory bench: names that try to
// leave the root through links an operator may have made, a directory
// swapped for a link to the outside while uploads run, and names that stay
// inside. Each answers what a client and the file system show.
#pragma once

#include <string>
#include <vector>

#include "support/protocol_client.h"

namespace nyx_e2e {

// A save root beside a directory outside it, under a new temporary directory
// (removed again with the tree):
//   base/root/      scans/  afile  link -> base/outside  rlink -> ../outside
//                   inlink -> scans  absinlink -> base/root/scans
//   base/outside/   victim.txt
struct save_root_tree {
  save_root_tree();
  ~save_root_tree();
  save_root_tree(const save_root_tree&) = delete;
  save_root_tree& operator=(const save_root_tree&) = delete;

  std::string base, root, outside;
  static const char* victim_text() { return "the file outside\n"; }
  // The entries of a directory, sorted ("" for a missing one: none).
  static std::vector<std::string> entries(const std::string& dir);
};

nyx_test::http_response put_image(const nyx_test::protocol_client& c, long worker, const std::string& name,
                                  const std::string& body);

// Names that must be refused, each sent once against the tree as it was:
// names that lead outside (a `..` after a missing part or a file, relative
// and absolute links, `..` and absolute names) and names that pass the root
// but fail later (one too long for the file system, one naming a
// directory) beneath directories that do not exist yet. The file outside
// must be as it was, and nothing new may be left in the root.
struct refused_result {
  std::string name;
  bool escapes = false;  // leads outside (else: fails after the root check)
  int status = 0;
  bool outside_unchanged = false;
  bool no_new_entry = false;
};
std::vector<refused_result> put_refused(const nyx_test::protocol_client& c, long worker, const save_root_tree& t);

// Names that stay inside, through links too, and one of 250 bytes: where
// each should land and whether it did with the body sent.
struct inside_result {
  std::string name, lands;
  int status = 0;
  bool landed = false;
};
std::vector<inside_result> put_insides(const nyx_test::protocol_client& c, long worker, const save_root_tree& t);

// A 0600 file in the root replaced by PUTIMAGE: the status and the mode after.
struct mode_result {
  int status = 0;
  unsigned mode = 0;
};
mode_result replace_private_file(const nyx_test::protocol_client& c, long worker, const save_root_tree& t);

// uploads PUTIMAGEs to root/sub/ from 4 clients while a thread exchanges the
// directory sub with a link to the outside, as fast as it can.
struct race_result {
  int uploads = 0;
  int answered_ok = 0;
  int landed_inside = 0;   // whole files in the real directory
  int landed_outside = 0;  // anything written to the outside directory
  long swaps = 0;
};
race_result swap_race(const nyx_test::protocol_client& c, long worker, const save_root_tree& t, int uploads);

}  // namespace nyx_e2e
