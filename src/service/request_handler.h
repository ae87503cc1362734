// Executes one request against the job manager and fills the reply. A
// request with a body is shown to the handler on its head first, so that a
// slice upload that cannot be stored is refused before its body is read, and
// one that can is read straight into the buffer it will be stored in.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/nyx_data.h"
#include "core/nyx_mem.h"
#include "service/http_reply.h"
#include "service/http_request.h"
#include "service/save_root.h"

class job_manager;
class worker_info;

// What one request holds while it is served.
struct request_context {
  bool vetted = false;                        // a slice upload whose head passed
  boost::shared_ptr<worker_info> worker;      // the worker it names
  boost::shared_ptr<nyx_data<float2>> slice;  // the buffer its body goes to
  // Memory the request holds against the budget: a slice upload's until it
  // is stored, a body or a reply body while it is in flight.
  nyx_mem::reservation held;

  // Where the body is to be read to; null: into the request.
  char* body_target() const;
};

class request_handler {
 public:
  // root, when confined, is the directory that every file PUTIMAGE writes
  // must lie beneath.
  explicit request_handler(save_root root = save_root());
  virtual ~request_handler();

  // A complete request, its body in req.content.
  void handle_request(const http_request& req, http_reply& rep, job_manager& manager,
                      const std::string& remote_address);

  // The head of a request whose content_length body bytes are still to come.
  // True: read the body (to ctx.body_target() when it has one); false: the
  // answer is in rep already (a refusal) and the body is not wanted.
  virtual bool handle_head(const http_request& head, std::uint64_t content_length, http_reply& rep,
                           job_manager& manager, const std::string& remote_address, request_context& ctx);
  // The complete request after handle_head (or without a body). Leaves the
  // complete answer in rep; remote_address is the peer's IP address in text
  // form.
  virtual void handle_request(const http_request& req, http_reply& rep, job_manager& manager,
                              const std::string& remote_address, request_context& ctx);

 private:
  save_root save_root_;
};
