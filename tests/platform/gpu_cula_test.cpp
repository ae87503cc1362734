/*
 * Tests the CULA calls: their life cycle, their status and info results, and the numbers they
 * compute for factorisation, inverse, solve, singular values and transposes. The gpu_cula fixture
 * selects and initialises device 0 before a test and shuts CULA down before the devices are
 * released; the life-cycle test makes those calls itself and so uses plain gpu_sim. After a failed
 * call culaGetErrorInfo gives the detail: minus the argument's position for an argument error, the
 * pivot position for a singular matrix, and 0 when CULA was not initialised or ran out of memory.
 */
#include <cmath>
#include <complex>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "gpu_sim_fixture.h"

using nyx_sim::call;
using nyx_test::gpu_sim;
using nyx_test::sim_device;

namespace {

using cd = std::complex<double>;

class gpu_cula : public gpu_sim {
 protected:
  void SetUp() override {
    gpu_sim::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it has to be tested here
    // before CULA is called.
    if (IsSkipped()) return;
    ASSERT_EQ(culaSelectDevice(0), culaNoError);
    ASSERT_EQ(culaInitialize(), culaNoError);
  }
  // gtest runs TearDown even after a skipped or failed SetUp, so culaShutdown can be reached
  // without a successful culaInitialize.
  void TearDown() override {
    culaShutdown();
    gpu_sim::TearDown();
  }

