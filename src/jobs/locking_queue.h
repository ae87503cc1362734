// Thread-safe priority queue of the calculation threads: push, blocking or
// timed pop, and a count of open tasks (pushes minus task_done calls). The
// queue takes no lock but its own, so callers may push while holding the job
// manager's locks.
//
// The container needs push, top, pop, empty and size as std::priority_queue
// has them. A container may also answer, from push, how many consumers the
// element wakes (0: merged into one already queued, not counted; 1: any one
// consumer; 2: every consumer), and offer ready_for(consumer) and
// take_for(consumer) for elements meant for one consumer only (pop_for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <stdexcept>
#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace locking_queue_detail {

template <typename C, typename T>
auto push_into(C& c, const T& e, int) -> decltype(static_cast<int>(c.push(e))) {
  return static_cast<int>(c.push(e));
}
template <typename C, typename T>
int push_into(C& c, const T& e, long) {
  c.push(e);
  return 1;
}

}  // namespace locking_queue_detail

template <typename T, typename Container = std::priority_queue<T, std::vector<T>>>
class locking_queue {
 public:
  // Thrown by pop_common when no element can be handed out.
  class queue_empty {};

  locking_queue() : open_tasks(0) {}
  locking_queue(const locking_queue&) = delete;
  locking_queue& operator=(const locking_queue&) = delete;

  // boost::mutex::lock retries a lock interrupted by a signal and throws
  // boost::lock_error on any other failure (nothing queued then).
  void push(const T& e) {
    int wake;
    {
      boost::unique_lock<boost::mutex> lock(queue_mutex);
      wake = locking_queue_detail::push_into(items, e, 0);
      if (wake > 0) ++open_tasks;
    }
    if (wake == 1)
      cond_not_empty.notify_one();
    else if (wake > 1)
      cond_not_empty.notify_all();
  }

  // block false: throws queue_empty at once when empty. block true: waits
  // for an element; timeout > 0 (seconds) bounds each wait and throws
  // queue_empty when it passes. The wait is an interruption point.
  T pop(bool block = true, int timeout = 0) {
    boost::unique_lock<boost::mutex> lock(queue_mutex);
    pop_common(lock, block, timeout);
    T e = items.top();
    items.pop();
    return e;
  }

  // Returns with the lock held and items non-empty, or throws queue_empty
  // (lock held as well).
  void pop_common(boost::unique_lock<boost::mutex>& lock, bool block, int timeout) {
    wait_until_ready(lock, block, timeout, [this] { return !items.empty(); });
  }

  // As pop, for one consumer: an element meant for it or for anyone, never
  // one meant for another consumer.
  T pop_for(size_t consumer, bool block = true, int timeout = 0) {
    boost::unique_lock<boost::mutex> lock(queue_mutex);
    wait_until_ready(lock, block, timeout, [&] { return items.ready_for(consumer); });
    return items.take_for(consumer);
  }

  size_t size() {
    boost::lock_guard<boost::mutex> lock(queue_mutex);
    return items.size();
  }

  bool empty() {
    boost::lock_guard<boost::mutex> lock(queue_mutex);
    return items.empty();
  }

  // Reports one handled element.
  void task_done() {
    boost::lock_guard<boost::mutex> lock(queue_mutex);
    const int64_t n = open_tasks - 1;
    if (n < 0) throw std::logic_error("Task done reported more times than the number of elements in the queue");
    if (n == 0) cond_all_done.notify_all();
    open_tasks = n;
  }

 private:
  template <typename Ready>
  void wait_until_ready(boost::unique_lock<boost::mutex>& lock, bool block, int timeout, Ready ready) {
    if (!block) {
      if (!ready()) throw queue_empty();
      return;
    }
    while (!ready()) {
      if (timeout > 0) {
        const auto deadline = boost::chrono::system_clock::now() + boost::chrono::seconds(timeout);
        if (cond_not_empty.wait_until(lock, deadline) == boost::cv_status::timeout) throw queue_empty();
      } else {
        cond_not_empty.wait(lock);
      }
    }
  }

  Container items;
  boost::mutex queue_mutex;
  boost::condition_variable cond_not_empty;
  int64_t open_tasks;
  boost::condition_variable cond_all_done;
};
