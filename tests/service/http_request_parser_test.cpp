/*
 * Feeds requests to the parser one byte at a time and checks its answer, the number of bytes used
 * and the request it filled in. The parser holds only its progress; the request belongs to the
 * caller and is passed with every byte. A table of requests is run through several ways of cutting
 * the bytes into reads, which must not change the outcome. Separate tests cover the byte classes,
 * the memory taken for bodies, the limit on the head and the reuse of a parser.
 */
#include "service/http_request_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

// The three values of the parser's tribool as a plain enum: false is bad, true is complete,
// indeterminate is need_more. Unlike a tribool, these compare with an ordinary bool result, so an
// undecided request can be expected as such.
enum class outcome { bad, complete, need_more };

struct parsed {
  outcome result = outcome::need_more;
  size_t consumed = 0;  // bytes fed, the deciding one included
  http_request req;
};

// Feeds the bytes read by read as a connection does: stop at the first
// definite answer, whatever is left of that read is not fed.
parsed feed(const std::string& bytes, const std::vector<size_t>& reads) {
  parsed out;
  http_request_parser parser;
  size_t pos = 0;
  for (size_t n : reads) {
    for (size_t i = 0; i < n; ++i) {
      boost::tribool r = parser.consume(out.req, bytes[pos + i]);
      if (!boost::indeterminate(r)) {
        out.result = r ? outcome::complete : outcome::bad;
        // pos counts the finished reads and i the place in this one, so the sum doesn't depend on
        // the split. In "GE\rT" the CR is refused at 0 + 2 + 1 = 3 in a single read and at 2 + 0 +
        // 1 = 3 with one byte per read.
        out.consumed = pos + i + 1;
        return out;
      }
    }
    pos += n;
  }
  // Reached only if no byte gave a definite answer, so everything was fed.
  out.consumed = pos;
  return out;
}

parsed feed_whole(const std::string& bytes) { return feed(bytes, {bytes.size()}); }

std::vector<size_t> one_byte_reads(size_t n) { return std::vector<size_t>(n, 1); }

std::vector<size_t> random_reads(size_t n, std::mt19937& rng) {
  std::vector<size_t> reads;
  std::uniform_int_distribution<size_t> len(1, 9);
  while (n > 0) {
    // Cuts the last read to what is left, so that the sizes add up to n exactly: draws of 9, 7 and
    // 8 for n = 20 become 9, 7 and 4. Each draw is at least 1, so the loop ends.
    size_t k = std::min(n, len(rng));
    reads.push_back(k);
    n -= k;
  }
  return reads;
}

struct expected_header {
  std::string name, value;
};

// One request with the state expected after feeding it. For a bad or unfinished request the fields
// hold what had been stored up to that point, not empty values.
struct parser_case {
  const char* what;
  std::string bytes;
  outcome result;
  size_t consumed;  // 0: every byte
  std::string method, uri;
  int major, minor;
  std::vector<expected_header> headers;
  std::string content;
};

// 16 bytes long, so in the rows built on it the first header byte is number 17.
const std::string get_head = "GET / HTTP/1.0\r\n";

