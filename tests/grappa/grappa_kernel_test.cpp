// Kernel calculation and unaliasing: the scale convention against the
// reference least-squares kernel on both places, the leak-block variant's
// own properties, failures with their messages, fake paths.
#include <gtest/gtest.h>

#include <random>

#include <boost/make_shared.hpp>

#include "grappa/grappa_reference.h"
#include "grappa/grappa_test_env.h"
#include "support/log_capture.h"
#include "support/synthetic_slices.h"

namespace {

using grappa_ref::cd;
using nyx_test::offline_job;
using nyx_test::slice_geometry;
using nyx_test::slice_t;

// Independent random samples: well conditioned, so the decomposition's cut
// at s_0 / 20 removes nothing and every regularisation gives the same W0.
std::vector<slice_t> random_slices(const slice_geometry& g, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<slice_t> sb(g.nBands, slice_t(g.elements()));
  for (slice_t& s : sb)
    for (float2& v : s) v = make_float2(n(rng), n(rng));
  return sb;
}

slice_geometry small_geometry(size_t nBands) {
  slice_geometry g;
  g.nCols = 16;
  g.nLines = 14;
  g.nChannels = 3;
  g.nBands = nBands;
  return g;
}

struct kernel_run {
  bool ok;
  std::vector<cd> kernel;
};

kernel_run run_kernel(bool dbl, const offline_job& job, const slice_geometry& g, const std::vector<slice_t>& sb) {
  kernel_run r;
  if (dbl) {
    std::vector<double2> k;
    r.ok = nyx_test::offline_kernel<double2>(job, g, sb, k);
    r.kernel = grappa_ref::to_cd(k);
  } else {
    std::vector<float2> k;
    r.ok = nyx_test::offline_kernel<float2>(job, g, sb, k);
    r.kernel = grappa_ref::to_cd(k);
  }
  return r;
}

cd stored_factor(int reg, bool fix) {
  if (fix) return cd(0.5, -0.5);
  return reg == 0 ? cd(-2, 2) : cd(1, 1);
}

// The stored kernel is factor x W0 for every regularisation, FixKernelScaling,
// place, precision and variant; so the CPU and a GPU store the same kernel.
TEST(GrappaKernel, StoredKernelFollowsTheScaleConventionOnEveryPlace) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  const slice_geometry g = small_geometry(2);
  const std::vector<slice_t> sb = random_slices(g, 7);
  std::vector<grappa_ref::cslice> R;
  for (const slice_t& s : sb) R.push_back(grappa_ref::to_complex(s));
  const size_t K = 3;
  const std::vector<cd> w0_plain = grappa_ref::kernel_plain(R, g, K);
  const std::vector<cd> w0_leak = grappa_ref::kernel_leak_block(R, g, K);
  for (bool leak : {false, true})
    for (bool dbl : {true, false})
      for (int reg : {0, 1, 3, 7})
        for (bool fix : {false, true}) {
          std::vector<cd> cpu;
          for (int idx : {0, 1}) {
            SCOPED_TRACE(testing::Message()
                         << "leak " << leak << " dbl " << dbl << " reg " << reg << " fix " << fix << " idx " << idx);
            offline_job job;
            job.KernelSize = K;
            job.RegularizationAlgo = reg;
            job.FixKernelScaling = fix;
            job.LeakBlockKernel = leak;
            job.idx = idx;
            job.cublas_handle = idx ? dev.handle() : nullptr;
            const kernel_run r = run_kernel(dbl, job, g, sb);
            ASSERT_TRUE(r.ok) << nyx_test::log_capture::instance().dump();
            const double tol = dbl ? 1e-9 : 2e-4;
            EXPECT_LT(grappa_ref::max_rel_diff(r.kernel, leak ? w0_leak : w0_plain, stored_factor(reg, fix)), tol);
            if (idx == 0)
              cpu = r.kernel;
            else
              EXPECT_LT(grappa_ref::max_rel_diff(r.kernel, cpu), tol);
          }
        }
}

// nBands = 1: the leak-block normal matrix is the plain one, so both variants
// store the same kernel, the decomposition (cut at s_0 / 400 of N) included.
// Two identical references: N doubles, each band's kernel is half of it.
TEST(GrappaKernel, LeakBlockMatchesPlainForOneBandAndHalvesForTwinBands) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  const slice_geometry g1 = small_geometry(1);
  std::vector<slice_t> sb = random_slices(g1, 3);
  for (int idx : {0, 1})
    for (int reg : {0, 1, 3})
      for (bool dbl : {true, false}) {
        SCOPED_TRACE(testing::Message() << "reg " << reg << " idx " << idx << " dbl " << dbl);
        offline_job job;
        job.KernelSize = 3;
        job.RegularizationAlgo = reg;
        job.idx = idx;
        job.cublas_handle = idx ? dev.handle() : nullptr;
        const kernel_run plain = run_kernel(dbl, job, g1, sb);
        job.LeakBlockKernel = true;
        const kernel_run leak = run_kernel(dbl, job, g1, sb);
        ASSERT_TRUE(plain.ok && leak.ok);
        EXPECT_LT(grappa_ref::max_rel_diff(leak.kernel, plain.kernel), dbl ? 1e-9 : 1e-3);

        const slice_geometry g2 = small_geometry(2);
        std::vector<slice_t> twins(2, sb[0]);
        const kernel_run twin = run_kernel(dbl, job, g2, twins);
        ASSERT_TRUE(twin.ok);
        ASSERT_EQ(2 * plain.kernel.size(), twin.kernel.size());
        for (size_t b = 0; b < 2; ++b) {
          std::vector<cd> band(twin.kernel.begin() + b * plain.kernel.size(),
                               twin.kernel.begin() + (b + 1) * plain.kernel.size());
          EXPECT_LT(grappa_ref::max_rel_diff(band, plain.kernel, 0.5), dbl ? 1e-9 : 1e-3);
        }
      }
}

