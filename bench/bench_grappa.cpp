// Single-thread cost of the slice-GRAPPA kernel calculation (plain and
// leak-block, each regularisation) and of the unaliasing of one multiband
// slice, each beside the same matrix products and factorisation called
// straight on OpenBLAS / LAPACKE. Cases: 104 x 104, 32 channels, 8 bands and
// 64 x 64, 16 channels, 4 bands, K = 5, single and double precision. Prints
// Google Benchmark's table, then the ratio of each algorithm to its algebra.
#include <benchmark/benchmark.h>

#include <cblas.h>
#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/cm_array.h"
#include "core/nyx_data.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_blocking.h"
#include "grappa/mb_grappa_resolve.h"

namespace {

struct bench_case {
  const char* name;
  size_t n, nChannels, nBands, K;
};
const bench_case kCases[] = {{"104x104x32ch_mb8", 104, 32, 8, 5}, {"64x64x16ch_mb4", 64, 16, 4, 5}};

// ---- straight library calls, per precision ----------------------------------

template <typename T>
struct lib;
template <>
struct lib<double2> {
  typedef std::complex<double> C;
  typedef double R;
  static void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, const C* a, int lda, const C* b,
                   int ldb, C* c, int ldc) {
    const C alpha(1, 1), beta(0, 0);
    cblas_zgemm3m(CblasColMajor, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
  }
  static void inverse(C* a, int n, std::vector<int>& ipiv) {
    LAPACKE_zgetrf(LAPACK_COL_MAJOR, n, n, a, n, ipiv.data());
    LAPACKE_zgetri(LAPACK_COL_MAJOR, n, a, n, ipiv.data());
  }
  static void solve(C* a, int n, C* b, int nrhs, std::vector<int>& ipiv) {
    LAPACKE_zgesv(LAPACK_COL_MAJOR, n, nrhs, a, n, ipiv.data(), b, n);
  }
  static void adjoint(int rows, int cols, const C* a, C* b) {
    const double alpha[2] = {1, 1};
    cblas_zomatcopy(CblasColMajor, CblasConjTrans, rows, cols, alpha, (const double*)a, rows, (double*)b, cols);
  }
  static void svd(C* a, int m, int n, R* s, C* u, C* vt, std::vector<R>& superb) {
    LAPACKE_zgesvd(LAPACK_COL_MAJOR, 'S', 'A', m, n, a, m, s, u, m, vt, n, superb.data());
  }
};
template <>
struct lib<float2> {
  typedef std::complex<float> C;
  typedef float R;
  static void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, const C* a, int lda, const C* b,
                   int ldb, C* c, int ldc) {
    const C alpha(1, 1), beta(0, 0);
    cblas_cgemm3m(CblasColMajor, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
  }
  static void inverse(C* a, int n, std::vector<int>& ipiv) {
    LAPACKE_cgetrf(LAPACK_COL_MAJOR, n, n, a, n, ipiv.data());
    LAPACKE_cgetri(LAPACK_COL_MAJOR, n, a, n, ipiv.data());
  }
  static void solve(C* a, int n, C* b, int nrhs, std::vector<int>& ipiv) {
    LAPACKE_cgesv(LAPACK_COL_MAJOR, n, nrhs, a, n, ipiv.data(), b, n);
  }
  static void adjoint(int rows, int cols, const C* a, C* b) {
    const float alpha[2] = {1, 1};
    cblas_comatcopy(CblasColMajor, CblasConjTrans, rows, cols, alpha, (const float*)a, rows, (float*)b, cols);
  }
  static void svd(C* a, int m, int n, R* s, C* u, C* vt, std::vector<R>& superb) {
    LAPACKE_cgesvd(LAPACK_COL_MAJOR, 'S', 'A', m, n, a, m, s, u, m, vt, n, superb.data());
  }
};

std::vector<float2> random_slice(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float2> v(n);
  for (float2& x : v) x = make_float2(d(rng), d(rng));
  return v;
}

// The algebra of one kernel calculation: the products, the factorisation and
// (for the solve) the conjugate-transposed right-hand side, at the same sizes.
template <typename T>
void kernel_algebra(const bench_case& c, int reg, bool leak, std::vector<typename lib<T>::C>& A,
                    std::vector<typename lib<T>::C>& Y) {
  typedef typename lib<T>::C C;
  typedef typename lib<T>::R R;
  const int F = int((c.n - c.K) * (c.n - c.K)), V = int(c.K * c.K * c.nChannels), nC = int(c.nChannels);
  const size_t nb = leak ? c.nBands : 1;
  std::vector<C> N(size_t(V) * V), P(size_t(V) * V * nb), tmp(size_t(V) * V), CMK(size_t(V) * F * nb);
  std::vector<C> W(size_t(V) * nC * c.nBands);
  std::vector<int> ipiv(V);
  auto Ab = [&](size_t b) { return A.data() + (leak ? b : 0) * size_t(F) * V; };
  for (size_t b = 0; b < nb; ++b)
    lib<T>::gemm(CblasConjTrans, CblasNoTrans, V, V, F, Ab(b), F, Ab(b), F, &P[b * V * V], V);
  for (size_t b = 0; b < nb; ++b)
    for (size_t i = 0; i < N.size(); ++i) N[i] = b ? N[i] + P[b * V * V + i] : P[i];
  if (reg == 0) {
    // Plain: decomposition of A (F x V); leak-block: of N (V x V).
    const int m = leak ? V : F;
    std::vector<C> U(size_t(m) * V), VT(size_t(V) * V), S(size_t(V) * V), work(leak ? N : A);
    std::vector<R> s(V), superb(V);
    lib<T>::svd(work.data(), m, V, s.data(), U.data(), VT.data(), superb);
    for (int i = 0; i < V; ++i) S[i + size_t(V) * i] = s[i] > s[0] / 20 ? C(1 / s[i]) : C(0);
    lib<T>::gemm(CblasConjTrans, CblasNoTrans, V, V, V, VT.data(), V, S.data(), V, tmp.data(), V);
    if (leak) {
      lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, V, V, tmp.data(), V, U.data(), V, N.data(), V);
      for (size_t b = 0; b < nb; ++b)
        lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, F, V, N.data(), V, Ab(b), F, &CMK[b * V * F], V);
    } else {
      lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, F, V, tmp.data(), V, U.data(), F, CMK.data(), V);
    }
  } else if (reg == 1) {
    lib<T>::inverse(N.data(), V, ipiv);
    for (size_t b = 0; b < nb; ++b)
      lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, F, V, N.data(), V, Ab(b), F, &CMK[b * V * F], V);
  } else {
    for (size_t b = 0; b < nb; ++b) {
      tmp = N;
      lib<T>::adjoint(F, V, Ab(b), &CMK[b * V * F]);
      lib<T>::solve(tmp.data(), V, &CMK[b * V * F], F, ipiv);
    }
  }
  for (size_t b = 0; b < c.nBands; ++b)
    lib<T>::gemm(CblasNoTrans, CblasNoTrans, V, nC, F, &CMK[(leak ? b : 0) * V * F], V, &Y[b * size_t(F) * nC], F,
                 &W[b * size_t(V) * nC], V);
  benchmark::DoNotOptimize(W.data());
}

