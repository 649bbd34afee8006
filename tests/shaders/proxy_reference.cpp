/*
 * Computes in doubles what the proxy pass should output for one texel, keeping intermediate
 * results so a mismatch can be traced to a stage. A texel is decoded to h, converted to BT.2020,
 * pulled into gamut, scaled to nits, capped at the peak and PQ-encoded. The functions share no
 * mutable state.
 */
#include "proxy_reference.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace talvex::shader_test::reference {

namespace {
constexpr double m1 = 0.159301758, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
}  // namespace

double Pq(double y) {
  const double ym = std::pow(y, m1);
  return std::pow((c1 + c2 * ym) / (1.0 + c3 * ym), m2);
}

double PqToNits(double e) {
  const double ep = std::pow(e, 1.0 / m2);
  // The clamp covers codes near 0, where ep falls below c1 and the fractional power would give
  // NaN.
  return 10000.0 * std::pow(std::max(ep - c1, 0.0) / (c2 - c3 * ep), 1.0 / m1);
}

Rgb ProxyDecode(const Rgb& texel) {
  Rgb h{};
  for (int i = 0; i < 3; ++i) {
    const double a = SignedPow(texel[i], 2.2);
    // The curve runs on the magnitude and the sign is put back, so negative channels survive to
    // the gamut step.
    h[i] = std::copysign(std::pow(SrgbEncode(std::fabs(a)), 2.2), a);
  }
  return h;
}

ProxyStages ProxyFromH(const Rgb& h, double peak, double ui) {
  ProxyStages r{};
  static constexpr double m[3][3] = {{0.627403915, 0.329283029, 0.0433130674},
                                     {0.069097288, 0.919540405, 0.0113623152},
                                     {0.0163914394, 0.0880133063, 0.895595253}};
  for (int i = 0; i < 3; ++i) r.bt2020[i] = m[i][0] * h[0] + m[i][1] * h[1] + m[i][2] * h[2];
  const Rgb& x = r.bt2020;
  Rgb p;
  for (int i = 0; i < 3; ++i) p[i] = SignedPow(x[i], 0.401373327);
  // A negative luminance counts as 0 (a power of it has no value).
  const double y =
      std::pow(std::max(x[0] * 0.2627002 + x[1] * 0.677998066 + x[2] * 0.0593017153, 0.0), 0.401373327);
  const double mn = std::min({p[0], p[1], p[2], 0.0});
  // Picks k so the lowest negative channel lands on 0: y = 0.6, mn = -0.2 gives k = 0.75 and 0.6 +
  // 0.75 * -0.8 = 0. Without negatives k is 1; the guard avoids 0/0 for black.
  const double k = y - mn == 0.0 ? 1.0 : 1.0 - (-mn) / (y - mn);
  for (int i = 0; i < 3; ++i) r.pulled[i] = SignedPow(y + k * (p[i] - y), 2.49144602);
  Rgb n;
  for (int i = 0; i < 3; ++i) n[i] = r.pulled[i] * ui;
  // Including peak keeps the scale at or below 1 and preserves channel ratios: 2000, 500, 0 at
  // peak 1000 becomes 1000, 250, 0.
  const double mx = std::max({n[0], n[1], n[2], peak});
  for (int i = 0; i < 3; ++i) {
    r.nits[i] = n[i] * (peak / mx);
    r.output[i] = Pq(std::max(r.nits[i], 0.0) / 10000.0);
  }
  return r;
}

ProxyStages ProxyReference(const Rgb& texel, double peak, double ui) {
  return ProxyFromH(ProxyDecode(texel), peak, ui);
}

std::span<const ProxyTexel> ProxyTexels() {
  // Static, because the returned span only points at the array.
  static const ProxyTexel texels[] = {
      {"white", {1.0, 1.0, 1.0}},
      {"grey", {0.5, 0.5, 0.5}},
      {"black", {0.0, 0.0, 0.0}},
      {"above the peak", {8.0, 8.0, 8.0}},
      {"bright colour above the peak", {6.0, 2.0, 0.5}},
      {"saturated red", {1.0, 0.0, 0.0}},
      {"saturated blue", {0.0, 0.0, 1.0}},
      {"negative red, none after conversion", {-0.3, 0.8, 0.2}},
      {"negative red after conversion", {-0.8, 0.5, 0.5}},
      {"negative green after conversion", {0.6, -0.7, 0.4}},
      {"negative blue after conversion", {0.7, 0.6, -0.9}},
      {"negative luminance", {-1.0, 0.01, 0.01}},
  };
  return texels;
}

}  // namespace talvex::shader_test::reference
