// PUTSBRAW, PUTMBRAW and PUTIMAGE: slice bodies into their slots (and the
// calculation queued for them), any body into a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include <boost/make_shared.hpp>

#include "core/nyx_log.h"
#include "jobs/job_manager_text.h"
#include "jobs/slice_slots.h"
#include "service/request_handler_verbs.h"

namespace request_verbs {

using job_manager_text::format;

namespace {

// cEcoLine travels reduced by one; every header of that name reduces once more.
void read_echo_line(const http_request& req, int& value) {
  for (const auto& h : req.headers) {
    if (h.name != "cEcoLine") continue;
    read_int(h.value, value);
    if (value > INT_MIN) --value;
  }
}

// Queues the calculation of a slice just stored in buffer; the queue keeps
// a copy of the event, made now (its creation time orders the queue).
void queue_event(job_manager& manager, const worker_ptr& worker, const boost::shared_ptr<nyx_data<float2>>& buffer,
                 int32_t type, int slice, int echo_line, int echo, int rep) {
  calculation_event ev;
  ev.type = type;
  ev.specific_thread_idx = 0;
  ev.manager = &manager;
  ev.worker = worker;
  ev.data = buffer;
  ev.slice = static_cast<uint64_t>(slice);
  ev.echo_line = static_cast<uint64_t>(echo_line);
  ev.echo = static_cast<uint64_t>(echo);
  ev.rep = static_cast<uint64_t>(rep);
  manager.event_queue.push(ev);
}

// The numbers of one slice upload, and the words its log lines name it by:
// "PUTSBRAW" and "SBslice 3 echo 1", or "PUTMBRAW" and "MBslice 2 rep 7 echo 1".
struct slice_upload {
  bool multiband;
  const char* verb;
  int id, slice, rep, echo, echo_line;
  std::string subject;
};

slice_upload read_slice_upload(const http_request& req, bool multiband) {
  slice_upload u{multiband, multiband ? "PUTMBRAW" : "PUTSBRAW", read_worker_id(req), -1, -1, 1, -1, {}};
  read_header_int(req, multiband ? "cMBSlice" : "cSBSlice", u.slice);
  if (multiband) read_header_int(req, "cRep", u.rep);
  read_header_int(req, "cEcho", u.echo);
  read_echo_line(req, u.echo_line);
  u.subject = multiband ? format("MBslice %d rep %d echo %d", u.slice, u.rep, u.echo)
                        : format("SBslice %d echo %d", u.slice, u.echo);
  return u;
}

void log_no_slot(const slice_upload& u) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  log.error("%s/wkr%d failed to get pointer to store %s", u.verb, u.id, u.subject.c_str());
}

void log_exists(const slice_upload& u, size_t elements) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  if (u.multiband)
    log.error("%s/wkr%d - %s already exists!", u.verb, u.id, u.subject.c_str());
  else
    log.error("%s/wkr%d - %s already exists (size %ld)!", u.verb, u.id, u.subject.c_str(), static_cast<long>(elements));
}

// Writes n bytes to fd; the count written (less after a failure).
size_t write_all(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t k = ::write(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
  return done;
}

// The process's file creation mask, read without changing it (umask()
// would, for every thread, for a moment).
mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// The file a name denotes under the save root (a relative name taken under
// it), normalised with symbolic links resolved; empty when it does not lie
// inside the root.
std::string path_under_root(const std::string& name, const std::string& root) {
  namespace fs = boost::filesystem;
  if (name.empty()) return std::string();
  const fs::path given(name);
  boost::system::error_code ec;
  const fs::path resolved = fs::weakly_canonical(given.is_absolute() ? given : fs::path(root) / given, ec);
  if (ec) return std::string();
  const fs::path base(root);
  auto r = resolved.begin(), b = base.begin();
  for (; b != base.end(); ++b, ++r)
    if (r == resolved.end() || *r != *b) return std::string();
  return r == resolved.end() ? std::string() : resolved.string();  // the root itself is no file
}

}  // namespace

