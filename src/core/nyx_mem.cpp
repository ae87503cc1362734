/*
 * Keeps the account of host memory as two atomic totals, data and work, and tests requests against
 * one limit. A request for data is held to the limit less the largest registered calculation need,
 * while a work pool must fit beside data, other work and idle cached blocks. Opening a work_scope
 * points a thread-local at a pool's shared state, from which draw then lends; without a scope draw
 * charges data. Memory that returns to the account lowers a total first and then runs the room
 * listeners, so a waiter that looks again sees the new room.
 */
#include "core/nyx_mem.h"

#include "core/nyx_listeners.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

namespace nyx_mem {

namespace detail {

// Shared by a work pool and the reservations it lent: it goes with the last
// of them.
struct pool_state {
  // Guards the fields below, which the pool's owner and the holders of lent bytes may touch from
  // different threads.
  std::mutex m;
  bool open = true;
  size_t reserved = 0;  // counted in work
  size_t lent = 0;
  size_t peak = 0;
  size_t over = 0;
};

}  // namespace detail

namespace {

using detail::pool_state;

std::atomic<size_t> g_limit{0};
std::atomic<size_t> g_data{0};
std::atomic<size_t> g_work{0};
std::mutex g_reserve_mutex;  // makes test-and-add one step among the callers that test

// Guards the multiset; g_calc_reserve mirrors its largest entry so that try_reserve can read it
// without this lock.
std::mutex g_calc_mutex;
std::multiset<size_t> g_calc_needs;
std::atomic<size_t> g_calc_reserve{0};

std::atomic<int> g_waiters{0};
nyx_listeners<>& listeners() {
  // Never destroyed: a manager may unregister during the process's exit.
  static nyx_listeners<>* r = new nyx_listeners<>;
  return *r;
}

thread_local pool_state* t_pool = nullptr;

// Never below zero, whatever a caller's bookkeeping did.
void subtract(std::atomic<size_t>& from, size_t bytes) {
  size_t cur = from.load();
  // A failed exchange reloads cur, so the clamped difference is worked out afresh on each try.
  while (!from.compare_exchange_weak(cur, cur >= bytes ? cur - bytes : 0)) {
  }
}

// Tells the waiters that memory came back. A release that telling them
// causes on this thread (an event copy going, say) is told once they return.
void room_given() {
  thread_local bool telling = false, again = false;
  if (g_waiters.load() == 0) return;
  // Calling the listeners again from inside one would lock their non-recursive mutex twice on this
  // thread. The inner call only sets again, and the outer loop makes another round.
  if (telling) {
    again = true;
    return;
  }
  telling = true;
  do {
    again = false;
    listeners().call();
  } while (again);
  telling = false;
}

size_t within(size_t used, size_t lim) { return used <= lim ? lim - used : 0; }

void lend(pool_state* p, size_t bytes) {
  std::lock_guard<std::mutex> g(p->m);
  // Growth is charged to the account at once and stays with the pool. With 100 reserved and 90
  // lent, a loan of 30 adds 20: reserved becomes 120, over 20 and lent 120.
  if (p->lent + bytes > p->reserved) {
    const size_t extra = p->lent + bytes - p->reserved;
    g_work += extra;
    p->reserved += extra;
    p->over += extra;
  }
  p->lent += bytes;
  if (p->lent > p->peak) p->peak = p->lent;
}

void take_back(pool_state* p, size_t bytes) {
  bool closed = false, last = false;
  {
    std::lock_guard<std::mutex> g(p->m);
    p->lent -= bytes < p->lent ? bytes : p->lent;
    // Bytes returned to an open pool stay reserved for its next loan, so the account does not
    // change and no waiter is told. After closing, each return lowers the work total itself.
    if (!p->open) {
      closed = true;
      subtract(g_work, bytes);
      last = p->lent == 0;
    }
  }
  // The state holds the mutex, so it is deleted only once the guard is gone. Listeners also run
  // outside that lock.
  if (last) delete p;
  if (closed) room_given();
}

}  // namespace

void set_limit(size_t bytes) { g_limit.store(bytes); }
size_t limit() { return g_limit.load(); }

bool try_reserve(size_t bytes) {
  std::lock_guard<std::mutex> g(g_reserve_mutex);
  const size_t lim = g_limit.load();
  if (lim == 0) {
    g_data += bytes;
    return true;
  }
  const size_t reserve = g_calc_reserve.load();
  // The inner call gives the data bound, 0 if the reserve exceeds the limit; the outer gives what
  // data leave of it. With a limit of 100, a reserve of 30 and data at 60, 10 bytes pass and 11
  // are refused. Subtracting avoids an overflow on a huge request.
  if (bytes > within(g_data.load(), within(reserve, lim))) return false;
  g_data += bytes;
  if (g_data.load() + g_work.load() + cached_bytes() > lim) release_cached();
  return true;
}

void reserve(size_t bytes) { g_data += bytes; }

void release(size_t bytes) {
  if (bytes == 0) return;
  subtract(g_data, bytes);
  room_given();
}

size_t data_bytes() { return g_data.load(); }
size_t work_bytes() { return g_work.load(); }
size_t reserved_bytes() { return g_data.load() + g_work.load(); }

size_t physical_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
}

