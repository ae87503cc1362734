// Single-thread cost of the slice-GRAPPA kernel calculation (plain and
// leak-block, each regularisation) and of the unaliasing of one multiband
// slice, each beside the same matrix products and factorisation called
// straight on OpenBLAS / LAPACKE with buffers made once. Cases: 104 x 90,
// 32 channels, 8 bands (HCP class) and 64 x 64, 16 channels, 4 bands, K = 5,
// single and double precision. Each algorithm runs in steady state (after a
// warm-up call); the unaliasing and the single-precision inverse kernel also
// from a cold start (idle cached blocks given back before every call), and
// the unaliasing with 8 threads at once beside 8 bare products at once.
// Under the GPU simulator the unaliasing also runs on a simulated device
// (with and without the readout transform), beside its copy of the product
// back into image order alone. Prints Google Benchmark's table (minflt:
// minor page faults per call, from getrusage), then the ratio of each
// algorithm to its algebra.
//
//   bench_grappa [--no-huge-pages] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cblas.h>
#include <complex>
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/cm_array.h"
#include "core/nyx_data.h"
#include "core/nyx_mem.h"
#if __has_include("core/nyx_mem_cache.h")
#include "core/nyx_mem_cache.h"
#endif
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_blocking.h"
#include "grappa/mb_grappa_calc_cuda.h"
#include "grappa/mb_grappa_resolve.h"
#include "jobs/gpu_devices.h"
#if defined(NYX_GPU_SIM)
#include "platform/gpu/sim/nyx_sim_control.h"
#endif

