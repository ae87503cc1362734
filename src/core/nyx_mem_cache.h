// The allocation cache beneath nyx_data: host, page-locked host and device
// blocks that a buffer releases stay idle, by size class, and the next
// request of that class on any thread takes one back, so that a slice in
// steady state maps, faults in and zeroes no fresh pages and makes no CUDA
// allocation. Idle blocks are bounded (nyx_mem's limit, or a fixed share of
// the machine's memory without one), freed after some time unused, by
// nyx_mem::trim(), and before a device allocation would be refused.
//
// Size classes step by an eighth between powers of two (at most 12.5 %
// slack); host blocks below 128 KiB come straight from the heap. Thread-safe;
// no CUDA call is made while the cache's lock is held.
#pragma once

#include <cstddef>

#include "platform/gpu/nyx_gpu.h"

namespace nyx_mem_cache {

// Host memory for `bytes` (> 0) bytes, contents unspecified. Throws
// std::bad_alloc when neither the system nor the idle blocks have room.
void* host_take(size_t bytes);
// Gives back a block of host_take with the same byte count.
void host_give(void* p, size_t bytes);

// Page-locked, portable host memory; the runtime's error when it refuses
// even after the idle page-locked blocks were freed.
cudaError_t pinned_take(void** p, size_t bytes);
// Keeps the block idle, or frees it now: a failed cudaFreeHost leaves it
// taken and is answered.
cudaError_t pinned_give(void* p);

// Device blocks of `device`, which the caller has selected. An idle block of
// the class, or false without any CUDA call.
bool device_take_idle(int device, size_t bytes, void** p);
// Frees the idle blocks of device; the bytes given back.
size_t device_release_idle(int device);
// cudaMalloc of the class (of exactly `bytes` where the class would pass
// free_bytes), retried once after freeing the device's idle blocks.
cudaError_t device_malloc(int device, size_t bytes, size_t free_bytes, void** p);
// Keeps the block idle, or cudaFree now (an error leaves it taken).
cudaError_t device_give(void* p);

// To be called before cudaDeviceReset(device), while no thread uses the
// device: frees its idle blocks and every idle page-locked block (which may
// belong to the device's context).
void release_device(int device);

// Upper bound of idle bytes, besides nyx_mem's limit; 0 keeps nothing idle
// (every release frees at once). Default: a quarter of the physical memory.
void set_idle_cap(size_t bytes);
size_t default_idle_cap();
// Large host blocks on transparent huge pages, where the system offers them
// (on by default).
void set_huge_pages(bool on);
size_t idle_blocks();

}  // namespace nyx_mem_cache
