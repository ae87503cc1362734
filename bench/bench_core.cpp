// Single-thread cost of the core's dense algebra beside the same work called
// straight on OpenBLAS / LAPACKE: the product of the normal matrix
// (A^H A of a 9801 x 800 matrix), the unaliasing product (11881 x 800 times
// 800 x 256), inverse, solve and SVD at V = 800. Each pair reports GFLOP/s
// on the classic complex operation counts. bench/run_core.sh prints the
// table.
#include <benchmark/benchmark.h>

#include <cblas.h>
#include <complex>
// The LAPACKE header falls back to C99 complex types unless these two macros already exist, so
// both defines have to stay above its include.
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/nyx_core_detail.h"
#include "core/nyx_utils_la.h"
#include "core/nyx_utils_mm.h"
#include "platform/cpu/nyx_cpu_types.h"

namespace {

using nyx_core_detail::real_of;

// Fills n elements from a fixed seed, so the two benchmarks of a pair that pass the same seed work
// on identical input. With diag_boost set, rows is both the column-major leading dimension and the
// number of diagonal entries raised, so n must be at least rows * rows. At V = 800 the random part
// has eigenvalues of modulus up to roughly sqrt(800 * 2/3) = 23, so a boost of 800 keeps the
// matrix far from singular.
template <typename T>
std::vector<T> random_matrix(size_t n, unsigned seed, double diag_boost = 0, size_t rows = 0) {
  using R = typename real_of<T>::type;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<R> d(-1, 1);
  std::vector<T> v(n);
  // Braced initialisation evaluates left to right, so the real part is always drawn first and the
  // sequence is reproducible.
  for (auto& x : v) x = T{d(gen), d(gen)};
  if (diag_boost != 0)
    for (size_t i = 0; i < rows; ++i) v[i + i * rows].x += R(diag_boost);
  return v;
}

// Takes the operation count of one iteration; the counter flag multiplies it by the iterations run
// and divides by the elapsed time.
void set_flops(benchmark::State& st, double flops) {
  st.counters["GFLOPs"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- products -------------------------------------------------------------

struct mm_shape {
  // AM x AK and BK x BN are the dimensions as stored, while M, N and K describe the product after
  // optA is applied. For normal_matrix, A is stored 9801 x 800, its conjugate transpose is 800 x
  // 9801, and so M = N = 800 and K = 9801.
  const char *optA, *optB;
  size_t AM, AK, BK, BN, M, N, K;
};
const mm_shape normal_matrix{"C", "N", 9801, 800, 9801, 800, 800, 800, 9801};
const mm_shape unaliasing{"N", "N", 11881, 800, 800, 256, 11881, 256, 800};

const mm_shape& mm_case(int i) { return i == 0 ? normal_matrix : unaliasing; }

template <typename T>
void BM_nyxCalcMM(benchmark::State& st) {
  const mm_shape& s = mm_case(int(st.range(0)));
  auto a = random_matrix<T>(s.AM * s.AK, 1), b = random_matrix<T>(s.BK * s.BN, 2);
  std::vector<T> c(s.M * s.N);
  // The normal matrix multiplies A^H by A itself.
  T* bp = (s.optA[0] == 'C') ? a.data() : b.data();
  for (auto _ : st) {
    bool ok = nyxCalcMM<T>(a.data(), s.optA, s.AM, s.AK, bp, s.optB, s.BK, s.BN, c.data(), s.M, s.N, 0, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  // One complex multiply-add counts as 8 real operations: 8 * 800 * 800 * 9801 is about 50.2e9 for
  // the normal matrix, and 8 * 11881 * 256 * 800 about 19.5e9 for the unaliasing.
  set_flops(st, 8.0 * s.M * s.N * s.K);
}

template <typename T>
void gemm3m_direct(const mm_shape& s, const T* a, const T* b, T* c);
// Leading dimensions are the stored row counts AM, BK and M. Only optA is consulted and B is
// passed untransposed, so a new shape with another optB would need a change here.
template <>
void gemm3m_direct<double2>(const mm_shape& s, const double2* a, const double2* b, double2* c) {
  // A zero beta makes the call overwrite c, so results left by the previous iteration don't enter
  // the next one.
  const double alpha[2] = {1, 1}, beta[2] = {0, 0};
  cblas_zgemm3m(CblasColMajor, s.optA[0] == 'C' ? CblasConjTrans : CblasNoTrans, CblasNoTrans, int(s.M), int(s.N),
                int(s.K), alpha, a, int(s.AM), b, int(s.BK), beta, c, int(s.M));
}
template <>
void gemm3m_direct<float2>(const mm_shape& s, const float2* a, const float2* b, float2* c) {
  const float alpha[2] = {1, 1}, beta[2] = {0, 0};
  cblas_cgemm3m(CblasColMajor, s.optA[0] == 'C' ? CblasConjTrans : CblasNoTrans, CblasNoTrans, int(s.M), int(s.N),
                int(s.K), alpha, a, int(s.AM), b, int(s.BK), beta, c, int(s.M));
}

template <typename T>
void BM_openblas_gemm3m(benchmark::State& st) {
  const mm_shape& s = mm_case(int(st.range(0)));
  auto a = random_matrix<T>(s.AM * s.AK, 1), b = random_matrix<T>(s.BK * s.BN, 2);
  std::vector<T> c(s.M * s.N);
  const T* bp = (s.optA[0] == 'C') ? a.data() : b.data();
  for (auto _ : st) {
    gemm3m_direct<T>(s, a.data(), bp, c.data());
    // gemm3m_direct returns nothing to observe, so this barrier makes the compiler treat the
    // writes to c as used.
    benchmark::ClobberMemory();
  }
  set_flops(st, 8.0 * s.M * s.N * s.K);
}

// ---- inverse, solve, SVD at V = 800 -----------------------------------------

constexpr size_t V = 800;
constexpr size_t NRHS = 96;  // bands x channels of a typical kernel

template <typename T>
void BM_nyxCalcMI(benchmark::State& st) {
  auto a0 = random_matrix<T>(V * V, 3, double(V), V);
  std::vector<T> a(a0.size());
  for (auto _ : st) {
    st.PauseTiming();
    // Restores the same input before each inversion, outside the timed region. The sizes already
    // match, so the assignment reuses a's storage.
    a = a0;
    st.ResumeTiming();
    benchmark::DoNotOptimize(nyxCalcMI<T>(a.data(), int(V), int(V), 0));
  }
  set_flops(st, 8.0 * V * V * V);  // getrf 8/3 n^3 + getri 16/3 n^3
}

template <typename T>
void inverse_direct(T* a, int* ipiv);
// getri works from the LU factors and pivots that getrf leaves in a and ipiv, so the order is
// fixed and both calls must share the same arrays. The cast relies on double2 being laid out as a
// real part followed by an imaginary part.
template <>
void inverse_direct<double2>(double2* a, int* ipiv) {
  auto* z = reinterpret_cast<lapack_complex_double*>(a);
  LAPACKE_zgetrf(LAPACK_COL_MAJOR, int(V), int(V), z, int(V), ipiv);
  LAPACKE_zgetri(LAPACK_COL_MAJOR, int(V), z, int(V), ipiv);
}
template <>
void inverse_direct<float2>(float2* a, int* ipiv) {
  auto* c = reinterpret_cast<lapack_complex_float*>(a);
  LAPACKE_cgetrf(LAPACK_COL_MAJOR, int(V), int(V), c, int(V), ipiv);
  LAPACKE_cgetri(LAPACK_COL_MAJOR, int(V), c, int(V), ipiv);
}

template <typename T>
void BM_lapacke_inverse(benchmark::State& st) {
  auto a0 = random_matrix<T>(V * V, 3, double(V), V);
  std::vector<T> a(a0.size());
  std::vector<int> ipiv(V);
  for (auto _ : st) {
    st.PauseTiming();
    a = a0;
    st.ResumeTiming();
    inverse_direct<T>(a.data(), ipiv.data());
    benchmark::ClobberMemory();
  }
  set_flops(st, 8.0 * V * V * V);
}

template <typename T>
void BM_nyxCalcSV(benchmark::State& st) {
  auto a0 = random_matrix<T>(V * V, 4, double(V), V);
  // This right-hand side is laid out NRHS x V, the transpose of the V x NRHS solution in c.
  auto b = random_matrix<T>(NRHS * V, 5);
  std::vector<T> a(a0.size()), c(V * NRHS);
  for (auto _ : st) {
    st.PauseTiming();
    a = a0;
    st.ResumeTiming();
    benchmark::DoNotOptimize(
        nyxCalcSV<T>(a.data(), int(V), int(V), b.data(), int(NRHS), int(V), c.data(), int(V), int(NRHS), 0));
  }
  // Factorisation plus substitution: 8/3 * 800^3 is about 1.37e9 and 8 * 800^2 * 96 about 0.49e9,
  // together about 1.86e9 per solve.
  set_flops(st, 8.0 / 3.0 * V * V * V + 8.0 * V * V * NRHS);
}

template <typename T>
void solve_direct(T* a, T* c, int* ipiv);
// gesv replaces a with its LU factors and c with the solution, which is why the caller restores
// both before each iteration.
template <>
void solve_direct<double2>(double2* a, double2* c, int* ipiv) {
  LAPACKE_zgesv(LAPACK_COL_MAJOR, int(V), int(NRHS), reinterpret_cast<lapack_complex_double*>(a), int(V), ipiv,
                reinterpret_cast<lapack_complex_double*>(c), int(V));
}
template <>
void solve_direct<float2>(float2* a, float2* c, int* ipiv) {
  LAPACKE_cgesv(LAPACK_COL_MAJOR, int(V), int(NRHS), reinterpret_cast<lapack_complex_float*>(a), int(V), ipiv,
                reinterpret_cast<lapack_complex_float*>(c), int(V));
}

// The baseline solves the right-hand side as given (no transposition).
template <typename T>
void BM_lapacke_gesv(benchmark::State& st) {
  auto a0 = random_matrix<T>(V * V, 4, double(V), V);
  auto c0 = random_matrix<T>(V * NRHS, 5);
  std::vector<T> a(a0.size()), c(c0.size());
  std::vector<int> ipiv(V);
  for (auto _ : st) {
    st.PauseTiming();
    a = a0;
    c = c0;
    st.ResumeTiming();
    solve_direct<T>(a.data(), c.data(), ipiv.data());
    benchmark::ClobberMemory();
  }
  set_flops(st, 8.0 / 3.0 * V * V * V + 8.0 * V * V * NRHS);
}

// gesvd with U 'S' and VT 'A' on an M x V matrix: nominal 4 M V^2 + 8 V^3
// complex operations (about 4 real flops each) counted as one figure.
constexpr size_t SVD_M = V;
// With SVD_M = V = 800 this is 48 * 800^3, about 24.6e9. Both SVD benchmarks use it, so their
// rates compare directly even though the count is nominal.
const double svd_flops = 4.0 * (4.0 * SVD_M * V * V + 8.0 * V * V * V);

template <typename T>
void BM_nyxCalcCSVD(benchmark::State& st) {
  using R = typename real_of<T>::type;
  auto a0 = random_matrix<T>(SVD_M * V, 6);
  // Here s is a full V x V matrix, whereas the direct baseline receives its singular values as a
  // vector of V reals.
  std::vector<T> a(a0.size()), u(SVD_M * V), s(V * V), vt(V * V);
  for (auto _ : st) {
    st.PauseTiming();
    a = a0;
    st.ResumeTiming();
    benchmark::DoNotOptimize(
        nyxCalcCSVD<T, R>(a.data(), SVD_M, V, u.data(), SVD_M, V, s.data(), V, V, vt.data(), V, V, R(20), 0));
  }
  set_flops(st, svd_flops);
}

template <typename T>
void svd_direct(T* a, typename real_of<T>::type* sv, T* u, T* vt, typename real_of<T>::type* superb);
// 'S' yields min(SVD_M, V) columns of U and 'A' all V rows of VT, so u needs SVD_M * V elements
// and vt V * V. The contents of a are destroyed.
template <>
void svd_direct<double2>(double2* a, double* sv, double2* u, double2* vt, double* superb) {
  LAPACKE_zgesvd(LAPACK_COL_MAJOR, 'S', 'A', int(SVD_M), int(V), reinterpret_cast<lapack_complex_double*>(a),
                 int(SVD_M), sv, reinterpret_cast<lapack_complex_double*>(u), int(SVD_M),
                 reinterpret_cast<lapack_complex_double*>(vt), int(V), superb);
}
template <>
void svd_direct<float2>(float2* a, float* sv, float2* u, float2* vt, float* superb) {
  LAPACKE_cgesvd(LAPACK_COL_MAJOR, 'S', 'A', int(SVD_M), int(V), reinterpret_cast<lapack_complex_float*>(a), int(SVD_M),
                 sv, reinterpret_cast<lapack_complex_float*>(u), int(SVD_M),
                 reinterpret_cast<lapack_complex_float*>(vt), int(V), superb);
}

template <typename T>
void BM_lapacke_gesvd(benchmark::State& st) {
  using R = typename real_of<T>::type;
  auto a0 = random_matrix<T>(SVD_M * V, 6);
  std::vector<T> a(a0.size()), u(SVD_M * V), vt(V * V);
  // gesvd writes min(SVD_M, V) - 1 = 799 values to superb, so V elements are enough.
  std::vector<R> sv(V), superb(V);
  for (auto _ : st) {
    st.PauseTiming();
    a = a0;
    st.ResumeTiming();
    svd_direct<T>(a.data(), sv.data(), u.data(), vt.data(), superb.data());
    benchmark::ClobberMemory();
  }
  set_flops(st, svd_flops);
}

}  // namespace

// Registers each routine directly before its baseline, double precision first, so the pairs sit
// together in the table. The variadic part is a chain of calls starting with -> that is appended
// to all four registrations.
#define NYX_PAIR(ours, direct, ...)                                               \
  BENCHMARK_TEMPLATE(ours, double2)->Unit(benchmark::kMillisecond) __VA_ARGS__;   \
  BENCHMARK_TEMPLATE(direct, double2)->Unit(benchmark::kMillisecond) __VA_ARGS__; \
  BENCHMARK_TEMPLATE(ours, float2)->Unit(benchmark::kMillisecond) __VA_ARGS__;    \
  BENCHMARK_TEMPLATE(direct, float2)->Unit(benchmark::kMillisecond) __VA_ARGS__;

// Arguments 0 and 1 select the shape through mm_case. The fixed iteration counts give both sides
// of a pair the same number of runs instead of letting the library choose by elapsed time.
NYX_PAIR(BM_nyxCalcMM, BM_openblas_gemm3m, ->Arg(0)->Arg(1)->Iterations(3))
NYX_PAIR(BM_nyxCalcMI, BM_lapacke_inverse, ->Iterations(4))
NYX_PAIR(BM_nyxCalcSV, BM_lapacke_gesv, ->Iterations(8))
NYX_PAIR(BM_nyxCalcCSVD, BM_lapacke_gesvd, ->Iterations(2))

int main(int argc, char** argv) {
  nyx_cpu::ensure_single_threaded_blas();
  // First BLAS/LAPACK use allocates the library's buffers: keep it out of
  // the first measured case.
  {
    // The diagonal boost of 64 keeps this small matrix invertible for the nyxCalcMI call that
    // follows the product.
    auto a = random_matrix<double2>(64 * 64, 9, 64.0, 64);
    std::vector<double2> c(64 * 64);
    nyxCalcMM<double2>(a.data(), "N", 64, 64, a.data(), "N", 64, 64, c.data(), 64, 64, 0, nullptr);
    nyxCalcMI<double2>(a.data(), 64, 64, 0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
