// PUTSBRAW and PUTMBRAW: slice bodies into their slots, and the calculation
// queued for them.
#include <climits>
#include <string>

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

  // Told by the slot: its buffer may be in a calculation's hands right now.
  const int slot = manager.raw_slot_state(worker, multiband, u.slice, u.echo, u.rep);
  if (slot == 0) {
    log_no_slot(u);
    fail_job(manager, worker, rep);
    return false;
  }
  const job_info& job = *worker->job;
  if (slot == 2) {
    log_exists(u, slice_slots::slice_elements(job));
    fail_job(manager, worker, rep);
    return false;
  }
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
  if (!ctx.held.try_add(slice_slots::upload_budget(job, multiband, manager.total_gpu_threads != 0)))
    failure = format("memory limit of %zu MiB reached", nyx_mem::limit() >> 20);
  else if (!(ctx.slice = slice_slots::new_slice_buffer(manager, job, &what, &ctx.held)))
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
  // From here the slot and the queue hold the buffer, not the connection,
  // which may linger after its reply: a buffer kept alive by it would hold
  // off a device reset or count against the limit past its job.
  const boost::shared_ptr<nyx_data<float2>> buffer = std::move(ctx.slice);
  slice_slots::mb_store stored;
  if (multiband)
    stored = slice_slots::store_mb_slice(manager, worker, u.slice, u.echo, u.rep, buffer, &ctx.held);
  else
    stored.stored = slice_slots::store_sb_slice(manager, worker, u.echo, u.slice, buffer, &ctx.held);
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

  queue_event(manager, worker, buffer, multiband ? event_unwrap : event_calc_kernel, u.slice, u.echo_line, u.echo,
              multiband ? u.rep : 0);
  rep = http_reply::stock_reply(http_reply::ok);
}

}  // namespace request_verbs
