// CUDA runtime calls of the simulator.
#include "platform/gpu/sim/nyx_sim_runtime.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_state.h"

using namespace nyx_sim;
using namespace nyx_sim::detail;

namespace {

// Answers CUDA runtime calls from host memory and bookkeeping held in the shared state st(). Apart
// from the last-error queries and cudaGetErrorString, the cuda entry points first call injected,
// then check their arguments and take st().mu for work on devices or blocks. Failures go through
// fail, which stores the code per thread for cudaGetLastError. Allocation records a block by its
// start address, and frees, copies and memsets look it up to learn which device it belongs to.
// Launches are bracketed by launch_begin and launch_end, with the kernel body running between them
// without the lock.
struct last_error {
  cudaError_t err = cudaSuccess;
  // The state's epoch starts at 1, so a thread's first access finds a mismatch and starts from
  // cudaSuccess.
  uint64_t epoch = 0;
};
thread_local last_error t_last;

// A configure changes the epoch but cannot reach other threads' thread-local errors, so a stale
// one is dropped here on next access. For example, a 700 stored in epoch 3 reads as cudaSuccess
// once the epoch is 4.
cudaError_t& last_error_ref() {
  uint64_t epoch = st().epoch.load(std::memory_order_acquire);
  if (t_last.epoch != epoch) t_last = last_error{cudaSuccess, epoch};
  return t_last.err;
}

cudaError_t fail(cudaError_t err) {
  last_error_ref() = err;
  return err;
}

// Counts the call; a non-zero answer is the injected error, already
// recorded (a sticky one also with the current device).
cudaError_t injected(call kind) {
  // Must run before the caller locks st().mu: the sticky branch below takes that non-recursive
  // mutex itself, and holding it already would deadlock.
  int status = take_fault(kind);
  if (!status) return cudaSuccess;
  if (nyx_gpu_error_is_sticky(cudaError_t(status))) stick_to_current_device(status);
  return fail(cudaError_t(status));
}

// The calling thread's device, checked to exist and to hold no sticky error;
// a call that waits for the device's work also has its pending fault
// reported. Caller holds st().mu.
cudaError_t current_locked(int& device, bool waits = false) {
  // Errors are returned but not recorded here; the callers pass them through fail.
  state& s = st();
  if (s.devices.empty()) return cudaErrorNoDevice;
  device = current_device();
  // The sign is tested before the cast, since a negative index would turn into a huge size_t.
  if (device < 0 || size_t(device) >= s.devices.size()) return cudaErrorInvalidDevice;
  return cudaError_t(device_error_locked(device, waits));
}

// A copy or memset waits for the work of the calling thread's current
// device and of the devices whose memory it touches. Caller holds st().mu.
cudaError_t copy_error_locked(const located& a, const located& b) {
  // The first error found wins, in the order current device, a, b. Once e is set the remaining
  // devices are not asked, so a fault pending on one of them stays pending for a later call.
  state& s = st();
  int e = 0;
  const int cur = current_device();
  // An out-of-range current device is skipped rather than refused, so a host-to-host copy still
  // works when no device is configured.
  if (cur >= 0 && size_t(cur) < s.devices.size()) e = device_error_locked(cur, true);
  for (const located* l : {&a, &b})
    if (!e && l->kind == region::device) e = device_error_locked(l->device, true);
  return cudaError_t(e);
}

// Page-locked memory counts as host memory in the direction checks, although it has an owning
// device.
bool is_device(const located& l) { return l.kind == region::device; }

// A block a reset freed was used: the calling thread's device faults.
// Caller holds st().mu.
cudaError_t illegal_here_locked() { return cudaError_t(illegal_address_locked(current_device())); }

// What a free answers before it frees anything: the sticky error of the
// calling thread's device or of the device the block belongs to, or 700 for
// a block a reset freed. Caller holds st().mu.
cudaError_t free_error_locked(uintptr_t addr) {
  // A free does not wait for the device, so a pending execution fault stays unreported and only a
  // sticky error stops it.
  if (int e = device_error_locked(current_device(), false)) return cudaError_t(e);
  if (st().dead.count(addr)) return illegal_here_locked();
  auto it = st().blocks.find(addr);
  // An unknown address is no error at this point; cudaFree and cudaFreeHost look it up again and
  // answer with their own codes.
  if (it == st().blocks.end()) return cudaSuccess;
  const block& b = it->second;
  return cudaError_t(device_error_locked(b.device == pinned_host ? b.owner : b.device, false));
}

// A launch in progress on this thread (launch_begin to launch_end).
struct launch_mark {
  // -1 means that no launch is in progress on the thread.
  int device = -1;
  uint64_t epoch = 0;
};
thread_local launch_mark t_launch;

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
  if (cudaError_t e = injected(call::device_count)) {
    // An injected failure also leaves a count of 0, so a caller that ignores the error sees no
    // devices.
    if (count) *count = 0;
    return e;
  }
  if (!count) return fail(cudaErrorInvalidValue);
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  *count = int(s.devices.size());
  return s.devices.empty() ? fail(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (cudaError_t e = injected(call::device_properties)) return e;
  if (!prop) return fail(cudaErrorInvalidValue);
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.devices.empty()) return fail(cudaErrorNoDevice);
  if (device < 0 || size_t(device) >= s.devices.size()) return fail(cudaErrorInvalidDevice);
  const device_config& c = s.devices[size_t(device)].cfg;
  // Clears the whole structure first, so the unused tail of name holds no leftover bytes.
  std::memset(prop, 0, sizeof *prop);
  // A name longer than 255 characters is cut to fit and still ends in a null.
  std::snprintf(prop->name, sizeof prop->name, "%s", c.name.c_str());
  prop->totalGlobalMem = c.total_mem;
  prop->major = c.major;
  prop->minor = c.minor;
  prop->unifiedAddressing = c.unified_addressing ? 1 : 0;
  prop->ECCEnabled = c.ecc ? 1 : 0;
  prop->multiProcessorCount = 1;
  // These limits match the ones launch_begin enforces; change both together, or callers will size
  // launches that are then refused.
  prop->maxThreadsPerBlock = 1024;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 2147483647;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  return cudaSuccess;
}

