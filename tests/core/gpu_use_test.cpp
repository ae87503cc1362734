// The device reset lock and the threads that serve a device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/nyx_gpu_use.h"

namespace {

TEST(GpuUse, ResetWaitsForEveryCallBesideItAndNests) {
  std::promise<void> holding, release;
  std::thread caller([&] {
    nyx_gpu_use::shared outer;
    nyx_gpu_use::shared inner;  // a call inside a call: one hold
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  std::atomic<bool> reset_ran(false);
  std::thread reset([&] {
    nyx_gpu_use::exclusive x;
    EXPECT_TRUE(nyx_gpu_use::resetting());
    nyx_gpu_use::exclusive again;  // re-entrant
    nyx_gpu_use::shared own_call;  // the resetting thread's own calls pass
    reset_ran = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reset_ran.load());
  release.set_value();
  caller.join();
  reset.join();
  EXPECT_TRUE(reset_ran.load());
  EXPECT_FALSE(nyx_gpu_use::resetting());
  // Free again for everyone.
  nyx_gpu_use::shared after;
}

TEST(GpuUse, OnlyAServedDevicesOwnThreadsMayFreeItsMemory) {
  EXPECT_FALSE(nyx_gpu_use::served(2));
  EXPECT_TRUE(nyx_gpu_use::may_free(2));  // nobody serves it
  std::promise<void> serving, done;
  std::thread own([&] {
    nyx_gpu_use::serving s(2);
    nyx_gpu_use::serving twice(2);  // counted once
    EXPECT_TRUE(nyx_gpu_use::serves(2));
    EXPECT_TRUE(nyx_gpu_use::may_free(2));
    EXPECT_FALSE(nyx_gpu_use::serves(1));
    serving.set_value();
    done.get_future().wait();
  });
  serving.get_future().wait();
  EXPECT_TRUE(nyx_gpu_use::served(2));
  EXPECT_FALSE(nyx_gpu_use::serves(2));
  EXPECT_FALSE(nyx_gpu_use::may_free(2));
  {
    nyx_gpu_use::exclusive x;  // a reset frees what it likes
    EXPECT_TRUE(nyx_gpu_use::may_free(2));
  }
  EXPECT_TRUE(nyx_gpu_use::may_free(1));
  done.set_value();
  own.join();
  EXPECT_FALSE(nyx_gpu_use::served(2));
  EXPECT_TRUE(nyx_gpu_use::may_free(2));
  nyx_gpu_use::serving out_of_range(-1);
  EXPECT_FALSE(nyx_gpu_use::serves(-1));
}

}  // namespace
