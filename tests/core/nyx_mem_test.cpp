// The memory account: slice data bounded by the limit less the calculation
// reserve, a calculation's working memory reserved whole and lent to its
// thread's buffers, buffers that hold their bytes exactly as long as their
// host copy, and waiters told when memory comes back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/nyx_data.h"
#include "core/nyx_mem.h"
#include "core/nyx_mem_cache.h"

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    nyx_mem::set_limit(0);
    nyx_mem::trim();
    data0 = nyx_mem::data_bytes();
    work0 = nyx_mem::work_bytes();
  }
  void TearDown() override {
    nyx_mem::set_limit(0);
    nyx_mem::trim();
  }
  size_t data() const { return nyx_mem::data_bytes() - data0; }
  size_t work() const { return nyx_mem::work_bytes() - work0; }
  size_t data0 = 0, work0 = 0;
};

// A host buffer of `bytes` bytes (a multiple of 8).
std::unique_ptr<nyx_data<float2>> buffer(size_t bytes) {
  std::unique_ptr<nyx_data<float2>> b(new nyx_data<float2>("b"));
  b->allocate(bytes / sizeof(float2), 0, false);
  return b;
}

TEST_F(Account, DataStayWithinTheLimitLessTheCalculationReserve) {
  nyx_mem::set_limit(4 * MiB);
  {
    nyx_mem::calculation_reserve big(MiB), small(512 * KiB);
    EXPECT_EQ(nyx_mem::calculation_reserve_bytes(), MiB);
    nyx_mem::reservation uploads;
    EXPECT_TRUE(uploads.try_add(3 * MiB));
    EXPECT_FALSE(uploads.try_add(1));
    EXPECT_EQ(data(), 3 * MiB);
    // One calculation of the reserve always fits beside them; a second waits.
    nyx_mem::work_pool one, two;
    EXPECT_TRUE(one.try_open(MiB));
    EXPECT_FALSE(nyx_mem::fits(1));
    EXPECT_FALSE(two.try_open(1));
    EXPECT_EQ(work(), MiB);
    // An upload is never refused because calculations hold memory.
    uploads.give_back();
    nyx_mem::reservation again;
    EXPECT_TRUE(again.try_add(3 * MiB));
  }
  EXPECT_EQ(data(), 0u);
  EXPECT_EQ(work(), 0u);
  // Without a registered calculation the whole limit is for data.
  EXPECT_EQ(nyx_mem::calculation_reserve_bytes(), 0u);
  nyx_mem::reservation all;
  EXPECT_TRUE(all.try_add(4 * MiB));
}

TEST_F(Account, PoolLendsToItsThreadsBuffersAndTheRestGoesBackWithIt) {
  std::unique_ptr<nyx_data<float2>> kept;
  {
    nyx_mem::work_pool pool;
    pool.open(MiB);
    EXPECT_EQ(work(), MiB);
    {
      nyx_mem::work_scope lent(pool);
      auto a = buffer(512 * KiB);
      auto b = buffer(256 * KiB);
      kept = buffer(512 * KiB);  // beyond the pool: reserved on top of it
      EXPECT_EQ(work(), MiB + 256 * KiB);
      EXPECT_EQ(data(), 0u);
      a->release_mem(-1);
      auto c = buffer(512 * KiB);  // back within the pool
      EXPECT_EQ(work(), MiB + 256 * KiB);
      EXPECT_EQ(pool.peak(), MiB + 256 * KiB);
      EXPECT_EQ(pool.overdrawn(), 256 * KiB);
    }
    // Outside the scope a buffer is slice data.
    auto d = buffer(512 * KiB);
    EXPECT_EQ(data(), 512 * KiB);
  }
  // The buffer that outlives its calculation keeps its bytes until it goes.
  EXPECT_EQ(work(), 512 * KiB);
  EXPECT_EQ(kept->host_reserved(), 512 * KiB);
  kept.reset();
  EXPECT_EQ(work(), 0u);
  EXPECT_EQ(data(), 0u);
}

TEST_F(Account, PrepaidBufferHoldsItsShareExactlyAsLongAsItsHostCopy) {
  nyx_mem::reservation share;
  share.add(512 * KiB);
  nyx_data<float2> b("b");
  b.prepay(share.split(512 * KiB));
  EXPECT_EQ(share.bytes(), 0u);
  b.allocate(64 * KiB, 0, false);  // 512 KiB: nothing more is taken
  EXPECT_EQ(data(), 512 * KiB);
  EXPECT_EQ(b.host_reserved(), 512 * KiB);
  b.release_mem(-1);
  EXPECT_EQ(data(), 0u);

  // A share for a copy never made (a result left on a device) goes with the
  // buffer's release too; one copy larger than its share takes the rest.
  nyx_data<float2> img("img");
  nyx_mem::reservation part;
  part.add(256 * KiB);
  img.prepay(std::move(part));
  img.release_mem(-1);
  EXPECT_EQ(data(), 0u);
  nyx_mem::reservation small;
  small.add(256 * KiB);
  img.prepay(std::move(small));
  img.allocate(64 * KiB, 0, false);
  EXPECT_EQ(data(), 512 * KiB);
}

TEST_F(Account, IdleBlocksGiveWayToACalculation) {
  nyx_mem::set_limit(4 * MiB);
  nyx_mem::reservation held;
  held.add(3 * MiB);
  buffer(512 * KiB).reset();  // kept idle: 3.5 MiB of 4
  EXPECT_EQ(nyx_mem::cached_bytes(), 512 * KiB);
  EXPECT_TRUE(nyx_mem::fits(MiB));  // idle blocks count as free
  nyx_mem::work_pool pool;
  EXPECT_TRUE(pool.try_open(MiB));
  EXPECT_EQ(nyx_mem::cached_bytes(), 0u);
}

TEST_F(Account, WaitersAreToldWhenMemoryComesBack) {
  int told = 0;
  nyx_mem::reservation inner;
  inner.add(KiB);
  // A release the telling itself causes is told once it has returned.
  const size_t id = nyx_mem::add_room_listener([&] {
    ++told;
    inner.give_back();
  });
  nyx_mem::reservation r;
  r.add(MiB);
  r.give_back();  // nobody waits: nobody is told
  EXPECT_EQ(told, 0);
  nyx_mem::waiting(+1);
  r.add(MiB);
  r.give_back();
  EXPECT_EQ(told, 2);
  {
    nyx_mem::work_pool pool;
    pool.open(MiB);
    nyx_mem::work_scope lent(pool);
    buffer(512 * KiB).reset();  // back into the pool, not to the account
    EXPECT_EQ(told, 2);
  }
  EXPECT_EQ(told, 3);  // the pool's bytes came back
  nyx_mem::waiting(-1);
  nyx_mem::remove_room_listener(id);
}

}  // namespace
