/*
 * Manages the blocks behind one array's host copy and four device copies and moves the data
 * between them on request. Pointer, count and empty flag describe a place together: a nonzero
 * count means allocated, and the flag marks an allocated block whose contents do not count as
 * valid. copy_to finds a source, has allocate provide the target and then copies. Blocks come from
 * nyx_mem_cache and return there through release_mem, while the host copy's bytes are charged to
 * the memory account and given back with it. Device allocation, fills and copies hold the shared
 * side of nyx_gpu_use, so a reset waits for them.
 */
#include "core/nyx_data.h"

#include <cstring>

#include "core/nyx_gpu_use.h"
#include "core/nyx_log.h"
#include "core/nyx_mem_cache.h"

// Byte counts and device figures go into "%ld" fields.
static inline long as_long(size_t v) { return static_cast<long>(v); }

// The wait for the calling thread's current device after a step: an error
// that the device reports there (a fault of earlier work, delivered late)
// fails the step, logged in log, so that it is not lost.
static void synchronise_after(log4cpp::Category& log, const char* name, const char* step) {
  const cudaError_t err = cudaDeviceSynchronize();
  if (err == cudaSuccess) return;
  log.error("%s: cudaDeviceSynchronize after %s failed: %s", name, step, cudaGetErrorString(err));
  throw "cuda";
}

// The arrays have no initialisers of their own, and allocate and release_mem read them before
// writing, so every place must start out as absent. A null name becomes an empty string.
template <typename T>
nyx_data<T>::nyx_data(const char* name) : buffer_name(name ? name : ""), host_pinned(false) {
  for (int k = 0; k < 5; ++k) {
    data_ptr[k] = nullptr;
    data_size[k] = 0;
    empty_flag[k] = false;
  }
}

template <typename T>
nyx_data<T>::~nyx_data() {
  // release_mem has logged a failure already; a destructor must not throw,
  // so the remaining places are still released.
  for (int k = 0; k < 5; ++k) {
    try {
      release_mem(k);
    } catch (...) {
    }
  }
}

template <typename T>
size_t nyx_data<T>::size(int idx) {
  NYX_LOG_CATEGORY(log, "nyx_data::size()");
  if (idx < 0 || idx > 4) {
    log.error("%s: received request for index %d out of range; fatal programming error", buffer_name.c_str(), idx);
    throw "fatal";
  }
  return data_size[idx];
}

// The index check is the one in size(), which throws for an index outside 0..4. Ten float2
// elements give 10 * 8 = 80 bytes.
template <typename T>
size_t nyx_data<T>::nbytes(int idx) {
  return size(idx) * sizeof(T);
}

// Tests the count and not the pointer, so a device block left behind by a failed allocation is
// refused like an absent one. The empty flag is not looked at: a flagged copy can still be
// fetched, for instance to be written.
template <typename T>
T* nyx_data<T>::get(int idx) {
  NYX_LOG_CATEGORY(log, "nyx_data::get()");
  if (idx == 0) {
    if (data_size[0] == 0) {
      log.error("%s: received request for unallocated cpu data", buffer_name.c_str());
      throw "fatal";
    }
  } else if (idx >= 1 && idx <= 4) {
    if (data_size[idx] == 0) {
      log.error("%s: received request for unallocated gpu data (device %d)", buffer_name.c_str(), idx - 1);
      throw "fatal";
    }
  } else {
    log.error("%s: received request for index %d out of range; fatal programming error", buffer_name.c_str(), idx);
    throw "fatal";
  }
  return data_ptr[idx];
}

// Empty means without valid data, not without memory: a block of 100 elements whose flag is set
// counts as empty although size() still answers 100. A negative index is true only if this holds
// for all five places.
template <typename T>
bool nyx_data<T>::isEmpty(int idx) {
  NYX_LOG_CATEGORY(log, "nyx_data::isEmpty()");
  if (idx < 0) {
    for (int k = 0; k < 5; ++k)
      if (data_size[k] != 0 && !empty_flag[k]) return false;
    return true;
  }
  if (idx > 4) {
    log.error("%s: received request for index out of range; fatal programming error %d", buffer_name.c_str(), idx);
    throw "fatal";
  }
  return data_size[idx] == 0 || empty_flag[idx];
}

