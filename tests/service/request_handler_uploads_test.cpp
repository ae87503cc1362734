// PUTSBRAW, PUTMBRAW and PUTIMAGE: steps, refusals, events.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <boost/filesystem.hpp>

#include "core/nyx_mem.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/test_devices.h"
#include "tests/service/request_handler_fixture.h"

namespace nyx_test {
namespace {

namespace fs = boost::filesystem;

using uploads = handler_test;

// Follows one accepted upload from the request to the slot and on to the queue, where a
// calculation thread would pick it up. The fixture has no such threads, so the event stays there
// to be examined.
TEST_F(uploads, putsbraw_stores_the_slice_and_queues_the_kernel_event) {
  const size_t id = start_job();
  // A slice is 256 complex values of 8 bytes, hence 2048 bytes in the log line and 256 as the size
  // of the slot.
  const std::vector<char> data = body(slice_bytes);
  // Two cEcoLine headers: 5 reads 4, then the unreadable one reduces once more.
  const http_reply rep = run("PUTSBRAW", std::to_string(id),
                             {{"cSBSlice", "5"}, {"cEcho", "2"}, {"cEcoLine", "5"}, {"cEcoLine", "x"}}, data);
  EXPECT_TRUE(is_stock(rep, http_reply::ok));
  EXPECT_TRUE(errors().empty()) << log_capture::instance().dump();
  EXPECT_EQ(handler_lines(log4cpp::Priority::INFO),
            std::vector<std::string>{"PUTSBRAW requested by worker 1 for SBslice 5 echo 2 -> received 2048 bytes"});

  auto w = worker(id);
  // The arguments are echo, then slice. The multiband getter used further down takes slice, echo
  // and repetition instead, so the two are easily mixed up.
  auto slot = manager.get_ptr_SBRawData(w, 2, 5);
  ASSERT_EQ(slot->size(0), slice_elems);
  EXPECT_EQ(std::memcmp(slot->get(0), data.data(), slice_bytes), 0);
  EXPECT_FALSE(slot->is_host_pinned());  // no GPU threads

  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const calculation_event& ev = events[0];
  EXPECT_EQ(ev.type, event_calc_kernel);
  EXPECT_EQ(ev.specific_thread_idx, 0u);
  EXPECT_EQ(ev.manager, &manager);
  EXPECT_EQ(ev.worker, w);
  // The event points at the same buffer as the slot; the data are not copied for the queue.
  EXPECT_EQ(ev.data, slot);
  EXPECT_EQ(ev.slice, 5u);
  EXPECT_EQ(ev.echo_line, 3u);
  EXPECT_EQ(ev.echo, 2u);
  // A single-band reference belongs to no repetition, so the event carries 0, which no multiband
  // upload can have because cRep 0 is refused.
  EXPECT_EQ(ev.rep, 0u);
  EXPECT_NE(ev.time_created, nyx_clock::steady_point());
  EXPECT_EQ(job_status_of(id), 0);
}

// Refusals fall into two groups. A malformed request, an unknown worker or a foreign host leaves
// the job active; once a valid worker's upload fails at the slot or on its size, the whole job is
// marked failed. The malformed lines show cEcoLine already reduced by one: 2 appears as 1, and a
// missing header as -1.
TEST_F(uploads, putsbraw_refusals) {
  struct row {
    const char* name;
    std::string target;
    header_list headers;
    long body_bytes;  // -1: a full slice
    std::string line;
    bool job_failed;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"no worker id", "abc", {{"cSBSlice", "1"}, {"cEcoLine", "2"}}, -1,
       "PUTSBRAW malformed request: id -1; cSBSlice 1; cEcho 1; cEcoLine 1", false},
      {"worker id 0", "0", {{"cSBSlice", "1"}, {"cEcoLine", "2"}}, -1,
       "PUTSBRAW malformed request: id 0; cSBSlice 1; cEcho 1; cEcoLine 1", false},
      {"cEcoLine 1 reduces to 0", "1", {{"cSBSlice", "1"}, {"cEcoLine", "1"}}, -1,
       "PUTSBRAW malformed request: id 1; cSBSlice 1; cEcho 1; cEcoLine 0", false},
      {"no cEcoLine", "1", {{"cSBSlice", "1"}}, -1,
       "PUTSBRAW malformed request: id 1; cSBSlice 1; cEcho 1; cEcoLine -1", false},
      {"cEcho 0", "1", {{"cSBSlice", "1"}, {"cEcho", "0"}, {"cEcoLine", "2"}}, -1,
       "PUTSBRAW malformed request: id 1; cSBSlice 1; cEcho 0; cEcoLine 1", false},
      {"unknown worker", "7", {{"cSBSlice", "1"}, {"cEcoLine", "2"}}, -1,
       "PUTSBRAW could not get pointer to worker_info struct for worker #7", false},
      {"slice beyond the job", "1", {{"cSBSlice", "7"}, {"cEcoLine", "2"}}, -1,
       "PUTSBRAW/wkr1 failed to get pointer to store SBslice 7 echo 1", true},
      {"echo beyond the job", "1", {{"cSBSlice", "1"}, {"cEcho", "3"}, {"cEcoLine", "2"}}, -1,
       "PUTSBRAW/wkr1 failed to get pointer to store SBslice 1 echo 3", true},
      {"one byte short", "1", {{"cSBSlice", "2"}, {"cEcoLine", "2"}}, static_cast<long>(slice_bytes) - 1,
       "PUTSBRAW/wkr1 - SBslice 2 echo 1 -> expected 2048, received 2047 bytes!", true},
      {"empty body", "1", {{"cSBSlice", "2"}, {"cEcoLine", "2"}}, 0,
       "PUTSBRAW/wkr1 - SBslice 2 echo 1 -> expected 2048, received 0 bytes!", true},
      {"another host", "1", {{"cSBSlice", "1"}, {"cEcoLine", "2"}}, -1,
       "PUTSBRAW worker #1 belongs to host 10.1.2.3; request from 10.9.9.9 refused", false},
  };
  // clang-format on
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Some cases fail their job, and a failed job would refuse the next case for the wrong reason.
    // A new server also makes the worker number 1 again, as the expected lines require.
    own_server fresh;  // a job of its own per case
    log_capture::instance().clear();
    const size_t n = r.body_bytes < 0 ? slice_bytes : static_cast<size_t>(r.body_bytes);
    http_request req = make_request("PUTSBRAW", r.target, r.headers, body(n));
    // One side is made a std::string so that the names are compared as text; two char pointers
    // would compare addresses.
    expect_refused(fresh.run(req, r.name == std::string("another host") ? stranger : client), r.line);
    EXPECT_EQ(fresh.worker()->job->status, r.job_failed ? 1 : 0);
    // Nothing may be queued for a refused upload, or a calculation would run on data that were not
    // accepted.
    EXPECT_TRUE(fresh.manager.event_queue.empty());
  }
}

