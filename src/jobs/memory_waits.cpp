#include "jobs/memory_waits.h"

#include "core/nyx_mem.h"

memory_waits::memory_waits(std::function<void(const calculation_event&)> hand_back) : hand_back_(std::move(hand_back)) {
  listener_ = nyx_mem::add_room_listener([this] { room_given(); });
}

memory_waits::~memory_waits() {
  nyx_mem::remove_room_listener(listener_);
  std::lock_guard<std::mutex> g(m_);
  nyx_mem::waiting(-static_cast<int>(entries_.size()));
}

bool memory_waits::park(const calculation_event& e, size_t job_number, size_t need, const std::atomic<bool>& ended) {
  std::lock_guard<std::mutex> g(m_);
  nyx_mem::waiting(+1);
  if (ended.load() || nyx_mem::fits(need)) {
    nyx_mem::waiting(-1);
    return false;
  }
  entries_.emplace(order_key(e.time_created, next_id_++), entry{e, job_number, need});
  return true;
}

void memory_waits::job_ended(size_t job_number) {
  std::vector<calculation_event> out;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.job != job_number) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second.event));
      it = entries_.erase(it);
    }
  }
  hand_back_all(out);
}

size_t memory_waits::size() {
  std::lock_guard<std::mutex> g(m_);
  return entries_.size();
}

// Oldest first, every event goes back that fits beside those before it. One
// that does not fit yet keeps no younger one waiting: the younger one's
// calculation may be what frees the memory (an unaliasing frees its
// multiband slice).
void memory_waits::room_given() {
  std::vector<calculation_event> out;
  {
    std::lock_guard<std::mutex> g(m_);
    size_t taken = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!nyx_mem::fits(taken + it->second.need)) {
        ++it;
        continue;
      }
      taken += it->second.need;
      out.push_back(std::move(it->second.event));
      it = entries_.erase(it);
    }
  }
  hand_back_all(out);
}

void memory_waits::hand_back_all(std::vector<calculation_event>& events) {
  if (events.empty()) return;
  nyx_mem::waiting(-static_cast<int>(events.size()));
  for (const calculation_event& e : events) hand_back_(e);
}
