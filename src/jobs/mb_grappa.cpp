// mb_worker: the body of every calculation thread.
#include "jobs/mb_grappa.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "core/nyx_log.h"
#include "jobs/mb_grappa_internal.h"
#include "platform/cpu/nyx_cpu.h"

namespace {

// Threads of one GPU share its device state, and cudaDeviceReset ends it for
// all of them: a device is reset only once the last thread holding a live
// set-up on it has torn its own down.
class device_registry {
 public:
  static device_registry& instance() {
    static device_registry r;
    return r;
  }
  void acquire(int device) {
    std::lock_guard<std::mutex> g(m_);
    ++live_[device];
  }
  // True when the caller was the last live set-up of the device.
  bool release(int device) {
    std::lock_guard<std::mutex> g(m_);
    return --live_[device] == 0;
  }
  // Resets under the lock, so no other thread sets the device up meanwhile.
  void reset_if_unused(int device) {
    std::lock_guard<std::mutex> g(m_);
    if (live_[device] == 0) cudaDeviceReset();
  }

 private:
  std::mutex m_;
  std::map<int, int> live_;
};

// One GPU thread's device, CULA and cuBLAS set-up.
class gpu_setup {
 public:
  gpu_setup(int device, const std::string& label) : device_(device), label_(label) {}
  ~gpu_setup() {
    if (live_) teardown();
  }
  bool live() const { return live_; }
  cublasContext* handle() const { return handle_; }

  // Throws "cuda" on failure, after its ERROR line; nothing stays half set up.
  void setup() {
    NYX_LOG_CATEGORY(log, "mb_worker()");
    const char* l = label_.c_str();
    culaStatus st = culaSelectDevice(device_);
    if (st != culaNoError) {
      log.error("%s: culaSelectDevice failed for device %d: %s", l, device_, culaGetStatusString(st));
      throw "cuda";
    }
    st = culaInitialize();
    if (st != culaNoError) {
      log.error("%s: failed to init cula: %s", l, culaGetStatusString(st));
      throw "cuda";
    }
    log.debug("%s: initialized cula", l);
    cublasHandle_t h = nullptr;
    cublasStatus_t bs = cublasCreate_v2(&h);
    if (bs != CUBLAS_STATUS_SUCCESS) {
      log.error("%s: failed to init CUBLAS: %d", l, static_cast<int>(bs));
      culaShutdown();
      throw "cuda";
    }
    handle_ = h;
    live_ = true;
    device_registry::instance().acquire(device_);
  }

  // Releases this thread's handles; true when no thread of the device holds
  // a set-up any more.
  bool teardown() {
    if (handle_) cublasDestroy_v2(handle_);
    handle_ = nullptr;
    culaFreeBuffers();
    culaShutdown();
    live_ = false;
    return device_registry::instance().release(device_);
  }

 private:
  int device_;
  std::string label_;
  bool live_ = false;
  cublasContext* handle_ = nullptr;
};

const char* exception_text(std::exception_ptr ep, std::string& buf) {
  try {
    std::rethrow_exception(ep);
  } catch (const char* s) {
    buf = s ? s : "(null)";
  } catch (const std::exception& e) {
    buf = e.what();
  } catch (...) {
    buf = "unknown exception";
  }
  return buf.c_str();
}

bool is_gpu_layer_failure(const std::string& what) { return what == "cuda" || what == "cuda_malloc"; }

}  // namespace