TEST_F(uploads, putsbraw_duplicate_failed_and_save_only_jobs) {
  const size_t id = start_job();
  // The second argument of body() makes the contents differ, so the comparison further down can
  // tell the first upload from the refused one.
  const std::vector<char> first = body(slice_bytes, 1);
  const header_list h = {{"cSBSlice", "3"}, {"cEcoLine", "2"}};
  ASSERT_TRUE(is_stock(run("PUTSBRAW", std::to_string(id), h, first), http_reply::ok));
  log_capture::instance().clear();
  expect_refused(run("PUTSBRAW", std::to_string(id), h, body(slice_bytes, 2)),
                 "PUTSBRAW/wkr1 - SBslice 3 echo 1 already exists (size 256)!");
  EXPECT_EQ(job_status_of(id), 1);
  // The first data stay; the failed job refuses every later upload at the slot.
  {
    auto job = worker(id)->job;
    // The slot is read directly under the mutex because the manager's getter hands out nothing for
    // a failed job. The enclosing block releases the lock before the next request runs.
    std::lock_guard<boost::mutex> lock(manager.jobs_mutex);
    // The indices count from zero: slice 3 gives (3 - 1) / 3 = band 0 and (3 - 1) % 3 = position
    // 2, and echo 1 becomes 0.
    auto slot = job->sb_raw.find(0, 2, 0)->data;  // slice 3: band 0 of multiband slice 3
    EXPECT_EQ(std::memcmp(slot->get(0), first.data(), slice_bytes), 0);
  }
  log_capture::instance().clear();
  // Slice 4 is valid and still empty; it is the failed state of the job that makes this upload
  // fail.
  expect_refused(run("PUTSBRAW", std::to_string(id), {{"cSBSlice", "4"}, {"cEcoLine", "2"}}, body(slice_bytes)),
                 "PUTSBRAW/wkr1 failed to get pointer to store SBslice 4 echo 1");

  const size_t saver = start_job("save-only", {{"nCols", "15"}, {"SaveToFile", "1"}});
  ASSERT_EQ(saver, 2u);
  log_capture::instance().clear();
  // The body has the size this job would expect, 15 x 16 x 8 = 1920 bytes, so the refusal comes
  // from the save-only job having no slot for raw data, not from a wrong length.
  expect_refused(run("PUTSBRAW", "2", {{"cSBSlice", "1"}, {"cEcoLine", "2"}}, body(15 * 16 * 8)),
                 "PUTSBRAW/wkr2 failed to get pointer to store SBslice 1 echo 1");
  EXPECT_EQ(job_status_of(saver), 1);
  EXPECT_EQ(drain_events().size(), 1u);  // only the first upload's
}

