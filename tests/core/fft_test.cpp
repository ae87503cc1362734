/*
 * Checks the centred Fourier transform, the sign modulation it is built on and the phase shift
 * along the third dimension, for float2 and double2. at_place runs the same call on host memory or
 * on a copy in device memory, and results are held against a long double definition or arithmetic
 * repeated in the test. Refusals and failures are told by their log lines and by what they leave
 * in the data. The tests that inject faults or count plans rely on the simulated device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/cm_array.h"
#include "core/nyx_core_detail.h"
#include "core/nyx_utils.h"
#include "core/nyx_utils_cuda.h"
#include "platform/gpu/nyx_gpu.h"
#include "platform/gpu/sim/nyx_sim_control.h"
#include "support/log_capture.h"
#include "support/test_devices.h"

namespace {

using nyx_core_detail::real_of;

// Stricter than ==: tells +0 from -0 and accepts a NaN whose bits agree.
template <typename T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The same n and seed give the same values, so a failure can be repeated. Parts are drawn as
// doubles between -1 and 1 and narrowed for float2.
template <typename T>
std::vector<T> random_columns(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<T> v(n);
  for (auto& z : v) {
    z.x = u(gen);
    z.y = u(gen);
  }
  return v;
}

// Also makes device 0 current for the calling thread, which the allocations in at_place depend on.
bool have_device() {
  int n = 0;
  return cudaGetDeviceCount(&n) == cudaSuccess && n > 0 && cudaSetDevice(0) == cudaSuccess;
}

// Runs f on x where place says: 0 in host memory, 1 on a copy in device 0's
// memory (copied back afterwards).
template <typename T, typename F>
bool at_place(int place, std::vector<T>& x, F f) {
  if (place == 0) return f(x.data());
  const size_t bytes = x.size() * sizeof(T);
  T* d = nullptr;
  // An empty x still gets room for one element, so f receives a real device address.
  EXPECT_EQ(cudaMalloc(&d, bytes ? bytes : sizeof(T)), cudaSuccess);
  cudaMemcpy(d, x.data(), bytes, cudaMemcpyHostToDevice);
  const bool ok = f(d);
  // Copied back even when f failed: the tests of refusals look at what the call left in the data.
  cudaMemcpy(x.data(), d, bytes, cudaMemcpyDeviceToHost);
  cudaFree(d);
  return ok;
}

// The host comes first; the device is added only when one can be selected.
std::vector<int> places() {
  std::vector<int> p{0};
  if (have_device()) p.push_back(1);
  return p;
}

// The centred transform by its definition, in long double.
template <typename T>
std::vector<T> centred_dft(const std::vector<T>& x, int len, int count, int dir) {
  // Each of the count columns lies contiguously, len elements apart. Only the sign of dir matters.
  std::vector<T> y(x.size());
  const long double pi = 3.14159265358979323846264338327950288L;
  for (int c = 0; c < count; ++c)
    for (int k = 0; k < len; ++k) {
      std::complex<long double> s = 0;
      for (int j = 0; j < len; ++j) {
        const T& v = x[(size_t)c * len + j];
        // Reducing j*k by whole turns keeps the angle small and precise: for len 104 and j = k =
        // 103, 10609 % 104 = 1, so the angle is 1/104 of a turn instead of 102 turns more.
        const long double a = (dir > 0 ? -2 : 2) * pi * (long double)(((long)j * k) % len) / len;
        // The alternating signs here and on the output below move the origin from element 0 to len
        // / 2, without any reordering.
        s += ((j % 2) ? -1.0L : 1.0L) * std::complex<long double>(v.x, v.y) * std::polar(1.0L, a);
      }
      if (k % 2) s = -s;
      // Only the inverse is scaled, so inverse and forward together give back the input.
      if (dir < 0) s /= (long double)len;
      y[(size_t)c * len + k].x = (typename real_of<T>::type)s.real();
      y[(size_t)c * len + k].y = (typename real_of<T>::type)s.imag();
    }
  return y;
}

template <typename T>
double max_err(const std::vector<T>& a, const std::vector<T>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::hypot((double)a[i].x - b[i].x, (double)a[i].y - b[i].y));
  return m;
}

template <typename T>
double tolerance() {
  // The element size tells the precision: float2 gets the wide bound, double2 the narrow one.
  return sizeof(T) == sizeof(float2) ? 1e-5 : 1e-13;
}

// Counts since the last clear of the log, so a test that expects an exact number clears it first.
size_t errors() {
  size_t n = 0;
  for (const auto& l : nyx_test::log_capture::instance().lines())
    if (l.priority == log4cpp::Priority::ERROR) ++n;
  return n;
}

template <typename T>
class Fft : public ::testing::Test {
 protected:
  // Every test runs on both places.
  void SetUp() override {
    NYX_NEED_GPUS(1);
    nyx_test::use_gpus(1);
  }
  // Back to the devices the process started with.
  void TearDown() override { nyx_test::release_gpus(); }
};
typedef ::testing::Types<float2, double2> element_types;
TYPED_TEST_SUITE(Fft, element_types);

}  // namespace

// Random columns against the definition, lengths a multiple of 4 and two more
// than one (2 * prime), both directions, then inverse followed by forward.
TYPED_TEST(Fft, MatchesCentredDefinition) {
  typedef TypeParam T;
  for (int place : places())
    for (int len : {104, 2 * 53, 2}) {
      SCOPED_TRACE(testing::Message() << "place " << place << " len " << len);
      const int count = 7;
      const auto x = random_columns<T>((size_t)len * count, (unsigned)len);
      for (int dir : {+1, -1}) {
        auto y = x;
        ASSERT_TRUE(at_place(place, y, [&](T* p) { return nyxCalcFFT<T>(p, dir, len, count, place); }));
        // The forward sum is unscaled and its error may grow with the length: float2 at 104 is
        // allowed 1.04e-3. The inverse is divided by len and keeps the plain bound.
        EXPECT_LT(max_err(y, centred_dft(x, len, count, dir)), tolerance<T>() * (dir > 0 ? len : 1));
      }
      // Directions -5 and 3 show that the size of the number has no effect, only its sign.
      auto y = x;
      ASSERT_TRUE(at_place(place, y, [&](T* p) {
        return nyxCalcFFT<T>(p, -5, len, count, place) && nyxCalcFFT<T>(p, 3, len, count, place);
      }));
      EXPECT_LT(max_err(y, x), tolerance<T>() * 4);
      EXPECT_EQ(errors(), 0u) << nyx_test::log_capture::instance().dump();
    }
}

TYPED_TEST(Fft, CentredImpulseGivesConstantSign) {
  typedef TypeParam T;
  for (int place : places())
    for (int len : {8, 10}) {
      std::vector<T> x((size_t)len * 2);
      // An impulse at the centre of each of two columns. The second lies len elements further on,
      // so a wrong column stride would show.
      x[len / 2].x = 1;
      x[len + len / 2].x = 1;
      ASSERT_TRUE(at_place(place, x, [&](T* p) { return nyxCalcFFT<T>(p, 1, len, 2, place); }));
      // At j = len / 2 the input sign is (-1)^(len/2), and the transform's own (-1)^k cancels the
      // output sign. So 8 gives +1 everywhere (4 is even) and 10 gives -1 (5 is odd).
      const double v = (len / 2) % 2 ? -1.0 : 1.0;
      for (const T& z : x) {
        EXPECT_NEAR(z.x, v, 1e-6);
        EXPECT_NEAR(z.y, 0, 1e-6);
      }
    }
}

// Refusals with their messages; 0 as direction touches nothing on the GPU
// and leaves the data modulated on the CPU.
TYPED_TEST(Fft, RefusesBadArguments) {
  typedef TypeParam T;
  auto& log = nyx_test::log_capture::instance();
  const auto x = random_columns<T>(24, 3);
  for (int place : places()) {
    SCOPED_TRACE(testing::Message() << "place " << place);
    auto y = x;
    log.clear();
    EXPECT_FALSE(at_place(place, y, [&](T* p) { return nyxCalcFFT<T>(p, 1, 3, 8, place); }));
    EXPECT_EQ(log.count("error: current implementation requires column length (3) to be a multiple of 2"), 1u);
    // The odd length is refused before the first modulation, so the data is untouched.
    EXPECT_EQ(max_err(y, x), 0.0);

    log.clear();
    // Zero passes the test for a multiple of 2; the failure then comes from the library's plan or
    // descriptor, hence a different message per place.
    EXPECT_FALSE(at_place(place, y, [&](T* p) { return nyxCalcFFT<T>(p, 1, 0, 8, place); }));
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(log.count_containing(place ? "CUFFT error " : "error in DftiCreateDescriptor: "), 1u) << log.dump();
    if (place) {
      EXPECT_EQ(log.count_containing(": Plan creation failed"), 1u);
    }

    log.clear();
    EXPECT_FALSE(at_place(place, y, [&](T* p) { return nyxCalcFFT<T>(p, 0, 4, 6, place); }));
    EXPECT_EQ(log.count("error: invalid value of performFFT"), 1u);
    EXPECT_EQ(errors(), 1u);
    for (size_t i = 0; i < y.size(); ++i) {
      // Columns of 4 are even, so the parity of i is also that of the row within its column.
      const double sign = (place == 0 && i % 2) ? -1 : 1;
      EXPECT_EQ(y[i].x, sign * x[i].x);
    }
  }
  auto y = x;
  log.clear();
  // Called directly, the modulation makes the same length check itself, and logs under its own
  // category.
  EXPECT_FALSE((nyxFFTShift<T, typename real_of<T>::type>(y.data(), 5, 4, 1)));
  EXPECT_EQ(log.count("error: current implementation requires column length (5) to be a multiple of 2"), 1u);
  EXPECT_EQ(log.of_category("nyxFFTShift()").size(), 1u);
}

// The modulation on both places: scale 1 flips only the odd signs (+0 to -0),
// any other scale (NaN too) multiplies by scale * (-1)^j; no column for
// count <= 0.
TYPED_TEST(Fft, ShiftModulates) {
  typedef TypeParam T;
  typedef typename real_of<T>::type R;
  const R nan = std::numeric_limits<R>::quiet_NaN();
  std::vector<T> x = random_columns<T>(12, 5);
  // Signed zeros in an odd row: a flip must turn +0 into -0 and -0 into +0, which a comparison by
  // value would miss.
  x[1].x = 0;
  x[1].y = -0.0;
  for (int place : places())
    for (R scale : {R(1), R(0.5), nan})
      for (int count : {2, 0, -1}) {
        SCOPED_TRACE(testing::Message() << "place " << place << " scale " << scale << " count " << count);
        auto y = x;
        ASSERT_TRUE(at_place(place, y, [&](T* p) {
          // The launch returns before the kernel has run; waiting here brings in an error from its
          // execution as well.
          return place ? nyxFFTShift_cuda<T, R>(p, 4, count, scale) == cudaSuccess &&
                             cudaDeviceSynchronize() == cudaSuccess
                       : nyxFFTShift<T, R>(p, 4, count, scale);
        }));
        for (size_t i = 0; i < y.size(); ++i) {
          T want = x[i];
          // Compared as int: with count -1 an unsigned comparison would take every column as
          // modulated. Count 2 leaves the third column as it was.
          if ((int)(i / 4) < count) {
            if (scale == R(1)) {
              if (i % 2) want = T{-x[i].x, -x[i].y};
            } else {
              const R f = i % 2 ? -scale : scale;
              want = T{x[i].x * f, x[i].y * f};
            }
          }
          // The bits of a computed NaN are not fixed, so for a NaN scale it is enough that x
          // became one.
          EXPECT_TRUE(same_bits(y[i], want) || (std::isnan(scale) && std::isnan(y[i].x))) << i;
        }
      }
}

namespace {

// One call of nyxShiftRoPe. centerLine is where the ramp crosses zero, phaseOffset is added on
// each line, and clin is the line number used when dim3 is 1. ok is the result in host memory; a
// device also refuses a single line.
struct shift_case {
  const char* name;
  size_t dim3;
  int PEShift, ROShift;
  size_t centerLine, band;
  int shiftFactor, clin;
  double phaseOffset;
  bool ok;
};

// phi of line l per the ramp, in long double.
long double ramp(const shift_case& c, long l) {
  // Radians per line. PEShift 2 with band and factor 1 gives -pi, so neighbouring lines alternate
  // in sign. Without factor or band, or with PEShift between -1 and 1, the slope stays 0.
  long double slope = 0;
  if (c.shiftFactor && c.band && std::abs(c.PEShift) > 1)
    slope = -2.0L * 3.14159265358979323846264338327950288L * c.shiftFactor * (long double)c.band / c.PEShift;
  // A negative PEShift has a slope but does not cause a phase by itself: -3 leaves the data alone
  // without an offset, and with 0.25 the slope of 2*pi/3 takes effect too.
  const bool apply = c.phaseOffset != 0 || (c.shiftFactor && c.band && c.PEShift > 1);
  return apply ? (l - (long)c.centerLine) * slope + c.phaseOffset : 0;
}

}  // namespace

TYPED_TEST(Fft, PhaseEncodeShift) {
  typedef TypeParam T;
  const size_t dim1 = 6, dim2 = 3;
  const shift_case cases[] = {
      {"band 0", 5, 4, 0, 2, 0, 1, 0, 0.0, true},
      {"PEShift 1", 5, 1, 0, 2, 1, 1, 0, 0.0, true},
      {"PEShift 2 alternates", 5, 2, 0, 2, 1, 1, 0, 0.0, true},
      {"ROShift -1 accepted", 5, 3, -1, 1, 2, -1, 0, 0.0, true},
      {"ROShift 1 refused first", 1, 1, 1, 0, 0, 0, 0, 0.0, false},
      {"centre above every line", 4, 3, 0, 9, 1, 2, 0, 0.0, true},
      {"offset with negative divisor", 5, -3, 0, 1, 1, 1, 0, 0.25, true},
      {"negative PEShift without offset", 5, -3, 0, 1, 1, 1, 0, 0.0, true},
      {"one line takes clin", 1, 4, 0, 1, 1, 1, 3, 0.0, true},
  };
  auto& log = nyx_test::log_capture::instance();
  for (int place : places())
    for (const shift_case& c : cases) {
      SCOPED_TRACE(testing::Message() << "place " << place << ": " << c.name);
      const auto x = random_columns<T>(dim1 * dim2 * c.dim3, 11);
      auto y = x;
      log.clear();
      const bool ok = at_place(place, y, [&](T* p) {
        return nyxShiftRoPe<T>(p, dim1, dim2, c.dim3, c.PEShift, c.ROShift, 0, c.centerLine, c.band, c.shiftFactor,
                               c.clin, place, c.phaseOffset);
      });
      // With ROShift 1 the readout refusal comes first, even for a single line on the device.
      const bool gpu_single_line = place && c.dim3 == 1 && c.ROShift < 1;
      ASSERT_EQ(ok, c.ok && !gpu_single_line);
      if (!ok) {
        EXPECT_EQ(max_err(y, x), 0.0);
        EXPECT_EQ(errors(), 1u);
        EXPECT_EQ(
            log.count(gpu_single_line ? "nyxShiftRoPe ERROR: CUDA support from scan functor not enabled (clin = " +
                                            std::to_string(c.clin) + ")"
                                      : "nyxShiftRoPe ERROR: Readout shifting not currently implemented!"),
            1u);
        continue;
      }
      for (size_t i = 0; i < y.size(); ++i) {
        // A line is one dim1 x dim2 plane of 18 elements. The single-line case uses clin 3 with
        // centre 1: (3 - 1) * (-pi/2) = -pi, which negates the data.
        const long l = c.dim3 == 1 ? c.clin : (long)(i / (dim1 * dim2));
        const std::complex<long double> want = std::complex<long double>(x[i].x, x[i].y) * std::polar(1.0L, ramp(c, l));
        EXPECT_NEAR(y[i].x, (double)want.real(), 1e-6);
        EXPECT_NEAR(y[i].y, (double)want.imag(), 1e-6);
      }
      // Zero on two lines means zero on the whole ramp. The data must then be exactly unchanged,
      // not merely close.
      if (ramp(c, 0) == 0 && ramp(c, 1) == 0) {
        EXPECT_EQ(max_err(y, x), 0.0);
      }
    }
}

// The shift transforms first when asked (on any phase decision), reports the
// transform's failure after its own line, and the view form forwards the
// view's pointer and first three lengths.
TYPED_TEST(Fft, ShiftWithTransformAndView) {
  typedef TypeParam T;
  auto& log = nyx_test::log_capture::instance();
  const size_t dim1 = 10, dim2 = 2, dim3 = 4;
  const auto x = random_columns<T>(dim1 * dim2 * dim3, 13);
  for (int place : places()) {
    SCOPED_TRACE(testing::Message() << "place " << place);
    // The reference takes two calls, transform and then shift; the single call on the view must
    // match it without any error.
    auto want = x;
    ASSERT_TRUE(at_place(place, want, [&](T* p) {
      return nyxCalcFFT<T>(p, 1, (int)dim1, (int)(dim2 * dim3), place) &&
             nyxShiftRoPe<T>(p, dim1, dim2, dim3, 2, 0, 0, 1, 1, 1, place, 0.0);
    }));
    auto y = x;
    ASSERT_TRUE(at_place(place, y, [&](T* p) {
      return nyxShiftRoPe<T>(CM_Array<T>(p, dim1, dim2, dim3, 1), 2, 0, 1, 1, 1, 1, place, 0.0);
    }));
    EXPECT_EQ(max_err(y, want), 0.0);

    y = x;
    log.clear();
    // Columns of 5 make the transform refuse, so its own line comes first and the shift's line
    // after it.
    EXPECT_FALSE(at_place(place, y, [&](T* p) { return nyxShiftRoPe<T>(p, 5, 2, 2, 1, 0, -1, 0, 0, 0, place, 0.0); }));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[0].category, "nyxCalcFFT()");
    EXPECT_EQ(lines[1].message, "nyxShiftRoPe: nyxCalcFFT returned error");
  }
}

// The kernel's three-multiplication product with the fused phase, bit for bit.
TYPED_TEST(Fft, ShiftKernelArithmetic) {
  typedef TypeParam T;
  if (!have_device()) GTEST_SKIP() << "no device";
  const size_t dim1 = 17, dim2 = 2, lines = 18;
  const double slope = -0.7, offset = 0.3;
  const auto x = random_columns<T>(dim1 * dim2 * lines, 17);
  auto y = x;
  ASSERT_TRUE(at_place(1, y, [&](T* p) {
    return nyx_apply_shift_cuda<T>(p, dim1, dim2, lines, dim1, dim2, 5, slope, offset) == cudaSuccess;
  }));
  for (size_t i = 0; i < y.size(); ++i) {
    const long l = (long)(i / (dim1 * dim2));
    // One rounding for product and sum together; a separate multiplication and addition could
    // differ in the last bit.
    const double phi = std::fma((double)(l - 5), slope, offset);
    const double c = std::cos(phi), s = std::sin(phi);
    typedef typename real_of<T>::type R;
    // Rounded to the element's own type before it is widened, which for float2 decides the last
    // bits of k3.
    const R sum = x[i].x + x[i].y;
    // (x + y)(c + s) - xc - ys leaves xs + yc, the imaginary part, so three products serve where
    // four would be usual.
    const double k1 = (double)x[i].x * c, k2 = (double)x[i].y * s, k3 = (double)sum * (c + s);
    const T want{(R)(k1 - k2), (R)(k3 - k1 - k2)};
    ASSERT_TRUE(same_bits(y[i], want)) << i;
  }
}

// GPU failures by injection: each reports its step's line and stops there.
TYPED_TEST(Fft, GpuFailuresStopAtTheirStep) {
  typedef TypeParam T;
  using nyx_sim::call;
  NYX_SIM_ONLY("fault injection");
  auto& log = nyx_test::log_capture::instance();
  const auto x = random_columns<T>(8 * 3, 19);
  const std::string bad_launch = cudaGetErrorString(cudaErrorInvalidConfiguration);
  // nth picks which call of that kind fails: launch 1 is the modulation before the transform,
  // launch 2 the one after it.
  struct fault {
    call kind;
    int status, nth;
    std::string line;
    bool modulated;  // the data carries the first modulation
  };
  const fault faults[] = {
      {call::cufft_plan, CUFFT_ALLOC_FAILED, 1, "CUFFT error 2: Plan creation failed", false},
      {call::launch, cudaErrorInvalidConfiguration, 1, "nyxFFTShift_cuda #1 returned error: " + bad_launch, false},
      {call::cufft_exec, CUFFT_EXEC_FAILED, 1, "CUFFT error 6: Execution failed", true},
      {call::launch, cudaErrorInvalidConfiguration, 2, "nyxFFTShift_cuda #2 returned error: " + bad_launch, false},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.line);
    log.clear();
    // Drops what the previous row injected, so that exactly one fault is pending in each pass.
    nyx_sim::clear_faults();
    nyx_sim::inject_fault(f.kind, f.status, f.nth);
    auto y = x;
    EXPECT_FALSE(at_place(1, y, [&](T* p) { return nyxCalcFFT<T>(p, 1, 8, 3, 1); }));
    EXPECT_EQ(log.count(f.line), 1u) << log.dump();
    EXPECT_EQ(errors(), 1u);
    // When the second launch fails the transform has already run, so the data is no longer
    // comparable with the input. Earlier faults leave it as given, or with the odd rows negated
    // once the first modulation is done.
    if (f.nth == 1) {
      for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i].x, (f.modulated && i % 2) ? -x[i].x : x[i].x);
    }
  }
  log.clear();
  nyx_sim::clear_faults();
  nyx_sim::inject_fault(call::launch, cudaErrorInvalidConfiguration);
  auto y = x;
  EXPECT_FALSE(at_place(1, y, [&](T* p) { return nyxShiftRoPe<T>(p, 4, 2, 3, 2, 0, 0, 0, 1, 1, 1, 0.0); }));
  EXPECT_EQ(log.count("nyx_apply_shift_cuda returned error: " + bad_launch), 1u) << log.dump();
  // The failed launch of the phase kernel leaves the data as it was.
  EXPECT_EQ(max_err(y, x), 0.0);
}

// A GPU thread keeps one plan per shape while it is set up, and its set-up's
// end destroys them: a device reset between two set-ups meets no plan of the
// old context (one would fail the next transform).
TYPED_TEST(Fft, GpuThreadKeepsItsPlansUntilItsSetUpEnds) {
  typedef TypeParam T;
  NYX_SIM_ONLY("call counts");
  const auto x = random_columns<T>(8 * 5, 23);
  // Transforms the first count columns of 8 and checks the result each time, so a plan used again
  // must also still be right.
  auto transform = [&](int count) {
    std::vector<T> y(x.begin(), x.begin() + 8 * count);
    EXPECT_TRUE(at_place(1, y, [&](T* p) { return nyxCalcFFT<T>(p, 1, 8, count, 1); }));
    std::vector<T> first(x.begin(), x.begin() + 8 * count);
    EXPECT_LT(max_err(y, centred_dft(first, 8, count, 1)), tolerance<T>() * 8);
  };
  auto plans = [] { return nyx_sim::call_count(nyx_sim::call::cufft_plan); };
  gpu_setup thread(0, "test thread");
  thread.setup();
  for (int count : {3, 3, 5, 3, 5}) transform(count);
  // One plan for 3 columns and one for 5, however often each shape returns. The count is a running
  // total: the reset adds one, and the two calls after the last teardown add one each, giving 5.
  EXPECT_EQ(plans(), 2u);
  ASSERT_TRUE(thread.teardown_and_reset());
  thread.setup();
  transform(3);
  EXPECT_EQ(plans(), 3u);
  thread.teardown();
  // A thread without a set-up keeps nothing.
  transform(3);
  transform(3);
  EXPECT_EQ(plans(), 5u);
}
