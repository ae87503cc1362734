/*
 * Runs cuBLAS and cuFFT calls on small device arrays and compares the results with values computed
 * on the host from the definitions. The numeric tests build host data with ramp, upload it, make
 * the library call, download the result and compare it through c, which turns x/y pairs into
 * std::complex. The gemm, exec and fft_type overloads let one typed test body cover double2 and
 * float2. Other tests drive refusals, injected faults and use from several threads; those that
 * rely on the simulator's own checks are marked NYX_SIM_ONLY.
 */
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "gpu_sim_fixture.h"

using nyx_sim::call;
using nyx_test::gpu_sim;

namespace {

// The scalar type comes from the x member, so double2 maps to std::complex<double> and float2 to
// std::complex<float>.
template <typename T>
using cplx = std::complex<decltype(T::x)>;

template <typename T>
cplx<T> c(const T& v) {
  return {v.x, v.y};
}

// Fills v[i] with (scale * sin(1 + i), cos(2i)), so the data is the same on each run without a
// random seed. Only the real part is scaled: ramp(n, 2.0) starts with (2 sin 1, 1).
template <typename T>
std::vector<T> ramp(size_t n, double scale) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = T{decltype(T::x)(scale * std::sin(1.0 + i)), decltype(T::x)(std::cos(2.0 * i))};
  return v;
}

// The caller owns the returned block. Failures are recorded with EXPECT and do not stop the
// function, since ASSERT cannot be used where a value is returned.
template <typename T>
T* upload(const std::vector<T>& h) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, h.size() * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return static_cast<T*>(p);
}

// n counts elements, not bytes. A copy from the device waits for work queued before it, so the
// result of the preceding library call is complete when it is read.
template <typename T>
std::vector<T> download(const T* d, size_t n) {
  std::vector<T> h(n);
  EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

// The pointer type selects the double or the single precision routine, so the typed test needs no
// branch on T.
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                    const double2* al, const double2* A, int lda, const double2* B, int ldb, const double2* be,
                    double2* C, int ldc) {
  return cublasZgemm_v2(h, ta, tb, m, n, k, al, A, lda, B, ldb, be, C, ldc);
}
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, const float2* al,
                    const float2* A, int lda, const float2* B, int ldb, const float2* be, float2* C, int ldc) {
  return cublasCgemm_v2(h, ta, tb, m, n, k, al, A, lda, B, ldb, be, C, ldc);
}
cufftResult exec(cufftHandle p, double2* i, double2* o, int dir) { return cufftExecZ2Z(p, i, o, dir); }
cufftResult exec(cufftHandle p, float2* i, float2* o, int dir) { return cufftExecC2C(p, i, o, dir); }
// Only the type of the pointer matters: the caller passes a null T*, and it is not dereferenced.
constexpr cufftType fft_type(double2*) { return CUFFT_Z2Z; }
constexpr cufftType fft_type(float2*) { return CUFFT_C2C; }

// Bodies of TYPED_TEST belong to a class template derived from this one, so inherited names such
// as device_alloc have to be reached through this->.
template <typename T>
class gpu_sim_typed : public gpu_sim {};
using precisions = ::testing::Types<double2, float2>;
TYPED_TEST_SUITE(gpu_sim_typed, precisions);

}  // namespace

