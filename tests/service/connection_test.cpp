/*
 * Drives the server over real loopback sockets and compares the exact bytes a client gets back.
 * Each test opens a connection through the fixture, writes a request, whole or in pieces, and
 * reads until the server ends the stream; the stub handler runs on the server's I/O threads and
 * records what reached it. Tests read those records and the captured log from their own thread, so
 * the records sit behind a mutex. Since a reply is built only after its request was recorded, a
 * test that has read the reply can rely on the record being there.
 */
#include "service/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include "service/request_handler.h"
#include "support/log_capture.h"
#include "tests/service/loopback_server.h"

namespace {

using boost::asio::ip::tcp;

// Answers with the request echoed in the body, or throws when told to.
class stub_handler : public request_handler {
 public:
  enum class mode { echo, throw_std, throw_c_string };

  // Heads of "/refuse" are refused at once; "/target" bodies go to a buffer
  // of the handler's.
  bool handle_head(const http_request& head, std::uint64_t length, http_reply& rep, job_manager&, const std::string&,
                   request_context& ctx) override {
    {
      // Two I/O threads may get here at once while a test reads the list. Recording comes before
      // the uri is looked at, so refused heads show up in heads() too.
      std::lock_guard<std::mutex> lock(m_);
      heads_.push_back(head.uri);
    }
    if (head.uri == "/refuse") {
      rep = http_reply::stock_reply(http_reply::bad_request);
      return false;
    }
    if (head.uri == "/target") {
      // The buffer is counted in float2 elements, and the division rounds down: 100000 bytes give
      // 12500 elements of 8 bytes, 64 bytes give 8. Test bodies for this uri therefore need a
      // length that is a multiple of 8.
      ctx.slice = boost::make_shared<nyx_data<float2>>("data");
      ctx.slice->allocate(length / sizeof(float2), 0, false);
    }
    return true;
  }

  void handle_request(const http_request& req, http_reply& rep, job_manager&, const std::string& remote_address,
                      request_context& ctx) override {
    if (req.uri == "/target") {
      std::lock_guard<std::mutex> lock(m_);
      // Copies the body out of the slice while the request context is at hand; the slice belongs
      // to that one request, the copy stays for the test to compare.
      target_body_.assign(ctx.body_target(), ctx.slice->nbytes(0));
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      // Recorded before the hold and the throws below, so calls() also counts requests that never
      // produce a normal reply.
      calls_.push_back(req);
      addresses_.push_back(remote_address);
    }
    if (req.uri == "/hold") {  // a long verb, like a GETRESULT waiting for its slice
      // By now m_ is free again, so other requests can still be recorded while this one waits. The
      // wait ends for good with release(): hold_ is not set again, and a later "/hold" would pass
      // straight through.
      std::unique_lock<std::mutex> lock(hold_m_);
      held_ = true;
      hold_cv_.notify_all();
      hold_cv_.wait(lock, [this] { return !hold_; });
    }
    if (behaviour == mode::throw_std) throw std::runtime_error("handler failed");
    // A const char* is no std::exception, so a catch clause for that type alone would miss it. The
    // text has to turn up in the log all the same.
    if (behaviour == mode::throw_c_string) throw "cuda";
    rep.status_line = "HTTP/1.0 200 OK\r\n";
    // The size is that of req.content only: a body of 100000 bytes sent to "4" gives "PUTMBRAW 4
    // 100000", while a body that went to the slice counts as 0.
    rep.content = req.method + " " + req.uri + " " + std::to_string(req.content.size());
    rep.headers = {{"Content-Length", std::to_string(rep.content.size())}, {"Content-Type", "text/plain"}};
  }

  std::vector<http_request> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  std::vector<std::string> addresses() {
    std::lock_guard<std::mutex> lock(m_);
    return addresses_;
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(m_);
    return heads_;
  }
  std::string target_body() {
    std::lock_guard<std::mutex> lock(m_);
    return target_body_;
  }

  // Atomic because the test thread changes it between requests while I/O threads read it.
  std::atomic<mode> behaviour{mode::echo};

  void wait_until_held() {
    std::unique_lock<std::mutex> lock(hold_m_);
    // The predicate covers a request that got to its hold before this call; waiting for the
    // notification alone could then last forever.
    hold_cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(hold_m_);
    hold_ = false;
    hold_cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::vector<http_request> calls_;
  std::vector<std::string> addresses_;
  std::vector<std::string> heads_;
  std::string target_body_;
  std::mutex hold_m_;
  std::condition_variable hold_cv_;
  bool hold_ = true, held_ = false;
};

// Connections to the stub on a free loopback port, run by two I/O threads.
class connection_test : public ::testing::Test {
 protected:
  // The connection only hands the job manager on; the stub never touches it.
  static job_manager& manager() {
    alignas(64) static char storage[64];
    return *reinterpret_cast<job_manager*>(storage);
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server_.port()));
    // Turns Nagle's algorithm off, so that small writes leave at once and are not gathered into
    // one segment, which would defeat the tests that send in pieces.
    s.set_option(tcp::no_delay(true));
    return s;
  }

