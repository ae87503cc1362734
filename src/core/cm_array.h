// CM_Array<T>: a non-owning view of up to four dimensions over complex data,
// column-major with dim1 fastest. Element (i1, i2, i3, i4) lies at
// i1 + dim1*(i2 + dim2*(i3 + dim3*i4)); an index of (size_t)-1 marks a
// dimension beyond ndims. A view never allocates, frees or copies data and
// never throws. Instantiated for float2 and double2.
#pragma once

#include <cstddef>

#include "core/nyx_log.h"
#include "platform/gpu/nyx_gpu.h"

template <typename T>
class CM_Array {
 public:
  CM_Array() = default;
  CM_Array(T* data, size_t d1, size_t d2, size_t d3, size_t d4) { set(data, d1, d2, d3, d4); }

  void set(T* data, size_t d1, size_t d2, size_t d3, size_t d4) {
    setDims(d1, d2, d3, d4);
    data_ptr = data;
    valid = true;
  }

  // ndims counts up to the last length of 2 or more.
  void setDims(size_t d1, size_t d2, size_t d3, size_t d4) {
    dim1 = d1;
    dim2 = d2;
    dim3 = d3;
    dim4 = d4;
    ndims = d4 >= 2 ? 4 : d3 >= 2 ? 3 : d2 >= 2 ? 2 : 1;
  }

  void resetDataPtr(T* data) { data_ptr = data; }

  T* getPtr() const { return valid ? data_ptr : nullptr; }

  size_t getDimLen(size_t k) const {
    if (!valid) return 0;
    switch (k) {
      case 1:
        return dim1;
      case 2:
        return dim2;
      case 3:
        return dim3;
      case 4:
        return dim4;
      default:
        return 0;
    }
  }

  size_t getDataLen() const {
    if (!valid) return 0;
    size_t len = dim1;
    if (ndims >= 2) len *= dim2;
    if (ndims >= 3) len *= dim3;
    if (ndims >= 4) len *= dim4;
    return len;
  }

  T* getPtr(size_t idx1, size_t idx2, size_t idx3, size_t idx4) const;

  // Zero when the view is invalid or the indices are refused.
  T getVal(size_t idx1, size_t idx2, size_t idx3, size_t idx4) const {
    const T* p = getPtr(idx1, idx2, idx3, idx4);
    if (p == nullptr) {
      T zero;
      zero.x = 0;
      zero.y = 0;
      return zero;
    }
    return *p;
  }

  // Raw array file: "CXFL", the four lengths as 32-bit integers, then the
  // single-precision complex data. Only CM_Array<float2> has a format.
  bool WriteToFile(const char* path) const;

 private:
  T* data_ptr = nullptr;
  size_t ndims = 1;
  size_t dim1 = 1, dim2 = 1, dim3 = 1, dim4 = 1;
  bool valid = false;
};

template <typename T>
inline T* CM_Array<T>::getPtr(size_t idx1, size_t idx2, size_t idx3, size_t idx4) const {
  NYX_LOG_CATEGORY(log, "CM_Array::getPtr()");
  static constexpr size_t none = static_cast<size_t>(-1);
  if (!valid) {
    log.error("ERROR: cm_array not valid!");
    return nullptr;
  }
  const size_t idx[4] = {idx1, idx2, idx3, idx4};
  const size_t dim[4] = {dim1, dim2, dim3, dim4};
  // In size_t, none + 1 wraps to 0 and passes the bound checks.
  for (size_t k = 0; k < 4; ++k) {
    if (idx[k] + 1 > dim[k]) {
      log.error("ERROR: cm_array::get_index idx%zu requested larger than dim%zu!", k + 1, k + 1);
      return nullptr;
    }
  }
  // Exactly the indices beyond ndims are none.
  for (size_t k = 0; k < 4; ++k) {
    if ((idx[k] == none) != (k >= ndims)) {
      log.error("ERROR: cm_array::get_index invalid parameter for %zuD array", ndims);
      return nullptr;
    }
  }
  size_t offset = 0;
  for (size_t k = ndims; k-- > 0;) offset = idx[k] + dim[k] * offset;
  if (offset > getDataLen()) {
    log.error("ERROR: cm_array::get_index requested index larger than total data length");
    return nullptr;
  }
  return data_ptr + offset;
}

template <>
bool CM_Array<float2>::WriteToFile(const char* path) const;
template <>
bool CM_Array<double2>::WriteToFile(const char* path) const;