// One multiband upload changes the state of several single-band images: each band of the slice is
// marked as ready, while one shared buffer and a single unwrap event serve them all.
TEST_F(uploads, putmbraw_marks_every_band_and_queues_the_unwrap_event) {
  const size_t id = start_job();
  const std::vector<char> data = body(slice_bytes);
  // No cEcho header: echo 1.
  const http_reply rep =
      run("PUTMBRAW", std::to_string(id), {{"cMBSlice", "2"}, {"cRep", "7"}, {"cEcoLine", "3"}}, data);
  EXPECT_TRUE(is_stock(rep, http_reply::ok));
  EXPECT_TRUE(errors().empty()) << log_capture::instance().dump();
  EXPECT_EQ(
      handler_lines(log4cpp::Priority::INFO),
      std::vector<std::string>{"PUTMBRAW requested by worker 1 for MBslice 2 rep 7 echo 1 -> received 2048 bytes"});

  auto w = worker(id);
  // The loop runs over all six slices to show that the others stay untouched. Band b of multiband
  // slice m is slice m + 3b, which gives 2 and 5 for m = 2.
  for (int s = 1; s <= nBands * nMBSlices; ++s)  // bands of MB slice 2: SB slices 2 and 5
    EXPECT_EQ(manager.get_status_MBUnwrapping(w, s, 1, 7), (s == 2 || s == 5) ? status_data_ready : status_empty) << s;
  auto slot = manager.get_ptr_MBRawData(w, 2, 1, 7);
  ASSERT_EQ(slot->size(0), slice_elems);
  EXPECT_EQ(std::memcmp(slot->get(0), data.data(), slice_bytes), 0);

  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const calculation_event& ev = events[0];
  EXPECT_EQ(ev.type, event_unwrap);
  EXPECT_EQ(ev.specific_thread_idx, 0u);
  EXPECT_EQ(ev.manager, &manager);
  EXPECT_EQ(ev.worker, w);
  EXPECT_EQ(ev.data, slot);
  // The event keeps the multiband slice number, 2, not the numbers of the single-band slices it
  // unfolds into.
  EXPECT_EQ(ev.slice, 2u);
  // The header said 3; the event gets it reduced by one, as with PUTSBRAW.
  EXPECT_EQ(ev.echo_line, 2u);
  EXPECT_EQ(ev.echo, 1u);
  EXPECT_EQ(ev.rep, 7u);
}

// A repetition of 0 is malformed and leaves the job alone, whereas 4097 is well formed but has no
// slot and therefore fails the job. The same holds for multiband slice 4 in a job of three.
TEST_F(uploads, putmbraw_refusals) {
  struct row {
    const char* name;
    header_list headers;
    std::string line;
    bool job_failed;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"no cRep", {{"cMBSlice", "1"}, {"cEcoLine", "2"}},
       "PUTMBRAW malformed request: id 1; cMBSlice 1; cRep -1; cEcho 1; cEcoLine 1", false},
      {"cRep 0", {{"cMBSlice", "1"}, {"cRep", "0"}, {"cEcoLine", "2"}},
       "PUTMBRAW malformed request: id 1; cMBSlice 1; cRep 0; cEcho 1; cEcoLine 1", false},
      {"cRep 4097", {{"cMBSlice", "1"}, {"cRep", "4097"}, {"cEcoLine", "2"}},
       "PUTMBRAW/wkr1 failed to get pointer to store MBslice 1 rep 4097 echo 1", true},
      {"MB slice beyond the job", {{"cMBSlice", "4"}, {"cRep", "1"}, {"cEcoLine", "2"}},
       "PUTMBRAW/wkr1 failed to get pointer to store MBslice 4 rep 1 echo 1", true},
  };
  // clang-format on
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    own_server fresh;
    log_capture::instance().clear();
    expect_refused(fresh.run(make_request("PUTMBRAW", "1", r.headers, body(slice_bytes))), r.line);
    EXPECT_EQ(fresh.worker()->job->status, r.job_failed ? 1 : 0);
    EXPECT_TRUE(fresh.manager.event_queue.empty());
  }
}

// Three states block a second upload: data still in the slot, a slice already past its unwrapping,
// and a single band already taken. Each part uses a new job because the refusal fails the one it
// hits.
TEST_F(uploads, putmbraw_second_upload_refused_while_waiting_and_after_unwrapping) {
  const size_t id = start_job();
  auto w = worker(id);
  const header_list h = {{"cMBSlice", "3"}, {"cRep", "2"}, {"cEcho", "2"}, {"cEcoLine", "2"}};
  ASSERT_TRUE(is_stock(run("PUTMBRAW", "1", h, body(slice_bytes)), http_reply::ok));
  // Still waiting for its unaliasing: the data are in the slot.
  log_capture::instance().clear();
  expect_refused(run("PUTMBRAW", "1", h, body(slice_bytes)), "PUTMBRAW/wkr1 - MBslice 3 rep 2 echo 2 already exists!");
  EXPECT_EQ(job_status_of(id), 1);

  // Once the unaliasing has freed the data, band 0's image slot is past empty.
  const size_t id2 = start_job("job-B");
  auto w2 = worker(id2);
  const std::string t2 = std::to_string(id2);
  ASSERT_TRUE(is_stock(run("PUTMBRAW", t2, h, body(slice_bytes)), http_reply::ok));
  // This empties the buffer as a finished calculation would. An empty buffer alone looks like a
  // free slot, so the refusal has to rest on the status of the images.
  manager.free_MBRawData(w2, 3, 2, 2);
  log_capture::instance().clear();
  expect_refused(run("PUTMBRAW", t2, h, body(slice_bytes)),
                 "PUTMBRAW/wkr2 MBslice 3 / SBslice 3 rep 2 echo 2 already processed or error");
  EXPECT_EQ(job_status_of(id2), 1);

  // A band further up already taken: the bands before it are left at 3.
  const size_t id3 = start_job("job-C");
  auto w3 = worker(id3);
  // Slice 4 is the second band of multiband slice 1 (1 + 3). The first band is still empty, so the
  // upload is refused only when the check reaches the second one.
  ASSERT_EQ(manager.set_status_MBUnwrapping(w3, 4, 1, 1, status_processing), status_processing);
  log_capture::instance().clear();
  expect_refused(
      run("PUTMBRAW", std::to_string(id3), {{"cMBSlice", "1"}, {"cRep", "1"}, {"cEcoLine", "2"}}, body(slice_bytes)),
      "PUTMBRAW/wkr3 MBslice 1 / SBslice 4 rep 1 echo 1 already processed or error");
  EXPECT_EQ(job_status_of(id3), 1);
  EXPECT_EQ(drain_events().size(), 2u);  // the two accepted uploads
}

