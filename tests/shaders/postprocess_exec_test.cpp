// The nineteen post-process and tone-map passes, run on a software GPU against the float64
// reference of their stages, on small synthetic inputs: a scene strip, single-texel effect
// textures, the exposure in t0 and a look-up strip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "d3d12_harness.h"
#include "game/embedded_shaders.h"
#include "postprocess_reference.h"
#include "proxy_reference.h"

namespace talvex::shader_test {
namespace {

using reference::Inputs;
using reference::Lut;
using reference::Rgb;
using reference::Settings;
using reference::Variant;
using Pixel = std::array<float, 4>;

// Ties a game shader's hash to the inputs its pass takes and to the bytecode of its replacement.
// The span does not own the bytes, so copying a Pass is cheap but the bytecode has to outlive it.
struct Pass {
  uint32_t hash;
  Variant variant;
  std::span<const std::byte> code;
};

// Walks PassVariants() and looks up each replacement by hash, so the result keeps that table's
// order. Tests rely on it when they pick a pass by position, such as Passes()[1] for 0x215cf149. A
// row without a replacement is dropped and moves the later ones down by one.
std::vector<Pass> Passes() {
  std::vector<Pass> out;
  for (const reference::PassVariant& row : reference::PassVariants()) {
    const auto* shader =
        std::find_if(std::begin(game::kReplacementShaders), std::end(game::kReplacementShaders),
                     [&](const game::ReplacementShader& s) { return s.game_hash == row.hash; });
    if (shader != std::end(game::kReplacementShaders))
      out.push_back({row.hash, row.variant, shader->Bytecode()});
  }
  return out;
}

// Reads the file on the first call and returns the same vector from then on, so the reference
// stays valid for later draws. A file that cannot be opened gives an empty vector and no error
// here.
const std::vector<std::byte>& VertexShader() {
  static const std::vector<std::byte> code = [] {
    std::ifstream in(TALVEX_SOURCE_DIR "/tests/shaders/postprocess_vs.dxbc", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](char c) { return std::byte(c); });
    return out;
  }();
  return code;
}

Texture Texel(const Rgb& c, double a = 0) {
  return {1, 1, {float(c[0]), float(c[1]), float(c[2]), float(a)}};
}

// One pixel per scene colour, along a row; the other inputs as `in` has them.
std::vector<Pixel> RunPass(const Pass& pass, const Inputs& in, const std::vector<Rgb>& scene) {
  const Variant& v = pass.variant;
  Draw draw;
  draw.vertex_shader = VertexShader();
  draw.pixel_shader = pass.code;
  draw.width = uint32_t(scene.size());
  // A pixel the draw does not cover keeps the 9 and fails the alpha check below, instead of
  // passing for a dark result.
  draw.clear = {9, 9, 9, 9};
  // The order of the pushes decides which input is which: luminance, scene, distortion, then bloom
  // and the effects if the variant has them, and the look-up table last. The table's position
  // therefore moves with the variant.
  draw.textures.push_back(Texel({in.luminance, 0, 0}));
  Texture strip{draw.width, 1, {}};
  for (const Rgb& c : scene) strip.rgba.insert(strip.rgba.end(), {float(c[0]), float(c[1]), float(c[2]), 1});
  draw.textures.push_back(strip);
  draw.textures.push_back(Texel({0, 0, 0}));  // no distortion
  if (v.bloom) draw.textures.push_back(Texel(in.bloom));
  for (uint32_t k = 0; k < v.EffectTextures(); ++k) draw.textures.push_back(Texel(in.effects[k]));
  draw.textures.push_back({256, 16, in.lut->rgba, true});
  // b0 gets as many registers as the variant declares, four floats each: 17 registers make 68
  // floats.
  draw.constant_buffers.push_back({0, 0, in.game.Block(v.b0_registers)});
  if (v.grain)
    draw.constant_buffers.push_back({2, 0, {float(in.grain_cells[0]), float(in.grain_cells[1]), 0, 0}});
  // The settings are fifteen floats; the extra zero fills the last register, which makes four
  // whole ones.
  std::vector<float> block = in.settings.Block();
  block.push_back(0);
  draw.constant_buffers.push_back({13, 0, block});
  Targets out;
  std::string error;
  EXPECT_TRUE(RunDraw(draw, &out, &error)) << error;
  // EXPECT_TRUE does not stop the function, so a failed draw still has to return one pixel per
  // scene colour for the callers to index. NaN fails the comparisons they make, so the failure
  // cannot look like a match.
  if (out.empty()) return std::vector<Pixel>(scene.size(), Pixel{NAN, NAN, NAN, NAN});
  for (const Pixel& p : out[0]) EXPECT_EQ(p[3], 0.0f) << "alpha";
  return out[0];
}

// The proxy pixel shader's steps 2 and 3: the pass's output back to h.
Rgb Decode(const Pixel& p) {
  return reference::ProxyDecode({p[0], p[1], p[2]});
}

// Evaluates the reference once per scene colour, on a private copy of the inputs. The screen
// position is the centre of the pixel that RunPass() draws for that colour: with ten colours,
// index 3 sits at x = 0.35. The vignette and the grain depend on it, so both sides must use the
// same layout.
std::vector<reference::Stages> References(Inputs in, const std::vector<Rgb>& scene) {
  std::vector<reference::Stages> out;
  for (size_t i = 0; i < scene.size(); ++i) {
    in.scene = scene[i];
    in.screen = {(double(i) + 0.5) / double(scene.size()), 0.5};
    out.push_back(reference::PostProcessReference(in));
  }
  return out;
}

// Float arithmetic, the GPU's powers and the table's filtering stay well within this.
void ExpectNearH(const Rgb& got, const Rgb& want, const std::string& what) {
  // The margin is absolute up to 1 and relative above it: a wanted 0.3 allows 0.002, a wanted 4
  // allows 0.008.
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], want[i], 2e-3 * std::max(1.0, std::fabs(want[i]))) << what << " channel " << i;
}

