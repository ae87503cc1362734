/*
 * A state machine that takes the request head one byte at a time and appends what it reads
 * straight to the request. The final LF of the head decides whether the request is complete or a
 * body follows. Body bytes are then either copied in blocks, into the request or a caller's
 * target, or written by the caller and only counted here. Both ways share one count of received
 * bytes, which never passes the announced length. Since the parser only appends, a new request
 * needs a reset parser and an empty request object.
 */
#include "service/http_request_parser.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Appends one digit to a version number; false when it would leave int.
bool add_digit(int& number, int c) {
  const int d = c - '0';
  // Tested before multiplying, because signed overflow is undefined. With a 32-bit int, 214748364
  // may still take a 7 but not an 8.
  if (number > (INT_MAX - d) / 10) return false;
  number = number * 10 + d;
  return true;
}

bool is_token(int c) {
  return http_request_parser::is_char(c) && !http_request_parser::is_ctl(c) && !http_request_parser::is_tspecial(c);
}

// Content-Length as digits only, at most max; false for anything else.
bool read_content_length(const std::string& text, std::uint64_t max, std::uint64_t& n) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + std::uint64_t(ch - '0');
    if (v > max) return false;  // checked per digit, so v never overflows
  }
  // Written only on success. Leading zeros pass ("007" gives 7), while a sign, a blank or an empty
  // text is refused.
  n = v;
  return true;
}

}  // namespace

http_request_parser::http_request_parser()
    : state_(method_first), content_length_(0), received_(0), target_(nullptr), head_size_(0) {}

void http_request_parser::reset() {
  state_ = method_first;
  content_length_ = 0;
  received_ = 0;
  target_ = nullptr;
  head_size_ = 0;
}

bool http_request_parser::is_char(int c) { return c >= 0 && c <= 127; }

bool http_request_parser::is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }

bool http_request_parser::is_tspecial(int c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

bool http_request_parser::is_digit(int c) { return c >= '0' && c <= '9'; }

// Decides what follows the head. Any method starting with PUT may have a body, PUTIMAGE for one;
// other methods are complete here whatever their headers say. A PUT without a Content-Length keeps
// n at 0 and is complete too.
boost::tribool http_request_parser::end_of_head(http_request& req) {
  if (req.method.size() < 3 || req.method.compare(0, 3, "PUT") != 0) return true;
  std::uint64_t n = 0;
  for (const http_header& h : req.headers) {
    if (h.name == "Content-Length") {
      if (!read_content_length(h.value, max_content_length, n)) return false;
      break;  // only the first one counts
    }
  }
  if (n > req.content.max_size()) return false;
  content_length_ = n;
  received_ = 0;
  if (n == 0) return true;
  // From here in_body() is true, and the caller can still set a body target before passing the
  // first body byte.
  state_ = content_body;
  return boost::indeterminate;
}

// The first reservation is N up to max_initial_reserve; past it, double, but
// never beyond N.
void http_request_parser::grow_body(std::vector<char>& body) const {
  // A body of 600 MiB gets room for 256, then 512, then 600 MiB; one of 1000 bytes gets 1000 at
  // once.
  const std::uint64_t want = body.capacity() == 0 ? std::uint64_t(max_initial_reserve) : body.capacity() * 2ull;
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, content_length_)));
}

std::size_t http_request_parser::consume_body(http_request& req, const char* p, std::size_t n, boost::tribool& result) {
  // With 10 bytes announced and 8 received, a block of 5 gives 2; the other 3 stay with the
  // caller.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, content_length_ - received_));
  if (target_) {
    std::memcpy(target_ + received_, p, take);
  } else {
    std::vector<char>& body = req.content;
    for (std::size_t left = take; left > 0;) {
      // Grows only when full, and k never exceeds the free room, so insert itself never
      // reallocates and grow_body alone sets the capacity. The content must be empty when the body
      // starts: each growth then adds room and the loop advances.
      if (body.size() == body.capacity()) grow_body(body);
      const std::size_t k = std::min(left, body.capacity() - body.size());
      body.insert(body.end(), p + (take - left), p + (take - left) + k);
      left -= k;
    }
  }
  received_ += take;
  result = received_ == content_length_ ? boost::tribool(true) : boost::tribool(boost::indeterminate);
  return take;
}

// The bytes already lie in the target, so only the count moves; it is capped so that
// body_remaining() cannot wrap below zero.
bool http_request_parser::body_arrived(std::size_t n) {
  received_ += std::min<std::uint64_t>(n, content_length_ - received_);
  return received_ == content_length_;
}

