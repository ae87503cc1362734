// Thread-safe priority queue of the calculation threads: push, blocking or
// timed pop, and a count of open tasks (pushes minus task_done calls). The
// queue takes no lock but its own, so callers may push while holding the job
// manager's locks.
#pragma once

#include <cstdint>
#include <queue>
#include <stdexcept>
#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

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
    {
      boost::unique_lock<boost::mutex> lock(queue_mutex);
      items.push(e);
      ++open_tasks;
    }
    cond_not_empty.notify_one();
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
    if (!block) {
      if (items.empty()) throw queue_empty();
      return;
    }
    while (items.empty()) {
      if (timeout > 0) {
        const auto deadline = boost::chrono::system_clock::now() + boost::chrono::seconds(timeout);
        if (cond_not_empty.wait_until(lock, deadline) == boost::cv_status::timeout) throw queue_empty();
      } else {
        cond_not_empty.wait(lock);
      }
    }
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
  Container items;
  boost::mutex queue_mutex;
  boost::condition_variable cond_not_empty;
  int64_t open_tasks;
  boost::condition_variable cond_all_done;
};