bool vet_slice_upload(const http_request& head, bool multiband, uint64_t length, http_reply& rep, job_manager& manager,
                      const std::string& remote_address, request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  const slice_upload u = read_slice_upload(head, multiband);
  if (u.id <= 0 || u.slice <= 0 || (multiband && u.rep <= 0) || u.echo <= 0 || u.echo_line <= 0) {
    if (multiband)
      log.error("PUTMBRAW malformed request: id %d; cMBSlice %d; cRep %d; cEcho %d; cEcoLine %d", u.id, u.slice, u.rep,
                u.echo, u.echo_line);
    else
      log.error("PUTSBRAW malformed request: id %d; cSBSlice %d; cEcho %d; cEcoLine %d", u.id, u.slice, u.echo,
                u.echo_line);
    refuse(rep);
    return false;
  }
  const worker_ptr worker = find_worker(manager, u.id, u.verb, remote_address);
  if (!worker) {
    refuse(rep);
    return false;
  }

  const auto slot = multiband ? manager.get_ptr_MBRawData(worker, u.slice, u.echo, u.rep)
                              : manager.get_ptr_SBRawData(worker, u.echo, u.slice);
  if (!slot) {
    log_no_slot(u);
    fail_job(manager, worker, rep);
    return false;
  }
  if (!slot->isEmpty(0)) {
    log_exists(u, slot->size(0));
    fail_job(manager, worker, rep);
    return false;
  }
  const job_info& job = *worker->job;
  const size_t expected = slice_slots::slice_bytes(job);
  if (length != expected) {
    log.error("%s/wkr%d - %s -> expected %ld, received %ld bytes!", u.verb, u.id, u.subject.c_str(),
              static_cast<long>(expected), static_cast<long>(length));
    fail_job(manager, worker, rep);
    return false;
  }
  log.info("%s requested by worker %d for %s -> received %ld bytes", u.verb, u.id, u.subject.c_str(),
           static_cast<long>(expected));

  // The calculations read a stored slot at any time: the body goes to a
  // buffer of its own, stored whole once filled. Its memory counts from now.
  std::string failure;
  const char* what = nullptr;
  if (!ctx.held.try_add(slice_slots::upload_budget(job, multiband)))
    failure = format("memory limit of %zu MiB reached", nyx_mem::limit() >> 20);
  else if (!(ctx.slice = slice_slots::new_slice_buffer(manager, job, &what)))
    failure = what;
  if (!failure.empty()) {
    log.error("%s/wkr%d - %s -> could not allocate %ld bytes to store it (%s)!", u.verb, u.id, u.subject.c_str(),
              static_cast<long>(expected), failure.c_str());
    ctx.held.give_back();
    fail_job(manager, worker, rep);
    return false;
  }
  ctx.worker = worker;
  ctx.vetted = true;
  return true;
}

bool vet_image_upload(const http_request& head, uint64_t length, http_reply& rep, job_manager& manager,
                      const std::string& remote_address, request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  const int id = read_worker_id(head);
  if (id <= 0) {
    log.error("PUTIMAGE malformed request: id %d", id);
    refuse(rep);
    return false;
  }
  const worker_ptr worker = find_worker(manager, id, "PUTIMAGE", remote_address);
  if (!worker) {
    refuse(rep);
    return false;
  }
  // The body is read into the request: its memory counts from now, once,
  // for the length announced.
  if (!ctx.held.try_add(static_cast<size_t>(length))) {
    std::string path;
    read_header_text(head, "SaveToFileName", path);
    log.error("PUTIMAGE/wkr%d - '%s' -> could not allocate %ld bytes to store it (memory limit of %zu MiB reached)!",
              id, path.c_str(), static_cast<long>(length), nyx_mem::limit() >> 20);
    fail_job(manager, worker, rep);
    return false;
  }
  ctx.worker = worker;
  ctx.vetted = true;
  return true;
}

void store_slice_upload(const http_request& req, bool multiband, http_reply& rep, job_manager& manager,
                        request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  const slice_upload u = read_slice_upload(req, multiband);
  const worker_ptr& worker = ctx.worker;
  slice_slots::mb_store stored;
  if (multiband)
    stored = slice_slots::store_mb_slice(manager, worker, u.slice, u.echo, u.rep, ctx.slice, &ctx.held);
  else
    stored.stored = slice_slots::store_sb_slice(manager, worker, u.echo, u.slice, ctx.slice, &ctx.held);
  if (stored.stored == 2) {  // a simultaneous upload of the same slice came first
    log_exists(u, slice_slots::slice_elements(*worker->job));
    return fail_job(manager, worker, rep);
  }
  if (stored.stored != 1) {  // the job failed or closed meanwhile
    log_no_slot(u);
    return fail_job(manager, worker, rep);
  }

  if (multiband) {
    // Every band of the slice now waits for its unaliasing.
    const slice_slots::band_walk& ready = stored.bands;
    const long mb = u.slice, sb = static_cast<long>(ready.sb), r = u.rep, e = u.echo;
    if (ready.result == slice_slots::band_walk::wrong_state) {
      log.error("PUTMBRAW/wkr%d MBslice %ld / SBslice %ld rep %ld echo %ld already processed or error", u.id, mb, sb, r,
                e);
      return fail_job(manager, worker, rep);
    }
    if (!ready) {
      log.error("PUTMBRAW/wkr%d MBslice %ld / SBslice %ld rep %ld echo %ld failed setting status", u.id, mb, sb, r, e);
      return fail_job(manager, worker, rep);
    }
  }

  queue_event(manager, worker, ctx.slice, multiband ? event_unwrap : event_calc_kernel, u.slice, u.echo_line, u.echo,
              multiband ? u.rep : 0);
  rep = http_reply::stock_reply(http_reply::ok);
}