TEST_F(uploads, simultaneous_uploads_of_one_slot_store_one_body_whole) {
  // Clients that send one slot twice at once: one body lands, whole; the
  // other is refused (and fails the job); nothing is filled twice.
  const header_list h = {{"cMBSlice", "2"}, {"cRep", "3"}, {"cEcoLine", "2"}};
  // Whether the threads really collide is up to the scheduler, so the race is tried many times, on
  // a new server because the losers fail the job.
  for (int round = 0; round < 20; ++round) {
    own_server fresh;
    std::vector<std::vector<char>> bodies;
    // Different seeds give four distinct bodies, so a comparison shows which one landed.
    for (int k = 0; k < 4; ++k) bodies.push_back(body(slice_bytes, 10 + k));
    // The vector has its full size before the threads start; each thread writes its own element,
    // so no lock is needed.
    std::vector<http_reply> replies(bodies.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < bodies.size(); ++k)
      threads.emplace_back([&, k] { replies[k] = fresh.run(make_request("PUTMBRAW", "1", h, bodies[k])); });
    // Joining first makes it valid to read the replies and the slot below without a lock.
    for (auto& th : threads) th.join();

    // The job may have failed (a refusal): look at the slot itself.
    const data_struct<float2>* stored = fresh.worker()->job->mb_raw.find(2, 0, 1, 0);
    ASSERT_TRUE(stored && stored->data->size(0) == slice_elems);
    const auto& slot = stored->data;
    size_t same = 0, ok = 0;
    for (size_t k = 0; k < bodies.size(); ++k) {
      // Matches are counted over all bodies: none would mean a mixture or foreign data in the
      // slot, and two would mean the bodies were not distinct.
      same += std::memcmp(slot->get(0), bodies[k].data(), slice_bytes) == 0 ? 1 : 0;
      if (is_stock(replies[k], http_reply::ok)) {
        ++ok;
        EXPECT_EQ(std::memcmp(slot->get(0), bodies[k].data(), slice_bytes), 0) << "the slot holds another body";
      } else {
        EXPECT_TRUE(is_stock(replies[k], http_reply::bad_request));
      }
    }
    EXPECT_EQ(same, 1u) << "the slot holds a mixture of bodies";
    // Zero is accepted as well, because the upload whose body landed may itself be refused once
    // another one has failed the job. What may not happen is two clients being told their data
    // were stored.
    EXPECT_LE(ok, 1u);
  }
}