// Initialised before main() by a function from another source file. That works because TestScene()
// builds its result from literals and reads no global that might not be initialised yet.
const std::vector<Rgb> kScene = reference::TestScene();

class PostProcess : public ::testing::Test {
 protected:
  // Runs before each test body. A missing device skips the test, and a wrong number of passes is a
  // fatal failure, so no body goes on to index a list with entries missing.
  void SetUp() override {
    std::string why;
    if (!DeviceAvailable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(Passes().size(), game::kPostProcessShaderCount);
  }
  // Neutral() hands out a pointer to this table, so the Inputs it returns must not outlive the
  // fixture.
  Lut identity_ = Lut::Identity();
  Inputs Neutral(double type) const {
    Inputs in;
    in.settings.type = type;
    in.lut = &identity_;
    return in;
  }
};

// Each pass on its own (a pipeline of this size takes a while on a software GPU).
class EveryPass : public PostProcess, public ::testing::WithParamInterface<size_t> {};

// WithEffects() leaves the type and the table from Neutral() alone, so both tone maps see the same
// effects and grading. The variant then decides which of those inputs are bound, and the reference
// reads the same variant.
TEST_P(EveryPass, MatchesTheReferenceWithTheGamesEffects) {
  const Pass pass = Passes().at(GetParam());
  for (double type : {0.0, 1.0}) {
    SCOPED_TRACE(type != 0 ? "Vanilla+" : "Vanilla");
    Inputs in = reference::WithEffects(Neutral(type));
    in.variant = pass.variant;
    const auto got = RunPass(pass, in, kScene);
    const auto want = References(in, kScene);
    for (size_t i = 0; i < kScene.size(); ++i)
      ExpectNearH(Decode(got[i]), want[i].h, "pixel " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Passes, EveryPass, ::testing::Range(size_t(0), game::kPostProcessShaderCount),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // The name is the letter x and eight hex digits, such as x1fd0daa1.
                           // That is nine characters and the terminator, which fits the buffer,
                           // and it holds nothing that GoogleTest forbids in a test name.
                           char name[16];
                           std::snprintf(name, sizeof(name), "x%08x", Passes().at(info.param).hash);
                           return std::string(name);
                         });

// A table of settings on the pass that has every kind of input.
TEST_F(PostProcess, SettingsMatchTheReference) {
  // The pass is picked by position, so the hash is checked first: a change in the order of the
  // table stops the test here instead of running it on another pass.
  const Pass pass = Passes()[1];
  ASSERT_EQ(pass.hash, 0x215cf149u);
  struct Case {
    const char* what;
    void (*set)(Settings&);
  };
  const Case cases[] = {
      {"defaults", [](Settings&) {}},
      {"exposure", [](Settings& s) { s.exposure = 1.8; }},
      {"contrast low", [](Settings& s) { s.contrast = 0.6; }},
      {"contrast high and flare", [](Settings& s) { s.contrast = 1.6, s.flare = 0.3; }},
      {"highlights up", [](Settings& s) { s.highlights = 1.7; }},
      {"highlights down", [](Settings& s) { s.highlights = 0.3; }},
      {"shadows up", [](Settings& s) { s.shadows = 1.8; }},
      {"shadows down", [](Settings& s) { s.shadows = 0.2; }},
      {"no saturation correction", [](Settings& s) { s.saturation_correction = 1; }},
      {"half saturation correction", [](Settings& s) { s.saturation_correction = 0.5; }},
      {"half scene grading", [](Settings& s) { s.scene = 0.5; }},
      {"saturation", [](Settings& s) { s.saturation = 1.6; }},
      {"highlight saturation", [](Settings& s) { s.highlight_saturation = 0.2; }},
      {"blowout", [](Settings& s) { s.blowout = 1; }},
      {"brightness", [](Settings& s) { s.peak = 400, s.game = 100, s.ui = 300; }},
      {"peak below the game", [](Settings& s) { s.peak = 80, s.game = 250, s.ui = 80; }},
  };
  // A table that is not the identity, so that its lookups show.
  Lut warm = Lut::Identity();
  // Red rises by a tenth plus 0.02 and stops at 1, so 14/15 becomes 1; blue falls to 85 per cent;
  // green and alpha stay. Different changes per channel also show up a lookup that swaps the axes.
  for (size_t i = 0; i < warm.rgba.size(); i += 4) {
    warm.rgba[i] = std::min(1.0f, warm.rgba[i] * 1.1f + 0.02f);
    warm.rgba[i + 2] *= 0.85f;
  }
  for (const Case& c : cases) {
    for (double type : {0.0, 1.0}) {
      SCOPED_TRACE(std::string(c.what) + (type != 0 ? " Vanilla+" : " Vanilla"));
      Inputs in = Neutral(type);
      in.variant = pass.variant;
      in.lut = &warm;
      // Applied to fresh neutral inputs in each round, so one case's settings do not leak into the
      // next.
      c.set(in.settings);
      const auto got = RunPass(pass, in, kScene);
      const auto want = References(in, kScene);
      for (size_t i = 0; i < kScene.size(); ++i)
        ExpectNearH(Decode(got[i]), want[i].h, "pixel " + std::to_string(i));
    }
  }
}

// Vanilla on greys with neutral grading, an identity table and equal game and UI
// brightness: the output encoding turns the sRGB-encoded curve into h = S(f(x))^2.2.
TEST_F(PostProcess, VanillaGivesTheFilmicCurvePerChannelSaturated) {
  struct Case {
    double x;
    double f;
  };
  const Case cases[] = {{0.18, 0.26690}, {1.0, 0.80380}, {40.0, 1.0}};  // f(40) > 1 saturates
  std::vector<Rgb> scene;
  for (const Case& c : cases) scene.push_back({c.x, c.x, c.x});
  const Rgb colour = {2.0, 0.9, 0.5};  // bright enough that the per-channel result is taken whole
  scene.push_back(colour);
  for (const Pass& pass : {Passes()[6], Passes()[0]}) {
    SCOPED_TRACE(testing::Message() << std::hex << pass.hash);
    Inputs in = Neutral(0);
    in.variant = pass.variant;
    const auto got = RunPass(pass, in, scene);
    // Undoes the output encoding to compare on the curve's own scale. For x = 1 the curve gives
    // 0.8038, its sRGB encoding is about 0.908 and h about 0.809; the root and the decoding lead
    // back to 0.8038.
    auto curve = [](double h) { return reference::SrgbDecode(std::pow(h, 1 / 2.2)); };
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].x);
      const Rgb h = Decode(got[i]);
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(curve(h[ch]), cases[i].f, 2e-4);
    }
    const Rgb h = Decode(got.back());
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(curve(h[ch]), std::min(1.0, reference::FilmicCurve(colour[ch])), 5e-4) << ch;
  }
}

