/*
 * Recomputes kernels and unaliased slices with plain loops, as a yardstick for the fast code. A
 * kernel is found by turning slices into a source and a target matrix, forming the normal
 * equations and solving them for each band. The resulting columns are appended band by band, and
 * unalias reads them back by the same layout, V coefficients per target channel. The readout
 * transform and the line shifts are separate steps that the caller applies, since neither the
 * kernel functions nor unalias call them.
 */
#include "grappa/grappa_reference.h"

#include <algorithm>
#include <cmath>

namespace grappa_ref {

using nyx_test::slice_geometry;

cslice to_complex(const nyx_test::slice_t& s) {
  cslice out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = cd(s[i].x, s[i].y);
  return out;
}

nyx_test::slice_t to_float(const cslice& s) {
  nyx_test::slice_t out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = make_float2(float(s[i].real()), float(s[i].imag()));
  return out;
}

// A direct sum over all pairs j, k. The alternating signs on input and output move the origin to
// the middle: four ones give 4 at k = 2 and 0 elsewhere. A forward pass followed by an inverse one
// restores the input, because the signs cancel and only the inverse divides by n.
cslice roft(const cslice& s, const slice_geometry& g, int sign) {
  const size_t n = g.nCols;
  const double pi = 3.14159265358979323846;
  cslice out(s.size());
  for (size_t line = 0; line < g.nLines; ++line)
    for (size_t ch = 0; ch < g.nChannels; ++ch) {
      const cd* in = &s[g.at(line, ch, 0)];
      cd* o = &out[g.at(line, ch, 0)];
      for (size_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (size_t j = 0; j < n; ++j) {
          const double a = (sign > 0 ? -2 : 2) * pi * double(j) * double(k) / double(n);
          acc += ((j % 2) ? -1.0 : 1.0) * in[j] * cd(std::cos(a), std::sin(a));
        }
        o[k] = ((k % 2) ? -1.0 : 1.0) * acc / (sign > 0 ? 1.0 : double(n));
      }
    }
  return out;
}

cslice shifted(const cslice& s, const slice_geometry& g, size_t band, int PEShift, int shiftFactor, size_t echo_line) {
  cslice out(s);
  for (size_t line = 0; line < g.nLines; ++line) {
    const cd p = nyx_test::shift_phase(line, echo_line, band, PEShift, shiftFactor);
    for (size_t ch = 0; ch < g.nChannels; ++ch)
      for (size_t col = 0; col < g.nCols; ++col) out[g.at(line, ch, col)] *= p;
  }
  return out;
}

// One row per window position, one column per coefficient. The strict x + K < nLines gives nLines
// - K positions, so 14 lines, 16 columns and K = 3 make 11 * 13 = 143 rows. K must not exceed
// either size, or the unsigned differences wrap.
cmat source(const cslice& S, const slice_geometry& g, size_t K) {
  const size_t F = (g.nLines - K) * (g.nCols - K), V = K * K * g.nChannels;
  cmat A(F, V);
  for (size_t x = 0; x + K < g.nLines; ++x)
    for (size_t y = 0; y + K < g.nCols; ++y)
      for (size_t j = 0; j < g.nChannels; ++j)
        for (size_t m = 0; m < K; ++m)
          for (size_t q = 0; q < K; ++q) A(x * (g.nCols - K) + y, j * K * K + m * K + q) = S[g.at(x + m, j, y + q)];
  return A;
}

// Row r belongs to the same window as row r of source, and the target is the sample at offset h in
// it: 1 for K = 3, 2 for K = 4 and 5.
cmat targets(const cslice& R, const slice_geometry& g, size_t K) {
  const size_t F = (g.nLines - K) * (g.nCols - K), h = K / 2;
  cmat Y(F, g.nChannels);
  for (size_t x = 0; x + K < g.nLines; ++x)
    for (size_t y = 0; y + K < g.nCols; ++y)
      for (size_t ch = 0; ch < g.nChannels; ++ch) Y(x * (g.nCols - K) + y, ch) = R[g.at(x + h, ch, y + h)];
  return Y;
}

cmat mul(const cmat& a, const cmat& b) {
  cmat c(a.rows, b.cols);
  for (size_t j = 0; j < b.cols; ++j)
    for (size_t k = 0; k < a.cols; ++k) {
      const cd bk = b(k, j);
      if (bk == 0.0) continue;
      const cd* ac = &a.v[a.rows * k];
      // Both pointers run down a column, which is contiguous in column-major storage; c starts at
      // zero from its constructor.
      cd* cc = &c.v[c.rows * j];
      for (size_t i = 0; i < a.rows; ++i) cc[i] += ac[i] * bk;
    }
  return c;
}

cmat adj(const cmat& a) {
  cmat t(a.cols, a.rows);
  for (size_t j = 0; j < a.cols; ++j)
    for (size_t i = 0; i < a.rows; ++i) t(j, i) = std::conj(a(i, j));
  return t;
}

// Takes copies because elimination overwrites both matrices, so callers can reuse N for the next
// band. a must be square and non-singular.
cmat solve(cmat a, cmat b) {
  const size_t n = a.rows;
  for (size_t k = 0; k < n; ++k) {
    // The largest entry left in the column becomes the pivot, which keeps the factors f at
    // magnitude 1 or below and limits rounding errors.
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::abs(a(i, k)) > std::abs(a(p, k))) p = i;
    for (size_t j = 0; j < n; ++j) std::swap(a(k, j), a(p, j));
    for (size_t j = 0; j < b.cols; ++j) std::swap(b(k, j), b(p, j));
    for (size_t i = k + 1; i < n; ++i) {
      const cd f = a(i, k) / a(k, k);
      if (f == 0.0) continue;
      for (size_t j = k; j < n; ++j) a(i, j) -= f * a(k, j);
      for (size_t j = 0; j < b.cols; ++j) b(i, j) -= f * b(k, j);
    }
  }
  // Back substitution from the last row up, since row k needs the solved rows below it. The k-- >
  // 0 form lets an unsigned k reach 0 and stop.
  for (size_t j = 0; j < b.cols; ++j)
    for (size_t k = n; k-- > 0;) {
      cd s = b(k, j);
      for (size_t i = k + 1; i < n; ++i) s -= a(k, i) * b(i, j);
      b(k, j) = s / a(k, k);
    }
  return b;
}

