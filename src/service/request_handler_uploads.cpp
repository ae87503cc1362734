// PUTSBRAW, PUTMBRAW and PUTIMAGE: slice bodies into their slots (and the
// calculation queued for them), any body into a file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include <boost/filesystem.hpp>

#include <boost/make_shared.hpp>

#include "core/nyx_log.h"
#include "jobs/slice_slots.h"
#include "service/request_handler_verbs.h"

namespace request_verbs {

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
void queue_event(job_manager& manager, const worker_ptr& worker,
                 const boost::shared_ptr<nyx_data<float2>>& buffer, int32_t type, int slice,
                 int echo_line, int echo, int rep) {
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

}  // namespace

void put_sb_raw(const http_request& req, http_reply& rep, job_manager& manager,
                const std::string& remote_address) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  const int id = read_worker_id(req);
  int cSBSlice = -1, cEcho = 1, cEcoLine = -1;
  read_header_int(req, "cSBSlice", cSBSlice);
  read_header_int(req, "cEcho", cEcho);
  read_echo_line(req, cEcoLine);

  if (id <= 0 || cSBSlice <= 0 || cEcho <= 0 || cEcoLine <= 0) {
    log.error("PUTSBRAW malformed request: id %d; cSBSlice %d; cEcho %d; cEcoLine %d", id,
              cSBSlice, cEcho, cEcoLine);
    return refuse(rep);
  }
  const worker_ptr worker = find_worker(manager, id, "PUTSBRAW", remote_address);
  if (!worker) return refuse(rep);

  auto buffer = manager.get_ptr_SBRawData(worker, cEcho, cSBSlice);
  if (!buffer) {
    log.error("PUTSBRAW/wkr%d failed to get pointer to store SBslice %d echo %d", id, cSBSlice,
              cEcho);
    return fail_job(manager, worker, rep);
  }
  if (!buffer->isEmpty(0)) {
    log.error("PUTSBRAW/wkr%d - SBslice %d echo %d already exists (size %ld)!", id, cSBSlice,
              cEcho, static_cast<long>(buffer->size(0)));
    return fail_job(manager, worker, rep);
  }
  const auto& job = worker->job;
  const size_t n = slice_slots::slice_elements(*job);
  const size_t expected = slice_slots::slice_bytes(*job);
  if (req.content.size() != expected) {
    log.error("PUTSBRAW/wkr%d - SBslice %d echo %d -> expected %ld, received %ld bytes!", id,
              cSBSlice, cEcho, static_cast<long>(expected), static_cast<long>(req.content.size()));
    return fail_job(manager, worker, rep);
  }
  log.info("PUTSBRAW requested by worker %d for SBslice %d echo %d -> received %ld bytes", id,
           cSBSlice, cEcho, static_cast<long>(expected));
  // The kernel events of the other bands of this group look at this slot at
  // any time: fill a buffer of its own first and put it into the slot whole.
  auto filled = boost::make_shared<nyx_data<float2>>("data");
  if (const char* what = slice_slots::fill_host_copy(*filled, req.content.data(), n, manager.total_gpu_threads != 0)) {
    log.error("PUTSBRAW/wkr%d - SBslice %d echo %d -> could not allocate %ld bytes to store it (%s)!",
              id, cSBSlice, cEcho, static_cast<long>(expected), what);
    return fail_job(manager, worker, rep);
  }
  switch (slice_slots::store_sb_slice(manager, worker, cEcho, cSBSlice, filled)) {
    case 1:
      break;
    case 2:  // a simultaneous upload of the same slice came first
      log.error("PUTSBRAW/wkr%d - SBslice %d echo %d already exists (size %ld)!", id, cSBSlice,
                cEcho, static_cast<long>(n));
      return fail_job(manager, worker, rep);
    default:  // the job failed or closed meanwhile
      log.error("PUTSBRAW/wkr%d failed to get pointer to store SBslice %d echo %d", id, cSBSlice,
                cEcho);
      return fail_job(manager, worker, rep);
  }

  queue_event(manager, worker, filled, event_calc_kernel, cSBSlice, cEcoLine, cEcho, 0);

  rep = http_reply::stock_reply(http_reply::ok);
}