namespace {

struct bench_case {
  const char* name;
  size_t nCols, nLines, nChannels, nBands, K;
  size_t F() const { return (nLines - K) * (nCols - K); }
  size_t nWP() const { return (nLines + K) * (nCols + K); }
  size_t slice() const { return nCols * nLines * nChannels; }
};
const bench_case kCases[] = {{"104x90x32ch_mb8", 104, 90, 32, 8, 5}, {"64x64x16ch_mb4", 64, 64, 16, 4, 5}};

// Minor page faults of the calling thread.
long minor_faults() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Runs body once per iteration: after one untimed warm-up call (steady
// state), or with every idle cached block given back before each call (cold).
template <typename F>
void timed(benchmark::State& st, bool cold, F body) {
  if (!cold) body();
  long faults = 0;
  for (auto _ : st) {
    if (cold) {
      st.PauseTiming();
      nyx_mem::trim();
      st.ResumeTiming();
    }
    const long f0 = minor_faults();
    body();
    faults += minor_faults() - f0;
  }
  st.counters["minflt"] = benchmark::Counter(double(faults) / double(st.iterations()), benchmark::Counter::kAvgThreads);
}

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
// (for the solve) the conjugate-transposed right-hand side, at the same
// sizes, into buffers made once. The decomposition destroys its input, so
// the SVD path works on a copy.
template <typename T>
struct kernel_work {
  typedef typename lib<T>::C C;
  typedef typename lib<T>::R R;
  std::vector<C> N, P, tmp, CMK, W, U, VT, S, svd_in;
  std::vector<R> s, superb;
  std::vector<int> ipiv;
  kernel_work(const bench_case& c, int reg, bool leak) {
    const size_t F = c.F(), V = c.K * c.K * c.nChannels, nb = leak ? c.nBands : 1;
    N.resize(V * V);
    P.resize(V * V * nb);
    tmp.resize(V * V);
    CMK.resize(V * F * nb);
    W.resize(V * c.nChannels * c.nBands);
    ipiv.resize(V);
    if (reg == 0) {
      U.resize((leak ? V : F) * V);
      VT.resize(V * V);
      S.resize(V * V);
      svd_in.resize(leak ? V * V : F * V);
      s.resize(V);
      superb.resize(V);
    }
  }
};

template <typename T>
void kernel_algebra(const bench_case& c, int reg, bool leak, std::vector<typename lib<T>::C>& A,
                    std::vector<typename lib<T>::C>& Y, kernel_work<T>& w) {
  typedef typename lib<T>::C C;
  const int F = int(c.F()), V = int(c.K * c.K * c.nChannels), nC = int(c.nChannels);
  const size_t nb = leak ? c.nBands : 1;
  auto Ab = [&](size_t b) { return A.data() + (leak ? b : 0) * size_t(F) * V; };
  for (size_t b = 0; b < nb; ++b)
    lib<T>::gemm(CblasConjTrans, CblasNoTrans, V, V, F, Ab(b), F, Ab(b), F, &w.P[b * V * V], V);
  for (size_t b = 0; b < nb; ++b)
    for (size_t i = 0; i < w.N.size(); ++i) w.N[i] = b ? w.N[i] + w.P[b * V * V + i] : w.P[i];
  if (reg == 0) {
    // Plain: decomposition of A (F x V); leak-block: of N (V x V).
    const int m = leak ? V : F;
    std::copy(leak ? w.N.begin() : A.begin(), leak ? w.N.end() : A.begin() + w.svd_in.size(), w.svd_in.begin());
    lib<T>::svd(w.svd_in.data(), m, V, w.s.data(), w.U.data(), w.VT.data(), w.superb);
    for (int i = 0; i < V; ++i) w.S[i + size_t(V) * i] = w.s[i] > w.s[0] / 20 ? C(1 / w.s[i]) : C(0);
    lib<T>::gemm(CblasConjTrans, CblasNoTrans, V, V, V, w.VT.data(), V, w.S.data(), V, w.tmp.data(), V);
    if (leak) {
      lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, V, V, w.tmp.data(), V, w.U.data(), V, w.N.data(), V);
      for (size_t b = 0; b < nb; ++b)
        lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, F, V, w.N.data(), V, Ab(b), F, &w.CMK[b * V * F], V);
    } else {
      lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, F, V, w.tmp.data(), V, w.U.data(), F, w.CMK.data(), V);
    }
  } else if (reg == 1) {
    lib<T>::inverse(w.N.data(), V, w.ipiv);
    for (size_t b = 0; b < nb; ++b)
      lib<T>::gemm(CblasNoTrans, CblasConjTrans, V, F, V, w.N.data(), V, Ab(b), F, &w.CMK[b * V * F], V);
  } else {
    for (size_t b = 0; b < nb; ++b) {
      w.tmp = w.N;
      lib<T>::adjoint(F, V, Ab(b), &w.CMK[b * V * F]);
      lib<T>::solve(w.tmp.data(), V, &w.CMK[b * V * F], F, w.ipiv);
    }
  }
  for (size_t b = 0; b < c.nBands; ++b)
    lib<T>::gemm(CblasNoTrans, CblasNoTrans, V, nC, F, &w.CMK[(leak ? b : 0) * V * F], V, &Y[b * size_t(F) * nC], F,
                 &w.W[b * size_t(V) * nC], V);
  benchmark::DoNotOptimize(w.W.data());
}

template <typename T>
std::vector<typename lib<T>::C> random_matrix(size_t n, unsigned seed) {
  std::vector<float2> r = random_slice(n, seed);
  std::vector<typename lib<T>::C> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = typename lib<T>::C(r[i].x, r[i].y);
  return m;
}

template <typename T>
void BM_kernel(benchmark::State& st, bench_case c, int reg, bool leak, bool cold) {
  std::vector<boost::shared_ptr<nyx_data<float2> > > bufs;
  const size_t n = c.slice();
  for (size_t b = 0; b < c.nBands; ++b) {
    bufs.push_back(boost::make_shared<nyx_data<float2> >("data"));
    bufs.back()->allocate(n, 0, false);
    const std::vector<float2> r = random_slice(n, unsigned(b + 1));
    std::copy(r.begin(), r.end(), bufs.back()->get(0));
  }
  auto ws = boost::make_shared<nyx_data<T> >("data");
  boost::posix_time::ptime times[7];
  timed(st, cold, [&] {
    // PEShift 1 without readout transform leaves the references as they are.
    bool ok = leak ? GRAPPA_MB2aa_calcWeights_blocking<T>(bufs, c.K, c.nCols, c.nLines, c.nChannels, c.nBands, 1, 0, 0,
                                                          c.nLines / 2, times, 0, ws, 0, nullptr, reg, false, true, 1)
                   : GRAPPA_MB2aa_calcWeights<T>(bufs, c.K, c.nCols, c.nLines, c.nChannels, c.nBands, 1, 0, 0,
                                                 c.nLines / 2, times, 0, ws, 0, nullptr, reg, false, true, 1);
    if (!ok) st.SkipWithError("kernel calculation failed");
  });
}