  // Everything the server sends until it shuts the connection down.
  static std::string read_to_end(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
    // Only an orderly end of the stream counts. A reset fails the test here, though the bytes
    // received so far are still returned for the caller's own comparison.
    EXPECT_EQ(ec, boost::asio::error::eof);
    return out;
  }

  // The sending side stays open after the write, so the server has to find the end of the request
  // by itself. There is no timeout: a server that never answers hangs the test.
  std::string exchange(const std::string& request) {
    tcp::socket s = connect();
    boost::asio::write(s, boost::asio::buffer(request));
    return read_to_end(s);
  }

  std::string exchange_byte_by_byte(const std::string& request) {
    tcp::socket s = connect();
    for (char ch : request) {
      boost::asio::write(s, boost::asio::buffer(&ch, 1));
      // The pause gives the server time to take each byte in a read of its own; without it several
      // bytes could pile up in the socket and be read together.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return read_to_end(s);
  }

  // Spells out the headers in the order the stub sets them, as the comparison covers the whole
  // reply byte for byte.
  static std::string echo_reply(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
  }

  stub_handler handler_;
  // Has to stand after handler_, which it is built with: members are built in this order and
  // destroyed in reverse, so the handler outlives the server that calls it.
  nyx_test::loopback_server server_{handler_, manager(), 2};
  boost::asio::io_context client_io_;
};

const std::string stock_400 =
    "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
// Has to stay above stock_500, whose initializer reads it; globals of one file are initialized
// from top to bottom.
const std::string body_500 =
    "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";
const std::string stock_500 =
    "HTTP/1.0 500 Internal Server Error\r\nContent-Length: " + std::to_string(body_500.size()) +
    "\r\nContent-Type: text/html\r\n\r\n" + body_500;

TEST_F(connection_test, one_read_and_one_byte_per_read_give_the_same_reply) {
  const std::string request = "STARTJOB job-1 HTTP/1.0\r\nnBands: 3\r\nnEchoes: 1\r\n\r\n";
  EXPECT_EQ(exchange(request), echo_reply("STARTJOB job-1 0"));
  EXPECT_EQ(exchange_byte_by_byte(request), echo_reply("STARTJOB job-1 0"));

  std::vector<http_request> calls = handler_.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const http_request& r : calls) {
    EXPECT_EQ(r.method, "STARTJOB");
    EXPECT_EQ(r.uri, "job-1");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[1].name, "nEchoes");
    EXPECT_EQ(r.headers[1].value, "1");
  }
  // One entry for each of the two exchanges, holding the bare address without the client's port.
  EXPECT_EQ(handler_.addresses(), std::vector<std::string>(2, "127.0.0.1"));
}

TEST_F(connection_test, body_larger_than_the_receive_buffer) {
  std::string body(100000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so zeros, CR
  // and LF occur in the body (index 1 already gives 10, an LF). Lost or shifted pieces would show
  // as a mismatch.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
  const std::string request =
      "PUTMBRAW 4 HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(exchange(request), echo_reply("PUTMBRAW 4 100000"));
  std::vector<http_request> calls = handler_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure doesn't print 100000 binary bytes.
  EXPECT_TRUE(std::string(calls[0].content.begin(), calls[0].content.end()) == body);
}

TEST_F(connection_test, client_closing_early_gets_no_reply) {
  tcp::socket s = connect();
  boost::asio::write(s, boost::asio::buffer(std::string("PUTSBRAW 1 HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc")));
  // Ends the stream after 3 of the 10 announced bytes, but leaves the receiving side open so that
  // an unwanted reply would still be seen.
  s.shutdown(tcp::socket::shutdown_send);
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply, "");

  nyx_test::log_capture& log = nyx_test::log_capture::instance();
  // The log line is written on a server thread and may come later than the end of the stream here,
  // so wait for it for up to about a second (500 times 2 ms).
  for (int i = 0; i < 500 && log.count("ERROR: connection failed!") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.close();
  EXPECT_EQ(log.count("ERROR: connection failed!"), 1u) << log.dump();
  std::vector<nyx_test::log_line> lines = log.of_category("connection::handle_read()");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, log4cpp::Priority::ERROR);
  EXPECT_TRUE(handler_.calls().empty());
}

TEST_F(connection_test, malformed_request_gets_400_without_the_handler) {
  EXPECT_EQ(exchange("GET / HTTP/1.0\n\n"), stock_400);
  // 17179869185 is 16 GiB plus one byte, just past the largest length the parser takes. With 16
  // GiB exactly the head would go on to handle_head().
  EXPECT_EQ(exchange("PUTSBRAW 1 HTTP/1.0\r\nContent-Length: 17179869185\r\n\r\n"), stock_400);
  EXPECT_TRUE(handler_.calls().empty());
  EXPECT_EQ(nyx_test::log_capture::instance().count("ERROR: connection failed!"), 0u);
}

