/*
 * Computes in double precision the colour that a post-process and tone-map pass writes for one
 * pixel, as the yardstick for the shader tests. PostProcessReference() carries a scene colour
 * through eight numbered stages, from the game's effects to the output encoding, and records the
 * result of each in Stages so that tests can look between them. The larger stages have functions
 * of their own, built on shared colour matrices; apart from constant tables they keep no state.
 * PassVariants() tells which inputs a pass has, while TestScene() and WithEffects() supply colours
 * and effect values that exercise the stages.
 */
#include "postprocess_reference.h"

#include <algorithm>
#include <cmath>

namespace talvex::shader_test::reference {

// Raises the magnitude and puts the sign back: -0.25 to the power 0.5 gives -0.5. A plain pow() of
// a negative number with a fractional exponent gives NaN.
double SignedPow(double x, double e) {
  return std::copysign(std::pow(std::fabs(x), e), x);
}

namespace {

using reference::SignedPow;  // beside the overload for colours below
using Matrix = std::array<Rgb, 3>;

Rgb Apply(const Matrix& m, const Rgb& v) {
  Rgb out{};
  for (int i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return out;
}
// The right-hand matrix acts first: Apply(Mul(a, b), v) equals Apply(a, Apply(b, v)) up to
// rounding.
Matrix Mul(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return out;
}
// Adjugate divided by determinant. There is no test for a singular matrix, which would divide by
// zero; the callers pass fixed, invertible colour matrices.
Matrix Inverse(const Matrix& m) {
  const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
               h = m[2][1], i = m[2][2];
  const double A = e * i - f * h, B = f * g - d * i, C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  return {{{A / det, (c * h - b * i) / det, (b * f - c * e) / det},
           {B / det, (a * i - c * g) / det, (c * d - a * f) / det},
           {C / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}
Rgb Scale(const Rgb& v, double s) {
  return {v[0] * s, v[1] * s, v[2] * s};
}
Rgb Lerp(const Rgb& a, const Rgb& b, double t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}
double Saturate(double x) {
  return std::clamp(x, 0.0, 1.0);
}
Rgb SignedPow(const Rgb& x, double e) {
  return {SignedPow(x[0], e), SignedPow(x[1], e), SignedPow(x[2], e)};
}
// Does not clamp, so callers must pass a t from 0 to 1. The result runs from 0 to 1 with zero
// slope at both ends.
double Smootherstep(double t) {
  return t * t * t * (t * (t * 6 - 15) + 10);
}
double Smoothstep(double a, double b, double x) {
  const double t = Saturate((x - a) / (b - a));
  return t * t * (3 - 2 * t);
}

constexpr Rgb kLuminance = {0.212639004, 0.715168655, 0.0721923187};
double Luminance(const Rgb& c) {
  return c[0] * kLuminance[0] + c[1] * kLuminance[1] + c[2] * kLuminance[2];
}
constexpr double kGrey = 0.18;

// BT.709 to XYZ from the primaries and D65.
const Matrix kBt709ToXyz = {{{0.412390799, 0.357584339, 0.180480788},
                             {0.212639006, 0.715168679, 0.0721923054},
                             {0.0193308187, 0.119194780, 0.950532152}}};
const Matrix kXyzToLms = {{{0.267050296, 0.847199023, -0.0347041674},
                           {-0.387068838, 1.16542995, 0.103022866},
                           {0.0267277937, -0.0272913165, 0.533326745}}};
constexpr Rgb kLmsScale = {0.940535843, 1.09922004, 1.72730708};

// Scales each LMS row so that white, (1, 1, 1), lands on (1, 1, 1): its L is about 1.0632 before
// the scale and 1.0632 * 0.9405 = 1 after. Greys thus have three equal components, and a curve
// applied to each component keeps them grey.
const Matrix& Bt709ToScaledLms() {
  static const Matrix m = [] {
    Matrix s = Mul(kXyzToLms, kBt709ToXyz);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s[i][j] *= kLmsScale[i];
    return s;
  }();
  return m;
}
const Matrix& ScaledLmsToBt709() {
  static const Matrix m = Inverse(Bt709ToScaledLms());
  return m;
}

const Matrix kBt709ToBt2020 = {{{0.627403915, 0.329283029, 0.0433130674},
                                {0.069097288, 0.919540405, 0.0113623152},
                                {0.0163914394, 0.0880133063, 0.895595253}}};
// Each row adds up to 4096 / 4096, so a grey has three equal LMS values. The last two rows of
// kIctcp add up to 0, so that grey then has no chroma.
const Matrix kBt2020ToIctcpLms = {{{1688 / 4096.0, 2146 / 4096.0, 262 / 4096.0},
                                   {683 / 4096.0, 2951 / 4096.0, 462 / 4096.0},
                                   {99 / 4096.0, 309 / 4096.0, 3688 / 4096.0}}};
const Matrix kIctcp = {{{0.5, 0.5, 0},
                        {6610 / 4096.0, -13613 / 4096.0, 7003 / 4096.0},
                        {17933 / 4096.0, -17390 / 4096.0, -543 / 4096.0}}};
const Matrix kBt709ToAp1 = {{{0.6130974024, 0.3395231462, 0.0473794514},
                             {0.0701937225, 0.9163538791, 0.0134523985},
                             {0.0206155929, 0.1095697729, 0.8698146342}}};

constexpr double kM1 = 0.159301758, kM2 = 78.84375, kC1 = 0.8359375, kC2 = 18.8515625, kC3 = 18.6875;
double PqEncode(double x) {  // 1.0 = 100 nits, sign-preserving
  const double ym = std::pow(std::fabs(x) * 0.01, kM1);
  return std::copysign(std::pow((kC1 + kC2 * ym) / (1 + kC3 * ym), kM2), x);
}
// Codes below the one for zero light would make the base negative and the power NaN, hence the
// max(). The divisor stays positive for codes up to about 1.99.
double PqDecode(double e) {
  const double ep = std::pow(std::fabs(e), 1 / kM2);
  return std::copysign(100 * std::pow(std::max(ep - kC1, 0.0) / (kC2 - kC3 * ep), 1 / kM1), e);
}
// Element 0 is the intensity, elements 1 and 2 the chroma. Stages 5 and 7 scale just the last two,
// which changes the saturation at constant intensity.
Rgb ToIctcp(const Rgb& c) {
  const Rgb lms = Apply(Mul(kBt2020ToIctcpLms, kBt709ToBt2020), c);
  return Apply(kIctcp, {PqEncode(lms[0]), PqEncode(lms[1]), PqEncode(lms[2])});
}
Rgb FromIctcp(const Rgb& i) {
  const Rgb pq = Apply(Inverse(kIctcp), i);
  return Apply(Inverse(Mul(kBt2020ToIctcpLms, kBt709ToBt2020)),
               {PqDecode(pq[0]), PqDecode(pq[1]), PqDecode(pq[2])});
}

// ---- Stage 3 ----

Rgb Grade(Rgb c, const Settings& s) {
  // Works on luminance alone and at the end scales the colour by new over old luminance, so the
  // ratios between channels survive. Exposure comes first, as the later steps measure the exposed
  // colour against grey.
  c = Scale(c, s.exposure);
  const double lum = Luminance(c);
  // Zero or negative luminance would break the divisions and powers below, so such a colour gets
  // the exposure and nothing else.
  if (lum <= 0) return c;
  const double y = lum / kGrey;
  // Grey (y = 1) stays put whatever the exponent. Flare raises the exponent mostly in the dark:
  // with contrast 1 and flare 0.05, y = 0.1 gets exponent 1.5 and falls to 0.032, while y = 10
  // gets 1.005.
  const double e = s.contrast * (y + s.flare) / y;
  const double ye = std::pow(y, e);
  const double yc = kGrey * ye;
  // The highlight weight is 0 up to grey and reaches 1 at ye = 5.56, where yc is 1.0, because
  // log2(5.56) * 0.4042 = 1.
  const double w = Smootherstep(ye > 1 ? Saturate(std::log2(ye) * 0.404214978) : 0.0);
  double yh = yc;
  if (s.highlights > 1) {
    yh = yc + w * (kGrey * std::pow(ye, s.highlights) - yc);
  } else if (s.highlights < 1) {
    // Lowering mirrors the raising: it computes the brighter value with exponent 2 - highlights
    // and reflects it about yc. With highlights 0.8 and ye = 10, yc is 1.8, d is 2.853 and yh
    // becomes 1.136, which is 0.18 * 10^0.8.
    const double d = yc + w * (kGrey * std::pow(ye, 2 - s.highlights) - yc);
    yh = d == 0 ? yc : yc * yc / d;
  }
  if (s.shadows != 1) {
    const double b = yh / kGrey;
    // Full weight at and below 0.01125, a sixteenth of grey, where -0.25 * log2(1/16) is 1; none
    // from grey upward. The threshold also keeps zero out of the logarithm.
    const double ws = yh > 0.01125 ? Smootherstep(Saturate(-0.25 * std::log2(b))) : 1.0;
    if (s.shadows > 1) {
      // For shadows 1.5 and b = 1/16, d is 0.18/64, so yh rises from 0.01125 to 0.045. The test
      // for zero covers a black that would otherwise be 0 / 0.
      const double d = yh + ws * (kGrey * std::pow(b, s.shadows) - yh);
      yh = d == 0 ? yh : yh * yh / d;
    } else {
      yh = yh + ws * (kGrey * std::pow(b, 2 - s.shadows) - yh);
    }
  }
  return Scale(c, std::max(yh, 0.0) / lum);
}

// ---- Stage 4 ----

constexpr Rgb kMbWeights = {0.689902723, 0.348321885, 0.0371597074};
constexpr std::array<double, 2> kMbWhite = {0.698328137, 0.0204761345};

// Takes unscaled LMS. The luminance is a sum of L and M alone and must not be zero; PerChannel()
// sees to that with its floor of 1e-7.
std::array<double, 2> Mb(const Rgb& lms) {
  const double lum = kMbWeights[0] * lms[0] + kMbWeights[1] * lms[1];
  return {kMbWeights[0] * lms[0] / lum, kMbWeights[2] * lms[2] / lum};
}

// The BT.2020 primaries in the MacLeod–Boynton plane, from their chromaticities.
std::array<std::array<double, 2>, 3> Bt2020Polygon() {
  const double xy[3][2] = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}};
  std::array<std::array<double, 2>, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const double x = xy[i][0], y = xy[i][1];
    out[i] = Mb(Apply(kXyzToLms, {x / y, 1, (1 - x - y) / y}));
  }
  return out;
}

// Pulls a colour straight toward white until it lies inside the BT.2020 triangle, at unchanged
// luminance. A limit of 1 leaves colours already inside as they are.
Rgb LimitPurity(const Rgb& scaled) {
  const Rgb lms = {scaled[0] / kLmsScale[0], scaled[1] / kLmsScale[1], scaled[2] / kLmsScale[2]};
  const double lum = kMbWeights[0] * lms[0] + kMbWeights[1] * lms[1];
  const auto mb = Mb(lms);
  const double dx = mb[0] - kMbWhite[0], dy = mb[1] - kMbWhite[1];
  // The ray from white leaves the convex polygon through the edge it meets first.
  static const auto polygon = Bt2020Polygon();
  double limit = 1;
  for (int i = 0; i < 3; ++i) {
    const auto& a = polygon[i];
    const auto& b = polygon[(i + 1) % 3];
    double nx = b[1] - a[1], ny = a[0] - b[0];
    // Turns the edge normal away from white, whichever way the polygon winds. An edge then limits
    // the ray only if nd is positive, that is, if the ray heads toward it.
    if (nx * (kMbWhite[0] - a[0]) + ny * (kMbWhite[1] - a[1]) > 0) nx = -nx, ny = -ny;
    const double nd = nx * dx + ny * dy;
    if (nd > 0) limit = std::min(limit, (nx * (a[0] - kMbWhite[0]) + ny * (a[1] - kMbWhite[1])) / nd);
  }
  const double r = kMbWhite[0] + dx * limit, s = kMbWhite[1] + dy * limit;
  return {r * lum / kMbWeights[0] * kLmsScale[0], (1 - r) * lum / kMbWeights[1] * kLmsScale[1],
          s * lum / kMbWeights[2] * kLmsScale[2]};
}

Rgb PerChannel(const Rgb& c, bool plus) {
  if (!plus) return {Saturate(FilmicCurve(c[0])), Saturate(FilmicCurve(c[1])), Saturate(FilmicCurve(c[2]))};
  Rgb lms = Apply(Bt709ToScaledLms(), c);
  for (double& x : lms) {
    x = std::max(x, 1e-7);
    // Above the join the filmic curve gives way to a straight line with matching value (0.1642)
    // and slope (about 1.801). An input of 1 gives about 1.747, so highlights stay unbounded until
    // stage 8 clips them.
    x = x < 0.121394277 ? FilmicCurve(x) : (x - 0.121394277) * 1.80095434 + 0.164208919;
  }
  return Apply(ScaledLmsToBt709(), LimitPurity(lms));
}

// ---- Stage 6 ----

Rgb Bilinear(const Lut& lut, double u, double v) {
  // Texel centres lie at half steps, so u = 0.5 / 256 hits column 0 exactly. Neighbours beyond the
  // edge are clamped into the table.
  const double tx = u * 256 - 0.5, ty = v * 16 - 0.5;
  const int x0 = int(std::floor(tx)), y0 = int(std::floor(ty));
  const double fx = tx - x0, fy = ty - y0;
  auto at = [&](int x, int y) { return lut.Texel(std::clamp(x, 0, 255), std::clamp(y, 0, 15)); };
  return Lerp(Lerp(at(x0, y0), at(x0 + 1, y0), fx), Lerp(at(x0, y0 + 1), at(x0 + 1, y0 + 1), fx), fy);
}

Rgb Tetrahedral(const Lut& lut, const Rgb& e) {
  Rgb base{}, f{};
  for (int i = 0; i < 3; ++i) {
    // The base stops at 14 so that the far corner exists: an input of 1 becomes base 14 with
    // fraction 1, not base 15 with a neighbour outside the cube.
    base[i] = std::min(std::floor(e[i] * 15), 14.0);
    f[i] = e[i] * 15 - base[i];
  }
  auto texel = [&](int dr, int dg, int db) {
    return lut.Texel(16 * (int(base[2]) + db) + int(base[0]) + dr, int(base[1]) + dg);
  };
  // The tetrahedron of the cube that holds the point: walk from the base corner along the
  // axes in the order of decreasing fraction.
  std::array<int, 3> order = {0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return f[a] > f[b]; });
  std::array<int, 3> step{};
  Rgb out = Scale(texel(0, 0, 0), 1 - f[order[0]]);
  for (int k = 0; k < 3; ++k) {
    step[order[k]] = 1;
    // The weights are differences of the sorted fractions and add up to 1. Fractions 0.7, 0.2 and
    // 0.5 for red, green and blue give 0.3 to the base, then 0.2, 0.3 and 0.2 along red, blue and
    // green.
    const double w = f[order[k]] - (k < 2 ? f[order[k + 1]] : 0.0);
    const Rgb t = texel(step[0], step[1], step[2]);
    for (int i = 0; i < 3; ++i) out[i] += w * t[i];
  }
  return out;
}

Rgb ApplyLut(const Lut& lut, const Rgb& c, bool plus) {
  Rgb inside{}, e{};
  for (int i = 0; i < 3; ++i) {
    // The table covers 0 to 1, so it is read with the clamped colour and the remainder is added
    // back at the end: 1.5 reads the entry for 1 and then gains 0.5.
    inside[i] = Saturate(c[i]);
    e[i] = std::pow(inside[i], 1 / 2.2);
  }
  Rgb graded;
  if (plus) {
    graded = Tetrahedral(lut, e);
  } else {
    const double slice = std::floor(e[2] * 15);
    // The factors place e on texel centres: 15/256 and 0.5/256 across, 15/16 and 0.5/16 down. At
    // full blue the second read falls past the last slice, but its weight is 0.
    const double u = slice / 16 + e[0] * 0.05859375 + 0.001953125, v = e[1] * 0.9375 + 0.03125;
    graded = Lerp(Bilinear(lut, u, v), Bilinear(lut, u + 1.0 / 16, v), e[2] * 15 - slice);
  }
  graded = SignedPow(graded, 2.2);
  for (int i = 0; i < 3; ++i) graded[i] += c[i] - inside[i];
  return graded;
}

}  // namespace

// Not clamped: it passes 1 at about x = 7.24 and tends to 2.51 / 2.43, about 1.033. Vanilla
// saturates the result in PerChannel().
double FilmicCurve(double x) {
  return x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14);
}
double SrgbEncode(double x) {
  return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
}
double SrgbDecode(double x) {
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

// The position of each value is its meaning to the shader, so the order must match the settings
// block there.
std::vector<float> Settings::Block() const {
  return {float(peak),
          float(game),
          float(ui),
          float(scene),
          float(type),
          float(exposure),
          float(highlights),
          float(shadows),
          float(contrast),
          float(saturation),
          float(highlight_saturation),
          float(blowout),
          float(flare),
          float(bloom),
          float(saturation_correction)};
}

GameConstants::GameConstants() {
  c[0] = {0, 0, 1, 1};  // the whole screen
  c[1] = {1, 1, 0, 0};  // the scene texture covers it
}

std::vector<float> GameConstants::Block(uint32_t registers) const {
  std::vector<float> out;
  for (uint32_t r = 0; r < registers; ++r)
    for (double v : c[r]) out.push_back(float(v));
  return out;
}

Lut Lut::Identity() {
  Lut lut;
  lut.rgba.resize(256 * 16 * 4);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 256; ++x) {
      // Sixteen tiles side by side, one per blue step, with red across and green down: x = 35, y =
      // 4 holds red 3/15, green 4/15 and blue 2/15.
      float* t = &lut.rgba[(size_t(y) * 256 + x) * 4];
      t[0] = float(x % 16) / 15.0f;
      t[1] = float(y) / 15.0f;
      t[2] = float(x / 16) / 15.0f;
      t[3] = 1.0f;
    }
  return lut;
}