// Refused bytes leave no trace in the fields: "GE\rT" keeps the method "GE". For the major version
// 2147483648 the last digit would overflow an int, so it is refused as byte 21 and 214748364
// remains. A version number right at INT_MAX still passes.
std::vector<parser_case> parser_cases() {
  const outcome ok = outcome::complete, bad = outcome::bad, more = outcome::need_more;
  // clang-format off
  return {
      {"plain GET", "GET / HTTP/1.0\r\n\r\n", ok, 0, "GET", "/", 1, 0, {}, ""},
      {"two spaces give an empty target", "GET  HTTP/1.0\r\n\r\n", ok, 0, "GET", "", 1, 0, {}, ""},
      {"request line ended by LF alone", "GET / HTTP/1.0\nA: b\r\n\r\n", bad, 15, "GET", "/", 1, 0, {}, ""},
      {"header line ended by LF alone", get_head + "A: b\n\r\n", bad, 21, "GET", "/", 1, 0, {{"A", "b"}}, ""},
      {"CR in the method", "GE\rT / HTTP/1.0\r\n\r\n", bad, 3, "GE", "", 0, 0, {}, ""},
      {"CR in the target", "GET /a\rb HTTP/1.0\r\n\r\n", bad, 7, "GET", "/a", 0, 0, {}, ""},
      {"CR in a header name", get_head + "Ab\r: c\r\n\r\n", bad, 19, "GET", "/", 1, 0, {{"Ab", ""}}, ""},
      {"empty method", " / HTTP/1.0\r\n\r\n", bad, 1, "", "", 0, 0, {}, ""},
      {"separator in the method", "GE(T / HTTP/1.0\r\n\r\n", bad, 3, "GE", "", 0, 0, {}, ""},
      {"lower-case protocol name", "GET / http/1.0\r\n\r\n", bad, 7, "GET", "/", 0, 0, {}, ""},
      {"several version digits", "GET / HTTP/12.345\r\n\r\n", ok, 0, "GET", "/", 12, 345, {}, ""},
      {"period right after the slash", "GET / HTTP/.1\r\n\r\n", bad, 12, "GET", "/", 0, 0, {}, ""},
      {"CR right after the period", "GET / HTTP/1.\r\n\r\n", bad, 14, "GET", "/", 1, 0, {}, ""},
      {"CR after the major without period", "GET / HTTP/1\r\n\r\n", bad, 13, "GET", "/", 1, 0, {}, ""},
      {"largest version number", "GET / HTTP/2147483647.2147483647\r\n\r\n", ok, 0, "GET", "/", INT_MAX,
       INT_MAX, {}, ""},
      {"major beyond int", "GET / HTTP/2147483648.0\r\n\r\n", bad, 21, "GET", "/", 214748364, 0, {}, ""},
      {"minor beyond int", "GET / HTTP/1.21474836470\r\n\r\n", bad, 24, "GET", "/", 1, 2147483647, {}, ""},
      {"headers in order, repeats kept", get_head + "nBands: 3\r\nnEchoes: 1\r\nnBands: 4\r\n\r\n", ok, 0,
       "GET", "/", 1, 0, {{"nBands", "3"}, {"nEchoes", "1"}, {"nBands", "4"}}, ""},
      {"no space after the colon", get_head + "A:b\r\n\r\n", bad, 19, "GET", "/", 1, 0, {{"A", ""}}, ""},
      {"two spaces after the colon keep one", get_head + "A:  b\r\n\r\n", ok, 0, "GET", "/", 1, 0,
       {{"A", " b"}}, ""},
      {"empty header value", get_head + "A: \r\n\r\n", ok, 0, "GET", "/", 1, 0, {{"A", ""}}, ""},
      {"fold before the first header", get_head + " x\r\n\r\n", bad, 17, "GET", "/", 1, 0, {}, ""},
      {"fold appends without separator", get_head + "A: b\r\n  y\r\n\tz\r\n\r\n", ok, 0, "GET", "/", 1, 0,
       {{"A", "byz"}}, ""},
      {"fold of blanks only", get_head + "A: b\r\n \t \r\nC: d\r\n\r\n", ok, 0, "GET", "/", 1, 0,
       {{"A", "b"}, {"C", "d"}}, ""},
      {"control in a fold", get_head + "A: b\r\n \x01\r\n\r\n", bad, 24, "GET", "/", 1, 0, {{"A", "b"}}, ""},
      {"control in a header value", get_head + "A: b\x7f\r\n\r\n", bad, 21, "GET", "/", 1, 0, {{"A", "b"}},
       ""},
      {"high bytes in target and value", "GET /\xc3\xa9 HTTP/1.0\r\nA: \xff\x80 x\r\n\r\n", ok, 0, "GET",
       "/\xc3\xa9", 1, 0, {{"A", "\xff\x80 x"}}, ""},
      {"high byte in the method", "G\xc3T / HTTP/1.0\r\n\r\n", bad, 2, "G", "", 0, 0, {}, ""},
      {"high byte in a header name", get_head + "A\x80: b\r\n\r\n", bad, 18, "GET", "/", 1, 0, {{"A", ""}}, ""},
      {"LF alone ends no head", get_head + "\n", bad, 17, "GET", "/", 1, 0, {}, ""},
      {"incomplete head", get_head + "A: b\r\n", more, 0, "GET", "/", 1, 0, {{"A", "b"}}, ""},
      // Bodies.
      {"body complete on its N-th byte, the rest not consumed",
       "PUTSBRAW 1 HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcdef", ok, 47, "PUTSBRAW", "1", 1, 0,
       {{"Content-Length", "5"}}, "abcde"},
      {"body bytes are raw", std::string("PUTMBRAW 2 HTTP/1.0\r\nContent-Length: 4\r\n\r\n\r\n\0\xff", 46), ok, 0,
       "PUTMBRAW", "2", 1, 0, {{"Content-Length", "4"}}, std::string("\r\n\0\xff", 4)},
      {"body still short", "PUTSBRAW 1 HTTP/1.0\r\nContent-Length: 5\r\n\r\nabc", more, 0, "PUTSBRAW", "1", 1, 0,
       {{"Content-Length", "5"}}, "abc"},
      {"any PUT method reads a body", "PUT 1 HTTP/1.0\r\nContent-Length: 2\r\n\r\nxyz", ok, 39, "PUT", "1", 1, 0,
       {{"Content-Length", "2"}}, "xy"},
      {"Content-Length in another case does not count",
       "PUTSBRAW 1 HTTP/1.0\r\ncontent-length: 5\r\n\r\nabcde", ok, 42, "PUTSBRAW", "1", 1, 0,
       {{"content-length", "5"}}, ""},
      {"PUT with Content-Length 0", "PUTIMAGE 1 HTTP/1.0\r\nContent-Length: 0\r\n\r\nab", ok, 42, "PUTIMAGE", "1", 1,
       0, {{"Content-Length", "0"}}, ""},
      {"PUT without Content-Length", "PUTIMAGE 1 HTTP/1.0\r\n\r\nab", ok, 23, "PUTIMAGE", "1", 1, 0, {}, ""},
      {"short method never reads a body", "PU 1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ok, 36, "PU", "1", 1, 0,
       {{"Content-Length", "3"}}, ""},
      {"GETRESULT never reads a body", "GETRESULT 1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ok, 43, "GETRESULT",
       "1", 1, 0, {{"Content-Length", "3"}}, ""},
      {"non-PUT ignores a bad Content-Length", get_head + "Content-Length: x\r\n\r\n", ok, 0, "GET", "/", 1, 0,
       {{"Content-Length", "x"}}, ""},
      {"first Content-Length sets the length",
       "PUT 1 HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 7\r\n\r\nabcdefg", ok, 59, "PUT", "1", 1, 0,
       {{"Content-Length", "3"}, {"Content-Length", "7"}}, "abc"},
      {"leading zeros", "PUT 1 HTTP/1.0\r\nContent-Length: 0000000000000000000000002\r\n\r\nab", ok, 0, "PUT", "1",
       1, 0, {{"Content-Length", "0000000000000000000000002"}}, "ab"},
      // Content-Length that is no plain number, or beyond the largest slice.
      {"Content-Length with a sign", "PUT 1 HTTP/1.0\r\nContent-Length: +5\r\n\r\nabcde", bad, 38, "PUT", "1", 1, 0,
       {{"Content-Length", "+5"}}, ""},
      {"negative Content-Length", "PUT 1 HTTP/1.0\r\nContent-Length: -1\r\n\r\n", bad, 0, "PUT", "1", 1, 0,
       {{"Content-Length", "-1"}}, ""},
      {"Content-Length after two spaces", "PUT 1 HTTP/1.0\r\nContent-Length:  5\r\n\r\nabcde", bad, 38, "PUT", "1", 1,
       0, {{"Content-Length", " 5"}}, ""},
      {"Content-Length with trailing text", "PUT 1 HTTP/1.0\r\nContent-Length: 5a\r\n\r\nabcde", bad, 38, "PUT", "1",
       1, 0, {{"Content-Length", "5a"}}, ""},
      {"empty Content-Length", "PUT 1 HTTP/1.0\r\nContent-Length: \r\n\r\n", bad, 0, "PUT", "1", 1, 0,
       {{"Content-Length", ""}}, ""},
      {"Content-Length one above the largest slice", "PUT 1 HTTP/1.0\r\nContent-Length: 17179869185\r\n\r\n", bad,
       0, "PUT", "1", 1, 0, {{"Content-Length", "17179869185"}}, ""},
      {"Content-Length beyond 64 bits", "PUT 1 HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", bad, 0,
       "PUT", "1", 1, 0, {{"Content-Length", "99999999999999999999999"}}, ""},
      {"a bad later Content-Length is ignored",
       "PUT 1 HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: x\r\n\r\nz", ok, 0, "PUT", "1", 1, 0,
       {{"Content-Length", "1"}, {"Content-Length", "x"}}, "z"},
  };
  // clang-format on
}

