// Every request with a body is vetted on its head: what cannot be served is
// refused before a byte of the body is read, and the memory for a body that
// is read is counted once, for the length announced, within the limit.
#include "core/nyx_mem.h"
#include "tests/service/request_handler_fixture.h"

namespace nyx_test {
namespace {

class heads : public handler_test {
 protected:
  void TearDown() override {
    nyx_mem::set_limit(0);
    handler_test::TearDown();
  }
  // The head of a request announcing length body bytes, shown to the handler.
  bool head(const std::string& method, const std::string& target, const header_list& headers, uint64_t length,
            http_reply& rep, request_context& ctx, const std::string& from = client) {
    return handler.handle_head(make_request(method, target, headers), length, rep, manager, from, ctx);
  }
};

const uint64_t GiB = uint64_t(1) << 30;

TEST_F(heads, refused_without_the_body) {
  nyx_mem::set_limit(size_t(64) << 20);
  struct row {
    const char* name;
    const char* method;
    std::string target;
    std::string from;
    std::string line;
    bool job_failed;
  };
  const std::vector<row> rows = {
      {"unknown verb", "PUTX", "1", client, "Received invalid request", false},
      {"unknown verb naming no worker", "PUT", "", client, "Received invalid request", false},
      {"image for no worker", "PUTIMAGE", "7", client,
       "PUTIMAGE could not get pointer to worker_info struct for worker #7", false},
      {"image from another host", "PUTIMAGE", "1", stranger,
       "PUTIMAGE worker #1 belongs to host 10.1.2.3; request from 10.9.9.9 refused", false},
      {"image with a malformed id", "PUTIMAGE", "x", client, "PUTIMAGE malformed request: id -1", false},
      {"image over the limit", "PUTIMAGE", "1", client,
       "PUTIMAGE/wkr1 - '/tmp/big.dat' -> could not allocate 1073741824 bytes to store it (memory limit of 64 MiB "
       "reached)!",
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    own_server fresh;
    const size_t before = nyx_mem::reserved_bytes();
    log_capture::instance().clear();
    http_reply rep;
    request_context ctx;
    EXPECT_FALSE(fresh.handler.handle_head(make_request(r.method, r.target, {{"SaveToFileName", "/tmp/big.dat"}}), GiB,
                                           rep, fresh.manager, r.from, ctx));
    expect_refused(rep, r.line);
    EXPECT_FALSE(ctx.vetted);
    EXPECT_EQ(ctx.held.bytes(), 0u);
    EXPECT_EQ(nyx_mem::reserved_bytes(), before);
    EXPECT_EQ(fresh.worker()->job->status, r.job_failed ? 1 : 0);
  }
}

TEST_F(heads, image_body_counted_once_for_its_announced_length) {
  nyx_mem::set_limit(size_t(64) << 20);
  const size_t id = start_job();
  const size_t before = nyx_mem::reserved_bytes();
  const uint64_t length = uint64_t(40) << 20;
  {
    http_reply rep;
    request_context ctx;
    ASSERT_TRUE(head("PUTIMAGE", std::to_string(id), {{"SaveToFileName", "/tmp/x.dat"}}, length, rep, ctx));
    EXPECT_TRUE(ctx.vetted);
    EXPECT_EQ(ctx.body_target(), nullptr);  // read into the request
    EXPECT_EQ(ctx.held.bytes(), length);
    EXPECT_EQ(nyx_mem::reserved_bytes(), before + length);

    // A second one would pass the limit with the first still in flight.
    http_reply rep2;
    request_context ctx2;
    log_capture::instance().clear();
    EXPECT_FALSE(head("PUTIMAGE", std::to_string(id), {{"SaveToFileName", "/tmp/y.dat"}}, length, rep2, ctx2));
    expect_refused(rep2,
                   "PUTIMAGE/wkr1 - '/tmp/y.dat' -> could not allocate 41943040 bytes to store it (memory limit of 64 "
                   "MiB reached)!");
    EXPECT_EQ(nyx_mem::reserved_bytes(), before + length);
  }
  EXPECT_EQ(nyx_mem::reserved_bytes(), before);  // given back with the request
}

}  // namespace
}  // namespace nyx_test
