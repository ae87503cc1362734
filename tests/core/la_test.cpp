/*
 * Runs nyxCalcMI and nyxCalcSV on the host and on device 0, in both precisions, and checks
 * numbers, log lines and device allocations. A test uploads its input with put(), calls the
 * routine with the place number and reads the result back with get(); the vector on the test side
 * stays unchanged and serves as the reference. Inversion works in place, while the solve fills C
 * so that A C = f B^H, with f = 1+1i at place 0 and 1 at place 1. The log is one shared object, so
 * it is cleared between calls whose lines must be told apart.
 */
#include "core/cm_array.h"
#include "core/nyx_utils_la.h"
#include "core/nyx_utils_la_cuda.h"
#include "tests/core/linalg_places.h"

using namespace linalg_test;

namespace {

template <typename Cfg>
class CalcLA : public places<Cfg> {
 protected:
  // Routine name in the messages that differ by precision.
  static const char* z_or(const char* z, const char* c) { return sizeof(typename Cfg::T) == sizeof(double2) ? z : c; }
  // Compares the live allocations on device 0 with the blocks made by put(), which stay live until
  // TearDown. A work buffer still held after a routine returns makes the first number larger. The
  // count comes from the simulator, so nothing is checked at place 0 or on real hardware.
  void expect_no_device_leak() {
    if (this->place != 0 && nyx_test::simulated_gpus) {
      EXPECT_EQ(nyx_sim::live_allocations(0), this->device_blocks.size());
    }
  }
};
TYPED_TEST_SUITE(CalcLA, all_cfgs);

// The shift added to the diagonal is n itself, so it grows along with the number of other entries
// in a row. This keeps the diagonal heavy at larger sizes too, and the fixed tolerances usable.
template <typename R>
cvec<R> well_conditioned(size_t n, unsigned seed) {
  auto a = random<R>(n * n, seed);
  for (size_t i = 0; i < n; ++i) a[i + i * n] += R(n);
  return a;
}

template <typename R>
cvec<R> identity(size_t n) {
  cvec<R> e(n * n);
  for (size_t i = 0; i < n; ++i) e[i + i * n] = 1;
  return e;
}

}  // namespace

TYPED_TEST(CalcLA, InverseSmallCases) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  T* a = this->put({{2, 0}});
  ASSERT_TRUE(nyxCalcMI<T>(a, 1, 1, this->place));
  EXPECT_EQ(this->get(a, 1)[0], std::complex<R>(0.5, 0));
  // A permutation is its own inverse; needs pivoting.
  cvec<R> p = {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
  // The leading entry is 0, so elimination without a row exchange would divide by zero. The values
  // are just 0 and 1, which is why the result is compared exactly.
  T* q = this->put(p);
  ASSERT_TRUE(nyxCalcMI<T>(q, 2, 2, this->place));
  EXPECT_EQ(this->get(q, 4), p);
  EXPECT_GT(this->logs().count_containing("calcmi_ipiv"), 0u);
  this->expect_no_device_leak();
}

TYPED_TEST(CalcLA, InverseRefusals) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  EXPECT_FALSE(nyxCalcMI<T>(this->put(cvec<R>(6)), 2, 3, this->place));
  EXPECT_TRUE(this->logs().contains("nyxCalcMI error: must be a square matrix! (2 x 3)"));
  EXPECT_EQ(this->logs().count_containing("calcmi_ipiv"), 0u);  // nothing allocated

  nyx_test::log_capture::instance().clear();
  // A 2 x 2 matrix of ones is singular: subtracting row 1 from row 2 leaves 1 - 1 = 0 as the
  // second pivot, hence info = 2 in the messages of both places.
  EXPECT_FALSE(nyxCalcMI<T>(this->put(cvec<R>(4, {1, 0})), 2, 2, this->place));
  if (this->place == 0) {
    // The host message says cgetrf in double precision as well, so z_or is not used here.
    EXPECT_TRUE(this->logs().contains("nyxCalcMI internal error: cgetrf returned info = 2"));
  } else {
    EXPECT_TRUE(this->logs().contains("nyxCalcMI error: nyx_gpuDeviceGetrf returned error code 2"));
    auto w = this->logs().of_category("nyx_gpuDeviceGetrf()");
    ASSERT_EQ(w.size(), 1u);
    // The wrapper logs the CULA status, while its return value, seen in the caller's line above,
    // is the info 2. The whole message is compared, with culaDeviceGetrf as the single-precision
    // name.
    std::string expect = std::string("nyx_gpuDeviceGetrf error: ") + this->z_or("culaDeviceZgetrf", "culaDeviceGetrf") +
                         " failed: (" + std::to_string(int(culaDataError)) +
                         ") = " + culaGetStatusString(culaDataError);
    EXPECT_EQ(w[0].message, expect);
  }
  this->expect_no_device_leak();
}

