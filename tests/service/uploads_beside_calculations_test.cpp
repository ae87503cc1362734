// Uploads while a calculation thread has the slot's slice in its hands: a
// duplicate PUTMBRAW is refused (or turned away as already processed) on what
// the slot tells under the jobs lock, never on the buffer's own fields, which
// the unaliasing changes meanwhile. Under ThreadSanitizer these cases ran
// into a data race; in every build they check the outcome.
#include <cstring>
#include <string>
#include <vector>

#include "jobs/mb_grappa_test_env.h"
#include "support/protocol_client.h"
#include "tests/service/request_handler_fixture.h"

namespace nyx_test {
namespace {

class beside_calculations : public handler_test {
 protected:
  // 2 bands of 32 x 32 x 4 samples, one multiband slice, real calculations
  // on one CPU thread.
  size_t open(const std::string& id) {
    return start_job(id, {{"nCols", "32"},
                          {"nLines", "32"},
                          {"nChannels", "4"},
                          {"nMBSlices", "1"},
                          {"KernelSize", "3"},
                          {"RegularizationAlgo", "1"},
                          {"DoublePrecisionKernelCalc", "0"}});
  }
  static std::vector<char> bytes_of(const slice_t& s) {
    const std::string b = nyx_test::slice_bytes(s);
    return std::vector<char>(b.begin(), b.end());
  }
  http_reply put_mb(size_t id) {
    return run("PUTMBRAW", std::to_string(id), {{"cMBSlice", "1"}, {"cRep", "1"}, {"cEcoLine", "17"}}, bytes_of(mb));
  }
  void put_references(size_t id) {
    for (int sb = 1; sb <= 2; ++sb)
      ASSERT_TRUE(is_stock(run("PUTSBRAW", std::to_string(id), {{"cSBSlice", std::to_string(sb)}, {"cEcoLine", "17"}},
                               bytes_of(refs[size_t(sb - 1)])),
                           http_reply::ok));
  }
  // Only errors are written while the threads run: every line written
  // takes the capture's lock, which would order the two threads' accesses
  // and hide a race from the sanitizer.
  void SetUp() override {
    set_root_priority(log4cpp::Priority::ERROR);
    slice_geometry g;
    g.nCols = g.nLines = 32;
    g.nChannels = 4;
    g.nBands = 2;
    refs = make_sb_slices(g);
    mb = make_mb_slice(refs, g, 1, 0, 16);
  }
  void TearDown() override {
    set_root_priority(log4cpp::Priority::DEBUG);
    handler_test::TearDown();
  }
  std::vector<slice_t> refs;
  slice_t mb;
};

TEST_F(beside_calculations, duplicate_multiband_slice_during_and_after_its_unaliasing) {
  mb_test::calc_pool pool(manager, 1, {}, 0);

  // While it is calculated: the slot still holds the slice, unless the
  // thread has been quicker than the duplicate (a loaded machine) and the
  // bands are processed already. Either refusal is right; nothing else is.
  const size_t a = open("during");
  put_references(a);
  ASSERT_TRUE(is_stock(put_mb(a), http_reply::ok));
  log_capture::instance().clear();
  const http_reply dup = put_mb(a);
  EXPECT_TRUE(is_stock(dup, http_reply::bad_request));
  const std::vector<std::string> during = errors();
  EXPECT_TRUE(
      during == std::vector<std::string>{"PUTMBRAW/wkr1 - MBslice 1 rep 1 echo 1 already exists!"} ||
      during == std::vector<std::string>{"PUTMBRAW/wkr1 MBslice 1 / SBslice 1 rep 1 echo 1 already processed or error"})
      << log_capture::instance().dump();
  EXPECT_EQ(job_status_of(a), 1);

  // Once it is unaliased (the slice released by the calculation thread, its
  // bands finished): the slot is free, and its bands are processed already.
  const size_t b = open("after");
  put_references(b);
  ASSERT_TRUE(is_stock(put_mb(b), http_reply::ok));
  auto w = worker(b);
  ASSERT_TRUE(mb_test::wait_until([&] {
    return manager.get_status_MBUnwrapping(w, 1, 1, 1) == status_finished &&
           manager.get_status_MBUnwrapping(w, 2, 1, 1) == status_finished;
  }));
  log_capture::instance().clear();
  expect_refused(put_mb(b), "PUTMBRAW/wkr2 MBslice 1 / SBslice 1 rep 1 echo 1 already processed or error");
  EXPECT_EQ(job_status_of(b), 1);
  drain_events();
}

}  // namespace
}  // namespace nyx_test