// The controls' neutral values leave the grading stage out; each control away from neutral
// brings it in.
TEST_F(PostProcess, GradingRunsOnlyAwayFromNeutral) {
  const Pass pass = Passes()[0];
  Inputs in = Neutral(1);
  in.variant = pass.variant;
  const auto neutral = References(in, kScene);
  // Exact equality holds because the reference skips Grade() altogether. Running it with neutral
  // values could change the last bits, as it divides by 0.18 and multiplies again.
  for (const auto& s : neutral) EXPECT_EQ(s.graded, s.game);
  const auto base = RunPass(pass, in, kScene);
  for (size_t i = 0; i < kScene.size(); ++i) ExpectNearH(Decode(base[i]), neutral[i].h, "neutral");

  struct Case {
    const char* what;
    void (*set)(Settings&);
  };
  const Case away[] = {
      {"exposure", [](Settings& s) { s.exposure = 1.1; }},
      {"highlights", [](Settings& s) { s.highlights = 1.5; }},
      {"shadows", [](Settings& s) { s.shadows = 1.5; }},
      {"contrast", [](Settings& s) { s.contrast = 1.1; }},
      {"flare", [](Settings& s) { s.flare = 0.1; }},
  };
  for (const Case& c : away) {
    SCOPED_TRACE(c.what);
    Inputs changed = in;
    c.set(changed.settings);
    const auto got = RunPass(pass, changed, kScene);
    bool differs = false;
    // One pixel whose encoded red moves by more than 0.001 is enough; how far it should move is
    // left to SettingsMatchTheReference.
    for (size_t i = 0; i < kScene.size(); ++i) differs |= std::fabs(got[i][0] - base[i][0]) > 1e-3;
    EXPECT_TRUE(differs);
  }
}

