// In a CUDA build the simulator's test controls do not exist. A test reaches
// them only behind its simulator-only guard (NYX_SIM_ONLY, simulated_gpus);
// one that gets here has lost that guard and ends at once.
#include <cstdio>
#include <cstdlib>

#include "platform/gpu/sim/nyx_sim_control.h"

namespace {
[[noreturn]] void no_simulator(const char* call) {
  std::fprintf(stderr, "nyx_sim::%s called in a CUDA build: the test lacks its simulator-only guard\n", call);
  std::abort();
}
}  // namespace

namespace nyx_sim {

void configure(const std::vector<device_config>&) { no_simulator("configure"); }
bool configure(const std::string&) { no_simulator("configure"); }
bool parse_devices(const std::string&, std::vector<device_config>&) { no_simulator("parse_devices"); }
int device_count() { no_simulator("device_count"); }
size_t live_allocations(int) { no_simulator("live_allocations"); }
size_t live_bytes(int) { no_simulator("live_bytes"); }
size_t live_host_allocations() { no_simulator("live_host_allocations"); }
void inject_fault(call, int, int, int, int) { no_simulator("inject_fault"); }
void inject_execution_fault(int, int, int) { no_simulator("inject_execution_fault"); }
void clear_faults() { no_simulator("clear_faults"); }
void set_kernel_architecture(int, int) { no_simulator("set_kernel_architecture"); }
size_t call_count(call) { no_simulator("call_count"); }
misuse_handler set_misuse_handler(misuse_handler) { no_simulator("set_misuse_handler"); }

}  // namespace nyx_sim