// Scans upwards, so the lowest place wins: with copies in places 2 and 4 it answers 2, which is
// CUDA device 1.
template <typename T>
int nyx_data<T>::find_existing_gpu() {
  NYX_LOG_CATEGORY(log, "nyx_data::find_existing_gpu()");
  for (int k = 1; k <= 4; ++k)
    if (data_size[k] != 0) return k;
  log.error("%s: no existing gpu data found!", buffer_name.c_str());
  throw "fatal";
}

// Declares the contents of an allocated copy invalid but keeps its block. Setting the flag twice
// throws, because isEmpty already answers true for a flagged copy.
template <typename T>
void nyx_data<T>::setEmptyFlag(int idx) {
  NYX_LOG_CATEGORY(log, "nyx_data::setEmptyFlag()");
  if (idx < 0 || idx > 4) {
    log.error("%s: received request for index %d out of range; fatal programming error", buffer_name.c_str(), idx);
    throw "fatal";
  }
  if (isEmpty(idx)) {
    if (idx == 0)
      log.error("%s: attempted to set empty flag on actual empty host data", buffer_name.c_str());
    else
      log.error("%s: attempted to set empty flag on actual empty gpu data", buffer_name.c_str());
    throw "fatal";
  }
  empty_flag[idx] = true;
}

template <typename T>
void nyx_data<T>::unsetEmptyFlag(int idx) {
  NYX_LOG_CATEGORY(log, "nyx_data::unsetEmptyFlag()");
  if (idx < 0 || idx > 4) {
    log.error("%s: received request for index %d out of range; fatal programming error", buffer_name.c_str(), idx);
    throw "fatal";
  }
  if (!empty_flag[idx]) {
    if (idx == 0)
      log.error("%s: attempted to unset nonexistent empty flag on host data", buffer_name.c_str());
    else
      log.error("%s: attempted to unset nonexistent empty flag on gpu data", buffer_name.c_str());
    throw "fatal";
  }
  empty_flag[idx] = false;
}

