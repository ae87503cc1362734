// GPU discovery of the real program against simulated devices: the device
// lines, the refusals with their texts and exit status, and the banner.
// Only a case that holds whatever devices a machine has runs in a CUDA build.
#include "e2e/e2e_common.h"
#include "support/test_devices.h"

namespace {

using nyx_e2e::log_entry;

std::string alert(const std::string& message) { return log_entry("ALERT", "server::run()", message); }

struct refusal_case {
  std::string name;
  std::string devices;  // NYX_SIM_GPUS; empty: no device
  std::vector<std::string> options;
  std::string error;                 // standard error, whole
  std::vector<std::string> log_has;  // texts on standard output
  bool any_machine = false;          // holds on every machine with a device
};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

std::vector<refusal_case> refusal_cases() {
  const std::string old_gpu = "mem=4096M,cc=7.5;mem=512M,cc=1.3,name=old";
  // clang-format off
  return {
      {"NoDeviceToCount", "", {"--gpu-devices", "1"},
       "\ncudaGetDeviceCount failed: no CUDA-capable device is detected\n",
       {alert("CUDA GPU support requested for 1 device, 1 host thread per device"),
        alert("Attempting to find/query CUDA devices (this may take a moment)...")}},
      {"MoreListedThanPresent", "1", {"--gpu-devices", "2", "--gpu-threads", "2"},
       "\n2 CUDA device(s) requested, but only 1 device(s) detected!\n",
       {alert("CUDA GPU support requested for 2 devices, 2 host threads per device")}},
      {"ComputeOneIsNotUsable", old_gpu, {"--gpu-device-list", "1"},
       "\n1 CUDA device(s) selected, but only 0 valid device(s) detected!\n",
       {alert("Found 2 potential CUDA devices, attempting to configure device #1"),
        alert("CUDA device 0 [nyx simulated GPU] is compute 7.5 --> SKIPPING (0/4295 MiB non-ECC RAM in use)"),
        alert("CUDA device 1 [old] is compute 1.3 --> NOT OK: need compute >= 2.0")}},
      // The kernels are built for compute 7.5 and up; the libraries would
      // still run on the older device.
      {"BelowTheKernelsArchitectureIsSkipped", "mem=1G,cc=7.2,name=older;mem=2G", {"--gpu-device-list", "0"},
       "\n1 CUDA device(s) selected, but only 0 valid device(s) detected!\n",
       {alert("CUDA device 0 [older] is compute 7.2 --> SKIPPING (0/1074 MiB non-ECC RAM in use): cannot run this "
              "program's kernels (no kernel image is available for execution on the device)"),
        alert("CUDA device 1 [nyx simulated GPU] is compute 8.0 --> SKIPPING (0/2147 MiB non-ECC RAM in use)")}},
      {"NoUnifiedAddressingIsNotUsable", "mem=2G,cc=3.5,uva=0,name=nouva;mem=1G,cc=8.6,ecc=1",
       {"--gpu-device-list", "0,1"},
       "\n2 CUDA device(s) selected, but only 1 valid device(s) detected!\n",
       {alert("Found 2 potential CUDA devices, attempting to configure devices #0,1"),
        alert("CUDA device 0 [nouva] is compute 3.5 --> NOT OK: does not support UVA!"),
        alert("CUDA device 1 [nyx simulated GPU] is compute 8.6 --> USING (0/1074 MiB ECC RAM in use)")}},
      {"IdAtDeviceCount", "2", {"--gpu-device-list", "2"},
       "\n1 CUDA device(s) selected, but only 0 valid device(s) detected!\n", {}},
      {"NegativeId", "2", {"--gpu-device-list", "-1"},
       "\n1 CUDA device(s) selected, but only 0 valid device(s) detected!\n", {}, true},
      // Buffers have no place for a fifth device.
      {"IdAboveThree", "5", {"--gpu-device-list", "4"},
       "\nCUDA device 4 cannot be used: only devices 0 to 3 are supported (--gpu-device-list)!\n",
       {alert("CUDA device 4 [nyx simulated GPU] is compute 8.0 --> USING (0/8590 MiB non-ECC RAM in use)")}},
  };
  // clang-format on
}

class GpuDiscoveryRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(GpuDiscoveryRefusal, EndsWithStatus1WithoutBanner) {
  const refusal_case& c = GetParam();
  if (c.any_machine)
    NYX_NEED_GPUS(1);
  else
    NYX_SIM_ONLY("faked devices");
  std::vector<std::string> args{
      std::to_string(nyx_test::free_port()), "--address", "127.0.0.1", "--cpu-threads", "1", "--io-threads", "1"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  nyx_test::run_result r = nyx_test::run_server_to_exit(args, {{"NYX_SIM_GPUS", c.devices}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(c.error, r.err);
  for (const std::string& t : c.log_has) EXPECT_NE(std::string::npos, r.out.find(t)) << t << "\n" << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("STARTED")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("TERMINATED")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, GpuDiscoveryRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<refusal_case>& i) { return i.param.name; });

// Device 1 listed twice, device 0 usable but not listed, device 2 unusable:
// the discovery passes, device 1 gets 2 x 2 threads, numbered after the CPU
// thread.
TEST(GpuDiscovery, DeviceListedTwiceGetsTwiceTheThreadsAndUnlistedDeviceIsSkipped) {
  NYX_SIM_ONLY("faked devices");
  nyx_e2e::running_server s(
      {"--cpu-threads", "1", "--io-threads", "2", "--gpu-device-list", "1,1", "--gpu-threads", "2", "--debug"},
      {{"NYX_SIM_GPUS", "mem=3000M;mem=1500M,name=second,ecc=1;mem=1G,cc=1.0"}});
  ASSERT_TRUE(s.started()) << s.proc().err();
  ASSERT_EQ(0, s.stop());
  const std::string out = s.proc().out();
  EXPECT_EQ("", s.proc().err());
  for (const std::string& t : {
           alert("CUDA GPU support requested for 2 devices, 2 host threads per device"),
           alert("Attempting to find/query CUDA devices (this may take a moment)..."),
           alert("Found 3 potential CUDA devices, attempting to configure devices #1,1"),
           alert("CUDA device 0 [nyx simulated GPU] is compute 8.0 --> SKIPPING (0/3146 MiB non-ECC RAM in use)"),
           alert("CUDA device 1 [second] is compute 8.0 --> USING (0/1573 MiB ECC RAM in use)"),
           alert("CUDA device 2 [nyx simulated GPU] is compute 1.0 --> NOT OK: need compute >= 2.0"),
           alert("CUDA configuration successful, found 2 valid devices, using 2!\n"),
           std::string("  Listening on 127.0.0.1:") + std::to_string(s.proc().port()) +
               ", 2 I/O threads, 1 CPU calculation threads in pool\n"
               "  Using 2 CUDA GPU devices, 2 host threads per device --> total 4 GPU threads\n"
               "  Memory limit ",
           // CPU threads first, then per thread index one thread per GPU in use.
           std::string("CPU thread 0: started (global_thr 0; device_thr 0; gpu_device 0)"),
           std::string("GPU 1 thread 0: started (global_thr 1; device_thr 0; gpu_device 2)"),
           std::string("GPU 1 thread 0: started (global_thr 2; device_thr 0; gpu_device 2)"),
           std::string("GPU 1 thread 1: started (global_thr 3; device_thr 1; gpu_device 2)"),
           std::string("GPU 1 thread 1: started (global_thr 4; device_thr 1; gpu_device 2)"),
       })
    EXPECT_NE(std::string::npos, out.find(t)) << t << "\n" << out;
  // The lines come in this order, before the banner.
  EXPECT_LT(out.find("Attempting to find"), out.find("Found 3 potential"));
  EXPECT_LT(out.find("CUDA device 2 ["), out.find("CUDA configuration successful"));
  EXPECT_LT(out.find("CUDA configuration successful"), out.find("(re)STARTED"));
}

TEST(GpuDiscovery, NoGpuWorkMeansNoDeviceQueryAndNoGpuBannerLine) {
  // No device exists: any device query would end the start-up.
  nyx_e2e::running_server s({"--cpu-threads", "2", "--io-threads", "1", "--gpu-devices", "3", "--gpu-threads", "0"});
  ASSERT_TRUE(s.started()) << s.proc().err();
  ASSERT_EQ(0, s.stop());
  const std::string out = s.proc().out();
  EXPECT_EQ(std::string::npos, out.find("CUDA")) << out;
  EXPECT_NE(std::string::npos, out.find("2 CPU calculation threads in pool\n  Memory limit ")) << out;
}

}  // namespace
