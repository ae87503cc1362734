// One parsed HTTP/1.0 request, filled byte by byte by http_request_parser.
#pragma once

#include <string>
#include <vector>

#include "service/http_header.h"

struct http_request {
  std::string method;  // the protocol verb
  std::string uri;     // job id or worker id, as received (may be empty)
  int http_version_major = 0;
  int http_version_minor = 0;
  std::vector<http_header> headers;  // arrival order, repeats kept
  std::vector<char> content;         // body of a PUT method
};
