// Failure paths with their messages, and the paths without calculation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/nyx_clock.h"
#include "grappa/grappa_test_env.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_blocking.h"
#include "grappa/mb_grappa_resolve.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/log_capture.h"
#include "support/synthetic_slices.h"

namespace {

using boost::posix_time::ptime;
using nyx_test::log_capture;
using nyx_test::slice_geometry;
using nyx_test::slice_t;

// One buffer per band. Copying the vector copies the pointers only, so a callee that takes it by
// value still works on the caller's data.
typedef std::vector<boost::shared_ptr<nyx_data<float2> > > band_buffers;

// The arguments that differ between the tests, with defaults for a small valid calculation in host
// memory. idx 0 means the host and needs no handle; with idx 1 the data lie on the device and h
// must be set.
struct calc_args {
  size_t K = 3;
  int ROShift = 0;
  int PEShift = 1;
  int fake = 0;
  int reg = 1;
  bool leak = false;
  int idx = 0;
  cublasContext* h = nullptr;
};

slice_geometry geometry(size_t n, size_t nChannels, size_t nBands) {
  slice_geometry g;
  g.nCols = g.nLines = n;
  g.nChannels = nChannels;
  g.nBands = nBands;
  return g;
}

band_buffers buffers(const slice_geometry& g, int idx) {
  band_buffers bufs;
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g);
  for (size_t b = 0; b < g.nBands; ++b) {
    bufs.push_back(boost::make_shared<nyx_data<float2> >("data"));
    bufs.back()->allocate(g.elements(), 0, false);
    std::copy(sb[b].begin(), sb[b].end(), bufs.back()->get(0));
    // The host copy is filled first and then copied to the device, so for idx above 0 the band has
    // been written in both places.
    if (idx) bufs.back()->copy_to(idx);
  }
  return bufs;
}

// Runs the leak-block or the plain calculation with the same arguments, so a test can cover both
// by switching a.leak. The tests pass 7 entries for times and look at indexes up to 6.
template <typename T>
bool calc(const calc_args& a, const slice_geometry& g, band_buffers bufs, boost::shared_ptr<nyx_data<T> > ws,
          ptime* times) {
  return a.leak ? GRAPPA_MB2aa_calcWeights_blocking<T>(bufs, a.K, g.nCols, g.nLines, g.nChannels, g.nBands, a.PEShift,
                                                       a.ROShift, 1, g.nLines / 2, times, a.fake, ws, a.idx, a.h, a.reg,
                                                       false, true, 1)
                : GRAPPA_MB2aa_calcWeights<T>(bufs, a.K, g.nCols, g.nLines, g.nChannels, g.nBands, a.PEShift, a.ROShift,
                                              1, g.nLines / 2, times, a.fake, ws, a.idx, a.h, a.reg, false, true, 1);
}

// Counts only the entries of ERROR priority, so progress lines in the same category do not disturb
// the expectation.
size_t errors_of(const std::string& category) {
  size_t n = 0;
  for (const auto& l : log_capture::instance().of_category(category))
    if (l.priority == log4cpp::Priority::ERROR) ++n;
  return n;
}

// A failing calculation logs one line of its own and returns false.
struct failure_case {
  const char* what;
  calc_args args;
  size_t n, nChannels, nBands;
  std::string message;
  // True for a case that only the plain calculation fails; the leak-block run is then left out.
  bool plain_only;
};
// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.what; }

class GrappaCalcFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(GrappaCalcFailure, LogsItsLineAndReturnsFalse) {
  // A copy, because the handle and the leak flag are filled in below and the parameter itself is
  // const.
  failure_case c = GetParam();
  // Declared outside the loop so that the device and its handle stay valid for both variants.
  std::unique_ptr<nyx_test::test_gpu> dev;
  if (c.args.idx) {
    NYX_NEED_GPUS(1);
    dev.reset(new nyx_test::test_gpu);
    c.args.h = dev->handle();
  }
  const slice_geometry g = geometry(c.n, c.nChannels, c.nBands);
  for (bool leak : {false, true}) {
    if (leak && c.plain_only) continue;
    c.args.leak = leak;
    log_capture::instance().clear();
    ptime times[7];
    auto ws = boost::make_shared<nyx_data<double2> >("data");
    EXPECT_FALSE(calc<double2>(c.args, g, buffers(g, c.args.idx), ws, times)) << c.what;
    EXPECT_EQ(1u, log_capture::instance().count(c.message)) << c.what << "\n" << log_capture::instance().dump();
    // Together with the count above this means that the expected message is the only error: no
    // second line may follow from a caller further up. The leak-block variant is held to the same
    // category name as the plain one.
    EXPECT_EQ(1u, errors_of("GRAPPA_MB2aa_calcWeights()")) << c.what;
  }
}

// Leaves idx at 0, so the cases built with it run in host memory and need no device.
calc_args with(int ROShift, size_t K, int reg) {
  calc_args a;
  a.ROShift = ROShift;
  a.K = K;
  a.reg = reg;
  return a;
}

INSTANTIATE_TEST_SUITE_P(Cases, GrappaCalcFailure,
                         ::testing::Values(
                             // The readout shift is refused for band 0 already.
                             failure_case{"ROShift 1", with(1, 3, 1), 16, 2, 2,
                                          "mb_grappa_calc: nyxShiftRoPe failed for band 0", false},
                             // K = 13: F = 9 < V = 169. The leak-block decomposition is of the
                             // V x V normal matrix and takes a rank-deficient one in its stride.
                             failure_case{"K 13 SVD", with(0, 13, 0), 16, 1, 1, "Failed during nyxCalcCSVD", true}),
                         [](const ::testing::TestParamInfo<failure_case>& i) { return std::to_string(i.index); });

// A band whose kernel product fails fails the calculation: a kernel with a
// band missing must not be reported as done.
TEST(GrappaCalcFailureGpu, FailingBandProductFailsTheCalculation) {
  NYX_SIM_ONLY("fault injection");
  nyx_test::test_gpu dev;
  const slice_geometry g = geometry(16, 2, 2);
  calc_args a;
  a.idx = 1;
  a.h = dev.handle();
  // Plain inverse: products A'A, CMK, then band 0; leak-block: A_0'A_0,
  // A_1'A_1, CMK_0, CMK_1, band 0, band 1.
  struct {
    bool leak;
    // Which matrix product fails, counted from 1. With two bands the plain inverse has two
    // products before band 0, which makes band 0 the third. The leak-block variant has four before
    // it, so band 0 is the fifth and band 1 the sixth.
    int nth;
    const char* message;
  } cases[] = {{false, 3, "Failed during nyxCalcMM ws(0) = CMK * target(0)"},
               {true, 6, "Failed during nyxCalcMM ws(1) = CMK(1) * target(1)"}};
  for (const auto& c : cases) {
    a.leak = c.leak;
    log_capture::instance().clear();
    nyx_sim::inject_fault(nyx_sim::call::cublas_gemm, 13, c.nth);
    ptime times[7];
    auto ws = boost::make_shared<nyx_data<float2> >("data");
    EXPECT_FALSE(calc<float2>(a, g, buffers(g, 1), ws, times));
    EXPECT_EQ(1u, log_capture::instance().count(c.message)) << log_capture::instance().dump();
    // Faults are set globally, not per device object, so they are cleared before the next case
    // injects its own.
    nyx_sim::clear_faults();
  }
}

