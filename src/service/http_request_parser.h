// Byte-at-a-time parser of one HTTP/1.0 request: the request line, the
// header lines and, for methods beginning with "PUT", a body of
// Content-Length bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "service/http_request.h"

class http_request_parser {
 public:
  // Largest body accepted: the biggest slice a job may upload
  // (4096 columns x 4096 lines x 128 channels x 8 bytes).
  static constexpr std::uint64_t max_content_length = 4096ull * 4096ull * 128ull * 8ull;
  // Room reserved for a body before its bytes arrive; a larger body grows as
  // it is received, so a Content-Length alone never costs memory.
  static constexpr std::size_t max_initial_reserve = std::size_t(256) << 20;
  // Longest request head (request line and header lines, final CR LF included).
  static constexpr std::size_t max_head_size = std::size_t(1) << 20;

  http_request_parser();

  // Back to the start state; the request is not touched.
  void reset();

  // Advances by one byte. false: malformed, true: complete, indeterminate:
  // need more. May throw std::bad_alloc while the request grows.
  boost::tribool consume(http_request& req, char input) {
    if (state_ != content_body) return consume_head(req, input);
    // Body bytes are the bulk of the traffic: kept inline and short.
    std::vector<char>& body = req.content;
    if (body.size() == body.capacity()) grow_body(body);
    body.push_back(input);
    if (body.size() == content_length_) return true;
    return boost::indeterminate;
  }

  // Byte classes; the argument is the byte as signed char widened to int, so
  // 0x80..0xFF are neither characters nor controls.
  static bool is_char(int c);
  static bool is_ctl(int c);
  static bool is_tspecial(int c);
  static bool is_digit(int c);

 private:
  boost::tribool consume_head(http_request& req, char input);
  boost::tribool end_of_head(http_request& req);
  void grow_body(std::vector<char>& body) const;

  enum state {
    method_first,
    method_more,
    uri_bytes,
    proto_h,
    proto_t1,
    proto_t2,
    proto_p,
    proto_slash,
    major_first,
    major_more,
    minor_first,
    minor_more,
    line_lf,
    header_start,
    header_fold,
    header_name,
    header_space,
    header_value,
    header_lf,
    final_lf,
    content_body
  } state_;
  std::uint64_t content_length_;  // body length N while in content_body
  std::size_t head_size_;         // head bytes consumed so far
};
