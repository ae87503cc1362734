// nyx_data<T>: a named array with up to five copies of the same data, place 0
// in host memory and place k = 1..4 on CUDA device k-1. Copies are made only
// on request. Misuse and failed CUDA calls are logged and thrown as C strings
// ("fatal", "cuda", "malloc", "cuda_malloc").
//
// Instantiated for double, float, int, double2 and float2.
#pragma once

#include <cstddef>
#include <string>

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

 private:
  std::string buffer_name;
  T* data_ptr[5];
  size_t data_size[5];
  bool empty_flag[5];
  bool host_pinned;
};
