#include "jobs/calculation_event.h"

#include "core/nyx_clock.h"
#include "jobs/job_manager.h"

calculation_event::calculation_event()
    : type(event_none),
      time_created(nyx_clock::steady_now()),
      specific_thread_idx(0),
      manager(nullptr),
      slice(0),
      echo_line(0),
      echo(0),
      rep(0) {}

bool calculation_event::operator<(const calculation_event& other) const {
  if (worker && other.worker && worker->job_number == other.worker->job_number && type != other.type)
    return type > other.type;
  return time_created > other.time_created;
}

// ---- calculation_schedule -------------------------------------------------------

bool calculation_schedule::later::operator()(const calculation_event& a, const calculation_event& b) const {
  return a.time_created > b.time_created;
}

int calculation_schedule::push(const calculation_event& e) {
  if (e.type == event_cleanup || e.type == event_trim) {
    // A request still pending covers this one: the thread resets (or trims)
    // once. A cleanup takes over a pending trim with its own place.
    auto placed = requests_.emplace(static_cast<size_t>(e.specific_thread_idx), e);
    if (placed.second) return 2;
    if (e.type == event_cleanup && placed.first->second.type == event_trim) placed.first->second = e;
    return 0;
  }
  if (e.type == event_unwrap) {
    unwraps_.push(e);
  } else {
    kernels_.push(e);
    if (e.type == event_calc_kernel && e.worker) ++kernels_of_job_[e.worker->job_number];
  }
  return 1;
}

bool calculation_schedule::kernel_heap_first() const {
  if (unwraps_.empty()) return true;
  if (kernels_.empty()) return false;
  const calculation_event& u = unwraps_.top();
  if (u.worker && kernels_of_job_.count(u.worker->job_number)) return true;
  return !later()(kernels_.top(), u);  // the older one; a kernel event on a tie
}

calculation_event calculation_schedule::take_from_heaps() {
  heap& from = kernel_heap_first() ? kernels_ : unwraps_;
  calculation_event e = from.top();
  from.pop();
  if (e.type == event_calc_kernel && e.worker) {
    auto it = kernels_of_job_.find(e.worker->job_number);
    if (it != kernels_of_job_.end() && --it->second == 0) kernels_of_job_.erase(it);
  }
  return e;
}

bool calculation_schedule::before_heaps(const calculation_event& request) const {
  // Not after a heap event that was made before it.
  const later after;
  if (!kernels_.empty() && after(request, kernels_.top())) return false;
  if (!unwraps_.empty() && after(request, unwraps_.top())) return false;
  return true;
}

calculation_event calculation_schedule::top() const {
  if (!requests_.empty() && before_heaps(requests_.begin()->second)) return requests_.begin()->second;
  return kernel_heap_first() ? kernels_.top() : unwraps_.top();
}

void calculation_schedule::pop() {
  if (!requests_.empty() && before_heaps(requests_.begin()->second))
    requests_.erase(requests_.begin());
  else
    take_from_heaps();
}

calculation_event calculation_schedule::take_for(size_t thread) {
  auto it = requests_.find(thread);
  // The request keeps the place of its first push: events made before it
  // (the dropped slices of the job that ended, say) go first.
  if (it == requests_.end() || !before_heaps(it->second)) return take_from_heaps();
  calculation_event e = it->second;
  requests_.erase(it);
  return e;
}
