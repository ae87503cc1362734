// Requests over real connections with the real handler: GETRESULTs that wait
// without holding an I/O thread, connection deadlines on the test clock, a
// result that stays in the server until its reply has arrived, and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/nyx_mem.h"
#include "tests/service/loopback_server.h"
#include "tests/service/request_handler_fixture.h"

namespace nyx_test {
namespace {

using boost::posix_time::seconds;

const char* const self = "127.0.0.1";
const std::string ok_reply = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n";

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

std::string get_request(size_t w, int sb, int echo, int rep) {
  return "GETRESULT " + std::to_string(w) + " HTTP/1.0\r\ncSBSlice: " + std::to_string(sb) +
         "\r\ncEcho: " + std::to_string(echo) + "\r\ncRep: " + std::to_string(rep) + "\r\n\r\n";
}

std::string slice_reply(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: binary\r\n\r\n" +
         body;
}

std::string body_of(size_t bytes, int seed) {
  std::string b(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<char>((i * 31 + size_t(seed) * 7) & 0xff);
  return b;
}

std::string waiting_notice(int sb, int rep, int echo) {
  return "PERFORMANCE WARNING: GETRESULT/wkr1 waiting for acq of calc for SBslice " + std::to_string(sb) + " rep " +
         std::to_string(rep) + " echo " + std::to_string(echo) + "!";
}

size_t lines_containing(const std::string& text) { return log_capture::instance().count_containing(text); }

// A waiting client on a thread of its own: the whole answer once the server closes.
struct fetch {
  fetch(unsigned short port, const std::string& request)
      : thread([this, port, request] {
          loopback_client c(port);
          c.send(request);
          answer = c.read_to_end();
          done = true;
        }) {}
  ~fetch() {
    if (thread.joinable()) thread.join();
  }
  std::string answer;
  std::atomic<bool> done{false};
  std::thread thread;
};

// The real handler and job manager behind real connections.
struct loopback_system {
  loopback_system(int io_threads, std::chrono::seconds io_timeout) : net(handler, manager, io_threads, io_timeout) {}
  unsigned short port() const { return net.port(); }
  job_manager manager;
  request_handler handler;
  loopback_server net;
};

class served : public ::testing::Test {
 protected:
  void TearDown() override {
    nyx_clock::reset_for_tests();
    nyx_mem::set_limit(0);
  }
  // Opens the job (worker 1 for the first): nCols x nLines x nChannels
  // slices of 2 bands and 1 multiband slice unless given.
  static size_t open(loopback_system& s, header_list extra = {}) {
    header_list h = handler_test::job_headers();
    h.insert(h.end(), extra.begin(), extra.end());
    http_reply rep;
    s.handler.handle_request(make_request("STARTJOB", "job", h), rep, s.manager, self);
    return std::stoul(rep.status_line.substr(9));
  }
  // Plays the calculation thread: the slot's image filled, then finished.
  static void finish(loopback_system& s, size_t id, int sb, int echo, int rep, const std::string& data) {
    job_manager& m = s.manager;
    auto w = m.get_worker_info(id, true);
    if (m.get_status_MBUnwrapping(w, sb, echo, rep) < status_processing) {
      ASSERT_EQ(m.set_status_MBUnwrapping(w, sb, echo, rep, status_processing), status_processing);
    }
    auto buf = m.get_ptr_MBUnwrappedImg(w, sb, echo, rep);
    ASSERT_TRUE(buf);
    buf->allocate(data.size() / 8, 0, false);
    std::memcpy(buf->get(0), data.data(), data.size());
    ASSERT_EQ(m.set_status_MBUnwrapping(w, sb, echo, rep, status_finished), status_finished);
  }
  static bool released(loopback_system& s, size_t id, int sb, int echo, int rep) {
    auto buf = s.manager.get_ptr_MBUnwrappedImg(s.manager.get_worker_info(id, true), sb, echo, rep);
    boost::lock_guard<boost::mutex> g(s.manager.image_free_mutex);  // the lock the release takes
    return buf && buf->isEmpty(-1);
  }
  static int job_status(loopback_system& s, size_t id) { return s.manager.get_worker_info(id, true)->job->status; }
  // A job of 4 MiB slices: larger than what the sockets hold on their way.
  static header_list large_slices() { return {{"nCols", "256"}, {"nLines", "256"}, {"nChannels", "8"}}; }
  static constexpr size_t large = 256 * 256 * 8 * 8;
};

TEST_F(served, waiting_results_hold_no_io_thread) {
  loopback_system s(2, std::chrono::seconds(60));
  const size_t id = open(s);
  // Twelve requests wait on two I/O threads.
  std::vector<std::unique_ptr<fetch>> waits;
  for (int echo = 1; echo <= 2; ++echo)
    for (int sb = 1; sb <= 6; ++sb) waits.emplace_back(new fetch(s.port(), get_request(id, sb, echo, 1)));
  ASSERT_TRUE(wait_for([] { return lines_containing("waiting for acq of calc") == 12; }));

  // Everything else is still served meanwhile: the status page and an upload.
  {
    loopback_client c(s.port());
    c.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read_to_end().compare(0, 15, "HTTP/1.0 200 OK"), 0);
  }
  {
    loopback_client c(s.port());
    const std::string ref = body_of(handler_test::slice_bytes, 9);
    c.send("PUTSBRAW " + std::to_string(id) + " HTTP/1.0\r\ncSBSlice: 1\r\ncEcoLine: 2\r\nContent-Length: " +
           std::to_string(ref.size()) + "\r\n\r\n" + ref);
    EXPECT_EQ(c.read_to_end(), ok_reply);
  }
  for (const auto& f : waits) EXPECT_FALSE(f->done);

  // Each gets its own slice once it is finished, and the slice goes with it.
  for (int echo = 1; echo <= 2; ++echo)
    for (int sb = 1; sb <= 6; ++sb) finish(s, id, sb, echo, 1, body_of(handler_test::slice_bytes, sb + 10 * echo));
  size_t i = 0;
  for (int echo = 1; echo <= 2; ++echo)
    for (int sb = 1; sb <= 6; ++sb, ++i) {
      waits[i]->thread.join();
      EXPECT_EQ(waits[i]->answer, slice_reply(body_of(handler_test::slice_bytes, sb + 10 * echo))) << sb << "/" << echo;
      EXPECT_TRUE(wait_for([&] { return released(s, id, sb, echo, 1); })) << sb << "/" << echo;
    }
  EXPECT_EQ(job_status(s, id), 0);
  EXPECT_EQ(lines_containing("ERROR"), 0u) << log_capture::instance().dump();
}

TEST_F(served, silent_connections_are_closed_on_their_deadline) {
  loopback_system s(2, std::chrono::seconds(60));
  const size_t at_start = nyx_mem::reserved_bytes();
  // 128 x 128 x 4 samples: a multiband upload holds 1.5 MiB from its head on.
  const size_t id = open(s, {{"nCols", "128"}, {"nLines", "128"}, {"nChannels", "4"}});
  const size_t slice = 128 * 128 * 4 * 8;
  const std::string upload_head =
      "PUTMBRAW " + std::to_string(id) +
      " HTTP/1.0\r\ncMBSlice: 1\r\ncRep: 1\r\ncEcoLine: 2\r\nContent-Length: " + std::to_string(slice) + "\r\n\r\n";
  const std::string data = body_of(slice, 3);

  loopback_client idle(s.port());
  loopback_client half_head(s.port());
  half_head.send("PUTMBRAW 1 HTTP/1.0\r\ncMBSlice: 1\r\n");
  loopback_client half_body(s.port());
  half_body.send(upload_head + data.substr(0, slice / 2));
  fetch waiting(s.port(), get_request(id, 1, 1, 2));
  ASSERT_TRUE(wait_for([&] { return nyx_mem::reserved_bytes() == at_start + 3 * slice; }));
  ASSERT_TRUE(wait_for([&] { return lines_containing(waiting_notice(1, 2, 1)) == 1 && s.net.live.size() == 4; }));

  nyx_clock::advance_for_tests(seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.net.live.size(), 4u);
  nyx_clock::advance_for_tests(seconds(2));
  EXPECT_EQ(idle.read_to_end(), "");
  EXPECT_EQ(half_head.read_to_end(), "");
  EXPECT_EQ(half_body.read_to_end(), "");
  const std::vector<log_line> closed = log_capture::instance().of_category("connection::handle_timer()");
  std::vector<std::string> texts;
  for (const log_line& l : closed) texts.push_back(l.message);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "ERROR: connection from 127.0.0.1 closed: request body made no progress for 60 s (262144 of "
                       "524288 bytes)",
                       "ERROR: connection from 127.0.0.1 closed: request head not complete after 60 s",
                       "ERROR: connection from 127.0.0.1 closed: request head not complete after 60 s"}));
  EXPECT_EQ(lines_containing("connection failed"), 0u);
  // What the upload held is back; the job goes on.
  EXPECT_TRUE(wait_for([&] { return nyx_mem::reserved_bytes() == at_start; }));
  EXPECT_EQ(job_status(s, id), 0);

  // The waiting request is the server's wait, not the client's: it is still
  // there, and gets its slice.
  EXPECT_FALSE(waiting.done);
  finish(s, id, 1, 1, 2, body_of(slice, 4));
  waiting.thread.join();
  EXPECT_EQ(waiting.answer, slice_reply(body_of(slice, 4)));

  loopback_client again(s.port());
  again.send(upload_head + data);
  EXPECT_EQ(again.read_to_end(), ok_reply);
  EXPECT_EQ(job_status(s, id), 0);
}

