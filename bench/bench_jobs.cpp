// Job creation time and memory (ordinary and largest accepted job), the
// first use of a repetition, the status poll, and the queue.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>

#include "jobs/job_manager.h"
#include "support/test_job.h"

namespace {

// The ordinary job of the jobs tests in a given shape.
nyx_test::test_job shaped(int64_t nBands, int64_t nMBSlices, int64_t nEchoes) {
  nyx_test::test_job j;
  j.process = "bench";
  j.nBands = nBands;
  j.nMBSlices = nMBSlices;
  j.nEchoes = nEchoes;
  return j;
}
const nyx_test::test_job shapes[] = {shaped(8, 8, 1), shaped(32, 128, 16)};  // ordinary; top of every range

size_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

size_t create(job_manager& m, const nyx_test::test_job& s, const std::string& id) {
  return nyx_test::start_job(m, nyx_test::with_id(s, id));
}

// Time of create_new_job; heap bytes the job holds afterwards.
void BM_CreateJob(benchmark::State& state) {
  const nyx_test::test_job& s = shapes[state.range(0)];
  double heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<job_manager>();
    const size_t before = heap_in_use();
    state.ResumeTiming();
    benchmark::DoNotOptimize(create(*m, s, "job"));
    state.PauseTiming();
    heap = static_cast<double>(heap_in_use() - before);
    m.reset();
    state.ResumeTiming();
  }
  const double per_echo_slots = 3.0 * s.nEchoes * s.nBands * s.nMBSlices;
  state.counters["per_echo_slots"] = per_echo_slots;
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["bytes_per_slot"] = heap / per_echo_slots;
}
BENCHMARK(BM_CreateJob)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Closing the job: every slot and built repetition released.
void BM_EndJob(benchmark::State& state) {
  const nyx_test::test_job& s = shapes[state.range(0)];
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<job_manager>();
    job_manager::worker_ptr w = m->get_worker_info(create(*m, s, "job"));
    // A second open job keeps the cleanup (and its 10 ms pause) out.
    create(*m, s, "other");
    for (int rep = 1; rep <= 16; ++rep) m->set_status_MBUnwrapping(w, 1, 1, rep, status_data_ready);
    state.ResumeTiming();
    benchmark::DoNotOptimize(m->end_job(w));
    state.PauseTiming();
    w.reset();
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EndJob)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// First lookup of a repetition builds its multiband and image slots.
void BM_FirstUseOfRepetition(benchmark::State& state) {
  const nyx_test::test_job& s = shapes[state.range(0)];
  job_manager m;
  job_manager::worker_ptr w = m.get_worker_info(create(m, s, "job"));
  int rep = 0;
  for (auto _ : state) {
    if (++rep > 4096) {
      state.PauseTiming();
      m.end_job(w);
      w = m.get_worker_info(create(m, s, "job"));
      rep = 1;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(m.get_ptr_MBRawData(w, 1, 1, rep));
    benchmark::DoNotOptimize(m.get_ptr_MBUnwrappedImg(w, 1, 1, rep));
  }
}
BENCHMARK(BM_FirstUseOfRepetition)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// GETRESULT's poll of an image slot, touched or not.
void BM_StatusPoll(benchmark::State& state) {
  job_manager m;
  job_manager::worker_ptr w = m.get_worker_info(create(m, shapes[0], "job"));
  const int rep = state.range(0) ? 2 : 1;
  m.set_status_MBUnwrapping(w, 5, 1, 2, status_processing);
  for (auto _ : state) benchmark::DoNotOptimize(m.get_status_MBUnwrapping(w, 5, 1, rep));
}
BENCHMARK(BM_StatusPoll)->Arg(0)->Arg(1);

// Push and pop of one event with 1000 others queued.
void BM_QueuePushPop(benchmark::State& state) {
  calculation_queue q;
  for (int i = 0; i < 1000; ++i) q.push(calculation_event());
  for (auto _ : state) {
    q.push(calculation_event());
    benchmark::DoNotOptimize(q.pop(true, 0));
  }
}
BENCHMARK(BM_QueuePushPop);

}  // namespace

BENCHMARK_MAIN();