void put_mb_raw(const http_request& req, http_reply& rep, job_manager& manager,
                const std::string& remote_address) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  const int id = read_worker_id(req);
  int cMBSlice = -1, cRep = -1, cEcho = 1, cEcoLine = -1;
  read_header_int(req, "cMBSlice", cMBSlice);
  read_header_int(req, "cRep", cRep);
  read_header_int(req, "cEcho", cEcho);
  read_echo_line(req, cEcoLine);

  if (id <= 0 || cMBSlice <= 0 || cRep <= 0 || cEcho <= 0 || cEcoLine <= 0) {
    log.error("PUTMBRAW malformed request: id %d; cMBSlice %d; cRep %d; cEcho %d; cEcoLine %d", id,
              cMBSlice, cRep, cEcho, cEcoLine);
    return refuse(rep);
  }
  const worker_ptr worker = find_worker(manager, id, "PUTMBRAW", remote_address);
  if (!worker) return refuse(rep);

  auto buffer = manager.get_ptr_MBRawData(worker, cMBSlice, cEcho, cRep);
  if (!buffer) {
    log.error("PUTMBRAW/wkr%d failed to get pointer to store MBslice %d rep %d echo %d", id,
              cMBSlice, cRep, cEcho);
    return fail_job(manager, worker, rep);
  }
  if (!buffer->isEmpty(0)) {
    log.error("PUTMBRAW/wkr%d - MBslice %d rep %d echo %d already exists!", id, cMBSlice, cRep,
              cEcho);
    return fail_job(manager, worker, rep);
  }
  const auto& job = worker->job;
  const size_t n = slice_slots::slice_elements(*job);
  const size_t expected = slice_slots::slice_bytes(*job);
  if (req.content.size() != expected) {
    log.error("PUTMBRAW/wkr%d - MBslice %d rep %d echo %d -> expected %ld, received %ld bytes!", id,
              cMBSlice, cRep, cEcho, static_cast<long>(expected),
              static_cast<long>(req.content.size()));
    return fail_job(manager, worker, rep);
  }
  log.info("PUTMBRAW requested by worker %d for MBslice %d rep %d echo %d -> received %ld bytes", id,
           cMBSlice, cRep, cEcho, static_cast<long>(expected));
  // The unaliasing of this slice, once queued, reads the slot: fill a buffer
  // of its own first and put it into the slot whole.
  auto filled = boost::make_shared<nyx_data<float2>>("data");
  if (const char* what = slice_slots::fill_host_copy(*filled, req.content.data(), n, manager.total_gpu_threads != 0)) {
    log.error(
        "PUTMBRAW/wkr%d - MBslice %d rep %d echo %d -> could not allocate %ld bytes to store it (%s)!",
        id, cMBSlice, cRep, cEcho, static_cast<long>(expected), what);
    return fail_job(manager, worker, rep);
  }
  const slice_slots::mb_store stored = slice_slots::store_mb_slice(manager, worker, cMBSlice, cEcho, cRep, filled);
  if (stored.stored == 2) {  // a simultaneous upload of the same slice came first
    log.error("PUTMBRAW/wkr%d - MBslice %d rep %d echo %d already exists!", id, cMBSlice, cRep, cEcho);
    return fail_job(manager, worker, rep);
  }
  if (stored.stored != 1) {  // the job failed or closed meanwhile
    log.error("PUTMBRAW/wkr%d failed to get pointer to store MBslice %d rep %d echo %d", id, cMBSlice, cRep,
              cEcho);
    return fail_job(manager, worker, rep);
  }

  // Every band of the slice now waits for its unaliasing.
  const slice_slots::band_walk& ready = stored.bands;
  if (ready.result == slice_slots::band_walk::wrong_state) {
    log.error("PUTMBRAW/wkr%d MBslice %ld / SBslice %ld rep %ld echo %ld already processed or error", id,
              static_cast<long>(cMBSlice), static_cast<long>(ready.sb), static_cast<long>(cRep),
              static_cast<long>(cEcho));
    return fail_job(manager, worker, rep);
  }
  if (!ready) {
    log.error("PUTMBRAW/wkr%d MBslice %ld / SBslice %ld rep %ld echo %ld failed setting status", id,
              static_cast<long>(cMBSlice), static_cast<long>(ready.sb), static_cast<long>(cRep),
              static_cast<long>(cEcho));
    return fail_job(manager, worker, rep);
  }

  queue_event(manager, worker, filled, event_unwrap, cMBSlice, cEcoLine, cEcho, cRep);

  rep = http_reply::stock_reply(http_reply::ok);
}

void put_image(const http_request& req, http_reply& rep, job_manager& manager,
               const std::string& remote_address) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  namespace fs = boost::filesystem;

  const int id = read_worker_id(req);
  std::string path;  // the client names the file: storing it is the verb's job
  read_header_text(req, "SaveToFileName", path);
  // Only a request without the header has no temporary path; an empty name
  // still gives ".tmp".
  bool named = false;
  for (const auto& h : req.headers) named = named || h.name == "SaveToFileName";
  const std::string tmp_path = named ? path + ".tmp" : std::string();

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

  const std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) {
    log.debug("PUTIMAGE/wkr%d - looking for path '%s'", id, dir.c_str());
    boost::system::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    // A missing directory is no failure: it is created below.
    if (st.type() == fs::status_error) {
      log.error("PUTIMAGE/wkr%d - unexpected ERROR looking for path '%s' (%s)", id, dir.c_str(),
                ec.message().c_str());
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

  log.debug("PUTIMAGE/wkr%d - opening '%s'", id, tmp_path.c_str());
  FILE* f = std::fopen(tmp_path.c_str(), "wb");
  if (!f) {
    log.error("PUTIMAGE/wkr%d - could not open file for output: '%s'", id, tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }
  log.debug("PUTIMAGE/wkr%d - writing to '%s'", id, tmp_path.c_str());
  const size_t written = std::fwrite(req.content.data(), 1, len, f);
  // Buffered bytes reach the file only at the close: a failed close is a
  // failed write, and must not be renamed into place as a good file.
  errno = 0;
  const int close_rc = std::fclose(f);
  const int close_errno = close_rc == 0 ? 0 : (errno ? errno : EIO);
  if (written != len) {
    log.error("PUTIMAGE/wkr%d - fwrite failed (wrote %zu, expected %zu): '%s'", id, written, len,
              tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }
  if (close_errno != 0) {
    log.error("PUTIMAGE/wkr%d - closing failed (%s): '%s'", id, std::strerror(close_errno),
              tmp_path.c_str());
    return fail_job(manager, worker, rep);
  }

  log.debug("PUTIMAGE/wkr%d - renaming '%s' -> '%s'", id, tmp_path.c_str(), path.c_str());
  boost::system::error_code rec;
  fs::rename(tmp_path, path, rec);
  if (rec) {
    log.error("PUTIMAGE/wkr%d - rename '%s' -> '%s' failed (%s)", id, tmp_path.c_str(),
              path.c_str(), rec.message().c_str());
    return fail_job(manager, worker, rep);
  }
  log.info("PUTIMAGE successful for '%s'", path.c_str());
  rep = http_reply::stock_reply(http_reply::ok);
}

}  // namespace request_verbs