// A reply that does not arrive (the client resets, or stops reading until
// the deadline) leaves its slice in the server: asked again, it comes whole;
// once it has arrived, it is gone.
TEST_F(served, result_stays_until_its_reply_has_arrived) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "silent");
    log_capture::instance().clear();
    loopback_system s(2, std::chrono::seconds(60));
    const size_t id = open(s, large_slices());
    const std::string data = body_of(large, 5);
    finish(s, id, 1, 1, 1, data);

    loopback_client broken(s.port(), 16384);
    broken.send(get_request(id, 1, 1, 1));
    EXPECT_EQ(broken.read(65536).size(), 65536u);
    if (reset) {
      broken.reset();
    } else {
      // However far the reply got meanwhile, a minute later it has made no
      // progress for a minute.
      const std::string line = "ERROR: connection from 127.0.0.1 closed: reply made no progress for 60 s (";
      for (int i = 0; i < 3 && lines_containing(line) == 0; ++i) {
        nyx_clock::advance_for_tests(seconds(61));
        wait_for([&] { return lines_containing(line) > 0; });
      }
      EXPECT_EQ(lines_containing(line), 1u) << log_capture::instance().dump();
      broken.read_to_end();
    }

    loopback_client retry(s.port());
    retry.send(get_request(id, 1, 1, 1));
    EXPECT_TRUE(retry.read_to_end() == slice_reply(data));
    retry.close();
    EXPECT_EQ(job_status(s, id), 0);
    EXPECT_TRUE(wait_for([&] { return released(s, id, 1, 1, 1); }));

    loopback_client late(s.port());
    late.send(get_request(id, 1, 1, 1));
    EXPECT_EQ(late.read_to_end().compare(0, 24, "HTTP/1.0 400 Bad Request"), 0);
    EXPECT_EQ(lines_containing("GETRESULT/wkr1 - unwrapped SBslice 1 rep 1 echo 1 not found (bTimedout = 0, bError = "
                               "0)!"),
              1u);
  }
}