// Kernel of band b applied to the other bands alone: what leaks into band b.
template <typename T>
std::vector<double> leakage(const offline_job& job, const slice_geometry& g, const std::vector<slice_t>& sb) {
  std::vector<T> kernel;
  EXPECT_TRUE(nyx_test::offline_kernel<T>(job, g, sb, kernel));
  std::vector<double> out;
  for (size_t b = 0; b < g.nBands; ++b) {
    std::vector<slice_t> others = sb;
    others[b].assign(g.elements(), make_float2(0, 0));
    std::vector<slice_t> bands;
    EXPECT_TRUE(nyx_test::offline_unalias<T>(job, g, nyx_test::make_mb_slice(others, g, 1, 0, 0), kernel, bands));
    out.push_back(nyx_test::norm_interior(bands[b], g, job.KernelSize) /
                  nyx_test::norm_interior(sb[b], g, job.KernelSize));
  }
  return out;
}

// Bands of much the same object: the plain kernel predicts each band partly
// from the others' signal, which then leaks; the leak-block kernel holds it back.
TEST(GrappaKernel, LeakBlockKernelLeaksLessFromTheOtherBands) {
  slice_geometry g;
  g.nCols = g.nLines = 32;
  g.nChannels = 8;
  g.nBands = 2;
  nyx_test::synthetic_options opt;
  opt.texture_correlation = 0.95;
  opt.noise = 0.0;
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g, opt);
  offline_job job;
  job.KernelSize = 3;
  job.RegularizationAlgo = 1;
  const std::vector<double> plain = leakage<double2>(job, g, sb);
  job.LeakBlockKernel = true;
  const std::vector<double> leak = leakage<double2>(job, g, sb);
  for (size_t b = 0; b < g.nBands; ++b) {
    EXPECT_LT(leak[b], 0.75 * plain[b]) << "band " << b;
    EXPECT_GT(plain[b], 0.0);
  }
}

// A kernel that picks the window's own point in the same channel with
// 0.5-0.5i reproduces the multiband slice in every band, border included.
TEST(GrappaResolve, IdentityKernelReproducesTheInput) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  slice_geometry g;
  g.nCols = 12;
  g.nLines = 10;
  g.nChannels = 3;
  g.nBands = 2;
  const slice_t mb = random_slices(g, 11)[0];
  for (size_t K : {3, 4, 5})
    for (int idx : {0, 1})
      for (bool dbl : {true, false}) {
        SCOPED_TRACE(testing::Message() << "K " << K << " idx " << idx << " dbl " << dbl);
        const size_t V = K * K * g.nChannels;
        offline_job job;
        job.KernelSize = K;
        job.idx = idx;
        job.cublas_handle = idx ? dev.handle() : nullptr;
        std::vector<slice_t> out;
        if (dbl) {
          std::vector<double2> ws(V * g.nBands * g.nChannels, make_double2(0, 0));
          for (size_t b = 0; b < g.nBands; ++b)
            for (size_t ch = 0; ch < g.nChannels; ++ch)
              ws[V * (b * g.nChannels + ch) + ch * K * K + (K >> 1) * K + (K >> 1)] = make_double2(0.5, -0.5);
          ASSERT_TRUE(nyx_test::offline_unalias<double2>(job, g, mb, ws, out));
        } else {
          std::vector<float2> ws(V * g.nBands * g.nChannels, make_float2(0, 0));
          for (size_t b = 0; b < g.nBands; ++b)
            for (size_t ch = 0; ch < g.nChannels; ++ch)
              ws[V * (b * g.nChannels + ch) + ch * K * K + (K >> 1) * K + (K >> 1)] = make_float2(0.5f, -0.5f);
          ASSERT_TRUE(nyx_test::offline_unalias<float2>(job, g, mb, ws, out));
        }
        for (size_t b = 0; b < g.nBands; ++b) EXPECT_LT(nyx_test::relative_error(out[b], mb, g, 0), 1e-6);
      }
}

// The unaliasing against the reference formula with a non-trivial kernel,
// and the factor 1+1i of its product.
TEST(GrappaResolve, UnaliasingMatchesTheReferenceProduct) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  slice_geometry g;
  g.nCols = 12;
  g.nLines = 9;
  g.nChannels = 2;
  g.nBands = 2;
  const slice_t mb = random_slices(g, 5)[0];
  std::mt19937 rng(9);
  std::normal_distribution<double> n(0.0, 1.0);
  for (size_t K : {3, 4})
    for (int idx : {0, 1}) {
      const size_t V = K * K * g.nChannels;
      std::vector<double2> ws(V * g.nBands * g.nChannels);
      for (double2& w : ws) w = make_double2(n(rng), n(rng));
      offline_job job;
      job.KernelSize = K;
      job.idx = idx;
      job.cublas_handle = idx ? dev.handle() : nullptr;
      std::vector<slice_t> out;
      ASSERT_TRUE(nyx_test::offline_unalias<double2>(job, g, mb, ws, out));
      const std::vector<grappa_ref::cslice> want =
          grappa_ref::unalias(grappa_ref::to_complex(mb), grappa_ref::to_cd(ws), g, K, cd(1, 1));
      for (size_t b = 0; b < g.nBands; ++b)
        EXPECT_LT(grappa_ref::max_rel_diff(grappa_ref::to_complex(out[b]), want[b]), 1e-6) << "K " << K << " b " << b;
    }
}

}  // namespace