TEST(GrappaCalcFailureGpu, RefusedLaunchIsReportedWithItsText) {
  NYX_SIM_ONLY("fault injection");
  nyx_test::test_gpu dev;
  const slice_geometry g = geometry(16, 2, 2);
  calc_args a;
  a.idx = 1;
  a.h = dev.handle();
  // Taken from the runtime instead of written out, so the test does not depend on the wording of
  // the message.
  const std::string text = cudaGetErrorString(cudaErrorInvalidConfiguration);
  for (bool leak : {false, true}) {
    a.leak = leak;
    log_capture::instance().clear();
    nyx_sim::inject_fault(nyx_sim::call::launch, cudaErrorInvalidConfiguration);
    ptime times[7];
    auto ws = boost::make_shared<nyx_data<double2> >("data");
    EXPECT_FALSE(calc<double2>(a, g, buffers(g, 1), ws, times));
    // The plain calculation starts with the band sum, the leak-block one with
    // the per-band source matrices.
    const std::string want =
        (leak ? "mb_kernel_fill_src_cuda returned error: " : "mb_kernel_sum_sb_cuda returned error: ") + text;
    EXPECT_EQ(1u, log_capture::instance().count(want)) << log_capture::instance().dump();
    nyx_sim::clear_faults();
  }
}

// Without calculation: stage times 1 to 5 from one reading, the result
// allocated, the references untouched, no sleep for a negative delay.
TEST(GrappaFake, KernelPathAllocatesAndTouchesNothing) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  const slice_geometry g = geometry(16, 2, 3);
  for (int idx : {0, 1})
    for (bool leak : {false, true}) {
      calc_args a;
      a.fake = -5;
      a.leak = leak;
      a.idx = idx;
      a.h = idx ? dev.handle() : nullptr;
      a.ROShift = 1;  // would fail a real calculation
      // Filled in host memory only, also for idx 1: nothing is calculated, so the references need
      // no device copy, and the comparison below looks at the host data.
      band_buffers bufs = buffers(g, 0);
      const slice_t before(bufs[0]->get(0), bufs[0]->get(0) + g.elements());
      ptime times[7];
      auto ws = boost::make_shared<nyx_data<float2> >("data");
      const ptime start = nyx_clock::local_now();
      ASSERT_TRUE(calc<float2>(a, g, bufs, ws, times));
      // One weight for each pair of target (band and channel) and source (kernel point and
      // channel): 3 * 2 targets times 3 * 3 * 2 sources make 108.
      EXPECT_EQ(g.nBands * g.nChannels * a.K * a.K * g.nChannels, ws->size(idx));
      for (int i = 2; i <= 5; ++i) EXPECT_EQ(times[1], times[i]);
      // The last stage has a clock reading of its own, so it may be later than the shared one but
      // not earlier.
      EXPECT_LE(times[5], times[6]);
      EXPECT_LE(start, times[1]);
      EXPECT_EQ(0, std::memcmp(before.data(), bufs[0]->get(0), before.size() * sizeof(float2)));
    }
}

