/*
 * Renders grey test frames by finding, for each pixel, the spot of an endless noise picture that
 * the camera view puts there. Hashed values at whole coordinates are blended into smooth noise,
 * and two sizes of it are summed into the picture that render samples. The sequences only choose
 * views; shaky takes its offsets from the same hash, so equal arguments give equal frames.
 */
#include "support/motionframes.h"

#include <algorithm>
#include <cmath>

namespace support::motion {
namespace {

// Hashes the coordinates in unsigned arithmetic, where overflow wraps by definition, and scales
// the low 16 bits to 0..1.
double lattice(int x, int y, std::uint32_t salt) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u + salt;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return double(h & 0xFFFF) / 65535.0;
}

double noise(double x, double y, double cell, std::uint32_t salt) {
  double gx = x / cell, gy = y / cell;
  // floor, not a plain cast, keeps cells continuous below zero: -0.5 lies in cell -1 at fraction
  // 0.5.
  int ix = static_cast<int>(std::floor(gx)), iy = static_cast<int>(std::floor(gy));
  double fx = gx - ix, fy = gy - iy;
  // Eases the fraction so the slope is zero at cell edges and no creases show: 0.25 becomes
  // 0.15625.
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  double a = lattice(ix, iy, salt), b = lattice(ix + 1, iy, salt);
  double c = lattice(ix, iy + 1, salt), d = lattice(ix + 1, iy + 1, salt);
  return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
}

double picture(double x, double y) {
  // The sum stays within 30..250, so it fits a byte.
  return 30 + 150 * noise(x, y, 7.0, 11u) + 70 * noise(x, y, 3.0, 977u);
}

}  // namespace

Frame render(const View& v, bool flat) {
  Frame f(160 * 160, 128);
  if (flat) return f;
  double c = std::cos(-v.turn), s = std::sin(-v.turn);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x) {
      // The point of the picture that lands on (x, y).
      double u = x + 0.5 - 80, w = y + 0.5 - 80;
      // Undoes the view in reverse: turn, then scale, then shift. With dx = 5 a pixel reads 5 to
      // the left, so the picture moves right.
      double pu = (c * u - s * w) / v.scale - v.dx, pw = (s * u + c * w) / v.scale - v.dy;
      double val = picture(pu + 1000, pw + 1000);
      f[y * 160 + x] = static_cast<std::uint8_t>(std::clamp(std::lround(val), 0L, 255L));
    }
  return f;
}

// Frame 0 is the unmoved view; the scale compounds, so a step of 1.1 gives 1.21 at frame 2.
std::vector<Frame> steady(int count, View step) {
  std::vector<Frame> out;
  for (int k = 0; k < count; ++k)
    out.push_back(render({step.dx * k, step.dy * k, std::pow(step.scale, k), step.turn * k}));
  return out;
}

std::vector<Frame> shaky(int count, double amount, std::uint32_t seed) {
  std::vector<Frame> out;
  for (int k = 0; k < count; ++k) {
    // Stretches 0..1 to -amount..amount: 0.75 with amount 4 gives 2.
    double dx = (lattice(k, 1, seed) * 2 - 1) * amount;
    double dy = (lattice(k, 2, seed) * 2 - 1) * amount;
    out.push_back(render({dx, dy, 1, 0}));
  }
  return out;
}

Frame with_border(Frame f, int cols, int rows, std::uint8_t fill) {
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x)
      if (x < cols || x >= 160 - cols || y < rows || y >= 160 - rows) f[y * 160 + x] = fill;
  return f;
}

}  // namespace support::motion