// A * inv(A) = I at awkward sizes; both places give the same inverse.
TYPED_TEST(CalcLA, InverseIdentity) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  for (size_t n : {2, 16, 17, 31}) {
    auto a = well_conditioned<R>(n, unsigned(n));
    T* d = this->put(a);
    // The inverse overwrites d, so the product below needs the untouched host copy a.
    ASSERT_TRUE(nyxCalcMI<T>(d, int(n), int(n), this->place));
    auto inv = this->get(d, n * n);
    auto prod = product<R>('N', a, n, 'N', inv, n, n, n, n);
    // Each entry of the product sums n terms, so the allowed error grows with n: for n = 31 in
    // double precision it is 31 * 1e-11.
    EXPECT_LT(max_abs_diff(prod, identity<R>(n)), tol<R>() * R(n)) << n;
  }
  this->expect_no_device_leak();
}

TYPED_TEST(CalcLA, SolveIdentityShowsPlaceFactor) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  T* a = this->put(identity<R>(2));
  T* b = this->put({{1, 2}, {3, 0}});  // 1 x 2
  T* c = this->put(cvec<R>(2));
  ASSERT_TRUE(nyxCalcSV<T>(a, 2, 2, b, 1, 2, c, 2, 1, this->place));
  cvec<R> want = this->place == 0 ? cvec<R>{{3, -1}, {3, 3}} : cvec<R>{{1, -2}, {3, 0}};
  EXPECT_EQ(this->get(c, 2), want);
  this->expect_no_device_leak();
}

// A C = (1+1i) B^H on the CPU, A C = B^H on a GPU, random 17 x 17 with
// 16 right-hand sides.
TYPED_TEST(CalcLA, SolveRandom) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  const size_t n = 17, nrhs = 16;
  auto a = well_conditioned<R>(n, 3);
  auto b = random<R>(nrhs * n, 4);
  T* c = this->put(cvec<R>(n * nrhs));
  ASSERT_TRUE(
      nyxCalcSV<T>(this->put(a), int(n), int(n), this->put(b), int(nrhs), int(n), c, int(n), int(nrhs), this->place));
  // Checks the residual rather than C itself: A times the solution must give back the right-hand
  // side, so no second solver is needed as a reference.
  auto ac = product<R>('N', a, n, 'N', this->get(c, n * nrhs), n, n, nrhs, n);
  std::complex<R> f = this->place == 0 ? std::complex<R>(1, 1) : std::complex<R>(1, 0);
  cvec<R> rhs(n * nrhs);
  // Entry (i, j) of B^H is the conjugate of B(j, i), and B has nrhs = 16 rows. For i = 2, j = 1
  // that is b[1 + 2 * 16] = b[33], stored at rhs[2 + 17] = rhs[19].
  for (size_t j = 0; j < nrhs; ++j)
    for (size_t i = 0; i < n; ++i) rhs[i + j * n] = f * std::conj(b[j + i * nrhs]);
  EXPECT_LT(max_abs_diff(ac, rhs), tol<R>() * R(n));
  EXPECT_GT(this->logs().count_containing("calcsv_ipiv"), 0u);
  this->expect_no_device_leak();
}

TYPED_TEST(CalcLA, SolveRefusals) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  struct bad {
    int AM, AN, BM, BN, CM, CN;
    const char* line;
  };
  // The rules are: A square, C shaped like B^H, and A as wide as C is high. The second and third
  // cases break one rule each. In the third, B is 2 x 3, so B^H is 3 x 2 and fits C, but A has 2
  // columns against 3 rows of C.
  const bad cases[] = {
      {2, 3, 2, 2, 2, 2, "nyxCalcSV error: A (2 x 3) is not a square matrix!"},
      {2, 2, 3, 2, 2, 2, "nyxCalcSV error: transposed dimensions of B(3 x 2) do not match C(2 x 2)!"},
      {2, 2, 2, 3, 3, 2, "nyxCalcSV error: interior dimensions of A(2), C(3) do not match!"},
  };
  for (const bad& k : cases) {
    // Without this, a line from an earlier case would still be in the log and could be mistaken
    // for this one's.
    nyx_test::log_capture::instance().clear();
    EXPECT_FALSE(nyxCalcSV<T>(this->put(cvec<R>(9)), k.AM, k.AN, this->put(cvec<R>(9)), k.BM, k.BN,
                              this->put(cvec<R>(9)), k.CM, k.CN, this->place));
    EXPECT_TRUE(this->logs().contains(k.line)) << this->logs().dump();
  }
}

