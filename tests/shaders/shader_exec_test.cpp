// The embedded shaders, run on a real (software) GPU: the proxy pass against a float64
// reference of its steps, the proxy vertex shader's triangle, the clamp copy, and the
// discard-all replacements.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "d3d12_harness.h"
#include "dxbc/dxbc.h"
#include "game/embedded_shaders.h"
#include "proxy_reference.h"

namespace talvex::shader_test {
namespace {

using reference::Pq;
using reference::PqToNits;
using reference::ProxyReference;
using Reference = reference::ProxyStages;
using Texel = reference::ProxyTexel;
const std::span<const Texel> kTexels = reference::ProxyTexels();

class ShaderExec : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!DeviceAvailable(&why)) GTEST_SKIP() << why;
  }
};

std::vector<std::byte> TestShader(const char* name) {
  std::ifstream in(std::string(TALVEX_SOURCE_DIR "/tests/shaders/") + name + ".dxbc", std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(bytes.size());
  std::transform(bytes.begin(), bytes.end(), out.begin(), [](char c) { return std::byte(c); });
  return out;
}

struct ProxyApi {
  const char* name;
  std::span<const std::byte> vs;
  std::span<const std::byte> ps;
  uint32_t space;
};

std::vector<ProxyApi> ProxyApis() {
  using namespace game;
  return {
      {"d3d11", EmbeddedBytes(shader_data::proxy_vs_d3d11), EmbeddedBytes(shader_data::proxy_ps_d3d11), 0},
      {"d3d12", EmbeddedBytes(shader_data::proxy_vs_d3d12), EmbeddedBytes(shader_data::proxy_ps_d3d12), 50}};
}

struct Brightness {
  double peak;
  double ui;
};
const Brightness kBrightness[] = {{1000, 203}, {400, 100}, {600, 400}, {10000, 203}, {250, 250}};

// The proxy constants are the settings block: x peak, y game, z UI brightness.
std::vector<float> Constants(const Brightness& b) {
  std::vector<float> c(15, 0.5f);
  c[0] = float(b.peak);
  c[1] = 80.0f;
  c[2] = float(b.ui);
  return c;
}

// Float arithmetic through the PQ curve's power of 78.8 stays within about 1e-5.
constexpr double kPqTolerance = 5e-5;

TEST_F(ShaderExec, ProxyPassMatchesTheReferenceOverTexelsAndBrightness) {
  const uint32_t count = uint32_t(std::size(kTexels));
  std::vector<float> texture;
  for (const Texel& t : kTexels)
    texture.insert(texture.end(), {float(t.colour[0]), float(t.colour[1]), float(t.colour[2]), 1});
  for (const ProxyApi& api : ProxyApis()) {
    for (const Brightness& b : kBrightness) {
      SCOPED_TRACE(std::string(api.name) + " peak " + std::to_string(b.peak) + " ui " + std::to_string(b.ui));
      Draw draw;
      draw.vertex_shader = api.vs;
      draw.pixel_shader = api.ps;
      draw.width = count;
      draw.texture = texture;
      draw.constants = Constants(b);
      draw.constant_space = api.space;
      Targets out;
      std::string error;
      ASSERT_TRUE(RunDraw(draw, &out, &error)) << error;
      for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(kTexels[i].what);
        const Reference ref = ProxyReference(kTexels[i].colour, b.peak, b.ui);
        const auto& got = out[0][i];
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], ref.output[ch], kPqTolerance) << "channel " << ch;
        EXPECT_EQ(got[3], 1.0f);
        // Above the peak, the brightest channel lands on the peak.
        const double brightest = std::max({ref.pulled[0], ref.pulled[1], ref.pulled[2]}) * b.ui;
        if (brightest > b.peak) {
          EXPECT_DOUBLE_EQ(std::max({ref.nits[0], ref.nits[1], ref.nits[2]}), b.peak);
          const double got_nits = PqToNits(std::max({got[0], got[1], got[2]}));
          EXPECT_NEAR(got_nits / b.peak, 1.0, 2e-3);
        }
      }
    }
  }
}

