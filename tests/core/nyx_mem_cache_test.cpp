// The allocation cache beneath nyx_data: released blocks come back to the
// next buffer of their class, idle bytes stay within the cap and the memory
// limit, device blocks give way before an allocation is refused, and blocks
// that a simulated reset took are never handed out again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/nyx_clock.h"
#include "core/nyx_data.h"
#include "core/nyx_gpu_use.h"
#include "core/nyx_mem.h"
#include "core/nyx_mem_cache.h"
#include "core/nyx_utils_fft.h"
#include "core/nyx_utils_la.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/log_capture.h"
#include "support/test_devices.h"

namespace {

using nyx_test::log_capture;

constexpr size_t KiB = 1024;

// Starts and ends with an empty cache and its default bounds.
class MemCache : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    nyx_clock::reset_for_tests();
    nyx_mem_cache::set_idle_cap(nyx_mem_cache::default_idle_cap());
    nyx_mem::trim();
  }
};

// The cache's timer acts on its own thread: its effects are waited for.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A host buffer of `bytes` bytes, released again; its address.
const void* released_host_block(size_t bytes) {
  nyx_data<int> b("b");
  b.allocate(bytes / sizeof(int), 0, false);
  const void* p = b.get(0);
  b.release_mem(-1);
  return p;
}

TEST_F(MemCache, HostBlockComesBackToTheNextBufferOfItsClassOnAnyThread) {
  nyx_data<float2> a("a");
  a.allocate(65536, 0, false);  // 512 KiB
  float2* p = a.get(0);
  a.release_mem(-1);
  EXPECT_TRUE(a.isEmpty(0));
  EXPECT_EQ(a.size(0), 0u);
  EXPECT_EQ(nyx_mem::cached_bytes(), 512 * KiB);

  const float2* q = nullptr;
  std::thread([&] {
    nyx_data<float2> b("b");
    b.allocate(65536 - 3, 0, false);  // the same class
    q = b.get(0);
    EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  }).join();
  EXPECT_EQ(q, p);
  EXPECT_EQ(nyx_mem::cached_bytes(), 512 * KiB);

  // Twice the size is another class; small buffers come from the heap.
  nyx_data<float2> c("c");
  c.allocate(2 * 65536, 0, false);
  EXPECT_NE(c.get(0), p);
  c.release_mem(-1);
  released_host_block(4 * KiB);
  EXPECT_EQ(nyx_mem_cache::idle_blocks(), 2u);

  nyx_mem::trim();
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  EXPECT_EQ(nyx_mem_cache::idle_blocks(), 0u);
}

TEST_F(MemCache, IdleBytesStayWithinTheCapOldestGoingFirst) {
  nyx_mem_cache::set_idle_cap(1024 * KiB);
  const void* a = released_host_block(400 * KiB);
  const void* b = released_host_block(448 * KiB);
  const void* c = released_host_block(384 * KiB);  // a must go to make room
  (void)a;
  EXPECT_EQ(nyx_mem_cache::idle_blocks(), 2u);
  EXPECT_EQ(nyx_mem::cached_bytes(), 832 * KiB);
  EXPECT_EQ(released_host_block(448 * KiB), b);
  EXPECT_EQ(released_host_block(384 * KiB), c);

  released_host_block(2048 * KiB);  // larger than the cap: never kept
  EXPECT_LE(nyx_mem::cached_bytes(), 1024 * KiB);

  nyx_mem_cache::set_idle_cap(0);
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  released_host_block(256 * KiB);
  EXPECT_EQ(nyx_mem_cache::idle_blocks(), 0u);
}

TEST_F(MemCache, IdleBytesCountAgainstTheMemoryLimit) {
  nyx_mem::set_limit(4096 * KiB);
  nyx_mem::reserve(3072 * KiB);
  released_host_block(1536 * KiB);  // 3 MiB reserved + 1.5 MiB idle would pass the limit
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  released_host_block(512 * KiB);
  EXPECT_EQ(nyx_mem::cached_bytes(), 512 * KiB);
  // A reservation that needs the idle bytes gets them back.
  EXPECT_TRUE(nyx_mem::try_reserve(1024 * KiB));
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  nyx_mem::release(4096 * KiB);
  nyx_mem::set_limit(0);
}

