// The protocol verbs behind request_handler::handle_request, and the rules
// they share: reading numbers and texts from the request, refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/nyx_clock.h"
#include "jobs/job_manager.h"
#include "jobs/result_waiters.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/request_handler.h"

struct result_delivery;

namespace request_verbs {

// Decimal int as the protocol writes it: leading blanks, an optional sign,
// digits up to the first non-digit. Leaves value alone and answers false when
// nothing can be read or the number does not fit in 32 bits.
bool read_int(const std::string& text, int& value);

// Every header named key, in list order, through read_int: the last readable
// value wins, a missing or unreadable header keeps the previous value.
void read_header_int(const http_request& req, const char* key, int& value);
// The whole value of the last header named key; value stays when there is none.
void read_header_text(const http_request& req, const char* key, std::string& value);
// The worker id of the request target, -1 when it cannot be read.
int read_worker_id(const http_request& req);

using worker_ptr = job_manager::worker_ptr;

// A worker may only be driven from the host that opened its job. Logs the
// refusal and answers false otherwise; the job is left as it is, since a
// stranger must not be able to fail it.
bool peer_is_job_host(const worker_ptr& worker, const std::string& remote_address, const char* verb, int worker_id);

// The worker a request names, stamped once it has passed the peer check, or
// null after its refusal line: no such worker, or a request from another host.
worker_ptr find_worker(job_manager& manager, int worker_id, const char* verb, const std::string& remote_address);

// The stock 400; with fail_job also the job's error status 1.
void refuse(http_reply& rep);
void fail_job(job_manager& manager, const worker_ptr& worker, http_reply& rep);

// PUTSBRAW and PUTMBRAW on their head, with length body bytes to come:
// every test that needs no body, then the memory for it, in ctx. False with
// the refusal in rep.
bool vet_slice_upload(const http_request& head, bool multiband, uint64_t length, http_reply& rep, job_manager& manager,
                      const std::string& remote_address, request_context& ctx);
// PUTIMAGE on its head, with length body bytes to come: the worker, the peer
// and the memory for the body, in ctx. False with the refusal in rep.
bool vet_image_upload(const http_request& head, uint64_t length, http_reply& rep, job_manager& manager,
                      const std::string& remote_address, request_context& ctx);
// Once the body is in ctx.slice: stores the slice and queues its calculation.
void store_slice_upload(const http_request& req, bool multiband, http_reply& rep, job_manager& manager,
                        request_context& ctx);
void put_image(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
               const save_root& root);
// GETRESULT: answers at once, or leaves ctx.result waiting for its slice
// (woken through ctx.wake). The reply body counts against the memory budget
// in ctx until it is sent; the slice stays in its slot until reply_done.
void get_result(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
                request_context& ctx);
// When a waiting GETRESULT is to look again at the latest.
nyx_clock::steady_point next_look(const result_delivery& d);
// One more look of a waiting GETRESULT: true with the answer in rep.
bool resume_result(http_reply& rep, job_manager& manager, request_context& ctx);
// The server stops: the refusal of a waiting GETRESULT.
void abandon_result(http_reply& rep, request_context& ctx);
// The reply of a GETRESULT has reached its client (its slice goes) or not
// (the slice stays for the next request).
void result_done(job_manager& manager, request_context& ctx, bool delivered);
void end_job(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address);

}  // namespace request_verbs

// A GETRESULT from its head to the end of its reply: what it waits for, its
// registration with the job manager's waiters and its claim on the slice.
struct result_delivery {
  result_delivery() = default;
  ~result_delivery();  // gives back the registration, and a claim without releasing the slice
  result_delivery(const result_delivery&) = delete;
  result_delivery& operator=(const result_delivery&) = delete;

  request_verbs::worker_ptr worker;
  int id = 0, sb = 0, echo = 0, rep = 0;
  result_waiters::slot_key key{};
  boost::shared_ptr<result_waiters> waits;
  nyx_clock::steady_point start;        // its limits count from here
  boost::posix_time::ptime start_wall;  // compared with the slot's finishing time
  bool notice_logged = false;
  bool answered = false;
  size_t watch = 0;      // registration with waits while it waits; 0: none
  bool claimed = false;  // the slice in the reply is this request's to release
};