namespace {
// Runs at place 1 alone, for bodies that call the device wrappers directly or compare the device
// with the host. It keeps z_or and the leak check of CalcLA.
template <typename Cfg>
class CalcLAGpu : public CalcLA<Cfg> {};
TYPED_TEST_SUITE(CalcLAGpu, gpu_cfgs);
}  // namespace

// Host and device on the same inputs: equal inverses, and host solve =
// (1+1i) x device solve.
TYPED_TEST(CalcLAGpu, HostAndDeviceAgree) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  const size_t n = 17, nrhs = 5;
  auto a = well_conditioned<R>(n, 31);
  T* ha = this->put_host(a);
  T* da = this->put(a);
  ASSERT_TRUE(nyxCalcMI<T>(ha, int(n), int(n), 0));
  ASSERT_TRUE(nyxCalcMI<T>(da, int(n), int(n), 1));
  EXPECT_LT(max_abs_diff(this->get_host(ha, n * n), this->get(da, n * n)), tol<R>());

  auto b = random<R>(nrhs * n, 32);
  T* hc = this->put_host(cvec<R>(n * nrhs));
  T* dc = this->put(cvec<R>(n * nrhs));
  // The inversions overwrote ha and da, so the solves get fresh copies of a.
  ASSERT_TRUE(
      nyxCalcSV<T>(this->put_host(a), int(n), int(n), this->put_host(b), int(nrhs), int(n), hc, int(n), int(nrhs), 0));
  ASSERT_TRUE(nyxCalcSV<T>(this->put(a), int(n), int(n), this->put(b), int(nrhs), int(n), dc, int(n), int(nrhs), 1));
  auto dev = this->get(dc, n * nrhs);
  // Brings the device solution, which lacks the factor 1+1i, to the scale of the host's.
  for (auto& v : dev) v *= std::complex<R>(1, 1);
  EXPECT_LT(max_abs_diff(this->get_host(hc, n * nrhs), dev), tol<R>());
}

// A CULA call failing with culaInsufficientMemory and info 0: the wrapper
// logs and answers the status, the caller fails.
TYPED_TEST(CalcLAGpu, CulaFailuresFoldStatusAndInfo) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  NYX_SIM_ONLY("fault injection");
  // With info 0 the status itself is the result, so the same 5 shows up in the wrapper's line and
  // in the caller's.
  const std::string mem = std::string("(5) = ") + culaGetStatusString(culaInsufficientMemory);
  struct c {
    nyx_sim::call kind;
    bool solve;
    const char* wrapper_category;
    std::string wrapper_line;
    const char* caller_line;
  };
  const c cases[] = {
      {nyx_sim::call::cula_getrf, false, "nyx_gpuDeviceGetrf()",
       std::string("nyx_gpuDeviceGetrf error: ") + this->z_or("culaDeviceZgetrf", "culaDeviceGetrf") +
           " failed: " + mem,
       "nyxCalcMI error: nyx_gpuDeviceGetrf returned error code 5"},
      {nyx_sim::call::cula_getri, false, "nyx_gpuDeviceGetri()",
       std::string("nyx_gpuDeviceGetri error: ") + this->z_or("culaDeviceZgetri", "culaDeviceCgetri") +
           " failed: " + mem,
       "nyxCalcMI error: nyx_gpuDeviceGetri returned error code 5"},
      {nyx_sim::call::cula_gesv, true, "nyx_gpuDeviceGesv()",
       std::string("nyx_gpuDeviceGesv error: ") + this->z_or("culaDeviceZgesv", "culaDeviceCgesv") + " failed: " + mem,
       "nyxCalcSV error: nyx_gpuDeviceGesv returned error code 5"},
      {nyx_sim::call::cula_transpose, true, "nyx_cudaTranspose()",
       std::string("nyx_cudaTranspose error: ") + this->z_or("culaDeviceZgeTranspose", "culaDeviceCgeTranspose") +
           " failed: " + mem,
       "nyxCalcSV: nyx_cudaTranspose returned error"},
  };
  for (const c& k : cases) {
    nyx_test::log_capture::instance().clear();
    // The fault is bound to one kind of call, so the uploads that follow do not use it up. For
    // cula_getri the factorization before it still succeeds, and the failure comes from the second
    // step of the inversion.
    nyx_sim::inject_fault(k.kind, culaInsufficientMemory, 1, 1, 0);
    T* a = this->put(identity<R>(2));
    bool ok = k.solve ? nyxCalcSV<T>(a, 2, 2, this->put(cvec<R>(2)), 1, 2, this->put(cvec<R>(2)), 2, 1, this->place)
                      : nyxCalcMI<T>(a, 2, 2, this->place);
    EXPECT_FALSE(ok);
    auto w = this->logs().of_category(k.wrapper_category);
    // Exactly one line from the wrapper: the failure must not be logged twice, nor the call
    // repeated. The clear at the top of the loop keeps this count per case.
    ASSERT_EQ(w.size(), 1u) << this->logs().dump();
    EXPECT_EQ(w[0].message, k.wrapper_line);
    EXPECT_TRUE(this->logs().contains(k.caller_line)) << this->logs().dump();
  }
  // A data error with info: the info is the result.
  nyx_sim::inject_fault(nyx_sim::call::cula_gesv, culaDataError, 1, 1, 3);
  // The last argument of the fault is now 3, and the wrapper must return it in place of the
  // status. The pivot array is a put() buffer seen as int; one element of T is large enough for
  // the single pivot of a 1 x 1 system.
  EXPECT_EQ(nyx_gpuDeviceGesv(1, 1, this->put({{1, 0}}), 1, reinterpret_cast<int*>(this->put({{0, 0}})),
                              this->put({{1, 0}}), 1),
            3);
  // Coming after the injected failures, this shows that the error paths release their work buffers
  // too.
  this->expect_no_device_leak();
}

