/*
 * Turns a reply into the byte ranges of one gather write and builds the canned HTML replies. One
 * constant table holds the reason and the ready-made first line of the known codes; the first line
 * and the stock body go through the same lookup, so they agree even for an unknown code. No text
 * is copied for sending, as the ranges refer to the reply's strings and to constants here.
 */
#include "service/http_reply.h"

namespace {

struct status_entry {
  int code;
  const char* reason;
  const char* line;
};

// The # operator turns the code into text, so it must be written as a plain number, not as an
// enumerator: 404 gives "HTTP/1.0 404 Not Found" and CR LF.
#define NYX_STATUS(code, reason) \
  { code, reason, "HTTP/1.0 " #code " " reason "\r\n" }
const status_entry status_table[] = {
    NYX_STATUS(200, "OK"),
    NYX_STATUS(201, "Created"),
    NYX_STATUS(202, "Accepted"),
    NYX_STATUS(204, "No Content"),
    NYX_STATUS(300, "Multiple Choices"),
    NYX_STATUS(301, "Moved Permanently"),
    NYX_STATUS(302, "Moved Temporarily"),
    NYX_STATUS(304, "Not Modified"),
    NYX_STATUS(400, "Bad Request"),
    NYX_STATUS(401, "Unauthorized"),
    NYX_STATUS(403, "Forbidden"),
    NYX_STATUS(404, "Not Found"),
    NYX_STATUS(500, "Internal Server Error"),
    NYX_STATUS(501, "Not Implemented"),
    NYX_STATUS(502, "Bad Gateway"),
    NYX_STATUS(503, "Service Unavailable"),
};
#undef NYX_STATUS

// Codes outside the table are answered as 500.
const status_entry& entry_of(http_reply::status_type status) {
  const status_entry* server_error = nullptr;
  for (const status_entry& e : status_table) {
    if (e.code == static_cast<int>(status)) return e;
    if (e.code == 500) server_error = &e;
  }
  // The table must keep its 500 row, since this pointer is used without a check.
  return *server_error;
}

// Character arrays have no closing NUL; a buffer over a string literal would send that NUL too.
const char name_value_separator[] = {':', ' '};
const char crlf[] = {'\r', '\n'};

}  // namespace

namespace status_strings {

boost::asio::const_buffer to_buffer(http_reply::status_type status) {
  const char* line = entry_of(status).line;
  return boost::asio::buffer(line, std::char_traits<char>::length(line));
}

}  // namespace status_strings

namespace stock_replies {

std::string to_string(http_reply::status_type status) {
  const status_entry& e = entry_of(status);
  if (e.code == 200) return std::string();
  return std::string("<html><head><title>") + e.reason + "</title></head><body><h1>" + std::to_string(e.code) + " " +
         e.reason + "</h1></body></html>";
}

}  // namespace stock_replies

std::vector<boost::asio::const_buffer> http_reply::to_buffers() const {
  std::vector<boost::asio::const_buffer> buffers;
  // Four ranges per header, plus first line, blank line and body: two headers need 11.
  buffers.reserve(headers.size() * 4 + 3);
  if (!status_line.empty())
    buffers.push_back(boost::asio::buffer(status_line));
  else
    buffers.push_back(status_strings::to_buffer(status));
  for (const http_header& h : headers) {
    buffers.push_back(boost::asio::buffer(h.name));
    buffers.push_back(boost::asio::buffer(name_value_separator));
    buffers.push_back(boost::asio::buffer(h.value));
    buffers.push_back(boost::asio::buffer(crlf));
  }
  buffers.push_back(boost::asio::buffer(crlf));
  buffers.push_back(boost::asio::buffer(content));
  return buffers;
}

http_reply http_reply::stock_reply(status_type status) {
  http_reply rep;
  rep.status = status;
  rep.content = stock_replies::to_string(status);
  rep.headers.resize(2);
  rep.headers[0].name = "Content-Length";
  // Measured from the finished body, so content must be set first; 404 gives 85.
  rep.headers[0].value = std::to_string(rep.content.size());
  rep.headers[1].name = "Content-Type";
  rep.headers[1].value = "text/html";
  return rep;
}