void mb_worker(job_manager* manager, size_t* global_thr_p, size_t* device_thr_p, int* gpu_device_p) {
  NYX_LOG_CATEGORY(log, "mb_worker()");
  const size_t global_thr = *global_thr_p;
  const size_t device_thr = *device_thr_p;
  const int gpu_device = *gpu_device_p;
  const bool is_gpu = gpu_device > 0;

  char label_buf[64];
  if (is_gpu)
    std::snprintf(label_buf, sizeof label_buf, "GPU %d thread %zu", gpu_device - 1, device_thr);
  else
    std::snprintf(label_buf, sizeof label_buf, "CPU thread %zu", device_thr);
  const std::string label = label_buf;
  const char* l = label.c_str();

  log.debug("%s: started (global_thr %ld; device_thr %ld; gpu_device %ld)", l, static_cast<long>(global_thr),
            static_cast<long>(device_thr), static_cast<long>(gpu_device));

  gpu_setup gpu(gpu_device - 1, label);
  auto& queue = manager->event_queue;

  for (;;) {
    log.debug("%s: waiting for event (queue size = %ld, empty = %d)", l, static_cast<long>(queue.size()),
              queue.empty() ? 1 : 0);
    calculation_event e = queue.pop(true, 0);
    log.debug("%s: event popped", l);

    boost::logic::tribool r = true;
    std::string failure;
    try {
      if (is_gpu && !gpu.live()) gpu.setup();

      switch (e.type) {
        case event_unwrap:
          log.debug("%s unwrapping MBslice %ld rep %ld echo %ld", l, static_cast<long>(e.slice),
                    static_cast<long>(e.rep), static_cast<long>(e.echo));
          r = mb_unwrap(e.worker, *e.manager, e.data, e.slice, e.echo, e.rep, e.echo_line, device_thr, e.time_created,
                        gpu_device, gpu.handle());
          break;
        case event_calc_kernel:
          log.debug("%s: mb_grappa_calc called for SBslice %d echo %d", l, static_cast<int>(e.slice),
                    static_cast<int>(e.echo));
          r = mb_grappa_calc(e.worker, *e.manager, e.data, e.slice, e.echo, e.echo_line, device_thr, gpu_device,
                             gpu.handle());
          break;
        case event_cleanup:
          if (e.specific_thread_idx != global_thr) {
            log.debug("%s: global_thr %ld got cleanup event for specific_thread_idx %ld, pushing back", l,
                      static_cast<long>(global_thr), static_cast<long>(e.specific_thread_idx));
            log.debug("%s: global_thr %ld putting event type %d back in queue", l, static_cast<long>(global_thr),
                      e.type);
            queue.push(e);
            // Let the thread it names take it rather than spin on it.
            boost::this_thread::yield();
            continue;
          } else {
            long n = static_cast<long>(manager->get_n_active_jobs());
            if (is_gpu && gpu.live()) {
              if (n > 0) {
                log.alert("%s: unable to reset GPU device #%d --> %ld active job(s)!", l, gpu_device - 1, n);
              } else {
                log.alert("%s: resetting GPU device #%d", l, gpu_device - 1);
                if (gpu.teardown()) device_registry::instance().reset_if_unused(gpu_device - 1);
                log.debug("%s: culashutdown/cudadevicereset success", l);
              }
            } else if (!is_gpu && n == 0) {
              log.debug("%s: freeing mkl buffers", l);
              nyx_cpu::free_buffers();
            }
          }
          break;
        default:
          log.error("%s: invalid event type!", l);
          r = false;
          break;
      }
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      exception_text(std::current_exception(), failure);
      r = false;
    }

    if (boost::logic::indeterminate(r)) {
      log.debug("%s: global_thr %ld putting event type %d back in queue", l, static_cast<long>(global_thr), e.type);
      boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
      queue.push(e);
      continue;
    }

    if (!r) {
      if (!failure.empty())
        log.error("%s: task failed with exception \"%s\"", l, failure.c_str());
      if (e.type == event_unwrap)
        log.error("PUTMBRAW/wkr%d - mb_unwrap failed for MBslice %d rep %d echo %d!",
                  e.worker ? static_cast<int>(e.worker->worker_no) : 0, static_cast<int>(e.slice),
                  static_cast<int>(e.rep), static_cast<int>(e.echo));
      else if (e.type == event_calc_kernel)
        log.error("PUTSBRAW/wkr%d - mb_grappa_calc failed for SBslice %d echo %d!",
                  e.worker ? static_cast<int>(e.worker->worker_no) : 0, static_cast<int>(e.slice),
                  static_cast<int>(e.echo));
      manager->set_error(e.worker, 1);
      // A failed task costs its job, not the thread: the pool keeps serving.
      // A GPU failure may have left this thread's device state unusable, so
      // set it up afresh on the next event.
      if (is_gpu && gpu.live() && (is_gpu_layer_failure(failure) || cudaGetLastError() != cudaSuccess))
        gpu.teardown();
      if (e.type == event_cleanup && e.specific_thread_idx != global_thr) {
        queue.push(e);  // a failed set-up must not lose another thread's cleanup
        continue;
      }
    }
    queue.task_done();
  }
}
