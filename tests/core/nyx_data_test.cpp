/*
 * Exercises nyx_data, a buffer that keeps copies of one array at numbered places: place 0 is the
 * host and place k, from 1 to 4, is cuda device k - 1. Misuse and runtime failures log a line and
 * then throw a C string, so the checks pair thrown(), which hands back that string, with
 * only_line() or a search of log_capture. Host-only tests come first; those on NyxDataDevice start
 * on device 0 with idle caching off, so that the simulator's counts follow the releases. The
 * captured log is shared state: a test clears it before it expects a single line in a category it
 * has already used.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/nyx_data.h"
#include "core/nyx_gpu_use.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/log_capture.h"
#include "support/test_devices.h"
#include "tests/core/no_idle_cache.h"

namespace {
using nyx_test::log_capture;

// Runs f, which must throw the C string `what`.
std::string thrown(const std::function<void()>& f) {
  try {
    // Only C strings are caught below. An exception of another type leaves this function and fails
    // the test as an unexpected exception.
    f();
  } catch (const char* s) {
    return s;
  }
  // A marker instead of an empty result: compared with "fatal" or "cuda", it fails the check and
  // says why.
  return "<nothing thrown>";
}

// The one line of a category, or a marker naming how many there were.
std::string only_line(const std::string& category, log4cpp::Priority::Value* prio = nullptr) {
  auto lines = log_capture::instance().of_category(category);
  // With a count other than one the result reads like "2 lines in nyx_data::get()", which matches
  // no expected message, so the failed comparison shows the count. prio is then left unset.
  if (lines.size() != 1) return std::to_string(lines.size()) + " lines in " + category;
  if (prio) *prio = lines[0].priority;
  return lines[0].message;
}

TEST(NyxData, FreshBuffer) {
  nyx_data<float2> b("fresh");
  EXPECT_TRUE(b.isEmpty(-1));
  // -5 is answered like -1, as a question about the buffer as a whole. size() and get() reject -1
  // instead.
  EXPECT_TRUE(b.isEmpty(-5));
  for (int k = 0; k <= 4; ++k) {
    EXPECT_TRUE(b.isEmpty(k));
    EXPECT_EQ(b.size(k), 0u);
    EXPECT_EQ(b.nbytes(k), 0u);
  }
  EXPECT_FALSE(b.is_host_pinned());
  // With -1 the release covers the places together. Nothing is allocated here, so it must stay
  // silent, as the empty log two lines below confirms.
  b.release_mem(-1);
  b.memset(0xAB, 0);  // no host copy: nothing to write
  EXPECT_TRUE(log_capture::instance().lines().empty()) << log_capture::instance().dump();

  EXPECT_EQ(thrown([&] { b.get(0); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::get()"), "fresh: received request for unallocated cpu data");
  log_capture::instance().clear();
  // The message names the device, not the place: place 3 is device 2.
  EXPECT_EQ(thrown([&] { b.get(3); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::get()"), "fresh: received request for unallocated gpu data (device 2)");
  // A null address asks for a copy kept by the buffer itself at place 1. There is no copy anywhere
  // to make it from, which is reported before anything is allocated or copied.
  EXPECT_EQ(thrown([&] { b.copy_to(1, nullptr, 0); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::copy_to()"),
            "fresh: error attempting to copy data to idx 1 that does not exist anywhere, programmer error");
  EXPECT_EQ(thrown([&] { b.find_existing_gpu(); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::find_existing_gpu()"), "fresh: no existing gpu data found!");
}

TEST(NyxData, IndicesOutOfRange) {
  // One wrong call together with the log category and printf format it must produce. The index
  // that goes into the format is the second half of the pair in the table.
  struct misuse {
    std::function<void(nyx_data<double>&)> call;
    const char* category;
    const char* message;
  };
  // The two wordings differ in where the number stands, so each case must name the one its method
  // uses.
  const char* const range_d = "b: received request for index %d out of range; fatal programming error";
  const char* const range_e = "b: received request for index out of range; fatal programming error %d";
  auto fmt = [](const char* f, int v) {
    char s[160];
    std::snprintf(s, sizeof s, f, v);
    return std::string(s);
  };
  // Places 0 to 4 are valid, so the cases sit just outside or a little beyond. nbytes(5) is
  // expected under the category of size(). isEmpty and release_mem appear with 5 alone, because a
  // negative index has a meaning there.
  const std::vector<std::pair<misuse, int>> cases = {
      {{[](nyx_data<double>& b) { b.size(7); }, "nyx_data::size()", range_d}, 7},
      {{[](nyx_data<double>& b) { b.size(-1); }, "nyx_data::size()", range_d}, -1},
      {{[](nyx_data<double>& b) { b.nbytes(5); }, "nyx_data::size()", range_d}, 5},
      {{[](nyx_data<double>& b) { b.get(-1); }, "nyx_data::get()", range_d}, -1},
      {{[](nyx_data<double>& b) { b.get(5); }, "nyx_data::get()", range_d}, 5},
      {{[](nyx_data<double>& b) { b.isEmpty(5); }, "nyx_data::isEmpty()", range_e}, 5},
      {{[](nyx_data<double>& b) { b.setEmptyFlag(-1); }, "nyx_data::setEmptyFlag()", range_d}, -1},
      {{[](nyx_data<double>& b) { b.unsetEmptyFlag(5); }, "nyx_data::unsetEmptyFlag()", range_d}, 5},
      {{[](nyx_data<double>& b) { b.allocate(4, 5, false); }, "nyx_data::allocate()", range_e}, 5},
      {{[](nyx_data<double>& b) { b.allocate(4, -1, false); }, "nyx_data::allocate()", range_e}, -1},
      {{[](nyx_data<double>& b) { b.release_mem(5); }, "nyx_data::release_mem()", range_e}, 5},
      {{[](nyx_data<double>& b) { b.memset(0, 6); }, "nyx_data::memset()", range_e}, 6},
      {{[](nyx_data<double>& b) { b.memset(0, -1); }, "nyx_data::memset()", range_e}, -1},
      {{[](nyx_data<double>& b) { b.copy_to(5, nullptr, 0); }, "nyx_data::copy_to()", "b: index out of range %d"}, 5},
      {{[](nyx_data<double>& b) { b.copy_to(-1, nullptr, 0); }, "nyx_data::copy_to()", "b: index out of range %d"}, -1},
  };
  for (const auto& c : cases) {
    log_capture::instance().clear();
    // A new buffer for each case keeps one refused call from influencing the next.
    nyx_data<double> b("b");
    b.allocate(3, 0, false);  // a valid copy, so copy_to reaches its index check alone
    const std::string want = fmt(c.first.message, c.second);
    // The cases carry no names, so the expected message is printed to tell which one failed.
    EXPECT_EQ(thrown([&] { c.first.call(b); }), "fatal") << want;
    log4cpp::Priority::Value prio = 0;
    EXPECT_EQ(only_line(c.first.category, &prio), want);
    EXPECT_EQ(prio, log4cpp::Priority::ERROR) << want;
  }
}

// The element count alone decides what a second allocate does: the same count keeps block and
// contents, and a count of 0 releases the copy.
TEST(NyxData, HostAllocationIsReusedAndReleased) {
  nyx_data<int> b("h");
  EXPECT_TRUE(b.allocate(6, 0, false));
  EXPECT_FALSE(b.isEmpty(0));
  EXPECT_FALSE(b.isEmpty(-1));
  // 6 ints of 4 bytes each.
  EXPECT_EQ(b.nbytes(0), 24u);
  int* p = b.get(0);
  for (int i = 0; i < 6; ++i) p[i] = i * 7;
  // Same count: nothing changes, not even to honour the pinned request.
  EXPECT_TRUE(b.allocate(6, 0, true));
  EXPECT_EQ(b.get(0), p);
  EXPECT_FALSE(b.is_host_pinned());
  EXPECT_EQ(p[5], 35);

  // Each byte becomes 0xAB, so a whole int reads 0xABABABAB. That is negative as an int, hence the
  // cast before the comparison. p is still valid because the block was not replaced.
  b.memset(0x1AB, 0);  // low byte only
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<unsigned>(p[i]), 0xABABABABu);

  // Asking for 0 elements counts as success and goes through the release, which logs its line
  // once. The explicit release afterwards must not add a second one.
  EXPECT_TRUE(b.allocate(0, 0, false));
  EXPECT_TRUE(b.isEmpty(0));
  EXPECT_EQ(b.size(0), 0u);
  EXPECT_EQ(log_capture::instance().count("h: successfully freed host data"), 1u);
  b.release_mem(0);  // already absent: silent
  EXPECT_EQ(log_capture::instance().count("h: successfully freed host data"), 1u);
}

TEST(NyxData, HostCopyToAddress) {
  nyx_data<double> b("hc");
  b.allocate(4, 0, false);
  for (int i = 0; i < 4; ++i) b.get(0)[i] = 1.5 * i;

  // The -1 entries mark elements that a copy has not written.
  double out[4] = {-1, -1, -1, -1};
  // A count of 0 means the whole array: 4 doubles, the 32 bytes named in the log line.
  b.copy_to(0, out, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 1.5 * i);
  char expect_line[128];
  std::snprintf(expect_line, sizeof expect_line, "hc: local host copy 32 bytes to address %p", static_cast<void*>(out));
  EXPECT_TRUE(log_capture::instance().contains(expect_line)) << log_capture::instance().dump();

  double part[4] = {-1, -1, -1, -1};
  // A count of 2 writes 0.0 and 1.5 and stops, so part[2] keeps its -1.
  b.copy_to(0, part, 2);
  EXPECT_EQ(part[1], 1.5);
  EXPECT_EQ(part[2], -1);

  log_capture::instance().clear();
  // Source and destination are the same block here. The call throws like other misuse, but its
  // line is logged at DEBUG rather than ERROR.
  EXPECT_EQ(thrown([&] { b.copy_to(0, b.get(0), 0); }), "fatal");
  log4cpp::Priority::Value prio = 0;
  EXPECT_EQ(only_line("nyx_data::copy_to()", &prio),
            "hc: unnecessary redundant local host -> host copy, programmer error");
  EXPECT_EQ(prio, log4cpp::Priority::DEBUG);

  log_capture::instance().clear();
  // A null address asks the buffer to make its own copy at place 0, and that copy already exists.
  // Refreshing an existing copy is the task of copy_to_forced.
  EXPECT_EQ(thrown([&] { b.copy_to(0, nullptr, 0); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::copy_to()"), "hc: unnecessary duplicate copy operation to idx 0, programming error");

  // More elements than the source holds would read past it.
  log_capture::instance().clear();
  double big[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(thrown([&] { b.copy_to(0, big, 5); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::copy_to()", &prio),
            "hc: copy of 5 elements requested, but the source holds only 4; programming error");
  EXPECT_EQ(prio, log4cpp::Priority::ERROR);
  // The 9 is still there, so the count is checked against the source before anything is written.
  EXPECT_EQ(big[0], 9);
}

// The empty flag marks an existing copy as not valid without freeing it. It can be set only on a
// copy that exists and is not yet flagged, and unset only where it is set. It belongs to the place
// rather than to the block, so it outlives a release.
TEST(NyxData, EmptyFlags) {
  nyx_data<float> b("ef");
  EXPECT_EQ(thrown([&] { b.setEmptyFlag(0); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::setEmptyFlag()"), "ef: attempted to set empty flag on actual empty host data");
  EXPECT_EQ(thrown([&] { b.setEmptyFlag(2); }), "fatal");
  EXPECT_TRUE(log_capture::instance().contains("ef: attempted to set empty flag on actual empty gpu data"));
  EXPECT_EQ(thrown([&] { b.unsetEmptyFlag(0); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::unsetEmptyFlag()"), "ef: attempted to unset nonexistent empty flag on host data");
  EXPECT_EQ(thrown([&] { b.unsetEmptyFlag(4); }), "fatal");
  EXPECT_TRUE(log_capture::instance().contains("ef: attempted to unset nonexistent empty flag on gpu data"));

  b.allocate(2, 0, false);
  float* p = b.get(0);
  b.setEmptyFlag(0);
  EXPECT_TRUE(b.isEmpty(0));
  // The only copy is flagged, so the buffer as a whole counts as empty although its memory is
  // still held.
  EXPECT_TRUE(b.isEmpty(-1));
  EXPECT_EQ(b.get(0), p);  // still allocated
  // A flagged copy counts as empty, so flagging it a second time is refused like flagging a
  // missing one.
  EXPECT_EQ(thrown([&] { b.setEmptyFlag(0); }), "fatal");
  // Releasing leaves the flag; a new copy is then flagged as well.
  b.release_mem(0);
  b.allocate(2, 0, false);
  EXPECT_TRUE(b.isEmpty(0));
  // Clearing the flag is a step of its own: neither the release nor the new allocation above did
  // it.
  b.unsetEmptyFlag(0);
  EXPECT_FALSE(b.isEmpty(0));
  EXPECT_FALSE(b.isEmpty(-1));
}

// Repeats the tests for element sizes of 4 bytes (float, int), 8 bytes (double, float2) and 16
// bytes (double2), where a mistaken byte count would show.
template <typename T>
class NyxDataTyped : public ::testing::Test {};
using element_types = ::testing::Types<double, float, int, double2, float2>;
TYPED_TEST_SUITE(NyxDataTyped, element_types);

TYPED_TEST(NyxDataTyped, HostRoundTripAndSizes) {
  nyx_data<TypeParam> b("t");
  b.allocate(17, 0, false);
  EXPECT_EQ(b.nbytes(0), 17 * sizeof(TypeParam));
  unsigned char* bytes = reinterpret_cast<unsigned char*>(b.get(0));
  // Neighbouring bytes differ: 1, 32, 63 and so on, wrapping at 256, so that i = 9 gives 280 - 256
  // = 24. A copy that is shifted or cut short therefore fails the comparison.
  for (size_t i = 0; i < b.nbytes(0); ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 1);
  std::vector<TypeParam> out(17);
  b.copy_to(0, out.data(), 0);
  // Compares bytes rather than values, since the pattern may form a floating-point NaN, which is
  // unequal even to itself.
  EXPECT_EQ(std::memcmp(out.data(), b.get(0), b.nbytes(0)), 0);
}

// ---- devices ----------------------------------------------------------------

constexpr size_t kDevMem = size_t(1) << 20;

// Four small simulated devices, or the machine's; the calling thread starts
// on device 0. Each test asks for the devices it uses.
class NyxDataDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    NYX_NEED_GPUS(1);
    nyx_test::use_gpus(4, kDevMem);
    // Sets a known starting device, on which the later checks of restored or left-over selections
    // rely.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  }
  void TearDown() override { nyx_test::release_gpus(); }
  static int current_device() {
    // If the query fails, -1 remains, which matches no device number.
    int d = -1;
    cudaGetDevice(&d);
    return d;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so caching stays off while
  // the devices are set up and given back.
  no_idle_cache uncached;  // every release reaches the runtime, as the counts below expect
};

// Builds the expected log text around an address known only at run time. fmt must hold %ld first
// and %p second, in the order of the arguments.
std::string with_ptr(const char* fmt, long bytes, const void* p) {
  char s[200];
  std::snprintf(s, sizeof s, fmt, bytes, p);
  return s;
}

TEST_F(NyxDataDevice, AllocationUpToTheFreeBytes) {
  NYX_SIM_ONLY("memory accounting");
  nyx_data<float2> a("a");
  // Device 3 is neither the start device nor the target, so the check after the allocation can
  // tell a restored selection from one that was never changed.
  ASSERT_EQ(cudaSetDevice(3), cudaSuccess);
  // 1048576 / 8 = 131072 elements at place 2 fill device 1 to the last byte: a request equal to
  // the free memory is still accepted.
  EXPECT_TRUE(a.allocate(kDevMem / sizeof(float2), 2, false));  // exactly the free bytes
  EXPECT_EQ(current_device(), 3);                               // restored
  EXPECT_EQ(a.size(2), kDevMem / sizeof(float2));
  EXPECT_FALSE(a.isEmpty(2));
  EXPECT_EQ(a.find_existing_gpu(), 2);
  EXPECT_EQ(nyx_sim::live_bytes(1), kDevMem);
  EXPECT_TRUE(log_capture::instance().contains(
      "a: attempting to allocate 1048576 bytes on device 1 (1048576 free, 1048576 total)"));
  EXPECT_TRUE(
      log_capture::instance().contains("a: successfully allocated 1048576 bytes on device 1 (0 free, 1048576 total)"));

  log_capture::instance().clear();
  nyx_data<float2> b("b");
  // One float2 of 8 bytes meets 0 free bytes. The refusal comes from comparing sizes, and it
  // throws "cuda_malloc" where misuse throws "fatal".
  EXPECT_EQ(thrown([&] { b.allocate(1, 2, false); }), "cuda_malloc");
  log4cpp::Priority::Value prio = 0;
  EXPECT_EQ(only_line("nyx_data::allocate()", &prio),
            "error: b attempted to allocate 8 bytes on device 1, but only 0/1048576 free!");
  EXPECT_EQ(prio, log4cpp::Priority::ERROR);
  EXPECT_EQ(current_device(), 1);  // a failed device allocation leaves its device selected
  EXPECT_EQ(b.size(2), 0u);

  EXPECT_TRUE(a.allocate(0, 2, false));
  EXPECT_TRUE(a.isEmpty(2));
  EXPECT_EQ(nyx_sim::live_bytes(1), 0u);
  EXPECT_TRUE(log_capture::instance().contains("a: successfully freed data for gpu device 1"));
}

// A copy to the host has completed when cudaMemcpy returns: only the
// device's own threads wait for the device after it, a request thread
// fetching a result does not wait for other threads' work.
TEST_F(NyxDataDevice, CopyToTheHostWaitsForTheDeviceOnlyOnItsOwnThreads) {
  NYX_SIM_ONLY("call counts");
  nyx_data<float2> r("r");
  r.allocate(64, 1, false);
  r.memset(0, 1);
  std::vector<float2> out(64);
  // Taken after the allocation and the fill, which have waits of their own, so that only the copy
  // and the release are measured.
  const size_t before = nyx_sim::call_count(nyx_sim::call::device_synchronize);
  r.copy_to(0, out.data(), 64);
  r.release_mem(-1);
  EXPECT_EQ(nyx_sim::call_count(nyx_sim::call::device_synchronize), before);
  // A separate thread is used because the serving object speaks for the thread that creates it;
  // the test's own thread stays an ordinary one.
  std::thread([&] {
    nyx_gpu_use::serving own(0);
    r.allocate(64, 1, false);
    // Read after the allocation, whose own wait must not be counted. The copy then adds one wait
    // and the release another, hence mine + 1 and mine + 2.
    const size_t mine = nyx_sim::call_count(nyx_sim::call::device_synchronize);
    r.copy_to(0, out.data(), 64);
    EXPECT_EQ(nyx_sim::call_count(nyx_sim::call::device_synchronize), mine + 1);
    r.release_mem(-1);
    EXPECT_EQ(nyx_sim::call_count(nyx_sim::call::device_synchronize), mine + 2);
  }).join();
}

TEST_F(NyxDataDevice, PinnedHostCopyReplacesOrdinaryOnlyWhenTheCountChanges) {
  nyx_data<double> b("pin");
  b.allocate(8, 0, false);
  b.get(0)[3] = 2.5;
  // The count is still 8, so the pinned request is ignored and the value written above survives.
  b.allocate(8, 0, true);
  EXPECT_FALSE(b.is_host_pinned());
  EXPECT_EQ(b.get(0)[3], 2.5);
  if (nyx_test::simulated_gpus) {
    // An ordinary host copy does not come from the cuda runtime, so the simulator counts no host
    // allocation yet.
    EXPECT_EQ(nyx_sim::live_host_allocations(), 0u);
  }
  // One element more forces a new block, and this one honours the pinned request: 9 doubles are 72
  // bytes.
  b.allocate(9, 0, true);
  EXPECT_TRUE(b.is_host_pinned());
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(nyx_sim::live_host_allocations(), 1u);
  }
  EXPECT_TRUE(log_capture::instance().contains("pin: attempting to allocate 72 bytes of pinned memory on host"));
  EXPECT_TRUE(log_capture::instance().contains("pin: successfully allocated 72 bytes of pinned memory on host"));
  b.release_mem(-1);
  EXPECT_FALSE(b.is_host_pinned());
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(nyx_sim::live_host_allocations(), 0u);
  }
}

TEST_F(NyxDataDevice, HostAndDeviceTransfers) {
  NYX_NEED_GPUS(2);
  nyx_data<double2> b("x");
  b.allocate(5, 0, false);
  for (int i = 0; i < 5; ++i) b.get(0)[i] = make_double2(i, -2.0 * i);
  // Place 1 is absent, so the copy is allocated there and then filled from the host: 5 elements of
  // 16 bytes, 80 in all.
  b.copy_to(1, nullptr, 0);
  EXPECT_EQ(b.size(1), 5u);
  EXPECT_TRUE(log_capture::instance().contains("x: copy 80 bytes from host to gpu 1"));

  double2 out[5] = {};
  // Now that place 1 holds a copy, giving an address reads that copy out instead of making one.
  b.copy_to(1, out, 0);
  EXPECT_EQ(out[4].y, -8.0);
  EXPECT_TRUE(log_capture::instance().contains(with_ptr("x: manual gpu copy %ld bytes to address %p", 80, out)));
  // The address is the device copy itself, so the copy would go onto its own source.
  EXPECT_EQ(thrown([&] { b.copy_to(1, b.get(1), 0); }), "fatal");
  EXPECT_TRUE(log_capture::instance().contains("x: unnecessary redundant local gpu copy, programmer error"));
  EXPECT_EQ(thrown([&] { b.copy_to(1, nullptr, 0); }), "fatal");
  EXPECT_TRUE(log_capture::instance().contains("x: unnecessary duplicate copy operation to idx 1, programming error"));

  // Only the device copy left: into a caller's memory, the host stays absent.
  b.release_mem(0);
  double2 part[5] = {};
  // With the host copy gone the data comes from device 0: 3 elements of 16 bytes, 48 in all.
  // part[3] keeps its initial zero.
  b.copy_to(0, part, 3);
  EXPECT_EQ(part[2].x, 2.0);
  EXPECT_EQ(part[3].x, 0.0);
  EXPECT_TRUE(b.isEmpty(0));
  EXPECT_TRUE(log_capture::instance().contains(with_ptr("x: copy %ld bytes from gpu 1 to host address %p", 48, part)));

  log_capture::instance().clear();
  // The limit is the size of the device copy that serves as source, 5 elements, as the host has
  // none.
  EXPECT_EQ(thrown([&] { b.copy_to(0, part, 6); }), "fatal");
  EXPECT_EQ(only_line("nyx_data::copy_to()"),
            "x: copy of 6 elements requested, but the source holds only 5; programming error");

  // A device place with an address makes the device copy and leaves the address alone.
  nyx_data<int> h("h");
  h.allocate(3, 0, false);
  h.memset(0x01, 0);
  int untouched[3] = {7, 7, 7};
  // The meaning of the call depends on whether place 2 is filled: absent, as here, it is created
  // and the address ignored; present, as in the same call below, it is read into the address.
  h.copy_to(2, untouched, 0);
  EXPECT_EQ(h.size(2), 3u);
  EXPECT_EQ(untouched[0], 7);
  int back[3] = {};
  h.copy_to(2, back, 0);
  EXPECT_EQ(back[2], 0x01010101);
}

TEST_F(NyxDataDevice, HostCopyFromTheOnlyDeviceCopy) {
  NYX_NEED_GPUS(3);
  nyx_data<float> b("p3");
  b.allocate(8, 3, false);
  b.memset(0x3F, 3);
  b.copy_to(0, nullptr, 0);
  ASSERT_EQ(b.size(0), 8u);
  // A host copy made from a device is page-locked without being asked for.
  EXPECT_TRUE(b.is_host_pinned());
  uint32_t bits;
  // Takes the bits of the last element, the end of the 32 bytes, so a copy that stopped early
  // would be noticed.
  std::memcpy(&bits, b.get(0) + 7, 4);
  EXPECT_EQ(bits, 0x3F3F3F3Fu);
  EXPECT_TRUE(log_capture::instance().contains("p3: copy 32 bytes from gpu 3 to host"));
  EXPECT_EQ(thrown([&] { b.copy_to(0, nullptr, 0); }), "fatal");
  EXPECT_TRUE(log_capture::instance().contains("p3: unnecessary duplicate copy operation to idx 0, programming error"));
}

TEST_F(NyxDataDevice, DeviceToDeviceLeavesAPinnedHostCopy) {
  NYX_NEED_GPUS(2);
  nyx_data<int> b("dd");
  b.allocate(4, 1, false);
  b.memset(0x11, 1);
  // The data passes through the host, which is why place 0 is filled afterwards. All 4 elements
  // arrive although 2 were named.
  b.copy_to(2, nullptr, 2);  // n plays no part on this road
  EXPECT_EQ(b.size(1), 4u);
  EXPECT_EQ(b.size(0), 4u);
  EXPECT_EQ(b.size(2), 4u);
  EXPECT_TRUE(b.is_host_pinned());
  if (nyx_test::simulated_gpus) {
    EXPECT_EQ(nyx_sim::live_allocations(1), 1u);
  }
  int out[4] = {};
  b.copy_to(2, out, 0);
  EXPECT_EQ(out[3], 0x11111111);
}

TEST_F(NyxDataDevice, ForcedCopyRefreshesAValidCopy) {
  nyx_data<float> b("f");
  b.allocate(2, 0, false);
  b.get(0)[0] = 1.0f;
  b.copy_to_forced(1);  // absent: an ordinary copy
  b.get(0)[0] = 2.0f;
  // copy_to would throw here because place 1 already has a copy; the forced form overwrites it, so
  // 2.0 must come back below.
  b.copy_to_forced(1);  // valid: rewritten from the host
  EXPECT_FALSE(b.isEmpty(1));
  float out[2];
  b.copy_to(1, out, 0);
  EXPECT_EQ(out[0], 2.0f);

  // Makes the device copy differ from the host, which still holds 2.0. Reading 0.0 from the host
  // afterwards proves the direction of the copy.
  b.memset(0, 1);
  b.copy_to_forced(0);  // the host rewritten from the first device copy
  EXPECT_FALSE(b.isEmpty(0));
  EXPECT_EQ(b.get(0)[0], 0.0f);

  // A flagged device copy is still found and read.
  b.setEmptyFlag(1);
  // find_existing_gpu and get look at the allocation, not at the flag; isEmpty is the one that
  // heeds it.
  EXPECT_EQ(b.find_existing_gpu(), 1);
  EXPECT_NE(b.get(1), nullptr);
  EXPECT_TRUE(b.isEmpty(1));
}

TEST_F(NyxDataDevice, FailedCudaCalls) {
  NYX_SIM_ONLY("fault injection");
  // One injected failure. prepare runs before the fault is armed and act with it armed. kind,
  // status and nth choose which runtime call fails and how. thrown and message are the expected
  // outcome, and check looks at the buffer afterwards.
  struct failure_case {
    const char* what;
    nyx_sim::call kind;
    int status;
    int nth;
    std::function<void(nyx_data<float>&)> prepare, act;
    const char* thrown;
    std::string message;
    std::function<void(nyx_data<float>&)> check;
  };
  auto none = [](nyx_data<float>&) {};
  // The host copy is filled so that the transfers start from defined bytes.
  auto host4 = [](nyx_data<float>& b) {
    b.allocate(4, 0, false);
    b.memset(0, 0);
  };
  auto dev4 = [](nyx_data<float>& b) { b.allocate(4, 2, false); };
  const std::string inval = cudaGetErrorString(cudaErrorInvalidValue);
  const std::string oom = cudaGetErrorString(cudaErrorMemoryAllocation);
  const std::string unknown = cudaGetErrorString(cudaErrorUnknown);
  // nth tells apart calls of the same kind within one action. The first cudaSetDevice selects the
  // target and the second restores the caller's device; memory is queried before and after the
  // allocation. A copy to an absent place 3 first waits for its allocation, so the wait after the
  // copy itself is the second.
  const std::vector<failure_case> cases = {
      {"get device", nyx_sim::call::get_device, cudaErrorInvalidValue, 1, none,
       [](nyx_data<float>& b) { b.allocate(4, 2, false); }, "cuda", "e: cudaGetDevice failed: " + inval,
       [](nyx_data<float>& b) { EXPECT_EQ(b.size(2), 0u); }},
      {"set device", nyx_sim::call::set_device, cudaErrorInvalidValue, 1, none,
       [](nyx_data<float>& b) { b.allocate(4, 2, false); }, "cuda", "e: cudaSetDevice failed for device 1: " + inval,
       none},
      {"restore device", nyx_sim::call::set_device, cudaErrorInvalidValue, 2, none,
       [](nyx_data<float>& b) { b.allocate(4, 2, false); }, "cuda",
       "e: cudaSetDevice failed for initial device 0: " + inval,
       [](nyx_data<float>& b) {
         EXPECT_EQ(b.size(2), 0u);
         // The step that failed is the one back to device 0, so the target stays selected.
         EXPECT_EQ(current_device(), 1);
       }},
      {"memory status before", nyx_sim::call::mem_get_info, cudaErrorInvalidValue, 1, none,
       [](nyx_data<float>& b) { b.allocate(4, 2, false); }, "cuda",
       "e: cudaMemGetInfo (1) failed for device 1: " + inval, none},
      {"memory status after", nyx_sim::call::mem_get_info, cudaErrorInvalidValue, 2, none,
       [](nyx_data<float>& b) { b.allocate(4, 2, false); }, "cuda",
       "e: cudaMemGetInfo (2) failed for device 1: " + inval,
       [](nyx_data<float>& b) {
         EXPECT_EQ(b.size(2), 0u);
         // The block is not lost: a new allocation replaces it.
         b.allocate(4, 2, false);
         EXPECT_EQ(nyx_sim::live_allocations(1), 1u);
       }},
      {"device allocation", nyx_sim::call::malloc, cudaErrorMemoryAllocation, 1, none,
       [](nyx_data<float>& b) { b.allocate(4, 2, false); }, "cuda_malloc", "e: cudaMalloc failed for device 1: " + oom,
       [](nyx_data<float>& b) {
         EXPECT_EQ(b.size(2), 0u);
         EXPECT_EQ(current_device(), 1);
       }},
      {"pinned allocation", nyx_sim::call::host_alloc, cudaErrorMemoryAllocation, 1, none,
       [](nyx_data<float>& b) { b.allocate(4, 0, true); }, "malloc", "e: cudaHostAlloc failed: " + oom,
       [](nyx_data<float>& b) { EXPECT_EQ(b.size(0), 0u); }},
      {"host to device", nyx_sim::call::memcpy, cudaErrorInvalidValue, 1, host4,
       [](nyx_data<float>& b) { b.copy_to(3, nullptr, 0); }, "cuda", "e: cudaMemcpy failed for host -> idx 3: " + inval,
       [](nyx_data<float>& b) { EXPECT_EQ(b.size(3), 4u); }},
      {"device to host", nyx_sim::call::memcpy, cudaErrorInvalidValue, 1, dev4,
       [](nyx_data<float>& b) { b.copy_to(0, nullptr, 0); }, "cuda", "e: cudaMemcpy failed for src 2: " + inval,
       [](nyx_data<float>& b) { EXPECT_EQ(b.size(0), 4u); }},
      {"device to address", nyx_sim::call::memcpy, cudaErrorInvalidValue, 1, dev4,
       [](nyx_data<float>& b) {
         float out[4];
         b.copy_to(2, out, 0);
       },
       "cuda", "e: cudaMemcpy failed for idx 2: " + inval, none},
      {"fill", nyx_sim::call::memset, cudaErrorInvalidValue, 1, dev4, [](nyx_data<float>& b) { b.memset(0, 2); },
       "cuda", "e: cudaMemset failed for idx 2: " + inval, none},
      {"device release", nyx_sim::call::free, cudaErrorInvalidDevicePointer, 1, dev4,
       [](nyx_data<float>& b) { b.release_mem(-1); }, "cuda",
       "e: cudaFree failed for gpu device 1: " + std::string(cudaGetErrorString(cudaErrorInvalidDevicePointer)),
       [](nyx_data<float>& b) { EXPECT_EQ(b.size(2), 4u); }},
      {"pinned release", nyx_sim::call::free_host, cudaErrorInvalidValue, 1,
       [](nyx_data<float>& b) { b.allocate(4, 0, true); }, [](nyx_data<float>& b) { b.release_mem(0); }, "cuda",
       "e: cudaFreeHost failed: " + inval,
       [](nyx_data<float>& b) {
         // A refused free leaves the copy in the buffer, still page-locked, so that it can be
         // released later.
         EXPECT_EQ(b.size(0), 4u);
         EXPECT_TRUE(b.is_host_pinned());
       }},
      // A wait after a step that reports an error (here one that does not
      // stick) fails the step instead of losing the error.
      {"wait after a device allocation", nyx_sim::call::device_synchronize, cudaErrorUnknown, 1, none,
       [](nyx_data<float>& b) { b.allocate(4, 2, false); }, "cuda",
       "e: cudaDeviceSynchronize after cudaMalloc failed: " + unknown,
       [](nyx_data<float>& b) {
         EXPECT_EQ(b.size(2), 0u);
         b.allocate(4, 2, false);
         EXPECT_EQ(nyx_sim::live_allocations(1), 1u);
       }},
      {"wait after a fill", nyx_sim::call::device_synchronize, cudaErrorUnknown, 1, dev4,
       [](nyx_data<float>& b) { b.memset(0, 2); }, "cuda",
       "e: cudaDeviceSynchronize after cudaMemset failed: " + unknown, none},
      {"wait after host to device", nyx_sim::call::device_synchronize, cudaErrorUnknown, 2, host4,
       [](nyx_data<float>& b) { b.copy_to(3, nullptr, 0); }, "cuda",
       "e: cudaDeviceSynchronize after cudaMemcpy failed: " + unknown,
       [](nyx_data<float>& b) { EXPECT_EQ(b.size(3), 4u); }},
      {"wait after device to address", nyx_sim::call::device_synchronize, cudaErrorUnknown, 1, dev4,
       [](nyx_data<float>& b) {
         float out[4];
         b.copy_to(2, out, 0);
       },
       "cuda", "e: cudaDeviceSynchronize after cudaMemcpy failed: " + unknown, none},
      {"wait after device to host on the device's thread", nyx_sim::call::device_synchronize, cudaErrorUnknown, 1, dev4,
       [](nyx_data<float>& b) {
         // Place 2 is device 1. Only a thread serving that device waits after a copy to the host,
         // so without this line the injected fault would not be met.
         nyx_gpu_use::serving own(1);
         b.copy_to(0, nullptr, 0);
       },
       "cuda", "e: cudaDeviceSynchronize after cudaMemcpy failed: " + unknown, none},
      {"wait after a release on the device's thread", nyx_sim::call::device_synchronize, cudaErrorUnknown, 1, dev4,
       [](nyx_data<float>& b) {
         // As with the copy to the host, the wait after a release happens only on the device's own
         // thread.
         nyx_gpu_use::serving own(1);
         b.release_mem(-1);
       },
       "cuda", "e: cudaDeviceSynchronize after cudaFree failed: " + unknown,
       [](nyx_data<float>& b) { EXPECT_EQ(b.size(2), 0u) << "given back all the same"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nyx_sim::clear_faults();
    // An earlier case may have left device 1 selected, and the restore message names initial
    // device 0.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    nyx_data<float> b("e");
    c.prepare(b);
    log_capture::instance().clear();
    // Armed after prepare, so nth counts only the calls that act makes.
    nyx_sim::inject_fault(c.kind, c.status, c.nth);
    EXPECT_EQ(thrown([&] { c.act(b); }), c.thrown);
    bool found = false;
    // Searches the whole log, since the action may also write progress lines before it fails.
    for (const auto& l : log_capture::instance().lines())
      if (l.message == c.message && l.priority == log4cpp::Priority::ERROR) found = true;
    EXPECT_TRUE(found) << c.message << "\n" << log_capture::instance().dump();
    c.check(b);
    // Must come before b goes out of scope, so that its destructor can free what is left without
    // meeting a fault.
    nyx_sim::clear_faults();
  }
  // Every block was released in the end, even those of failed allocations.
  EXPECT_EQ(nyx_sim::live_allocations(1), 0u);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 0u);
}

TEST_F(NyxDataDevice, DestructorReleasesEverythingAndNeverThrows) {
  NYX_SIM_ONLY("fault injection");
  {
    nyx_data<double> b("d");
    b.allocate(4, 0, true);
    b.allocate(4, 1, false);
    b.allocate(4, 3, false);
    // Each fault strikes the next call of its kind. The first cudaFree is for place 1, device 0,
    // so the one for place 3, device 2, succeeds.
    nyx_sim::inject_fault(nyx_sim::call::free_host, cudaErrorInvalidValue);
    nyx_sim::inject_fault(nyx_sim::call::free, cudaErrorInvalidDevicePointer);
  }  // a throw here would end the test program
  const std::string inval = cudaGetErrorString(cudaErrorInvalidValue);
  const std::string badptr = cudaGetErrorString(cudaErrorInvalidDevicePointer);
  std::vector<std::string> got;
  for (const auto& l : log_capture::instance().of_category("nyx_data::release_mem()")) got.push_back(l.message);
  // The order matters too: the host first, then the devices in rising order, with a failure at one
  // place not stopping the next.
  const std::vector<std::string> want = {"d: cudaFreeHost failed: " + inval,
                                         "d: cudaFree failed for gpu device 0: " + badptr,
                                         "d: successfully freed data for gpu device 2"};
  EXPECT_EQ(got, want);
  // Device 0 is not checked, because its free was refused.
  EXPECT_EQ(nyx_sim::live_allocations(2), 0u);
}

template <typename T>
class NyxDataDeviceTyped : public NyxDataDevice {};
TYPED_TEST_SUITE(NyxDataDeviceTyped, element_types);

TYPED_TEST(NyxDataDeviceTyped, RoundTripThroughEveryDevice) {
  NYX_NEED_GPUS(4);
  nyx_data<TypeParam> b("rt");
  b.allocate(17, 0, false);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(b.get(0));
  std::vector<unsigned char> want(b.nbytes(0));
  // want keeps a separate record of the pattern, as the host copy is released before the final
  // comparison.
  for (size_t i = 0; i < want.size(); ++i) want[i] = bytes[i] = static_cast<unsigned char>(i * 31 + 1);
  for (int k = 1; k <= 4; ++k) {
    b.copy_to(k, nullptr, 0);
    EXPECT_EQ(b.nbytes(k), 17 * sizeof(TypeParam));
  }
  // Releasing places 0 to 3 leaves the copy made last as the only source, so the comparison tests
  // what reached device 3.
  b.release_mem(0);
  b.release_mem(1);
  b.release_mem(2);
  b.release_mem(3);
  b.copy_to(0, nullptr, 0);  // from place 4 only
  EXPECT_EQ(std::memcmp(b.get(0), want.data(), want.size()), 0);
  b.release_mem(-1);
  for (int k = 0; k <= 4; ++k) EXPECT_TRUE(b.isEmpty(k));
  if (nyx_test::simulated_gpus) {
    for (int d = 0; d < 4; ++d) EXPECT_EQ(nyx_sim::live_allocations(d), 0u);
    EXPECT_EQ(nyx_sim::live_host_allocations(), 0u);
  }
}

}  // namespace
