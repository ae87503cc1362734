// Callbacks registered by id and run together, under the set's lock: once
// remove has returned, a callback is not running and never runs again. A
// callback must not add to or remove from its own set.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

template <typename... Args>
class nyx_listeners {
 public:
  size_t add(std::function<void(Args...)> f) {
    std::lock_guard<std::mutex> g(m_);
    const size_t id = next_++;
    fs_.emplace(id, std::move(f));
    return id;
  }
  void remove(size_t id) {
    std::lock_guard<std::mutex> g(m_);
    fs_.erase(id);
  }
  void call(Args... args) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& f : fs_) f.second(args...);
  }

 private:
  std::mutex m_;
  size_t next_ = 1;
  std::map<size_t, std::function<void(Args...)>> fs_;
};