// ---- calculation_reserve ----------------------------------------------------------

calculation_reserve::calculation_reserve(size_t bytes) : bytes_(bytes), held_(true) {
  std::lock_guard<std::mutex> g(g_calc_mutex);
  g_calc_needs.insert(bytes);
  g_calc_reserve.store(*g_calc_needs.rbegin());
}

calculation_reserve& calculation_reserve::operator=(calculation_reserve&& other) noexcept {
  if (this != &other) {
    // Its own need must leave the multiset before bytes_ is overwritten, or that entry could no
    // longer be found.
    drop();
    bytes_ = other.bytes_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void calculation_reserve::drop() {
  if (!held_) return;
  held_ = false;
  std::lock_guard<std::mutex> g(g_calc_mutex);
  // Erases a single entry through the iterator; erasing by value would also drop equal needs of
  // other registrations.
  auto it = g_calc_needs.find(bytes_);
  if (it != g_calc_needs.end()) g_calc_needs.erase(it);
  g_calc_reserve.store(g_calc_needs.empty() ? 0 : *g_calc_needs.rbegin());
}

size_t calculation_reserve_bytes() { return g_calc_reserve.load(); }

// ---- reservation ---------------------------------------------------------------------

bool reservation::try_add(size_t bytes) {
  if (!try_reserve(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void reservation::add(size_t bytes) {
  reserve(bytes);
  bytes_ += bytes;
}

void reservation::absorb(reservation&& other) {
  if (other.bytes_ == 0) return;
  // An empty reservation has no origin yet and takes that of other.
  if (bytes_ == 0) {
    pool_ = other.pool_;
  } else if (pool_ != other.pool_) {
    throw std::logic_error("reservations of two origins cannot be joined");
  }
  bytes_ += other.bytes_;
  other.bytes_ = 0;
  other.pool_ = nullptr;
}

void reservation::give_back() {
  if (bytes_ == 0) return;
  const size_t bytes = bytes_;
  pool_state* p = pool_;
  // Cleared before the bytes go back, so a second call finds nothing to give.
  bytes_ = 0;
  pool_ = nullptr;
  if (p)
    take_back(p, bytes);
  else
    release(bytes);
}

reservation draw(size_t bytes) {
  reservation r;
  if (bytes == 0) return r;
  if (t_pool) {
    lend(t_pool, bytes);
    r.pool_ = t_pool;
  } else {
    reserve(bytes);
  }
  r.bytes_ = bytes;
  return r;
}

// ---- work_pool ------------------------------------------------------------------------

work_pool::~work_pool() {
  if (!state_) return;
  pool_state* p = state_;
  bool last;
  {
    std::lock_guard<std::mutex> g(p->m);
    p->open = false;
    // Only the unlent part leaves the account here. With 100 reserved and 30 lent, 70 go now and
    // the other 30 as their holders return them through take_back.
    subtract(g_work, p->reserved - p->lent);
    last = p->lent == 0;
  }
  if (last) delete p;
  room_given();
}

bool work_pool::try_open(size_t bytes) {
  if (state_) return false;
  {
    std::lock_guard<std::mutex> g(g_reserve_mutex);
    const size_t lim = g_limit.load();
    // Worked out anew at each call, because release_cached changes the cached figure between the
    // two tests.
    auto room = [&] { return within(g_data.load() + g_work.load() + cached_bytes(), lim); };
    if (lim != 0 && bytes > room()) {
      release_cached();
      if (bytes > room()) return false;
    }
    g_work += bytes;
  }
  state_ = new pool_state;
  state_->reserved = bytes;
  return true;
}

void work_pool::open(size_t bytes) {
  // A pool already open keeps its state, and the new bytes are not added.
  if (state_) return;
  g_work += bytes;
  state_ = new pool_state;
  state_->reserved = bytes;
}

size_t work_pool::bytes() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> g(state_->m);
  return state_->reserved;
}

size_t work_pool::peak() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> g(state_->m);
  return state_->peak;
}

size_t work_pool::overdrawn() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> g(state_->m);
  return state_->over;
}

work_scope::work_scope(work_pool& pool) : previous_(t_pool) {
  // A pool opened with 0 bytes lends everything as overdraft, charged to work as buffers draw.
  if (!pool.is_open()) pool.open(0);
  t_pool = pool.state_;
}

// Restores the outer scope's pool, so scopes nest when they end in reverse order on the thread
// that opened them.
work_scope::~work_scope() { t_pool = previous_; }

bool fits(size_t bytes) {
  // Reads the totals without a lock and reserves nothing, so a later try_open can still fail.
  const size_t lim = g_limit.load();
  return lim == 0 || bytes <= within(g_data.load() + g_work.load(), lim);
}

size_t add_room_listener(std::function<void()> f) { return listeners().add(std::move(f)); }

void remove_room_listener(size_t id) { listeners().remove(id); }

// While the count is 0 room_given skips the listeners, so a waiter counted only after its look at
// fits could miss a release in between.
void waiting(int delta) { g_waiters += delta; }

}  // namespace nyx_mem
