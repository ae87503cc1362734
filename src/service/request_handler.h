// Executes one request against the job manager and fills the reply. A
// request with a body is shown to the handler on its head first, so that an
// upload that cannot be stored is refused before its body is read, and a
// slice upload that can is read straight into the buffer it will be stored
// in. A GETRESULT whose slice is not there yet waits without a thread: the
// handler leaves it waiting in its context, and whoever drives the
// connection asks it to look again when it is woken or its time comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/nyx_clock.h"
#include "core/nyx_data.h"
#include "core/nyx_mem.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/save_root.h"

class job_manager;
class worker_info;
struct result_delivery;

// What one request holds while it is served.
struct request_context {
  request_context();
  ~request_context();  // gives back whatever is still held: memory, a wait, a slice not delivered
  request_context(const request_context&) = delete;
  request_context& operator=(const request_context&) = delete;

  bool vetted = false;                        // an upload whose head passed (and was logged)
  boost::shared_ptr<worker_info> worker;      // the worker it names
  boost::shared_ptr<nyx_data<float2>> slice;  // the buffer its body goes to
  // Memory the request holds against the budget: an upload's until it is
  // stored, a body or a reply body while it is in flight.
  nyx_mem::reservation held;
  // Set by whoever drives the request before handing it over: asks a
  // waiting request to look again. Called from any thread, with locks held:
  // it may only hand the work on.
  std::function<void()> wake;
  // A GETRESULT, from its head to the end of its reply.
  std::unique_ptr<result_delivery> result;

  // Where the body is to be read to; null: into the request.
  char* body_target() const;
  // The answer is not in the reply yet.
  bool waiting() const;
  // A waiting request looks again by then, woken or not.
  nyx_clock::steady_point next_look() const;
  // The reply carries a result that stays in the server until it has
  // reached the client (reply_done).
  bool delivering() const;
};

class request_handler {
 public:
  // root, when confined, is the directory that every file PUTIMAGE writes
  // must lie beneath.
  explicit request_handler(save_root root = save_root());
  virtual ~request_handler();

  // A complete request, its body in req.content, answered on the calling
  // thread: a GETRESULT waits here, and its reply counts as delivered.
  void handle_request(const http_request& req, http_reply& rep, job_manager& manager,
                      const std::string& remote_address);

  // The head of a request whose content_length body bytes are still to come.
  // True: read the body (to ctx.body_target() when it has one); false: the
  // answer is in rep already (a refusal) and the body is not wanted.
  virtual bool handle_head(const http_request& head, std::uint64_t content_length, http_reply& rep,
                           job_manager& manager, const std::string& remote_address, request_context& ctx);
  // The complete request after handle_head (or without a body). Leaves the
  // complete answer in rep, or ctx.waiting(); remote_address is the peer's IP
  // address in text form.
  virtual void handle_request(const http_request& req, http_reply& rep, job_manager& manager,
                              const std::string& remote_address, request_context& ctx);
  // A waiting request looks again: true with the answer in rep.
  virtual bool resume_request(http_reply& rep, job_manager& manager, request_context& ctx);
  // The server stops: a waiting request gets its refusal in rep at once.
  virtual void stop_request(http_reply& rep, job_manager& manager, request_context& ctx);
  // The reply has reached the client in full (delivered) or not.
  virtual void reply_done(job_manager& manager, request_context& ctx, bool delivered);

 private:
  save_root save_root_;
};
