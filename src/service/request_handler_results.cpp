// GETRESULT (wait for an unaliased slice, send it once) and ENDJOB.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_log.h"
#include "jobs/slice_slots.h"
#include "service/request_handler_verbs.h"

result_delivery::~result_delivery() {
  if (!waits) return;
  if (watch != 0) waits->remove(watch);
  if (claimed) waits->release_claim(key);
}

namespace request_verbs {

namespace {

// A waiting request logs that it waits once this has passed, and gives up
// (or acknowledges) once more than limit_seconds whole seconds have passed.
const std::chrono::milliseconds notice_after(51);
const long long limit_seconds = 120;
// Every wake-up that matters is told (a finished slot, a delivery that ended,
// a job that failed or closed); this look is only a safety net.
const std::chrono::seconds look_again_after(1);

// Answers the request once it is to end: with the slice, the acknowledgement
// or a refusal. The slice is claimed by the caller when it may be sent.
void answer(http_reply& rep, job_manager& manager, request_context& ctx, bool acknowledge, bool error, bool timed_out) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  using boost::posix_time::ptime;
  result_delivery& d = *ctx.result;
  const worker_ptr& worker = d.worker;
  const auto& job = worker->job;
  d.answered = true;
  if (d.watch != 0) {
    d.waits->remove(d.watch);
    d.watch = 0;
  }

  const ptime now = nyx_clock::local_now();
  ptime time_end;  // not-a-date-time until the lookup writes it
  auto buffer = manager.get_ptr_MBUnwrappedImg(worker, d.sb, d.echo, d.rep, &time_end);

  // Band 0 slices finished before this request came: the client is late.
  if (!time_end.is_not_a_date_time() && d.sb <= job->nMBSlices) {
    const float since_end = nyx_clock::msec(now - time_end);
    if (since_end > nyx_clock::msec(now - d.start_wall))
      log.warn(
          "PERFORMANCE WARNING: GETRESULT/wkr%d for unwrapped SBslice %3d rep %4d echo %2d -- we waited for Vantor "
          "%.1f msec",
          d.id, d.sb, d.rep, d.echo, static_cast<double>(since_end));
  }

  if (acknowledge) {
    log.debug("GETRESULT/wkr%d - unwrapping of SBslice %d rep %d echo %d takes long, sending ACK to client", d.id, d.sb,
              d.rep, d.echo);
    rep = http_reply::stock_reply(http_reply::accepted);
    return;
  }

  if (!error && !timed_out && d.claimed && buffer && !buffer->isEmpty(-1)) {
    const size_t n = slice_slots::slice_elements(*job);
    const size_t bytes = slice_slots::slice_bytes(*job);
    log.info("GETRESULT requested by worker %d for unwrapped SBslice %d rep %d echo %d -> sending %ld bytes", d.id,
             d.sb, d.rep, d.echo, static_cast<long>(bytes));
    log.debug("copying unwrapped data to host before send");
    const char* failure = nullptr;
    try {
      ctx.held.add(bytes);  // the copy in the reply lives until it is sent
      rep.content.resize(bytes);
      buffer->copy_to(0, &rep.content[0], n);
    } catch (const char* what) {
      failure = what;
    } catch (const std::bad_alloc&) {
      failure = "out of memory";
    }
    if (failure) {
      log.error("GETRESULT/wkr%d - unwrapped SBslice %d rep %d echo %d could not be copied for sending (%s)!", d.id,
                d.sb, d.rep, d.echo, failure);
      d.claimed = false;
      d.waits->release_claim(d.key);
      return fail_job(manager, worker, rep);
    }
    // The slot keeps the slice until the reply has reached the client.
    rep.status = http_reply::ok;
    rep.status_line = "HTTP/1.0 200 OK\r\n";
    rep.headers = {{"Content-Length", std::to_string(bytes)}, {"Content-Type", "binary"}};
    return;
  }