// Uploads can be judged from the head alone, before any of the body arrives. The test follows the
// memory account through the steps: nothing held after a refusal, body and results reserved after
// acceptance, and the same total once the buffer has moved into the slot.
TEST_F(uploads, slice_uploads_are_vetted_on_their_head) {
  // What stays once the slice is calculated: a reference pays its band's
  // part of its group's kernel (2 bands x 1 channel x 25 coefficients of 8
  // bytes, halved), a multiband slice the images of its bands.
  struct row {
    const char* verb;
    header_list headers;
    // Bytes reserved on top of the body itself: 200 for the reference, and 2048 x 2 = 4096 for the
    // multiband slice.
    size_t stays;
    const char* short_line;
    // clang-format off
  } rows[] = {
      {"PUTSBRAW", {{"cSBSlice", "4"}, {"cEcoLine", "2"}}, 200,
       "PUTSBRAW/wkr1 - SBslice 4 echo 1 -> expected 2048, received 17179869184 bytes!"},
      {"PUTMBRAW", {{"cMBSlice", "2"}, {"cRep", "5"}, {"cEcoLine", "2"}}, slice_bytes * nBands,
       "PUTMBRAW/wkr1 - MBslice 2 rep 5 echo 1 -> expected 2048, received 17179869184 bytes!"},
  };
  // clang-format on
  const size_t at_start = nyx_mem::reserved_bytes();
  for (const row& r : rows) {
    SCOPED_TRACE(r.verb);
    own_server fresh;
    request_handler& h = fresh.handler;
    http_reply rep;
    const size_t before = nyx_mem::reserved_bytes();

    // A body of the wrong size is refused on the head, and nothing is held.
    log_capture::instance().clear();
    {
      request_context ctx;
      // 16 GiB is announced, the 17179869184 of the expected line, but no body is passed. The
      // refusal must come from the announced length before a buffer of that size is asked for.
      EXPECT_FALSE(h.handle_head(make_request(r.verb, "1", r.headers), 16ull << 30, rep, fresh.manager, client, ctx));
      expect_refused(rep, r.short_line);
      EXPECT_FALSE(ctx.vetted || ctx.body_target());
      // Checked while the context is still alive; after its scope a reservation given back by its
      // destructor would go unnoticed.
      EXPECT_EQ(nyx_mem::reserved_bytes(), before);
    }
    EXPECT_EQ(fresh.worker()->job->status, 1);

    // The right size: one reservation, of which the buffer that is stored
    // (the body's place) holds the slice's part.
    fresh.run(make_request("STARTJOB", "k", job_headers()));
    const http_request head = make_request(r.verb, "2", r.headers);
    request_context ctx;
    // On acceptance the context holds everything the later call needs: the verdict, the buffer for
    // the body and the remaining reservation.
    ASSERT_TRUE(h.handle_head(head, slice_bytes, rep, fresh.manager, client, ctx));
    ASSERT_TRUE(ctx.vetted && ctx.body_target());
    EXPECT_EQ(ctx.slice->host_reserved(), slice_bytes);
    EXPECT_EQ(ctx.held.bytes(), r.stays);
    // Over the starting level this is 2048 + 200 = 2248 bytes for the reference and 2048 + 4096 =
    // 6144 for the multiband slice.
    EXPECT_EQ(nyx_mem::reserved_bytes(), before + slice_bytes + r.stays);
    const std::vector<char> data = body(slice_bytes, 3);
    // The test plays the part of the connection here: the body has to be in its place before
    // handle_request() is called, since the request passed there carries only the head.
    std::memcpy(ctx.body_target(), data.data(), data.size());
    // The address is noted now because the context gives its pointer away during handle_request().
    // Finding the same address in the slot proves that the body was not copied.
    const nyx_data<float2>* place = ctx.slice.get();
    h.handle_request(head, rep, fresh.manager, client, ctx);
    EXPECT_TRUE(is_stock(rep, http_reply::ok));
    auto w = fresh.worker(2);
    auto stored = std::string(r.verb) == "PUTSBRAW" ? fresh.manager.get_ptr_SBRawData(w, 1, 4)
                                                    : fresh.manager.get_ptr_MBRawData(w, 2, 1, 5);
    EXPECT_EQ(stored.get(), place);
    EXPECT_FALSE(ctx.slice);  // the slot and the queue hold it, not the connection
    EXPECT_EQ(std::memcmp(stored->get(0), data.data(), slice_bytes), 0);
    EXPECT_EQ(ctx.held.bytes(), 0u);  // the slots' buffers hold it now
    EXPECT_EQ(stored->host_reserved(), slice_bytes);
    // The total equals the one before the upload was handled: the reservation changed owner and
    // was neither counted twice nor dropped in between.
    EXPECT_EQ(nyx_mem::reserved_bytes(), before + slice_bytes + r.stays);
  }
  // Given back with the jobs' slots and queued events.
  EXPECT_EQ(nyx_mem::reserved_bytes(), at_start);
}

// The host is compared before anything is touched. Otherwise another machine that guesses a worker
// number could fail a running job or occupy its slots.
TEST_F(uploads, putmbraw_from_another_host_is_refused_without_failing_the_job) {
  const size_t id = start_job();
  expect_refused(run("PUTMBRAW", std::to_string(id), {{"cMBSlice", "1"}, {"cRep", "1"}, {"cEcoLine", "2"}},
                     body(slice_bytes), stranger),
                 "PUTMBRAW worker #1 belongs to host 10.1.2.3; request from 10.9.9.9 refused");
  EXPECT_EQ(job_status_of(id), 0);
  EXPECT_EQ(manager.get_status_MBUnwrapping(worker(id), 1, 1, 1), status_empty);
  EXPECT_TRUE(manager.get_ptr_MBRawData(worker(id), 1, 1, 1)->isEmpty(0));
}

TEST_F(uploads, host_copy_that_cannot_be_allocated_is_a_refusal) {
  NYX_SIM_ONLY("fault injection");
  // With GPU threads the host copy is pinned; make its allocation fail.
  nyx_sim::configure({nyx_sim::device_config{}});
  // A nonzero number of threads is what makes the handler pin the host copy; with the fixture's
  // zero the simulated allocation would not be reached.
  manager.total_gpu_threads = 1;
  const size_t id = start_job();
  nyx_sim::clear_faults();
  // Set after the job was started, so that it meets the uploads. It has to last for both of them,
  // PUTSBRAW and PUTMBRAW, and is cleared before the case that succeeds.
  nyx_sim::inject_fault(nyx_sim::call::host_alloc, cudaErrorMemoryAllocation, 1, 2);
  expect_refused(run("PUTSBRAW", std::to_string(id), {{"cSBSlice", "1"}, {"cEcoLine", "2"}}, body(slice_bytes)),
                 "PUTSBRAW/wkr1 - SBslice 1 echo 1 -> could not allocate 2048 bytes to store it (malloc)!");
  EXPECT_EQ(job_status_of(id), 1);

  const size_t id2 = start_job("job-B");
  log_capture::instance().clear();
  expect_refused(
      run("PUTMBRAW", std::to_string(id2), {{"cMBSlice", "1"}, {"cRep", "1"}, {"cEcoLine", "2"}}, body(slice_bytes)),
      "PUTMBRAW/wkr2 - MBslice 1 rep 1 echo 1 -> could not allocate 2048 bytes to store it (malloc)!");
  EXPECT_EQ(job_status_of(id2), 1);
  EXPECT_EQ(manager.get_status_MBUnwrapping(worker(id2), 1, 1, 1), 0);  // failed job
  // The buffers were never filled, so neither upload may leave an event behind.
  EXPECT_TRUE(drain_events().empty());
  nyx_sim::clear_faults();

  // Pinned on success.
  const size_t id3 = start_job("job-C");
  ASSERT_TRUE(is_stock(run("PUTSBRAW", std::to_string(id3), {{"cSBSlice", "1"}, {"cEcoLine", "2"}}, body(slice_bytes)),
                       http_reply::ok));
  EXPECT_TRUE(manager.get_ptr_SBRawData(worker(id3), 1, 1)->is_host_pinned());
  // The pinned buffer and the queued event are let go while the simulated device still exists; the
  // device is taken away right after.
  manager.get_ptr_SBRawData(worker(id3), 1, 1)->release_mem(-1);
  drain_events();
  nyx_sim::configure(std::vector<nyx_sim::device_config>{});
}