// C = alpha op(A) op(B) + beta C for every pair of operations, 3 x 4 result.
TYPED_TEST(gpu_sim_typed, GemmMatchesTheDefinition) {
  using T = TypeParam;
  // sizeof(double2) is 16 and sizeof(float2) is 8, which is how the precisions are told apart
  // here.
  const double tol = sizeof(T) == 16 ? 1e-12 : 1e-5;
  cublasHandle_t h = nullptr;
  ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS);
  const int m = 3, n = 4, k = 5;
  const T alpha{1, 1}, beta{0.5, -2};
  for (cublasOperation_t ta : {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C})
    for (cublasOperation_t tb : {CUBLAS_OP_N, CUBLAS_OP_T, CUBLAS_OP_C}) {
      // A is stored as m x k for CUBLAS_OP_N and as k x m otherwise, so its leading dimension is 3
      // or 5. B is k x n or n x k, which gives 5 or 4. The element counts stay the same, so ramp
      // needs no such choice.
      const int lda = ta == CUBLAS_OP_N ? m : k, ldb = tb == CUBLAS_OP_N ? k : n;
      auto hA = ramp<T>(size_t(m * k), 1.0), hB = ramp<T>(size_t(k * n), 2.0), hC = ramp<T>(size_t(m * n), 3.0);
      T *A = upload(hA), *B = upload(hB), *C = upload(hC);
      ASSERT_EQ(gemm(h, ta, tb, m, n, k, &alpha, A, lda, B, ldb, &beta, C, m), CUBLAS_STATUS_SUCCESS);
      auto out = download(C, hC.size());
      // Reads element (r, col) of op(X) from column-major storage, swapping the indices for a
      // transposed operand. With CUBLAS_OP_T and ld = 5, element (1, 2) is X[1 * 5 + 2] = X[7].
      auto op = [](const std::vector<T>& X, cublasOperation_t o, int ld, int r, int col) {
        cplx<T> v = o == CUBLAS_OP_N ? c(X[size_t(col * ld + r)]) : c(X[size_t(r * ld + col)]);
        return o == CUBLAS_OP_C ? std::conj(v) : v;
      };
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
          cplx<T> s = 0;
          for (int l = 0; l < k; ++l) s += op(hA, ta, lda, i, l) * op(hB, tb, ldb, l, j);
          // hC still holds the values from before the call, because gemm overwrote only the device
          // copy.
          cplx<T> want = c(alpha) * s + c(beta) * c(hC[size_t(j * m + i)]);
          EXPECT_LT(std::abs(c(out[size_t(j * m + i)]) - want), tol) << ta << tb << " " << i << "," << j;
        }
      cudaFree(A);
      cudaFree(B);
      cudaFree(C);
    }
  EXPECT_EQ(cublasDestroy_v2(h), CUBLAS_STATUS_SUCCESS);
}

TEST_F(gpu_sim, ScalAndCopyWorkOnDeviceVectors) {
  cublasHandle_t h = nullptr;
  ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS);
  auto hx = ramp<double2>(6, 1.0);
  double2* x = upload(hx);
  double2* y = device_alloc<double2>(6);
  const double2 a{0, 2};
  ASSERT_EQ(cublasZscal_v2(h, 3, &a, x, 2), CUBLAS_STATUS_SUCCESS);  // elements 0, 2, 4
  ASSERT_EQ(cublasZcopy_v2(h, 6, x, 1, y, 1), CUBLAS_STATUS_SUCCESS);
  auto out = download(y, 6);
  for (size_t i = 0; i < 6; ++i) {
    // Even elements were multiplied by 2i and odd ones left alone. Doubling and swapping the parts
    // needs no rounding, so the comparison can be exact.
    std::complex<double> want = c(hx[i]) * (i % 2 ? 1.0 : std::complex<double>(0, 2));
    EXPECT_EQ(c(out[i]), want) << i;
  }
  auto hf = ramp<float2>(4, 1.0);
  float2* xf = upload(hf);
  float2* yf = device_alloc<float2>(4);
  const float2 third{1.0f / 3.0f, 0};
  ASSERT_EQ(cublasCscal_v2(h, 4, &third, xf, 1), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasCcopy_v2(h, 4, xf, 1, yf, 1), CUBLAS_STATUS_SUCCESS);
  auto outf = download(yf, 4);
  EXPECT_FLOAT_EQ(outf[3].x, hf[3].x * (1.0f / 3.0f));
  cublasDestroy_v2(h);
}

