/*
 * Gives tests their GPUs in two builds, chosen by NYX_GPU_SIM. The simulator half replaces the
 * device set on request and keeps a running count of device calls across those replacements, which
 * a test listener compares before and after a test to log those that used a GPU. The CUDA half
 * only selects and counts the hardware present.
 */
#include "support/test_devices.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/gpu/nyx_gpu.h"
#if defined(NYX_GPU_SIM)
#include "platform/gpu/sim/nyx_sim_control.h"
#endif

namespace nyx_test {

#if defined(NYX_GPU_SIM)

namespace {

// Device work counted so far in this process; the simulator's own counts
// start again at every configure.
size_t g_work_before = 0;

size_t work_since_configure() {
  using nyx_sim::call;
  size_t n = 0;
  for (call k : {call::malloc, call::host_alloc, call::memcpy, call::memset, call::launch, call::cula_select_device,
                 call::cula_initialize, call::cula_any, call::cublas_create, call::cublas_gemm, call::cublas_scal,
                 call::cublas_copy, call::cufft_plan, call::cufft_exec})
    n += nyx_sim::call_count(k);
  return n;
}

size_t device_work() { return g_work_before + work_since_configure(); }

// The counts must be banked before configure, which resets them: 10 calls before and 3 after then
// read as 13, and a test that reconfigures midway still shows its work.
void reconfigure(const std::vector<nyx_sim::device_config>& devices) {
  g_work_before += work_since_configure();
  nyx_sim::configure(devices);
}

class gpu_test_log : public ::testing::EmptyTestEventListener {
 public:
  explicit gpu_test_log(std::string path) : path_(std::move(path)) {}
  void OnTestStart(const ::testing::TestInfo&) override { start_ = device_work(); }
  // googletest fires OnTestStart before it builds the fixture, so work in SetUp and TearDown
  // counts too, but not work in SetUpTestSuite.
  void OnTestEnd(const ::testing::TestInfo& t) override {
    if (device_work() == start_) return;
    // One write per line: test processes run side by side.
    const std::string line = std::string(t.test_suite_name()) + "." + t.name() + "\n";
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

 private:
  std::string path_;
  size_t start_ = 0;
};

}  // namespace

void use_gpus(size_t count, size_t mem) {
  nyx_sim::device_config c;
  c.total_mem = mem;
  reconfigure(std::vector<nyx_sim::device_config>(count, c));
}

// An unset or unparsable NYX_SIM_GPUS leaves the list empty, so the simulator ends up with no
// devices.
void release_gpus() {
  std::vector<nyx_sim::device_config> devices;
  const char* env = std::getenv("NYX_SIM_GPUS");
  if (env && !nyx_sim::parse_devices(env, devices)) devices.clear();
  reconfigure(devices);
}

std::string missing_gpus(size_t) { return ""; }

void log_gpu_tests(::testing::TestEventListeners& listeners) {
  // The listener list takes ownership of the appended object and deletes it.
  if (const char* path = std::getenv("NYX_TEST_GPU_LOG")) listeners.Append(new gpu_test_log(path));
}

#else

namespace {
// A failed query counts as no devices; reading the last error clears it, so that a later check in
// a test does not pick it up.
int devices_present() {
  int n = 0;
  const bool ok = cudaGetDeviceCount(&n) == cudaSuccess;
  cudaGetLastError();
  return ok ? n : 0;
}
}  // namespace

// The requested count and memory are ignored here; a test must check for enough devices itself
// through missing_gpus.
void use_gpus(size_t, size_t) {
  if (devices_present() > 0) cudaSetDevice(0);
  cudaGetLastError();
}

void release_gpus() {}

void log_gpu_tests(::testing::TestEventListeners&) {}

std::string missing_gpus(size_t count) {
  const int present = devices_present();
  if (size_t(present) >= count) return "";
  return "needs " + std::to_string(count) + " CUDA device" + (count == 1 ? "" : "s") + ", " + std::to_string(present) +
         " present";
}

#endif

}  // namespace nyx_test