// Answers true or throws; it never answers false. A request for the count already held returns at
// once, before pinned is looked at, so an existing host block keeps its kind. Any other count
// releases the old block first, and its contents are lost. The new block is not initialised.
template <typename T>
bool nyx_data<T>::allocate(size_t n, int idx, bool pinned) {
  NYX_LOG_CATEGORY(log, "nyx_data::allocate()");
  const char* name = buffer_name.c_str();
  if (idx < 0 || idx > 4) {
    log.error("%s: received request for index out of range; fatal programming error %d", name, idx);
    throw "fatal";
  }
  if (n == data_size[idx]) return true;
  // A pointer without a count is left behind only by a failed device
  // allocation after cudaMalloc; release it too rather than leak it.
  if (data_ptr[idx] != nullptr) release_mem(idx);
  const size_t bytes = n * sizeof(T);

  if (idx == 0) {
    if (n != 0) {
      // The account is charged before the block is taken. If taking it fails, only the drawn part
      // goes back, and the prepaid share stays with the buffer for another attempt.
      charge_host(n, pinned);
      if (pinned) {
        log.debug("%s: attempting to allocate %ld bytes of pinned memory on host", name, as_long(bytes));
        void* p = nullptr;
        cudaError_t err = nyx_mem_cache::pinned_take(&p, bytes);
        if (err != cudaSuccess) {
          log.error("%s: cudaHostAlloc failed: %s", name, cudaGetErrorString(err));
          host_drawn.give_back();
          throw "malloc";
        }
        log.debug("%s: successfully allocated %ld bytes of pinned memory on host", name, as_long(bytes));
        data_ptr[0] = static_cast<T*>(p);
        host_pinned = true;
      } else {
        try {
          data_ptr[0] = static_cast<T*>(nyx_mem_cache::host_take(bytes));  // left uninitialised on purpose
        } catch (...) {
          host_drawn.give_back();
          throw;
        }
        host_pinned = false;
      }
    }
    data_size[0] = n;
    return true;
  }

  if (n == 0) {
    data_size[idx] = 0;
    return true;
  }
  const int d = idx - 1;
  // Held to the end of the function, so no reset can come between choosing the device and holding
  // the block. It is re-entrant, so copy_to may already hold it when it calls here.
  nyx_gpu_use::shared no_reset;
  int saved = 0;
  // The current device is a setting of the calling thread; it is noted here so that it can be set
  // again once the block is held.
  cudaError_t err = cudaGetDevice(&saved);
  if (err != cudaSuccess) {
    log.error("%s: cudaGetDevice failed: %s", name, cudaGetErrorString(err));
    throw "cuda";
  }
  err = cudaSetDevice(d);
  if (err != cudaSuccess) {
    log.error("%s: cudaSetDevice failed for device %d: %s", name, d, cudaGetErrorString(err));
    throw "cuda";
  }
  size_t free_b = 0, total_b = 0;
  err = cudaMemGetInfo(&free_b, &total_b);
  if (err != cudaSuccess) {
    log.error("%s: cudaMemGetInfo (1) failed for device %d: %s", name, d, cudaGetErrorString(err));
    throw "cuda";
  }
  // An idle block of the device serves without a new allocation; without
  // one, idle blocks are given back before the request is refused.
  void* p = nullptr;
  const bool reused = nyx_mem_cache::device_take_idle(d, bytes, &p);
  // The free figure is read again only if idle blocks were given back. For example, a request of
  // 300 bytes with 200 free releases the idle blocks; if 350 are free afterwards it goes on, and
  // if still under 300 it is refused below.
  if (!reused && bytes > free_b && nyx_mem_cache::device_release_idle(d) != 0) {
    err = cudaMemGetInfo(&free_b, &total_b);
    if (err != cudaSuccess) {
      log.error("%s: cudaMemGetInfo (1) failed for device %d: %s", name, d, cudaGetErrorString(err));
      throw "cuda";
    }
  }
  if (!reused && bytes > free_b) {
    log.error("error: %s attempted to allocate %ld bytes on device %d, but only %ld/%ld free!", name, as_long(bytes), d,
              as_long(free_b), as_long(total_b));
    throw "cuda_malloc";
  }
  log.debug("%s: attempting to allocate %ld bytes on device %d (%ld free, %ld total)", name, as_long(bytes), d,
            as_long(free_b), as_long(total_b));
  if (!reused) {
    err = nyx_mem_cache::device_malloc(d, bytes, free_b, total_b, &p);
    if (err != cudaSuccess) {
      log.error("%s: cudaMalloc failed for device %d: %s", name, d, cudaGetErrorString(err));
      throw "cuda_malloc";
    }
  }
  // Kept even with count 0 so that a failure below does not leak it.
  data_ptr[idx] = static_cast<T*>(p);
  // This second reading serves only the log line, yet a failure still throws. The pointer is
  // stored by then and the count is still 0, the state that the release near the top of this
  // function clears up.
  err = cudaMemGetInfo(&free_b, &total_b);
  if (err != cudaSuccess) {
    log.error("%s: cudaMemGetInfo (2) failed for device %d: %s", name, d, cudaGetErrorString(err));
    throw "cuda";
  }
  log.debug("%s: successfully allocated %ld bytes on device %d (%ld free, %ld total)", name, as_long(bytes), d,
            as_long(free_b), as_long(total_b));
  err = cudaSetDevice(saved);
  if (err != cudaSuccess) {
    log.error("%s: cudaSetDevice failed for initial device %d: %s", name, saved, cudaGetErrorString(err));
    throw "cuda";
  }
  synchronise_after(log, name, "cudaMalloc");
  // Set last: after a throw anywhere above, the count is still 0 and get and isEmpty treat the
  // place as absent.
  data_size[idx] = n;
  return true;
}

