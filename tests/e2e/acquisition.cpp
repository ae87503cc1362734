/*
 * Makes the data of a synthetic acquisition, computes offline what the server should answer, and
 * plays the clients that upload the data and compare the replies. build() has to finish before any
 * worker starts, because the workers read the slices and expected results from one shared object
 * without locking. Among themselves the workers share only the counter of those that have joined;
 * each writes to its own report. Groups and repetitions count from 1 as on the wire, while the
 * vectors are indexed from 0.
 */
#include "e2e/acquisition.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <thread>

namespace nyx_e2e {

namespace {

// Each repetition sees the same bands with its own complex gain, so that a
// result of the wrong repetition or group cannot pass.
slice_t scaled(const slice_t& s, std::complex<float> f) {
  slice_t out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    std::complex<float> v = std::complex<float>(s[i].x, s[i].y) * f;
    out[i].x = v.real();
    out[i].y = v.imag();
  }
  return out;
}

template <typename K>
bool offline_bands(const nyx_test::offline_job& job, const acquisition& a, const slice_t& mb,
                   const std::vector<K>& kernel, std::vector<slice_t>& bands) {
  return nyx_test::offline_unalias<K>(job, a.geometry(), mb, kernel, bands);
}

}  // namespace

acquisition::acquisition() : test_job(sized(2, 3, 1, 32, 32, 8)) {
  job_id = "e2e-job";
  PEShift = 3;
  RegularizationAlgo = 1;
  DoublePrecisionKernelCalc = 0;  // 0 sp, 1 dp->sp, 2 dp, -1 the server's default
  FixKernelScaling = true;
}

// Can be called again after parameters change: every container it fills is cleared or reassigned
// first. After a false return, expected may be only partly filled.
bool acquisition::build() {
  const nyx_test::slice_geometry g = geometry();
  sb.clear();
  mb.assign(size_t(reps), std::vector<slice_t>(size_t(nMBSlices)));
  expected.assign(size_t(reps), std::vector<std::vector<slice_t> >(size_t(nMBSlices)));
  for (int m = 1; m <= nMBSlices; ++m) {
    nyx_test::synthetic_options opt;
    // Gives each group its own data: with seed 11, group 1 uses 7930 and group 2 uses 15849.
    opt.seed = seed + unsigned(m) * 7919u;
    sb.push_back(nyx_test::make_sb_slices(g, opt));
  }
  for (int r = 1; r <= reps; ++r) {
    // Repetition 1 gets magnitude 1.25 and phase 0.7 rad, repetition 3 gets 1.75 and 2.1 rad.
    const std::complex<float> gain = std::polar(1.0f + 0.25f * float(r), 0.7f * float(r));
    for (int m = 1; m <= nMBSlices; ++m) {
      std::vector<slice_t> bands;
      // Only the multiband input is scaled; the references in sb stay as they are, so one kernel
      // per group serves all repetitions.
      for (const slice_t& s : sb[size_t(m - 1)]) bands.push_back(scaled(s, gain));
      mb[size_t(r - 1)][size_t(m - 1)] = nyx_test::make_mb_slice(bands, g, PEShift, SBShiftPEFactor, size_t(echo_line));
    }
  }
  // With simulated calculations there is nothing to compare: the band lists in expected stay
  // empty, which run_worker takes as the sign to skip the comparison.
  if (FakeKernelCalcDelay != 0 || FakeUnwrapCalcDelay != 0) return true;

  nyx_test::offline_job job;
  job.KernelSize = size_t(KernelSize);
  job.PEShift = PEShift;
  job.SBShiftPEFactor = SBShiftPEFactor;
  job.MBShiftPEFactor = MBShiftPEFactor;
  job.echo_line = size_t(echo_line);
  job.RegularizationAlgo = RegularizationAlgo;
  job.PerformRoFT = PerformRoFT;
  job.FixKernelScaling = FixKernelScaling;
  job.LeakBlockKernel = LeakBlockKernel;
  job.idx = place;
  job.cublas_handle = device_handle;
  // A job that sends -1 leaves the choice to the server, so the caller states the outcome in
  // precision_mode, for example 1 for a double kernel converted to single. If both are -1, the
  // single-precision branch below runs.
  const int mode = precision_mode >= 0 ? precision_mode : DoublePrecisionKernelCalc;
  for (int m = 1; m <= nMBSlices; ++m) {
    const std::vector<slice_t>& refs = sb[size_t(m - 1)];
    std::vector<float2> ksp;
    std::vector<double2> kdp;
    if (mode > 0) {
      if (!nyx_test::offline_kernel<double2>(job, g, refs, kdp)) return false;
      if (mode == 1) {
        // The server converts the double kernel to single for unaliasing.
        ksp.resize(kdp.size());
        for (size_t i = 0; i < kdp.size(); ++i) ksp[i] = make_float2(float(kdp[i].x), float(kdp[i].y));
      }
    } else if (!nyx_test::offline_kernel<float2>(job, g, refs, ksp)) {
      return false;
    }
    for (int r = 1; r <= reps; ++r) {
      std::vector<slice_t>& out = expected[size_t(r - 1)][size_t(m - 1)];
      const slice_t& in = mb[size_t(r - 1)][size_t(m - 1)];
      // Mode 2 unaliases with the double kernel; ksp is empty then.
      bool ok = mode == 2 ? offline_bands(job, *this, in, kdp, out) : offline_bands(job, *this, in, ksp, out);
      if (!ok) return false;
    }
  }
  return true;
}

