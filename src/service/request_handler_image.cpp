// PUTIMAGE: any body into a file, through a temporary of its own renamed
// onto it, reached beneath the save root by handles (see save_root.h).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/nyx_log.h"
#include "service/request_handler_verbs.h"
#include "service/save_root.h"

namespace request_verbs {

namespace {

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

}  // namespace

void put_image(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
               const save_root& root) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  namespace fs = boost::filesystem;

  const int id = read_worker_id(req);
  std::string name;  // the client names the file: storing it is the verb's job
  read_header_text(req, "SaveToFileName", name);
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
  log.debug("PUTIMAGE/wkr%d - received %zu bytes for '%s'", id, len, name.c_str());
  if (len == 0) {
    log.error("PUTIMAGE/wkr%d - did not receive any data (%ld bytes)!", id, 0L);
    return refuse(rep);
  }

  // The whole name is walked before anything is made; whatever the target
  // has made is removed again when the request fails.
  save_target target(root, name);
  if (target.result() == save_target::outside) {
    log.error("PUTIMAGE/wkr%d - '%s' lies outside the save root '%s'!", id, name.c_str(), root.path().c_str());
    return fail_job(manager, worker, rep);
  }
  // The log names the file as given, or under a root as reached from it.
  std::string path = name;
  if (root.confined() && !target.reached_path().empty())
    path = target.reached_path();
  else if (root.confined() && name[0] != '/')
    path = root.path() + "/" + name;
  const std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) log.debug("PUTIMAGE/wkr%d - looking for path '%s'", id, dir.c_str());
  switch (target.result()) {
    case save_target::lookup_failed:
      log.error("PUTIMAGE/wkr%d - unexpected ERROR looking for path '%s' (%s)", id, dir.c_str(),
                std::strerror(target.error()));
      return fail_job(manager, worker, rep);
    case save_target::not_directory:
      log.debug("PUTIMAGE/wkr%d - path not found, creating '%s'", id, dir.c_str());
      log.error("PUTIMAGE/wkr%d - failed to create directory: '%s'", id, dir.c_str());
      return fail_job(manager, worker, rep);
    case save_target::not_regular:
      // Only a regular file is replaced: never a directory, a device or a FIFO.
      log.error("PUTIMAGE/wkr%d - '%s' exists and is not a regular file!", id, path.c_str());
      return fail_job(manager, worker, rep);
    default:
      break;
  }
  if (target.needs_directories()) {
    log.debug("PUTIMAGE/wkr%d - path not found, creating '%s'", id, dir.c_str());
    if (!target.make_directories()) {
      log.error("PUTIMAGE/wkr%d - failed to create directory: '%s'", id, dir.c_str());
      return fail_job(manager, worker, rep);
    }
  }

  // A temporary file of this request's own beside the target, renamed onto
  // it once complete: the target always holds one whole body.
  std::string tmp_name;
  const int fd = named ? target.create_temporary(tmp_name) : -1;
  const std::string tmp_path = named ? (fs::path(dir) / tmp_name).string() : std::string();
  log.debug("PUTIMAGE/wkr%d - opening '%s'", id, tmp_path.c_str());
  if (fd < 0) {
    log.error("PUTIMAGE/wkr%d - could not open file for output: '%s'", id, tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }
  log.debug("PUTIMAGE/wkr%d - writing to '%s'", id, tmp_path.c_str());
  const size_t written = write_all(fd, req.content.data(), len);
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  // A failed write or close must not be renamed into place as a good file.
  if (written != len) {
    log.error("PUTIMAGE/wkr%d - fwrite failed (wrote %zu, expected %zu): '%s'", id, written, len, tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }
  if (close_errno != 0) {
    log.error("PUTIMAGE/wkr%d - closing failed (%s): '%s'", id, std::strerror(close_errno), tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }

  log.debug("PUTIMAGE/wkr%d - renaming '%s' -> '%s'", id, tmp_path.c_str(), path.c_str());
  if (!target.commit()) {
    log.error("PUTIMAGE/wkr%d - rename '%s' -> '%s' failed (%s)", id, tmp_path.c_str(), path.c_str(),
              std::strerror(target.error()));
    return fail_job(manager, worker, rep);
  }
  log.info("PUTIMAGE successful for '%s'", path.c_str());
  rep = http_reply::stock_reply(http_reply::ok);
}

}  // namespace request_verbs
