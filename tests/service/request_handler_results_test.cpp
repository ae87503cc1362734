// GETRESULT (the poll, acknowledgement, time-out, sending once) and ENDJOB.
// The test plays the calculation thread: it fills an image slot and moves it
// to 4 and 5 through the job manager. Long waits run on the test clock.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/test_devices.h"
#include "tests/service/request_handler_fixture.h"

namespace nyx_test {
namespace {

using boost::posix_time::seconds;

class results : public handler_test {
 protected:
  // Moves an image slot to processing, fills it at place (0 host, k device
  // k-1), then to finished.
  static void finish(job_manager& m, const job_manager::worker_ptr& w, int s, int echo, int rep,
                     const std::vector<char>& data, int place = 0) {
    if (m.get_status_MBUnwrapping(w, s, echo, rep) < status_processing) {
      ASSERT_EQ(m.set_status_MBUnwrapping(w, s, echo, rep, status_processing), status_processing);
    }
    auto buf = m.get_ptr_MBUnwrappedImg(w, s, echo, rep);
    ASSERT_TRUE(buf);
    buf->allocate(slice_elems, place, false);
    if (place == 0) {
      std::memcpy(buf->get(0), data.data(), data.size());
    } else {
      ASSERT_EQ(cudaMemcpy(buf->get(place), data.data(), data.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ASSERT_EQ(m.set_status_MBUnwrapping(w, s, echo, rep, status_finished), status_finished);
  }
  void finish(const job_manager::worker_ptr& w, int s, int echo, int rep, const std::vector<char>& data,
              int place = 0) {
    finish(manager, w, s, echo, rep, data, place);
  }
  static header_list slice(int s, int echo, int rep) {
    return {{"cSBSlice", std::to_string(s)}, {"cEcho", std::to_string(echo)}, {"cRep", std::to_string(rep)}};
  }
  // GETRESULT on its own thread, as an I/O thread runs it.
  struct pending {
    std::thread thread;
    http_reply reply;
    std::atomic<bool> done{false};
    ~pending() {
      if (thread.joinable()) thread.join();
    }
  };
  void start_get(pending& p, size_t id, const header_list& h) {
    p.thread = std::thread([this, &p, id, h] {
      p.reply = run("GETRESULT", std::to_string(id), h);
      p.done = true;
    });
  }
  static bool wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  static std::string notice(int s, int rep, int echo) {
    return "PERFORMANCE WARNING: GETRESULT/wkr1 waiting for acq of calc for SBslice " + std::to_string(s) + " rep " +
           std::to_string(rep) + " echo " + std::to_string(echo) + "!";
  }
  static bool is_slice_reply(const http_reply& rep, const std::vector<char>& data) {
    return rep.status == http_reply::ok && rep.status_line == "HTTP/1.0 200 OK\r\n" && rep.headers.size() == 2 &&
           rep.headers[0].name == "Content-Length" && rep.headers[0].value == std::to_string(slice_bytes) &&
           rep.headers[1].name == "Content-Type" && rep.headers[1].value == "binary" &&
           rep.content == std::string(data.begin(), data.end());
  }
};

TEST_F(results, finished_slice_goes_out_once) {
  const size_t id = start_job();
  auto w = worker(id);
  const std::vector<char> data = body(slice_bytes, 3);
  finish(w, 2, 2, 9, data);
  nyx_clock::advance_for_tests(seconds(2));  // the client comes 2 s late
  log_capture::instance().clear();

  const http_reply rep = run("GETRESULT", "1", slice(2, 2, 9));
  EXPECT_TRUE(is_slice_reply(rep, data));
  EXPECT_TRUE(errors().empty()) << log_capture::instance().dump();
  EXPECT_EQ(handler_lines(log4cpp::Priority::INFO),
            std::vector<std::string>{
                "GETRESULT requested by worker 1 for unwrapped SBslice 2 rep 9 echo 2 -> sending 2048 bytes"});
  const auto warn = handler_lines(log4cpp::Priority::WARN);
  ASSERT_EQ(warn.size(), 1u);
  const std::string lead =
      "PERFORMANCE WARNING: GETRESULT/wkr1 for unwrapped SBslice   2 rep    9 echo  2 -- we waited for Vantor ";
  ASSERT_EQ(warn[0].substr(0, lead.size()), lead);
  const double waited = std::stod(warn[0].substr(lead.size()));
  EXPECT_GE(waited, 2000.0);
  EXPECT_LT(waited, 2000.0 + 60000.0);
  EXPECT_EQ(warn[0].substr(warn[0].size() - 5), " msec");
  EXPECT_EQ(log_capture::instance().count("copying unwrapped data to host before send"), 1u);

  // The slot stays finished without data: a second request fails the job.
  EXPECT_EQ(manager.get_status_MBUnwrapping(w, 2, 2, 9), status_finished);
  EXPECT_TRUE(manager.get_ptr_MBUnwrappedImg(w, 2, 2, 9)->isEmpty(-1));
  log_capture::instance().clear();
  expect_refused(run("GETRESULT", "1", slice(2, 2, 9)),
                 "GETRESULT/wkr1 - unwrapped SBslice 2 rep 9 echo 2 not found (bTimedout = 0, bError = 0)!");
  EXPECT_EQ(job_status_of(id), 1);
}

TEST_F(results, two_requests_for_one_slice_at_once_send_it_once) {
  const std::vector<char> data = body(slice_bytes, 5);
  for (int r = 1; r <= 30; ++r) {
    // A job each round: the request that finds the slice gone fails its job.
    const size_t id = start_job("job-" + std::to_string(r));
    auto w = worker(id);
    finish(w, 1, 1, 1, data);
    pending a, b;
    start_get(a, id, slice(1, 1, 1));
    start_get(b, id, slice(1, 1, 1));
    a.thread.join();
    b.thread.join();
    ASSERT_EQ(is_slice_reply(a.reply, data) + is_slice_reply(b.reply, data), 1) << "round " << r;
  }
}

TEST_F(results, client_wait_notice_only_for_band_zero) {
  const size_t id = start_job();
  auto w = worker(id);
  const std::vector<char> data = body(slice_bytes);
  finish(w, 4, 1, 1, data);  // SB slice 4 is band 1 of MB slice 1
  nyx_clock::advance_for_tests(seconds(2));
  EXPECT_TRUE(is_slice_reply(run("GETRESULT", "1", slice(4, 1, 1)), data));
  EXPECT_TRUE(handler_lines(log4cpp::Priority::WARN).empty());
}

TEST_F(results, waits_for_the_calculation_with_one_notice) {
  const size_t id = start_job();
  auto w = worker(id);
  ASSERT_EQ(manager.set_status_MBUnwrapping(w, 3, 1, 2, status_data_ready), status_data_ready);
  log_capture::instance().clear();
  pending p;
  start_get(p, id, slice(3, 1, 2));
  ASSERT_TRUE(wait_for([&] { return log_capture::instance().count(notice(3, 2, 1)) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // several more polls
  EXPECT_FALSE(p.done);
  const std::vector<char> data = body(slice_bytes, 5);
  finish(w, 3, 1, 2, data);
  p.thread.join();
  EXPECT_TRUE(is_slice_reply(p.reply, data));
  EXPECT_EQ(log_capture::instance().count(notice(3, 2, 1)), 1u);
  EXPECT_TRUE(handler_lines(log4cpp::Priority::WARN).empty());  // finished after the request came
  EXPECT_TRUE(errors().empty());
}

TEST_F(results, acknowledgement_and_time_out_after_121_seconds) {
  struct row {
    bool send_acks;
    job_status held;  // the slot's status while the request polls
    bool acknowledged;
  } rows[] = {
      {true, status_processing, true},
      {false, status_processing, false},
      {true, status_data_ready, false},
      {true, status_empty, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.send_acks ? "SendACKs, " : "no SendACKs, ") + "status " + std::to_string(r.held));
    job_manager m;
    request_handler h;
    http_reply start;
    h.handle_request(make_request("STARTJOB", "j", job_headers({{"SendACKs", r.send_acks ? "1" : "0"}})), start, m,
                     client);
    ASSERT_EQ(start.status_line, "HTTP/1.0 1 CreatedJob\r\n");
    auto w = m.get_worker_info(1, true);
    if (r.held >= status_data_ready) m.set_status_MBUnwrapping(w, 1, 1, 1, status_data_ready);
    if (r.held == status_processing) m.set_status_MBUnwrapping(w, 1, 1, 1, status_processing);
    log_capture::instance().clear();

    http_reply rep;
    std::thread t([&] { h.handle_request(make_request("GETRESULT", "1", slice(1, 1, 1)), rep, m, client); });
    ASSERT_TRUE(wait_for([&] { return log_capture::instance().count(notice(1, 1, 1)) > 0; }));
    nyx_clock::advance_for_tests(seconds(121));
    t.join();
    nyx_clock::reset_for_tests();

    if (r.acknowledged) {
      EXPECT_TRUE(is_stock(rep, http_reply::accepted));
      EXPECT_TRUE(errors().empty()) << log_capture::instance().dump();
      EXPECT_EQ(log_capture::instance().count(
                    "GETRESULT/wkr1 - unwrapping of SBslice 1 rep 1 echo 1 takes long, sending ACK to client"),
                1u);
      EXPECT_EQ(w->job->status, 0);
      EXPECT_EQ(m.get_status_MBUnwrapping(w, 1, 1, 1), status_processing);
    } else {
      EXPECT_TRUE(is_stock(rep, http_reply::bad_request));
      EXPECT_EQ(errors(),
                (std::vector<std::string>{
                    "GETRESULT/wkr1 - timeout waiting for unwrapping of SBslice 1 rep 1 echo 1!",
                    "GETRESULT/wkr1 - unwrapped SBslice 1 rep 1 echo 1 not found (bTimedout = 1, bError = 0)!"}));
      EXPECT_EQ(w->job->status, 1);
    }
  }
}

TEST_F(results, limit_is_more_than_120_whole_seconds_from_each_request) {
  const size_t id = start_job("j", {{"SendACKs", "1"}});
  auto w = worker(id);
  manager.set_status_MBUnwrapping(w, 1, 1, 1, status_data_ready);
  manager.set_status_MBUnwrapping(w, 1, 1, 1, status_processing);
  {
    pending p;
    start_get(p, id, slice(1, 1, 1));
    ASSERT_TRUE(wait_for([&] { return log_capture::instance().count(notice(1, 1, 1)) > 0; }));
    nyx_clock::advance_for_tests(seconds(120));  // 120.0x s: not yet
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(p.done);
    nyx_clock::advance_for_tests(seconds(1));
    p.thread.join();
    EXPECT_TRUE(is_stock(p.reply, http_reply::accepted));
  }
  // The client asks again: a new wait from this request's own start.
  log_capture::instance().clear();
  pending p;
  start_get(p, id, slice(1, 1, 1));
  ASSERT_TRUE(wait_for([&] { return log_capture::instance().count(notice(1, 1, 1)) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(p.done);
  const std::vector<char> data = body(slice_bytes);
  finish(w, 1, 1, 1, data);
  p.thread.join();
  EXPECT_TRUE(is_slice_reply(p.reply, data));
  EXPECT_EQ(job_status_of(id), 0);
}

TEST_F(results, job_failed_while_polling_ends_the_wait) {
  const size_t id = start_job();
  auto w = worker(id);
  manager.set_status_MBUnwrapping(w, 2, 1, 1, status_data_ready);
  log_capture::instance().clear();
  pending p;
  start_get(p, id, slice(2, 1, 1));
  ASSERT_TRUE(wait_for([&] { return log_capture::instance().count(notice(2, 1, 1)) > 0; }));
  manager.set_error(w, 1);
  p.thread.join();
  expect_refused(p.reply, "GETRESULT/wkr1 - unwrapped SBslice 2 rep 1 echo 1 not found (bTimedout = 0, bError = 1)!");
}

TEST_F(results, getresult_refusals) {
  struct row {
    const char* name;
    std::string target;
    header_list headers;
    std::string line;
    bool job_failed;
  };
  const std::vector<row> rows = {
      {"no cRep", "1", {{"cSBSlice", "1"}}, "GETRESULT malformed request: id 1; cSBSlice 1; cEcho 1; cRep -1", false},
      {"cRep 0", "1", slice(1, 1, 0), "GETRESULT malformed request: id 1; cSBSlice 1; cEcho 1; cRep 0", false},
      {"cSBSlice 0", "1", slice(0, 1, 1), "GETRESULT malformed request: id 1; cSBSlice 0; cEcho 1; cRep 1", false},
      {"cEcho 0", "1", slice(1, 0, 1), "GETRESULT malformed request: id 1; cSBSlice 1; cEcho 0; cRep 1", false},
      {"target not a number", "w1", slice(1, 1, 1), "GETRESULT malformed request: id -1; cSBSlice 1; cEcho 1; cRep 1",
       false},
      {"unknown worker", "2", slice(1, 1, 1), "GETRESULT could not get pointer to worker_info struct for worker #2",
       false},
      {"another host", "1", slice(1, 1, 1),
       "GETRESULT worker #1 belongs to host 10.1.2.3; request from 10.9.9.9 refused", false},
      {"cRep 4097", "1", slice(1, 1, 4097),
       "GETRESULT/wkr1 - unwrapped SBslice 1 rep 4097 echo 1 not found (bTimedout = 0, bError = 1)!", true},
      {"slice beyond the job", "1", slice(7, 1, 1),
       "GETRESULT/wkr1 - unwrapped SBslice 7 rep 1 echo 1 not found (bTimedout = 0, bError = 1)!", true},
      {"echo beyond the job", "1", slice(1, 3, 1),
       "GETRESULT/wkr1 - unwrapped SBslice 1 rep 1 echo 3 not found (bTimedout = 0, bError = 1)!", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    own_server fresh;
    job_manager& m = fresh.manager;
    auto w = fresh.worker();
    finish(m, w, 1, 1, 1, body(slice_bytes));
    log_capture::instance().clear();
    expect_refused(fresh.run(make_request("GETRESULT", r.target, r.headers),
                             r.name == std::string("another host") ? stranger : client),
                   r.line);
    EXPECT_EQ(log_capture::instance().count_containing("waiting for acq"), 0u);
    EXPECT_EQ(w->job->status, r.job_failed ? 1 : 0);
    // A refusal that leaves the job alone leaves its finished slice as well.
    if (!r.job_failed) {
      EXPECT_FALSE(m.get_ptr_MBUnwrappedImg(w, 1, 1, 1)->isEmpty(-1));
    }
  }
}

TEST_F(results, a_failed_job_answers_not_found_at_once) {
  const size_t id = start_job();
  auto w = worker(id);
  finish(w, 1, 1, 1, body(slice_bytes));
  manager.set_error(w, 1);
  log_capture::instance().clear();
  expect_refused(run("GETRESULT", "1", slice(1, 1, 1)),
                 "GETRESULT/wkr1 - unwrapped SBslice 1 rep 1 echo 1 not found (bTimedout = 0, bError = 1)!");
  EXPECT_EQ(log_capture::instance().count_containing("waiting for acq"), 0u);
}

TEST_F(results, slice_left_on_a_device_is_sent_from_there) {
  NYX_NEED_GPUS(1);
  nyx_test::use_gpus(1);
  const size_t id = start_job();
  auto w = worker(id);
  const std::vector<char> data = body(slice_bytes, 9);
  finish(w, 1, 1, 1, data, 1);
  finish(w, 2, 1, 1, data, 1);
  EXPECT_TRUE(is_slice_reply(run("GETRESULT", "1", slice(1, 1, 1)), data));
  EXPECT_TRUE(manager.get_ptr_MBUnwrappedImg(w, 1, 1, 1)->isEmpty(-1));

  // A copy that fails is a refusal that fails the job, not an escaping throw.
  if (nyx_test::simulated_gpus) {  // fault injection
    nyx_sim::inject_fault(nyx_sim::call::memcpy, cudaErrorUnknown);
    log_capture::instance().clear();
    expect_refused(run("GETRESULT", "1", slice(2, 1, 1)),
                   "GETRESULT/wkr1 - unwrapped SBslice 2 rep 1 echo 1 could not be copied for sending (cuda)!");
    EXPECT_EQ(job_status_of(id), 1);
  }
  manager.free_MBUnwrappedImg(w, 2, 1, 1);
  nyx_test::release_gpus();
}

// ---- ENDJOB ------------------------------------------------------------------

using endjob = handler_test;

TEST_F(endjob, last_worker_closes_the_job) {
  ASSERT_EQ(start_job("job-A"), 1u);
  ASSERT_EQ(start_job("job-A"), 2u);
  auto job = worker(1)->job;
  log_capture::instance().clear();
  EXPECT_TRUE(is_stock(run("ENDJOB", "1", {{"JobID", "job-A"}}), http_reply::ok));
  EXPECT_EQ(handler_lines(log4cpp::Priority::NOTICE),
            std::vector<std::string>{"ENDJOB requested by worker 1 for job job-A"});
  EXPECT_EQ(job->job_id, "job-A");
  EXPECT_EQ(job->status, 0);

  EXPECT_TRUE(is_stock(run("ENDJOB", "2", {}), http_reply::ok));  // JobID only names the job in the log
  EXPECT_EQ(log_capture::instance().count("ENDJOB requested by worker 2 for job "), 1u);
  EXPECT_EQ(job->job_id, "job-A_closed");
  EXPECT_EQ(job->status, -1);
  EXPECT_TRUE(errors().empty());

  // Every job completed: the worker list is empty and id 1 names no one.
  log_capture::instance().clear();
  expect_refused(run("ENDJOB", "1", {}), "ENDJOB could not get pointer to worker_info struct for worker #1");
}

TEST_F(endjob, refusals_leave_the_job_alone) {
  ASSERT_EQ(start_job("job-A"), 1u);
  auto w = worker(1);
  struct row {
    std::string target;
    std::string from;
    std::string line;
  } rows[] = {
      {"", client, "ENDJOB malformed request: id -1"},
      {"0", client, "ENDJOB malformed request: id 0"},
      {"-4", client, "ENDJOB malformed request: id -4"},
      {"5", client, "ENDJOB could not get pointer to worker_info struct for worker #5"},
      {"1", stranger, "ENDJOB worker #1 belongs to host 10.1.2.3; request from 10.9.9.9 refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target + " from " + r.from);
    log_capture::instance().clear();
    const auto seen = w->time_last_seen, activity = w->job->time_last_activity;
    nyx_clock::advance_for_tests(boost::posix_time::seconds(1));
    expect_refused(run("ENDJOB", r.target, {{"JobID", "job-A"}}, {}, r.from), r.line);
    EXPECT_TRUE(w->active);
    EXPECT_EQ(w->job->status, 0);
    EXPECT_EQ(w->job->job_id, "job-A");
    // Not even a stamp: another host's request leaves no trace.
    EXPECT_EQ(w->time_last_seen, seen);
    EXPECT_EQ(w->job->time_last_activity, activity);
  }
}

}  // namespace
}  // namespace nyx_test