  template <typename T>
  T* upload(const std::vector<T>& h) {
    T* d = device_alloc<T>(h.size());
    EXPECT_EQ(cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return d;
  }
  template <typename T>
  std::vector<T> download(const T* d, size_t n) {
    std::vector<T> h(n);
    EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
};

// A well-conditioned 3 x 3 complex matrix, column-major.
std::vector<double2> test_matrix() {
  // Read in threes, as columns: the first row is 4 + i, 2, i. In each column the diagonal entry
  // outweighs the other two together, so the matrix is invertible.
  return {{4, 1}, {1, 0}, {0, -1}, {2, 0}, {5, -1}, {1, 1}, {0, 1}, {1, 2}, {6, 0}};
}

// Column-major access: with ld = 3, element (1, 2) of the matrix above is a[2 * 3 + 1] = a[7],
// which is 1 + 2i.
cd at(const std::vector<double2>& a, int ld, int i, int j) {
  return {a[size_t(j * ld + i)].x, a[size_t(j * ld + i)].y};
}

}  // namespace

TEST_F(gpu_sim, CulaLifeCycle) {
  NYX_SIM_ONLY("faked device properties");
  // Both blocks are taken while device 0 is current; the argument error further down depends on
  // that.
  double2* a = device_alloc<double2>(4);
  int* piv = device_alloc<int>(2);
  EXPECT_EQ(culaDeviceZgetrf(2, 2, a, 2, piv), culaNotInitialized);
  EXPECT_EQ(culaGetErrorInfo(), 0);

  // The fixture sets up two devices, so 2 is the first index out of range.
  EXPECT_EQ(culaSelectDevice(2), culaArgumentError);
  ASSERT_EQ(culaSelectDevice(1), culaNoError);
  int dev = -1;
  cudaGetDevice(&dev);
  EXPECT_EQ(dev, 1);  // the thread is bound to device 1
  ASSERT_EQ(culaInitialize(), culaNoError);
  EXPECT_EQ(culaSelectDevice(0), culaRuntimeError);  // shut down first
  // Device 0 memory on a thread bound to device 1: the matrix (argument 3) is refused.
  EXPECT_EQ(culaDeviceZgetrf(2, 2, a, 2, piv), culaArgumentError);
  EXPECT_EQ(culaGetErrorInfo(), -3);

  // A reset of the device makes the set-up stale until it is made again.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // These blocks are on the bound device and were made after the reset, so the refusal below comes
  // from the stale set-up and not from an operand.
  double2* b = device_alloc<double2>(4);
  int* pb = device_alloc<int>(2);
  // The zeros are needed later, when the first element serves as a matrix whose only pivot is
  // zero.
  cudaMemset(b, 0, 4 * sizeof(double2));
  EXPECT_EQ(culaDeviceZgetrf(2, 2, b, 2, pb), culaRuntimeError);
  culaFreeBuffers();
  // Shutting down drops the stale set-up: the status changes from culaRuntimeError to
  // culaNotInitialized, and select and initialise work again.
  culaShutdown();
  EXPECT_EQ(culaDeviceZgetrf(2, 2, b, 2, pb), culaNotInitialized);
  ASSERT_EQ(culaSelectDevice(1), culaNoError);
  ASSERT_EQ(culaInitialize(), culaNoError);
  EXPECT_EQ(culaDeviceZgetrf(1, 1, b, 1, pb), culaDataError);  // a zero 1 x 1 matrix
  EXPECT_EQ(culaGetErrorInfo(), 1);
  culaShutdown();

  std::thread([] { EXPECT_EQ(culaInitialize(), culaNoError); }).join();  // on the thread's device 0

  // One device of compute capability 1.2, which is too low for culaInitialize.
  nyx_sim::configure({sim_device(1 << 20, 1, 2)});
  EXPECT_EQ(culaInitialize(), culaInsufficientComputeCapability);
  nyx_sim::configure(std::vector<nyx_sim::device_config>{});
  EXPECT_EQ(culaSelectDevice(0), culaNoHardware);
  EXPECT_EQ(culaInitialize(), culaNoHardware);
}

TEST_F(gpu_cula, SingularMatrixIsADataErrorWithThePivotPosition) {
  // The rows are equal, so elimination leaves 1 - 1 * 1 = 0 as the second pivot. Info counts from
  // 1 and is therefore 2.
  const std::vector<double2> ones(4, double2{1, 0});
  double2* a = upload(ones);
  int* piv = device_alloc<int>(2);
  EXPECT_EQ(culaDeviceZgetrf(2, 2, a, 2, piv), culaDataError);
  EXPECT_EQ(culaGetErrorInfo(), 2);
  const std::vector<float2> onesf(4, float2{1, 0});
  float2* af = upload(onesf);
  EXPECT_EQ(culaDeviceCgetrf(2, 2, af, 2, piv), culaDataError);
  EXPECT_EQ(culaGetErrorInfo(), 2);
  // getrf overwrote the earlier copy with its factors, so gesv gets a new upload.
  a = upload(ones);
  double2* b = upload(ones);
  EXPECT_EQ(culaDeviceZgesv(2, 2, a, 2, piv, b, 2), culaDataError);
  EXPECT_EQ(culaGetErrorInfo(), 2);
}

TEST_F(gpu_cula, ArgumentErrorsGiveMinusThePosition) {
  double2* a = device_alloc<double2>(16);
  double2* b = device_alloc<double2>(16);
  double* s = device_alloc<double>(4);
  int* piv = device_alloc<int>(4);
  int host_piv[4];
  // Only the simulator knows where an allocation ends: a real device checks
  // that an operand is in its memory, not that it fits.
  const bool extent = true;
  // Each row holds a call, the info it must give and whether it needs the end of an allocation to
  // be known. Positions count from 1: the pivots are the fifth argument of getrf, so host_piv
  // gives -5. In the last gesvd row a 4 x 4 U needs 16 elements, but b + 1 leaves only 15, which
  // gives -8.
  const std::tuple<std::function<culaStatus()>, int, bool> cases[] = {
      {[&] { return culaDeviceZgetrf(-1, 2, a, 2, piv); }, -1, false},
      {[&] { return culaDeviceZgetrf(4, 2, a, 3, piv); }, -4, false},
      {[&] { return culaDeviceZgetrf(2, 2, a, 2, host_piv); }, -5, false},
      {[&] { return culaDeviceZgetrf(4, 5, a, 4, piv); }, -3, extent},  // 20 elements do not fit in 16
      {[&] { return culaDeviceZgetri(2, a, 1, piv); }, -3, false},
      {[&] { return culaDeviceZgesv(2, -1, a, 2, piv, b, 2); }, -2, false},
      {[&] { return culaDeviceZgesv(2, 1, a, 2, piv, b, 1); }, -7, false},
      {[&] { return culaDeviceZgesvd('X', 'A', 2, 2, a, 2, s, b, 2, b, 2); }, -1, false},
      {[&] { return culaDeviceZgesvd('O', 'O', 2, 2, a, 2, s, b, 2, b, 2); }, -2, false},
      {[&] { return culaDeviceZgesvd('S', 'A', 4, 4, a, 4, s, b, 3, b, 4); }, -9, false},
      {[&] { return culaDeviceZgesvd('S', 'A', 4, 4, a, 4, s, b, 4, b, 2); }, -11, false},
      {[&] { return culaDeviceZgesvd('S', 'N', 4, 4, a, 4, s, b + 1, 4, nullptr, 1); }, -8, extent},
      {[&] { return culaDeviceZgeTranspose(2, 3, a, 1, b, 3); }, -4, false},
      {[&] { return culaDeviceZgeTranspose(2, 3, a, 2, b, 2); }, -6, false},
      {[&] { return culaDeviceZgeTransposeConjugate(2, 3, a, 2, a + 1, 3); }, -5, false},  // overlapping
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [run, info, needs_extent] = cases[i];
    if (needs_extent && !nyx_test::simulated_gpus) continue;
    // The call has to come before culaGetErrorInfo, whose value belongs to the call just made.
    EXPECT_EQ(run(), culaArgumentError) << i;
    EXPECT_EQ(culaGetErrorInfo(), info) << i;
  }
}

TEST_F(gpu_cula, InverseSolveSvdAndTransposeNumbers) {
  // A stays on the host as the reference. The routines overwrite their device copy, which is why
  // it is uploaded again before gesv and gesvd.
  const auto A = test_matrix();
  const int n = 3;
  // getrf + getri: A * inv(A) = I.
  double2* a = upload(A);
  int* piv = device_alloc<int>(3);
  ASSERT_EQ(culaDeviceZgetrf(n, n, a, n, piv), culaNoError);
  // getri works from the factors and pivots that getrf left in a and piv, and writes the inverse
  // over the factors.
  ASSERT_EQ(culaDeviceZgetri(n, a, n, piv), culaNoError);
  auto inv = download(a, 9);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      cd s = 0;
      for (int k = 0; k < n; ++k) s += at(A, n, i, k) * at(inv, n, k, j);
      EXPECT_LT(std::abs(s - cd(i == j ? 1 : 0)), 1e-12) << i << "," << j;
    }
  // gesv: A X = B.
  a = upload(A);
  const std::vector<double2> B = {{1, 0}, {0, 1}, {2, -1}, {0, 0}, {1, 1}, {3, 0}};
  double2* b = upload(B);
  ASSERT_EQ(culaDeviceZgesv(n, 2, a, n, piv, b, n), culaNoError);
  // gesv puts the solution in the place of the right-hand sides, so X is read from b: two columns
  // of three.
  auto X = download(b, 6);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 2; ++j) {
      cd s = 0;
      for (int k = 0; k < n; ++k) s += at(A, n, i, k) * at(X, n, k, j);
      EXPECT_LT(std::abs(s - at(B, n, i, j)), 1e-12);
    }
  // gesvd ('S', 'A'): U diag(s) VT rebuilds A; s sorted descending.
  a = upload(A);
  double* s = device_alloc<double>(3);
  // For a square matrix both 'S' and 'A' give full 3 x 3 factors, so 9 elements are enough for
  // either.
  double2* u = device_alloc<double2>(9);
  double2* vt = device_alloc<double2>(9);
  ASSERT_EQ(culaDeviceZgesvd('S', 'A', n, n, a, n, s, u, n, vt, n), culaNoError);
  auto hs = download(s, 3);
  auto hu = download(u, 9), hvt = download(vt, 9);
  EXPECT_GE(hs[0], hs[1]);
  EXPECT_GE(hs[1], hs[2]);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      cd r = 0;
      // vt already holds the conjugate transpose, so the product takes it without a further conj.
      for (int k = 0; k < n; ++k) r += at(hu, n, i, k) * hs[size_t(k)] * at(hvt, n, k, j);
      EXPECT_LT(std::abs(r - at(A, n, i, j)), 1e-12);
    }
  // Transposes of a 17 x 3 matrix into 3 x 17.
  std::vector<float2> T(51);
  // Each element has its own value, so a misplaced one shows. Small integers are exact in float,
  // so the comparisons can be exact too.
  for (size_t i = 0; i < T.size(); ++i) T[i] = float2{float(i), float(100 + i)};
  float2* t = upload(T);
  float2* tt = device_alloc<float2>(51);
  for (bool conj : {false, true}) {
    ASSERT_EQ(conj ? culaDeviceCgeTransposeConjugate(17, 3, t, 17, tt, 3) : culaDeviceCgeTranspose(17, 3, t, 17, tt, 3),
              culaNoError);
    auto out = download(tt, 51);
    for (int x = 0; x < 17; ++x)
      for (int y = 0; y < 3; ++y) {
        // Element (x, y) of the source moves from y * 17 + x to x * 3 + y. For x = 2, y = 1 that
        // is T[19] = (19, 119) going to out[7].
        EXPECT_EQ(out[size_t(x * 3 + y)].x, T[size_t(y * 17 + x)].x);
        EXPECT_EQ(out[size_t(x * 3 + y)].y, conj ? -T[size_t(y * 17 + x)].y : T[size_t(y * 17 + x)].y);
      }
  }
}