// An idle block goes back to the system once more than 15 s unused, on the
// cache's own timer: no other cache call comes meanwhile.
TEST_F(MemCache, IdleBlocksExpireOnTheTimerAlone) {
  released_host_block(512 * KiB);
  released_host_block(256 * KiB);
  nyx_clock::advance_for_tests(boost::posix_time::seconds(14));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(nyx_mem::cached_bytes(), 768 * KiB);
  nyx_clock::advance_for_tests(boost::posix_time::seconds(2));
  EXPECT_TRUE(eventually([] { return nyx_mem::cached_bytes() == 0; }));
  EXPECT_EQ(nyx_mem_cache::idle_blocks(), 0u);
  // The timer sleeps again until the next block is due.
  released_host_block(512 * KiB);
  nyx_clock::advance_for_tests(boost::posix_time::seconds(16));
  EXPECT_TRUE(eventually([] { return nyx_mem::cached_bytes() == 0; }));
}

// Threads share blocks of a few classes; a block handed to two owners at
// once would mix their patterns.
TEST_F(MemCache, ConcurrentBuffersNeverShareABlock) {
  std::atomic<int> bad(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t, &bad] {
      for (int i = 0; i < 60; ++i) {
        nyx_data<int> b("t");
        const size_t n = (size_t(1) << 15) << (i % 3);  // 128 KiB, 256 KiB, 512 KiB
        b.allocate(n, 0, false);
        int* p = b.get(0);
        for (size_t k = 0; k < n; k += 1024) p[k] = t * 1000 + i;
        std::this_thread::yield();
        for (size_t k = 0; k < n; k += 1024)
          if (p[k] != t * 1000 + i) ++bad;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- simulated devices --------------------------------------------------------

constexpr size_t kDevMem = 1024 * KiB;

class MemCacheDevice : public MemCache {
 protected:
  void SetUp() override {
    NYX_SIM_ONLY("runtime call counts, fault injection and resets");
    MemCache::SetUp();
    nyx_sim::device_config cfg;
    cfg.total_mem = kDevMem;
    nyx_sim::configure(std::vector<nyx_sim::device_config>(2, cfg));
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  }
  void TearDown() override {
    MemCache::TearDown();
    if (nyx_test::simulated_gpus) nyx_sim::configure(std::vector<nyx_sim::device_config>{});
  }
  static size_t calls(nyx_sim::call k) { return nyx_sim::call_count(k); }
  // A buffer with a copy of `bytes` bytes on place idx, released again.
  static void released_block(size_t bytes, int idx, bool pinned = false) {
    nyx_data<int> b("b");
    b.allocate(bytes / sizeof(int), idx, pinned);
    b.release_mem(-1);
  }
};

TEST_F(MemCacheDevice, SteadyReuseMakesNoRuntimeAllocation) {
  released_block(100 * KiB, 1);
  released_block(100 * KiB, 0, true);
  const size_t mallocs = calls(nyx_sim::call::malloc), host_allocs = calls(nyx_sim::call::host_alloc);
  for (int i = 0; i < 5; ++i) {
    released_block(100 * KiB - 8 * i, 1);
    released_block(100 * KiB - 8 * i, 0, true);
  }
  EXPECT_EQ(calls(nyx_sim::call::malloc), mallocs);
  EXPECT_EQ(calls(nyx_sim::call::free), 0u);
  EXPECT_EQ(calls(nyx_sim::call::host_alloc), host_allocs);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 0u);
  EXPECT_EQ(nyx_sim::live_allocations(0), 1u);

  nyx_mem::trim();
  EXPECT_EQ(calls(nyx_sim::call::free), 1u);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 1u);
  EXPECT_EQ(nyx_sim::live_allocations(0), 0u);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 0u);
}

TEST_F(MemCacheDevice, IdleBlocksGiveWayBeforeARefusal) {
  released_block(600 * KiB, 1);  // idle: 640 KiB of the device's 1 MiB
  log_capture::instance().clear();
  nyx_data<int> b("b");
  ASSERT_TRUE(b.allocate(700 * KiB / 4, 1, false));
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  EXPECT_TRUE(log_capture::instance().contains(
      "b: attempting to allocate 716800 bytes on device 0 (1048576 free, 1048576 total)"))
      << log_capture::instance().dump();

  // Nothing idle to give: the free-memory rule refuses as before.
  nyx_data<int> c("c");
  EXPECT_THROW(c.allocate(400 * KiB / 4, 1, false), const char*);
  EXPECT_TRUE(log_capture::instance().contains(
      "error: c attempted to allocate 409600 bytes on device 0, but only 327680/1048576 free!"));
  EXPECT_EQ(c.size(1), 0u);
}

