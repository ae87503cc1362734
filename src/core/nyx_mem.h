// The server's memory account: one budget for every slice buffer the server
// holds (references, multiband slices, results, request bodies in flight),
// and the idle host blocks of the allocation cache beneath nyx_data.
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

// Bytes reserved by one holder, released exactly once: by give_back, or when
// the holder goes. A move hands the bytes on.
class reservation {
 public:
  reservation() = default;
  ~reservation() { give_back(); }
  reservation(reservation&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  reservation& operator=(reservation&& other) noexcept {
    if (this != &other) {
      give_back();
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;

  // More bytes when they fit within the limit; false (nothing added) otherwise.
  bool try_add(size_t bytes) {
    if (!try_reserve(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  // More bytes, whatever the limit says.
  void add(size_t bytes) {
    reserve(bytes);
    bytes_ += bytes;
  }
  // Hands n of its bytes (all, if it holds fewer) to a new holder.
  reservation split(size_t n) {
    reservation part;
    part.bytes_ = n < bytes_ ? n : bytes_;
    bytes_ -= part.bytes_;
    return part;
  }
  // Takes over every byte of other.
  void absorb(reservation&& other) {
    bytes_ += other.bytes_;
    other.bytes_ = 0;
  }
  void give_back() {
    if (bytes_ != 0) release(bytes_);
    bytes_ = 0;
  }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

}  // namespace nyx_mem
