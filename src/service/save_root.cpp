#include "service/save_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <random>

namespace {

// Directories are held without following a link in their last component:
// a link is read and resolved by the walk itself.
constexpr int dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int max_links = 40;
// Looks again at a part that changed between two steps, as often.
constexpr int max_retries = 100;

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A name's parts between slashes, empty ones dropped.
std::deque<std::string> split(const std::string& text) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The parts of a name before its last one, and the last one; a name that
// ends in a slash, ".", or ".." names a directory and has no last file part.
struct split_name {
  bool absolute = false;
  std::deque<std::string> dirs;
  std::string leaf;
  bool names_directory = false;
};

split_name split_file_name(const std::string& text) {
  split_name s;
  s.absolute = !text.empty() && text[0] == '/';
  s.dirs = split(text);
  if (!text.empty() && text.back() != '/' && !s.dirs.empty() && s.dirs.back() != "." && s.dirs.back() != "..") {
    s.leaf = s.dirs.back();
    s.dirs.pop_back();
  } else {
    s.names_directory = !text.empty();
  }
  return s;
}

// Six characters no other request's temporary has at the same moment (the
// exclusive creation settles collisions); short, so that a file name of the
// file system's full length still has its temporary.
std::string temporary_name() {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string name = ".";
  for (int i = 0; i < 6; ++i) name += chars[gen() % (sizeof chars - 1)];
  return name + ".tmp";
}

// The owner and group of a replaced file, where the server may give them,
// else the group alone; not being allowed is no failure. Done before the
// mode, since a change of owner may clear mode bits.
void keep_owner(int fd, const struct stat& st) {
  if (::fchown(fd, st.st_uid, st.st_gid) == 0) return;
  if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0) return;
}

}  // namespace

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

int unique_fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool save_root::open(const std::string& dir, save_root& root) {
  char resolved[PATH_MAX];
  if (dir.empty() || !::realpath(dir.c_str(), resolved)) return false;
  unique_fd fd(::open(resolved, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  root.handle_ = std::make_shared<unique_fd>(std::move(fd));
  root.path_ = resolved;
  root.dev_ = st.st_dev;
  root.ino_ = st.st_ino;
  return true;
}

// The walk through the directories of a name, on the target's list of
// levels. Under a root, the walk is inside once it stands on the root's
// handle (a relative name starts there; an absolute one or an absolute link
// must reach it first); `..` at the root, or a part that cannot be shown to
// lead to it, ends the walk as outside.
class save_target::walker {
 public:
  walker(const save_root& root, save_target& t) : root_(root), t_(t) {}

  bool inside() const { return !root_.confined() || inside_; }
  bool crossed_no_directory() const { return no_directory_; }

  // To where a name (or a link's text) that begins so is taken from: "/"
  // for an absolute one; for a relative one where the walk stands, or at
  // first the root (or the working directory).
  bool start(bool absolute) {
    if (!absolute && !t_.path_.empty()) return true;
    t_.path_.clear();
    inside_ = false;
    if (absolute) return push_real(unique_fd(::open("/", dir_flags)), "");
    if (!root_.confined()) return push_real(unique_fd(::open(".", dir_flags)), "");
    inside_ = true;
    return push_real(unique_fd(::fcntl(root_.fd(), F_DUPFD_CLOEXEC, 0)), "");
  }

  // Steps through every directory of parts in turn, the text of each link
  // met put in its place.
  bool walk(std::deque<std::string> parts) {
    while (!parts.empty()) {
      const std::string part = std::move(parts.front());
      parts.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        if (!up()) return false;
        continue;
      }
      const level& top = t_.path_.back();
      // Nothing exists beneath a missing part or a non-directory.
      if (top.what != level::real) {
        if (!push_other(level::missing, part)) return false;
        continue;
      }
      const int dirfd = top.fd.get();
      unique_fd fd(::openat(dirfd, part.c_str(), dir_flags));
      if (fd.valid()) {
        if (!push_real(std::move(fd), part)) return false;
        continue;
      }
      const int err = errno;
      if (err == ENOENT) {
        if (!push_other(level::missing, part)) return false;
        continue;
      }
      if (err != ENOTDIR && err != ELOOP) return fail_lookup(err);
      // A link, or something else that is no directory; or it has just been
      // swapped and is to be looked at again.
      struct stat st;
      const bool gone = ::fstatat(dirfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
      if (gone && errno != ENOENT) return fail_lookup(errno);
      if (!gone && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        no_directory_ = true;
        if (!push_other(level::blocked, part)) return false;
        continue;
      }
      std::string text;
      const int link = !gone && S_ISLNK(st.st_mode) ? read_link(dirfd, part, text) : 0;
      if (link < 0) return false;
      if (link == 0) {  // changed in between: once more
        if (++retries_ > max_retries) return fail_lookup(EAGAIN);
        parts.push_front(part);
        continue;
      }
      const std::deque<std::string> target = split(text);
      parts.insert(parts.begin(), target.begin(), target.end());
      if (text[0] == '/' && !start(true)) return false;
    }
    return inside() || fail(outside);
  }

  // The text of the link name in dirfd: 1, or 0 when it is no link (any
  // more), or -1 when it cannot be read or one link too many has been met.
  int read_link(int dirfd, const std::string& name, std::string& text) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return 0;
    const int err = n < 0 ? errno : n == 0 ? ENOENT : static_cast<size_t>(n) >= sizeof buf ? ENAMETOOLONG : 0;
    if (err != 0 || ++links_ > max_links) {
      fail_lookup(err != 0 ? err : ELOOP);
      return -1;
    }
    text.assign(buf, static_cast<size_t>(n));
    return 1;
  }

 private:
  bool fail(found f, int err = 0) {
    t_.result_ = f;
    t_.error_ = err;
    return false;
  }
  // Before the walk has reached the root nothing shows the name to be inside.
  bool fail_lookup(int err) { return fail(inside() ? lookup_failed : outside, err); }

  bool push_real(unique_fd fd, const std::string& name) {
    if (!fd.valid()) return fail_lookup(errno);
    if (root_.confined() && !inside_) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return fail_lookup(errno);
      if (st.st_dev == root_.dev() && st.st_ino == root_.ino()) {
        inside_ = true;
        t_.path_.clear();
      }
    }
    t_.path_.push_back(level{level::real, std::move(fd), name});
    return true;
  }

  bool push_other(level::kind what, const std::string& name) {
    if (!inside()) return fail(outside);
    t_.path_.push_back(level{what, unique_fd(), name});
    return true;
  }

  bool up() {
    std::vector<level>& path = t_.path_;
    if (path.size() > 1) {
      path.pop_back();
      return true;
    }
    if (root_.confined() && inside_) return fail(outside);
    // Above where the walk began ("/" is its own parent).
    unique_fd parent(::openat(path.back().fd.get(), "..", dir_flags));
    if (!parent.valid()) return fail_lookup(errno);
    path.clear();
    return push_real(std::move(parent), "..");
  }

  const save_root& root_;
  save_target& t_;
  bool inside_ = false;
  bool no_directory_ = false;
  int links_ = 0;
  int retries_ = 0;
};

