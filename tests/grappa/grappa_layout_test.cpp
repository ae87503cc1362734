// Layouts of the source matrix, the targets, the padded array, the
// neighbourhood matrix and the copy back, on the CPU and a device,
// checked with samples that encode their own band, channel, line and column.
#include <gtest/gtest.h>

#include <complex>
#include <memory>

#include "core/nyx_data.h"
#include "grappa/grappa_test_env.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_cuda.h"
#include "grappa/mb_grappa_resolve.h"
#include "support/synthetic_slices.h"

namespace {

using nyx_test::slice_geometry;
using nyx_test::slice_t;
typedef std::complex<double> cd;

// Both components are widened to double, which is exact for float, so results of either precision
// can be compared with == and no tolerance.
template <typename T>
cd c_of(const T& v) {
  return cd(v.x, v.y);
}

// A buffer at place idx holding the given host values.
template <typename T, typename S>
std::unique_ptr<nyx_data<T> > upload(const std::vector<S>& host, int idx, const char* name = "data") {
  // The buffer is filled on the host first, component by component, so T and S may differ in
  // precision.
  std::unique_ptr<nyx_data<T> > d(new nyx_data<T>(name));
  d->allocate(host.size(), 0, false);
  for (size_t i = 0; i < host.size(); ++i) {
    d->get(0)[i].x = host[i].x;
    d->get(0)[i].y = host[i].y;
  }
  // Place 0 is the host. For a device place the host block is released after the copy, so the data
  // then lives only at idx and must be read back with the same idx.
  if (idx != 0) {
    d->copy_to(idx);
    d->release_mem(0);
  }
  return d;
}

// Zeroed explicitly because the accumulating kernels and the untouched-element checks start from
// 0; all-zero bytes are 0.0 in both precisions.
template <typename T>
std::unique_ptr<nyx_data<T> > zeros(size_t n, int idx, const char* name = "data") {
  std::unique_ptr<nyx_data<T> > d(new nyx_data<T>(name));
  d->allocate(n, idx, false);
  d->memset(0, idx);
  return d;
}

// Brings the elements held at place idx into a host vector, so the checks after it are the same
// for the CPU and a device.
template <typename T>
std::vector<T> fetch(nyx_data<T>& d, int idx) {
  std::vector<T> out(d.size(idx));
  if (idx == 0)
    std::copy(d.get(0), d.get(0) + out.size(), out.begin());
  else
    d.copy_to(idx, out.data(), out.size());
  return out;
}

struct layout_case {
  size_t K;
  int idx;
};
// Found by argument-dependent lookup, so it must stay in the namespace of layout_case; gtest uses
// it to print the parameter of a failing case.
void PrintTo(const layout_case& c, std::ostream* os) { *os << "K" << c.K << " place " << c.idx; }

class GrappaLayout : public ::testing::TestWithParam<layout_case> {
 protected:
  // The CPU cases return before the GPU requirement, so they also run on a machine without a
  // device.
  void SetUp() override {
    if (!GetParam().idx) return;
    NYX_NEED_GPUS(1);
    dev.reset(new nyx_test::test_gpu);
  }
  // Stays null for place 0. As a fixture member it outlives every buffer the test body creates on
  // the device.
  std::unique_ptr<nyx_test::test_gpu> dev;
  // Built afresh for each test. The extents must exceed the largest K: with K = 7 there are still
  // (9 - 7) * (11 - 7) = 8 window positions.
  slice_geometry g = [] {
    slice_geometry s;
    s.nCols = 11;  // not square, not a power of two: swapped indices show
    s.nLines = 9;
    s.nChannels = 3;
    s.nBands = 2;
    return s;
  }();
};

// Source matrix from the band sum and from one band, targets of every band.
template <typename T>
void check_kernel_layouts(const slice_geometry& g, size_t K, int idx) {
  SCOPED_TRACE(std::string(sizeof(T) == 16 ? "double2" : "float2"));
  // F counts window positions (rows), V the samples in one window over all channels (columns), h
  // is the target's offset inside the window. For K = 3 on the 11 x 9 x 3 slice: F = 6 * 8 = 48, V
  // = 27, h = 1.
  const size_t F = (g.nLines - K) * (g.nCols - K), V = K * K * g.nChannels, h = K >> 1;
  std::vector<std::unique_ptr<nyx_data<float2> > > bands;
  // Borrowed pointers into the buffers owned by bands. They stay valid while that vector grows,
  // since only the unique_ptrs move.
  std::vector<float2*> ptrs;
  for (size_t b = 0; b < g.nBands; ++b) {
    bands.push_back(upload<float2>(nyx_test::make_encoded_slice(g, b), idx));
    ptrs.push_back(bands.back()->get(idx));
  }
  // Band sum as the kernel calculation forms it.
  auto sum = zeros<T>(g.elements(), idx, "SBsum");
  // The last argument of the device call is the band index: 0 overwrites the destination and later
  // ones add to it, so band 0 has to come first. The host branch always adds and relies on the
  // zeroed sum.
  for (size_t b = 0; b < g.nBands; ++b) {
    if (idx != 0) {
      ASSERT_EQ(cudaSuccess,
                (mb_kernel_sum_sb_cuda<T, float2>(sum->get(idx), ptrs[b], g.nCols, g.nChannels, g.nLines, b)));
    } else {
      for (size_t i = 0; i < g.elements(); ++i) {
        sum->get(0)[i].x += ptrs[b][i].x;
        sum->get(0)[i].y += ptrs[b][i].y;
      }
    }
  }
  // A is filled from the band sum, of type T, and A1 from the single-precision samples of band 1,
  // so both source types are exercised.
  auto A = zeros<T>(F * V, idx, "src");
  auto A1 = zeros<T>(F * V, idx, "src");
  auto Y = zeros<T>(F * g.nChannels * g.nBands, idx, "target");
  if (idx != 0) {
    ASSERT_EQ(cudaSuccess, (mb_kernel_fill_src_cuda<T, T>(A->get(idx), F, sum->get(idx), g.nCols, g.nChannels, g.nLines,
                                                          g.nCols, g.nChannels, K, K)));
    ASSERT_EQ(cudaSuccess, (mb_kernel_fill_src_cuda<T, float2>(A1->get(idx), F, ptrs[1], g.nCols, g.nChannels, g.nLines,
                                                               g.nCols, g.nChannels, K, K)));
    ASSERT_EQ(cudaSuccess, (mb_kernel_fill_tgt_cuda<T, float2>(Y->get(idx), F, g.nChannels, ptrs, g.nLines, g.nCols,
                                                               g.nChannels, g.nBands, K, K, g.nCols - K, h, h)));
    // Kernel launches are asynchronous; wait for them before the matrices are read.
    cudaDeviceSynchronize();
  } else {
    mb_grappa_detail::fill_src_host(A->get(0), F, sum->get(0), g.nCols, g.nChannels, g.nLines, K);
    mb_grappa_detail::fill_src_host(A1->get(0), F, ptrs[1], g.nCols, g.nChannels, g.nLines, K);
    mb_grappa_detail::fill_tgt_host(Y->get(0), F, ptrs, g.nCols, g.nChannels, g.nLines, K);
  }
  const std::vector<T> a = fetch(*A, idx), a1 = fetch(*A1, idx), y = fetch(*Y, idx);
  // The encoded imaginary part is the band number plus one and the real part does not depend on
  // the band. Summing two bands therefore gives twice the real part and 1 + 2 = 3.
  const double nb = double(g.nBands), band_sum = nb * (nb + 1) / 2;
  size_t last_line_or_col = 0;
  for (size_t x = 0; x < g.nLines - K; ++x)
    for (size_t w = 0; w < g.nCols - K; ++w) {
      // Rows run fastest along the columns of the slice: with K = 3, x = 2 and w = 5 give row 2 *
      // 8 + 5 = 21.
      const size_t r = x * (g.nCols - K) + w;
      for (size_t j = 0; j < g.nChannels; ++j)
        for (size_t m = 0; m < K; ++m)
          for (size_t q = 0; q < K; ++q) {
            // Window samples are ordered by channel, then line, then column: with K = 3, j = 1, m
            // = 2, q = 0 is column 9 + 6 + 0 = 15. The matrix is column-major, hence r + F * c
            // below.
            const size_t c = j * K * K + m * K + q;
            const float2 e = nyx_test::encoded_sample(1, j, x + m, w + q);
            ASSERT_EQ(cd(nb * e.x, band_sum), c_of(a[r + F * c])) << "r " << r << " c " << c;
            ASSERT_EQ(cd(e.x, e.y), c_of(a1[r + F * c])) << "r " << r << " c " << c;
            // With K = 3 the largest line reached is 5 + 2 = 7 of 0..8 and the largest column 7 +
            // 2 = 9 of 0..10, so this count has to stay 0.
            if (x + m == g.nLines - 1 || w + q == g.nCols - 1) ++last_line_or_col;
          }
      for (size_t b = 0; b < g.nBands; ++b)
        for (size_t ch = 0; ch < g.nChannels; ++ch) {
          // The target of row r is the sample at offset (h, h) of the same window; for even K,
          // such as 4, that is h = 2, just past the middle.
          const float2 e = nyx_test::encoded_sample(b, ch, x + h, w + h);
          ASSERT_EQ(cd(e.x, e.y), c_of(y[r + F * (ch + g.nChannels * b)])) << "r " << r << " b " << b;
        }
    }
  // F = (nLines - K)(nCols - K): the last line and column never enter A.
  EXPECT_EQ(0u, last_line_or_col);
}

// An ASSERT in the helper leaves only the helper, so the float2 check still runs after a double2
// failure.
TEST_P(GrappaLayout, SourceAndTargetMatricesHoldTheNamedSamples) {
  check_kernel_layouts<double2>(g, GetParam().K, GetParam().idx);
  check_kernel_layouts<float2>(g, GetParam().K, GetParam().idx);
}

// Padded array, neighbourhood matrix, copy back and band copy.
template <typename T>
void check_resolve_layouts(const slice_geometry& g, size_t K, int idx) {
  SCOPED_TRACE(std::string(sizeof(T) == 16 ? "double2" : "float2"));
  // o equals K - (K >> 1), the window index whose centre falls on line or column 0 of the slice.
  // For K = 3: o = 2, wy = 14 and nWP = 12 * 14 = 168.
  const size_t V = K * K * g.nChannels, o = (K + 1) >> 1, wy = g.nCols + K, nWP = (g.nLines + K) * wy;
  // The padded array has K extra samples on each side of the slice: 17 columns by 15 lines for K =
  // 3.
  const size_t pd1 = g.nCols + 2 * K, padLines = g.nLines + 2 * K;
  auto mb = upload<float2>(nyx_test::make_encoded_slice(g, 0), idx);
  auto padded = zeros<T>(pd1 * g.nChannels * padLines, idx, "padRedData");
  auto local = zeros<T>(V * nWP, idx, "localSrc");
  // Work buffers come dirty from the allocation cache: the sort must write
  // every element, the host padding zero its own border (the device copy
  // writes the slice only and is given a zeroed array).
  local->memset(0xFF, idx);
  // Bytes of 0xFF form a NaN in either precision, and NaN equals nothing, so an element left
  // unwritten fails the comparison below.
  if (idx == 0) padded->memset(0xFF, 0);
  if (idx != 0) {
    ASSERT_EQ(cudaSuccess,
              (mb_unwrap_copy_src_work_cuda<T, float2>(padded->get(idx), pd1, g.nChannels, mb->get(idx), g.nCols,
                                                       g.nChannels, g.nCols, g.nLines, g.nChannels, K, K)));
    // Reads the padded array, so it must be launched after the copy that fills it.
    ASSERT_EQ(cudaSuccess, (mb_unwrap_sort_reduced_cuda<T>(local->get(idx), V, padded->get(idx), pd1, g.nChannels,
                                                           g.nCols, g.nLines, g.nChannels, K, K, pd1, padLines)));
    cudaDeviceSynchronize();
  } else {
    mb_resolve_detail::pad_host(padded->get(0), mb->get(0), g.nCols, g.nChannels, g.nLines, K);
    mb_resolve_detail::sort_host(local->get(0), padded->get(0), g.nCols, g.nChannels, g.nLines, K);
  }
  const std::vector<T> ls = fetch(*local, idx);
  for (size_t x = 0; x < g.nLines + K; ++x)
    for (size_t w = 0; w < wy; ++w)
      for (size_t j = 0; j < g.nChannels; ++j)
        for (size_t m = 0; m < K; ++m)
          for (size_t q = 0; q < K; ++q) {
            // Window x starts K lines before the slice, so the position can be negative; signed
            // arithmetic keeps it from wrapping. For K = 3, window 0 covers lines -3 to -1, all of
            // them padding.
            const long l = long(x + m) - long(K), c = long(w + q) - long(K);
            cd want = 0;
            if (l >= 0 && c >= 0 && l < long(g.nLines) && c < long(g.nCols)) {
              const float2 e = nyx_test::encoded_sample(0, j, size_t(l), size_t(c));
              want = cd(e.x, e.y);
            }
            // Each neighbourhood is contiguous here, V elements per window, whereas in the source
            // matrix of the kernel calculation a window is a row with stride F.
            ASSERT_EQ(want, c_of(ls[V * (x * wy + w) + j * K * K + m * K + q])) << "x " << x << " y " << w;
          }

  // Copy back: TT1 element (row i, column k) holds (i, k).
  const size_t nOut = g.nBands * g.nChannels;
  std::vector<T> tt_host(nWP * nOut);
  for (size_t k = 0; k < nOut; ++k)
    for (size_t i = 0; i < nWP; ++i) {
      // Row numbers stay below 16 * 18 = 288 (K = 7), so they are exact in single precision too.
      tt_host[i + nWP * k].x = double(i);
      tt_host[i + nWP * k].y = double(k);
    }
  auto tt = upload<T>(tt_host, idx, "TT1");
  auto resolved = zeros<T>(g.elements() * g.nBands, idx, "resolved");
  std::vector<std::unique_ptr<nyx_data<float2> > > outs;
  for (size_t b = 0; b < g.nBands; ++b) outs.push_back(zeros<float2>(g.elements(), idx));
  if (idx != 0) {
    ASSERT_EQ(cudaSuccess, (mb_unwrap_copy_resolved_cuda<T, T>(resolved->get(idx), g.nCols, g.nChannels, g.nLines,
                                                               tt->get(idx), nWP, g.nChannels, g.nCols, g.nLines,
                                                               g.nChannels, K, K, pd1, g.nBands, o, o)));
    cudaDeviceSynchronize();
    // The bands are cut out of resolved, so this has to follow the copy that fills it.
    for (size_t b = 0; b < g.nBands; ++b)
      ASSERT_EQ(cudaSuccess, (mb_unwrap_copy_unwrapped_cuda<float2, T>(outs[b]->get(idx), g.nCols, g.nChannels,
                                                                       resolved->get(idx), g.nCols, g.nChannels,
                                                                       g.nLines, g.nCols, g.nLines, g.nChannels, b)));
    cudaDeviceSynchronize();
  } else {
    mb_resolve_detail::copy_resolved_host(resolved->get(0), tt->get(0), g.nCols, g.nChannels, g.nLines, g.nBands, K);
    for (size_t b = 0; b < g.nBands; ++b)
      mb_resolve_detail::copy_band_host(outs[b]->get(0), resolved->get(0), g.nCols, g.nChannels, g.nLines, b);
  }
  const std::vector<T> res = fetch(*resolved, idx);
  for (size_t b = 0; b < g.nBands; ++b) {
    const std::vector<float2> out = fetch(*outs[b], idx);
    for (size_t line = 0; line < g.nLines; ++line)
      for (size_t ch = 0; ch < g.nChannels; ++ch)
        for (size_t col = 0; col < g.nCols; ++col) {
          const cd want(double((line + o) * wy + o + col), double(b * g.nChannels + ch));
          // resolved holds whole bands one after another, each ordered column, channel, line: band
          // 1 starts at element 11 * 3 * 9 = 297.
          ASSERT_EQ(want, c_of(res[col + g.nCols * (ch + g.nChannels * (line + g.nLines * b))]));
          ASSERT_EQ(want, c_of(out[g.at(line, ch, col)]));
        }
  }
}

TEST_P(GrappaLayout, UnaliasingNeighbourhoodsAndCopyBackHoldTheNamedSamples) {
  check_resolve_layouts<double2>(g, GetParam().K, GetParam().idx);
  check_resolve_layouts<float2>(g, GetParam().K, GetParam().idx);
}

// Odd and even K are both needed, because K >> 1 and (K + 1) >> 1 agree only for even K.
INSTANTIATE_TEST_SUITE_P(KernelSizesAndPlaces, GrappaLayout,
                         ::testing::Values(layout_case{3, 0}, layout_case{4, 0}, layout_case{5, 0}, layout_case{7, 0},
                                           layout_case{3, 1}, layout_case{4, 1}, layout_case{5, 1}, layout_case{7, 1}),
                         [](const ::testing::TestParamInfo<layout_case>& i) {
                           // gtest needs unique names made of letters, digits and underscores; K
                           // and the place together tell the cases apart.
                           return "K" + std::to_string(i.param.K) + "_" + grappa_test::place_name(i.param.idx);
                         });

// Launch geometry: 16 x 16 blocks over the extents; a grid of one block
// when an extent is 0, and threads outside the extents write nothing.
TEST(GrappaLaunch, ThreadsOutsideTheExtentsWriteNothing) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  // 17 columns of 1 value each over 17 x 1 threads: two blocks in x.
  std::vector<float2> host(20, make_float2(1, 2));
  auto src = upload<float2>(host, 1);
  auto dst = zeros<float2>(20, 1);
  // Index 0 copies (1, 2) and the next call, with index 1, adds it again, giving (2, 4) in the
  // first 17 elements. The remaining three are guards that must stay 0.
  ASSERT_EQ(cudaSuccess, (mb_kernel_sum_sb_cuda<float2, float2>(dst->get(1), src->get(1), 1, 17, 1, 0)));
  ASSERT_EQ(cudaSuccess, (mb_kernel_sum_sb_cuda<float2, float2>(dst->get(1), src->get(1), 1, 17, 1, 1)));
  // Empty extents must still launch successfully and add nothing; a stray write would turn element
  // 0 into (3, 6).
  ASSERT_EQ(cudaSuccess, (mb_kernel_sum_sb_cuda<float2, float2>(dst->get(1), src->get(1), 1, 0, 0, 1)));
  cudaDeviceSynchronize();
  const std::vector<float2> out = fetch(*dst, 1);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(i < 17 ? 2.0f : 0.0f, out[i].x) << i;
    EXPECT_EQ(i < 17 ? 4.0f : 0.0f, out[i].y) << i;
  }
}