TEST_F(MemCacheDevice, FailedCudaMallocIsRetriedAfterIdleBlocksAreFreed) {
  released_block(300 * KiB, 1);
  nyx_sim::inject_fault(nyx_sim::call::malloc, cudaErrorMemoryAllocation);
  nyx_data<int> b("b");
  ASSERT_TRUE(b.allocate(500 * KiB / 4, 1, false));
  EXPECT_EQ(calls(nyx_sim::call::free), 1u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the first failure does not linger

  // Without idle blocks a failure stays a failure.
  nyx_sim::inject_fault(nyx_sim::call::malloc, cudaErrorMemoryAllocation);
  nyx_data<int> c("c");
  EXPECT_THROW(c.allocate(100 * KiB / 4, 1, false), const char*);
}

TEST_F(MemCacheDevice, MemoryTakenByAResetIsNeverHandedOutAgain) {
  released_block(200 * KiB, 1);
  const size_t on_device0 = nyx_mem::cached_bytes();
  released_block(200 * KiB, 2);
  nyx_data<int> held("held");
  held.allocate(100 * KiB / 4, 1, false);
  const size_t before = nyx_mem::cached_bytes();
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // device 0
  EXPECT_EQ(nyx_mem::cached_bytes(), before - on_device0);
  held.release_mem(-1);  // its memory is gone: neither freed nor kept
  EXPECT_EQ(nyx_mem::cached_bytes(), before - on_device0);

  const size_t mallocs = calls(nyx_sim::call::malloc);
  nyx_data<int> b("b");
  b.allocate(200 * KiB / 4, 1, false);
  EXPECT_EQ(calls(nyx_sim::call::malloc), mallocs + 1);
  EXPECT_EQ(nyx_sim::live_allocations(0), 1u);

  released_block(50 * KiB, 0, true);
  nyx_sim::configure(std::vector<nyx_sim::device_config>(1));
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  b.release_mem(-1);
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
}

// A thread that serves device 0 (as its calculation threads do) until told
// to stop, running what it is handed on the way.
class device_thread {
 public:
  explicit device_thread(int device)
      : t_([this, device] {
          nyx_gpu_use::serving own(device);
          std::unique_lock<std::mutex> l(m_);
          ready_ = true;
          cv_.notify_all();
          for (;;) {
            cv_.wait(l, [this] { return stop_ || job_; });
            if (job_) {
              job_();
              job_ = nullptr;
              cv_.notify_all();
            }
            if (stop_) return;
          }
        }) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return ready_; });
  }
  ~device_thread() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void run(std::function<void()> f) {
    std::unique_lock<std::mutex> l(m_);
    job_ = std::move(f);
    cv_.notify_all();
    cv_.wait(l, [this] { return !job_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool ready_ = false;
  bool stop_ = false;
  std::thread t_;
};

// Device and page-locked blocks of a device that calculation threads serve
// are freed only on those threads: a trim on any other thread (the request
// thread that ended a job) frees host blocks only, and a release there keeps
// the block idle even beyond the bounds.
TEST_F(MemCacheDevice, OnlyTheDevicesOwnThreadsFreeItsBlocks) {
  device_thread own(0);
  released_block(200 * KiB, 1);
  released_block(200 * KiB, 0, true);
  released_block(300 * KiB, 0);
  nyx_mem::trim();
  EXPECT_EQ(calls(nyx_sim::call::free), 0u);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 0u);
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 208 * KiB);
  EXPECT_EQ(nyx_mem::cached_bytes(), 208 * KiB);  // the host block went
  nyx_mem_cache::set_idle_cap(0);                 // keep nothing idle...
  released_block(100 * KiB, 1);                   // ...but this thread may not free it
  EXPECT_EQ(calls(nyx_sim::call::free), 0u);
  EXPECT_EQ(nyx_sim::live_allocations(0), 2u);

  own.run([] { nyx_mem::trim(); });
  EXPECT_EQ(calls(nyx_sim::call::free), 2u);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 1u);
  EXPECT_EQ(nyx_sim::live_allocations(0), 0u);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 0u);
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 0u);
}