void put_image(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
               const std::string& save_root) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  namespace fs = boost::filesystem;

  const int id = read_worker_id(req);
  std::string path;  // the client names the file: storing it is the verb's job
  read_header_text(req, "SaveToFileName", path);
  // Only a request without the header has no temporary file.
  bool named = false;
  for (const auto& h : req.headers) named = named || h.name == "SaveToFileName";

  if (id <= 0) {
    log.error("PUTIMAGE malformed request: id %d", id);
    return refuse(rep);
  }
  const worker_ptr worker = find_worker(manager, id, "PUTIMAGE", remote_address);
  if (!worker) return refuse(rep);

  const size_t len = req.content.size();
  log.debug("PUTIMAGE/wkr%d - received %zu bytes for '%s'", id, len, path.c_str());
  if (len == 0) {
    log.error("PUTIMAGE/wkr%d - did not receive any data (%ld bytes)!", id, 0L);
    return refuse(rep);
  }

  if (!save_root.empty()) {
    const std::string inside = path_under_root(path, save_root);
    if (inside.empty()) {
      log.error("PUTIMAGE/wkr%d - '%s' lies outside the save root '%s'!", id, path.c_str(), save_root.c_str());
      return fail_job(manager, worker, rep);
    }
    path = inside;
  }

  const std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) {
    log.debug("PUTIMAGE/wkr%d - looking for path '%s'", id, dir.c_str());
    boost::system::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    // A missing directory is no failure: it is created below.
    if (st.type() == fs::status_error) {
      log.error("PUTIMAGE/wkr%d - unexpected ERROR looking for path '%s' (%s)", id, dir.c_str(), ec.message().c_str());
      return fail_job(manager, worker, rep);
    }
    if (st.type() != fs::directory_file) {
      log.debug("PUTIMAGE/wkr%d - path not found, creating '%s'", id, dir.c_str());
      boost::system::error_code cec;
      fs::create_directories(dir, cec);
      if (cec) {
        log.error("PUTIMAGE/wkr%d - failed to create directory: '%s'", id, dir.c_str());
        return fail_job(manager, worker, rep);
      }
    }
  }
  // Only a regular file is replaced: never a directory, a device or a FIFO.
  boost::system::error_code tec;
  const fs::file_type existing = fs::status(path, tec).type();
  if (existing != fs::status_error && existing != fs::file_not_found && existing != fs::regular_file) {
    log.error("PUTIMAGE/wkr%d - '%s' exists and is not a regular file!", id, path.c_str());
    return fail_job(manager, worker, rep);
  }

  // A temporary file of this request's own beside the target, renamed onto
  // it once complete: the target always holds one whole body.
  std::string tmp_path = named ? path + ".XXXXXX.tmp" : std::string();
  const int fd = named ? ::mkstemps(&tmp_path[0], 4) : -1;
  log.debug("PUTIMAGE/wkr%d - opening '%s'", id, tmp_path.c_str());
  if (fd < 0) {
    log.error("PUTIMAGE/wkr%d - could not open file for output: '%s'", id, tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }
  ::fchmod(fd, 0666 & ~process_umask());  // as a file created with fopen would be
  log.debug("PUTIMAGE/wkr%d - writing to '%s'", id, tmp_path.c_str());
  const size_t written = write_all(fd, req.content.data(), len);
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  // A failed write or close must not be renamed into place as a good file,
  // nor be left behind under a name of its own.
  if (written != len) {
    log.error("PUTIMAGE/wkr%d - fwrite failed (wrote %zu, expected %zu): '%s'", id, written, len, tmp_path.c_str());
    ::unlink(tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }
  if (close_errno != 0) {
    log.error("PUTIMAGE/wkr%d - closing failed (%s): '%s'", id, std::strerror(close_errno), tmp_path.c_str());
    ::unlink(tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }

  log.debug("PUTIMAGE/wkr%d - renaming '%s' -> '%s'", id, tmp_path.c_str(), path.c_str());
  boost::system::error_code rec;
  fs::rename(tmp_path, path, rec);
  if (rec) {
    log.error("PUTIMAGE/wkr%d - rename '%s' -> '%s' failed (%s)", id, tmp_path.c_str(), path.c_str(),
              rec.message().c_str());
    ::unlink(tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }
  log.info("PUTIMAGE successful for '%s'", path.c_str());
  rep = http_reply::stock_reply(http_reply::ok);
}

}  // namespace request_verbs