// Single precision on the device is flushed to zero when it is widened,
// rounded or added; a plain single-precision copy keeps its bits.
TEST(GrappaLaunch, SinglePrecisionIsFlushedToZeroWhereTheDeviceComputes) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  // Below the smallest normal float, about 1.18e-38, so it is subnormal in single precision but
  // would be a normal number as a double.
  const float sub = 1e-40f;
  std::vector<float2> host(1, make_float2(sub, -sub));
  auto src = upload<float2>(host, 1);
  auto wide = zeros<double2>(1, 1);
  auto copy = zeros<float2>(1, 1);
  auto added = zeros<float2>(1, 1);
  // Widening without a flush would give a nonzero double, so the 0 expected below shows that the
  // input was flushed.
  ASSERT_EQ(cudaSuccess, (mb_kernel_sum_sb_cuda<double2, float2>(wide->get(1), src->get(1), 1, 1, 1, 0)));
  ASSERT_EQ(cudaSuccess, (mb_kernel_sum_sb_cuda<float2, float2>(copy->get(1), src->get(1), 1, 1, 1, 0)));
  // Index 1 takes the adding path: 0 + 1e-40 would keep the value if the device did not flush it.
  ASSERT_EQ(cudaSuccess, (mb_kernel_sum_sb_cuda<float2, float2>(added->get(1), src->get(1), 1, 1, 1, 1)));
  // 1e-300 is a normal double but too small for a float. The 3.0 beside it shows that the element
  // really was written, as the destination starts at 0.
  std::vector<double2> tiny(1, make_double2(1e-300, 3.0));
  auto dsrc = upload<double2>(tiny, 1);
  auto narrowed = zeros<float2>(1, 1);
  ASSERT_EQ(cudaSuccess, (mb_unwrap_copy_unwrapped_cuda<float2, double2>(narrowed->get(1), 1, 1, dsrc->get(1), 1, 1, 1,
                                                                         1, 1, 1, 0)));
  cudaDeviceSynchronize();
  EXPECT_EQ(0.0, fetch(*wide, 1)[0].x);
  EXPECT_EQ(sub, fetch(*copy, 1)[0].x);
  EXPECT_EQ(0.0f, fetch(*added, 1)[0].x);
  EXPECT_EQ(0.0f, fetch(*narrowed, 1)[0].x);
  EXPECT_EQ(3.0f, fetch(*narrowed, 1)[0].y);
}

}  // namespace
