#include "jobs/gpu_devices.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>

#include "core/nyx_log.h"
#include "core/nyx_mem_cache.h"
#include "core/nyx_utils_fft.h"
#include "core/nyx_utils_vec_cuda.h"
#include "platform/gpu/nyx_gpu.h"

namespace {

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// Figures in units of 10^6 bytes, halves away from zero.
long long mega(double bytes) { return std::llround(bytes / 1e6); }

// Live set-ups per device; see gpu_setup.
class device_registry {
 public:
  static device_registry& instance() {
    // Never destroyed: threads interrupted at shut-down may still tear down
    // while the process runs its exit handlers.
    static device_registry* r = new device_registry;
    return *r;
  }
  std::mutex& mutex() { return m_; }
  // Caller holds mutex().
  void acquire(int device) { ++live_[device]; }
  // Caller holds mutex(); true when the caller was the last live set-up.
  bool release(int device) { return --live_[device] == 0; }

 private:
  std::mutex m_;
  std::map<int, int> live_;
};

}  // namespace

const std::atomic<int>* gpu_device_health::slot(int device) const {
  return device >= 0 && size_t(device) < error_.size() ? &error_[size_t(device)] : nullptr;
}

bool gpu_device_health::out_of_service(int device) const {
  const std::atomic<int>* s = slot(device);
  return s && s->load(std::memory_order_acquire) != 0;
}

std::string gpu_device_health::out_of_service_text(int device) const {
  const std::atomic<int>* s = slot(device);
  const int e = s ? s->load(std::memory_order_acquire) : 0;
  if (e == 0) return "";
  return "out of service after CUDA error " + std::to_string(e) + " (" + cudaGetErrorString(cudaError_t(e)) + ")";
}

bool gpu_device_health::out_of_service_after_failure(int device, const std::string& label, log4cpp::Category& log) {
  if (!slot(device)) return false;
  std::atomic<int>& s = error_[size_t(device)];
  if (s.load(std::memory_order_acquire) != 0) return true;
  // A sticky error answers every call on the device, so one wait tells.
  cudaError_t e = cudaSetDevice(device);
  if (e == cudaSuccess) e = cudaDeviceSynchronize();
  cudaGetLastError();
  if (!nyx_gpu_error_is_sticky(e)) return false;
  int expected = 0;
  if (s.compare_exchange_strong(expected, int(e), std::memory_order_acq_rel)) {
    log.error("%s: GPU device #%d %s; its threads take no more work", label.c_str(), device,
              out_of_service_text(device).c_str());
    // Every free there would fail: the cache lets the device's blocks go.
    nyx_mem_cache::device_lost(device);
  }
  return true;
}