void expect_fields(const parser_case& c, const parsed& p, const char* how) {
  SCOPED_TRACE(std::string(c.what) + " (" + how + ")");
  EXPECT_EQ(p.result, c.result);
  // A 0 in the table stands for the full length, so a row that is decided early has to give its
  // count.
  EXPECT_EQ(p.consumed, c.consumed ? c.consumed : c.bytes.size());
  EXPECT_EQ(p.req.method, c.method);
  EXPECT_EQ(p.req.uri, c.uri);
  EXPECT_EQ(p.req.http_version_major, c.major);
  EXPECT_EQ(p.req.http_version_minor, c.minor);
  // On a mismatch this leaves only this helper, before the loop can index past the end; the caller
  // goes on with the next split or row.
  ASSERT_EQ(p.req.headers.size(), c.headers.size());
  for (size_t i = 0; i < c.headers.size(); ++i) {
    EXPECT_EQ(p.req.headers[i].name, c.headers[i].name);
    EXPECT_EQ(p.req.headers[i].value, c.headers[i].value);
  }
  EXPECT_EQ(std::string(p.req.content.begin(), p.req.content.end()), c.content);
}

TEST(http_request_parser, table_of_requests_in_any_split) {
  // A fixed seed, so that a failing split comes up again on the next run.
  std::mt19937 rng(20240611);
  for (const parser_case& c : parser_cases()) {
    expect_fields(c, feed_whole(c.bytes), "one read");
    expect_fields(c, feed(c.bytes, one_byte_reads(c.bytes.size())), "one byte per read");
    // Four random splits in addition to the two extremes; those put line ends, folds and the start
    // of the body at varying places within a read.
    for (int k = 0; k < 4; ++k) expect_fields(c, feed(c.bytes, random_reads(c.bytes.size(), rng)), "random reads");
  }
}

