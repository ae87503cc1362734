// mb_worker: the body of every calculation thread.
#include "jobs/mb_grappa.h"

#include <boost/thread/thread.hpp>
#include <cstdio>
#include <string>

#include "core/nyx_log.h"
#include "core/nyx_mem_cache.h"
#include "jobs/gpu_devices.h"
#include "jobs/nyx_driver.h"
#include "platform/cpu/nyx_cpu_blas.h"

namespace {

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
    // A device out of service takes no more work: the event goes back to
    // the other threads (this thread's own reset request ends here).
    if (is_gpu && manager->device_health.out_of_service(gpu_device - 1)) {
      if (e.type == event_cleanup || e.type == event_trim)
        queue.task_done();
      else
        queue.push(e);
      break;
    }

    try {
      boost::logic::tribool r = true;
      size_t wait_bytes = 0;  // working memory the calculation waits for
      std::string failure;
      try {
        // Freeing idle blocks needs no set-up of the device.
        if (is_gpu && !gpu.live() && e.type != event_trim) gpu.setup();

        switch (e.type) {
          case event_unwrap:
            log.debug("%s unwrapping MBslice %ld rep %ld echo %ld", l, static_cast<long>(e.slice),
                      static_cast<long>(e.rep), static_cast<long>(e.echo));
            r = mb_unwrap(e.worker, e.manager ? *e.manager : *manager, e.data, e.slice, e.echo, e.rep, e.echo_line,
                          device_thr, e.time_created, gpu_device, gpu.handle(), &wait_bytes);
            break;
          case event_calc_kernel:
            log.debug("%s: mb_grappa_calc called for SBslice %d echo %d", l, static_cast<int>(e.slice),
                      static_cast<int>(e.echo));
            r = mb_grappa_calc(e.worker, e.manager ? *e.manager : *manager, e.data, e.slice, e.echo, e.echo_line,
                               device_thr, gpu_device, gpu.handle(), &wait_bytes);
            break;
          case event_cleanup: {
            const long n = static_cast<long>(manager->active_jobs_at_cleanup());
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
          case event_trim:
            // Idle blocks of this thread's device that the cache's timer may
            // not free itself.
            if (is_gpu) {
              const size_t freed = nyx_mem_cache::release_expired_of(gpu_device - 1);
              log.debug("%s: freed %zu bytes of expired idle blocks of GPU device #%d", l, freed, gpu_device - 1);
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
        log.error("%s: exception \"%s\" while handling event type %d", l, failure.c_str(), e.type);
        r = false;
      }

      if (boost::logic::indeterminate(r)) {
        // The kernel of its group is not stored yet, or its working memory
        // does not fit yet: the event waits beside the queue, holding
        // neither this thread nor a place in the queue. Not parked means the
        // kernel got stored, the memory came or the job ended meanwhile.
        job_manager& owner = e.manager ? *e.manager : *manager;
        if (wait_bytes != 0 && owner.park_for_memory(e, wait_bytes)) {
          log.debug("%s: event type %d waits for %zu bytes of working memory", l, e.type, wait_bytes);
        } else if (wait_bytes == 0 && owner.park_unwrap(e)) {
          log.debug("%s: MBslice %ld rep %ld echo %ld waits for its kernel", l, static_cast<long>(e.slice),
                    static_cast<long>(e.rep), static_cast<long>(e.echo));
        } else {
          log.debug("%s: global_thr %ld putting event type %d back in queue", l, static_cast<long>(global_thr), e.type);
          queue.push(e);
        }
        continue;
      }

      bool retire = false;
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
        // A sticky error ends the device's use for good (the failure line of
        // the task that met it is written).
        retire = is_gpu && manager->device_health.out_of_service_after_failure(gpu_device - 1, label, log);
        if (is_gpu && gpu.live()) {
          cudaGetLastError();
          gpu.teardown();
        }
      }
      queue.task_done();
      if (retire) break;
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (...) {
      std::string what;
      exception_text(std::current_exception(), what);
      log.error("%s: exception \"%s\" in the event loop", l, what.c_str());
    }
  }
  log.debug("%s: finished", l);
}