save_target::save_target(const save_root& root, const std::string& name) {
  if (root.confined() && name.empty()) {
    result_ = outside;
    return;
  }
  walker w(root, *this);
  const split_name s = split_file_name(name);
  if (!w.start(s.absolute) || !w.walk(s.dirs)) return;
  if (w.crossed_no_directory()) {
    result_ = not_directory;
    return;
  }
  if (root.confined()) {
    reached_dir_ = root.path();
    for (size_t i = 1; i < path_.size(); ++i) reached_dir_ = join(reached_dir_, path_[i].name);
    reached_path_ = s.names_directory ? reached_dir_ : join(reached_dir_, s.leaf);
  }
  if (s.names_directory) {
    // The root itself is no file it holds.
    result_ = root.confined() && path_.size() == 1 ? outside : not_regular;
    return;
  }
  leaf_ = s.leaf;
  if (path_.back().what != level::real) return;  // the file is new, like its directory
  dir_ = unique_fd(::fcntl(path_.back().fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir_.valid()) {
    result_ = lookup_failed;
    error_ = errno;
    return;
  }

  // What the file name holds now. A link is replaced by the file like any
  // other name; it is followed only to see what it names and, under a
  // root, that it stays inside.
  int dirfd = dir_.get();
  std::string leaf = leaf_;
  for (;;) {
    struct stat st;
    if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // none (the rename tells the rest)
    if (S_ISREG(st.st_mode)) {
      replaces_ = true;
      replaced_ = st;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      result_ = not_regular;
      break;
    }
    std::string text;
    bool followed = w.read_link(dirfd, leaf, text) > 0;
    const split_name t = followed ? split_file_name(text) : split_name();
    followed = followed && w.start(t.absolute) && w.walk(t.dirs);
    if (!followed) {
      // A link that cannot be followed names no file; under a root the walk
      // has said why it is refused.
      if (!root.confined()) result_ = ok, error_ = 0;
      break;
    }
    if (t.names_directory) {
      result_ = not_regular;
      break;
    }
    if (path_.back().what != level::real) break;  // a dangling link
    dirfd = path_.back().fd.get();
    leaf = t.leaf;
  }
  path_.clear();
}

save_target::~save_target() {
  if (committed_) return;
  if (!tmp_.empty()) ::unlinkat(dir_.get(), tmp_.c_str(), 0);
  for (auto d = made_.rbegin(); d != made_.rend(); ++d) ::unlinkat(d->parent.get(), d->name.c_str(), AT_REMOVEDIR);
}

bool save_target::needs_directories() const { return result_ == ok && !dir_.valid(); }

bool save_target::make_directories() {
  for (size_t i = 1; i < path_.size(); ++i) {
    level& l = path_[i];
    if (l.what == level::real) continue;
    const int parent = path_[i - 1].fd.get();
    if (::mkdirat(parent, l.name.c_str(), 0777) == 0)
      made_.push_back(made_dir{unique_fd(::fcntl(parent, F_DUPFD_CLOEXEC, 0)), l.name});
    else if (errno != EEXIST)
      return error_ = errno, false;
    // Made by a simultaneous request is as good; swapped for a link is not.
    l.fd = unique_fd(::openat(parent, l.name.c_str(), dir_flags));
    if (!l.fd.valid()) return error_ = errno, false;
    l.what = level::real;
  }
  dir_ = unique_fd(::fcntl(path_.back().fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir_.valid()) return error_ = errno, false;
  path_.clear();
  return true;
}

int save_target::create_temporary(std::string& tmp_name) {
  // As fopen would create it; a replaced file's permissions exactly.
  const mode_t mode = replaces_ ? (replaced_.st_mode & 0777) : 0666;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_name = temporary_name();
    const int fd = ::openat(dir_.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    tmp_ = tmp_name;
    if (replaces_) {
      keep_owner(fd, replaced_);
      ::fchmod(fd, mode);  // exactly, past the umask
    }
    return fd;
  }
  error_ = errno;
  return -1;
}

bool save_target::commit() {
  if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), leaf_.c_str()) != 0) return error_ = errno, false;
  committed_ = true;
  return true;
}
