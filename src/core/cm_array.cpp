#include "core/cm_array.h"

#include <cstdint>
#include <cstdio>

template <>
bool CM_Array<float2>::WriteToFile(const char* path) const {
  NYX_LOG_CATEGORY(log, "CM_Array::WriteToFile()");
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    log.error("ERROR: cm_array::WriteToFile() failed opening output file %s", path);
    return false;
  }
  // Lengths are stored as their low 32 bits.
  const int32_t lens[4] = {static_cast<int32_t>(dim1), static_cast<int32_t>(dim2), static_cast<int32_t>(dim3),
                           static_cast<int32_t>(dim4)};
  std::fwrite("CXFL", 1, 4, f);
  for (int32_t len : lens) std::fwrite(&len, sizeof(len), 1, f);

  const size_t expected = 2 * getDataLen();
  // A valid view over a null pointer has nothing to write from.
  const size_t wrote = (expected == 0 || data_ptr == nullptr) ? 0 : std::fwrite(data_ptr, sizeof(float), expected, f);
  // Buffered data that cannot be flushed is lost as well.
  const bool closed = std::fclose(f) == 0;
  if (wrote != expected) {
    log.error("cm_array::WriteToFile(): fwrite failed (wrote %zu, expected %zu)", wrote, expected);
    return false;
  }
  if (!closed) {
    log.error("cm_array::WriteToFile(): closing output file %s failed", path);
    return false;
  }
  return true;
}

template <>
bool CM_Array<double2>::WriteToFile(const char*) const {
  NYX_LOG_CATEGORY(log, "CM_Array::WriteToFile()");
  log.error("cm_array::WriteToFile(): unsupported data format with size %zu", sizeof(double2));
  return false;
}