// A second request for a slice whose reply is still being written waits for
// that delivery: it gets the slice only if the first reply did not arrive.
TEST_F(served, two_requests_for_one_slice_deliver_it_once) {
  for (const bool first_arrives : {true, false}) {
    SCOPED_TRACE(first_arrives ? "first arrives" : "first reset");
    log_capture::instance().clear();
    loopback_system s(2, std::chrono::seconds(60));
    const size_t id = open(s, large_slices());
    const std::string data = body_of(large, 6);
    finish(s, id, 1, 1, 1, data);

    loopback_client first(s.port());
    first.send(get_request(id, 1, 1, 1));  // not read yet: its reply is being written
    ASSERT_TRUE(wait_for([] { return lines_containing("-> sending 4194304 bytes") == 1; }));
    fetch second(s.port(), get_request(id, 1, 1, 1));
    ASSERT_TRUE(wait_for([] { return lines_containing(waiting_notice(1, 1, 1)) == 1; }));
    EXPECT_FALSE(second.done);

    if (first_arrives) {
      EXPECT_TRUE(first.read_to_end() == slice_reply(data));
      first.close();
      second.thread.join();
      EXPECT_EQ(second.answer.compare(0, 24, "HTTP/1.0 400 Bad Request"), 0);
      EXPECT_EQ(job_status(s, id), 1);  // a slice asked for twice
    } else {
      first.read(65536);
      first.reset();
      second.thread.join();
      EXPECT_TRUE(second.answer == slice_reply(data));
      EXPECT_EQ(job_status(s, id), 0);
    }
    EXPECT_EQ(lines_containing("-> sending 4194304 bytes"), first_arrives ? 1u : 2u);
    if (!first_arrives) {
      EXPECT_TRUE(wait_for([&] { return released(s, id, 1, 1, 1); }));
    }
  }
}