TEST_F(PostProcess, SaturationCorrectionOfOneChangesNothing) {
  const Pass pass = Passes()[0];
  for (double type : {0.0, 1.0}) {
    SCOPED_TRACE(type);
    Inputs in = Neutral(type);
    in.variant = pass.variant;
    in.settings.saturation_correction = 1;
    const auto want = References(in, kScene);
    // At 1 the reference skips stage 5, so the two results are the same bits, not merely close.
    for (const auto& s : want) EXPECT_EQ(s.corrected, s.blended);
    const auto got = RunPass(pass, in, kScene);
    for (size_t i = 0; i < kScene.size(); ++i) ExpectNearH(Decode(got[i]), want[i].h, std::to_string(i));
    // Full correction does change the saturated bright colours.
    in.settings.saturation_correction = 0;
    const auto corrected = RunPass(pass, in, kScene);
    double most = 0;
    for (size_t i = 0; i < kScene.size(); ++i)
      most = std::max(most, double(std::fabs(corrected[i][2] - got[i][2])));
    EXPECT_GT(most, 1e-3);
  }
}

TEST_F(PostProcess, SceneGradingOfZeroIgnoresTheTable) {
  Lut inverted = Lut::Identity();
  for (size_t i = 0; i < inverted.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c) inverted.rgba[i + c] = 1.0f - inverted.rgba[i + c];
  for (const Pass& pass : {Passes()[6], Passes()[1]}) {
    for (double type : {0.0, 1.0}) {
      SCOPED_TRACE(testing::Message() << std::hex << pass.hash << " type " << type);
      Inputs in = Neutral(type);
      in.variant = pass.variant;
      in.settings.scene = 0;
      const auto plain = RunPass(pass, in, kScene);
      in.lut = &inverted;
      const auto ignored = RunPass(pass, in, kScene);
      // Compared exactly: at a weight of 0 nothing of the table may reach the output, not even as
      // rounding.
      for (size_t i = 0; i < kScene.size(); ++i) EXPECT_EQ(ignored[i], plain[i]) << i;
      // At 1 the same table turns the image over; an identity table gives the ungraded image.
      in.settings.scene = 1;
      // Pixel 8 is the black entry of TestScene(), and the inverted table holds 1 at its black
      // corner. Reordering the scene would break this check.
      const auto graded = RunPass(pass, in, kScene);
      EXPECT_GT(std::fabs(graded[8][0] - plain[8][0]), 0.5f) << "black becomes white";
      in.lut = &identity_;
      const auto identity = RunPass(pass, in, kScene);
      for (size_t i = 0; i < kScene.size(); ++i)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(identity[i][c], plain[i][c], 1e-3) << i;
    }
  }
}