TEST_F(gpu_sim, CublasRefusesStaleHandlesAndForeignMemory) {
  NYX_SIM_ONLY("checks of stale handles and foreign memory");
  cublasHandle_t h = nullptr;
  ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS);
  double2 host[4] = {};
  const double2 one{1, 0};
  double2* d0 = device_alloc<double2>(4);
  // The thread moves to device 1 while the handle was made on device 0, so the next calls show
  // that the handle's device decides which memory is accepted.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  double2* d1 = device_alloc<double2>(4);
  EXPECT_EQ(cublasZscal_v2(h, 4, &one, d0, 1), CUBLAS_STATUS_SUCCESS);  // the handle stays on device 0
  EXPECT_EQ(cublasZscal_v2(h, 4, &one, d1, 1), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cublasZscal_v2(h, 4, &one, host, 1), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cublasZcopy_v2(h, 5, d0, 1, d0, 1), CUBLAS_STATUS_EXECUTION_FAILED);  // past the end
  // Two argument errors follow: 3 is none of the operations N, T and C (0 to 2), and then an lda
  // of 1 is less than the 2 rows of A.
  EXPECT_EQ(cublasZgemm_v2(h, cublasOperation_t(3), CUBLAS_OP_N, 2, 2, 2, &one, d0, 2, d0, 2, &one, d0, 2),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cublasZgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, d0, 1, d0, 2, &one, d0, 2),
            CUBLAS_STATUS_INVALID_VALUE);

  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // The reset freed the old d0, so a new block is taken; the refusal that follows is then due to
  // the stale handle and not to its operand.
  d0 = device_alloc<double2>(4);
  EXPECT_EQ(cublasZscal_v2(h, 4, &one, d0, 1), CUBLAS_STATUS_NOT_INITIALIZED);
  // A stale handle is refused for work but can still be destroyed.
  EXPECT_EQ(cublasDestroy_v2(h), CUBLAS_STATUS_SUCCESS);

  nyx_sim::inject_fault(call::cublas_create, CUBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_ALLOC_FAILED);
  // The injected failure was used up by the call before, so this create succeeds and h is valid
  // again.
  ASSERT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_SUCCESS);
  nyx_sim::inject_fault(call::cublas_gemm, CUBLAS_STATUS_EXECUTION_FAILED);
  // With k = 1, A and B take 2 elements each and C takes 4, all within d0's 4, so this failure
  // comes from the injection and not from an operand.
  EXPECT_EQ(cublasZgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 1, &one, d0, 2, d0, 1, &one, d0, 2),
            CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cublasZgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 1, &one, d0, 2, d0, 1, &one, d1, 2),
            CUBLAS_STATUS_EXECUTION_FAILED);  // d1 is on device 1
  cublasDestroy_v2(h);
  cudaSetDevice(0);
  nyx_sim::configure(std::vector<nyx_sim::device_config>{});  // no device: no handle
  EXPECT_EQ(cublasCreate_v2(&h), CUBLAS_STATUS_NOT_INITIALIZED);
}

// Unnormalised DFT of a batch of columns, out of place and in place, and on a
// column start that is not 16-byte aligned.
TYPED_TEST(gpu_sim_typed, FftMatchesTheDefinition) {
  using T = TypeParam;
  const double tol = sizeof(T) == 16 ? 1e-12 : 2e-5;
  const int nx = 6, batch = 3;
  const size_t total = size_t(nx * batch);
  cufftHandle plan = 0;
  ASSERT_EQ(cufftPlan1d(&plan, nx, fft_type((T*)nullptr), batch), CUFFT_SUCCESS);
  // One element more than the batch needs, so that the in-place run below can start at in + 1 and
  // still end inside the block.
  auto hx = ramp<T>(total + 1, 1.0);
  T* in = upload(hx);
  T* out = this->template device_alloc<T>(total);
  // CUFFT_FORWARD is -1 and CUFFT_INVERSE is 1, so dir also serves as the sign of the exponent in
  // std::polar.
  for (int dir : {CUFFT_FORWARD, CUFFT_INVERSE}) {
    ASSERT_EQ(exec(plan, in, out, dir), CUFFT_SUCCESS);
    auto y = download(out, total);
    for (int b = 0; b < batch; ++b)
      for (int kk = 0; kk < nx; ++kk) {
        std::complex<double> s = 0;
        for (int j = 0; j < nx; ++j)
          s += std::complex<double>(c(hx[size_t(b * nx + j)])) * std::polar(1.0, dir * 2.0 * M_PI * j * kk / nx);
        EXPECT_LT(std::abs(std::complex<double>(c(y[size_t(b * nx + kk)])) - s), tol) << dir << " " << b << " " << kk;
      }
  }
  // Inverse after forward, in place on an odd offset: nx times the input.
  ASSERT_EQ(exec(plan, in + 1, in + 1, CUFFT_FORWARD), CUFFT_SUCCESS);
  ASSERT_EQ(exec(plan, in + 1, in + 1, CUFFT_INVERSE), CUFFT_SUCCESS);
  auto back = download(in, total + 1);
  // Element 0 lies before the transformed range, so the loop starts at 1. The tolerance is ten
  // times wider, as the values are six times larger and the rounding of two transforms adds up.
  for (size_t i = 1; i <= total; ++i) EXPECT_LT(std::abs(c(back[i]) - cplx<T>(nx) * c(hx[i])), 10 * tol) << i;
  EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
  cudaFree(in);
  cudaFree(out);
}

