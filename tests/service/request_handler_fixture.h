// A job manager and a request handler driven by requests built in the test,
// with the handler's log lines and the queued events at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/nyx_clock.h"
#include "jobs/job_manager.h"
#include "service/request_handler.h"
#include "support/log_capture.h"
#include "support/test_job.h"

namespace nyx_test {

inline http_request make_request(const std::string& method, const std::string& uri, const header_list& headers,
                                 std::vector<char> body = {}) {
  http_request req;
  req.method = method;
  req.uri = uri;
  req.http_version_major = 1;
  req.http_version_minor = 0;
  for (const auto& h : headers) req.headers.push_back(http_header{h.first, h.second});
  req.content = std::move(body);
  return req;
}

class handler_test : public ::testing::Test {
 public:
  static constexpr const char* client = "10.1.2.3";
  static constexpr const char* stranger = "10.9.9.9";
  // The standard job: 2 bands, 3 multiband slices (6 single-band slices),
  // 2 echoes, 16 x 16 x 1 samples: a slice body is 2048 bytes.
  static constexpr int nBands = 2, nMBSlices = 3, nEchoes = 2, nCols = 16, nLines = 16, nChannels = 1;
  static constexpr size_t slice_elems = nCols * nLines * nChannels;
  static constexpr size_t slice_bytes = slice_elems * 8;

  // The standard job's headers, then extra (the last readable value of a key wins).
  static header_list job_headers(const header_list& extra = {}) {
    header_list h = test_job::sized(nBands, nMBSlices, nEchoes, nCols, nLines, nChannels).startjob_headers();
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

 protected:
  void TearDown() override { nyx_clock::reset_for_tests(); }

  http_reply run(const http_request& req, const std::string& from = client) {
    http_reply rep;
    handler.handle_request(req, rep, manager, from);
    return rep;
  }
  http_reply run(const std::string& method, const std::string& uri, const header_list& headers,
                 std::vector<char> body = {}, const std::string& from = client) {
    return run(make_request(method, uri, headers, std::move(body)), from);
  }

  // Opens (or joins) a job through STARTJOB; answers the worker id.
  size_t start_job(const std::string& id = "job-A", const header_list& extra = {}, const std::string& from = client) {
    const http_reply rep = run("STARTJOB", id, job_headers(extra), {}, from);
    const std::string line = rep.status_line;  // "HTTP/1.0 <id> CreatedJob\r\n"
    return std::stoul(line.substr(9));
  }
  job_manager::worker_ptr worker(size_t id) { return manager.get_worker_info(id, true); }
  int job_status_of(size_t id) { return worker(id)->job->status; }

  static std::vector<char> body(size_t bytes, int seed = 1) {
    std::vector<char> b(bytes);
    for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    return b;
  }

  std::vector<calculation_event> drain_events() {
    std::vector<calculation_event> out;
    while (!manager.event_queue.empty()) out.push_back(manager.event_queue.pop(false, 0));
    return out;
  }

  // Lines of the handler's category at a priority.
  static std::vector<std::string> handler_lines(log4cpp::Priority::Value p) {
    std::vector<std::string> out;
    for (const auto& l : log_capture::instance().of_category("request_handler::handle_request()"))
      if (l.priority == p) out.push_back(l.message);
    return out;
  }
  static std::vector<std::string> errors() { return handler_lines(log4cpp::Priority::ERROR); }

  static bool is_stock(const http_reply& rep, http_reply::status_type status) {
    const http_reply stock = http_reply::stock_reply(status);
    if (rep.status != status || !rep.status_line.empty() || rep.content != stock.content) return false;
    if (rep.headers.size() != stock.headers.size()) return false;
    for (size_t i = 0; i < rep.headers.size(); ++i)
      if (rep.headers[i].name != stock.headers[i].name || rep.headers[i].value != stock.headers[i].value) return false;
    return true;
  }
  // One refusal: exactly one ERROR line (the given one) and the stock 400.
  static void expect_refused(const http_reply& rep, const std::string& line) {
    EXPECT_TRUE(is_stock(rep, http_reply::bad_request));
    EXPECT_EQ(errors(), std::vector<std::string>{line}) << log_capture::instance().dump();
  }

  job_manager manager;
  request_handler handler;
};

// A job manager and handler of a case's own, with the standard job opened
// by the client as job "j" (worker 1).
struct own_server {
  own_server() {
    http_reply rep;
    handler.handle_request(make_request("STARTJOB", "j", job_headers()), rep, manager, client);
    EXPECT_EQ(rep.status_line, "HTTP/1.0 1 CreatedJob\r\n");
  }
  http_reply run(const http_request& req, const std::string& from = client) {
    http_reply rep;
    handler.handle_request(req, rep, manager, from);
    return rep;
  }
  job_manager::worker_ptr worker(size_t id = 1) { return manager.get_worker_info(id, true); }

  static constexpr const char* client = handler_test::client;
  static header_list job_headers() { return handler_test::job_headers(); }
  job_manager manager;
  request_handler handler;
};

}  // namespace nyx_test
