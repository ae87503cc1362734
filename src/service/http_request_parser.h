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
  // Room reserved for a body when its first byte arrives; a larger body
  // grows as it is received, so a Content-Length alone never costs memory.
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
    boost::tribool result = boost::indeterminate;
    consume_body(req, &input, 1, result);
    return result;
  }

  // The head is complete and content_length() body bytes are to come.
  bool in_body() const { return state_ == content_body; }
  std::uint64_t content_length() const { return content_length_; }
  // Body bytes go to target (content_length() bytes of the caller's memory)
  // instead of req.content; only before the first body byte.
  void set_body_target(char* target) { target_ = target; }
  // Up to n body bytes at once: the count taken (never past the body), and
  // in result whether the request is now complete.
  std::size_t consume_body(http_request& req, const char* p, std::size_t n, boost::tribool& result);
  // With a body target: where the next body bytes go, how many are still
  // due, and the count the caller has written there itself; true once the
  // body is complete.
  char* body_cursor() const { return target_ + received_; }
  std::uint64_t body_remaining() const { return content_length_ - received_; }
  bool body_arrived(std::size_t n);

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
  std::uint64_t received_;        // body bytes consumed so far
  char* target_;                  // where body bytes go, null: into the request
  std::size_t head_size_;         // head bytes consumed so far
};
