// mb_worker: the body of every calculation thread.
#include "jobs/mb_grappa.h"

#include <boost/thread/thread.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "core/nyx_log.h"
#include "jobs/mb_grappa_internal.h"
#include "platform/cpu/nyx_cpu_blas.h"

namespace {

// Threads of one GPU share its device state, and cudaDeviceReset ends it for
// all of them. Set-ups and tear-downs of every GPU thread run under one lock,
// and a device is reset only once no thread holds a live set-up on it, so no
// thread ever goes on with a handle of a reset device.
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

// One GPU thread's device, CULA and cuBLAS set-up.
class gpu_setup {
 public:
  gpu_setup(int device, const std::string& label) : device_(device), label_(label) {}
  ~gpu_setup() {
    if (live_) {
      std::lock_guard<std::mutex> g(device_registry::instance().mutex());
      release_locked();
    }
  }
  gpu_setup(const gpu_setup&) = delete;
  gpu_setup& operator=(const gpu_setup&) = delete;

  bool live() const { return live_; }
  cublasContext* handle() const { return handle_; }

  // Throws "cuda" on failure, after its ERROR line; nothing stays half set up.
  void setup() {
    NYX_LOG_CATEGORY(log, "mb_worker()");
    const char* l = label_.c_str();
    std::lock_guard<std::mutex> g(device_registry::instance().mutex());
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

  // Drops this thread's set-up without touching the device (other threads or
  // an active job's buffers may still live on it).
  void teardown() {
    std::lock_guard<std::mutex> g(device_registry::instance().mutex());
    release_locked();
  }

  // Drops this thread's set-up and resets the device once no thread of it
  // holds a set-up any more; true when the device was reset.
  bool teardown_and_reset() {
    std::lock_guard<std::mutex> g(device_registry::instance().mutex());
    if (!release_locked()) return false;
    cudaDeviceReset();
    return true;
  }

 private:
  bool release_locked() {
    if (handle_) cublasDestroy_v2(handle_);
    handle_ = nullptr;
    culaFreeBuffers();
    culaShutdown();
    live_ = false;
    return device_registry::instance().release(device_);
  }

  int device_;
  std::string label_;
  bool live_ = false;
  cublasContext* handle_ = nullptr;
};

void exception_text(std::exception_ptr ep, std::string& out) {
  try {
    std::rethrow_exception(ep);
  } catch (const char* s) {
    out = s ? s : "(null)";
  } catch (const std::exception& e) {
    out = e.what();
  } catch (...) {
    out = "unknown exception";
  }
}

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
    // Only this thread's own reset request, or work any thread may take.
    calculation_event e = queue.pop_for(global_thr, true, 0);
    log.debug("%s: event popped", l);

    try {
      boost::logic::tribool r = true;
      std::string failure;
      try {
        if (is_gpu && !gpu.live()) gpu.setup();

        switch (e.type) {
          case event_unwrap:
            log.debug("%s unwrapping MBslice %ld rep %ld echo %ld", l, static_cast<long>(e.slice),
                      static_cast<long>(e.rep), static_cast<long>(e.echo));
            r = mb_unwrap(e.worker, e.manager ? *e.manager : *manager, e.data, e.slice, e.echo, e.rep, e.echo_line,
                          device_thr, e.time_created, gpu_device, gpu.handle());
            break;
          case event_calc_kernel:
            log.debug("%s: mb_grappa_calc called for SBslice %d echo %d", l, static_cast<int>(e.slice),
                      static_cast<int>(e.echo));
            r = mb_grappa_calc(e.worker, e.manager ? *e.manager : *manager, e.data, e.slice, e.echo, e.echo_line,
                               device_thr, gpu_device, gpu.handle());
            break;
          case event_cleanup: {
            const long n = static_cast<long>(manager->get_n_active_jobs());
            if (is_gpu) {
              if (n > 0) {
                log.alert("%s: unable to reset GPU device #%d --> %ld active job(s)!", l, gpu_device - 1, n);
              } else if (gpu.teardown_and_reset()) {
                log.alert("%s: resetting GPU device #%d", l, gpu_device - 1);
                log.debug("%s: culashutdown/cudadevicereset success", l);
              } else {
                // Another thread of the device still holds its set-up; the
                // last one to tear down resets the device.
                log.debug("%s: released its set-up of GPU device #%d", l, gpu_device - 1);
              }
            } else if (n == 0) {
              log.debug("%s: freeing mkl buffers", l);
              nyx_cpu::free_buffers();
            }
            break;
          }
          default:
            log.error("%s: invalid event type!", l);
            r = false;
            break;
        }
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (...) {
        exception_text(std::current_exception(), failure);
        log.error("%s: exception \"%s\" while handling event type %d", l, failure.c_str(), e.type);
        r = false;
      }

      if (boost::logic::indeterminate(r)) {
        // The kernel of its group is not stored yet: the event waits beside
        // the queue, holding neither this thread nor a place in the queue.
        // Not parked means the kernel got stored or the job ended meanwhile.
        job_manager& owner = e.manager ? *e.manager : *manager;
        if (owner.park_unwrap(e)) {
          log.debug("%s: MBslice %ld rep %ld echo %ld waits for its kernel", l, static_cast<long>(e.slice),
                    static_cast<long>(e.rep), static_cast<long>(e.echo));
        } else {
          log.debug("%s: global_thr %ld putting event type %d back in queue", l, static_cast<long>(global_thr), e.type);
          queue.push(e);
        }
        continue;
      }

      if (!r) {
        const int wkr = e.worker ? static_cast<int>(e.worker->worker_no) : 0;
        if (e.type == event_unwrap)
          log.error("PUTMBRAW/wkr%d - mb_unwrap failed for MBslice %d rep %d echo %d!", wkr, static_cast<int>(e.slice),
                    static_cast<int>(e.rep), static_cast<int>(e.echo));
        else if (e.type == event_calc_kernel)
          log.error("PUTSBRAW/wkr%d - mb_grappa_calc failed for SBslice %d echo %d!", wkr, static_cast<int>(e.slice),
                    static_cast<int>(e.echo));
        // A job that has closed meanwhile stays completed (set_error fails
        // active jobs only).
        manager->set_error(e.worker, 1);
        // A failed task costs its job, not the thread: the pool keeps
        // serving. The failure may have left this thread's CULA, cuBLAS or
        // CUDA state unusable, so a GPU thread sets up afresh on its next
        // event; the device itself is left alone, as other jobs may hold
        // buffers on it.
        if (is_gpu && gpu.live()) {
          cudaGetLastError();
          gpu.teardown();
        }
      }
      queue.task_done();
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      std::string what;
      exception_text(std::current_exception(), what);
      log.error("%s: exception \"%s\" in the event loop", l, what.c_str());
    }
  }
}
