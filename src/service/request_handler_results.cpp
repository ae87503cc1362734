// GETRESULT (wait for an unaliased slice, send it once) and ENDJOB.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "jobs/slice_slots.h"
#include "service/request_handler_verbs.h"

namespace request_verbs {

namespace {

// Striped locks for the copy-and-release of a finished slice.
std::mutex& slice_mutex(const void* buffer) {
  static std::mutex stripes[64];
  return stripes[(reinterpret_cast<uintptr_t>(buffer) >> 6) % 64];
}

}  // namespace

void get_result(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
                request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  using boost::posix_time::ptime;

  const int id = read_worker_id(req);
  int cSBSlice = -1, cEcho = 1, cRep = -1;
  read_header_int(req, "cSBSlice", cSBSlice);
  read_header_int(req, "cEcho", cEcho);
  read_header_int(req, "cRep", cRep);

  if (id <= 0 || cSBSlice <= 0 || cEcho <= 0 || cRep <= 0) {
    log.error("GETRESULT malformed request: id %d; cSBSlice %d; cEcho %d; cRep %d", id, cSBSlice, cEcho, cRep);
    return refuse(rep);
  }
  const worker_ptr worker = find_worker(manager, id, "GETRESULT", remote_address);
  if (!worker) return refuse(rep);

  const auto& job = worker->job;
  bool acknowledge = false, error = false, timed_out = false, notice_logged = false;
  const ptime start = nyx_clock::local_now();
  for (;;) {
    const int st = manager.get_status_MBUnwrapping(worker, cSBSlice, cEcho, cRep);
    if (st == status_finished) break;
    if (st == status_invalid) {
      error = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const boost::posix_time::time_duration elapsed = nyx_clock::local_now() - start;
    if (!notice_logged && elapsed >= boost::posix_time::milliseconds(51)) {
      log.info("PERFORMANCE WARNING: GETRESULT/wkr%d waiting for acq of calc for SBslice %d rep %d echo %d!", id,
               cSBSlice, cRep, cEcho);
      notice_logged = true;
      continue;
    }
    const long long whole_seconds = elapsed.total_microseconds() / 1000000;
    if (job->SendACKs && st == status_processing && whole_seconds > 120) {
      acknowledge = true;
      break;
    }
    if (whole_seconds > 120) {
      log.error("GETRESULT/wkr%d - timeout waiting for unwrapping of SBslice %d rep %d echo %d!", id, cSBSlice, cRep,
                cEcho);
      timed_out = true;
      break;
    }
  }

  const ptime now = nyx_clock::local_now();
  ptime time_end;  // not-a-date-time until the lookup writes it
  auto buffer = manager.get_ptr_MBUnwrappedImg(worker, cSBSlice, cEcho, cRep, &time_end);

  // Band 0 slices finished before this request came: the client is late.
  if (!time_end.is_not_a_date_time() && cSBSlice <= job->nMBSlices) {
    const float since_end = nyx_clock::msec(now - time_end);
    if (since_end > nyx_clock::msec(now - start))
      log.warn(
          "PERFORMANCE WARNING: GETRESULT/wkr%d for unwrapped SBslice %3d rep %4d echo %2d -- we waited for Vantor "
          "%.1f msec",
          id, cSBSlice, cRep, cEcho, static_cast<double>(since_end));
  }

  if (acknowledge) {
    log.debug("GETRESULT/wkr%d - unwrapping of SBslice %d rep %d echo %d takes long, sending ACK to client", id,
              cSBSlice, cRep, cEcho);
    rep = http_reply::stock_reply(http_reply::accepted);
    return;
  }

  // Two requests for one slice (a client retrying) must not copy and free
  // it at the same time: the second one finds it gone.
  std::unique_lock<std::mutex> slice_guard;
  if (buffer) slice_guard = std::unique_lock<std::mutex>(slice_mutex(buffer.get()));

  if (!error && !timed_out && buffer && !buffer->isEmpty(-1)) {
    const size_t n = slice_slots::slice_elements(*job);
    const size_t bytes = slice_slots::slice_bytes(*job);
    log.info("GETRESULT requested by worker %d for unwrapped SBslice %d rep %d echo %d -> sending %ld bytes", id,
             cSBSlice, cRep, cEcho, static_cast<long>(bytes));
    log.debug("copying unwrapped data to host before send");
    const char* failure = nullptr;
    try {
      ctx.held.add(bytes);  // the slice lives on in the reply until it is sent
      rep.content.resize(bytes);
      buffer->copy_to(0, &rep.content[0], n);
    } catch (const char* what) {
      failure = what;
    } catch (const std::bad_alloc&) {
      failure = "out of memory";
    }
    if (failure) {
      log.error("GETRESULT/wkr%d - unwrapped SBslice %d rep %d echo %d could not be copied for sending (%s)!", id,
                cSBSlice, cRep, cEcho, failure);
      return fail_job(manager, worker, rep);
    }
    manager.free_MBUnwrappedImg(worker, cSBSlice, cEcho, cRep);
    rep.status = http_reply::ok;
    rep.status_line = "HTTP/1.0 200 OK\r\n";
    rep.headers = {{"Content-Length", std::to_string(bytes)}, {"Content-Type", "binary"}};
    return;
  }

  log.error("GETRESULT/wkr%d - unwrapped SBslice %d rep %d echo %d not found (bTimedout = %d, bError = %d)!", id,
            cSBSlice, cRep, cEcho, timed_out ? 1 : 0, error ? 1 : 0);
  fail_job(manager, worker, rep);
}

void end_job(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  const int id = read_worker_id(req);
  std::string job_id;
  read_header_text(req, "JobID", job_id);

  if (id <= 0) {
    log.error("ENDJOB malformed request: id %d", id);
    return refuse(rep);
  }
  const worker_ptr worker = find_worker(manager, id, "ENDJOB", remote_address);
  if (!worker) return refuse(rep);

  log.notice("ENDJOB requested by worker %d for job %s", id, job_id.c_str());
  manager.end_job(worker);
  rep = http_reply::stock_reply(http_reply::ok);
}

}  // namespace request_verbs