// ---- PUTIMAGE ----------------------------------------------------------------

// The file size limit of this process, lowered for a while: writes beyond
// it fail (the signal it would raise is ignored meanwhile).
class file_size_limit {
 public:
  // The signal is ignored before the limit is lowered: by default SIGXFSZ ends the process,
  // whereas an ignored one lets the write fail with an error the handler can report.
  explicit file_size_limit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit changes. The hard limit stays as saved, so the destructor can raise the
    // soft one again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undone in reverse order: the old limit is back before the signal gets its former handler
  // again, so no write in between can raise it.
  ~file_size_limit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// The mask can be read only by setting it, so it is set to 0 and put back at once. Both calls
// affect the whole process; use this while no other thread creates files.
mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class putimage : public handler_test {
 protected:
  void SetUp() override {
    // The random digits keep test processes that run at the same time out of each other's
    // directories.
    dir = fs::temp_directory_path() / fs::unique_path("nyx-putimage-%%%%-%%%%");
    fs::create_directories(dir);
    id = start_job();
    // Drops the lines written by STARTJOB, so that the tests can count the lines of their upload
    // alone.
    log_capture::instance().clear();
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw, and the base class still gets to clean
    // up.
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
    handler_test::TearDown();
  }
  // An empty path sends no SaveToFileName header at all. A header with an empty value is a
  // different case, which the refusals test builds by itself.
  http_reply put(const std::string& path, std::vector<char> data, const std::string& from = client) {
    header_list h;
    if (!path.empty()) h.push_back({"SaveToFileName", path});
    return run("PUTIMAGE", std::to_string(id), h, std::move(data), from);
  }
  // Reads in binary mode, so bytes come back unchanged. A file that cannot be opened reads as an
  // empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir;
  size_t id = 0;
};

TEST_F(putimage, creates_missing_directories_writes_and_replaces) {
  const std::string d = (dir / "a" / "b").string();
  const std::string p = d + "/img.dat";
  const std::vector<char> data = body(3000);
  EXPECT_TRUE(is_stock(put(p, data), http_reply::ok));
  EXPECT_EQ(read(p), std::string(data.begin(), data.end()));
  // The file must have the mode of an ordinarily created one, for example 0644 under a mask of
  // 022, although it starts out as a temporary file.
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0666 & ~current_umask()));
  const auto lines = handler_lines(log4cpp::Priority::DEBUG);
  // Four of the seven lines are known in full; the last three contain the random temporary name
  // and are checked one by one.
  ASSERT_EQ(lines.size(), 7u) << log_capture::instance().dump();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{
                "PUTIMAGE/SaveToFileName=" + p,
                "PUTIMAGE/wkr1 - received 3000 bytes for '" + p + "'",
                "PUTIMAGE/wkr1 - looking for path '" + d + "'",
                "PUTIMAGE/wkr1 - path not found, creating '" + d + "'",
            }));
  // A temporary file of its own beside the target, with a short name of
  // its own (a file name of any length has one), renamed onto it.
  const std::string opening = "PUTIMAGE/wkr1 - opening '";
  ASSERT_EQ(lines[4].compare(0, opening.size(), opening), 0) << lines[4];
  // Cuts the name out of the line: the length is reduced by the opening text and by 1 for the
  // closing quote.
  const std::string tmp = lines[4].substr(opening.size(), lines[4].size() - opening.size() - 1);
  EXPECT_TRUE(std::regex_match(fs::path(tmp).filename().string(), std::regex("\\.[A-Za-z0-9]{6}\\.tmp"))) << tmp;
  // The temporary file must lie in the target's own directory, because a rename works only within
  // one file system.
  EXPECT_EQ(fs::path(tmp).parent_path().string(), d);
  EXPECT_EQ(lines[5], "PUTIMAGE/wkr1 - writing to '" + tmp + "'");
  EXPECT_EQ(lines[6], "PUTIMAGE/wkr1 - renaming '" + tmp + "' -> '" + p + "'");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(handler_lines(log4cpp::Priority::INFO), std::vector<std::string>{"PUTIMAGE successful for '" + p + "'"});

  // Again into the existing directory: the older file is replaced.
  log_capture::instance().clear();
  // Two bytes replace 3000; reading back exactly "xy" shows that nothing of the longer file
  // remains.
  EXPECT_TRUE(is_stock(put(p, {'x', 'y'}), http_reply::ok));
  EXPECT_EQ(read(p), "xy");
  EXPECT_EQ(log_capture::instance().count_containing("path not found"), 0u);
  EXPECT_EQ(job_status_of(id), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);  // nothing left beside it
}