TEST_F(ShaderExec, ProxyPassEdgeCases) {
  const Brightness b{1000, 203};
  const Texel texels[] = {kTexels[0], kTexels[7], kTexels[8], kTexels[9], kTexels[10], kTexels[11]};
  std::vector<float> texture;
  for (const Texel& t : texels)
    texture.insert(texture.end(), {float(t.colour[0]), float(t.colour[1]), float(t.colour[2]), 1});
  for (const ProxyApi& api : ProxyApis()) {
    SCOPED_TRACE(api.name);
    Draw draw;
    draw.vertex_shader = api.vs;
    draw.pixel_shader = api.ps;
    draw.width = uint32_t(std::size(texels));
    draw.texture = texture;
    draw.constants = Constants(b);
    draw.constant_space = api.space;
    Targets out;
    std::string error;
    ASSERT_TRUE(RunDraw(draw, &out, &error)) << error;
    const double pq_zero = Pq(0.0);

    // White at UI 203 and peak 1000: 203 nits per channel.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[0][0][ch], Pq(203.0 / 10000.0), kPqTolerance);

    // Negative only in the texel: step 5 changes nothing.
    const Reference plain = ProxyReference(texels[1].colour, b.peak, b.ui);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_GT(plain.bt2020[ch], 0.0);
      EXPECT_NEAR(plain.pulled[ch] / plain.bt2020[ch], 1.0, 1e-6);
    }

    // Negative after the conversion: that channel ends at exactly 0, the others move
    // toward the luminance.
    for (size_t i = 2; i <= 4; ++i) {
      SCOPED_TRACE(texels[i].what);
      const Reference ref = ProxyReference(texels[i].colour, b.peak, b.ui);
      const int negative = int(std::min_element(ref.bt2020.begin(), ref.bt2020.end()) - ref.bt2020.begin());
      ASSERT_LT(ref.bt2020[negative], 0.0);
      EXPECT_NEAR(ref.pulled[negative], 0.0, 1e-30);
      EXPECT_NEAR(out[0][i][negative], pq_zero, 1e-6);
    }

    // A negative luminance gives black rather than an undefined value.
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_FALSE(std::isnan(out[0][5][ch]));
      EXPECT_NEAR(out[0][5][ch], pq_zero, 1e-6);
    }
  }
}

// The triangle covers the target with position (u·2 − 1, 1 − 2v) and TEXCOORD0 (u, v) at its
// vertices (0, 0), (2, 0), (0, 2): every pixel centre then sees its own coordinate.
TEST_F(ShaderExec, ProxyVertexShaderMakesTheFullScreenTriangle) {
  const std::vector<std::byte> interpolants = TestShader("interpolants_ps");
  for (const ProxyApi& api : ProxyApis()) {
    SCOPED_TRACE(api.name);
    Draw draw;
    draw.vertex_shader = api.vs;
    draw.pixel_shader = interpolants;
    draw.width = 8;
    draw.height = 4;
    Targets out;
    std::string error;
    ASSERT_TRUE(RunDraw(draw, &out, &error)) << error;
    for (uint32_t y = 0; y < draw.height; ++y) {
      for (uint32_t x = 0; x < draw.width; ++x) {
        const auto& p = out[0][y * draw.width + x];
        EXPECT_NEAR(p[0], (x + 0.5) / draw.width, 1e-5) << x << "," << y;
        EXPECT_NEAR(p[1], (y + 0.5) / draw.height, 1e-5) << x << "," << y;
        EXPECT_NEAR(p[2], x + 0.5, 1e-4) << x << "," << y;
        EXPECT_NEAR(p[3], y + 0.5, 1e-4) << x << "," << y;
      }
    }
  }
}

