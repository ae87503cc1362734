// Centred FFT of one slice as the algorithms call it (len = nCols 104,
// count = nLines x nChannels = 90 x 32, single precision) against FFTW called
// directly on the same batch; under the GPU simulator also on a simulated
// device, from a thread set up as a GPU calculation thread is.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <vector>

#include "core/nyx_utils_fft.h"
#include "jobs/gpu_devices.h"
#include "platform/cpu/nyx_cpu_dft.h"
#if defined(NYX_GPU_SIM)
#include "platform/gpu/sim/nyx_sim_control.h"
#endif

namespace {

const int kLen = 104;
const int kCount = 90 * 32;

std::vector<float2> slice() {
  std::vector<float2> v((size_t)kLen * kCount);
  for (size_t i = 0; i < v.size(); ++i) v[i] = make_float2((float)(i % 7) - 3, (float)(i % 5) - 2);
  return v;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * (int64_t)kLen * kCount * (int64_t)sizeof(float2));
}

// What the algorithms do: one forward call (descriptor per call, plans cached).
void BM_nyxCalcFFT_cpu(benchmark::State& state) {
  auto v = slice();
  for (auto _ : state) {
    bool ok = nyxCalcFFT<float2>(v.data(), state.range(0) ? 1 : -1, kLen, kCount, 0);
    benchmark::DoNotOptimize(ok);
  }
  set_bytes(state);
}
BENCHMARK(BM_nyxCalcFFT_cpu)->Arg(1)->Arg(0)->ArgName("forward");

#if defined(NYX_GPU_SIM)
// One slice's transform on a simulated device: plan (or the kept one),
// both modulations and the transform.
void BM_nyxCalcFFT_gpu(benchmark::State& state) {
  nyx_sim::device_config gpu;
  gpu.major = 8;
  nyx_sim::configure({gpu});
  {
    gpu_setup thread(0, "bench");
    thread.setup();
    auto v = slice();
    float2* d = nullptr;
    cudaMalloc(&d, v.size() * sizeof(float2));
    cudaMemcpy(d, v.data(), v.size() * sizeof(float2), cudaMemcpyHostToDevice);
    for (auto _ : state) {
      bool ok = nyxCalcFFT<float2>(d, state.range(0) ? 1 : -1, kLen, kCount, 1);
      if (!ok) state.SkipWithError("transform failed");
    }
    cudaFree(d);
  }
  set_bytes(state);
}
BENCHMARK(BM_nyxCalcFFT_gpu)->Arg(1)->Arg(0)->ArgName("forward");
#endif

// The same with the plan cache and FFTW's wisdom emptied before every call:
// what measured planning per call would cost.
void BM_nyxCalcFFT_cpu_uncached(benchmark::State& state) {
  auto v = slice();
  for (auto _ : state) {
    nyx_cpu::dft_clear_plan_cache();
    fftwf_forget_wisdom();
    bool ok = nyxCalcFFT<float2>(v.data(), 1, kLen, kCount, 0);
    benchmark::DoNotOptimize(ok);
  }
  set_bytes(state);
}
BENCHMARK(BM_nyxCalcFFT_cpu_uncached);

// Only the two modulation passes.
void BM_nyxFFTShift(benchmark::State& state) {
  auto v = slice();
  for (auto _ : state) {
    nyxFFTShift<float2, float>(v.data(), kLen, kCount, 1.0f);
    nyxFFTShift<float2, float>(v.data(), kLen, kCount, 1.0f / kLen);
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_nyxFFTShift);

// FFTW straight on the batch, plan made once with the given planner flag.
void BM_fftw_direct(benchmark::State& state) {
  auto v = slice();
  auto* p = reinterpret_cast<fftwf_complex*>(v.data());
  const unsigned flags = state.range(0) ? FFTW_MEASURE : FFTW_ESTIMATE;
  if (!state.range(0)) fftwf_forget_wisdom();
  auto backup = v;
  fftwf_plan plan =
      fftwf_plan_many_dft(1, &kLen, kCount, p, nullptr, 1, kLen, p, nullptr, 1, kLen, FFTW_FORWARD, flags);
  v = backup;
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  set_bytes(state);
}
BENCHMARK(BM_fftw_direct)->Arg(0)->Arg(1)->ArgName("measure");

// FFTW with a fresh estimated plan per call (no wisdom from measured plans).
void BM_fftw_plan_per_call(benchmark::State& state) {
  auto v = slice();
  auto* p = reinterpret_cast<fftwf_complex*>(v.data());
  for (auto _ : state) {
    fftwf_forget_wisdom();
    fftwf_plan plan =
        fftwf_plan_many_dft(1, &kLen, kCount, p, nullptr, 1, kLen, p, nullptr, 1, kLen, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_fftw_plan_per_call);

}  // namespace

BENCHMARK_MAIN();
