// The simulator itself: its device configuration, memory accounting,
// pointer checks, launches and fault injection (built only with NYX_GPU=sim).
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gpu_sim_fixture.h"

using nyx_sim::call;
using nyx_test::gpu_sim;
using nyx_test::sim_device;

// parse_devices takes either a plain count or a list of devices separated by semicolons, each with
// settings separated by commas. It replaces what d held before: after the second call there are
// two entries, not four.
TEST(GpuSimDevices, ParsesCountAndPerDeviceSettings) {
  std::vector<nyx_sim::device_config> d;
  ASSERT_TRUE(nyx_sim::parse_devices("2", d));
  ASSERT_EQ(d.size(), 2u);
  // A bare count gives the defaults for each device: 8 GiB of memory, architecture 8 and unified
  // addressing.
  EXPECT_EQ(d[1].total_mem, size_t(8) << 30);
  EXPECT_EQ(d[1].major, 8);
  EXPECT_TRUE(d[1].unified_addressing);

  // The suffixes are powers of 1024, so 4096M is 4096 << 20 bytes, which is 4 GiB, and 512K is 512
  // << 10 bytes. A name may hold a space.
  ASSERT_TRUE(nyx_sim::parse_devices("mem=4096M,cc=7.5,uva=1,ecc=1;mem=512K,cc=1.3,uva=0,name=old card", d));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].total_mem, size_t(4096) << 20);
  EXPECT_EQ(d[0].minor, 5);
  EXPECT_TRUE(d[0].ecc);
  EXPECT_EQ(d[1].total_mem, size_t(512) << 10);
  // Folds major and minor into one number, so cc=1.3 reads as 13.
  EXPECT_EQ(d[1].major * 10 + d[1].minor, 13);
  EXPECT_FALSE(d[1].unified_addressing);
  EXPECT_EQ(d[1].name, "old card");

  // The number after @ picks the kernel that faults. Without it the first one does, so fault=700
  // gives fault_nth 1 and fault=719@3 gives 3.
  ASSERT_TRUE(nyx_sim::parse_devices("mem=1G,fault=700;fault=719@3", d));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].fault, 700);
  EXPECT_EQ(d[0].fault_nth, 1);
  EXPECT_EQ(d[1].fault, 719);
  EXPECT_EQ(d[1].fault_nth, 3);

  ASSERT_TRUE(nyx_sim::parse_devices("", d));
  EXPECT_TRUE(d.empty());
  // Among the refused forms are a unit or key that is not known, a number without its digits, an
  // empty entry between two semicolons and a negative count. Fault codes and kernel positions
  // start at 1, so fault=0 and fault=700@0 are refused as well.
  for (const char* bad : {"mem=x", "mem=1T", "size=1", "cc=", "cc=7.x", "uva=2", "mem=1G;;cc=7.0", "-1", "mem",
                          "fault=0", "fault=x", "fault=700@0", "fault=700@"})
    EXPECT_FALSE(nyx_sim::parse_devices(bad, d)) << bad;
}

TEST_F(gpu_sim, NoDeviceAnswersNoDeviceEverywhere) {
  nyx_sim::configure(std::vector<nyx_sim::device_config>{});
  // Starts at 5 so that the 0 checked below must have been written by the failing call.
  int count = 5;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "no CUDA-capable device is detected");
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
  EXPECT_EQ(cudaHostAlloc(&p, 16, cudaHostAllocPortable), cudaErrorNoDevice);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
}

TEST_F(gpu_sim, PropertiesComeFromTheConfiguration) {
  // The arguments are memory, major, minor and unified addressing. The first device differs from
  // the defaults in each of the last three, so a property filled from a default would show.
  nyx_sim::configure({sim_device(3 << 20, 2, 1, false), sim_device(1 << 20)});
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "nyx simulated GPU");
  EXPECT_EQ(p.totalGlobalMem, size_t(3) << 20);
  EXPECT_EQ(p.major, 2);
  EXPECT_EQ(p.minor, 1);
  EXPECT_EQ(p.unifiedAddressing, 0);
  EXPECT_EQ(p.ECCEnabled, 0);
  // With two devices the valid indices are 0 and 1; one past the end and a negative index are both
  // refused.
  EXPECT_EQ(cudaGetDeviceProperties(&p, 2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice);
}