TEST_F(gpu_cula, InjectedFaultsAndProcessWideInfo) {
  NYX_SIM_ONLY("fault injection");
  double2* a = upload(test_matrix());
  int* piv = device_alloc<int>(3);
  // cula_any matches whichever CULA routine is called next, here getri.
  nyx_sim::inject_fault(call::cula_any, culaInsufficientMemory);
  EXPECT_EQ(culaDeviceZgetri(3, a, 3, piv), culaInsufficientMemory);
  EXPECT_EQ(culaGetErrorInfo(), 0);
  // The numbers after the status are the first call to fail, how many fail, and the info to
  // report.
  nyx_sim::inject_fault(call::cula_gesvd, culaDataError, 1, 1, 2);
  nyx_sim::inject_fault(call::cula_any, culaRuntimeError, 2);
  double* s = device_alloc<double>(3);
  EXPECT_EQ(culaDeviceZgesvd('N', 'N', 3, 3, a, 3, s, nullptr, 1, nullptr, 1), culaDataError);  // specific first
  EXPECT_EQ(culaGetErrorInfo(), 2);
  EXPECT_EQ(culaDeviceZgetrf(3, 3, a, 3, piv), culaRuntimeError);  // second CULA routine call
  EXPECT_EQ(culaDeviceZgetrf(3, 3, a, 3, piv), culaNoError);
  // The four are getri, gesvd and two getrf. Calls that failed through an injection count, while
  // select and initialise do not.
  EXPECT_EQ(nyx_sim::call_count(call::cula_any), 4u);

  nyx_sim::inject_fault(call::cula_select_device, culaNoHardware);
  nyx_sim::inject_fault(call::cula_initialize, culaInsufficientRuntime);
  std::thread([] {
    EXPECT_EQ(culaSelectDevice(0), culaNoHardware);
    EXPECT_EQ(culaInitialize(), culaInsufficientRuntime);
    // Info is kept for the whole process: another thread's failure shows here.
    EXPECT_EQ(culaDeviceZgetrf(2, 2, nullptr, 2, nullptr), culaNotInitialized);
  }).join();
  EXPECT_EQ(culaGetErrorInfo(), 0);
  nyx_sim::inject_fault(call::cula_transpose, culaArgumentError, 1, 1, -6);
  std::thread([] {
    culaInitialize();
    // The injected fault decides the result, so an empty transpose with null operands will do.
    culaDeviceZgeTranspose(0, 0, nullptr, 1, nullptr, 1);
    culaShutdown();
  }).join();
  // No call on this thread gives -6, so the value must have come from the thread that has ended.
  EXPECT_EQ(culaGetErrorInfo(), -6);

  EXPECT_STREQ(culaGetStatusString(culaNoError), "No error");
  EXPECT_STRNE(culaGetStatusString(culaDataError), culaGetStatusString(culaArgumentError));
  EXPECT_STREQ(culaGetStatusString(culaStatus(99)), "Unrecognized status");
}