// A wall clock that steps an hour forward (daylight saving) is no time
// waited.
TEST_F(served, step_of_the_wall_clock_is_no_time_waited) {
  loopback_system s(2, std::chrono::seconds(60));
  const size_t id = open(s);
  fetch waiting(s.port(), get_request(id, 2, 1, 1));
  ASSERT_TRUE(wait_for([] { return lines_containing(waiting_notice(2, 1, 1)) == 1; }));
  nyx_clock::step_wall_clock_for_tests(boost::posix_time::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waiting.done);
  finish(s, id, 2, 1, 1, body_of(handler_test::slice_bytes, 2));
  waiting.thread.join();
  EXPECT_EQ(waiting.answer, slice_reply(body_of(handler_test::slice_bytes, 2)));
  EXPECT_EQ(lines_containing("timeout"), 0u);
}

TEST_F(served, stop_refuses_waiting_requests_at_once) {
  loopback_system s(2, std::chrono::seconds(60));
  const size_t id = open(s);
  std::vector<std::unique_ptr<fetch>> waits;
  for (int sb = 1; sb <= 5; ++sb) waits.emplace_back(new fetch(s.port(), get_request(id, sb, 1, 1)));
  loopback_client reading(s.port());
  reading.send("PUTMBRAW 1 HTTP/1.0\r\n");
  ASSERT_TRUE(wait_for([&] { return lines_containing("waiting for acq of calc") == 5 && s.net.live.size() == 6; }));

  s.net.live.stop_all();
  for (int sb = 1; sb <= 5; ++sb) {
    waits[size_t(sb - 1)]->thread.join();
    EXPECT_EQ(waits[size_t(sb - 1)]->answer.compare(0, 24, "HTTP/1.0 400 Bad Request"), 0);
    EXPECT_EQ(
        lines_containing("GETRESULT/wkr1 - server stopping: SBslice " + std::to_string(sb) + " rep 1 echo 1 not sent"),
        1u);
  }
  EXPECT_EQ(reading.read_to_end(), "");
  EXPECT_TRUE(wait_for([&] { return s.net.live.size() == 0; }));
  EXPECT_EQ(lines_containing("connection failed"), 0u);
  EXPECT_EQ(job_status(s, id), 0);
}

}  // namespace
}  // namespace nyx_test
