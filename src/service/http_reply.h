// The one reply of a connection: first line, headers and body, sent with one
// gather write straight from the reply's own strings.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "service/http_header.h"

struct http_reply {
  enum status_type {
    ok = 200,
    created = 201,
    accepted = 202,
    no_content = 204,
    multiple_choices = 300,
    moved_permanently = 301,
    moved_temporarily = 302,
    not_modified = 304,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    internal_server_error = 500,
    not_implemented = 501,
    bad_gateway = 502,
    service_unavailable = 503
  };

  // Complete first line with its CR LF; when set it replaces the line of status.
  std::string status_line;
  std::vector<http_header> headers;
  std::string content;
  status_type status = ok;

  // The reply in sending order. The buffers point into this reply and into
  // constant texts: keep the reply alive and unchanged until the write is done.
  std::vector<boost::asio::const_buffer> to_buffers() const;

  // Stock body, Content-Length and Content-Type "text/html" for status.
  static http_reply stock_reply(status_type status);
};

namespace status_strings {
// The status line of status, CR LF included; 500's line outside the table.
boost::asio::const_buffer to_buffer(http_reply::status_type status);
}  // namespace status_strings

namespace stock_replies {
// The stock HTML body of status (empty for 200); 500's body outside the table.
std::string to_string(http_reply::status_type status);
}  // namespace stock_replies