bool discover_gpus(const std::vector<int>& device_list, size_t gpu_threads, log4cpp::Category& log,
                   std::vector<nyx_gpu_info>& in_use, std::string& failure) {
  size_t n_list = device_list.size();
  log.alert("CUDA GPU support requested for %ld device%s, %ld host thread%s per device", static_cast<long>(n_list),
            plural(n_list), static_cast<long>(gpu_threads), plural(gpu_threads));
  log.alert("Attempting to find/query CUDA devices (this may take a moment)...");
  in_use.clear();
  failure.clear();

  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) {
    failure = std::string("\ncudaGetDeviceCount failed: ") + cudaGetErrorString(cudaGetLastError()) + "\n";
    return false;
  }
  if (n_list > static_cast<size_t>(count)) {
    std::ostringstream os;
    os << "\n" << n_list << " CUDA device(s) requested, but only " << count << " device(s) detected!\n";
    failure = os.str();
    return false;
  }

  std::string ids = n_list > 1 ? "s #" : " #";
  for (size_t i = 0; i < n_list; ++i) ids += (i ? "," : "") + std::to_string(device_list[i]);
  log.alert("Found %d potential CUDA devices, attempting to configure device%s", count, ids.c_str());

  size_t valid = 0;
  for (int d = 0; d < count; ++d) {
    cudaDeviceProp prop;
    if (cudaGetDeviceProperties(&prop, d) != cudaSuccess) {
      failure = std::string("\ncudaGetDeviceProperties failed: ") + cudaGetErrorString(cudaGetLastError()) + "\n";
      return false;
    }
    std::ostringstream line;
    line << "CUDA device " << d << " [" << prop.name << "]"
         << " is compute " << prop.major << "." << prop.minor << " --> ";
    if (prop.major <= 1) {
      line << "NOT OK: need compute >= 2.0";
    } else if (!prop.unifiedAddressing) {
      line << "NOT OK: does not support UVA!";
    } else {
      size_t free_b = 0, total_b = 0;
      if (cudaSetDevice(d) != cudaSuccess) {
        log.error("cudaSetDevice failed for device %d: %s", d, cudaGetErrorString(cudaGetLastError()));
        return false;
      }
      cudaError_t reset = cudaSuccess;
      {
        // The system's one reset path, as at every later reset: nothing of
        // the device stays cached, and no other CUDA call runs beside it.
        nyx_gpu_use::exclusive resetting;
        nyx_mem_cache::release_device(d);
        reset = nyx_gpu_reset_device();
      }
      if (reset != cudaSuccess) {
        log.error("cudaDeviceReset failed for device %d: %s", d, cudaGetErrorString(cudaGetLastError()));
        return false;
      }
      if (cudaMemGetInfo(&free_b, &total_b) != cudaSuccess) {
        log.error("cudaMemGetInfo failed for device %d: %s", d, cudaGetErrorString(cudaGetLastError()));
        return false;
      }
      // CUDA libraries run where the program's own kernels cannot (a device
      // below the architectures the program was built for): one kernel of
      // ours must run.
      const cudaError_t runs = nyx_probe_cuda();
      cudaGetLastError();
      if (runs == cudaSuccess) ++valid;
      const char* word = "SKIPPING";
      for (int id : device_list) {
        if (id != d || runs != cudaSuccess) continue;
        word = "USING";
        nyx_gpu_info g;
        g.device_id = d;
        g.total_mem = total_b;
        g.free_mem_at_startup = free_b;
        in_use.push_back(g);
      }
      line << word << " (" << mega(static_cast<double>(total_b - free_b)) << "/" << mega(static_cast<double>(total_b))
           << " MiB " << (prop.ECCEnabled ? "ECC" : "non-ECC") << " RAM in use)";
      if (runs != cudaSuccess) line << ": cannot run this program's kernels (" << cudaGetErrorString(runs) << ")";
    }
    log.alert("%s", line.str().c_str());
  }

  // Buffers have places for devices 0 to 3 only: a thread on a higher
  // device could not hold any data.
  for (const nyx_gpu_info& g : in_use) {
    if (g.device_id > 3) {
      std::ostringstream os;
      os << "\nCUDA device " << g.device_id
         << " cannot be used: only devices 0 to 3 are supported (--gpu-device-list)!\n";
      failure = os.str();
      return false;
    }
  }
  if (in_use.size() < n_list) {
    std::ostringstream os;
    os << "\n" << n_list << " CUDA device(s) selected, but only " << in_use.size() << " valid device(s) detected!\n";
    failure = os.str();
    return false;
  }
  log.alert("CUDA configuration successful, found %ld valid device%s, using %ld!\n", static_cast<long>(valid),
            plural(valid), static_cast<long>(in_use.size()));
  return true;
}