TEST_F(gpu_sim, FftRefusesBadPlansAndData) {
  NYX_SIM_ONLY("checks of stale plans and foreign memory");
  cufftHandle plan = 0;
  EXPECT_EQ(cufftPlan1d(&plan, 0, CUFFT_C2C, 1), CUFFT_INVALID_SIZE);
  EXPECT_EQ(cufftPlan1d(&plan, 8, CUFFT_C2C, 0), CUFFT_INVALID_SIZE);
  EXPECT_EQ(cufftPlan1d(&plan, 8, cufftType(0x2a), 1), CUFFT_INVALID_TYPE);
  ASSERT_EQ(cufftPlan1d(&plan, 8, CUFFT_C2C, 2), CUFFT_SUCCESS);
  // The plan covers 2 x 8 = 16 elements, exactly this block, so a start at d + 1 goes one element
  // too far.
  float2* d = device_alloc<float2>(16);
  float2 host[16] = {};
  double2* dz = device_alloc<double2>(16);
  EXPECT_EQ(cufftExecZ2Z(plan, dz, dz, CUFFT_FORWARD), CUFFT_INVALID_VALUE);  // a C2C plan
  // 0 is neither of the two directions, -1 and 1.
  EXPECT_EQ(cufftExecC2C(plan, d, d, 0), CUFFT_INVALID_VALUE);
  EXPECT_EQ(cufftExecC2C(plan, host, host, CUFFT_FORWARD), CUFFT_EXEC_FAILED);
  EXPECT_EQ(cufftExecC2C(plan, d + 1, d + 1, CUFFT_FORWARD), CUFFT_EXEC_FAILED);  // past the end
  nyx_sim::inject_fault(call::cufft_exec, CUFFT_EXEC_FAILED);
  EXPECT_EQ(cufftExecC2C(plan, d, d, CUFFT_FORWARD), CUFFT_EXEC_FAILED);
  EXPECT_EQ(cufftExecC2C(plan, d, d, CUFFT_FORWARD), CUFFT_SUCCESS);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // A new block in place of the one the reset freed, so that only the plan is at fault in the next
  // call.
  d = device_alloc<float2>(16);
  EXPECT_EQ(cufftExecC2C(plan, d, d, CUFFT_FORWARD), CUFFT_INVALID_PLAN);  // stale
  // A stale plan can be destroyed once; after that its number is unknown to both destroy and exec.
  EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
  EXPECT_EQ(cufftDestroy(plan), CUFFT_INVALID_PLAN);
  EXPECT_EQ(cufftExecC2C(plan, d, d, CUFFT_FORWARD), CUFFT_INVALID_PLAN);
  nyx_sim::inject_fault(call::cufft_plan, CUFFT_ALLOC_FAILED);
  EXPECT_EQ(cufftPlan1d(&plan, 8, CUFFT_C2C, 2), CUFFT_ALLOC_FAILED);
}

// Plans made, run and destroyed on several threads at once (the FFTW
// planner is shared).
TEST_F(gpu_sim, FftPlansOnManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized while they run, so the
  // counters need no lock.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &failures] {
      cudaSetDevice(t % 2);
      for (int i = 0; i < 20; ++i) {
        cufftHandle plan = 0;
        double2* d = nullptr;
        // These calls return 0 on success, so the chain stops at the first failure and counts one
        // for that round. The threads use lengths 16, 18 and so on up to 26, so plans of different
        // sizes are made at the same time.
        if (cufftPlan1d(&plan, 16 + 2 * t, CUFFT_Z2Z, 3) || cudaMalloc(&d, (16 + 2 * t) * 3 * sizeof(double2)) ||
            cudaMemset(d, 0, (16 + 2 * t) * 3 * sizeof(double2)) || cufftExecZ2Z(plan, d, d, CUFFT_INVERSE) ||
            cufftDestroy(plan) || cudaFree(d))
          ++failures[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
}
