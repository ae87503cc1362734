/*
 * Checks what a reply looks like once it is sent. Stock replies are built from a status code,
 * custom ones by filling in the first line, headers and content, and both are turned into a list
 * of buffers that wire() joins into one string. The buffers only point into the reply, so it has
 * to live, unchanged, until they have been written.
 */
#include "service/http_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The bytes a gather write of the reply puts on the wire.
std::string wire(const http_reply& rep) {
  std::string out;
  // Joins the buffers in list order, as a gather write would. The result owns its bytes, which is
  // why the tests may pass a temporary reply.
  for (const boost::asio::const_buffer& b : rep.to_buffers()) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(http_reply, stock_replies_on_the_wire) {
  EXPECT_EQ(wire(http_reply::stock_reply(http_reply::ok)),
            "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n");

  const std::string body400 =
      "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
  // Ties the 89 written out in the expected header below to the real length of the body text.
  ASSERT_EQ(body400.size(), 89u);
  EXPECT_EQ(wire(http_reply::stock_reply(http_reply::bad_request)),
            "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n" + body400);

  // Yields only the HTML body, without first line or headers.
  EXPECT_EQ(stock_replies::to_string(http_reply::accepted),
            "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>");
}

TEST(http_reply, every_code_of_the_table) {
  struct row {
    http_reply::status_type status;
    const char* line;
    // The words that appear in both the title and the heading of the generated body.
    const char* reason;
  };
  const row rows[] = {
      {http_reply::ok, "HTTP/1.0 200 OK\r\n", "OK"},
      {http_reply::created, "HTTP/1.0 201 Created\r\n", "Created"},
      {http_reply::accepted, "HTTP/1.0 202 Accepted\r\n", "Accepted"},
      {http_reply::no_content, "HTTP/1.0 204 No Content\r\n", "No Content"},
      {http_reply::multiple_choices, "HTTP/1.0 300 Multiple Choices\r\n", "Multiple Choices"},
      {http_reply::moved_permanently, "HTTP/1.0 301 Moved Permanently\r\n", "Moved Permanently"},
      {http_reply::moved_temporarily, "HTTP/1.0 302 Moved Temporarily\r\n", "Moved Temporarily"},
      {http_reply::not_modified, "HTTP/1.0 304 Not Modified\r\n", "Not Modified"},
      {http_reply::bad_request, "HTTP/1.0 400 Bad Request\r\n", "Bad Request"},
      {http_reply::unauthorized, "HTTP/1.0 401 Unauthorized\r\n", "Unauthorized"},
      {http_reply::forbidden, "HTTP/1.0 403 Forbidden\r\n", "Forbidden"},
      {http_reply::not_found, "HTTP/1.0 404 Not Found\r\n", "Not Found"},
      {http_reply::internal_server_error, "HTTP/1.0 500 Internal Server Error\r\n", "Internal Server Error"},
      {http_reply::not_implemented, "HTTP/1.0 501 Not Implemented\r\n", "Not Implemented"},
      {http_reply::bad_gateway, "HTTP/1.0 502 Bad Gateway\r\n", "Bad Gateway"},
      {http_reply::service_unavailable, "HTTP/1.0 503 Service Unavailable\r\n", "Service Unavailable"},
  };
  for (const row& r : rows) {
    // Names the row in failure messages, since the checks below are the same for each of them.
    SCOPED_TRACE(r.line);
    boost::asio::const_buffer b = status_strings::to_buffer(r.status);
    EXPECT_EQ(std::string(static_cast<const char*>(b.data()), b.size()), r.line);
    // The enumerator's numeric value is the code itself, so bad_request gives "400" and the body
    // "<h1>400 Bad Request</h1>".
    const std::string code = std::to_string(static_cast<int>(r.status));
    // ok is the one row with no page: its content is empty and its Content-Length is "0".
    const std::string body = r.status == http_reply::ok
                                 ? std::string()
                                 : std::string("<html><head><title>") + r.reason + "</title></head><body><h1>" + code +
                                       " " + r.reason + "</h1></body></html>";
    http_reply rep = http_reply::stock_reply(r.status);
    EXPECT_EQ(rep.content, body);
    // Stops before headers are indexed that may not exist.
    ASSERT_EQ(rep.headers.size(), 2u);
    EXPECT_EQ(rep.headers[0].name, "Content-Length");
    EXPECT_EQ(rep.headers[0].value, std::to_string(body.size()));
    EXPECT_EQ(rep.headers[1].name, "Content-Type");
    EXPECT_EQ(rep.headers[1].value, "text/html");
  }
}

TEST(http_reply, status_outside_the_table_is_500) {
  const auto odd = static_cast<http_reply::status_type>(418);
  http_reply rep = http_reply::stock_reply(odd);
  // The reply keeps the odd code in its status field, yet first line and body both fall back to
  // 500, so the client never sees 418.
  EXPECT_EQ(rep.status, odd);
  const std::string body500 =
      "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";
  EXPECT_EQ(wire(rep), "HTTP/1.0 500 Internal Server Error\r\nContent-Length: " + std::to_string(body500.size()) +
                           "\r\nContent-Type: text/html\r\n\r\n" + body500);
}

TEST(http_reply, custom_first_lines) {
  // STARTJOB: the worker id stands where the code stands; status is not sent.
  http_reply startjob;
  // Differs from the first line on purpose: a 400 in the output would show that status had
  // overridden status_line.
  startjob.status = http_reply::bad_request;
  startjob.status_line = "HTTP/1.0 17 CreatedJob\r\n";
  startjob.headers = {{"Content-Length", "0"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(wire(startjob), "HTTP/1.0 17 CreatedJob\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n");

  // Binary bodies go out unchanged.
  http_reply result;
  result.status_line = "HTTP/1.0 200 OK\r\n";
  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would be empty. The CR LF at its end must not be taken for the end of a line.
  result.content = std::string("\0\x01\xff\r\n", 5);
  result.headers = {{"Content-Length", "5"}, {"Content-Type", "binary"}};
  EXPECT_EQ(wire(result), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: binary\r\n\r\n" + result.content);

  // No headers, no body: the first line and the blank line only.
  EXPECT_EQ(wire(http_reply()), "HTTP/1.0 200 OK\r\n\r\n");
}

TEST(http_reply, buffers_point_into_the_reply) {
  http_reply rep = http_reply::stock_reply(http_reply::bad_request);
  std::vector<boost::asio::const_buffer> buffers = rep.to_buffers();
  // The first line, then four buffers per header (name, separator, value, line end), then the
  // blank line and the content: 1 + 8 + 2 = 11. Hence name and value of the first header are at 1
  // and 3.
  ASSERT_EQ(buffers.size(), 1u + 2 * 4 + 2);
  // Compares addresses, not text: equal bytes in a copy would not do.
  EXPECT_EQ(buffers[1].data(), rep.headers[0].name.data());
  EXPECT_EQ(buffers[3].data(), rep.headers[0].value.data());
  EXPECT_EQ(buffers.back().data(), rep.content.data());
  EXPECT_EQ(buffers.back().size(), rep.content.size());
}

}  // namespace