template <typename T>
void BM_kernel_algebra(benchmark::State& st, bench_case c, int reg, bool leak) {
  const size_t F = c.F(), V = c.K * c.K * c.nChannels;
  std::vector<typename lib<T>::C> A = random_matrix<T>(F * V * (leak ? c.nBands : 1), 1);
  std::vector<typename lib<T>::C> Y = random_matrix<T>(F * c.nChannels * c.nBands, 2);
  kernel_work<T> w(c, reg, leak);
  timed(st, false, [&] { kernel_algebra<T>(c, reg, leak, A, Y, w); });
}

// The band buffers an unaliasing fills; the server hands every slice fresh
// ones, so each call starts with them released (as GETRESULT leaves them).
struct band_outputs {
  explicit band_outputs(size_t n) {
    for (size_t b = 0; b < n; ++b) {
      owned.emplace_back(new nyx_data<float2>("data"));
      out.push_back(owned.back().get());
    }
  }
  void release() {
    for (nyx_data<float2>* o : out) o->release_mem(-1);
  }
  std::vector<std::unique_ptr<nyx_data<float2> > > owned;
  std::vector<nyx_data<float2>*> out;
};

template <typename T>
void BM_resolve(benchmark::State& st, bench_case c, bool cold) {
  const size_t n = c.slice(), V = c.K * c.K * c.nChannels;
  nyx_data<float2> mb("data");
  mb.allocate(n, 0, false);
  const std::vector<float2> r = random_slice(n, 3);
  std::copy(r.begin(), r.end(), mb.get(0));
  nyx_data<T> ws("data");
  ws.allocate(V * c.nBands * c.nChannels, 0, false);
  const std::vector<float2> w = random_slice(ws.size(0), 4);
  for (size_t i = 0; i < w.size(); ++i) ws.get(0)[i] = T{w[i].x, w[i].y};
  band_outputs bands(c.nBands);
  std::vector<nyx_data<float2>*>& out = bands.out;
  boost::posix_time::ptime times[6];
  CM_Array<float2> mbv(mb.get(0), c.nCols, c.nChannels, c.nLines, 1);
  CM_Array<T> wsv(ws.get(0), V, c.nBands * c.nChannels, 1, 1);
  timed(st, cold, [&] {
    bands.release();
    if (!GRAPPA_MB2aa_resolve<T>(mbv, wsv, c.K, c.nBands, 1, 0, 0, c.nLines / 2, times, 0, out, 0, nullptr, false, 1,
                                 1))
      st.SkipWithError("unaliasing failed");
  });
}

template <typename T>
void BM_resolve_algebra(benchmark::State& st, bench_case c) {
  const size_t V = c.K * c.K * c.nChannels, nWP = c.nWP(), nOut = c.nBands * c.nChannels;
  std::vector<typename lib<T>::C> local = random_matrix<T>(V * nWP, 5), ws = random_matrix<T>(V * nOut, 6);
  std::vector<typename lib<T>::C> tt(nWP * nOut);
  timed(st, false, [&] {
    lib<T>::gemm(CblasTrans, CblasNoTrans, int(nWP), int(nOut), int(V), local.data(), int(V), ws.data(), int(V),
                 tt.data(), int(nWP));
    benchmark::DoNotOptimize(tt.data());
  });
}

// ---- on a simulated device ----------------------------------------------------

