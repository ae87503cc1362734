/*
 * Keeps wake functions by id, with an index from slot to ids, so that a changed slot or job
 * reaches its waiters without a search through the rest. The public methods take one mutex, and
 * wakes run while it is held. Waking removes nothing: a waiter stays registered until remove is
 * called with its id.
 */
#include "jobs/result_waiters.h"

#include <limits>

size_t result_waiters::add(const slot_key& key, std::function<void()> wake) {
  std::lock_guard<std::mutex> g(m_);
  const size_t id = next_id_++;
  waiters_.emplace(id, std::make_pair(key, std::move(wake)));
  by_slot_.emplace(key, id);
  return id;
}

void result_waiters::remove(size_t id) {
  std::lock_guard<std::mutex> g(m_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  const auto range = by_slot_.equal_range(it->second.first);
  for (auto s = range.first; s != range.second; ++s)
    if (s->second == id) {
      by_slot_.erase(s);
      break;
    }
  waiters_.erase(it);
}

void result_waiters::wake_locked(const slot_key& key) {
  const auto range = by_slot_.equal_range(key);
  for (auto s = range.first; s != range.second; ++s) waiters_.at(s->second).second();
}

void result_waiters::slot_changed(const slot_key& key) {
  std::lock_guard<std::mutex> g(m_);
  wake_locked(key);
}

void result_waiters::job_changed(size_t job) {
  std::lock_guard<std::mutex> g(m_);
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  // Keys are ordered by job first, so the smallest sb, echo and rep start the walk at the job's
  // first registered slot.
  for (auto s = by_slot_.lower_bound(slot_key{job, lowest, lowest, lowest}); s != by_slot_.end() && s->first.job == job;
       ++s)
    waiters_.at(s->second).second();
}

bool result_waiters::claim(const slot_key& key) {
  std::lock_guard<std::mutex> g(m_);
  return claimed_.insert(key).second;
}

void result_waiters::release_claim(const slot_key& key) {
  std::lock_guard<std::mutex> g(m_);
  // A second release erases nothing and so wakes nobody.
  if (claimed_.erase(key) != 0) wake_locked(key);
}

size_t result_waiters::size() {
  std::lock_guard<std::mutex> g(m_);
  return waiters_.size();
}
