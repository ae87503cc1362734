/*
 * Holds parked events by id, with one index by kernel group and one by deadline, all three changed
 * together under one mutex. Events leave through take_locked, whether a stored kernel, an ended
 * job or the timer thread asks for them. They are collected under the lock and handed back after
 * it is released.
 */
#include "jobs/waiting_events.h"

#include <chrono>
#include <vector>

#include "core/nyx_clock.h"

waiting_events::waiting_events(std::function<void(const calculation_event&)> hand_back)
    : hand_back_(std::move(hand_back)) {
  // Tests move the clock instead of waiting: the timer then looks again.
  clock_listener_ = nyx_clock::add_advance_listener([this] {
    // The timer holds this lock from reading the clock until it sleeps, so the notification cannot
    // fall between the two and be lost.
    std::lock_guard<std::mutex> g(m_);
    timer_wake_.notify_all();
  });
}

waiting_events::~waiting_events() {
  nyx_clock::remove_advance_listener(clock_listener_);
  {
    // Set under the lock, or the timer could test stop_, miss the notification and sleep on while
    // join waits for it.
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  timer_wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool waiting_events::park(const calculation_event& e, size_t job_number, uint64_t kernel_echo,
                          const std::function<bool()>& still_waiting) {
  std::lock_guard<std::mutex> g(m_);
  if (stop_ || !still_waiting()) return false;
  const uint64_t id = next_id_++;
  const group_key group{job_number, kernel_echo, e.slice};
  // The first moment at which the wait counts as expired.
  const nyx_clock::steady_point deadline = e.time_created + kernel_wait_limit() + std::chrono::microseconds(1);
  entries_.emplace(id, entry{e, group, deadline});
  by_group_.emplace(group, id);
  // Asked before the new deadline goes in: afterwards it could be compared with itself, and the
  // timer would sleep past it.
  const bool earliest = by_deadline_.empty() || deadline < by_deadline_.begin()->first;
  by_deadline_.emplace(deadline, id);
  if (!timer_.joinable())
    timer_ = std::thread([this] { run_timer(); });
  else if (earliest)
    timer_wake_.notify_all();
  return true;
}

void waiting_events::kernel_stored(size_t job_number, uint64_t kernel_echo, uint64_t mb_slice) {
  std::vector<calculation_event> out;
  {
    std::lock_guard<std::mutex> g(m_);
    const auto range = by_group_.equal_range(group_key{job_number, kernel_echo, mb_slice});
    // The ids are copied first because take_locked erases from by_group_, which would invalidate
    // the iterator of a running loop.
    std::vector<uint64_t> ids;
    for (auto it = range.first; it != range.second; ++it) ids.push_back(it->second);
    for (uint64_t id : ids) take_locked(id, out);
  }
  hand_back_all(out);
}

void waiting_events::job_ended(size_t job_number) {
  std::vector<calculation_event> out;
  {
    std::lock_guard<std::mutex> g(m_);
    std::vector<uint64_t> ids;
    // Both other key parts are unsigned, so zeros give the lowest key of the job.
    for (auto it = by_group_.lower_bound(group_key{job_number, 0, 0});
         it != by_group_.end() && it->first.job == job_number; ++it)
      ids.push_back(it->second);
    for (uint64_t id : ids) take_locked(id, out);
  }
  hand_back_all(out);
}

size_t waiting_events::size() {
  std::lock_guard<std::mutex> g(m_);
  return entries_.size();
}

void waiting_events::take_locked(uint64_t id, std::vector<calculation_event>& out) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const auto range = by_group_.equal_range(it->second.group);
  for (auto g = range.first; g != range.second; ++g)
    if (g->second == id) {
      by_group_.erase(g);
      break;
    }
  // The entry supplies the keys for both indexes, so it is erased last.
  by_deadline_.erase(deadline_key(it->second.deadline, id));
  out.push_back(std::move(it->second.event));
  entries_.erase(it);
}

void waiting_events::hand_back_all(const std::vector<calculation_event>& events) {
  for (const calculation_event& e : events) hand_back_(e);
}

void waiting_events::run_timer() {
  std::unique_lock<std::mutex> lock(m_);
  while (!stop_) {
    const nyx_clock::steady_point now = nyx_clock::steady_now();
    // A deadline lies one microsecond past the limit: an event created at 0 s is taken at
    // 60.000001 s, when wait_expired answers true, and not at 60 s, when it still answers false.
    std::vector<calculation_event> due;
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) take_locked(by_deadline_.begin()->second, due);
    if (!due.empty()) {
      lock.unlock();
      hand_back_all(due);
      lock.lock();
      // Events may have been parked or the stop set while the lock was free, so everything is
      // looked at afresh.
      continue;
    }
    if (by_deadline_.empty()) {
      // No time limit is needed: a park into the empty index counts as earliest and notifies.
      timer_wake_.wait(lock);
    } else {
      // Woken by the deadline, by a park with an earlier one or by a move of
      // the test clock: the loop reads the clock again in every case.
      timer_wake_.wait_for(lock, by_deadline_.begin()->first - now);
    }
  }
}