TEST_F(gpu_sim, MemoryIsCountedAgainstTheFreeBytes) {
  size_t free_b = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_b, &total), cudaSuccess);
  EXPECT_EQ(free_b, size_t(1) << 20);
  EXPECT_EQ(total, size_t(1) << 20);

  void* big = nullptr;
  // One byte more than is free has to be refused, and the pointer is still null afterwards.
  EXPECT_EQ(cudaMalloc(&big, free_b + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(big, nullptr);
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free_b, &total), cudaSuccess);
  // The count is exact, with no rounding up to a granule: 1048576 - 1000 leaves 1047576 bytes.
  EXPECT_EQ(free_b, (size_t(1) << 20) - 1000);
  ASSERT_EQ(cudaMalloc(&big, free_b), cudaSuccess);  // exactly the free bytes
  ASSERT_EQ(cudaMemGetInfo(&free_b, &total), cudaSuccess);
  EXPECT_EQ(free_b, 0u);
  void* one = nullptr;
  EXPECT_EQ(cudaMalloc(&one, 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(nyx_sim::live_allocations(0), 2u);
  // The two live blocks add up to the whole device, 1000 + 1047576 = 1048576 bytes, and device 1
  // is charged nothing for them.
  EXPECT_EQ(nyx_sim::live_bytes(0), size_t(1) << 20);
  EXPECT_EQ(nyx_sim::live_bytes(1), 0u);

  EXPECT_EQ(cudaFree(big), cudaSuccess);
  EXPECT_EQ(cudaFree(big), cudaErrorInvalidDevicePointer);  // already freed
  // Only the start of a block can be freed. An address 8 bytes inside it is refused and the block
  // stays live, as the later cudaFree(a) shows.
  EXPECT_EQ(cudaFree(static_cast<char*>(a) + 8), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(nyx_sim::live_allocations(0), 0u);
  ASSERT_EQ(cudaMemGetInfo(&free_b, &total), cudaSuccess);
  EXPECT_EQ(free_b, total);
}

TEST_F(gpu_sim, PinnedHostMemoryIsTrackedApartFromDeviceMemory) {
  float* h = nullptr;
  ASSERT_EQ(cudaHostAlloc(&h, 64, cudaHostAllocPortable), cudaSuccess);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 1u);
  // Page-locked memory is host memory, so it takes nothing from the device's free bytes.
  EXPECT_EQ(nyx_sim::live_bytes(0), 0u);
  // Each free accepts only its own kind of block. cudaFree refuses page-locked memory, and
  // cudaFreeHost refuses both a stack variable and a device block. The refusals release nothing,
  // so the matching frees at the end still succeed.
  EXPECT_EQ(cudaFree(h), cudaErrorInvalidDevicePointer);
  int local = 0;
  EXPECT_EQ(cudaFreeHost(&local), cudaErrorInvalidValue);
  float* d = device_alloc<float>(4);
  EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 0u);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(gpu_sim, CurrentDeviceIsPerThread) {
  int dev = -1;
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // The refused call must leave the thread on device 1, which the next query checks.
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 1);
  void* p = device_alloc<char>(10);
  EXPECT_EQ(nyx_sim::live_allocations(1), 1u);

  int other = -1;
  // A new thread starts on device 0 whatever this one has selected, so q is taken from device 0
  // while p, freed here too, belongs to device 1.
  std::thread t([&] {
    cudaGetDevice(&other);
    void* q = nullptr;
    cudaMalloc(&q, 10);
    cudaFree(q);  // freeing works from any device
    cudaFree(p);
  });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(nyx_sim::live_allocations(1), 0u);
  // device_alloc made one of these calls and the other thread the second, so the counter covers
  // all threads.
  EXPECT_EQ(nyx_sim::call_count(call::malloc), 2u);
}

TEST_F(gpu_sim, ResetFreesTheCurrentDevicesMemoryAndItsPageLockedBlocks) {
  void* on0 = device_alloc<char>(100);
  float* pinned0 = nullptr;  // made with device 0 current: device 0's
  ASSERT_EQ(cudaHostAlloc(&pinned0, 16, cudaHostAllocPortable), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  device_alloc<char>(200);
  // Made with device 1 current, so this block belongs to device 1 and goes with its reset.
  float* pinned1 = nullptr;
  ASSERT_EQ(cudaHostAlloc(&pinned1, 16, cudaHostAllocPortable), cudaSuccess);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 2u);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(nyx_sim::live_allocations(1), 0u);
  EXPECT_EQ(nyx_sim::live_bytes(1), 0u);
  // Only the current device is emptied. Device 0 keeps its 100 bytes and its page-locked block,
  // which is why one of the two host blocks is left.
  EXPECT_EQ(nyx_sim::live_bytes(0), 100u);
  EXPECT_EQ(nyx_sim::live_host_allocations(), 1u);
  // What device 0 holds is untouched.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaFree(on0), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned0), cudaSuccess);
}