gpu_memory read_gpu_memory(const nyx_gpu_info& gpu, log4cpp::Category& log) {
  nyx_gpu_use::shared no_reset;
  // The caller's device stays current: page-locked blocks belong to the
  // device current where they are made, and an I/O thread left on a device
  // that has gone out of service would fail every later copy.
  int own = -1;
  if (cudaGetDevice(&own) != cudaSuccess) {
    cudaGetLastError();
    own = -1;
  }
  struct restore {
    int device;
    ~restore() {
      if (device >= 0 && cudaSetDevice(device) != cudaSuccess) cudaGetLastError();
    }
  } back{own};
  if (cudaSetDevice(gpu.device_id) != cudaSuccess) {
    log.error("cudaSetDevice failed for device %d: %s", gpu.device_id, cudaGetErrorString(cudaGetLastError()));
    throw "cuda";
  }
  // Blocks move between taken and idle while the device is read: the
  // smaller idle figure on either side never counts a held block as idle.
  const size_t idle_before = nyx_mem_cache::device_idle_bytes(gpu.device_id);
  size_t free_bytes = 0, total_bytes = 0;
  if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
    log.error("cudaMemGetInfo failed for device %d: %s", gpu.device_id, cudaGetErrorString(cudaGetLastError()));
    throw "cuda";
  }
  const size_t idle_after = nyx_mem_cache::device_idle_bytes(gpu.device_id);
  const double total = static_cast<double>(total_bytes);
  const double idle = static_cast<double>(std::min(idle_before, idle_after));
  const double held = std::max(0.0, total - static_cast<double>(free_bytes) - idle);
  return gpu_memory{static_cast<int>(mega(held)),
                    static_cast<int>(mega(total - static_cast<double>(gpu.free_mem_at_startup))),
                    static_cast<int>(mega(total)), static_cast<int>(mega(idle))};
}

gpu_setup::~gpu_setup() {
  if (live_) {
    std::lock_guard<std::mutex> g(device_registry::instance().mutex());
    release_locked();
  }
}

void gpu_setup::setup() {
  NYX_LOG_CATEGORY(log, "mb_worker()");
  const char* l = label_.c_str();
  std::lock_guard<std::mutex> g(device_registry::instance().mutex());
  culaStatus st = culaSelectDevice(device_);
  if (st != culaNoError) {
    log.error("%s: culaSelectDevice failed for device %d: %s", l, device_, culaGetStatusString(st));
    throw "cuda";
  }
  // The libraries allocate outside the cache: a device full of idle cached
  // blocks gives them back once.
  st = nyx_mem_cache::with_device_room([] { return culaInitialize(); },
                                       [](culaStatus s) { return s == culaInsufficientMemory; });
  if (st != culaNoError) {
    log.error("%s: failed to init cula: %s", l, culaGetStatusString(st));
    throw "cuda";
  }
  log.debug("%s: initialized cula", l);
  cublasHandle_t h = nullptr;
  cublasStatus_t bs = nyx_mem_cache::with_device_room([&h] { return cublasCreate_v2(&h); },
                                                      [](cublasStatus_t s) { return s == CUBLAS_STATUS_ALLOC_FAILED; });
  if (bs != CUBLAS_STATUS_SUCCESS) {
    log.error("%s: failed to init CUBLAS: %d", l, static_cast<int>(bs));
    culaShutdown();
    throw "cuda";
  }
  handle_ = h;
  live_ = true;
  nyxFFTKeepPlans();
  device_registry::instance().acquire(device_);
}

void gpu_setup::teardown() {
  std::lock_guard<std::mutex> g(device_registry::instance().mutex());
  release_locked();
}

bool gpu_setup::teardown_and_reset() {
  std::lock_guard<std::mutex> g(device_registry::instance().mutex());
  if (!release_locked()) return false;
  // From here no other thread makes a CUDA call, and none can take a block.
  nyx_gpu_use::exclusive resetting;
  if (nyx_mem_cache::device_held(device_)) {
    // A buffer still lives on the device or in a page-locked block of its
    // context: a reset would pull it from under its holder.
    nyx_mem_cache::release_idle_of(device_);
    return false;
  }
  // Cached blocks of the device end with its context.
  nyx_mem_cache::release_device(device_);
  nyx_gpu_reset_device();
  return true;
}

bool gpu_setup::release_locked() {
  // No plan of this thread outlives its set-up, so none meets a reset.
  nyxFFTReleasePlans();
  if (handle_) cublasDestroy_v2(handle_);
  handle_ = nullptr;
  culaFreeBuffers();
  culaShutdown();
  live_ = false;
  return device_registry::instance().release(device_);
}