TEST_F(ShaderExec, ClampCopyClampsNegativeColourAndKeepsAlpha) {
  Draw draw;
  draw.vertex_shader = game::EmbeddedBytes(game::shader_data::proxy_vs_d3d11);
  draw.pixel_shader = game::EmbeddedBytes(game::shader_data::clamp_copy);
  draw.texture = {-0.5f, 2.0f, 0.1f, 0.3f};
  draw.clear = {9, 9, 9, 9};
  Targets out;
  std::string error;
  ASSERT_TRUE(RunDraw(draw, &out, &error)) << error;
  EXPECT_EQ(out[0][0], (std::array<float, 4>{0.0f, 2.0f, 0.1f, 0.3f}));
}

TEST_F(ShaderExec, DiscardAllShadersWriteNothing) {
  const std::array<float, 4> sentinel{0.25f, 0.5f, 0.75f, 1.0f};
  auto base = [&](std::span<const std::byte> ps, uint32_t targets) {
    Draw draw;
    draw.vertex_shader = game::EmbeddedBytes(game::shader_data::proxy_vs_d3d11);
    draw.pixel_shader = ps;
    draw.width = 4;
    draw.height = 2;
    draw.targets = targets;
    draw.clear = sentinel;
    return draw;
  };
  // The same draw with a shader that writes changes every pixel.
  const std::vector<std::byte> interpolants = TestShader("interpolants_ps");
  Targets control;
  std::string error;
  ASSERT_TRUE(RunDraw(base(interpolants, 1), &control, &error)) << error;
  for (const auto& p : control[0]) EXPECT_NE(p, sentinel);

  for (size_t row = 0; row < game::kDiscardShaderCount; ++row) {
    const game::ReplacementShader& shader = game::kReplacementShaders[row];
    SCOPED_TRACE(row + 1);
    const auto info = dxbc::Inspect(shader.Bytecode(), &error);
    ASSERT_TRUE(info) << error;
    Targets out;
    ASSERT_TRUE(RunDraw(base(shader.Bytecode(), uint32_t(info->outputs.size())), &out, &error)) << error;
    ASSERT_EQ(out.size(), info->outputs.size());
    for (const auto& target : out)
      for (const auto& p : target) EXPECT_EQ(p, sentinel);
  }
}

// mov r0.<mask>, r1.<swizzle>: only a partial mask with .xyzw is rewritten.
TEST(SpellOutMovSwizzles, RewritesOnlyPartialMaskWithFullSwizzle) {
  struct Case {
    uint32_t mask;
    uint32_t swizzle;
    uint32_t expected;
  };
  const Case cases[] = {
      {0x5, 0xe4, 0x20},  // .xz, .xyzw -> .xxzx
      {0x2, 0xe4, 0x55},  // .y, .xyzw -> .yyyy
      {0xe, 0xe4, 0xe5},  // .yzw, .xyzw -> .yyzw
      {0xf, 0xe4, 0xe4},  // full mask: as it is
      {0x5, 0x00, 0x00},  // another swizzle: as it is
  };
  for (const Case& c : cases) {
    const uint32_t dst = 2 | c.mask << 4 | 1u << 20;               // temp, four components, mask
    const uint32_t src = 2 | 1u << 2 | c.swizzle << 4 | 1u << 20;  // temp, four components, swizzle
    const std::vector<uint32_t> tokens = {0x40, 8, 54u | 5u << 24, dst, 0, src, 1, 62u | 1u << 24};
    std::vector<uint8_t> code(tokens.size() * 4);
    std::memcpy(code.data(), tokens.data(), code.size());
    const std::vector<uint8_t> container = dxbc::WriteContainer({{dxbc::FourCC('S', 'H', 'D', 'R'), code}});
    const std::vector<uint8_t> out = SpellOutMovSwizzles(std::as_bytes(std::span(container)));
    std::string error;
    const auto info = dxbc::Inspect(out, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_TRUE(info->checksum_valid);
    ASSERT_EQ(info->tokens.size(), tokens.size());
    EXPECT_EQ((info->tokens[5] >> 4) & 0xff, c.expected) << "mask " << c.mask;
    EXPECT_EQ(info->tokens[5] & ~(0xffu << 4), src & ~(0xffu << 4));
  }
}

}  // namespace
}  // namespace talvex::shader_test
