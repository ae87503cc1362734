/*
 * Checks the CM_Array view: the length and number of dimensions it derives from four sizes, the
 * index patterns it takes, the answers of an invalid view, and the file WriteToFile leaves. The
 * views lie over local buffers, so an expected pointer is a plain offset into one. Refusals show
 * twice, in the returned null, zero or false and in the lines log_capture collects; where lines
 * are counted per row, the log is cleared first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cm_array.h"
#include "support/log_capture.h"

namespace {
// Marks an index that is not given: -1 turned into size_t, its largest value.
constexpr size_t N = static_cast<size_t>(-1);
using nyx_test::log_capture;

struct dims_case {
  size_t d1, d2, d3, d4;
  size_t ndims_probe;  // highest k whose index must not be -1
  size_t len;
};

// ndims is observable through getPtr: the index pattern it accepts.
TEST(CMArray, DerivesDimensionsAndLength) {
  // The last length above 1 sets the number of dimensions: 4x1x3x1 has 3 (12 elements), 3x1x1x2
  // has 4 (6 elements). A zero second length in 5x0x1x1 still leaves 5 elements; a zero first
  // length empties the view.
  const dims_case cases[] = {
      {5, 1, 1, 1, 1, 5}, {5, 0, 1, 1, 1, 5},   {4, 1, 3, 1, 3, 12},
      {0, 5, 1, 1, 2, 0}, {2, 3, 4, 5, 4, 120}, {3, 1, 1, 2, 4, 6},
  };
  float2 buf[128] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d1 << "x" << c.d2 << "x" << c.d3 << "x" << c.d4);
    CM_Array<float2> a(buf, c.d1, c.d2, c.d3, c.d4);
    EXPECT_EQ(a.getDataLen(), c.len);
    EXPECT_EQ(a.getDimLen(1), c.d1);
    EXPECT_EQ(a.getDimLen(4), c.d4);
    // Dimensions count from 1 to 4; a number outside that range answers 0.
    EXPECT_EQ(a.getDimLen(0), 0u);
    EXPECT_EQ(a.getDimLen(5), 0u);
    // An empty view has no element for index 0 to reach, so it is not probed.
    if (c.len == 0) continue;
    size_t idx[4];
    // k counts from 0: three dimensions give the pattern 0, 0, 0, N.
    for (size_t k = 0; k < 4; ++k) idx[k] = k < c.ndims_probe ? 0 : N;
    EXPECT_EQ(a.getPtr(idx[0], idx[1], idx[2], idx[3]), buf);
  }
}

TEST(CMArray, ElementOffsetsAndRefusals) {
  double2 buf[24];
  // Each element holds its own offset, so a value read back tells where it came from.
  for (int i = 0; i < 24; ++i) buf[i] = make_double2(i, -i);
  CM_Array<double2> a(buf, 4, 3, 2, 1);
  // The first index runs fastest: 1 + 2*4 + 1*4*3 = 21. The next line reaches the last element, 3
  // + 2*4 + 1*12 = 23.
  EXPECT_EQ(a.getPtr(1, 2, 1, N), buf + 21);
  EXPECT_EQ(a.getVal(3, 2, 1, N).x, 23.0);
  EXPECT_EQ(a.getPtr(), buf);

  // Ranges are judged before the pattern: a fourth index of 1 lies beyond dim4 = 1 and gets the
  // idx4 message, while 0 is in range and is refused as one index too many for 3D. N counts as
  // absent, not as too large.
  struct refusal {
    size_t i1, i2, i3, i4;
    const char* message;
  } const refused[] = {
      {1, 2, 1, 0, "ERROR: cm_array::get_index invalid parameter for 3D array"},
      {1, 2, N, N, "ERROR: cm_array::get_index invalid parameter for 3D array"},
      {4, 0, 0, N, "ERROR: cm_array::get_index idx1 requested larger than dim1!"},
      {0, 3, 0, N, "ERROR: cm_array::get_index idx2 requested larger than dim2!"},
      {0, 0, 2, N, "ERROR: cm_array::get_index idx3 requested larger than dim3!"},
      {0, 0, 0, 1, "ERROR: cm_array::get_index idx4 requested larger than dim4!"},
  };
  for (const auto& r : refused) {
    log_capture::instance().clear();
    EXPECT_EQ(a.getPtr(r.i1, r.i2, r.i3, r.i4), nullptr) << r.message;
    double2 v = a.getVal(r.i1, r.i2, r.i3, r.i4);
    EXPECT_EQ(v.x, 0.0);
    EXPECT_EQ(v.y, 0.0);
    auto lines = log_capture::instance().of_category("CM_Array::getPtr()");
    // One line comes from getPtr and one from getVal, which logs under getPtr's category as well.
    ASSERT_EQ(lines.size(), 2u) << log_capture::instance().dump();
    EXPECT_EQ(lines[0].message, r.message);
    EXPECT_EQ(lines[0].priority, log4cpp::Priority::ERROR);
  }

  CM_Array<float2> v(reinterpret_cast<float2*>(buf), 7, 1, 1, 1);
  EXPECT_EQ(v.getPtr(6, N, N, N), reinterpret_cast<float2*>(buf) + 6);
  // Even index 0 is refused in a dimension the view does not have; it must be N.
  EXPECT_EQ(v.getPtr(6, 0, N, N), nullptr);
  EXPECT_TRUE(log_capture::instance().contains("ERROR: cm_array::get_index invalid parameter for 1D array"));

  CM_Array<float2> four(reinterpret_cast<float2*>(buf), 2, 2, 2, 2);
  // The last of 16 elements: 1 + 2 + 4 + 8 = 15.
  EXPECT_EQ(four.getPtr(1, 1, 1, 1), reinterpret_cast<float2*>(buf) + 15);
  EXPECT_EQ(four.getPtr(1, 1, 1, N), nullptr);
  EXPECT_TRUE(log_capture::instance().contains("ERROR: cm_array::get_index invalid parameter for 4D array"));
}

TEST(CMArray, InvalidViewAnswersNothing) {
  CM_Array<float2> a;
  EXPECT_EQ(a.getPtr(), nullptr);
  EXPECT_EQ(a.getDataLen(), 0u);
  for (size_t k = 0; k <= 5; ++k) EXPECT_EQ(a.getDimLen(k), 0u);
  EXPECT_EQ(a.getPtr(0, N, N, N), nullptr);
  float2 v = a.getVal(0, N, N, N);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.y, 0.0f);
  // These come from the getPtr and getVal calls with indices; the other calls above add no such
  // line.
  EXPECT_EQ(log_capture::instance().count("ERROR: cm_array not valid!"), 2u);

  // setDims keeps the view invalid; set with a null pointer makes it valid.
  a.setDims(3, 1, 1, 1);
  EXPECT_EQ(a.getDataLen(), 0u);
  a.set(nullptr, 3, 1, 1, 1);
  EXPECT_EQ(a.getDataLen(), 3u);
  float2 f[3];
  // Only the pointer is exchanged; the length of 3 set before still admits index 2.
  a.resetDataPtr(f);
  EXPECT_EQ(a.getPtr(2, N, N, N), f + 2);
}

// A file that cannot be opened gives an empty vector, which the callers' size checks then report.
std::vector<unsigned char> read_all(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  // An int, so that EOF stays distinct from the byte 255.
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
  std::fclose(f);
  return bytes;
}

std::string temp_path(const char* stem) {
  return testing::TempDir() + stem + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
}

TEST(CMArray, WritesRawArrayFile) {
  float2 data[6];
  for (int i = 0; i < 6; ++i) data[i] = make_float2(i + 0.5f, -i - 0.25f);
  const std::string path = temp_path("cxfl_a");
  ASSERT_TRUE(CM_Array<float2>(data, 2, 3, 1, 1).WriteToFile(path.c_str()));
  std::vector<unsigned char> bytes = read_all(path);
  // 4 bytes of tag, four 32-bit lengths (16) and 6 elements of 8 bytes (48) make 68.
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(std::memcmp(bytes.data(), "CXFL", 4), 0);
  int32_t lens[4];
  std::memcpy(lens, bytes.data() + 4, 16);
  EXPECT_EQ(lens[0], 2);
  EXPECT_EQ(lens[1], 3);
  EXPECT_EQ(lens[2], 1);
  EXPECT_EQ(lens[3], 1);
  EXPECT_EQ(std::memcmp(bytes.data() + 20, data, 48), 0);

  // An invalid view writes the header alone, each checked length as 1. The 20 bytes also show that
  // the longer file at the same path was cut.
  ASSERT_TRUE(CM_Array<float2>().WriteToFile(path.c_str()));
  bytes = read_all(path);
  ASSERT_EQ(bytes.size(), 20u);
  std::memcpy(lens, bytes.data() + 4, 16);
  EXPECT_EQ(lens[0], 1);
  EXPECT_EQ(lens[3], 1);
  std::remove(path.c_str());
}

TEST(CMArray, FileWriterRefusals) {
  float2 f[2] = {};
  const std::string bad = testing::TempDir() + "no_such_dir_nyx/x.cxfl";
  EXPECT_FALSE(CM_Array<float2>(f, 2, 1, 1, 1).WriteToFile(bad.c_str()));
  EXPECT_TRUE(log_capture::instance().contains("ERROR: cm_array::WriteToFile() failed opening output file " + bad));

  // A valid view over no data fails the data write instead of crashing.
  const std::string path = temp_path("cxfl_null");
  // The counts are of floats, not elements: 2 float2 make 4.
  EXPECT_FALSE(CM_Array<float2>(nullptr, 2, 1, 1, 1).WriteToFile(path.c_str()));
  EXPECT_TRUE(log_capture::instance().contains("cm_array::WriteToFile(): fwrite failed (wrote 0, expected 4)"));
  std::remove(path.c_str());

  // Data lost when the file is closed is a failure too.
  if (FILE* probe = std::fopen("/dev/full", "wb")) {
    std::fclose(probe);
    // The 36 bytes fit in stdio's buffer, so the device's refusal shows up at the close, not at
    // the writes.
    EXPECT_FALSE(CM_Array<float2>(f, 2, 1, 1, 1).WriteToFile("/dev/full"));
    EXPECT_TRUE(log_capture::instance().contains("cm_array::WriteToFile(): closing output file /dev/full failed"));
  }

  double2 d[2] = {};
  const std::string dpath = temp_path("cxfl_d");
  EXPECT_FALSE(CM_Array<double2>(d, 2, 1, 1, 1).WriteToFile(dpath.c_str()));
  auto lines = log_capture::instance().of_category("CM_Array::WriteToFile()");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "cm_array::WriteToFile(): unsupported data format with size 16");
  EXPECT_EQ(lines.back().priority, log4cpp::Priority::ERROR);
  // The refused element type leaves no file behind.
  EXPECT_EQ(std::fopen(dpath.c_str(), "rb"), nullptr);
}
}  // namespace
