// The server's memory account: one budget for every slice buffer the server
// holds (references, multiband slices, results, request bodies in flight),
// and the idle blocks of the allocation cache beneath nyx_data.
//
// The budget refuses nothing by itself: callers that may refuse (uploads)
// ask try_reserve, every other holder reserves unconditionally, and every
// reservation is released exactly once.
#pragma once

#include <cstddef>

namespace nyx_mem {

// 0 means no limit. Set once at start-up, before any thread allocates.
void set_limit(size_t bytes);
size_t limit();

// Reserves bytes when reserved + cached + bytes stays within the limit,
// giving cached blocks back first if that makes room; false otherwise.
bool try_reserve(size_t bytes);
// Reserves whatever the limit says (a calculation's results, say).
void reserve(size_t bytes);
void release(size_t bytes);
size_t reserved_bytes();

// Idle bytes held by the allocation cache (host, page-locked and device).
size_t cached_bytes();
// Gives every idle cached block back to the system, then returns freed heap
// pages to the operating system.
void trim();

}  // namespace nyx_mem