  if (d.claimed) {  // sent already: nothing to deliver
    d.claimed = false;
    d.waits->release_claim(d.key);
  }
  log.error("GETRESULT/wkr%d - unwrapped SBslice %d rep %d echo %d not found (bTimedout = %d, bError = %d)!", d.id,
            d.sb, d.rep, d.echo, timed_out ? 1 : 0, error ? 1 : 0);
  fail_job(manager, worker, rep);
}

// One look at the slot: true when the request has its answer in rep.
bool look(http_reply& rep, job_manager& manager, request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  result_delivery& d = *ctx.result;
  const int st = manager.get_status_MBUnwrapping(d.worker, d.sb, d.echo, d.rep);
  if (st == status_invalid) {
    answer(rep, manager, ctx, false, true, false);
    return true;
  }
  // A finished slice that another request is sending is waited for like one
  // still in calculation: that delivery either ends it or leaves it here.
  if (st == status_finished && (d.claimed = d.waits->claim(d.key))) {
    answer(rep, manager, ctx, false, false, false);
    return true;
  }
  const nyx_clock::monotonic::duration elapsed = nyx_clock::steady_now() - d.start;
  if (!d.notice_logged && elapsed >= notice_after) {
    log.info("PERFORMANCE WARNING: GETRESULT/wkr%d waiting for acq of calc for SBslice %d rep %d echo %d!", d.id, d.sb,
             d.rep, d.echo);
    d.notice_logged = true;
  }
  const long long whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (d.worker->job->SendACKs && st == status_processing && whole_seconds > limit_seconds) {
    answer(rep, manager, ctx, true, false, false);
    return true;
  }
  if (whole_seconds > limit_seconds) {
    log.error("GETRESULT/wkr%d - timeout waiting for unwrapping of SBslice %d rep %d echo %d!", d.id, d.sb, d.rep,
              d.echo);
    answer(rep, manager, ctx, false, false, true);
    return true;
  }
  return false;
}

}  // namespace

nyx_clock::steady_point next_look(const result_delivery& d) {
  if (!d.notice_logged) return d.start + notice_after;
  return std::min(d.start + std::chrono::seconds(limit_seconds + 1), nyx_clock::steady_now() + look_again_after);
}

void get_result(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
                request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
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

  std::unique_ptr<result_delivery> d(new result_delivery);
  d->worker = worker;
  d->id = id;
  d->sb = cSBSlice;
  d->echo = cEcho;
  d->rep = cRep;
  d->key = result_waiters::slot_key{worker->job_number, cSBSlice, cEcho, cRep};
  d->waits = manager.result_waits;
  d->start = nyx_clock::steady_now();
  d->start_wall = nyx_clock::local_now();
  // Registered before the first look: a slot finished right after it still
  // wakes the request.
  if (ctx.wake) d->watch = d->waits->add(d->key, ctx.wake);
  ctx.result = std::move(d);
  look(rep, manager, ctx);
}

bool resume_result(http_reply& rep, job_manager& manager, request_context& ctx) {
  if (!ctx.result || ctx.result->answered) return true;
  return look(rep, manager, ctx);
}

void abandon_result(http_reply& rep, request_context& ctx) {
  NYX_LOG_CATEGORY(log, "request_handler::handle_request()");
  result_delivery& d = *ctx.result;
  d.answered = true;
  if (d.watch != 0) {
    d.waits->remove(d.watch);
    d.watch = 0;
  }
  log.error("GETRESULT/wkr%d - server stopping: SBslice %d rep %d echo %d not sent", d.id, d.sb, d.rep, d.echo);
  refuse(rep);
}

void result_done(job_manager& manager, request_context& ctx, bool delivered) {
  if (!ctx.result || !ctx.result->claimed) return;
  result_delivery& d = *ctx.result;
  // Released before the claim goes, so that a request waiting for the same
  // slice finds it gone rather than sending it a second time.
  if (delivered) manager.free_MBUnwrappedImg(d.worker, d.sb, d.echo, d.rep);
  d.claimed = false;
  d.waits->release_claim(d.key);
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