boost::tribool http_request_parser::consume_head(http_request& req, char input) {
  // Gives the same result whether plain char is signed or not. Byte 0xE9 becomes -23, which is
  // refused in a method or header name but accepted in the uri and in header values.
  const int c = static_cast<signed char>(input);
  // Counted before the byte is looked at: byte number max_head_size is still accepted, the next
  // one fails in any state.
  if (++head_size_ > max_head_size) return false;

  switch (state_) {
    case method_first:
      if (!is_token(c)) return false;
      state_ = method_more;
      req.method.push_back(input);
      return boost::indeterminate;
    case method_more:
      if (c == ' ') {
        state_ = uri_bytes;
        return boost::indeterminate;
      }
      if (!is_token(c)) return false;
      req.method.push_back(input);
      return boost::indeterminate;
    // The uri ends at the first space, so two spaces after the method give an empty one. A CR is a
    // control and fails, which refuses a request line without a version.
    case uri_bytes:
      if (c == ' ') {
        state_ = proto_h;
        return boost::indeterminate;
      }
      if (is_ctl(c)) return false;
      req.uri.push_back(input);
      return boost::indeterminate;
    case proto_h:
      if (c != 'H') return false;
      state_ = proto_t1;
      return boost::indeterminate;
    case proto_t1:
      if (c != 'T') return false;
      state_ = proto_t2;
      return boost::indeterminate;
    case proto_t2:
      if (c != 'T') return false;
      state_ = proto_p;
      return boost::indeterminate;
    case proto_p:
      if (c != 'P') return false;
      state_ = proto_slash;
      return boost::indeterminate;
    case proto_slash:
      if (c != '/') return false;
      // add_digit builds on the old value, so both numbers must start from zero.
      req.http_version_major = 0;
      req.http_version_minor = 0;
      state_ = major_first;
      return boost::indeterminate;
    // A state of its own for the first digit makes at least one digit compulsory; "HTTP/.0" fails
    // here.
    case major_first:
      if (!is_digit(c) || !add_digit(req.http_version_major, c)) return false;
      state_ = major_more;
      return boost::indeterminate;
    case major_more:
      if (c == '.') {
        state_ = minor_first;
        return boost::indeterminate;
      }
      if (!is_digit(c) || !add_digit(req.http_version_major, c)) return false;
      return boost::indeterminate;
    case minor_first:
      if (!is_digit(c) || !add_digit(req.http_version_minor, c)) return false;
      state_ = minor_more;
      return boost::indeterminate;
    case minor_more:
      if (c == '\r') {
        state_ = line_lf;
        return boost::indeterminate;
      }
      if (!is_digit(c) || !add_digit(req.http_version_minor, c)) return false;
      return boost::indeterminate;
    case line_lf:
      if (c != '\n') return false;
      state_ = header_start;
      return boost::indeterminate;
    case header_start:
      if (c == '\r') {
        state_ = final_lf;
        return boost::indeterminate;
      }
      // A leading blank continues the previous header. Without a previous header it falls through
      // to the token test and is refused.
      if (!req.headers.empty() && (c == ' ' || c == '\t')) {
        state_ = header_fold;
        return boost::indeterminate;
      }
      if (!is_token(c)) return false;
      // The later header states write to headers.back() unchecked, relying on this entry being
      // there.
      req.headers.push_back(http_header());
      req.headers.back().name.push_back(input);
      state_ = header_name;
      return boost::indeterminate;
    case header_fold:
      if (c == '\r') {
        state_ = header_lf;
        return boost::indeterminate;
      }
      // Leading blanks of a continuation line are dropped, so a line of blanks only adds nothing
      // to the value.
      if (c == ' ' || c == '\t') return boost::indeterminate;
      if (is_ctl(c)) return false;
      req.headers.back().value.push_back(input);
      state_ = header_value;
      return boost::indeterminate;
    case header_name:
      if (c == ':') {
        state_ = header_space;
        return boost::indeterminate;
      }
      if (!is_token(c)) return false;
      req.headers.back().name.push_back(input);
      return boost::indeterminate;
    case header_space:
      // Exactly one space is required and dropped. Further ones become part of the value, so a
      // Content-Length with two spaces before its digits is refused later.
      if (c != ' ') return false;
      state_ = header_value;
      return boost::indeterminate;
    case header_value:
      if (c == '\r') {
        state_ = header_lf;
        return boost::indeterminate;
      }
      if (is_ctl(c)) return false;
      req.headers.back().value.push_back(input);
      return boost::indeterminate;
    case header_lf:
      if (c != '\n') return false;
      state_ = header_start;
      return boost::indeterminate;
    case final_lf:
      if (c != '\n') return false;
      return end_of_head(req);
    // Only content_body has no case above, and consume() sends its bytes to consume_body instead.
    default:
      return false;
  }
}