// The timer frees the expired blocks of a device that no thread serves
// itself; those of a served device (and the page-locked ones it owns) are
// its threads' to free: the listeners hear of the device, and its thread
// frees them when asked.
TEST_F(MemCacheDevice, ExpiredBlocksOfAServedDeviceAreLeftToItsThreads) {
  device_thread own(0);
  std::mutex m;
  std::vector<int> told;
  const size_t id = nyx_mem_cache::add_expiry_listener([&](int device) {
    std::lock_guard<std::mutex> g(m);
    told.push_back(device);
  });
  released_block(200 * KiB, 1);
  released_block(200 * KiB, 0, true);  // owned by device 0, current here
  released_block(200 * KiB, 2);        // device 1: no thread serves it
  nyx_clock::advance_for_tests(boost::posix_time::seconds(16));
  EXPECT_TRUE(eventually([] { return calls(nyx_sim::call::free) == 1; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return told == std::vector<int>{0};
  }));
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(1), 0u);
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 208 * KiB);
  EXPECT_EQ(nyx_mem::cached_bytes(), 208 * KiB);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 0u);
  own.run([] { EXPECT_EQ(nyx_mem_cache::release_expired_of(0), 416 * KiB); });
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 0u);
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  EXPECT_EQ(calls(nyx_sim::call::free), 2u);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 1u);
  nyx_mem_cache::remove_expiry_listener(id);
}

// An upload near the limit takes host memory back from the cache (also
// page-locked blocks, under the reset lock), never a device's blocks, which
// take no host memory.
TEST_F(MemCacheDevice, IdleDeviceBlocksTakeNothingFromTheHostLimit) {
  device_thread own(0);
  nyx_mem::set_limit(4096 * KiB);
  nyx_mem::reserve(3072 * KiB);
  released_block(800 * KiB, 1);  // more than the limit leaves: kept all the same
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 832 * KiB);
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  released_block(512 * KiB, 0, true);
  EXPECT_EQ(nyx_mem::cached_bytes(), 512 * KiB);
  EXPECT_TRUE(nyx_mem::try_reserve(1024 * KiB));
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 1u);
  EXPECT_EQ(calls(nyx_sim::call::free), 0u);
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 832 * KiB);
  nyx_mem::release(4096 * KiB);
  nyx_mem::set_limit(0);
  own.run([] { nyx_mem_cache::release_idle_of(0); });
}

// Idle device blocks are bounded by their device's memory, not by the host's.
TEST_F(MemCacheDevice, IdleDeviceBytesAreBoundedByTheDevicesMemory) {
  nyx_mem_cache::set_idle_cap(64 * KiB);  // the host-side bound
  released_block(600 * KiB, 1);
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 640 * KiB);
  {
    nyx_data<int> a("a"), b("b");
    a.allocate(300 * KiB / 4, 1, false);  // beside the idle block
    b.allocate(100 * KiB / 4, 1, false);  // no room left: the idle block gives way
    EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 0u);
  }
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 320 * KiB + 104 * KiB);
}

// The libraries allocate outside the cache (handles, a solver's work space):
// on a device full of idle blocks their allocation is retried once after
// the blocks were given back.
TEST_F(MemCacheDevice, LibraryAllocationsGetTheIdleBlocksBack) {
  released_block(1000 * KiB, 1);  // the whole device, idle
  ASSERT_EQ(nyx_sim::live_bytes(0), kDevMem);
  nyx_test::gpu_thread own(0);  // CULA and a cuBLAS handle
  ASSERT_TRUE(own.handle());
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 0u);

  const int n = 64;
  nyx_data<float2> a("a");
  a.allocate(size_t(n) * n, 0, false);
  for (int i = 0; i < n * n; ++i) a.get(0)[i] = make_float2(i % (n + 1) == 0 ? 2.0f : 0.0f, 0.0f);
  a.copy_to(1);
  size_t free_b = 0, total_b = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_b, &total_b), cudaSuccess);
  released_block(free_b - 4 * KiB, 1);  // room for the pivots, not for getri's work space
  log_capture::instance().clear();
  ASSERT_TRUE(nyxCalcMI(a.get(1), n, n, 1)) << log_capture::instance().dump();
  EXPECT_LT(nyx_mem_cache::device_idle_bytes(0), 4 * KiB);  // only the pivots' block
  std::vector<float2> inv(size_t(n) * n);
  a.copy_to(1, inv.data(), inv.size());
  EXPECT_FLOAT_EQ(inv[0].x, 0.5f);
  EXPECT_FLOAT_EQ(inv[size_t(n) * n - 1].x, 0.5f);
}