Rgb Lut::Texel(int x, int y) const {
  const float* t = &rgba[(size_t(y) * 256 + x) * 4];
  return {t[0], t[1], t[2]};
}

Stages PostProcessReference(const Inputs& in) {
  const Settings& s = in.settings;
  const auto& g = in.game.c;
  const Variant& v = in.variant;
  const bool plus = s.type != 0;
  Stages out{};

  // 1.
  const double peak_ratio = SrgbDecode(std::pow(s.peak / s.game, 1 / 2.2));
  const double ui_ratio = s.game / s.ui;

  // 2. Every texture is a single texel, so the coordinate matters only to the grain and
  // the vignette.
  Rgb c = in.scene;
  if (v.bloom)
    for (int i = 0; i < 3; ++i) c[i] += in.bloom[i] * g[3][i] * g[3][3] * s.bloom;
  const double grey = c[0] * 0.2125 + c[1] * 0.7154 + c[2] * 0.0721;
  // The weight grows as the luminance drops below g[4][1]: the values of WithEffects() give (0.8 -
  // 0.5) * 2 = 0.6.
  const double night = Saturate((g[4][1] - in.luminance) * g[4][0]);
  c = Lerp(c, Rgb{grey * g[5][0], grey * g[5][1], grey * g[5][2]}, night);
  const uint32_t effects = v.EffectTextures();
  for (uint32_t k = 0; k < effects; ++k) {
    // In variants with 19 registers the last effect texture takes its tint from register 17. With
    // three effects the registers are 6, 7 and 17; otherwise 6, 7 and 8.
    const bool overlay = v.b0_registers == 19 && k + 1 == effects;
    const auto& tint = overlay ? g[17] : g[6 + k];
    for (int i = 0; i < 3; ++i) c[i] += in.effects[k][i] * tint[i] * tint[3];
  }
  if (v.grain) {
    const double cx = std::floor(in.screen[0] * in.grain_cells[0]);
    const double cy = std::floor(in.screen[1] * in.grain_cells[1]);
    const double x = std::sin(cx * 103.918404 + cy * 625.864014) * 43758.5469;
    const double noise = x - std::floor(x);
    c = Scale(c, 1 + g[9][0] * (2 * noise - 1));
  }
  const double qx = (in.screen[0] - g[11][0]) * g[11][2], qy = (in.screen[1] - g[11][1]) * g[11][3];
  c = Lerp(c, Rgb{g[10][0], g[10][1], g[10][2]}, Saturate(qx * qx + qy * qy) * g[10][3]);
  if (in.luminance > 0) c = Scale(c, 1 / in.luminance);
  out.game = c;

  // 3.
  if (s.exposure != 1 || s.highlights != 1 || s.shadows != 1 || s.contrast != 1 || s.flare != 0)
    c = Grade(c, s);
  out.graded = c;

  // 4.
  const Rgb t = PerChannel(c, plus);
  out.per_channel = t;
  const double lum = Luminance(c), mapped = Luminance(t);
  const Rgb scaled = lum > 0 ? Scale(c, mapped / lum) : Rgb{};
  // Dark colours keep their channel ratios; from a mapped luminance of 0.18 upward the per-channel
  // result is taken whole.
  c = Lerp(scaled, t, Saturate(mapped / kGrey));
  out.blended = c;

  // 5.
  if (s.saturation_correction != 1) {
    const Rgb target = ToIctcp(t);
    Rgb i = ToIctcp(c);
    const double c1 = std::hypot(target[1], target[2]), c2 = std::hypot(i[1], i[2]);
    // Never below 1, so the correction adds chroma but removes none. With a setting of 0.4 and c1
    // / c2 = 1.5, k is 1 + 0.6 * 0.5 = 1.3.
    const double k = c2 > 0 ? std::max(1.0, 1 + (1 - s.saturation_correction) * (c1 / c2 - 1)) : 1.0;
    i[1] *= k;
    i[2] *= k;
    c = FromIctcp(i);
  }
  out.corrected = c;

  // 6.
  if (s.scene != 0) c = Lerp(c, ApplyLut(*in.lut, c, plus), s.scene);
  if (g[16][3] != 0)
    c = SignedPow(Lerp(SignedPow(c, 1 / 2.2), {g[16][0], g[16][1], g[16][2]}, g[16][3]), 2.2);
  out.looked_up = c;

  // 7.
  if (s.saturation != 1 || s.highlight_saturation != 1 || s.blowout != 0) {
    Rgb i = ToIctcp(c);
    const double i_grey = ToIctcp({kGrey, kGrey, kGrey})[0];
    const double i_white = ToIctcp({1, 1, 1})[0];
    const double i_limit = plus ? ToIctcp({peak_ratio, peak_ratio, peak_ratio})[0] : i_white;
    const double highlight = Smoothstep(i_grey, i_white, i[0]);
    // The lower bound on the divisor matters when the peak lies at or below grey, where the range
    // would be zero or negative.
    const double blow = Saturate((i[0] - i_grey) / std::max(i_limit - i_grey, 1e-6));
    const double k = s.saturation * (1 + (s.highlight_saturation - 1) * highlight) *
                     std::max(1 - s.blowout * blow * blow, 0.0);
    i[1] *= k;
    i[2] *= k;
    c = FromIctcp(i);
  }
  out.saturated = c;

  // 8.
  Rgb ap1 = Apply(kBt709ToAp1, c);
  // Clamping in AP1 instead of BT.709 keeps colours with negative BT.709 components as long as AP1
  // can hold them.
  for (double& x : ap1) x = std::max(x, 0.0);
  c = Apply(Inverse(kBt709ToAp1), ap1);
  if (plus) {
    Rgb lms = Apply(Bt709ToScaledLms(), c);
    const Rgb w = Apply(Bt709ToScaledLms(), {peak_ratio, peak_ratio, peak_ratio});
    // A soft clip that stays below w: small values pass almost unchanged, and an input equal to w
    // comes out at 0.707 w.
    for (int i = 0; i < 3; ++i) lms[i] = lms[i] * w[i] / std::sqrt(lms[i] * lms[i] + w[i] * w[i]);
    c = Apply(ScaledLmsToBt709(), lms);
  } else {
    for (double& x : c) x = Saturate(x);
  }
  out.clipped = c;
  for (int i = 0; i < 3; ++i) {
    out.h[i] = ui_ratio * std::copysign(std::pow(SrgbEncode(std::fabs(c[i])), 2.2), c[i]);
    const double e = SignedPow(out.h[i], 1 / 2.2);
    out.output[i] = SignedPow(std::copysign(SrgbDecode(std::fabs(e)), e), 1 / 2.2);
  }
  return out;
}

