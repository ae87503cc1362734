// The server's memory account: one budget for all host memory kept for jobs.
// Three parts count against the limit:
//   data   slices, results, kernels and request bodies: whatever outlives a
//          calculation or a request's head;
//   work   the working memory of the calculations that run, each reserved
//          whole before it starts (work_pool);
//   cached the idle host and page-locked blocks of the allocation cache
//          beneath nyx_data (idle device blocks take no host memory).
//
// Data are bounded by the limit less the calculation reserve (the largest
// working memory one calculation of an open job needs), so that one
// calculation always fits once the others are done; calculations take only
// what data, other calculations and (after they are freed) idle blocks
// leave. An upload is refused only at the data bound, never because
// calculations hold memory; a calculation that does not fit waits.
//
// Host buffers hold their bytes in a reservation: one prepaid for them (an
// upload's, given to its slice buffer), or one drawn when they allocate
// (from the calling thread's work pool, else from data). A reservation is
// given back exactly once: by give_back, or when its holder goes.
#pragma once

#include <cstddef>
#include <functional>

namespace nyx_mem {

// 0 means no limit. Set once at start-up, before any thread allocates.
void set_limit(size_t bytes);
size_t limit();

// ---- data -----------------------------------------------------------------

// Reserves data bytes when data + bytes stays within the limit less the
// calculation reserve; false otherwise. Idle blocks are freed where the
// whole account would pass the limit.
bool try_reserve(size_t bytes);
// Reserves data bytes whatever the limit says (a reply's copy, say).
void reserve(size_t bytes);
void release(size_t bytes);

size_t data_bytes();
size_t work_bytes();
// Data and work together: everything reserved.
size_t reserved_bytes();

// Idle host memory held by the allocation cache (host and page-locked
// blocks; idle device blocks take no host memory and do not count).
size_t cached_bytes();
// Gives the idle host and page-locked blocks back to the system, to make
// room within the limit: page-locked ones also where the calling thread
// would otherwise leave them to their device's threads (under the shared
// side of nyx_gpu_use's lock, so never beside a reset).
void release_cached();
// Gives back every idle block the calling thread may free (host blocks
// always; device and page-locked blocks only on their device's threads, or
// when no thread serves their device), then returns freed heap pages to the
// operating system.
void trim();

// The machine's physical memory; 0 when the system does not tell.
size_t physical_bytes();

// ---- the calculation reserve ----------------------------------------------

// One open job's working memory for one calculation, kept free of data
// while the registration lives (the reserve is the largest registered).
class calculation_reserve {
 public:
  calculation_reserve() = default;
  explicit calculation_reserve(size_t bytes);
  ~calculation_reserve() { drop(); }
  calculation_reserve(calculation_reserve&& other) noexcept : bytes_(other.bytes_), held_(other.held_) {
    other.held_ = false;
  }
  calculation_reserve& operator=(calculation_reserve&& other) noexcept;
  calculation_reserve(const calculation_reserve&) = delete;
  calculation_reserve& operator=(const calculation_reserve&) = delete;
  void drop();

 private:
  size_t bytes_ = 0;
  bool held_ = false;
};
size_t calculation_reserve_bytes();

// ---- reservations -----------------------------------------------------------

namespace detail {
struct pool_state;
}

// Bytes reserved by one holder, released exactly once: by give_back, or when
// the holder goes. A move hands the bytes on. Data bytes, or bytes lent by a
// work pool (they go back to the pool while it is open, else to the account).
class reservation {
 public:
  reservation() = default;
  ~reservation() { give_back(); }
  reservation(reservation&& other) noexcept : bytes_(other.bytes_), pool_(other.pool_) {
    other.bytes_ = 0;
    other.pool_ = nullptr;
  }
  reservation& operator=(reservation&& other) noexcept {
    if (this != &other) {
      give_back();
      bytes_ = other.bytes_;
      pool_ = other.pool_;
      other.bytes_ = 0;
      other.pool_ = nullptr;
    }
    return *this;
  }
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;

  // More data bytes when they fit (see nyx_mem::try_reserve); false (nothing
  // added) otherwise. Data reservations only.
  bool try_add(size_t bytes);
  // More data bytes, whatever the limit says. Data reservations only.
  void add(size_t bytes);
  // Hands n of its bytes (all, if it holds fewer) to a new holder.
  reservation split(size_t n) {
    reservation part;
    part.bytes_ = n < bytes_ ? n : bytes_;
    part.pool_ = pool_;
    bytes_ -= part.bytes_;
    return part;
  }
  // Takes over every byte of other, which comes from the same place.
  void absorb(reservation&& other);
  void give_back();
  size_t bytes() const { return bytes_; }

 private:
  friend reservation draw(size_t bytes);
  size_t bytes_ = 0;
  detail::pool_state* pool_ = nullptr;  // null: data
};

// ---- calculations -----------------------------------------------------------

// The working memory of one calculation: reserved whole before the
// calculation allocates anything, and lent to the host buffers its thread
// allocates while a work_scope of it is open. What a buffer takes beyond the
// pool is reserved on top of it, whatever the limit says. The pool gives
// back what is not lent when it goes; a buffer that outlives it gives its
// bytes back to the account itself.
class work_pool {
 public:
  work_pool() = default;
  ~work_pool();
  work_pool(const work_pool&) = delete;
  work_pool& operator=(const work_pool&) = delete;

  // Reserves bytes beside data, the other calculations and idle blocks
  // (freed for it where needed); false, nothing reserved, when they do not
  // fit. Once per pool.
  bool try_open(size_t bytes);
  // The same whatever the limit says.
  void open(size_t bytes);
  bool is_open() const { return state_ != nullptr; }
  size_t bytes() const;      // reserved, the overdraft included
  size_t peak() const;       // most bytes lent at once
  size_t overdrawn() const;  // bytes lent beyond what was reserved at the opening

 private:
  friend class work_scope;
  detail::pool_state* state_ = nullptr;
};

// The calling thread's buffers borrow from pool while the scope lives.
class work_scope {
 public:
  explicit work_scope(work_pool& pool);
  ~work_scope();
  work_scope(const work_scope&) = delete;
  work_scope& operator=(const work_scope&) = delete;

 private:
  detail::pool_state* previous_;
};

// Bytes for a host buffer of the calling thread: lent by its work pool in
// scope, else data reserved whatever the limit says.
reservation draw(size_t bytes);

// Whether a calculation of bytes would fit now, idle blocks counted as free.
bool fits(size_t bytes);

// Waiting calculations. f runs whenever reserved memory is given back while
// at least one waiter is counted (waiting(+1) before the waiter looks at
// fits, waiting(-1) once it waits no more); it runs on the releasing thread,
// possibly under that thread's locks (a release it causes there is told
// once it has returned). Once remove_room_listener has returned, f is not
// running and never runs again.
size_t add_room_listener(std::function<void()> f);
void remove_room_listener(size_t id);
void waiting(int delta);

}  // namespace nyx_mem
