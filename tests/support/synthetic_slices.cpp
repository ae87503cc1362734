/*
 * Makes k-space test data by building images and transforming them, and measures how far two
 * slices differ. make_sb_slices weights random texture with coil profiles in image space, takes it
 * to k-space with centred_dft and adds noise; make_mb_slice then sums those bands under the phases
 * from shift_phase. The encoded slices skip this physics and carry their own indices as values.
 * Slices are addressed through slice_geometry::at, whereas the working image is plain line by
 * column for a single channel.
 */
#include "support/synthetic_slices.h"

#include <cmath>
#include <random>

namespace nyx_test {

namespace {

typedef std::complex<double> cd;
const double kPi = 3.14159265358979323846;

// Centred forward DFT of n values with stride: origin of both indices at n/2.
void centred_dft(cd* v, size_t n, size_t stride) {
  // The input is copied out first because each output needs the whole input, while the results go
  // back over the same strided elements.
  std::vector<cd> in(n), out(n);
  for (size_t i = 0; i < n; ++i) in[i] = v[i * stride];
  for (size_t k = 0; k < n; ++k) {
    cd s = 0;
    for (size_t j = 0; j < n; ++j) {
      // n / 2 is an integer division, so for n = 32 index 16 is the origin: k = 16 gives angle 0
      // for every j, a plain sum. The conversion to double comes before the subtraction, as
      // unsigned indices below the origin would wrap.
      double a = -2 * kPi * (double(j) - double(n / 2)) * (double(k) - double(n / 2)) / double(n);
      s += in[j] * cd(std::cos(a), std::sin(a));
    }
    // Scaling by 1/sqrt(n) keeps the total power the same in image and k-space.
    out[k] = s / std::sqrt(double(n));
  }
  for (size_t i = 0; i < n; ++i) v[i * stride] = out[i];
}

}  // namespace

// One generator serves the shared texture, then each band's own texture and its channels' noise,
// so reordering these loops changes the data a given seed yields.
std::vector<slice_t> make_sb_slices(const slice_geometry& g, const synthetic_options& opt) {
  std::mt19937 rng(opt.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<slice_t> out(g.nBands, slice_t(g.elements()));
  std::vector<cd> img(g.nLines * g.nCols), common(g.nLines * g.nCols);
  for (cd& r : common) r = cd(gauss(rng), gauss(rng));
  // The squares of the two weights add up to 1, so the texture's variance does not depend on the
  // correlation: 0.6 gives 0.8 for the band's own part. The correlation must lie within -1 to 1
  // for the root to be real.
  const double c = opt.texture_correlation, own = std::sqrt(1.0 - c * c);
  for (size_t b = 0; b < g.nBands; ++b) {
    // Random texture of the band, partly shared with the other bands.
    std::vector<cd> rho(g.nLines * g.nCols);
    for (size_t i = 0; i < rho.size(); ++i) rho[i] = c * common[i] + own * cd(gauss(rng), gauss(rng));
    // Centres the stack of bands on z = 0: two bands at spacing 0.35 lie at -0.175 and 0.175.
    const double z = (double(b) - 0.5 * double(g.nBands - 1)) * opt.band_spacing;
    for (size_t ch = 0; ch < g.nChannels; ++ch) {
      // A ring of coils around the field of view, alternately above and
      // below the middle slice, each with a smooth phase.
      const double th = 2 * kPi * double(ch) / double(g.nChannels);
      const double cz = (ch % 2 ? 0.25 : -0.25);
      const double cx = 0.9 * std::cos(th), cy = 0.9 * std::sin(th);
      for (size_t line = 0; line < g.nLines; ++line)
        for (size_t col = 0; col < g.nCols; ++col) {
          const double y = double(line) / double(g.nLines) - 0.5;
          // Shrinks only the coordinate the coils see, not the texture: at 0.25, x runs from
          // -0.125 to just under 0.125.
          const double x = (double(col) / double(g.nCols) - 0.5) * opt.readout_variation;
          const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz);
          const double mag = 1.0 / (1.0 + 2.0 * d2);
          const double ph = 1.2 * (x * cy - y * cx) + 2.0 * z * cz + 0.7 * double(ch);
          img[line * g.nCols + col] = rho[line * g.nCols + col] * std::polar(mag, ph);
        }
      for (size_t line = 0; line < g.nLines; ++line) centred_dft(&img[line * g.nCols], g.nCols, 1);
      for (size_t col = 0; col < g.nCols; ++col) centred_dft(&img[col], g.nLines, g.nCols);
      double power = 0;
      for (const cd& v : img) power += std::norm(v);
      // Halving the mean power splits the noise evenly between real and imaginary parts, so
      // together they have opt.noise times this channel's RMS.
      const double sigma = opt.noise * std::sqrt(power / double(img.size()) / 2);
      for (size_t line = 0; line < g.nLines; ++line)
        for (size_t col = 0; col < g.nCols; ++col) {
          const cd v = img[line * g.nCols + col] + sigma * cd(gauss(rng), gauss(rng));
          out[b][g.at(line, ch, col)] = make_float2(float(v.real()), float(v.imag()));
        }
    }
  }
  return out;
}

std::complex<double> shift_phase(size_t line, size_t echo_line, size_t band, int PEShift, int shiftFactor) {
  if (PEShift <= 1 || shiftFactor == 0 || band == 0) return 1.0;
  // With PEShift 2, shiftFactor 1 and band 1 the slope is -pi, so the sign alternates from line to
  // line, starting at +1 on echo_line.
  const double slope = double(shiftFactor) * (-2 * kPi) * double(band) / double(PEShift);
  return std::polar(1.0, (double(line) - double(echo_line)) * slope);
}

slice_t make_mb_slice(const std::vector<slice_t>& sb, const slice_geometry& g, int PEShift, int shiftFactor,
                      size_t echo_line) {
  // Sums in double and rounds to float once at the end, so the error does not grow with the number
  // of bands.
  std::vector<cd> acc(g.elements());
  for (size_t b = 0; b < g.nBands; ++b)
    for (size_t line = 0; line < g.nLines; ++line) {
      const cd p = shift_phase(line, echo_line, b, PEShift, shiftFactor);
      for (size_t ch = 0; ch < g.nChannels; ++ch)
        for (size_t col = 0; col < g.nCols; ++col) {
          const size_t i = g.at(line, ch, col);
          acc[i] += p * cd(sb[b][i].x, sb[b][i].y);
        }
    }
  slice_t mb(g.elements());
  for (size_t i = 0; i < mb.size(); ++i) mb[i] = make_float2(float(acc[i].real()), float(acc[i].imag()));
  return mb;
}

float2 encoded_sample(size_t band, size_t ch, size_t line, size_t col) {
  return make_float2(float(ch * 4096 + line * 64 + col), float(band + 1));
}

slice_t make_encoded_slice(const slice_geometry& g, size_t band) {
  slice_t s(g.elements());
  for (size_t line = 0; line < g.nLines; ++line)
    for (size_t ch = 0; ch < g.nChannels; ++ch)
      for (size_t col = 0; col < g.nCols; ++col) s[g.at(line, ch, col)] = encoded_sample(band, ch, line, col);
  return s;
}

double norm_interior(const slice_t& a, const slice_geometry& g, size_t border) {
  double s = 0;
  for (size_t line = border; line + border < g.nLines; ++line)
    for (size_t ch = 0; ch < g.nChannels; ++ch)
      for (size_t col = border; col + border < g.nCols; ++col) {
        const float2 v = a[g.at(line, ch, col)];
        s += double(v.x) * v.x + double(v.y) * v.y;
      }
  return std::sqrt(s);
}

// b is the reference and must not be zero throughout the interior, since its norm is the divisor.
// Both norms have to cover the same region, so the loop bounds here must match those of
// norm_interior.
double relative_error(const slice_t& a, const slice_t& b, const slice_geometry& g, size_t border) {
  double e = 0;
  for (size_t line = border; line + border < g.nLines; ++line)
    for (size_t ch = 0; ch < g.nChannels; ++ch)
      for (size_t col = border; col + border < g.nCols; ++col) {
        const size_t i = g.at(line, ch, col);
        const double dx = double(a[i].x) - b[i].x, dy = double(a[i].y) - b[i].y;
        e += dx * dx + dy * dy;
      }
  return std::sqrt(e) / norm_interior(b, g, border);
}

}  // namespace nyx_test
