// Executes one complete request against the job manager and fills the reply.
#pragma once

#include <string>

#include "service/http_reply.h"
#include "service/http_request.h"

class job_manager;

class request_handler {
 public:
  virtual ~request_handler();

  // Leaves the complete answer in rep; remote_address is the peer's IP
  // address in text form.
  virtual void handle_request(const http_request& req, http_reply& rep, job_manager& manager,
                              const std::string& remote_address);
};