TEST(GrappaFake, UnaliasingPathAllocatesEveryBand) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  const slice_geometry g = geometry(16, 2, 3);
  for (int idx : {0, 1}) {
    const slice_t mb = nyx_test::make_mb_slice(nyx_test::make_sb_slices(g), g, 1, 0, 0);
    nyx_data<float2> mbd("data");
    mbd.allocate(g.elements(), 0, false);
    std::copy(mb.begin(), mb.end(), mbd.get(0));
    if (idx) mbd.copy_to(idx);
    std::vector<std::unique_ptr<nyx_data<float2> > > bands;
    std::vector<nyx_data<float2>*> out;
    for (size_t b = 0; b < g.nBands; ++b) {
      bands.emplace_back(new nyx_data<float2>("data"));
      out.push_back(bands.back().get());
    }
    ptime times[6];
    // The caller supplies times[1]; the call must leave it alone and fill in the stages from 2 on,
    // which is checked below.
    times[1] = nyx_clock::local_now();
    const ptime t1 = times[1];
    CM_Array<float2> mbv(mbd.get(idx), g.nCols, g.nChannels, g.nLines, 1);
    // The weights have their dimensions but no data. That is enough here because the path without
    // calculation does not read them.
    CM_Array<float2> wsv(nullptr, 3 * 3 * g.nChannels, g.nBands * g.nChannels, 1, 1);
    ASSERT_TRUE(GRAPPA_MB2aa_resolve<float2>(mbv, wsv, 3, g.nBands, 1, 1, 1, 0, times, -3, out, idx,
                                             idx ? dev.handle() : nullptr, true, 1, 1));
    for (int i = 3; i <= 4; ++i) EXPECT_EQ(times[2], times[i]);
    EXPECT_LE(times[4], times[5]);
    EXPECT_EQ(t1, times[1]);
    // The output buffers were handed over without an allocation, so a full size shows that the
    // call allocated every one at idx.
    for (size_t b = 0; b < g.nBands; ++b) EXPECT_EQ(g.elements(), out[b]->size(idx));
    // Brings the multiband data back from wherever the call saw them, to compare them with the
    // original bytes.
    slice_t after(g.elements());
    if (idx)
      mbd.copy_to(idx, after.data(), after.size());
    else
      std::copy(mbd.get(0), mbd.get(0) + g.elements(), after.begin());
    EXPECT_EQ(0, std::memcmp(mb.data(), after.data(), mb.size() * sizeof(float2)));
  }
}

// ROShift 1: the product is computed, then the band-0 shift refuses.
TEST(GrappaResolveFailure, ReadoutShiftFailsAtBandZero) {
  NYX_NEED_GPUS(1);
  nyx_test::test_gpu dev;
  const slice_geometry g = geometry(12, 2, 2);
  for (int idx : {0, 1}) {
    log_capture::instance().clear();
    nyx_data<float2> mbd("data");
    // Zeros will do for the slice and the weights: the refusal comes from the readout shift, not
    // from the values.
    mbd.allocate(g.elements(), idx, false);
    mbd.memset(0, idx);
    // 3 * 3 kernel points times 2 channels make 18 sources; with 2 bands of 2 channels the weights
    // hold 18 * 4 = 72 entries.
    const size_t V = 9 * g.nChannels;
    nyx_data<double2> wsd("data");
    wsd.allocate(V * g.nBands * g.nChannels, idx, false);
    wsd.memset(0, idx);
    std::unique_ptr<nyx_data<float2> > b0(new nyx_data<float2>("data")), b1(new nyx_data<float2>("data"));
    std::vector<nyx_data<float2>*> out{b0.get(), b1.get()};
    ptime times[6];
    CM_Array<float2> mbv(mbd.get(idx), g.nCols, g.nChannels, g.nLines, 1);
    CM_Array<double2> wsv(wsd.get(idx), V, g.nBands * g.nChannels, 1, 1);
    EXPECT_FALSE(GRAPPA_MB2aa_resolve<double2>(mbv, wsv, 3, g.nBands, 1, 1, 1, 0, times, 0, out, idx,
                                               idx ? dev.handle() : nullptr, false, 1, 1));
    EXPECT_EQ(1u, log_capture::instance().count("GRAPPA_MB2aa_resolve: nyxShiftRoPe failed for band 0"))
        << log_capture::instance().dump();
    // Shows that the product stage was reached, so the failure is not an earlier refusal of the
    // arguments.
    EXPECT_EQ(1u, log_capture::instance().count("calculating TT1=src*ws1"));
    // Band 1 has no buffer, as the loop over the bands ended at band 0.
    EXPECT_EQ(0u, b1->size(idx));
  }
}

// A kernel that faults while it runs fails the call that issued it, whichever
// kernel of the calculation it is: no step reports done over results the
// device never wrote. The fault is sticky, so every case gets a fresh device.
struct gpu_run {
  const char* what;
  // Takes the handle as an argument so that the same work can be repeated on one new device after
  // another. Returns whether the call reported success.
  std::function<bool(cublasContext*)> run;
};

