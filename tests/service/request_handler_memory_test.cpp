// The memory budget as the verbs use it: what an upload holds from its head
// on, what gives it back, the refusal at the limit, and nothing else refused.
#include <cstring>
#include <functional>

#include "core/nyx_mem.h"
#include "tests/service/request_handler_fixture.h"

namespace nyx_test {
namespace {

class budget : public handler_test {
 protected:
  // Slices of 128 x 128 x 4 samples (512 KiB); 2 bands, so a multiband
  // upload holds 1.5 MiB: its slice and the images of its two bands. A
  // reference holds its slice and half its group's kernel (2 bands x 4
  // channels x 100 coefficients of 8 bytes). The calculations are simulated:
  // they need no working memory, so the uploads may fill the whole limit.
  static constexpr size_t big_slice = 128 * 128 * 4 * 8;
  static constexpr size_t kernel_share = 2 * 4 * 100 * 8 / 2;
  void SetUp() override { at_start = nyx_mem::reserved_bytes(); }
  void TearDown() override {
    nyx_mem::set_limit(0);
    handler_test::TearDown();
  }
  size_t open(const std::string& id) {
    return start_job(id, {{"nCols", "128"},
                          {"nLines", "128"},
                          {"nChannels", "4"},
                          {"FakeKernelCalcDelay", "1"},
                          {"FakeUnwrapCalcDelay", "1"}});
  }
  http_reply put_mb(size_t id, int mb, int rep) {
    return run("PUTMBRAW", std::to_string(id),
               {{"cMBSlice", std::to_string(mb)}, {"cRep", std::to_string(rep)}, {"cEcoLine", "2"}}, body(big_slice));
  }
  http_reply put_sb(size_t id, int sb) {
    return run("PUTSBRAW", std::to_string(id), {{"cSBSlice", std::to_string(sb)}, {"cEcoLine", "2"}}, body(big_slice));
  }
  size_t held() const { return nyx_mem::reserved_bytes() - at_start; }
  size_t at_start = 0;
};

TEST_F(budget, uploads_hold_memory_until_released_and_are_refused_beyond_the_limit) {
  nyx_mem::set_limit((size_t(4) << 20) + 2 * kernel_share);
  const size_t a = open("job-A");
  ASSERT_TRUE(is_stock(put_sb(a, 1), http_reply::ok));
  ASSERT_TRUE(is_stock(put_sb(a, 4), http_reply::ok));  // band 2 of the same group
  EXPECT_EQ(held(), 2 * big_slice + 2 * kernel_share);
  ASSERT_TRUE(is_stock(put_mb(a, 1, 1), http_reply::ok));
  ASSERT_TRUE(is_stock(put_mb(a, 2, 1), http_reply::ok));  // exactly at the limit
  EXPECT_EQ(held(), 8 * big_slice + 2 * kernel_share);

  // One more is refused like an allocation failure, naming the limit; the
  // refused job gives back what its head had taken.
  const size_t b = open("job-B");
  log_capture::instance().clear();
  expect_refused(put_mb(b, 1, 1),
                 "PUTMBRAW/wkr2 - MBslice 1 rep 1 echo 1 -> could not allocate 524288 bytes to store it (memory "
                 "limit of 4 MiB reached)!");
  EXPECT_EQ(job_status_of(b), 1);
  EXPECT_EQ(held(), 8 * big_slice + 2 * kernel_share);

  // Nothing else is refused at the limit.
  EXPECT_EQ(start_job("job-C"), 3u);
  EXPECT_TRUE(is_stock(run("ENDJOB", "3", {}), http_reply::ok));
  EXPECT_EQ(run("GET", "/", {}).status, http_reply::ok);

  // The unaliasing releases a multiband slice: its images stay reserved.
  auto w = worker(a);
  manager.free_MBRawData(w, 1, 1, 1);
  const size_t kernels = 2 * kernel_share;
  EXPECT_EQ(held(), 7 * big_slice + kernels);
  // A fetched image gives its share back once its reply has reached the
  // client; the reply's copy counts while it is being sent.
  ASSERT_EQ(manager.set_status_MBUnwrapping(w, 1, 1, 1, status_processing), status_processing);
  auto img = manager.get_ptr_MBUnwrappedImg(w, 1, 1, 1);
  img->allocate(big_slice / 8, 0, false);
  ASSERT_EQ(manager.set_status_MBUnwrapping(w, 1, 1, 1, status_finished), status_finished);
  {
    request_context ctx;
    http_reply rep;
    handler.handle_request(make_request("GETRESULT", std::to_string(a), {{"cSBSlice", "1"}, {"cRep", "1"}}), rep,
                           manager, client, ctx);
    ASSERT_EQ(rep.status, http_reply::ok);
    EXPECT_EQ(held(), 8 * big_slice + kernels);  // 7 in the job, 1 in the reply
    handler.reply_done(manager, ctx, true);
    EXPECT_EQ(held(), 7 * big_slice + kernels);  // 6 in the job, 1 in the reply
  }
  EXPECT_EQ(held(), 6 * big_slice + kernels);
  ASSERT_TRUE(is_stock(put_sb(a, 2), http_reply::ok));  // room again

  // Every share goes with the job, but for the slices its queued events
  // still hold: those go when the events are dropped.
  EXPECT_TRUE(is_stock(run("ENDJOB", std::to_string(a), {}), http_reply::ok));
  EXPECT_TRUE(is_stock(run("ENDJOB", std::to_string(b), {}), http_reply::ok));
  EXPECT_EQ(held(), 4 * big_slice);  // the three references, one multiband slice
  drain_events();
  EXPECT_EQ(held(), 0u);
}

TEST_F(budget, refused_and_failed_uploads_hold_nothing) {
  const size_t a = open("job-A");
  const header_list mb = {{"cMBSlice", "1"}, {"cRep", "1"}, {"cEcoLine", "2"}};
  struct row {
    const char* name;
    std::function<http_reply()> send;
  } rows[] = {
      {"short body", [&] { return run("PUTMBRAW", std::to_string(a), mb, body(big_slice - 1)); }},
      {"unknown worker", [&] { return run("PUTMBRAW", "9", mb, body(big_slice)); }},
      {"another host", [&] { return run("PUTMBRAW", std::to_string(a), mb, body(big_slice), stranger); }},
      {"duplicate", [&] { return put_mb(a, 1, 1); }},
      {"failed job", [&] { return put_sb(a, 2); }},
  };
  ASSERT_TRUE(is_stock(put_mb(a, 1, 1), http_reply::ok));
  const size_t one = held();
  EXPECT_EQ(one, 3 * big_slice);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(is_stock(r.send(), http_reply::bad_request));
    EXPECT_EQ(held(), one);
  }
  run("ENDJOB", std::to_string(a), {});
  drain_events();
  EXPECT_EQ(held(), 0u);
}

}  // namespace
}  // namespace nyx_test