// The rows are static, so the span stays valid. Tests pick passes by position, so new rows must
// not shift the existing ones unnoticed.
std::span<const PassVariant> PassVariants() {
  static const PassVariant rows[] = {
      {0x1fd0daa1, {17, false, 6, true}},  {0x215cf149, {19, true, 8, true}},
      {0x47cf9443, {19, false, 7, true}},  {0x52f5aded, {17, false, 6, true}},
      {0x5ccf9b52, {17, false, 7, true}},  {0x607fdbbb, {19, false, 8, true}},
      {0x65caa304, {17, false, 4, false}}, {0x7073369c, {19, false, 8, true}},
      {0x74f070bf, {19, false, 7, true}},  {0x76a554e0, {17, true, 6, true}},
      {0x8a2cab2b, {17, true, 4, false}},  {0xc7cf39c2, {19, true, 7, true}},
      {0xd7fda1c5, {17, true, 6, true}},   {0xdac7802e, {17, false, 6, false}},
      {0xf4fa2be7, {17, false, 4, false}}, {0xf84c0b52, {17, true, 7, true}},
      {0xf87e5676, {17, false, 7, true}},  {0xfaa919bf, {17, true, 4, false}},
      {0xfbc3eb35, {17, false, 6, false}},
  };
  return rows;
}