std::vector<gpu_run> gpu_runs() {
  const slice_geometry g = geometry(16, 2, 2);
  nyx_test::offline_job shifted;  // CAIPI shifts and the readout transform: every kernel of the core
  shifted.KernelSize = 3;
  shifted.PEShift = 2;
  shifted.SBShiftPEFactor = 1;
  shifted.MBShiftPEFactor = -1;
  shifted.echo_line = g.nLines / 2;
  shifted.PerformRoFT = true;
  shifted.idx = 1;
  nyx_test::offline_job leak_svd = shifted;
  leak_svd.LeakBlockKernel = true;
  leak_svd.RegularizationAlgo = 0;
  const std::vector<slice_t> sb = nyx_test::make_sb_slices(g);
  const slice_t mb = nyx_test::make_mb_slice(sb, g, 2, 1, g.nLines / 2);
  const size_t kernel_size = 9 * g.nChannels * g.nBands * g.nChannels;
  // The returned functions outlive this function's locals, so they capture by value. They are
  // mutable because each sets the handle in its own copy of the job.
  auto kernel = [=](nyx_test::offline_job j) {
    return [=](cublasContext* h) mutable {
      j.cublas_handle = h;
      std::vector<double2> k;
      return nyx_test::offline_kernel<double2>(j, g, sb, k);
    };
  };
  // zero gives both the fill value and, through decltype, the precision of the weights. Weights of
  // zero suffice, as only success or failure is looked at.
  auto unalias = [=](nyx_test::offline_job j, auto zero) {
    return [=](cublasContext* h) mutable {
      j.cublas_handle = h;
      std::vector<slice_t> bands;
      return nyx_test::offline_unalias(j, g, mb, std::vector<decltype(zero)>(kernel_size, zero), bands);
    };
  };
  return {{"kernel plain inv", kernel(shifted)},
          {"kernel leak svd", kernel(leak_svd)},
          {"unalias single", unalias(shifted, float2{0, 0})},
          {"unalias double", unalias(shifted, double2{0, 0})}};
}

TEST(GrappaGpuExecutionFault, EveryFaultingKernelFailsTheCall) {
  NYX_SIM_ONLY("fault injection");
  for (const gpu_run& r : gpu_runs()) {
    // A run without faults counts the kernel executions first. The inner block then destroys its
    // device before the faulting runs create theirs.
    size_t launches = 0;
    {
      nyx_test::test_gpu dev;
      ASSERT_TRUE(r.run(dev.handle())) << r.what;
      launches = nyx_sim::call_count(nyx_sim::call::execution);
    }
    // Without this bound a count of 0 would let the loop below pass without testing anything.
    ASSERT_GT(launches, 3u) << r.what;
    // Fails the first kernel in one run, the second in the next and so on, up to the last that the
    // clean run executed.
    for (size_t nth = 1; nth <= launches; ++nth) {
      nyx_test::test_gpu dev;
      log_capture::instance().clear();
      nyx_sim::inject_execution_fault(0, cudaErrorIllegalAddress, int(nth));
      // Starts as true so that an exception leaves it true and the expectation fails: a fault
      // noticed only on read-back means the call itself did not report it.
      bool done = true;
      try {
        done = r.run(dev.handle());
      } catch (const char*) {
        // Only the read-back afterwards met the fault: the call said done.
      }
      EXPECT_FALSE(done) << r.what << ", kernel " << nth << " of " << launches << "\n"
                         << log_capture::instance().dump();
      // The sticky error must still be there, which proves that the injected fault was really met
      // and the call did not fail for another reason.
      EXPECT_EQ(cudaErrorIllegalAddress, cudaDeviceSynchronize()) << r.what << ", kernel " << nth;
      // Fetching the last error also resets it, so it does not carry over into the next run.
      cudaGetLastError();
    }
  }
}

}  // namespace
