// Where PUTIMAGE may write, and how a file name is reached there: walked one
// component at a time from a directory handle, never as a path string that
// is checked first and used later, so that nothing swapped in between (a
// directory for a link, say) can redirect the write.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

// An open file descriptor, closed with its owner.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// The directory every PUTIMAGE file must lie beneath, held open from start-up;
// or none, and every name is allowed (relative ones under the working
// directory). Copies share the handle.
class save_root {
 public:
  save_root() = default;
  // Opens dir, an existing directory; false when it cannot be opened as one.
  static bool open(const std::string& dir, save_root& root);

  bool confined() const { return handle_ != nullptr; }
  // The directory's canonical path as it was opened (empty: none).
  const std::string& path() const { return path_; }
  int fd() const { return handle_ ? handle_->get() : -1; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }

 private:
  std::shared_ptr<unique_fd> handle_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The file one name leads to, and its writing: the directories it still
// needs, a temporary beside it and the rename onto it, all through handles.
// Whatever it made is removed again unless the file was committed.
class save_target {
 public:
  enum found {
    ok,             // a regular file to replace, or none yet
    outside,        // leaves the save root (or is the root itself)
    lookup_failed,  // a part of the name could not be examined: error()
    not_directory,  // a part that must be a directory is something else
    not_regular,    // the name denotes something other than a regular file
  };

  // Walks name: with a confined root from its handle (an absolute name must
  // reach the root, by any way, before it counts as inside), otherwise from
  // the working directory or "/". Links are followed, at most 40 of them;
  // under a root only while they stay beneath it. `..` after a missing part
  // cancels it; after a part that is no directory it is refused.
  save_target(const save_root& root, const std::string& name);
  ~save_target();
  save_target(const save_target&) = delete;
  save_target& operator=(const save_target&) = delete;

  found result() const { return result_; }
  int error() const { return error_; }  // errno of the failed step
  // Under a root: the file and its directory as reached from the root
  // (links resolved); otherwise empty.
  const std::string& reached_path() const { return reached_path_; }
  const std::string& reached_dir() const { return reached_dir_; }
  bool needs_directories() const;

  // Creates the missing directories (mkdirat, under handles opened without
  // following links); false with error() set.
  bool make_directories();
  // Creates the temporary, a short unique name in the final directory,
  // exclusively; a replaced file's mode (permission bits) and, where
  // allowed, owner and group are given to it. The descriptor, or -1 with
  // error() set; its name in tmp_name either way.
  int create_temporary(std::string& tmp_name);
  // Renames the temporary onto the file; false with error() set (the
  // temporary is then removed with the rest).
  bool commit();

 private:
  struct level {
    enum kind { real, missing, blocked } what;
    unique_fd fd;  // real only
    std::string name;
  };
  struct made_dir {
    unique_fd parent;
    std::string name;
  };
  class walker;

  found result_ = ok;
  int error_ = 0;
  std::vector<level> path_;  // the final directory last
  unique_fd dir_;            // where the file is renamed to, once known
  std::string leaf_;
  bool replaces_ = false;
  struct stat replaced_ {};
  std::string reached_path_, reached_dir_;
  std::vector<made_dir> made_;
  std::string tmp_;
  bool committed_ = false;
};