// A block that a reset freed stays poisoned: its bytes read as NaN, and any
// later call that uses or frees it faults the calling thread's device with
// an illegal address, which every call on that device then answers until
// its next reset.
TEST_F(gpu_sim, BlockOfAResetDeviceFaultsItsUserForGood) {
  // use receives a device block and a page-locked block that the reset has freed, and a live host
  // buffer. Each case makes one call with what it needs and returns its status.
  struct use_case {
    const char* what;
    std::function<cudaError_t(void* dev, float* pinned, float* host)> use;
  };
  const use_case uses[] = {
      {"free of a device block", [](void* dev, float*, float*) { return cudaFree(dev); }},
      {"free of a page-locked block", [](void*, float* pinned, float*) { return cudaFreeHost(pinned); }},
      {"copy from a page-locked block",
       [](void*, float* pinned, float* host) { return cudaMemcpy(host, pinned, 16, cudaMemcpyHostToHost); }},
      {"copy into a device block",
       [](void* dev, float*, float* host) { return cudaMemcpy(dev, host, 16, cudaMemcpyHostToDevice); }},
      {"fill of a device block", [](void* dev, float*, float*) { return cudaMemset(dev, 0, 16); }},
  };
  for (const use_case& u : uses) {
    // The fault left by the previous case outlives even a reset, so each round needs a new set of
    // devices.
    nyx_test::use_gpus(2, 1 << 20);
    // The faulty work is done on device 1, so device 0 stays healthy for the comparison below.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* dev = device_alloc<char>(64);
    float* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 16, cudaHostAllocPortable), cudaSuccess);
    pinned[0] = 1.0f;
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    float host[4] = {};
    EXPECT_EQ(u.use(dev, pinned, host), cudaErrorIllegalAddress) << u.what;
    // Reading the error clears the thread's record but not the fault of the device, so the calls
    // that follow still fail.
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << u.what;
    // Sticky on device 1, a reset included (only a new configuration, as a
    // new process, clears it); device 0 goes on.
    void* p = nullptr;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << u.what;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress) << u.what;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << u.what;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaErrorIllegalAddress) << u.what;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << u.what;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress) << u.what;
    // Clears the thread's last error so that it does not reach the next case.
    cudaGetLastError();
  }
}

// A misuse handler that records what the simulator reports, for one test.
class recorded_misuse {
 public:
  // Installs record for the life of the object and keeps the former handler. The destructor puts
  // that handler back even when an ASSERT leaves the test early.
  recorded_misuse() { previous_ = nyx_sim::set_misuse_handler(&record); }
  ~recorded_misuse() {
    nyx_sim::set_misuse_handler(previous_);
    // The texts are static and outlive the object, so they are emptied for the next test.
    texts().clear();
  }
  // The handler is a plain function that gets only the text, so the log has to be static. It has
  // no lock: no thread may report while another one reads it.
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }

 private:
  static void record(const char* what) { texts().push_back(what); }
  nyx_sim::misuse_handler previous_;
};

// Another thread makes a cuBLAS handle, a cuFFT plan or a CULA set-up on
// device 0 and keeps it while this thread resets the device.
TEST_F(gpu_sim, ResetWhileAnotherThreadHoldsAHandlePlanOrSetUpIsMisuse) {
  // make and drop act on one kind of library object. The same pair is used on another thread and
  // on the resetting thread.
  struct holder_case {
    const char* what;
    std::function<void()> make;
    std::function<void()> drop;
  };
  // The closures capture h and plan by reference, so both must outlive the threads that use them;
  // these are joined inside the loop.
  cublasHandle_t h = nullptr;
  cufftHandle plan = 0;
  const holder_case holders[] = {
      {"cuBLAS handle", [&] { ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS); }, [&] { cublasDestroy_v2(h); }},
      {"cuFFT plan", [&] { ASSERT_EQ(cufftPlan1d(&plan, 16, CUFFT_C2C, 2), CUFFT_SUCCESS); },
       [&] { cufftDestroy(plan); }},
      {"CULA set-up", [] { ASSERT_EQ(culaInitialize(), culaNoError); }, [] { culaShutdown(); }},
  };
  for (const holder_case& c : holders) {
    recorded_misuse misuse;
    // The two promises fix the order: the thread makes its object, this thread resets, and only
    // then does the thread drop it. Without them the drop could come before the reset, and there
    // would be nothing to report.
    std::promise<void> made, reset_done;
    std::thread t([&] {
      // An ASSERT that fails inside make leaves only that closure, so made is still set and the
      // main thread does not wait for ever.
      c.make();
      made.set_value();
      reset_done.get_future().wait();
      c.drop();
    });
    made.get_future().wait();
    // The reset itself still answers success; the misuse goes to the handler and not into the
    // status.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    reset_done.set_value();
    t.join();
    // This has to be an ASSERT, because the next check reads element 0.
    ASSERT_EQ(recorded_misuse::texts().size(), 1u) << c.what;
    EXPECT_NE(recorded_misuse::texts()[0].find("while another thread holds 1 of its"), std::string::npos)
        << recorded_misuse::texts()[0];
    // Released before the reset, or held by the resetting thread itself: fine.
    recorded_misuse::texts().clear();
    std::thread([&] {
      c.make();
      c.drop();
    }).join();
    // Now the resetting thread is the holder. The reset makes its object stale, and dropping it
    // afterwards must not be reported either.
    c.make();
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    c.drop();
    // The message is built only when the check fails, and then the list has an element 0 to read.
    EXPECT_TRUE(recorded_misuse::texts().empty()) << c.what << ": " << recorded_misuse::texts()[0];
  }
}

