// Synthetic slice data for the reconstruction tests: single-band slices
// (readout and phase-encode k-space) of random texture seen through smooth
// coil sensitivities that differ from band to band, their multiband sum with
// the phase-encode shifts a job asks for, self-describing samples for layout
// checks, and a helper that runs kernel calculation and unaliasing offline.
// Slices are in the slice body layout: element (col, ch, line) at
// col + nCols (ch + nChannels line).
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "core/cm_array.h"
#include "core/nyx_data.h"
#include "grappa/mb_grappa_calc.h"
#include "grappa/mb_grappa_calc_blocking.h"
#include "grappa/mb_grappa_resolve.h"
#include "platform/gpu/nyx_gpu.h"

namespace nyx_test {

typedef std::vector<float2> slice_t;

struct slice_geometry {
  size_t nCols = 32;
  size_t nLines = 32;
  size_t nChannels = 8;
  size_t nBands = 2;
  size_t elements() const { return nCols * nChannels * nLines; }
  size_t at(size_t line, size_t ch, size_t col) const { return col + nCols * (ch + nChannels * line); }
};

struct synthetic_options {
  unsigned seed = 1;
  // How strongly the coil sensitivities vary along the readout (columns):
  // 1 is a plain ring of coils, 0 makes them constant along the readout.
  // After the readout transform one kernel serves every image column, so
  // the default keeps that variation small.
  double readout_variation = 0.25;
  // Distance of the bands (slice positions) from each other, in FOV units:
  // smaller values make the bands' coil profiles more alike.
  double band_spacing = 0.35;
  // Correlation of the bands' textures (0: independent objects; near 1:
  // nearly the same object in every band, as in neighbouring slices).
  double texture_correlation = 0.0;
  // Receiver noise, relative to the RMS of a channel's k-space samples;
  // noise-free data from smooth sensitivities make the fit ill-conditioned.
  double noise = 0.01;
};

// One k-space slice per band.
std::vector<slice_t> make_sb_slices(const slice_geometry& g, const synthetic_options& opt = synthetic_options());

// The phase a band's line gets from the phase-encode shift:
// exp(i (line - echo_line) shiftFactor (-2 pi) band / PEShift), 1 for PEShift <= 1.
std::complex<double> shift_phase(size_t line, size_t echo_line, size_t band, int PEShift, int shiftFactor);

// The multiband slice: sum over bands of each band with its shift phase.
slice_t make_mb_slice(const std::vector<slice_t>& sb, const slice_geometry& g, int PEShift, int shiftFactor,
                      size_t echo_line);

// Self-describing sample: real part ch 4096 + line 64 + col, imaginary part
// band + 1 (all exact in single precision and decodable after a band sum).
float2 encoded_sample(size_t band, size_t ch, size_t line, size_t col);
slice_t make_encoded_slice(const slice_geometry& g, size_t band);

// Relative error ||a - b|| / ||b|| over lines and columns in [border, n - border).
double relative_error(const slice_t& a, const slice_t& b, const slice_geometry& g, size_t border);
double norm_interior(const slice_t& a, const slice_geometry& g, size_t border);

// One offline kernel calculation and unaliasing.
struct offline_job {
  size_t KernelSize = 5;
  int PEShift = 1;
  int SBShiftPEFactor = 0;
  int MBShiftPEFactor = 0;
  size_t echo_line = 16;
  int RegularizationAlgo = 1;
  bool PerformRoFT = false;
  bool FixKernelScaling = true;
  bool LeakBlockKernel = false;
  int idx = 0;  // place; a device place needs the calling thread set up on it
  cublasContext* cublas_handle = nullptr;
};

// The kernel of the given references at place job.idx, brought back to the host.
template <typename T>
bool offline_kernel(const offline_job& job, const slice_geometry& g, const std::vector<slice_t>& sb,
                    std::vector<T>& kernel) {
  std::vector<boost::shared_ptr<nyx_data<float2> > > bufs;
  for (size_t b = 0; b < g.nBands; ++b) {
    boost::shared_ptr<nyx_data<float2> > d = boost::make_shared<nyx_data<float2> >("data");
    d->allocate(g.elements(), 0, false);
    std::copy(sb[b].begin(), sb[b].end(), d->get(0));
    if (job.idx != 0) d->copy_to(job.idx);
    bufs.push_back(d);
  }
  boost::shared_ptr<nyx_data<T> > ws = boost::make_shared<nyx_data<T> >("data");
  boost::posix_time::ptime times[7];
  bool ok =
      job.LeakBlockKernel
          ? GRAPPA_MB2aa_calcWeights_blocking<T>(bufs, job.KernelSize, g.nCols, g.nLines, g.nChannels, g.nBands,
                                                 job.PEShift, 0, job.SBShiftPEFactor, job.echo_line, times, 0, ws,
                                                 job.idx, job.cublas_handle, job.RegularizationAlgo, job.PerformRoFT,
                                                 job.FixKernelScaling, 1)
          : GRAPPA_MB2aa_calcWeights<T>(bufs, job.KernelSize, g.nCols, g.nLines, g.nChannels, g.nBands, job.PEShift, 0,
                                        job.SBShiftPEFactor, job.echo_line, times, 0, ws, job.idx, job.cublas_handle,
                                        job.RegularizationAlgo, job.PerformRoFT, job.FixKernelScaling, 1);
  if (!ok) return false;
  kernel.resize(ws->size(job.idx));
  if (job.idx == 0)
    std::copy(ws->get(0), ws->get(0) + kernel.size(), kernel.begin());
  else
    ws->copy_to(job.idx, kernel.data(), kernel.size());
  return true;
}

// Unaliasing of one multiband slice with a host kernel, at place job.idx;
// the bands come back to the host.
template <typename T>
bool offline_unalias(const offline_job& job, const slice_geometry& g, const slice_t& mb, const std::vector<T>& kernel,
                     std::vector<slice_t>& bands) {
  nyx_data<float2> mbd("data");
  mbd.allocate(g.elements(), 0, false);
  std::copy(mb.begin(), mb.end(), mbd.get(0));
  nyx_data<T> wsd("data");
  wsd.allocate(kernel.size(), 0, false);
  std::copy(kernel.begin(), kernel.end(), wsd.get(0));
  if (job.idx != 0) {
    mbd.copy_to(job.idx);
    wsd.copy_to(job.idx);
  }
  std::vector<boost::shared_ptr<nyx_data<float2> > > outs;
  std::vector<nyx_data<float2>*> out_ptrs;
  for (size_t b = 0; b < g.nBands; ++b) {
    outs.push_back(boost::make_shared<nyx_data<float2> >("data"));
    out_ptrs.push_back(outs.back().get());
  }
  const size_t V = job.KernelSize * job.KernelSize * g.nChannels;
  CM_Array<float2> mbv(mbd.get(job.idx), g.nCols, g.nChannels, g.nLines, 1);
  CM_Array<T> wsv(wsd.get(job.idx), V, g.nBands * g.nChannels, 1, 1);
  boost::posix_time::ptime times[6];
  if (!GRAPPA_MB2aa_resolve<T>(mbv, wsv, job.KernelSize, g.nBands, job.PEShift, 0, job.MBShiftPEFactor, job.echo_line,
                               times, 0, out_ptrs, job.idx, job.cublas_handle, job.PerformRoFT, 1, 1))
    return false;
  bands.assign(g.nBands, slice_t(g.elements()));
  for (size_t b = 0; b < g.nBands; ++b) {
    if (job.idx == 0)
      std::copy(outs[b]->get(0), outs[b]->get(0) + g.elements(), bands[b].begin());
    else
      outs[b]->copy_to(job.idx, bands[b].data(), g.elements());
  }
  return true;
}

}  // namespace nyx_test