TEST(http_request_parser, byte_classes) {
  std::string tspecials;
  int chars = 0, ctls = 0, digits = 0;
  // Covers the whole range of a signed char, where bytes from 0x80 up are negative, and counts the
  // members of each class.
  for (int c = -128; c < 128; ++c) {
    if (http_request_parser::is_tspecial(c)) tspecials.push_back(static_cast<char>(c));
    chars += http_request_parser::is_char(c);
    ctls += http_request_parser::is_ctl(c);
    digits += http_request_parser::is_digit(c);
  }
  // In ascending byte order, since the loop above collects them that way.
  EXPECT_EQ(tspecials, "\t \"(),/:;<=>?@[\\]{}");
  EXPECT_EQ(chars, 128);
  // The 32 codes from 0 to 31, and 127.
  EXPECT_EQ(ctls, 33);
  EXPECT_EQ(digits, 10);
  EXPECT_TRUE(http_request_parser::is_ctl(127));
  EXPECT_FALSE(http_request_parser::is_char(static_cast<signed char>('\x80')));
  // As a signed value 0xff is -1, which a plain comparison with 31 would take for a control
  // character. The cast keeps it negative even where char is unsigned.
  EXPECT_FALSE(http_request_parser::is_ctl(static_cast<signed char>('\xff')));
}

TEST(http_request_parser, body_room_is_exact_for_small_bodies) {
  parsed p = feed_whole("PUTSBRAW 1 HTTP/1.0\r\nContent-Length: 1000\r\n\r\n");
  ASSERT_EQ(p.result, outcome::need_more);
  EXPECT_EQ(p.req.content.capacity(), 0u);  // nothing before the first body byte
  p = feed_whole("PUTSBRAW 1 HTTP/1.0\r\nContent-Length: 1000\r\n\r\nx");
  // The first body byte reserves the announced length in one go. Growth by the vector alone would
  // start much smaller and seldom end at exactly 1000.
  EXPECT_EQ(p.req.content.capacity(), 1000u);
}

