// One header line of a request or a reply.
#pragma once

#include <string>

struct http_header {
  std::string name;   // exactly as received, case preserved
  std::string value;  // without the space after the colon
};
