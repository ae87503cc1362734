// The allocation cache beneath nyx_data: host, page-locked host and device
// blocks that a buffer releases stay idle, by size class, and the next
// request of that class on any thread takes one back, so that a slice in
// steady state maps, faults in and zeroes no fresh pages and makes no CUDA
// allocation.
//
// Bounds: idle host and page-locked bytes together stay within the idle cap
// and, beside the reserved bytes, within nyx_mem's limit; the idle device
// bytes of each device within that device's memory (they do not count
// against the host limit). Idle blocks are freed once 15 s unused (on the
// cache's own timer, on the monotonic clock with the test offset), by
// nyx_mem::trim(), and before a device allocation would be refused.
//
// Device and page-locked blocks belong to a device (page-locked ones to the
// device current on the allocating thread, whose reset frees them) and are
// freed only where nyx_gpu_use::may_free allows it: elsewhere they stay idle
// beyond the bounds until a thread of their device trims them. Taken
// device and page-locked blocks are tracked, so that a reset can tell
// whether anything of its device is still in use.
//
// Size classes step by an eighth between powers of two (at most 12.5 %
// slack); host blocks below 128 KiB come straight from the heap. Thread-safe;
// no CUDA call is made while the cache's lock is held, and every CUDA call
// holds the shared side of nyx_gpu_use's lock.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/gpu/nyx_gpu.h"

namespace nyx_mem_cache {

// The bytes a block for `bytes` (> 0) takes: its size class, or the bytes
// themselves for a host block the heap serves. The memory account charges
// this much.
size_t block_bytes(size_t bytes, bool pinned);

// Host memory for `bytes` (> 0) bytes, contents unspecified. Throws
// std::bad_alloc when neither the system nor the idle blocks have room.
void* host_take(size_t bytes);
// Gives back a block of host_take with the same byte count.
void host_give(void* p, size_t bytes);

// Page-locked, portable host memory, owned by the calling thread's current
// device; the runtime's error when it refuses even after the idle
// page-locked blocks the thread may free were freed.
cudaError_t pinned_take(void** p, size_t bytes);
// Keeps the block idle, or frees it now: a failed cudaFreeHost leaves it
// taken and is answered.
cudaError_t pinned_give(void* p);

// Device blocks of `device`, which the caller has selected. An idle block of
// the class, or false without any CUDA call.
bool device_take_idle(int device, size_t bytes, void** p);
// Frees the idle device blocks of device that the calling thread may free;
// the bytes given back.
size_t device_release_idle(int device);
// cudaMalloc of the class (of exactly `bytes` where the class would pass
// free_bytes), retried once after freeing the device's idle blocks.
// total_bytes is the device's memory, the bound of its idle bytes.
cudaError_t device_malloc(int device, size_t bytes, size_t free_bytes, size_t total_bytes, void** p);
// Keeps the block idle, or cudaFree now (an error leaves it taken).
cudaError_t device_give(void* p);

// Whether a device block of device, or a page-locked block it owns, is
// taken: its reset would pull memory from under a holder.
bool device_held(int device);
// Idle device bytes of device.
size_t device_idle_bytes(int device);
// Frees the idle device blocks of device and the idle page-locked blocks it
// owns, where the calling thread may; the bytes given back.
size_t release_idle_of(int device);
// To be called before cudaDeviceReset(device): takes the reset side of
// nyx_gpu_use's lock and frees every idle block of the device (device and
// page-locked).
void release_device(int device);
// The device's context is lost for good (a sticky error): its memory went
// with it, and every free there would fail. Forgets its blocks, idle or
// taken, and the page-locked blocks it owns, without a CUDA call; a later
// give of such a block answers success and frees nothing.
void device_lost(int device);

// The timer frees expired host blocks itself, and device and page-locked
// blocks of a device that no thread serves; those of a served device are
// its threads' to free. Each listener hears (on the timer's thread, without
// the cache's lock) of a served device that has expired blocks, once for
// each block, so that it can ask a thread of the device to call
// release_expired_of. Once removal has returned, f is not running and never
// runs again.
size_t add_expiry_listener(std::function<void(int device)> f);
void remove_expiry_listener(size_t id);
// Frees the idle device blocks of device and the idle page-locked blocks it
// owns that have expired, where the calling thread may; the bytes given back.
size_t release_expired_of(int device);

// Device memory that a thread keeps for its own reuse outside the cache (its
// cuFFT plans): the hook frees what the calling thread keeps on device and
// answers whether that gave anything back. with_device_room calls it.
void set_kept_memory_hook(bool (*release_kept)(int device));

// Runs call, a library allocation on the calling thread's current device (a
// handle, a plan, a solver's work space), and, when out_of_memory(result)
// says it found the device full, once more after that device's idle blocks
// and what the thread keeps there (see set_kept_memory_hook) were freed.
// For a device's own thread.
template <typename Call, typename OutOfMemory>
auto with_device_room(Call call, OutOfMemory out_of_memory) -> decltype(call());

// Upper bound of idle host and page-locked bytes, besides nyx_mem's limit;
// 0 keeps nothing idle anywhere (every release frees at once where the
// releasing thread may free). Default: a quarter of the physical memory.
void set_idle_cap(size_t bytes);
size_t default_idle_cap();
// Large host blocks on transparent huge pages, where the system offers them
// (on by default).
void set_huge_pages(bool on);
size_t idle_blocks();

// ---- implementation ----

// Frees the idle blocks of the calling thread's current device and what the
// thread keeps there; true when that gave anything back.
bool make_room_on_current_device();

template <typename Call, typename OutOfMemory>
auto with_device_room(Call call, OutOfMemory out_of_memory) -> decltype(call()) {
  auto r = call();
  if (out_of_memory(r) && make_room_on_current_device()) {
    cudaGetLastError();  // the retry's outcome is what counts
    r = call();
  }
  return r;
}

}  // namespace nyx_mem_cache
