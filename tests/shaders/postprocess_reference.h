// A float64 reference of the post-process and tone-map passes, stage by stage, for inputs
// whose effect textures are single texels (so that sampling anywhere gives that texel).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace talvex::shader_test::reference {

using Rgb = std::array<double, 3>;

// The variant of a pass, as its entry point sets it.
struct Variant {
  uint32_t b0_registers = 17;
  bool grain = false;
  uint32_t textures = 4;
  bool bloom = false;
  uint32_t EffectTextures() const { return textures - 4 - (bloom ? 1 : 0); }
};

// The settings block in the order of constant buffer 13.
struct Settings {
  double peak = 1000, game = 203, ui = 203, scene = 1, type = 1;
  double exposure = 1, highlights = 1, shadows = 1, contrast = 1, saturation = 1, highlight_saturation = 1;
  double blowout = 0, flare = 0, bloom = 1, saturation_correction = 0;
  std::vector<float> Block() const;  // the 15 floats
};

// The game's b0, register by register (what the pass reads of it).
struct GameConstants {
  std::array<std::array<double, 4>, 19> c{};
  GameConstants();  // neutral: the whole screen, no effect, no fade
  std::vector<float> Block(uint32_t registers) const;
};

// The 256×16 strip of a 16³ table, rgba per texel; Identity() maps every colour to itself.
struct Lut {
  std::vector<float> rgba;
  static Lut Identity();
  Rgb Texel(int x, int y) const;
};

struct Inputs {
  Variant variant;
  Settings settings;
  GameConstants game;
  std::array<double, 2> grain_cells{};  // the game's b2.xy
  Rgb scene{};
  double luminance = 1;  // t0: the adapted luminance and, at (0, 0), the exposure
  Rgb bloom{};
  std::array<Rgb, 3> effects{};
  const Lut* lut = nullptr;
  std::array<double, 2> screen{0.5, 0.5};
};

struct Stages {
  Rgb game;         // after stage 2
  Rgb graded;       // after stage 3
  Rgb per_channel;  // stage 4's per-channel result
  Rgb blended;      // after stage 4
  Rgb corrected;    // after stage 5
  Rgb looked_up;    // after stage 6
  Rgb saturated;    // after stage 7
  Rgb clipped;      // stage 8 before the output encoding
  Rgb h;            // what the proxy pass decodes
  Rgb output;       // E(D(E(h)))
};

Stages PostProcessReference(const Inputs& in);

// The nineteen passes by the game's hash, with the variant each entry point sets.
struct PassVariant {
  uint32_t hash;
  Variant variant;
};
std::span<const PassVariant> PassVariants();

// The scene colours the pass tests draw, one pixel each along a row.
std::vector<Rgb> TestScene();
// Every effect the game's constants can switch on, and grading away from neutral.
Inputs WithEffects(Inputs in);

double FilmicCurve(double x);
double SrgbEncode(double x);
double SrgbDecode(double x);
double SignedPow(double x, double e);  // keeps the sign of x

}  // namespace talvex::shader_test::reference