TEST_F(connection_test, head_refused_before_its_body_is_read) {
  // Announces 16 GiB and sends none of it: the refusal comes at once.
  EXPECT_EQ(exchange("PUTMBRAW /refuse HTTP/1.0\r\nContent-Length: 17179869184\r\n\r\n"), stock_400);
  // A client that sends its body before reading still gets the refusal.
  const std::string body(1 << 20, 'x');
  // exchange() throws if its write fails and expects a clean end of the stream, so a connection
  // reset while the 1 MiB is still under way would fail the test.
  EXPECT_EQ(exchange("PUTSBRAW /refuse HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
            stock_400);
  EXPECT_TRUE(handler_.calls().empty());
  EXPECT_EQ(handler_.heads(), (std::vector<std::string>{"/refuse", "/refuse"}));
  EXPECT_EQ(nyx_test::log_capture::instance().count("ERROR: connection failed!"), 0u);
}

TEST_F(connection_test, body_goes_straight_to_the_place_the_head_gave_it) {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + 1);
  const std::string head = "PUTSBRAW /target HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The head and the start of the body in one piece, the rest after it.
  tcp::socket s = connect();
  boost::asio::write(s, boost::asio::buffer(head + body.substr(0, 3000)));
  // Gives the server time to read the first piece alone, so that the 3000 body bytes that came
  // with the head and those read later take separate ways into the slice.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  boost::asio::write(s, boost::asio::buffer(body.substr(3000)));
  EXPECT_EQ(read_to_end(s), echo_reply("PUTSBRAW /target 0"));  // nothing went to the request
  EXPECT_TRUE(handler_.target_body() == body);

  const std::string small(64, 'q');
  // Here no body byte arrives together with the head, the opposite of the case above.
  EXPECT_EQ(exchange_byte_by_byte("PUTSBRAW /target HTTP/1.0\r\nContent-Length: 64\r\n\r\n" + small),
            echo_reply("PUTSBRAW /target 0"));
  EXPECT_EQ(handler_.target_body(), small);
}

TEST_F(connection_test, bytes_after_the_request_are_ignored) {
  // Both requests arrive in one piece; only the first is served, then the
  // server shuts the socket down (the client sees the end of the stream).
  EXPECT_EQ(exchange("PUTSBRAW 1 HTTP/1.0\r\nContent-Length: 2\r\n\r\nxyENDJOB 1 HTTP/1.0\r\n\r\n"),
            echo_reply("PUTSBRAW 1 2"));
  std::vector<http_request> calls = handler_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::string(calls[0].content.begin(), calls[0].content.end()), "xy");
}

TEST_F(connection_test, throwing_handler_gets_500_and_the_server_goes_on) {
  // Safe to change between exchanges: each one returns only after the server has ended that
  // connection, so no request is inside the handler.
  handler_.behaviour = stub_handler::mode::throw_std;
  EXPECT_EQ(exchange("GETRESULT 1 HTTP/1.0\r\n\r\n"), stock_500);
  handler_.behaviour = stub_handler::mode::throw_c_string;
  EXPECT_EQ(exchange("GETRESULT 1 HTTP/1.0\r\n\r\n"), stock_500);
  handler_.behaviour = stub_handler::mode::echo;
  EXPECT_EQ(exchange("ENDJOB 1 HTTP/1.0\r\n\r\n"), echo_reply("ENDJOB 1 0"));
  EXPECT_EQ(handler_.calls().size(), 3u);
  nyx_test::log_capture& log = nyx_test::log_capture::instance();
  EXPECT_EQ(log.count("ERROR: request failed with an exception: handler failed"), 1u) << log.dump();
  EXPECT_EQ(log.count("ERROR: request failed with an exception: cuda"), 1u) << log.dump();
}

TEST_F(connection_test, idle_client_holds_no_thread) {
  // Two idle clients and two I/O threads: a third client is still served.
  tcp::socket idle1 = connect();
  tcp::socket idle2 = connect();
  boost::asio::write(idle2, boost::asio::buffer(std::string("GET")));
  // If a waiting connection occupied a thread, both threads would be taken, one by a client that
  // sent nothing and one by half a request line, and this call would not return.
  EXPECT_EQ(exchange("GET /status HTTP/1.0\r\n\r\n"), echo_reply("GET /status 0"));
}

}  // namespace

TEST_F(connection_test, a_long_request_holds_up_no_other_connection) {
  // One request is held in its handler; hundreds of others on new
  // connections must still be served (their strands are their own).
  std::thread held([this] { exchange("GET /hold HTTP/1.0\r\n\r\n"); });
  handler_.wait_until_held();
  auto others = std::async(std::launch::async, [this] {
    // One connection could miss a clash by luck: if strands shared a limited set of locks, only
    // some of them would land on the one the held request occupies. Hence many, one after the
    // other.
    for (int i = 0; i < 600; ++i)
      if (exchange("GET /x HTTP/1.0\r\n\r\n").find("200 OK") == std::string::npos) return false;
    return true;
  });
  const bool served = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Release and join come before the ASSERT, which leaves the function when it fails. A thread
  // still joinable would then terminate the program, and the future's destructor would wait for a
  // loop that might be stuck behind the held request.
  handler_.release();
  held.join();
  ASSERT_TRUE(served) << "a connection waited for an unrelated long request";
  EXPECT_TRUE(others.get());
}