namespace {
void append(std::vector<cd>& ws, const cmat& W) { ws.insert(ws.end(), W.v.begin(), W.v.end()); }
}  // namespace

std::vector<cd> kernel_plain(const std::vector<cslice>& R, const slice_geometry& g, size_t K) {
  cslice S(g.elements());
  for (const cslice& r : R)
    for (size_t i = 0; i < S.size(); ++i) S[i] += r[i];
  // The sources come from the sum of all bands, so N is the same for each band and only the
  // right-hand side changes.
  const cmat A = source(S, g, K), Ah = adj(A), N = mul(Ah, A);
  std::vector<cd> ws;
  for (size_t b = 0; b < g.nBands; ++b) append(ws, solve(N, mul(Ah, targets(R[b], g, K))));
  return ws;
}

std::vector<cd> kernel_leak_block(const std::vector<cslice>& R, const slice_geometry& g, size_t K) {
  const size_t V = K * K * g.nChannels;
  std::vector<cmat> A;
  cmat N(V, V);
  for (size_t b = 0; b < g.nBands; ++b) {
    A.push_back(source(R[b], g, K));
    const cmat n = mul(adj(A[b]), A[b]);
    // Summing the bands' normal matrices equals stacking their equations. Only band b's own
    // sources enter its right-hand side, as the other bands' targets are zero for it.
    for (size_t i = 0; i < N.v.size(); ++i) N.v[i] += n.v[i];
  }
  std::vector<cd> ws;
  for (size_t b = 0; b < g.nBands; ++b) append(ws, solve(N, mul(adj(A[b]), targets(R[b], g, K))));
  return ws;
}

std::vector<cslice> unalias(const cslice& mb, const std::vector<cd>& ws, const slice_geometry& g, size_t K, cd factor) {
  // The window starts at line + o - K, which puts the output sample at offset K - o = K / 2, the h
  // used in targets.
  const size_t V = K * K * g.nChannels, o = (K + 1) / 2;
  std::vector<cslice> out(g.nBands, cslice(g.elements()));
  std::vector<cd> win(V);
  for (size_t line = 0; line < g.nLines; ++line)
    for (size_t col = 0; col < g.nCols; ++col) {
      // Window with padded top-left (line + o, col + o); padding K on each side.
      for (size_t j = 0; j < g.nChannels; ++j)
        for (size_t m = 0; m < K; ++m)
          for (size_t q = 0; q < K; ++q) {
            const long l = long(line + o + m) - long(K), c = long(col + o + q) - long(K);
            const bool in = l >= 0 && c >= 0 && l < long(g.nLines) && c < long(g.nCols);
            win[j * K * K + m * K + q] = in ? mb[g.at(size_t(l), j, size_t(c))] : cd(0);
          }
      for (size_t b = 0; b < g.nBands; ++b)
        for (size_t ch = 0; ch < g.nChannels; ++ch) {
          const cd* w = &ws[V * (ch + g.nChannels * b)];
          cd s = 0;
          for (size_t c = 0; c < V; ++c) s += win[c] * w[c];
          out[b][g.at(line, ch, col)] = factor * s;
        }
    }
  return out;
}

// Scales by the largest reference value overall, so tiny entries do not blow up the ratio. Vectors
// of different length give 1e300, which fails any sensible bound; an all-zero reference gives the
// absolute difference.
double max_rel_diff(const std::vector<cd>& a, const std::vector<cd>& b, cd f) {
  double d = 0, m = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    d = std::max(d, std::abs(a[i] - f * b[i]));
    m = std::max(m, std::abs(f * b[i]));
  }
  if (a.size() != b.size()) return 1e300;
  return m > 0 ? d / m : d;
}

}  // namespace grappa_ref