// A host slice uploaded to device memory of the calling thread's device.
template <typename T>
T* on_device(const std::vector<T>& v) {
  T* d = nullptr;
  if (cudaMalloc(&d, v.size() * sizeof(T)) != cudaSuccess) return nullptr;
  cudaMemcpy(d, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return d;
}

// The unaliasing on device 0, its thread set up as a GPU calculation thread
// is; every call starts from the same multiband slice (the readout transform
// changes it in place).
template <typename T>
void BM_resolve_gpu(benchmark::State& st, bench_case c, bool roft) {
  gpu_setup thread(0, "bench");
  thread.setup();
  const size_t n = c.slice(), V = c.K * c.K * c.nChannels;
  const std::vector<float2> r = random_slice(n, 3);
  float2* pristine = on_device(r);
  nyx_data<float2> mb("data");
  mb.allocate(n, 1, false);
  const std::vector<float2> w = random_slice(V * c.nBands * c.nChannels, 4);
  std::vector<T> wt(w.size());
  for (size_t i = 0; i < w.size(); ++i) wt[i] = T{w[i].x, w[i].y};
  T* ws = on_device(wt);
  band_outputs bands(c.nBands);
  std::vector<nyx_data<float2>*>& out = bands.out;
  boost::posix_time::ptime times[6];
  CM_Array<float2> mbv(mb.get(1), c.nCols, c.nChannels, c.nLines, 1);
  CM_Array<T> wsv(ws, V, c.nBands * c.nChannels, 1, 1);
  auto call = [&] {
    bands.release();
    cudaMemcpy(mb.get(1), pristine, n * sizeof(float2), cudaMemcpyDeviceToDevice);
    return GRAPPA_MB2aa_resolve<T>(mbv, wsv, c.K, c.nBands, 1, 0, 0, c.nLines / 2, times, 0, out, 1, thread.handle(),
                                   roft, 1, 1);
  };
  if (!call()) st.SkipWithError("unaliasing failed");
  for (auto _ : st)
    if (!call()) st.SkipWithError("unaliasing failed");
  bands.release();
  cudaFree(pristine);
  cudaFree(ws);
}

// The product copied back into image order on device 0, alone.
template <typename T>
void BM_copy_resolved_gpu(benchmark::State& st, bench_case c) {
  gpu_setup thread(0, "bench");
  thread.setup();
  const size_t nOut = c.nBands * c.nChannels, o = (c.K + 1) >> 1;
  const std::vector<float2> r = random_slice(c.nWP() * nOut, 5);
  std::vector<T> tt_host(r.size());
  for (size_t i = 0; i < r.size(); ++i) tt_host[i] = T{r[i].x, r[i].y};
  T* tt = on_device(tt_host);
  T* res = on_device(std::vector<T>(c.slice() * c.nBands));
  for (auto _ : st) {
    cudaError_t e =
        mb_unwrap_copy_resolved_cuda<T, T>(res, c.nCols, c.nChannels, c.nLines, tt, c.nWP(), c.nChannels, c.nCols,
                                           c.nLines, c.nChannels, c.K, c.K, c.nCols + 2 * c.K, c.nBands, o, o);
    if (e != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) st.SkipWithError("copy failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(2 * c.slice() * c.nBands * sizeof(T)));
  cudaFree(tt);
  cudaFree(res);
}

template <typename T>
void register_gpu_case(const bench_case& c, const char* prec) {
#if defined(NYX_GPU_SIM)
  const std::string base = std::string("unalias/") + prec + "/" + c.name + "/gpu";
  benchmark::RegisterBenchmark((base + "/algorithm").c_str(), BM_resolve_gpu<T>, c, false)
      ->Iterations(4)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/roft/algorithm").c_str(), BM_resolve_gpu<T>, c, true)
      ->Iterations(4)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/copy_resolved").c_str(), BM_copy_resolved_gpu<T>, c)
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond);
#else
  (void)c;
  (void)prec;
#endif
}

// Collects the real time and page faults of every run for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::pair<double, double> > runs;  // seconds, minflt per call
  void ReportRuns(const std::vector<Run>& rs) override {
    for (const Run& r : rs) {
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/iterations:"));
      auto f = r.counters.find("minflt");
      // With threads, iterations counts every thread's calls: per call is
      // the wall time divided by the calls of one thread.
      const double calls = double(r.iterations) / double(r.threads);
      runs[name] = {r.real_accumulated_time / calls, f == r.counters.end() ? 0.0 : double(f->second)};
    }
    ConsoleReporter::ReportRuns(rs);
  }
};

const char* reg_name(int reg) { return reg == 0 ? "svd" : reg == 1 ? "inv" : "gesv"; }

typedef std::vector<std::pair<std::string, std::string> > pair_list;

template <typename T>
void register_case(const bench_case& c, const char* prec, pair_list& pairs) {
  const bool single = std::string(prec) == "single";
  for (bool leak : {false, true})
    for (int reg : {0, 1, 3}) {
      // The single-precision decomposition of the core's CPU path crashes in
      // the library at these sizes (left to the core); it is not timed.
      if (reg == 0 && single) continue;
      const std::string base =
          std::string("kernel/") + prec + "/" + c.name + "/" + reg_name(reg) + (leak ? "/leak" : "/plain");
      benchmark::RegisterBenchmark((base + "/algebra").c_str(), BM_kernel_algebra<T>, c, reg, leak)
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "/algorithm").c_str(), BM_kernel<T>, c, reg, leak, false)
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
      pairs.push_back({base + "/algorithm", base + "/algebra"});
      if (single && reg == 1 && !leak) {
        benchmark::RegisterBenchmark((base + "/cold/algorithm").c_str(), BM_kernel<T>, c, reg, leak, true)
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
        pairs.push_back({base + "/cold/algorithm", base + "/algebra"});
      }
    }
  const std::string base = std::string("unalias/") + prec + "/" + c.name;
  benchmark::RegisterBenchmark((base + "/algebra").c_str(), BM_resolve_algebra<T>, c)
      ->Iterations(4)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/algorithm").c_str(), BM_resolve<T>, c, false)
      ->Iterations(4)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/cold/algorithm").c_str(), BM_resolve<T>, c, true)
      ->Iterations(4)
      ->Unit(benchmark::kMillisecond);
  pairs.push_back({base + "/algorithm", base + "/algebra"});
  pairs.push_back({base + "/cold/algorithm", base + "/algebra"});
  // Eight at once: each call's wall time while eight threads run it.
  benchmark::RegisterBenchmark((base + "/x8/algebra").c_str(), BM_resolve_algebra<T>, c)
      ->Iterations(3)
      ->Threads(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((base + "/x8/algorithm").c_str(), BM_resolve<T>, c, false)
      ->Iterations(3)
      ->Threads(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  pairs.push_back({base + "/x8/algorithm", base + "/x8/algebra"});
}

// Thread-suffixed names ("/real_time/threads:8") reduced to the registered one.
std::string registered(const std::string& name) {
  const size_t t = name.find("/real_time");
  return t == std::string::npos ? name : name.substr(0, t);
}

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--no-huge-pages")) {
#if __has_include("core/nyx_mem_cache.h")
      nyx_mem_cache::set_huge_pages(false);
#endif
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
#if defined(NYX_GPU_SIM)
  nyx_sim::device_config gpu;
  gpu.total_mem = size_t(16) << 30;
  gpu.major = 8;
  nyx_sim::configure({gpu});
#endif
  pair_list pairs;
  for (const bench_case& c : kCases) {
    register_case<float2>(c, "single", pairs);
    register_case<double2>(c, "double", pairs);
    register_gpu_case<float2>(c, "single");
    register_gpu_case<double2>(c, "double");
  }
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::map<std::string, std::pair<double, double> > runs;
  for (const auto& r : rep.runs) runs[registered(r.first)] = r.second;
  std::printf("\n%-52s %12s %12s %7s %10s\n", "case", "algorithm s", "algebra s", "ratio", "minflt");
  for (const auto& p : pairs) {
    auto a = runs.find(p.first), b = runs.find(p.second);
    if (a == runs.end() || b == runs.end()) continue;
    const std::string name = p.first.substr(0, p.first.size() - std::string("/algorithm").size());
    std::printf("%-52s %12.3f %12.3f %7.2f %10.0f\n", name.c_str(), a->second.first, b->second.first,
                a->second.first / b->second.first, a->second.second);
  }
  return 0;
}