// The target's sticky error is not checked, so a thread can still select a faulted device, or move
// from a faulted one to another.
cudaError_t cudaSetDevice(int device) {
  if (cudaError_t e = injected(call::set_device)) return e;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.devices.empty()) return fail(cudaErrorNoDevice);
  if (device < 0 || size_t(device) >= s.devices.size()) return fail(cudaErrorInvalidDevice);
  set_current_device(device);
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (cudaError_t e = injected(call::get_device)) return e;
  if (!device) return fail(cudaErrorInvalidValue);
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.devices.empty()) return fail(cudaErrorNoDevice);
  *device = current_device();
  return cudaSuccess;
}

cudaError_t cudaDeviceReset() {
  if (cudaError_t e = injected(call::device_reset)) return e;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  int d = 0;
  // Waiting brings out a pending fault, in which case the call returns that error and the reset
  // does not happen.
  if (cudaError_t e = current_locked(d, true)) return fail(e);
  reset_device_locked(d);
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  if (cudaError_t e = injected(call::device_synchronize)) return e;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  int d = 0;
  if (cudaError_t e = current_locked(d, true)) return fail(e);
  return cudaSuccess;  // all work is done by the time a call returns
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  if (cudaError_t e = injected(call::mem_get_info)) return e;
  if (!free_bytes || !total_bytes) return fail(cudaErrorInvalidValue);
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  int d = 0;
  if (cudaError_t e = current_locked(d)) return fail(e);
  // Free memory is the total less allocations and library use: with 1000 bytes in all, 300 used
  // and 200 held by libraries, 500 are reported.
  const device_state& ds = s.devices[size_t(d)];
  *total_bytes = ds.cfg.total_mem;
  *free_bytes = ds.cfg.total_mem - ds.used - ds.library_bytes;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t bytes) {
  if (cudaError_t e = injected(call::malloc)) return e;
  if (!ptr) return fail(cudaErrorInvalidValue);
  *ptr = nullptr;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  int d = 0;
  if (cudaError_t e = current_locked(d)) return fail(e);
  // Checked after the device, so a zero-byte request still fails when there is no device or it has
  // a sticky error.
  if (bytes == 0) return cudaSuccess;
  device_state& ds = s.devices[size_t(d)];
  // Comparing with the remainder avoids the overflow that used + bytes could have. With 1024
  // total, 256 used and 256 in libraries, 512 bytes fit and 513 do not. Passing this test also
  // keeps the unsigned subtraction from wrapping on later calls.
  if (bytes > ds.cfg.total_mem - ds.used - ds.library_bytes) return fail(cudaErrorMemoryAllocation);
  // The nothrow form turns exhausted host memory into an error code instead of an exception. The
  // matching delete must pass the same 256-byte alignment.
  void* p = ::operator new(bytes, std::align_val_t(256), std::nothrow);
  if (!p) return fail(cudaErrorMemoryAllocation);
  s.blocks[reinterpret_cast<uintptr_t>(p)] = block{bytes, d};
  ds.used += bytes;
  ++ds.allocs;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (cudaError_t e = injected(call::free)) return e;
  if (!ptr) return cudaSuccess;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  // Has to precede the lookup: blocks freed by a reset are kept in dead, and would otherwise be
  // answered as merely unknown pointers.
  if (cudaError_t e = free_error_locked(reinterpret_cast<uintptr_t>(ptr))) return fail(e);
  auto it = s.blocks.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == s.blocks.end() || it->second.device == pinned_host) return fail(cudaErrorInvalidDevicePointer);
  // The bytes go back to the block's own device, which need not be the calling thread's current
  // one.
  device_state& ds = s.devices[size_t(it->second.device)];
  ds.used -= it->second.bytes;
  --ds.allocs;
  // The entry goes before the memory is released, and after its size and device were read, because
  // erasing invalidates the iterator.
  s.blocks.erase(it);
  ::operator delete(ptr, std::align_val_t(256));
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** ptr, size_t bytes, unsigned int flags) {
  if (cudaError_t e = injected(call::host_alloc)) return e;
  // Any combination of the low four flag bits is accepted and has no further effect; a higher bit
  // is refused.
  if (!ptr || (flags & ~0x0Fu)) return fail(cudaErrorInvalidValue);
  *ptr = nullptr;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.devices.empty()) return fail(cudaErrorNoDevice);
  int owner = 0;
  if (cudaError_t e = current_locked(owner)) return fail(e);
  if (bytes == 0) return cudaSuccess;
  void* p = ::operator new(bytes, std::align_val_t(256), std::nothrow);
  if (!p) return fail(cudaErrorMemoryAllocation);
  // Marked pinned_host with the current device as owner, so a reset of that device finds it; the
  // device's used bytes stay unchanged.
  s.blocks[reinterpret_cast<uintptr_t>(p)] = block{bytes, pinned_host, owner};
  ++s.host_allocs;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
  if (cudaError_t e = injected(call::free_host)) return e;
  if (!ptr) return cudaSuccess;
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  if (cudaError_t e = free_error_locked(reinterpret_cast<uintptr_t>(ptr))) return fail(e);
  auto it = s.blocks.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == s.blocks.end() || it->second.device != pinned_host) return fail(cudaErrorInvalidValue);
  s.blocks.erase(it);
  --s.host_allocs;
  ::operator delete(ptr, std::align_val_t(256));
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  if (cudaError_t e = injected(call::memcpy)) return e;
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which is above
  // cudaMemcpyDefault (4).
  if (unsigned(kind) > unsigned(cudaMemcpyDefault)) return fail(cudaErrorInvalidMemcpyDirection);
  // A zero-byte copy succeeds before pointers or device errors are looked at, so null pointers are
  // accepted here.
  if (bytes == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  state& s = st();
  std::unique_lock<std::mutex> lock(s.mu);
  located d = locate_locked(dst, bytes), r = locate_locked(src, bytes);
  // Tested before bad so that a reset-freed block on either side gives the sticky illegal-address
  // error instead of a plain invalid argument.
  if (d.kind == region::dead || r.kind == region::dead) return fail(illegal_here_locked());
  if (d.kind == region::bad || r.kind == region::bad) return fail(cudaErrorInvalidValue);
  bool ok = false;
  switch (kind) {
    case cudaMemcpyHostToHost:
      ok = !is_device(r) && !is_device(d);
      break;
    case cudaMemcpyHostToDevice:
      ok = !is_device(r) && is_device(d);
      break;
    case cudaMemcpyDeviceToHost:
      ok = is_device(r) && !is_device(d);
      break;
    case cudaMemcpyDeviceToDevice:
      ok = is_device(r) && is_device(d);
      break;
    case cudaMemcpyDefault:
      // Only the device sides need unified addressing; a copy between two host ranges passes
      // whatever the devices support.
      ok = (!is_device(r) || s.devices[size_t(r.device)].cfg.unified_addressing) &&
           (!is_device(d) || s.devices[size_t(d.device)].cfg.unified_addressing);
      break;
  }
  if (!ok) return fail(cudaErrorInvalidValue);
  // Comes after the argument checks, so a call with a wrong direction leaves a pending fault
  // unreported.
  if (cudaError_t e = copy_error_locked(d, r)) return fail(e);
  // Registered while the lock is still held, so no reset can slip in between the checks and the
  // copy unnoticed. Plain host memory gives -1, while page-locked memory names its owner, whose
  // reset would free it.
  busy in_copy(true, current_device(), d.kind == region::host ? -1 : d.device, r.kind == region::host ? -1 : r.device);
  lock.unlock();  // copies on several threads run side by side
  // memmove keeps overlapping ranges correct.
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t bytes) {
  if (cudaError_t e = injected(call::memset)) return e;
  if (bytes == 0) return cudaSuccess;
  if (!ptr) return fail(cudaErrorInvalidValue);
  state& s = st();
  std::unique_lock<std::mutex> lock(s.mu);
  const located l = locate_locked(ptr, bytes);
  if (l.kind == region::dead) return fail(illegal_here_locked());
  // Page-locked and plain host memory are both refused here.
  if (!is_device(l)) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = copy_error_locked(l, l)) return fail(e);
  // Marks the device as in use before unlocking, because the fill itself runs without the lock.
  busy in_fill(true, l.device);
  lock.unlock();
  std::memset(ptr, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  // The reference lets the stored value be read and then cleared in place, after any error from an
  // earlier epoch has been dropped.
  cudaError_t& e = last_error_ref();
  cudaError_t r = e;
  e = cudaSuccess;
  return r;
}

