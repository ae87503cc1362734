/*
 * Tests the descriptor-based DFT interface of nyx_cpu: results, refused settings, plan reuse and
 * use from many threads. A descriptor is created, given its transform count and distance,
 * committed, used for in-place transforms and then freed; committed() does the steps up to the
 * commit. Results are held against a direct long double sum or against the input after a round
 * trip. Plans are cached across descriptors, so the tests that count or clear them act on state
 * shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "platform/cpu/nyx_cpu_dft.h"

using namespace nyx_cpu;

namespace {

// The fixed seed makes each batch repeatable. Braces evaluate left to right, so the real part is
// drawn first; constructor parentheses would leave that order open.
template <typename R>
std::vector<std::complex<R>> random_batch(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<R> u(-1, 1);
  std::vector<std::complex<R>> v(n);
  for (auto& z : v) z = {u(gen), u(gen)};
  return v;
}

// Unscaled DFT of every column (stride dist) in long double.
template <typename R>
std::vector<std::complex<R>> naive_dft(const std::vector<std::complex<R>>& x, long len, long count, long dist,
                                       int sign) {
  // Starting from a copy of x keeps the input values in the gaps between columns, so comparing
  // whole buffers also catches a write into a gap.
  std::vector<std::complex<R>> y(x);
  const long double pi = 3.14159265358979323846264338327950288L;
  for (long c = 0; c < count; ++c)
    for (long k = 0; k < len; ++k) {
      std::complex<long double> s = 0;
      for (long j = 0; j < len; ++j) {
        // Reducing j*k modulo len keeps the angle within one turn and so precise. For len=106 and
        // j=k=105, 11025 % 106 = 1, which gives 1/106 of a turn instead of more than 104 turns.
        const long double a = sign * 2 * pi * (long double)((j * k) % len) / len;
        s += std::complex<long double>(x[c * dist + j]) * std::polar(1.0L, a);
      }
      y[c * dist + k] = std::complex<R>(s);
    }
  return y;
}

// Largest absolute difference over the length of a; b must be at least as long.
template <typename R>
R max_err(const std::vector<std::complex<R>>& a, const std::vector<std::complex<R>>& b) {
  R m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Returns a descriptor ready to compute, which the caller must free. The checks are EXPECT because
// ASSERT can't be used in a function that returns a value.
template <typename R>
dft_handle committed(long len, long count, long dist) {
  dft_handle h = nullptr;
  EXPECT_EQ(dft_create_descriptor(&h, sizeof(R) == 4 ? DFT_SINGLE : DFT_DOUBLE, len), DFT_NO_ERROR);
  EXPECT_EQ(dft_set_value(h, DFT_NUMBER_OF_TRANSFORMS, count), DFT_NO_ERROR);
  EXPECT_EQ(dft_set_value(h, DFT_INPUT_DISTANCE, dist), DFT_NO_ERROR);
  EXPECT_EQ(dft_commit_descriptor(h), DFT_NO_ERROR);
  return h;
}

template <typename R>
class CpuDft : public ::testing::Test {};
typedef ::testing::Types<float, double> precisions;
TYPED_TEST_SUITE(CpuDft, precisions);

}  // namespace

// Forward and backward against the definition, for awkward lengths, a
// distance larger than the length (gaps untouched) and a buffer that is not
// SIMD-aligned (served by a plan of its own alignment).
TYPED_TEST(CpuDft, MatchesDefinitionBothDirections) {
  typedef TypeParam R;
  const R tol = sizeof(R) == 4 ? 2e-5f : 1e-12;
  struct shape {
    long len, count, dist;
    size_t offset;
  };
  for (shape s : {shape{106, 3, 106, 0}, shape{2 * 53, 2, 110, 1}, shape{7, 1, 0, 0}, shape{104, 5, 104, 1}}) {
    SCOPED_TRACE(testing::Message() << "len " << s.len << " dist " << s.dist << " off " << s.offset);
    // A single transform has no second column, so its descriptor gets distance 0 while the
    // reference uses the length.
    const long dist = s.count > 1 ? s.dist : s.len;
    // The last column needs no gap after it: len 106, count 2 and dist 110 give 110 + 106 = 216
    // elements, of which 106 to 109 are the gap.
    const size_t n = (size_t)((s.count - 1) * dist + s.len);
    auto x = random_batch<R>(n, 7);
    dft_handle h = committed<R>(s.len, s.count, s.dist);
    for (int sign : {-1, +1}) {
      // Filled afresh for each direction because the transform works in place. The extra element
      // leaves room for an offset of 1.
      std::vector<std::complex<R>> buf(n + 1);
      std::copy(x.begin(), x.end(), buf.begin() + s.offset);
      std::complex<R>* p = buf.data() + s.offset;
      ASSERT_EQ(sign < 0 ? dft_compute_forward(h, p) : dft_compute_backward(h, p), DFT_NO_ERROR);
      std::vector<std::complex<R>> got(p, p + n);
      EXPECT_LT(max_err(got, naive_dft(x, s.len, s.count, dist, sign)), tol * s.len);
    }
    EXPECT_EQ(dft_free_descriptor(&h), DFT_NO_ERROR);
    EXPECT_EQ(h, nullptr);
  }
}

// This plain TEST can share the name CpuDft with the typed suite because GoogleTest registers
// typed suites with an index, as CpuDft/0 and so on.
TEST(CpuDft, RefusesBadConfiguration) {
  // A non-null start value shows that the failed create itself sets the handle to null.
  dft_handle h = reinterpret_cast<dft_handle>(1);
  EXPECT_EQ(dft_create_descriptor(&h, DFT_SINGLE, 0), DFT_INCONSISTENT_CONFIGURATION);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(dft_create_descriptor(&h, DFT_DOUBLE, -4), DFT_INCONSISTENT_CONFIGURATION);
  EXPECT_STRNE(dft_error_message(DFT_INCONSISTENT_CONFIGURATION), "");

  ASSERT_EQ(dft_create_descriptor(&h, DFT_DOUBLE, 8), DFT_NO_ERROR);
  std::vector<double> buf(64);
  EXPECT_EQ(dft_compute_forward(h, buf.data()), DFT_NOT_COMMITTED);
  EXPECT_EQ(dft_set_value(h, DFT_NUMBER_OF_TRANSFORMS, 0), DFT_INVALID_CONFIGURATION);
  EXPECT_EQ(dft_set_value(h, DFT_INPUT_DISTANCE, -1), DFT_INVALID_CONFIGURATION);
  // Overlapping in-place transforms.
  EXPECT_EQ(dft_set_value(h, DFT_NUMBER_OF_TRANSFORMS, 2), DFT_NO_ERROR);
  // With length 8 and distance 4 the columns would cover elements 0 to 7 and 4 to 11. Each value
  // is acceptable alone, so the clash is reported at commit; distance 8 is the smallest that fits.
  EXPECT_EQ(dft_set_value(h, DFT_INPUT_DISTANCE, 4), DFT_NO_ERROR);
  EXPECT_EQ(dft_commit_descriptor(h), DFT_INCONSISTENT_CONFIGURATION);
  EXPECT_EQ(dft_set_value(h, DFT_INPUT_DISTANCE, 8), DFT_NO_ERROR);
  EXPECT_EQ(dft_commit_descriptor(h), DFT_NO_ERROR);
  EXPECT_EQ(dft_compute_forward(h, buf.data()), DFT_NO_ERROR);
  // Changing a value uncommits.
  EXPECT_EQ(dft_set_value(h, DFT_NUMBER_OF_TRANSFORMS, 1), DFT_NO_ERROR);
  EXPECT_EQ(dft_compute_backward(h, buf.data()), DFT_NOT_COMMITTED);
  EXPECT_EQ(dft_free_descriptor(&h), DFT_NO_ERROR);
  // The first free has set h to null, so this one is refused as a bad descriptor.
  EXPECT_EQ(dft_free_descriptor(&h), DFT_BAD_DESCRIPTOR);
  EXPECT_EQ(dft_commit_descriptor(nullptr), DFT_BAD_DESCRIPTOR);
}

TEST(CpuDft, ReusesPlansOfTheSameShape) {
  dft_handle h = committed<float>(98, 4, 98);
  dft_free_descriptor(&h);
  // Read after the first descriptor is freed, so an unchanged count means that the plan outlived
  // its descriptor.
  const unsigned long before = dft_plans_created();
  h = committed<float>(98, 4, 98);
  EXPECT_EQ(dft_plans_created(), before);
  dft_free_descriptor(&h);
}

// Descriptors of several shapes planned, executed and freed from many threads
// at once (the planner is shared; run under TSan too).
TEST(CpuDft, ConcurrentDescriptors) {
  // Dropping plans left by earlier tests makes the threads plan these shapes themselves.
  dft_clear_plan_cache();
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the joins come before the
  // reads. The start value 1.0 fails the final check if a thread stores no result.
  std::vector<double> errs(8, 1.0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &errs] {
      // Lengths are 10, 12, 14 and 16, each used by two threads (t and t + 4), so equal shapes are
      // also requested at the same time.
      const long len = 10 + 2 * (t % 4), count = 3;
      double worst = 0;
      for (int rep = 0; rep < 20; ++rep) {
        auto x = random_batch<double>((size_t)(len * count), (unsigned)(t * 100 + rep));
        auto y = x;
        dft_handle h = committed<double>(len, count, len);
        dft_compute_forward(h, y.data());
        dft_compute_backward(h, y.data());
        dft_free_descriptor(&h);
        // Neither direction scales, so forward then backward returns len times the input.
        for (auto& z : y) z /= (double)len;
        worst = std::max(worst, max_err(x, y));
        // Clearing halfway through hits other threads while they may hold committed descriptors,
        // which must keep working.
        if (rep == 10) dft_clear_plan_cache();
      }
      errs[t] = worst;
    });
  for (auto& th : threads) th.join();
  for (double e : errs) EXPECT_LT(e, 1e-13);
}