void run_worker(const acquisition& a, unsigned short port, int index, int n_workers, std::atomic<int>& joined,
                worker_report& out) {
  nyx_test::protocol_client c(port);
  c.set_timeout(150);
  out.worker_id = c.start_job(a.job_id, a.startjob_headers("proc" + std::to_string(index)));
  // Counted even when the job was refused, so that a failed worker does not keep the others
  // waiting for the full 30 seconds.
  joined.fetch_add(1);
  if (out.worker_id <= 0) {
    out.failures.push_back("STARTJOB answered worker id " + std::to_string(out.worker_id));
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // After 30 seconds the worker goes on regardless, so a client that never joins cannot hang the
  // test.
  while (joined.load() < n_workers && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const long w = out.worker_id;
  const nyx_test::slice_geometry g = a.geometry();
  const int eco_line = a.echo_line + 1;
  // Records a failure and carries on, so one bad reply does not hide later ones and ENDJOB is
  // still sent.
  auto expect_200 = [&out](const nyx_test::http_response& r, const std::string& what) {
    if (r.status != 200 || !r.received) out.failures.push_back(what + ": " + r.status_line);
  };
  // With 4 groups and 3 workers, index 0 takes groups 1 and 4, index 1 takes 2 and index 2 takes
  // 3. A worker without a group only joins and ends the job.
  std::vector<int> mine;
  for (int m = 1; m <= a.nMBSlices; ++m)
    if ((m - 1) % n_workers == index) mine.push_back(m);

  for (int m : mine)
    for (size_t b = 0; b < g.nBands; ++b)
      expect_200(c.put_sb_raw(w, a.sb_slice(m, b), 1, eco_line, a.sb[size_t(m - 1)][b]),
                 "PUTSBRAW " + std::to_string(a.sb_slice(m, b)));

  // All of this worker's groups are uploaded before the first result of the repetition is
  // requested.
  for (int r = 1; r <= a.reps; ++r) {
    for (int m : mine)
      expect_200(c.put_mb_raw(w, m, r, 1, eco_line, a.mb[size_t(r - 1)][size_t(m - 1)]),
                 "PUTMBRAW " + std::to_string(m) + " rep " + std::to_string(r));
    for (int m : mine) {
      for (size_t b = 0; b < g.nBands; ++b) {
        const int s = a.sb_slice(m, b);
        const std::string what = "GETRESULT " + std::to_string(s) + " rep " + std::to_string(r);
        nyx_test::http_response res = c.get_result(w, s, 1, r);
        expect_200(res, what);
        if (res.status != 200) continue;
        // For example, 32 x 32 samples on 8 channels at 8 bytes each make 65536 bytes.
        const size_t bytes = g.elements() * sizeof(float2);
        if (res.body.size() != bytes || res.header("Content-Length") != std::to_string(bytes) ||
            res.header("Content-Type") != "binary") {
          out.failures.push_back(what + ": " + std::to_string(res.body.size()) + " bytes");
          continue;
        }
        // Counted before the comparison, so simulated runs reach the full number of results too.
        ++out.results;
        if (a.expected[size_t(r - 1)][size_t(m - 1)].empty()) continue;  // simulated calculations
        const slice_t got = nyx_test::slice_from_bytes(res.body);
        const slice_t& want = a.expected[size_t(r - 1)][size_t(m - 1)][b];
        const double e = nyx_test::relative_error(got, want, g, 0);
        // The negated test is also true for NaN, which is stored as 1e9 so that it exceeds any
        // sensible tolerance instead of slipping through.
        if (!(e <= out.max_error)) out.max_error = std::isnan(e) ? 1e9 : e;
      }
    }
  }
  expect_200(c.end_job(w, a.job_id), "ENDJOB");
}

// Returns one report per worker, in index order. The vector has its full size before the first
// thread starts, so the references handed to the threads stay valid until the joins.
std::vector<worker_report> run_acquisition(const acquisition& a, unsigned short port, int n_workers) {
  std::vector<worker_report> reports(static_cast<size_t>(n_workers));
  std::atomic<int> joined(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < n_workers; ++i)
    threads.emplace_back([&, i] { run_worker(a, port, i, n_workers, joined, reports[size_t(i)]); });
  for (auto& t : threads) t.join();
  return reports;
}

// Sets parameters only; the caller still has to run build(). Fields not set here keep the
// constructor's values.
acquisition small_acquisition(const std::string& job_id) {
  acquisition a;
  a.job_id = job_id;
  a.nCols = a.nLines = 128;
  a.nChannels = 2;
  a.nBands = 2;
  a.nMBSlices = 1;
  a.reps = 1;
  a.KernelSize = 3;
  return a;
}

}  // namespace nyx_e2e
