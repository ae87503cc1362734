// nyx_data<T>: a named array with up to five copies of the same data, place 0
// in host memory and place k = 1..4 on CUDA device k-1. Copies are made only
// on request. Misuse and failed CUDA calls are logged and thrown as C strings
// ("fatal", "cuda", "malloc", "cuda_malloc").
//
// The host copy holds its bytes (its cache block's) in the memory account:
// prepaid to the buffer (prepay), or drawn when it is allocated (from the
// calling thread's work pool, else as data); both go back with the host
// copy, or with the buffer.
//
// Instantiated for double, float, int, double2 and float2.
#pragma once

#include <cstddef>
#include <string>

#include "core/nyx_mem.h"
#include "platform/gpu/nyx_gpu.h"

template <typename T>
class nyx_data {
 public:
  explicit nyx_data(const char* name);
  ~nyx_data();  // releases every copy; never throws
  nyx_data(const nyx_data&) = delete;
  nyx_data& operator=(const nyx_data&) = delete;

  size_t size(int idx);     // element count of copy idx (0 when absent)
  size_t nbytes(int idx);   // size(idx) * sizeof(T)
  T* get(int idx);          // copy idx must be allocated
  bool isEmpty(int idx);    // idx < 0: no valid copy anywhere
  int find_existing_gpu();  // lowest place 1..4 with an allocated copy
  void setEmptyFlag(int idx);
  void unsetEmptyFlag(int idx);
  bool allocate(size_t n, int idx, bool pinned);
  void release_mem(int idx);  // idx < 0: every place
  void memset(int value, int idx);
  void copy_to(int idx, void* address = nullptr, size_t n = 0);
  void copy_to_forced(int idx);

  const std::string& name() const { return buffer_name; }
  bool is_host_pinned() const { return host_pinned; }

  // Memory reserved for the host copy, made now or later: it covers that
  // much of the copy's block and goes when the host copy is released.
  void prepay(nyx_mem::reservation&& r) { host_prepaid.absorb(std::move(r)); }
  // The bytes the host copy holds in the account (prepaid and drawn).
  size_t host_reserved() const { return host_prepaid.bytes() + host_drawn.bytes(); }

 private:
  // The account's bytes for a host copy of n elements.
  void charge_host(size_t n, bool pinned);
  void give_back_host();

  std::string buffer_name;
  T* data_ptr[5];
  size_t data_size[5];
  bool empty_flag[5];
  bool host_pinned;
  nyx_mem::reservation host_prepaid;
  nyx_mem::reservation host_drawn;
};