// A GPU thread's kept cuFFT plans hold device memory outside the cache: a
// library allocation that finds the device full has them destroyed before
// its one retry, as it has the idle blocks freed.
TEST_F(MemCacheDevice, KeptPlansGiveWayToALibraryAllocation) {
  nyx_test::gpu_thread own(0);  // keeps its plans
  const int len = 1024, count = 16;
  nyx_data<float2> a("a");
  a.allocate(size_t(len) * count, 0, false);
  for (size_t i = 0; i < a.size(0); ++i) a.get(0)[i] = make_float2(i % len == 0 ? 1.0f : 0.0f, 0.0f);
  a.copy_to(1);
  ASSERT_TRUE(nyxCalcFFT<float2>(a.get(1), 1, len, count, 1));  // its plan is kept: 16 KiB + 128 KiB
  size_t free_b = 0, total_b = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_b, &total_b), cudaSuccess);
  nyx_data<int> filler("filler");
  filler.allocate((free_b - 60 * KiB) / 4, 1, false);  // no room for a plan of 8 columns (80 KiB)
  ASSERT_EQ(nyx_mem_cache::device_idle_bytes(0), 0u);

  log_capture::instance().clear();
  const size_t plans = calls(nyx_sim::call::cufft_plan);
  ASSERT_TRUE(nyxCalcFFT<float2>(a.get(1), -1, len, count / 2, 1)) << log_capture::instance().dump();
  EXPECT_EQ(calls(nyx_sim::call::cufft_plan), plans + 2);  // refused, then made
  ASSERT_TRUE(nyxCalcFFT<float2>(a.get(1), 1, len, count, 1)) << log_capture::instance().dump();
  EXPECT_EQ(calls(nyx_sim::call::cufft_plan), plans + 4) << "the first shape's plan was destroyed";
}

TEST_F(MemCacheDevice, ReleaseDeviceFreesItsBlocksAndPageLockedOnes) {
  released_block(200 * KiB, 1);
  released_block(300 * KiB, 2);
  released_block(100 * KiB, 0, true);  // made with device 0 current: its own
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  released_block(40 * KiB, 0, true);  // device 1's
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(nyx_mem::cached_bytes(), 104 * KiB + 40 * KiB);  // device blocks take no host memory
  nyx_mem_cache::release_device(0);
  EXPECT_EQ(nyx_sim::live_allocations(0), 0u);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 1u);
  EXPECT_EQ(nyx_sim::live_allocations(1), 1u);
  EXPECT_EQ(nyx_mem::cached_bytes(), 40 * KiB);
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(0), 0u);
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(1), 320 * KiB);
}

// A device whose context holds a sticky error refuses every free. A failed
// free of an idle block leaves nothing in the account; once the device is
// known lost its blocks, idle or taken, are let go without a runtime call,
// and device 0 goes on as before.
TEST_F(MemCacheDevice, BlocksOfADeadDeviceAreLetGo) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  released_block(40 * KiB, 0, true);  // idle, page-locked, device 1's
  nyx_data<int> held_pinned("held_pinned"), held("held");
  held_pinned.allocate(64 * KiB / 4, 0, true);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  released_block(200 * KiB, 2);
  held.allocate(100 * KiB / 4, 2, false);
  ASSERT_EQ(nyx_mem::cached_bytes(), 40 * KiB);
  ASSERT_TRUE(nyx_mem_cache::device_held(1));

  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  nyx_sim::inject_fault(nyx_sim::call::device_synchronize, cudaErrorIllegalAddress);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);  // sticky from here
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  cudaGetLastError();

  log_capture::instance().clear();
  nyx_mem::release_cached();  // an upload near the limit
  EXPECT_EQ(calls(nyx_sim::call::free_host), 1u);
  EXPECT_TRUE(log_capture::instance().contains(
      "idle page-locked block: cudaFreeHost failed: an illegal memory access was encountered"))
      << log_capture::instance().dump();
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);

  nyx_mem_cache::device_lost(1);
  EXPECT_FALSE(nyx_mem_cache::device_held(1));
  EXPECT_EQ(nyx_mem_cache::device_idle_bytes(1), 0u);
  log_capture::instance().clear();
  held.release_mem(-1);
  held_pinned.release_mem(-1);
  nyx_mem::trim();
  nyx_mem_cache::release_idle_of(1);
  EXPECT_EQ(calls(nyx_sim::call::free), 0u);
  EXPECT_EQ(calls(nyx_sim::call::free_host), 1u);
  EXPECT_EQ(log_capture::instance().count_containing("failed"), 0u) << log_capture::instance().dump();
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);

  released_block(100 * KiB, 1);
  released_block(100 * KiB, 0, true);
  EXPECT_EQ(nyx_mem::cached_bytes(), 104 * KiB);
  nyx_mem::trim();
  EXPECT_EQ(calls(nyx_sim::call::free), 1u);
  EXPECT_EQ(nyx_sim::live_allocations(0), 0u);
}

}  // namespace
