// The thread bindings of test_devices.h: apart from the device set-up, as
// they need the calculation threads' GPU set-up and so the job layer.
#include "support/test_devices.h"

namespace nyx_test {

gpu_thread::gpu_thread(int device) : setup_(device, "test thread") {
  if (missing_gpus(size_t(device) + 1).empty()) setup_.setup();
}

test_gpu::test_gpu() {
  use_gpus(1);
  thread_.reset(new gpu_thread(0));
}

test_gpu::~test_gpu() {
  thread_.reset();
  release_gpus();
}

}  // namespace nyx_test
