/*
 * Runs batches of one-dimensional complex FFTs in place through FFTW, behind opaque descriptors.
 * Commit turns a descriptor's configuration into a forward and a backward plan taken from a
 * process-wide cache, and compute executes one of them on the caller's buffer, going back to the
 * cache only when that buffer has a non-zero FFTW alignment. Plans are reference-counted between
 * cache and descriptors, so eviction does not pull one from under its user. Where two locks are
 * needed, the cache's own is taken before the planner mutex; execution itself holds neither.
 */
#include "platform/cpu/nyx_cpu_dft.h"

#include "platform/cpu/nyx_fftw_lock.h"

#include <fftw3.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace nyx_cpu {

namespace {

// Counts successful plans only; committing a shape new to the cache adds two, one per direction.
// Relaxed order is enough because no other data is published through it.
std::atomic<unsigned long> g_plans_created{0};

// Shape of one in-place batched plan. alignment is fftw_alignment_of() of the
// buffers it may execute on (the new-array interface requires it to match).
struct plan_key {
  dft_precision precision;
  long length, count, distance;
  int sign;
  int alignment;
  // Every field takes part in the order: a plan that differs in any one of them cannot stand in
  // for another, so a field left out here would make the cache return a plan for the wrong shape.
  bool operator<(const plan_key& o) const {
    return std::tie(precision, length, count, distance, sign, alignment) <
           std::tie(o.precision, o.length, o.count, o.distance, o.sign, o.alignment);
  }
};

struct fftw_plan_holder {
  dft_precision precision;
  // At most one of the two plans is set, chosen by precision; the destructor skips a null one.
  fftw_plan d = nullptr;
  fftwf_plan f = nullptr;
  ~fftw_plan_holder() {
    // The last reference may be dropped on any thread, so the lock is taken here. Dropping it
    // while already holding this mutex would deadlock.
    std::lock_guard<std::mutex> lock(nyx_fftw_planner_mutex());
    if (d) fftw_destroy_plan(d);
    if (f) fftwf_destroy_plan(f);
  }
};
typedef std::shared_ptr<const fftw_plan_holder> plan_ptr;

// Plans in place on a scratch buffer with the wanted alignment. Plans are
// cached, so measuring once per shape pays: at the slice sizes of the server
// the measured plan runs about a quarter faster than an estimated one.
plan_ptr make_plan(const plan_key& k) {
  const size_t elem = k.precision == DFT_SINGLE ? sizeof(fftwf_complex) : sizeof(fftw_complex);
  // Elements from the start of the first transform to the end of the last: count 4, distance 100
  // and length 64 give 3 * 100 + 64 = 364.
  const size_t n = static_cast<size_t>(k.count - 1) * static_cast<size_t>(k.distance) + static_cast<size_t>(k.length);
  auto holder = std::make_shared<fftw_plan_holder>();
  holder->precision = k.precision;
  // Declared after holder on purpose: locals die in reverse order, so on the failing returns below
  // the mutex is released before the holder's destructor asks for it again.
  std::lock_guard<std::mutex> lock(nyx_fftw_planner_mutex());
  // FFTW_MEASURE overwrites the arrays it plans on, so planning needs scratch memory instead of
  // the caller's data. The spare 64 bytes leave room for the shift by alignment.
  char* raw = static_cast<char*>(fftw_malloc(n * elem + 64));
  if (!raw) return nullptr;
  void* buf = raw + k.alignment;
  const int len = static_cast<int>(k.length);
  if (k.precision == DFT_SINGLE) {
    auto* p = static_cast<fftwf_complex*>(buf);
    holder->f = fftwf_plan_many_dft(1, &len, static_cast<int>(k.count), p, nullptr, 1, static_cast<int>(k.distance), p,
                                    nullptr, 1, static_cast<int>(k.distance), k.sign, FFTW_MEASURE);
  } else {
    auto* p = static_cast<fftw_complex*>(buf);
    holder->d = fftw_plan_many_dft(1, &len, static_cast<int>(k.count), p, nullptr, 1, static_cast<int>(k.distance), p,
                                   nullptr, 1, static_cast<int>(k.distance), k.sign, FFTW_MEASURE);
  }
  fftw_free(raw);
  if (!holder->d && !holder->f) return nullptr;
  g_plans_created.fetch_add(1, std::memory_order_relaxed);
  return holder;
}

// Bounded cache of plans; an evicted plan lives on while a descriptor holds it.
class plan_cache {
 public:
  plan_ptr get(const plan_key& k) {
    // Held during planning too, so two threads that ask for the same new shape make one plan;
    // lookups of other shapes wait meanwhile.
    std::lock_guard<std::mutex> lock(m_);
    auto it = map_.find(k);
    if (it != map_.end()) {
      // splice relinks the node without invalidating iterators, so the one stored in the map still
      // points at this key.
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
    plan_ptr p = make_plan(k);
    if (!p) return nullptr;
    order_.push_front(k);
    map_.emplace(k, std::make_pair(p, order_.begin()));
    // The new key is at the front, so it is not the one evicted: a 65th shape pushes out the least
    // recently used. The map entry goes first, because its key is read from the list node that
    // pop_back destroys.
    while (map_.size() > kCapacity) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    return p;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    map_.clear();
    order_.clear();
  }

 private:
  static constexpr size_t kCapacity = 64;
  std::mutex m_;
  std::list<plan_key> order_;  // most recently used first
  std::map<plan_key, std::pair<plan_ptr, std::list<plan_key>::iterator>> map_;
};

plan_cache& cache() {
  static plan_cache* c = new plan_cache;  // never destroyed: plans outlive static teardown
  return *c;
}

}  // namespace

struct dft_descriptor {
  dft_precision precision;
  long length;
  long count = 1;
  long distance = 0;
  bool committed = false;
  plan_ptr forward, backward;  // for buffers of alignment 0
};

dft_status dft_create_descriptor(dft_handle* handle, dft_precision precision, long length) {
  if (!handle) return DFT_BAD_DESCRIPTOR;
  *handle = nullptr;
  if (precision != DFT_SINGLE && precision != DFT_DOUBLE) return DFT_INVALID_CONFIGURATION;
  // FFTW takes the length as int, so this bound keeps the later narrowing lossless.
  if (length < 1 || length > INT_MAX) return DFT_INCONSISTENT_CONFIGURATION;
  auto* d = new (std::nothrow) dft_descriptor;
  if (!d) return DFT_MEMORY_ERROR;
  d->precision = precision;
  d->length = length;
  *handle = d;
  return DFT_NO_ERROR;
}

dft_status dft_set_value(dft_handle h, dft_config_param param, long value) {
  if (!h) return DFT_BAD_DESCRIPTOR;
  switch (param) {
    case DFT_NUMBER_OF_TRANSFORMS:
      if (value < 1 || value > INT_MAX) return DFT_INVALID_CONFIGURATION;
      h->count = value;
      break;
    case DFT_INPUT_DISTANCE:
      if (value < 0 || value > INT_MAX) return DFT_INVALID_CONFIGURATION;
      h->distance = value;
      break;
    default:
      return DFT_INVALID_CONFIGURATION;
  }
  // Reached only for an accepted value; a refused one returns above and leaves the descriptor as
  // it was, committed or not.
  h->committed = false;
  h->forward.reset();
  h->backward.reset();
  return DFT_NO_ERROR;
}

dft_status dft_commit_descriptor(dft_handle h) {
  if (!h) return DFT_BAD_DESCRIPTOR;
  // Several in-place transforms must not overlap; FFTW indexes in int.
  if (h->count > 1 && h->distance < h->length) return DFT_INCONSISTENT_CONFIGURATION;
  // Computed in double because the product could overflow where long has 32 bits.
  if (static_cast<double>(h->count - 1) * static_cast<double>(h->distance) + static_cast<double>(h->length) >
      static_cast<double>(INT_MAX))
    return DFT_INCONSISTENT_CONFIGURATION;
  // A single transform makes no use of the distance, so it is replaced by the length; descriptors
  // that differ only there then share a plan.
  const long dist = h->count > 1 ? h->distance : h->length;
  h->forward = cache().get(plan_key{h->precision, h->length, h->count, dist, FFTW_FORWARD, 0});
  h->backward = cache().get(plan_key{h->precision, h->length, h->count, dist, FFTW_BACKWARD, 0});
  if (!h->forward || !h->backward) {
    h->forward.reset();
    h->backward.reset();
    return DFT_PLAN_FAILED;
  }
  h->committed = true;
  return DFT_NO_ERROR;
}

namespace {

dft_status compute(dft_handle h, void* data, int sign) {
  if (!h) return DFT_BAD_DESCRIPTOR;
  if (!h->committed) return DFT_NOT_COMMITTED;
  if (!data) return DFT_INVALID_CONFIGURATION;
  const int align = h->precision == DFT_SINGLE ? fftwf_alignment_of(static_cast<float*>(data))
                                               : fftw_alignment_of(static_cast<double*>(data));
  plan_ptr p = sign == FFTW_FORWARD ? h->forward : h->backward;
  if (align != 0) {
    const long dist = h->count > 1 ? h->distance : h->length;
    // The first buffer with this alignment may have to wait for planning; later ones find the plan
    // cached. p keeps its own reference, so an eviction by another thread cannot destroy the plan
    // while it executes.
    p = cache().get(plan_key{h->precision, h->length, h->count, dist, sign, align});
    if (!p) return DFT_PLAN_FAILED;
  }
  if (h->precision == DFT_SINGLE) {
    auto* c = static_cast<fftwf_complex*>(data);
    fftwf_execute_dft(p->f, c, c);
  } else {
    auto* c = static_cast<fftw_complex*>(data);
    fftw_execute_dft(p->d, c, c);
  }
  return DFT_NO_ERROR;
}

}  // namespace

dft_status dft_compute_forward(dft_handle h, void* data) { return compute(h, data, FFTW_FORWARD); }
dft_status dft_compute_backward(dft_handle h, void* data) { return compute(h, data, FFTW_BACKWARD); }

dft_status dft_free_descriptor(dft_handle* handle) {
  if (!handle || !*handle) return DFT_BAD_DESCRIPTOR;
  // Gives back the descriptor's plan references; the plans themselves stay for reuse as long as
  // the cache holds them.
  delete *handle;
  *handle = nullptr;
  return DFT_NO_ERROR;
}

const char* dft_error_message(dft_status status) {
  switch (status) {
    case DFT_NO_ERROR:
      return "no error";
    case DFT_MEMORY_ERROR:
      return "memory allocation failed";
    case DFT_INVALID_CONFIGURATION:
      return "invalid configuration value";
    case DFT_INCONSISTENT_CONFIGURATION:
      return "inconsistent configuration";
    case DFT_BAD_DESCRIPTOR:
      return "invalid descriptor";
    case DFT_NOT_COMMITTED:
      return "descriptor not committed";
    case DFT_PLAN_FAILED:
      return "transform planning failed";
    default:
      return "unknown status";
  }
}

void dft_clear_plan_cache() { cache().clear(); }

unsigned long dft_plans_created() { return g_plans_created.load(std::memory_order_relaxed); }

}  // namespace nyx_cpu
