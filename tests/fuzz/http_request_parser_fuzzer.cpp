// libFuzzer target: arbitrary bytes into the request parser, fed as the
// connection feeds them, with the invariants a connection relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/http_request_parser.h"

namespace {

struct outcome {
  int result = 0;  // 0 need more, 1 complete, -1 malformed
  size_t consumed = 0;
};

outcome parse(http_request_parser& parser, http_request& req, const uint8_t* data, size_t size) {
  outcome out;
  for (size_t i = 0; i < size; ++i) {
    boost::tribool r = parser.consume(req, static_cast<char>(data[i]));
    if (!boost::indeterminate(r)) {
      out.result = r ? 1 : -1;
      out.consumed = i + 1;
      return out;
    }
  }
  out.consumed = size;
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_request_parser parser;
  http_request req;
  const outcome first = parse(parser, req, data, size);

  const bool is_put = req.method.compare(0, 3, "PUT") == 0;
  if (first.result == 1 && is_put) {
    // A complete PUT holds exactly the announced body.
    std::string length = "0";
    for (const http_header& h : req.headers)
      if (h.name == "Content-Length") {
        length = h.value;
        break;
      }
    check(req.content.size() == std::strtoull(length.c_str(), nullptr, 10));
  }
  if (!is_put || first.result != 0) check(req.content.size() <= first.consumed);
  check(req.content.capacity() <= http_request_parser::max_initial_reserve);

  // A reset parser gives the same answer on the same bytes.
  parser.reset();
  http_request again;
  const outcome second = parse(parser, again, data, size);
  check(second.result == first.result && second.consumed == first.consumed);
  check(again.method == req.method && again.uri == req.uri && again.headers.size() == req.headers.size() &&
        again.content == req.content);
  return 0;
}