// A failed give throws at once, with that place's pointer and count unchanged and the later places
// not reached. The destructor therefore calls this place by place instead of passing a negative
// index.
template <typename T>
void nyx_data<T>::release_mem(int idx) {
  NYX_LOG_CATEGORY(log, "nyx_data::release_mem()");
  const char* name = buffer_name.c_str();
  if (idx > 4) {
    log.error("%s: received request for index out of range; fatal programming error %d", name, idx);
    throw "fatal";
  }
  const int first = idx < 0 ? 0 : idx;
  const int last = idx < 0 ? 4 : idx;
  for (int k = first; k <= last; ++k) {
    if (data_ptr[k] == nullptr) {
      // A prepaid share goes with the copy it was meant for.
      if (k == 0) give_back_host();
      continue;
    }
    if (k == 0) {
      // The block must go back by the way it was taken, and host_pinned is the only record of
      // which way that was.
      if (host_pinned) {
        cudaError_t err = nyx_mem_cache::pinned_give(data_ptr[0]);
        if (err != cudaSuccess) {
          log.error("%s: cudaFreeHost failed: %s", name, cudaGetErrorString(err));
          throw "cuda";
        }
        host_pinned = false;
      } else {
        // host_give is told the size, so this has to run before the count is cleared. It is the
        // same figure that allocate passed to host_take.
        nyx_mem_cache::host_give(data_ptr[0], data_size[0] * sizeof(T));
      }
      data_ptr[0] = nullptr;
      data_size[0] = 0;
      give_back_host();
      log.debug("%s: successfully freed host data", name);
    } else {
      cudaError_t err = nyx_mem_cache::device_give(data_ptr[k]);
      if (err != cudaSuccess) {
        log.error("%s: cudaFree failed for gpu device %d: %s", name, k - 1, cudaGetErrorString(err));
        throw "cuda";
      }
      // The block is given back whatever the wait below reports.
      data_ptr[k] = nullptr;
      data_size[k] = 0;
      // Off the device's own threads (a request releasing a sent result) the
      // block went to the cache: nothing to wait for on the device.
      if (nyx_gpu_use::serves(k - 1)) synchronise_after(log, name, "cudaFree");
      log.debug("%s: successfully freed data for gpu device %ld", name, static_cast<long>(k - 1));
    }
  }
}

// Draws only what the prepaid share does not cover, measured on the cache block and not on the
// bare element bytes. If the block is 8192 bytes and 5000 are prepaid, 3192 are drawn; with 8192
// or more prepaid, nothing is.
template <typename T>
void nyx_data<T>::charge_host(size_t n, bool pinned) {
  const size_t block = nyx_mem_cache::block_bytes(n * sizeof(T), pinned);
  const size_t prepaid = host_prepaid.bytes();
  if (block > prepaid) host_drawn = nyx_mem::draw(block - prepaid);
}

template <typename T>
void nyx_data<T>::give_back_host() {
  host_prepaid.give_back();
  host_drawn.give_back();
}

// The value fills bytes, not elements: 1 in an int buffer gives 0x01010101, or 16843009, in each
// element, while 0 gives zeros for all the instantiated types. An absent host copy is skipped
// silently. The empty flag is left as it is.
template <typename T>
void nyx_data<T>::memset(int value, int idx) {
  NYX_LOG_CATEGORY(log, "nyx_data::memset()");
  const char* name = buffer_name.c_str();
  if (idx == 0) {
    if (data_ptr[0] != nullptr) std::memset(data_ptr[0], value, data_size[0] * sizeof(T));
    return;
  }
  if (idx < 1 || idx > 4) {
    log.error("%s: received request for index out of range; fatal programming error %d", name, idx);
    throw "fatal";
  }
  nyx_gpu_use::shared no_reset;
  cudaError_t err = cudaMemset(data_ptr[idx], value, data_size[idx] * sizeof(T));
  if (err != cudaSuccess) {
    log.error("%s: cudaMemset failed for idx %d: %s", name, idx, cudaGetErrorString(err));
    throw "cuda";
  }
  synchronise_after(log, name, "cudaMemset");
}