// Vanilla+ goes on brightening past the game's white, toward the peak and never past it;
// Vanilla stops at the game's white.
TEST_F(PostProcess, VanillaPlusKeepsHighlightsAboveOneUpToThePeak) {
  const Pass pass = Passes()[0];
  const std::vector<Rgb> greys = {{0.5, 0.5, 0.5}, {1, 1, 1},    {2, 2, 2},       {4, 4, 4},
                                  {8, 8, 8},       {32, 32, 32}, {1e3, 1e3, 1e3}, {1e6, 1e6, 1e6}};
  // With UI and game brightness equal, h = 1 is the game's white and the peak lies at peak / game:
  // about 4.93 for the first pair and 6 for the second.
  for (const auto& [peak, game] : {std::pair{1000.0, 203.0}, std::pair{600.0, 100.0}}) {
    SCOPED_TRACE(peak);
    Inputs in = Neutral(1);
    in.variant = pass.variant;
    in.settings.peak = peak;
    in.settings.game = game;
    in.settings.ui = game;
    const auto plus = RunPass(pass, in, greys);
    double last = 0;
    for (size_t i = 0; i < greys.size(); ++i) {
      // Far above the peak the soft clip reaches it within float precision.
      const double h = Decode(plus[i])[1];
      // Below 100 each grey must be strictly brighter than the one before. The two greys above may
      // land on the same float, so they need only not fall.
      if (greys[i][0] < 100) {
        EXPECT_GT(h, last) << greys[i][0];
      } else {
        EXPECT_GE(h, last) << greys[i][0];
      }
      EXPECT_LE(h, peak / game * (1 + 1e-5)) << greys[i][0];
      last = h;
    }
    // Index 3 is the grey of 4. After the loop, last holds the grey of 1e6, which must come within
    // one per cent of the peak.
    EXPECT_GT(Decode(plus[3])[1], 1.5) << "4× the game's white is well above it";
    EXPECT_GT(last, 0.99 * peak / game);

    in.settings.type = 0;
    const auto vanilla = RunPass(pass, in, greys);
    for (size_t i = 0; i < greys.size(); ++i) EXPECT_LE(Decode(vanilla[i])[1], 1.0 + 1e-5);
  }
}

}  // namespace
}  // namespace talvex::shader_test
