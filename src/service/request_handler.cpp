// Stand-in until the protocol verbs land: every request is refused.
#include "service/request_handler.h"

request_handler::~request_handler() {}

void request_handler::handle_request(const http_request&, http_reply& rep, job_manager&,
                                     const std::string&) {
  rep = http_reply::stock_reply(http_reply::bad_request);
}