// The core's own transposition kernel: 17 x 3 (2 x 1 blocks), plain and
// conjugated; and a 1 x 1 on a grid of at least one block.
TYPED_TEST(CalcLAGpu, TransposeKernel) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  struct shape {
    size_t rows, cols;
  };
  for (auto s : {shape{17, 3}, shape{1, 1}, shape{3, 33}})
    for (bool conj : {false, true}) {
      auto in = random<R>(s.rows * s.cols, 5);
      T* out = this->put(cvec<R>(s.rows * s.cols));
      ASSERT_EQ(nyx_complex_transpose_cuda<T>(this->put(in), s.rows, s.cols, out, conj), cudaSuccess);
      // CUDA kernel launches are asynchronous, so cudaSuccess above does not yet mean that the
      // output is written. Wait for the device before reading it.
      cudaDeviceSynchronize();
      auto got = this->get(out, s.rows * s.cols);
      for (size_t x = 0; x < s.rows; ++x)
        for (size_t y = 0; y < s.cols; ++y) {
          // Both sides are stored by columns, the input with s.rows per column and the output with
          // s.cols. For 17 x 3, the entry x = 2, y = 1 moves from in[19] to got[7]. Values are
          // moved or conjugated, not computed, so equality is exact.
          auto v = in[y * s.rows + x];
          ASSERT_EQ(got[x * s.cols + y], conj ? std::conj(v) : v) << x << "," << y;
        }
    }
}

// The view forms take their shapes from dimensions 1 and 2.
TYPED_TEST(CalcLA, ViewForms) {
  using T = typename TestFixture::T;
  using R = typename TestFixture::R;
  // The expected line is the same as for the pointer form, which shows that the 2 and the 3 were
  // taken from the view.
  EXPECT_FALSE(nyxCalcMI<T>(CM_Array<T>(this->put(cvec<R>(6)), 2, 3, 1, 1), this->place));
  EXPECT_TRUE(this->logs().contains("nyxCalcMI error: must be a square matrix! (2 x 3)"));
  T* a = this->put({{4, 0}});
  ASSERT_TRUE(nyxCalcMI<T>(CM_Array<T>(a, 1, 1, 1, 1), this->place));
  EXPECT_EQ(this->get(a, 1)[0], std::complex<R>(0.25, 0));

  T* c = this->put(cvec<R>(2));
  ASSERT_TRUE(nyxCalcSV<T>(CM_Array<T>(this->put(identity<R>(2)), 2, 2, 1, 1),
                           CM_Array<T>(this->put({{1, 2}, {3, 0}}), 1, 2, 1, 1), CM_Array<T>(c, 2, 1, 1, 1),
                           this->place));
  cvec<R> want = this->place == 0 ? cvec<R>{{3, -1}, {3, 3}} : cvec<R>{{1, -2}, {3, 0}};
  EXPECT_EQ(this->get(c, 2), want);
}
