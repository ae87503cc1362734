// GPU rearrangement kernels of the slice-GRAPPA kernel calculation and of the
// unaliasing, with their launchers. Every launcher but the resolved copy's
// uses 16 x 16 thread blocks on the default stream, a grid of
// max(1, (e + 15) >> 4) per extent e (low 32 bits); each returns the
// launch's error without synchronising. S values are converted to T part by
// part; single precision is flushed to zero.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/gpu/nyx_gpu.h"

// sum[n(nx y + x) + k] = addend[...] (accumulate 0) or += addend[...], k < n;
// threads x < nx, y < ny.
template <typename T, typename S>
cudaError_t mb_kernel_sum_sb_cuda(T* sum, S* addend, size_t n, size_t nx, size_t ny, size_t accumulate);

// Source matrix: thread (x < lines - wl, y < cols - wc) fills row
// r = x (cols - wc) + y with the window at (line x, column y): column
// c = j wl wc + m wc + q holds data[(x + m) dataCols dataCh + j dataCols + y + q].
template <typename T, typename S>
cudaError_t mb_kernel_fill_src_cuda(T* A, size_t ld, S* data, size_t dataCols, size_t dataCh, size_t lines, size_t cols,
                                    size_t ch, size_t wl, size_t wc);

// Targets, one launch per band b < nb: thread (x < lines - wl, channel y < ch)
// copies run values from line x + lineOff, column colOff of band b to
// target[ld (chPerBand b + y) + (cols - wc) x + k].
template <typename T, typename S>
cudaError_t mb_kernel_fill_tgt_cuda(T* target, size_t ld, size_t chPerBand, std::vector<S*> bands, size_t lines,
                                    size_t cols, size_t ch, size_t nb, size_t wl, size_t wc, size_t run, size_t colOff,
                                    size_t lineOff);

// Padded copy of the multiband slice: thread (channel x, line y) copies run
// values from src (y sd2 + x) sd1 to padded pd1 (pd2 (y + lineOff) + x) + colOff.
template <typename T, typename S>
cudaError_t mb_unwrap_copy_src_work_cuda(T* padded, size_t pd1, size_t pd2, S* src, size_t sd1, size_t sd2, size_t run,
                                         size_t lines, size_t channels, size_t lineOff, size_t colOff);

// Neighbourhood matrix: thread (x < padLines - lineExt, y < padCols - colExt)
// fills column r = x (padCols - colExt) + y of localSrc (leading dimension ld).
template <typename T>
cudaError_t mb_unwrap_sort_reduced_cuda(T* localSrc, size_t ld, T* padded, size_t pd1, size_t pd2, size_t nCols,
                                        size_t nLines, size_t channels, size_t lineExt, size_t colExt, size_t padCols,
                                        size_t padLines);

// Copy back into image order: for band b < bands, channel y, line l and
// column i < run, resolved[d1 (d2 d3 b + y) + d1 d2 l + i] =
// tt[ttLd (ttD2 b + y) + (run + k) (l + lineOff) + colOff + i]. One thread per
// (column, line, band) on blocks of 32 x 8 (the grid's third dimension is
// the band), looping over the channels.
template <typename D, typename S>
cudaError_t mb_unwrap_copy_resolved_cuda(D* resolved, size_t d1, size_t d2, size_t d3, S* tt, size_t ttLd, size_t ttD2,
                                         size_t run, size_t lines, size_t channels, size_t kUnused, size_t k,
                                         size_t padColsUnused, size_t bands, size_t colOff, size_t lineOff);

// One band to single precision: thread (channel x, line y) copies run values
// from resolved rd1 (rd2 (band rd3 + y) + x) to out od1 (od2 y + x).
template <typename D, typename S>
cudaError_t mb_unwrap_copy_unwrapped_cuda(D* out, size_t od1, size_t od2, S* resolved, size_t rd1, size_t rd2,
                                          size_t rd3, size_t run, size_t lines, size_t channels, size_t band);
