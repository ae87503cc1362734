// Reference math of the slice-GRAPPA tests, in double precision and written
// straight from the formulas: source and target matrices, least-squares
// kernels (plain and leak-block), the readout transform and the unaliasing.
#pragma once

#include <complex>
#include <vector>

#include "support/synthetic_slices.h"

namespace grappa_ref {

typedef std::complex<double> cd;

struct cmat {
  size_t rows = 0, cols = 0;
  std::vector<cd> v;  // column-major
  cmat() = default;
  cmat(size_t r, size_t c) : rows(r), cols(c), v(r * c) {}
  cd& operator()(size_t r, size_t c) { return v[r + rows * c]; }
  const cd& operator()(size_t r, size_t c) const { return v[r + rows * c]; }
};

typedef std::vector<cd> cslice;  // slice body layout

cslice to_complex(const nyx_test::slice_t& s);
nyx_test::slice_t to_float(const cslice& s);

// The centred readout transform along the columns (sign -1 inverse, scaled 1/n).
cslice roft(const cslice& s, const nyx_test::slice_geometry& g, int sign);
// Each line times the shift phase of the band.
cslice shifted(const cslice& s, const nyx_test::slice_geometry& g, size_t band, int PEShift, int shiftFactor,
               size_t echo_line);

// A[r, c] = S(col y + q, ch j, line x + m), r = x (nCols - K) + y, c = j K K + m K + q.
cmat source(const cslice& S, const nyx_test::slice_geometry& g, size_t K);
// Y[r, ch] = R(col y + h, ch, line x + h).
cmat targets(const cslice& R, const nyx_test::slice_geometry& g, size_t K);

cmat mul(const cmat& a, const cmat& b);  // a b
cmat adj(const cmat& a);                 // a^H
cmat solve(cmat a, cmat b);              // a^-1 b by elimination with partial pivoting

// W0 of every band, [band][target channel][coefficient], from prepared references.
std::vector<cd> kernel_plain(const std::vector<cslice>& R, const nyx_test::slice_geometry& g, size_t K);
std::vector<cd> kernel_leak_block(const std::vector<cslice>& R, const nyx_test::slice_geometry& g, size_t K);

// out_b(line, ch, col) = factor sum_c window(line + o, col + o)[c] ws[c, b nChannels + ch]
// over the zero-padded slice, before any shift or transform.
std::vector<cslice> unalias(const cslice& mb, const std::vector<cd>& ws, const nyx_test::slice_geometry& g, size_t K,
                            cd factor);

// Largest |a_i - f b_i| over max |f b_i|.
double max_rel_diff(const std::vector<cd>& a, const std::vector<cd>& b, cd f = 1.0);

template <typename T>
std::vector<cd> to_cd(const std::vector<T>& v) {
  std::vector<cd> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = cd(v[i].x, v[i].y);
  return out;
}

}  // namespace grappa_ref