cudaError_t cudaPeekAtLastError() { return last_error_ref(); }

// The strings are literals, so callers must not free them. Values outside the enumeration fall
// past the switch to the last return.
const char* cudaGetErrorString(cudaError_t err) {
  switch (err) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInitializationError:
      return "initialization error";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer:
      return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorLaunchTimeout:
      return "the launch timed out and was terminated";
    case cudaErrorAssert:
      return "device-side assert triggered";
    case cudaErrorHardwareStackError:
      return "hardware stack error";
    case cudaErrorIllegalInstruction:
      return "an illegal instruction was encountered";
    case cudaErrorMisalignedAddress:
      return "misaligned address";
    case cudaErrorInvalidAddressSpace:
      return "operation not supported on global/shared address space";
    case cudaErrorInvalidPc:
      return "invalid program counter";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
    case cudaErrorExternalDevice:
      return "an error occurred on an external device";
    case cudaErrorUnknown:
      return "unknown error";
  }
  return "unrecognized error code";
}

namespace nyx_sim {

bool launch_begin(dim3 grid, dim3 block) {
  if (injected(call::launch)) return false;
  // The thread limit applies to the product as well as to each dimension: 32 x 32 x 1 is 1024 and
  // passes, 32 x 32 x 2 is 2048 and fails. The product is computed in 64 bits so that large
  // dimensions cannot wrap.
  bool ok = grid.x && grid.y && grid.z && block.x && block.y && block.z && block.x <= 1024 && block.y <= 1024 &&
            block.z <= 64 && uint64_t(block.x) * block.y * block.z <= 1024 && grid.x <= 2147483647u &&
            grid.y <= 65535 && grid.z <= 65535;
  if (!ok) {
    fail(cudaErrorInvalidConfiguration);
    return false;
  }
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  int d = 0;
  if (cudaError_t e = current_locked(d)) {
    fail(e);
    return false;
  }
  device_state& ds = s.devices[size_t(d)];
  // Versions compare as major x 10 + minor, so a 1.3 device counts as 13 and is refused when
  // kernel_arch is 20.
  if (ds.cfg.major * 10 + ds.cfg.minor < s.kernel_arch) {
    fail(cudaErrorNoKernelImageForDevice);
    return false;
  }
  // A faulted device runs nothing more; the host learns of it only when it
  // waits for the device.
  if (ds.pending_fault) return false;
  // Asked last, so launches refused above do not count towards the device's nth kernel. The fault
  // is stored without setting the last error, and the launch looks successful to the host.
  if (int f = take_device_fault(call::execution, d)) {
    ds.pending_fault = f;
    return false;
  }
  // Only a launch that runs is a call in progress (launch ends it).
  ++ds.in_calls;
  // The epoch is kept so that launch_end can tell whether the devices were configured again while
  // the kernel ran.
  t_launch = launch_mark{d, s.epoch.load(std::memory_order_acquire)};
  return true;
}

void launch_end() {
  state& s = st();
  std::lock_guard<std::mutex> lock(s.mu);
  // The mark is copied and cleared first, so the early return below cannot leave it behind for a
  // later call.
  const launch_mark m = t_launch;
  t_launch = launch_mark{};
  // After a new configure the device list is a different one whose in_calls never counted this
  // launch, so decrementing it would upset the count.
  if (m.device < 0 || m.epoch != s.epoch.load(std::memory_order_acquire)) return;
  if (size_t(m.device) < s.devices.size()) --s.devices[size_t(m.device)].in_calls;
}

}  // namespace nyx_sim