template <typename T>
std::vector<typename lib<T>::C> random_matrix(size_t n, unsigned seed) {
  std::vector<float2> r = random_slice(n, seed);
  std::vector<typename lib<T>::C> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = typename lib<T>::C(r[i].x, r[i].y);
  return m;
}

template <typename T>
void BM_kernel(benchmark::State& st, bench_case c, int reg, bool leak) {
  std::vector<boost::shared_ptr<nyx_data<float2> > > bufs;
  const size_t n = c.n * c.n * c.nChannels;
  for (size_t b = 0; b < c.nBands; ++b) {
    bufs.push_back(boost::make_shared<nyx_data<float2> >("data"));
    bufs.back()->allocate(n, 0, false);
    const std::vector<float2> r = random_slice(n, unsigned(b + 1));
    std::copy(r.begin(), r.end(), bufs.back()->get(0));
  }
  auto ws = boost::make_shared<nyx_data<T> >("data");
  boost::posix_time::ptime times[7];
  for (auto _ : st) {
    // PEShift 1 without readout transform leaves the references as they are.
    bool ok = leak ? GRAPPA_MB2aa_calcWeights_blocking<T>(bufs, c.K, c.n, c.n, c.nChannels, c.nBands, 1, 0, 0,
                                                          c.n / 2, times, 0, ws, 0, nullptr, reg, false, true, 1)
                   : GRAPPA_MB2aa_calcWeights<T>(bufs, c.K, c.n, c.n, c.nChannels, c.nBands, 1, 0, 0, c.n / 2, times,
                                                 0, ws, 0, nullptr, reg, false, true, 1);
    if (!ok) st.SkipWithError("kernel calculation failed");
  }
}

template <typename T>
void BM_kernel_algebra(benchmark::State& st, bench_case c, int reg, bool leak) {
  const size_t F = (c.n - c.K) * (c.n - c.K), V = c.K * c.K * c.nChannels;
  std::vector<typename lib<T>::C> A = random_matrix<T>(F * V * (leak ? c.nBands : 1), 1);
  std::vector<typename lib<T>::C> Y = random_matrix<T>(F * c.nChannels * c.nBands, 2);
  for (auto _ : st) kernel_algebra<T>(c, reg, leak, A, Y);
}