TEST_F(gpu_sim, ResetWhileAnotherThreadIsInsideACallIsMisuse) {
  recorded_misuse misuse;
  std::promise<void> inside, go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::thread t([&] {
    // The kernel body signals that it has begun and then blocks on go, so the other thread is
    // certain to be inside the launch when the resets come.
    nyx_sim::launch(dim3(1), dim3(1), [&] {
      inside.set_value();
      go.wait();
    });
  });
  inside.get_future().wait();
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // another device: fine
  EXPECT_TRUE(recorded_misuse::texts().empty());
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // This reset does not wait for the launch to end: the kernel is still blocked here, since go_on
  // is set only after the call returns.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  go_on.set_value();
  t.join();
  ASSERT_EQ(recorded_misuse::texts().size(), 1u);
  EXPECT_EQ(recorded_misuse::texts()[0], "cudaDeviceReset of device 0 while 1 other thread(s) are inside a call on it");
  // Once the launch has ended, a reset is fine.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(recorded_misuse::texts().size(), 1u);
}

// Handles, plans and the solvers' work space take device memory, as on a
// device: a full device refuses them.
TEST_F(gpu_sim, LibraryMemoryCountsAgainstTheDevice) {
  size_t free0 = 0, total = 0, free1 = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  cublasHandle_t h = nullptr;
  ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  // Only a decrease is checked, as the size of a handle is the simulator's choice. Destroying the
  // handle must then give back exactly what it took.
  EXPECT_LT(free1, free0);
  cublasDestroy_v2(h);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  EXPECT_EQ(free1, free0);
  EXPECT_EQ(nyx_sim::live_bytes(0), 0u);  // allocations only

  // A plan of 64 x 1024 single-precision values needs 512 KiB and more.
  void* fill = device_alloc<char>(free0 - (size_t(512) << 10));
  cufftHandle plan = 0;
  // 64 x 1024 values of 8 bytes are exactly the 512 KiB left free, so this plan fails on whatever
  // it needs beyond its values. With a batch of 16 the values take only 8 KiB, and the plan fits.
  EXPECT_EQ(cufftPlan1d(&plan, 64, CUFFT_C2C, 1024), CUFFT_ALLOC_FAILED);
  EXPECT_EQ(cufftPlan1d(&plan, 64, CUFFT_C2C, 16), CUFFT_SUCCESS);
  cufftDestroy(plan);
  ASSERT_EQ(cudaFree(fill), cudaSuccess);

  // getri of a 64 x 64 matrix needs work space beside its operands.
  ASSERT_EQ(culaInitialize(), culaNoError);
  const int n = 64;
  float2* a = device_alloc<float2>(size_t(n) * n);
  int* ipiv = device_alloc<int>(n);
  std::vector<float2> eye(size_t(n) * n, float2{0, 0});
  // Twice the identity, so the matrix is invertible and the factorisation succeeds.
  for (int i = 0; i < n; ++i) eye[size_t(i) * n + i] = float2{2, 0};
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  // Takes all that the set-up and the operands have left. getrf still works with no byte free,
  // while getri is refused until this block is released.
  fill = device_alloc<char>(free1);
  ASSERT_EQ(cudaMemcpy(a, eye.data(), eye.size() * sizeof(float2), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(culaDeviceCgetrf(n, n, a, n, ipiv), culaNoError);
  EXPECT_EQ(culaDeviceCgetri(n, a, n, ipiv), culaInsufficientMemory);
  ASSERT_EQ(cudaFree(fill), cudaSuccess);
  EXPECT_EQ(culaDeviceCgetri(n, a, n, ipiv), culaNoError);
  culaShutdown();
}

TEST_F(gpu_sim, MemcpyChecksPointersAgainstTheKind) {
  // Device 1 has no unified addressing, so cudaMemcpyDefault cannot find out which side its
  // pointers are on.
  nyx_sim::configure({sim_device(1 << 20), sim_device(1 << 20, 7, 0, false)});
  int* d0 = device_alloc<int>(4);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int* d1 = device_alloc<int>(4);  // device without unified addressing
  int* pin = nullptr;
  ASSERT_EQ(cudaHostAlloc(&pin, 4 * sizeof(int), cudaHostAllocPortable), cudaSuccess);
  int host[4] = {1, 2, 3, 4};
  enum side { H, P, D0, D1 };
  // The table names kinds of memory, and this turns a name into the block that stands for it.
  auto ptr = [&](side s) -> int* { return s == H ? host : s == P ? pin : s == D0 ? d0 : d1; };
  const cudaMemcpyKind HD = cudaMemcpyHostToDevice, DH = cudaMemcpyDeviceToHost, DD = cudaMemcpyDeviceToDevice,
                       HH = cudaMemcpyHostToHost, DF = cudaMemcpyDefault;
  const cudaError_t ok = cudaSuccess, bad = cudaErrorInvalidValue;
  // dst, src, kind, expected
  const std::tuple<side, side, cudaMemcpyKind, cudaError_t> cases[] = {
      {D0, H, HD, ok},  {P, D0, DH, ok},  {D1, D0, DD, ok}, {P, H, HH, ok},   {D0, P, DF, ok},
      {H, D0, DF, ok},  {D0, H, DH, bad}, {H, D0, HD, bad}, {H, P, DD, bad},  {D0, H, HH, bad},
      {D1, H, DF, bad}, {H, D1, DF, bad}, {H, D1, DH, ok},  {D0, D0, HD, bad}};
  // A row succeeds when the kind agrees with where both pointers lie. {D0, H, DH} fails because
  // the data would go from host to device, against the kind. {H, D1, DF} fails for want of unified
  // addressing, while {H, D1, DH} names the direction and passes.
  for (const auto& [dst, src, kind, expected] : cases) {
    // Rows with P as destination write into the pinned block, so it is filled with the known
    // values again before each row.
    std::memcpy(pin, host, sizeof host);
    EXPECT_EQ(cudaMemcpy(ptr(dst), ptr(src), sizeof host, kind), expected)
        << "dst " << dst << " src " << src << " kind " << kind;
    // Clears the error a refused row leaves behind.
    cudaGetLastError();
  }
  // Data went the whole way round: host -> d0 -> pinned -> d1 -> host.
  int back[4] = {};
  ASSERT_EQ(cudaMemcpy(d0, host, sizeof host, HD), ok);
  ASSERT_EQ(cudaMemcpy(d1, d0, sizeof host, DD), ok);
  ASSERT_EQ(cudaMemcpy(back, d1, sizeof back, DH), ok);
  EXPECT_EQ(std::memcmp(back, host, sizeof host), 0);

  EXPECT_EQ(cudaMemcpy(d0 + 1, host, sizeof host, HD), bad);  // runs past the allocation
  // 7 is outside the five kinds, 0 to 4, and that has a status of its own instead of
  // cudaErrorInvalidValue.
  EXPECT_EQ(cudaMemcpy(d0, host, 4, cudaMemcpyKind(7)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemcpy(nullptr, host, 4, HD), bad);
  EXPECT_EQ(cudaMemcpy(d0, host, 0, HD), ok);

  EXPECT_EQ(cudaMemset(d0, 0xFF, sizeof host), ok);
  EXPECT_EQ(cudaMemcpy(back, d0, sizeof back, DH), ok);
  // The fill works on bytes, and four bytes of 0xFF make the int -1.
  EXPECT_EQ(back[3], -1);
  EXPECT_EQ(cudaMemset(host, 0, sizeof host), bad);
  // From d0 + 2 only 8 of the block's 16 bytes remain, and the fill asks for 16.
  EXPECT_EQ(cudaMemset(d0 + 2, 0, sizeof host), bad);
  EXPECT_EQ(cudaFreeHost(pin), ok);
}

TEST_F(gpu_sim, LaunchRunsEveryBlockAndThreadOnce) {
  // 3 * 2 * 2 = 12 blocks of 4 * 3 * 2 = 24 threads give 288 runs. The sides differ within the
  // block, so swapped axes would change the indices seen.
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  std::set<std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned>> seen;
  // Neither the counter nor the set has a lock: the test relies on launch running the body for one
  // thread at a time and returning when all have run.
  size_t runs = 0;
  nyx_sim::launch(grid, block, [&] {
    ++runs;
    EXPECT_EQ(gridDim.y, 2u);
    EXPECT_EQ(blockDim.x, 4u);
    seen.emplace(blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z);
  });
  EXPECT_EQ(runs, 12u * 24u);
  // Equal sizes mean that no combination of block and thread index came twice.
  EXPECT_EQ(seen.size(), runs);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(gpu_sim, LaunchRefusesWhatTheRuntimeRefuses) {
  // A block may have 1024 threads in x and in y, 64 in z and 1024 in all: 32 x 33 is within each
  // axis but makes 1056. A grid may have 65535 blocks in y and in z and 2147483647 in x. A zero on
  // any axis is refused too.
  const std::pair<dim3, dim3> refused[] = {
      {dim3(1), dim3(1025)},     {dim3(1), dim3(32, 33)},      {dim3(1), dim3(1, 1, 65)},
      {dim3(1), dim3(1, 1025)},  {dim3(0), dim3(16, 16)},      {dim3(1), dim3(16, 0)},
      {dim3(1, 65536), dim3(1)}, {dim3(1, 1, 65536), dim3(1)}, {dim3(2147483648u), dim3(1)},
  };
  for (const auto& [grid, block] : refused) {
    bool ran = false;
    nyx_sim::launch(grid, block, [&] { ran = true; });
    EXPECT_FALSE(ran);
    // Reading the error also clears it, so one refusal cannot be taken for the next.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << grid.x << " " << block.x << "x" << block.y;
  }
  size_t runs = 0;
  // The largest sizes that are still accepted: 65535 blocks in y, 1024 threads along x, and a
  // depth of 64, where 4 * 4 * 64 is again 1024. Together they run 131070 + 1024 + 1024 times.
  nyx_sim::launch(dim3(1, 65535, 2), dim3(1), [&] { ++runs; });
  nyx_sim::launch(dim3(1), dim3(1024), [&] { ++runs; });
  nyx_sim::launch(dim3(1), dim3(4, 4, 64), [&] { ++runs; });
  EXPECT_EQ(runs, 2u * 65535u + 2048u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(gpu_sim, InjectedFaultsHitTheChosenCall) {
  int dev = 0;
  size_t f = 0, t = 0;
  int count = 0;
  void* p = nullptr;
  char host[8] = {};
  cudaDeviceProp prop;
  char* d = device_alloc<char>(8);
  bool ran = false;
  // Each entry pairs a kind of call with a closure that makes one call of that kind and returns
  // its status.
  const std::pair<call, std::function<cudaError_t()>> kinds[] = {
      {call::device_count, [&] { return cudaGetDeviceCount(&count); }},
      {call::device_properties, [&] { return cudaGetDeviceProperties(&prop, 0); }},
      {call::set_device, [&] { return cudaSetDevice(0); }},
      {call::get_device, [&] { return cudaGetDevice(&dev); }},
      {call::malloc,
       [&] {
         // The status of the allocation is kept for the return. The free counts as another kind of
         // call, so it does not shift which allocation fails.
         cudaError_t e = cudaMalloc(&p, 4);
         cudaFree(p);
         return e;
       }},
      {call::host_alloc,
       [&] {
         cudaError_t e = cudaHostAlloc(&p, 4, 1);
         cudaFreeHost(p);
         return e;
       }},
      {call::memcpy, [&] { return cudaMemcpy(d, host, 8, cudaMemcpyHostToDevice); }},
      {call::memset, [&] { return cudaMemset(d, 0, 8); }},
      {call::mem_get_info, [&] { return cudaMemGetInfo(&f, &t); }},
      {call::device_synchronize, [&] { return cudaDeviceSynchronize(); }},
      {call::launch,
       [&] {
         // A launch returns no status, so its outcome is read from the last error.
         nyx_sim::launch(dim3(1), dim3(1), [&] { ran = true; });
         return cudaGetLastError();
       }},
  };
  for (const auto& [kind, run] : kinds) {
    // Calls are counted from the injection on: device_alloc has already called cudaMalloc, yet the
    // next one still counts as the first.
    nyx_sim::inject_fault(kind, cudaErrorUnknown, 2, 2);  // the second and third call fail
    const cudaError_t expected[] = {cudaSuccess, cudaErrorUnknown, cudaErrorUnknown, cudaSuccess};
    for (cudaError_t e : expected) {
      ran = false;
      EXPECT_EQ(run(), e) << int(kind);
      if (kind == call::launch) {
        // A launch that fails must not run its body either.
        EXPECT_EQ(ran, e == cudaSuccess);
      }
      cudaGetLastError();
    }
  }
  nyx_sim::inject_fault(call::device_reset, cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceReset(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(nyx_sim::live_allocations(0), 1u);  // the failed reset freed nothing
  nyx_sim::inject_fault(call::free, cudaErrorInvalidValue);
  // Drops the fault before any call has used it, so the free below succeeds.
  nyx_sim::clear_faults();
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A kernel that faults while it runs: the launch says nothing and neither it
// nor later kernels on the device run; the device's next wait reports the
// fault, and a sticky one stays with the device (a reset does not clear
// it) while the other device works on.
TEST_F(gpu_sim, ExecutionFaultComesAtTheNextWaitAndSticksToItsDevice) {
  int* d0 = device_alloc<int>(4);
  float* pinned0 = nullptr;  // page-locked, owned by device 0
  ASSERT_EQ(cudaHostAlloc(&pinned0, 16, cudaHostAllocPortable), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int* d1 = device_alloc<int>(4);
  int host[4] = {1, 2, 3, 4};
  size_t runs = 0;
  // Returns what the thread can see right after a launch, before any wait on the device.
  auto kernel = [&] {
    nyx_sim::launch(dim3(1), dim3(1), [&] { ++runs; });
    return cudaGetLastError();
  };
  // The second kernel on device 0 faults; kernels on device 1 do not count.
  nyx_sim::inject_execution_fault(0, cudaErrorIllegalAddress, 2);
  EXPECT_EQ(kernel(), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(kernel(), cudaSuccess);
  EXPECT_EQ(kernel(), cudaSuccess);  // the faulting one
  EXPECT_EQ(kernel(), cudaSuccess);  // after it: launched, not run
  // One kernel ran on device 1 and one on device 0. The faulting kernel and the one after it did
  // not run, though all four launches answered success.
  EXPECT_EQ(runs, 2u);
  void* before_wait = nullptr;
  EXPECT_EQ(cudaMalloc(&before_wait, 4), cudaSuccess) << "not reported before a wait";
  cudaFree(before_wait);

  // The order matters. The copy to the host comes first because it waits for the device, and so
  // the fault comes to light there; the calls after it find the device already failed. The reset
  // stands near the end, with a last wait behind it to show that the fault is still there.
  const std::pair<const char*, std::function<cudaError_t()>> after[] = {
      {"memcpy", [&] { return cudaMemcpy(host, d0, sizeof host, cudaMemcpyDeviceToHost); }},
      {"synchronize", [&] { return cudaDeviceSynchronize(); }},
      {"launch", kernel},
      {"malloc",
       [&] {
         void* p = nullptr;
         return cudaMalloc(&p, 4);
       }},
      {"memset", [&] { return cudaMemset(d0, 0, sizeof host); }},
      {"free", [&] { return cudaFree(d0); }},
      {"free of a page-locked block", [&] { return cudaFreeHost(pinned0); }},
      {"page-locked allocation",
       [&] {
         void* p = nullptr;
         return cudaHostAlloc(&p, 16, cudaHostAllocPortable);
       }},
      {"mem_get_info",
       [&] {
         size_t f = 0, t = 0;
         return cudaMemGetInfo(&f, &t);
       }},
      {"reset", [&] { return cudaDeviceReset(); }},
      {"synchronize again", [&] { return cudaDeviceSynchronize(); }},
  };
  for (const auto& [what, call] : after) {
    EXPECT_EQ(call(), cudaErrorIllegalAddress) << what;
    // Clears the thread's record so that the next entry shows the device's own answer.
    cudaGetLastError();
  }
  EXPECT_EQ(runs, 2u);
  // before_wait was freed before the fault came to light, so the block left is d0.
  EXPECT_EQ(nyx_sim::live_allocations(0), 1u) << "the refused free and reset freed nothing";
  EXPECT_EQ(nyx_sim::live_host_allocations(), 1u);
  // Device 1 works on, but a copy that touches device 0's memory, and a
  // free of a block device 0 owns, do not.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned0), cudaErrorIllegalAddress);
  cudaGetLastError();
  EXPECT_EQ(kernel(), cudaSuccess);
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(cudaMemcpy(d1, host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d1, d0, sizeof host, cudaMemcpyDeviceToDevice), cudaErrorIllegalAddress);
  // The refused copy touched both devices, but the fault stays with device 0.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Only a new configuration (a new process) brings device 0 back.
  nyx_test::use_gpus(2, 1 << 20);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(kernel(), cudaSuccess);
  // The new configuration does not touch the test's own counter, so this is the fourth run.
  EXPECT_EQ(runs, 4u);
}

// A device's configuration can name its fault (the server's tests set
// NYX_SIM_GPUS so): the second kernel on device 1 faults here.
TEST_F(gpu_sim, ConfiguredFaultHitsItsDevicesKernel) {
  ASSERT_TRUE(nyx_sim::configure("mem=1M;mem=1M,fault=719@2"));
  size_t runs = 0;
  // Device 0 gets two kernels and both run. Device 1 gets three: the first runs, the second faults
  // and the third is dropped, which makes 3 runs in all. The loop ends on device 1, so the wait
  // below meets its fault.
  for (int d : {0, 1, 0, 1, 1}) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    nyx_sim::launch(dim3(1), dim3(1), [&] { ++runs; });
  }
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(gpu_sim, NonStickyExecutionFaultIsReportedOnce) {
  size_t runs = 0;
  nyx_sim::inject_execution_fault(0, cudaErrorUnknown);
  nyx_sim::launch(dim3(1), dim3(1), [&] { ++runs; });
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // cudaErrorUnknown is not sticky: the first wait reports it and clears it, so the second finds
  // the device in order.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorUnknown);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  nyx_sim::launch(dim3(1), dim3(1), [&] { ++runs; });
  // Only the second launch ran; the faulting one did not.
  EXPECT_EQ(runs, 1u);
  // Neither the refused launch nor the run one is still in progress: the
  // reset meets no call on the device (a misuse report fails the test).
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
}

// An injected failure with a sticky status leaves the device failing as an
// execution fault does; other statuses fail their one call.
TEST_F(gpu_sim, InjectedStickyFailureStaysWithTheDevice) {
  // This status is not sticky, so the launch fails alone and the wait after it succeeds.
  nyx_sim::inject_fault(call::launch, cudaErrorInvalidConfiguration);
  nyx_sim::launch(dim3(1), dim3(1), [] {});
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (cudaError_t sticky : {cudaErrorLaunchFailure, cudaErrorMisalignedAddress}) {
    // A sticky status stays until the devices are configured anew, so each round starts with new
    // ones.
    nyx_test::use_gpus(2, 1 << 20);
    nyx_sim::inject_fault(call::device_synchronize, sticky);
    EXPECT_EQ(cudaDeviceSynchronize(), sticky);
    // The injection covered one call and is used up, so this second failure comes from the device,
    // which has kept the status.
    EXPECT_EQ(cudaDeviceSynchronize(), sticky);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  EXPECT_TRUE(nyx_gpu_error_is_sticky(cudaErrorIllegalAddress));
  EXPECT_FALSE(nyx_gpu_error_is_sticky(cudaErrorMemoryAllocation));
  EXPECT_FALSE(nyx_gpu_error_is_sticky(cudaErrorNoKernelImageForDevice));
}

// The kernels are built for one architecture and up: below it no kernel
// runs (cuBLAS, cuFFT and the memory calls still would).
TEST_F(gpu_sim, KernelsBelowTheirArchitectureDoNotRun) {
  nyx_sim::configure({sim_device(1 << 20, 7, 2), sim_device(1 << 20, 7, 5), sim_device(1 << 20, 8, 6)});
  // 7.2 is refused and 7.5 accepted, so the default kernel architecture lies above the first and
  // no higher than the second.
  const int want[] = {cudaErrorNoKernelImageForDevice, cudaSuccess, cudaSuccess};
  for (int d = 0; d < 3; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    bool ran = false;
    nyx_sim::launch(dim3(1), dim3(1), [&] { ran = true; });
    EXPECT_EQ(int(cudaGetLastError()), want[d]) << d;
    EXPECT_EQ(ran, want[d] == cudaSuccess) << d;
    // Unlike an execution fault, this refusal leaves the device usable: a wait and a reset both
    // succeed.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "not sticky";
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess) << "no launch left in progress";
  }
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoKernelImageForDevice),
               "no kernel image is available for execution on the device");
  // Raising the requirement to 8.0 shuts out device 1, whose 7.5 was enough before.
  nyx_sim::set_kernel_architecture(8, 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  nyx_sim::launch(dim3(1), dim3(1), [] {});
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
  nyx_sim::configure({sim_device(1 << 20, 7, 5)});  // back to the default architecture
  nyx_sim::launch(dim3(1), dim3(1), [] {});
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}