// A client may announce the largest slice and send three bytes: the server
// must not commit 16 GiB for that.
TEST(http_request_parser, lying_content_length_costs_no_memory) {
  parsed p = feed_whole("PUTMBRAW 1 HTTP/1.0\r\nContent-Length: 17179869184\r\n\r\nabc");
  EXPECT_EQ(p.result, outcome::need_more);
  EXPECT_EQ(std::string(p.req.content.begin(), p.req.content.end()), "abc");
  // The announced length is only a hint for the reservation, which is capped; content itself holds
  // just the bytes that came.
  EXPECT_LE(p.req.content.capacity(), http_request_parser::max_initial_reserve);
}

// Past the first reservation the body grows as it arrives and never beyond N.
TEST(http_request_parser, body_beyond_the_first_reservation) {
  // Just past the cap, so that the vector has to grow once more for the last three bytes.
  const size_t n = http_request_parser::max_initial_reserve + 3;
  http_request req;
  http_request_parser parser;
  const std::string head = "PUTMBRAW 1 HTTP/1.0\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  // Even the last LF of the head gives no definite answer, because a body is still due.
  for (char ch : head) ASSERT_TRUE(boost::indeterminate(parser.consume(req, ch)));
  // The first body byte is fed on its own so that the capacity can be seen before any growth.
  ASSERT_TRUE(boost::indeterminate(parser.consume(req, 0)));
  ASSERT_EQ(req.content.capacity(), http_request_parser::max_initial_reserve);
  boost::tribool r = boost::indeterminate;
  // Stops at the first definite answer. If that came too early, the size check below would fail.
  for (size_t i = 1; i < n && boost::indeterminate(r); ++i) r = parser.consume(req, static_cast<char>(i));
  EXPECT_TRUE(r == true);
  ASSERT_EQ(req.content.size(), n);
  // Ordinary vector growth would typically leave far more room than three extra bytes; the total
  // is held to the announced length.
  EXPECT_EQ(req.content.capacity(), n);
  EXPECT_EQ(req.content[n - 1], static_cast<char>(n - 1));
}

TEST(http_request_parser, head_limit) {
  const size_t limit = http_request_parser::max_head_size;
  // "GET /aaa... HTTP/1.0\r\n\r\n" of exactly the limit is fine, one byte more is not.
  const std::string fixed = "GET / HTTP/1.0\r\n\r\n";
  // The fixed part has 18 bytes, so limit - 18 letters fill the head up to the limit, with the
  // blank line counted in.
  const std::string at_limit = "GET /" + std::string(limit - fixed.size(), 'a') + " HTTP/1.0\r\n\r\n";
  ASSERT_EQ(at_limit.size(), limit);
  EXPECT_EQ(feed_whole(at_limit).result, outcome::complete);

  const std::string over = "GET /" + std::string(limit - fixed.size() + 1, 'a') + " HTTP/1.0\r\n\r\n";
  parsed p = feed_whole(over);
  EXPECT_EQ(p.result, outcome::bad);
  // Refused on the first byte past the limit, which here is the LF that would have completed the
  // request.
  EXPECT_EQ(p.consumed, limit + 1);

  // Many small headers count as well.
  std::string many = get_head;
  while (many.size() <= limit) many += "X: y\r\n";
  // The headers are well formed and no blank line follows them, so only their total size can make
  // this bad.
  EXPECT_EQ(feed_whole(many).result, outcome::bad);
}

TEST(http_request_parser, reset_starts_a_new_request) {
  http_request_parser parser;
  http_request first, second;
  for (char ch : std::string("GET / HTTP/1.0\r\n\r\n")) parser.consume(first, ch);
  // Puts the parser back to the start of a request line. It doesn't touch first, which was
  // complete by then and is checked again at the end.
  parser.reset();
  boost::tribool r = boost::indeterminate;
  // r keeps only the answer to the last byte, the one that ends the head; ENDJOB has no body to
  // wait for.
  for (char ch : std::string("ENDJOB 7 HTTP/1.0\r\n\r\n")) r = parser.consume(second, ch);
  EXPECT_TRUE(r == true);
  EXPECT_EQ(second.method, "ENDJOB");
  EXPECT_EQ(second.uri, "7");
  EXPECT_EQ(first.method, "GET");
}

}  // namespace