template <typename T>
void BM_resolve(benchmark::State& st, bench_case c) {
  const size_t n = c.n * c.n * c.nChannels, V = c.K * c.K * c.nChannels;
  nyx_data<float2> mb("data");
  mb.allocate(n, 0, false);
  const std::vector<float2> r = random_slice(n, 3);
  std::copy(r.begin(), r.end(), mb.get(0));
  nyx_data<T> ws("data");
  ws.allocate(V * c.nBands * c.nChannels, 0, false);
  const std::vector<float2> w = random_slice(ws.size(0), 4);
  for (size_t i = 0; i < w.size(); ++i) ws.get(0)[i] = T{w[i].x, w[i].y};
  std::vector<std::unique_ptr<nyx_data<float2> > > outs;
  std::vector<nyx_data<float2>*> out;
  for (size_t b = 0; b < c.nBands; ++b) {
    outs.emplace_back(new nyx_data<float2>("data"));
    out.push_back(outs.back().get());
  }
  boost::posix_time::ptime times[6];
  CM_Array<float2> mbv(mb.get(0), c.n, c.nChannels, c.n, 1);
  CM_Array<T> wsv(ws.get(0), V, c.nBands * c.nChannels, 1, 1);
  for (auto _ : st)
    if (!GRAPPA_MB2aa_resolve<T>(mbv, wsv, c.K, c.nBands, 1, 0, 0, c.n / 2, times, 0, out, 0, nullptr, false, 1, 1))
      st.SkipWithError("unaliasing failed");
}

template <typename T>
void BM_resolve_algebra(benchmark::State& st, bench_case c) {
  const size_t V = c.K * c.K * c.nChannels, nWP = (c.n + c.K) * (c.n + c.K), nOut = c.nBands * c.nChannels;
  std::vector<typename lib<T>::C> local = random_matrix<T>(V * nWP, 5), ws = random_matrix<T>(V * nOut, 6);
  std::vector<typename lib<T>::C> tt(nWP * nOut);
  for (auto _ : st) {
    lib<T>::gemm(CblasTrans, CblasNoTrans, int(nWP), int(nOut), int(V), local.data(), int(V), ws.data(), int(V),
                 tt.data(), int(nWP));
    benchmark::DoNotOptimize(tt.data());
  }
}

// Collects the real time of every run for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/iterations:"));
      seconds[name] = r.real_accumulated_time / double(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

const char* reg_name(int reg) { return reg == 0 ? "svd" : reg == 1 ? "inv" : "gesv"; }

template <typename T>
void register_case(const bench_case& c, const char* prec, std::vector<std::pair<std::string, std::string> >& pairs) {
  for (bool leak : {false, true})
    for (int reg : {0, 1, 3}) {
      // The single-precision decomposition of the core's CPU path crashes in
      // the library at these sizes (left to the core); it is not timed.
      if (reg == 0 && std::string(prec) == "single") continue;
      const std::string base = std::string("kernel/") + prec + "/" + c.name + "/" + reg_name(reg) +
                               (leak ? "/leak" : "/plain");
      benchmark::RegisterBenchmark((base + "/algorithm").c_str(), BM_kernel<T>, c, reg, leak)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "/algebra").c_str(), BM_kernel_algebra<T>, c, reg, leak)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      pairs.push_back({base + "/algorithm", base + "/algebra"});
    }
  const std::string base = std::string("unalias/") + prec + "/" + c.name;
  benchmark::RegisterBenchmark((base + "/algorithm").c_str(), BM_resolve<T>, c)->Iterations(2)->Unit(
      benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/algebra").c_str(), BM_resolve_algebra<T>, c)->Iterations(2)->Unit(
      benchmark::kMillisecond);
  pairs.push_back({base + "/algorithm", base + "/algebra"});
}

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  std::vector<std::pair<std::string, std::string> > pairs;
  for (const bench_case& c : kCases) {
    register_case<float2>(c, "single", pairs);
    register_case<double2>(c, "double", pairs);
  }
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-52s %12s %12s %7s\n", "case", "algorithm s", "algebra s", "ratio");
  for (const auto& p : pairs) {
    auto a = rep.seconds.find(p.first), b = rep.seconds.find(p.second);
    if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
    const std::string name = p.first.substr(0, p.first.size() - std::string("/algorithm").size());
    std::printf("%-52s %12.3f %12.3f %7.2f\n", name.c_str(), a->second, b->second,
                a->second / b->second);
  }
  return 0;
}