TEST_F(putimage, refusals) {
  const fs::path file = dir / "plain";
  { std::ofstream(file.string()) << "x"; }
  fs::create_directory(dir / "isdir");
  { std::ofstream((dir / "isdir" / "inside").string()) << "x"; }
  // A link to itself makes looking up anything below it fail with an error other than "not found",
  // which must not lead to an attempt to create the directory.
  fs::create_symlink(dir / "loop", dir / "loop");
  // Opening a FIFO for writing can block until a reader appears, and renaming onto it would
  // replace it, so the handler has to recognise it beforehand.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "isdir", dir / "link-to-dir");

  struct row {
    const char* name;
    std::string path;
    size_t bytes;
    std::string line;  // the ERROR line, or its beginning when prefix is set
    bool prefix;
    bool job_failed;
    // Needed because put() treats an empty path as no header. It comes last with a default, so the
    // other rows can leave it out.
    bool empty_name = false;  // a SaveToFileName header with an empty value
  };
  const std::string f = file.string();
  auto not_regular = [](const fs::path& p) {
    return "PUTIMAGE/wkr1 - '" + p.string() + "' exists and is not a regular file!";
  };
  // clang-format off
  const std::vector<row> rows = {
      {"empty body", (dir / "e.dat").string(), 0, "PUTIMAGE/wkr1 - did not receive any data (0 bytes)!", false, false},
      {"no file name", "", 10, "PUTIMAGE/wkr1 - could not open file for output: ''", false, true},
      {"empty file name", "", 10, "PUTIMAGE/wkr1 - rename '.", true, true, true},
      {"under a regular file", f + "/x.dat", 10, "PUTIMAGE/wkr1 - failed to create directory: '" + f + "'", false,
       true},
      {"deeper under a regular file", f + "/sub/x.dat", 10,
       "PUTIMAGE/wkr1 - failed to create directory: '" + f + "/sub'", false, true},
      {"parent cannot be examined", (dir / "loop" / "x.dat").string(), 10,
       "PUTIMAGE/wkr1 - unexpected ERROR looking for path '" + (dir / "loop").string() +
           "' (Too many levels of symbolic links)",
       false, true},
      {"file name is a directory", (dir / "isdir").string(), 10, not_regular(dir / "isdir"), false, true},
      {"file name is a link to a directory", (dir / "link-to-dir").string(), 10, not_regular(dir / "link-to-dir"),
       false, true},
      {"file name is a FIFO", (dir / "fifo").string(), 10, not_regular(dir / "fifo"), false, true},
      {"short write", (dir / "big.dat").string(), 1 << 20, "PUTIMAGE/wkr1 - fwrite failed (wrote 4096, expected 1048576): '",
       true, true},
      {"another host", (dir / "s.dat").string(), 10,
       "PUTIMAGE worker #1 belongs to host 10.1.2.3; request from 10.9.9.9 refused", false, false},
  };
  // clang-format on
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    worker(id)->job->status = 0;  // each case starts from an active job
    log_capture::instance().clear();
    http_reply rep;
    if (r.empty_name) {
      // The temporary file is relative to the working directory: run this case in dir.
      const fs::path cwd = fs::current_path();
      // The working directory belongs to the whole process, so it is switched for this one request
      // and restored directly after it.
      fs::current_path(dir);
      rep = run("PUTIMAGE", std::to_string(id), {{"SaveToFileName", ""}}, body(r.bytes));
      fs::current_path(cwd);
    } else if (r.bytes > 4096) {
      // Files of this process may not grow beyond 4 KiB for this case.
      file_size_limit limit(4096);
      rep = put(r.path, body(r.bytes));
    } else {
      rep = put(r.path, body(r.bytes), r.name == std::string("another host") ? stranger : client);
    }
    EXPECT_TRUE(is_stock(rep, http_reply::bad_request));
    const auto e = errors();
    // An assertion rather than an expectation, since e[0] is read next and must exist.
    ASSERT_EQ(e.size(), 1u) << log_capture::instance().dump();
    // Lines that go on with the random name of the temporary file can be compared only up to that
    // name.
    if (r.prefix)
      EXPECT_EQ(e[0].substr(0, r.line.size()), r.line);
    else
      EXPECT_EQ(e[0], r.line);
    // An empty body and a foreign host leave the job active; the other refusals in the table fail
    // it.
    EXPECT_EQ(job_status_of(id), r.job_failed ? 1 : 0);
  }
  // A failed file is not left behind, and nothing that is not a regular
  // file was replaced.
  EXPECT_TRUE(fs::is_directory(dir / "isdir"));
  EXPECT_EQ(fs::status(dir / "fifo").type(), fs::fifo_file);
  std::vector<std::string> left;
  for (fs::directory_iterator it(dir), end; it != end; ++it) left.push_back(it->path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  // Just the five entries made at the start may remain: no target of a refused upload and no
  // temporary file.
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "isdir", "link-to-dir", "loop", "plain"}));
}