// The state of place idx decides the direction. If it holds valid data it is the source, and
// address must name somewhere else to put it. If it does not, it is the target: the host is filled
// from the lowest allocated device place, a device from the host. For the host as target, a given
// address receives the data instead and no host copy is made. An n of 0 means the whole source.
template <typename T>
void nyx_data<T>::copy_to(int idx, void* address, size_t n) {
  NYX_LOG_CATEGORY(log, "nyx_data::copy_to()");
  const char* name = buffer_name.c_str();
  if (idx < 0 || idx > 4) {
    log.error("%s: index out of range %d", name, idx);
    throw "fatal";
  }
  if (isEmpty(-1)) {
    log.error("%s: error attempting to copy data to idx %d that does not exist anywhere, programmer error", name, idx);
    throw "fatal";
  }
  const bool target_valid = !isEmpty(idx);
  if (target_valid && address == nullptr) {
    log.error("%s: unnecessary duplicate copy operation to idx %d, programming error", name, idx);
    throw "fatal";
  }
  // Element count to copy out of a source holding `have` elements; more
  // than it holds would read past its end.
  auto count_from = [&](size_t have) -> size_t {
    if (n > have) {
      log.error("%s: copy of %zu elements requested, but the source holds only %zu; programming error", name, n, have);
      throw "fatal";
    }
    // With a source of 100 elements, n = 0 copies 100, n = 40 copies 40, and n = 101 has thrown
    // above.
    return n != 0 ? n : have;
  };

  if (idx == 0) {
    if (target_valid) {  // address given
      if (address == data_ptr[0]) {
        log.debug("%s: unnecessary redundant local host -> host copy, programmer error", name);
        throw "fatal";
      }
      const size_t bytes = count_from(data_size[0]) * sizeof(T);
      std::memcpy(address, data_ptr[0], bytes);
      log.debug("%s: local host copy %ld bytes to address %p", name, as_long(bytes), address);
      return;
    }
    nyx_gpu_use::shared no_reset;
    const int s = find_existing_gpu();
    const size_t count = count_from(data_size[s]);
    const size_t bytes = count * sizeof(T);
    void* dst = address;
    if (dst == nullptr) {
      // The host copy gets the size of what is copied, not of the source: 40 of 100 elements leave
      // a host copy of 40. A block that already has this count is overwritten in place.
      allocate(count, 0, true);
      dst = data_ptr[0];
    }
    cudaError_t err = cudaMemcpy(dst, data_ptr[s], bytes, cudaMemcpyDeviceToHost);
    if (err != cudaSuccess) {
      log.error("%s: cudaMemcpy failed for src %d: %s", name, s, cudaGetErrorString(err));
      throw "cuda";
    }
    // A copy to the host has completed when cudaMemcpy returns: a request
    // thread fetching a result does not wait for the device's other work.
    if (nyx_gpu_use::serves(s - 1)) synchronise_after(log, name, "cudaMemcpy");
    if (address != nullptr)
      log.debug("%s: copy %ld bytes from gpu %d to host address %p", name, as_long(bytes), s, address);
    else
      log.debug("%s: copy %ld bytes from gpu %d to host", name, as_long(bytes), s);
    return;
  }

  nyx_gpu_use::shared no_reset;
  if (target_valid) {  // address given
    if (address == data_ptr[idx]) {
      log.debug("%s: unnecessary redundant local gpu copy, programmer error", name);
      throw "fatal";
    }
    const size_t bytes = count_from(data_size[idx]) * sizeof(T);
    // cudaMemcpyDefault lets the runtime tell the direction from the pointers, so address may lie
    // in host or device memory.
    cudaError_t err = cudaMemcpy(address, data_ptr[idx], bytes, cudaMemcpyDefault);
    if (err != cudaSuccess) {
      log.error("%s: cudaMemcpy failed for idx %d: %s", name, idx, cudaGetErrorString(err));
      throw "cuda";
    }
    synchronise_after(log, name, "cudaMemcpy");
    log.debug("%s: manual gpu copy %ld bytes to address %p", name, as_long(bytes), address);
    return;
  }

  // The device copy is made; an address given with it is not written.
  if (!isEmpty(0)) {
    const size_t count = count_from(data_size[0]);
    const size_t bytes = count * sizeof(T);
    // The pinned argument has no effect for a device place.
    allocate(count, idx, false);
    cudaError_t err = cudaMemcpy(data_ptr[idx], data_ptr[0], bytes, cudaMemcpyHostToDevice);
    if (err != cudaSuccess) {
      log.error("%s: cudaMemcpy failed for host -> idx %d: %s", name, idx, cudaGetErrorString(err));
      throw "cuda";
    }
    synchronise_after(log, name, "cudaMemcpy");
    log.debug("%s: copy %ld bytes from host to gpu %d", name, as_long(bytes), idx);
    return;
  }
  // Device to device goes through a pinned host copy, which stays.
  copy_to(0, nullptr, 0);
  copy_to(idx, nullptr, 0);
}

// Refills a copy that already holds valid data. Flagging it as empty makes copy_to treat it as a
// target, where it would otherwise refuse the copy as a duplicate; if the count is unchanged,
// allocate keeps the block. Another place must hold valid data: if idx is the only valid copy,
// copy_to finds none and throws.
template <typename T>
void nyx_data<T>::copy_to_forced(int idx) {
  if (isEmpty(idx)) {
    copy_to(idx, nullptr, 0);
    return;
  }
  setEmptyFlag(idx);
  copy_to(idx, nullptr, 0);
  unsetEmptyFlag(idx);
}

// The member definitions are visible only in this source file, so a further element type needs its
// own line here, or its users fail to link.
template class nyx_data<double>;
template class nyx_data<float>;
template class nyx_data<int>;
template class nyx_data<double2>;
template class nyx_data<float2>;