// Greys, bright and saturated colours, black and one negative component. Index 8 must stay black
// for the scene grading test.
std::vector<Rgb> TestScene() {
  return {
      {0.18, 0.18, 0.18}, {1, 1, 1},   {0.02, 0.01, 0.005}, {0.6, 0.3, 0.1}, {0.05, 0.4, 0.9},
      {3, 1.5, 0.4},      {12, 10, 9}, {40, 2, 0.5},        {0, 0, 0},       {0.9, -0.05, 0.2},
  };
}

Inputs WithEffects(Inputs in) {
  auto& c = in.game.c;
  c[3] = {1, 0.9, 0.8, 0.5};  // bloom
  c[4] = {2, 0.8, 0, 0};      // adaptation: greys below 0.8
  c[5] = {0.7, 0.8, 1.0, 0};
  c[6] = {1, 0.5, 0.25, 0.4};
  c[7] = {0.2, 1, 0.4, 0.3};
  c[8] = {0.3, 0.3, 1, 0.6};
  c[9] = {0.1, 0, 0, 0};  // grain
  c[10] = {0.05, 0.02, 0.0, 0.5};
  c[11] = {0.5, 0.5, 1.2, 1.2};   // vignette
  c[16] = {0.1, 0.05, 0.0, 0.2};  // fade
  c[17] = {0.6, 0.7, 0.9, 0.7};   // overlay
  c[18] = {1, 1, 0, 0};
  // One grain cell over the screen: the hash of cell (0, 0) is 0 on any GPU, where that of
  // other cells depends on how the GPU rounds a large sine.
  in.grain_cells = {0.9, 0.9};
  in.luminance = 0.5;
  in.bloom = {0.3, 0.2, 0.1};
  in.effects = {Rgb{0.1, 0.2, 0.05}, Rgb{0.05, 0.05, 0.2}, Rgb{0.2, 0.1, 0.1}};
  // Moves the grading controls off neutral so that stages 3, 5 and 7 all run. Peak, game and UI
  // brightness, the type and the scene grading strength stay as the caller set them.
  in.settings.exposure = 1.2;
  in.settings.contrast = 1.1;
  in.settings.highlights = 0.8;
  in.settings.shadows = 1.3;
  in.settings.flare = 0.05;
  in.settings.bloom = 1.5;
  in.settings.saturation = 1.1;
  in.settings.highlight_saturation = 0.8;
  in.settings.blowout = 0.3;
  in.settings.saturation_correction = 0.4;
  return in;
}

}  // namespace talvex::shader_test::reference
