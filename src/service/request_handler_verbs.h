// The protocol verbs behind request_handler::handle_request, and the rules
// they share: reading numbers and texts from the request, refusals.
#pragma once

#include <cstdint>
#include <string>

#include "jobs/job_manager.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/request_handler.h"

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
// Once the body is in ctx.slice: stores the slice and queues its calculation.
void store_slice_upload(const http_request& req, bool multiband, http_reply& rep, job_manager& manager,
                        request_context& ctx);
void put_image(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
               const save_root& root);
// The reply body counts against the memory budget in ctx until it is sent.
void get_result(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address,
                request_context& ctx);
void end_job(const http_request& req, http_reply& rep, job_manager& manager, const std::string& remote_address);

}  // namespace request_verbs