// Unlike the slots, a file may be written twice, so both uploads succeed. Each writes a temporary
// file of its own, and the later rename decides which body stays.
TEST_F(putimage, simultaneous_uploads_to_one_file_leave_one_whole_body) {
  const std::string p = (dir / "img.dat").string();
  for (int trial = 0; trial < 10; ++trial) {
    // Each body repeats one byte, so a mixture would match neither. Their 4 MiB give the two
    // writes time to overlap.
    const std::vector<char> a(4 << 20, char(0x11)), b(4 << 20, char(0x22));
    http_reply ra, rb;
    std::thread ta([&] { ra = put(p, a); });
    std::thread tb([&] { rb = put(p, b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(is_stock(ra, http_reply::ok) && is_stock(rb, http_reply::ok)) << log_capture::instance().dump();
    const std::string got = read(p);
    EXPECT_TRUE(got == std::string(a.begin(), a.end()) || got == std::string(b.begin(), b.end())) << trial;
    EXPECT_EQ(job_status_of(id), 0);
  }
  // After ten trials the target is the one entry left; the temporary files have all been renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(putimage, save_root_keeps_every_file_inside_it) {
  // The root is resolved first, since the temporary path may itself contain links and the expected
  // messages name the root in its resolved form.
  const fs::path root = fs::canonical(dir) / "root";
  fs::create_directories(root / "scans");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", root / "out-link");
  fs::create_symlink(root / "scans", root / "in-link");
  save_root opened;
  ASSERT_TRUE(save_root::open(root.string(), opened));
  // A second handler with a save root, working on the same manager, so the worker started in
  // SetUp() is known to it too.
  request_handler rooted(opened);
  // Sends the name even when it is empty, which put() would not do.
  auto put_rooted = [&](const std::string& name) {
    http_reply rep;
    rooted.handle_request(make_request("PUTIMAGE", std::to_string(id), {{"SaveToFileName", name}}, body(7)), rep,
                          manager, client);
    return rep;
  };
  struct row {
    // Relative names count from the root, and absolute ones are accepted if they lie inside it.
    // What decides is where the path ends up: "scans/../e.dat" and a link staying inside are fine,
    // while "scans/../../escape.dat" and a link leading out are not.
    std::string name;
    std::string written;  // where the file lands; empty: refused
    // clang-format off
  } rows[] = {
      {"scans/a.dat", (root / "scans" / "a.dat").string()},
      {"new/dir/b.dat", (root / "new" / "dir" / "b.dat").string()},
      {(root / "c.dat").string(), (root / "c.dat").string()},
      {"in-link/d.dat", (root / "scans" / "d.dat").string()},
      {"scans/../e.dat", (root / "e.dat").string()},
      {"../escape.dat", ""},
      {"scans/../../escape.dat", ""},
      {"new2/../../escape.dat", ""},
      {(dir / "outside" / "abs.dat").string(), ""},
      {"out-link/via-link.dat", ""},
      {".", ""},
      {"", ""},
  };
  // clang-format on
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    worker(id)->job->status = 0;
    log_capture::instance().clear();
    const http_reply rep = put_rooted(r.name);
    if (!r.written.empty()) {
      EXPECT_TRUE(is_stock(rep, http_reply::ok)) << log_capture::instance().dump();
      EXPECT_EQ(fs::file_size(r.written), 7u);
      EXPECT_EQ(job_status_of(id), 0);
    } else {
      // The message repeats the name as the client sent it, not the path it resolves to.
      expect_refused(rep, "PUTIMAGE/wkr1 - '" + r.name + "' lies outside the save root '" + root.string() + "'!");
      EXPECT_EQ(job_status_of(id), 1);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // The three escaping names would all have landed here, one level above the root.
  EXPECT_FALSE(fs::exists(dir / "escape.dat"));
}

// Storing an image needs a known worker but no raw data slot, so it works where PUTSBRAW and
// PUTMBRAW refuse: in a save-only job and in one already failed.
TEST_F(putimage, works_for_save_only_and_failed_jobs) {
  const size_t saver = start_job("save-only", {{"nBands", "40"}, {"SaveToFile", "1"}});
  ASSERT_EQ(saver, 2u);
  manager.set_error(worker(id), 1);
  for (size_t w : {saver, id}) {
    const std::string p = (dir / ("f" + std::to_string(w))).string();
    header_list h = {{"SaveToFileName", p}};
    EXPECT_TRUE(is_stock(run("PUTIMAGE", std::to_string(w), h, body(5)), http_reply::ok));
    EXPECT_EQ(fs::file_size(p), 5u);
  }
  log_capture::instance().clear();
  // Two workers exist by now, so number 3 is unknown and the request is refused before the path is
  // used.
  expect_refused(run("PUTIMAGE", "3", {{"SaveToFileName", (dir / "n").string()}}, body(5)),
                 "PUTIMAGE could not get pointer to worker_info struct for worker #3");
}

}  // namespace
}  // namespace nyx_test
