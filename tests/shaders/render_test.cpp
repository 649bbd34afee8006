// The renderer behind the simulated devices (sim/render/), driven by game scripts without a
// module: what a frame draws (against the shader tests' float64 references), what the state
// checks and the runtime refuse, and that devices and tables come and go without crashing
// lavapipe.
#ifdef TALVEX_RENDER
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "game/embedded_shaders.h"
#include "proxy_reference.h"
#include "sim/host/devices.h"
#include "sim/host/host.h"
#include "sim/host/script.h"
#include "sim/host/texels.h"
#include "sim/render/d3d_renderer.h"

namespace talvex::sim {
namespace {

namespace reference = shader_test::reference;
using reference::Rgb;

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    render::Install();
    Host::Get().Reset();
    Devices::Reset();
    Devices::SetTracing(true);
  }
  void TearDown() override {
    Devices::Reset();
    render::SetMovSwizzleRewrite(true);
  }

  // The trace of a script run from the repository's root; empty with the checker's errors.
  std::vector<std::string> Play(const std::string& text) {
    Script script;
    std::vector<std::string> errors;
    if (!script.Parse(text, TALVEX_SOURCE_DIR, &errors)) {
      ADD_FAILURE() << errors.front();
      return {};
    }
    Host::Get().ClearTrace();
    script.Run({}, nullptr);
    script.Finish();
    return Host::Get().Trace();
  }
  // The lines that start with `prefix`, handles as names (as talvex-sim prints them).
  static std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(Names::Apply(l));
    return out;
  }
};

// The d3d12 proxy frame of tests/scripts/render-proxy-d3d12.txt over a texture of `data`.
std::string ProxyFrame(const std::string& device, const std::string& table) {
  return "device " + device + " d3d12 render\n"
         "queue Q" + device + " " + device + "\n"
         "swapchain S" + device + " " + device + " width=4 height=2 format=r10g10b10a2_unorm\n"
         "resource C" + device + " " + device +
         " texture2d width=4 height=2 format=r16g16b16a16_float usage=shader_resource data=1,1,1,1\n"
         "view CS" + device + " " + device + " C" + device + " srv\n"
         "view B" + device + " " + device + " S" + device + ".0 rtv\n"
         "sampler SM" + device + " " + device + "\n"
         "layout L" + device + " " + device + " table:all:sampler:0:0:1 " + table + " constants:all:13:50:15\n"
         "pipeline P" + device + " " + device + " layout=L" + device +
         " vs=file:shaders/proxy_vs_d3d12.dxbc ps=file:shaders/proxy_ps_d3d12.dxbc rt=r10g10b10a2_unorm\n"
         "tables T0" + device + " " + device + " L" + device + " 0\n"
         "tables T1" + device + " " + device + " L" + device + " 1\n"
         "write T0" + device + " 0 SM" + device + "\n"
         "write T1" + device + " 0 CS" + device + "\n"
         "barrier Q" + device + " S" + device + ".0 present render_target\n"
         "bind Q" + device + " P" + device + "\n"
         "targets Q" + device + " B" + device + "\n"
         "bindtables Q" + device + " all L" + device + " 0 T0" + device + " T1" + device + "\n"
         "push Q" + device + " all L" + device + " 2 0 1000 203 203 1 1 1 1 1 1 1 1 0 0 1 0\n"
         "viewport Q" + device + " 0 0 4 2\n"
         "scissors Q" + device + " 0 0:0:4:2\n"
         "draw Q" + device + " 3\n"
         "barrier Q" + device + " S" + device + ".0 render_target present\n"
         "present Q" + device + " S" + device + "\n"
         "read S" + device + ".0 3 1\n";
}

// Numbers as a script reads them back to the same float.
std::string Words(const std::vector<float>& values, const char* separator = " ") {
  std::string out;
  char text[32];
  for (size_t i = 0; i < values.size(); ++i) {
    std::snprintf(text, sizeof(text), "%.9g", double(values[i]));
    out += (i == 0 ? "" : separator) + std::string(text);
  }
  return out;
}

// A data= option: one texel per colour, with alpha `alpha`.
std::string Data(const std::vector<Rgb>& colours, double alpha) {
  std::string out = "data=";
  for (size_t i = 0; i < colours.size(); ++i)
    out += (i == 0 ? "" : ";") +
           Words({float(colours[i][0]), float(colours[i][1]), float(colours[i][2]), float(alpha)}, ",");
  return out;
}

// The proxy pass as the game plays it (tests/scripts/render-proxy-API.txt) over a row of
// `width` texels: `source` makes the r16g16b16a16_float texture C (it may draw into it), the
// pass draws C into an r10g10b10a2_unorm back buffer with the settings block `constants`,
// and the back buffer is read back. Direct3D 12 takes the 15 values at b13 space 50 with the
// barriers; Direct3D 11 gets them pushed to a count-1 parameter and makes its own transitions.
std::string ProxyOverRow(bool d3d12, uint32_t width, const std::string& source,
                         const std::vector<float>& constants) {
  const std::string api = d3d12 ? "d3d12" : "d3d11", w = std::to_string(width);
  return "device D " + api + " render\nqueue Q D\nswapchain S D width=" + w +
         " height=1 format=r10g10b10a2_unorm\n" + source +
         "view CS D C srv\nview B D S.0 rtv\nsampler SM D\n"
         "layout L D table:all:sampler:0:0:1 table:all:texture_shader_resource_view:0:0:1 constants:all:13:" +
         (d3d12 ? "50:15" : "0:1") + "\npipeline P D layout=L vs=file:shaders/proxy_vs_" + api +
         ".dxbc ps=file:shaders/proxy_ps_" + api +
         ".dxbc rt=r10g10b10a2_unorm\n"
         "tables T0 D L 0\ntables T1 D L 1\nwrite T0 0 SM\nwrite T1 0 CS\n" +
         (d3d12 ? "barrier Q S.0 present render_target\n" : "") +
         "bind Q P\ntargets Q B\nbindtables Q all L 0 T0 T1\npush Q all L 2 0 " + Words(constants) +
         "\nviewport Q 0 0 " + w + " 1\nscissors Q 0 0:0:" + w + ":1\ndraw Q 3\n" +
         (d3d12 ? "barrier Q S.0 render_target present\n" : "") + "present Q S\nread S.0 0 0 " + w + " 1\n";
}

// The values of the `pixel` lines of `resource`, in order.
std::vector<std::array<double, 4>> Pixels(const std::vector<std::string>& trace,
                                          const std::string& resource) {
  std::vector<std::array<double, 4>> out;
  for (const std::string& line : trace) {
    const std::string named = Names::Apply(line);
    if (named.rfind("pixel\t" + resource + "\t", 0) != 0) continue;
    std::istringstream values(named.substr(named.rfind('\t') + 1));
    std::array<double, 4> v{};
    for (double& x : v) values >> x;
    out.push_back(v);
  }
  return out;
}

// A 10-bit code against a reference value: at most one code apart.
void ExpectWithinOneCode(const std::array<double, 4>& got, const Rgb& want, const std::string& what) {
  for (int ch = 0; ch < 3; ++ch)
    EXPECT_LE(std::fabs(got[ch] - want[ch] * 1023), 1.0) << what << " channel " << ch;
  EXPECT_EQ(got[3], 3) << what << " alpha";
}

// Peak 1000, game and UI 203, everything else neutral.
const std::vector<float> kProxyConstants = {1000, 203, 203, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0};

TEST_F(Render, ProxyFrameMatchesTheFloat64ReferenceWithinOneCode) {
  const auto texels = reference::ProxyTexels();
  std::vector<Rgb> colours, stored;  // as written, and as float16 keeps them
  for (const reference::ProxyTexel& t : texels) {
    colours.push_back(t.colour);
    Rgb h;
    for (int ch = 0; ch < 3; ++ch) h[ch] = HalfToFloat(FloatToHalf(float(t.colour[ch])));
    stored.push_back(h);
  }
  const uint32_t width = uint32_t(texels.size());
  for (bool d3d12 : {true, false}) {
    SCOPED_TRACE(d3d12 ? "d3d12" : "d3d11");
    const std::string source = "resource C D texture2d width=" + std::to_string(width) +
                               " height=1 format=r16g16b16a16_float usage=shader_resource " +
                               Data(colours, 1) + "\n" +
                               (d3d12 ? "barrier Q C undefined shader_resource\n" : "");
    const auto trace = Play(ProxyOverRow(d3d12, width, source, kProxyConstants));
    EXPECT_EQ(Starting(trace, "error"), std::vector<std::string>{});
    const auto pixels = Pixels(trace, "S.0");
    ASSERT_EQ(pixels.size(), width);
    for (uint32_t i = 0; i < width; ++i)
      ExpectWithinOneCode(pixels[i], reference::ProxyReference(stored[i], 1000, 203).output, texels[i].what);
  }
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(TALVEX_SOURCE_DIR "/" + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pass 0x1fd0daa1 on Direct3D 11 over the post-process tests' inputs (its block pushed to
// b13), into the float16 texture C that the proxy pass then draws.
std::string PostProcessSource(const reference::Inputs& in, const std::vector<Rgb>& scene) {
  const reference::Variant& v = in.variant;
  const std::string w = std::to_string(scene.size());
  auto texture = [](const std::string& name, uint32_t width, uint32_t height, const std::string& data) {
    return "resource " + name + " D texture2d width=" + std::to_string(width) +
           " height=" + std::to_string(height) + " format=r32g32b32a32_float usage=shader_resource " + data +
           "\nview " + name + "V D " + name + " srv\n";
  };
  // t0 the exposure, t1 the scene, t2 no distortion, the bloom, the effects, the table last.
  std::vector<std::string> textures = {"X0", "X1", "X2"};
  std::string out = texture("X0", 1, 1, Data({{in.luminance, 0, 0}}, 0)) +
                    texture("X1", uint32_t(scene.size()), 1, Data(scene, 1)) +
                    texture("X2", 1, 1, Data({{0, 0, 0}}, 0));
  auto add = [&](const std::string& made) {
    textures.push_back("X" + std::to_string(textures.size()));
    out += texture(textures.back(), 1, 1, made);
  };
  if (v.bloom) add(Data({in.bloom}, 0));
  for (uint32_t k = 0; k < v.EffectTextures(); ++k) add(Data({in.effects[k]}, 0));
  textures.push_back("X" + std::to_string(textures.size()));
  std::string lut = "data=";
  for (size_t i = 0; i < in.lut->rgba.size(); ++i)
    lut += (i == 0 ? "" : i % 4 == 0 ? ";" : ",") + Words({in.lut->rgba[i]});
  out += texture(textures.back(), 256, 16, lut);
  const std::string n = std::to_string(textures.size());
  out += "resource C D texture2d width=" + w +
         " height=1 format=r16g16b16a16_float usage=render_target,shader_resource\n"
         "view CR D C rtv\nsampler SP D\n"
         "layout LP D table:all:sampler:0:0:" +
         n + " table:all:texture_shader_resource_view:0:0:" + n +
         " constants:all:0:0:1 constants:all:13:0:1\n"
         "pipeline PP D layout=LP vs=file:tests/shaders/postprocess_vs.dxbc "
         "ps=file:shaders/postprocess_1fd0daa1.dxbc "
         "rt=r16g16b16a16_float\ntables U0 D LP 0\ntables U1 D LP 1\n";
  for (size_t k = 0; k < textures.size(); ++k)
    out += "write U0 " + std::to_string(k) + " SP\nwrite U1 " + std::to_string(k) + " " + textures[k] + "V\n";
  std::vector<float> block = in.settings.Block();
  block.push_back(0);
  return out + "bind Q PP\ntargets Q CR\nbindtables Q all LP 0 U0 U1\npush Q all LP 2 0 " +
         Words(in.game.Block(v.b0_registers)) + "\npush Q all LP 3 0 " + Words(block) + "\nviewport Q 0 0 " +
         w + " 1\nscissors Q 0 0:0:" + w + ":1\ndraw Q 3\n";
}

TEST_F(Render, PostProcessPassThenProxyMatchesTheReferencesOnlyWithTheRewrite) {
  const uint32_t hash = 0x1fd0daa1;
  const auto* shader =
      std::find_if(std::begin(game::kReplacementShaders), std::end(game::kReplacementShaders),
                   [&](const game::ReplacementShader& s) { return s.game_hash == hash; });
  ASSERT_NE(shader, std::end(game::kReplacementShaders));
  const auto embedded = shader->Bytecode();
  const std::vector<uint8_t> file = FileBytes("shaders/postprocess_1fd0daa1.dxbc");
  ASSERT_TRUE(std::equal(file.begin(), file.end(), reinterpret_cast<const uint8_t*>(embedded.data()),
                         reinterpret_cast<const uint8_t*>(embedded.data()) + embedded.size()))
      << "the script draws the module's own code";
  const auto variant = std::find_if(reference::PassVariants().begin(), reference::PassVariants().end(),
                                    [&](const reference::PassVariant& p) { return p.hash == hash; });
  ASSERT_NE(variant, reference::PassVariants().end());

  const reference::Lut identity = reference::Lut::Identity();
  reference::Inputs in;
  in.lut = &identity;
  in = reference::WithEffects(in);
  in.variant = variant->variant;
  const std::vector<Rgb> scene = reference::TestScene();
  // The pass's output as the float16 texture keeps it, then the proxy's steps.
  std::vector<Rgb> want;
  for (size_t i = 0; i < scene.size(); ++i) {
    reference::Inputs at = in;
    at.scene = scene[i];
    at.screen = {(double(i) + 0.5) / double(scene.size()), 0.5};
    const Rgb written = reference::PostProcessReference(at).output;
    Rgb stored;
    for (int ch = 0; ch < 3; ++ch) stored[ch] = HalfToFloat(FloatToHalf(float(written[ch])));
    want.push_back(reference::ProxyReference(stored, in.settings.peak, in.settings.ui).output);
  }
  const std::string script =
      ProxyOverRow(false, uint32_t(scene.size()), PostProcessSource(in, scene), in.settings.Block());

  const auto trace = Play(script);
  EXPECT_EQ(Starting(trace, "error"), std::vector<std::string>{});
  const auto pixels = Pixels(trace, "S.0");
  ASSERT_EQ(pixels.size(), scene.size());
  for (size_t i = 0; i < scene.size(); ++i)
    ExpectWithinOneCode(pixels[i], want[i], "pixel " + std::to_string(i));

  // vkd3d 1.2 copies all four components of the partial-mask movs as compiled.
  Devices::Reset();
  Devices::SetTracing(true);
  render::SetMovSwizzleRewrite(false);
  const auto unwritten = Pixels(Play(script), "S.0");
  ASSERT_EQ(unwritten.size(), scene.size());
  double most = 0;
  for (size_t i = 0; i < scene.size(); ++i)
    for (int ch = 0; ch < 3; ++ch) most = std::max(most, std::fabs(unwritten[i][ch] - want[i][ch] * 1023));
  EXPECT_GT(most, 1.0) << "without the rewrite the picture differs";
}

TEST_F(Render, FiveDevicesMadeAndDestroyedEachDrawTheFrame) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += ProxyFrame("D" + std::to_string(i), "table:all:texture_shader_resource_view:0:0:1") +
                                      "destroy D" + std::to_string(i) + "\n";
  const auto trace = Play(text);
  EXPECT_TRUE(Starting(trace, "error").empty()) << Starting(trace, "error").front();
  const auto pixels = Starting(trace, "pixel");
  ASSERT_EQ(pixels.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pixels[i], "pixel\tSD" + std::to_string(i) + ".0\t3\t1\t594 594 594 3");
}

TEST_F(Render, SixDescriptorTableWithOneWrittenDraws) {
  // Five slots stay null descriptors: lavapipe must not read unwritten ones.
  for (int run = 0; run < 5; ++run) {
    const auto trace = Play(ProxyFrame("D", "table:all:texture_shader_resource_view:0:0:6"));
    EXPECT_TRUE(Starting(trace, "error").empty());
    ASSERT_EQ(Starting(trace, "pixel").size(), 1u);
    EXPECT_EQ(Starting(trace, "pixel")[0], "pixel\tSD.0\t3\t1\t594 594 594 3");
    Devices::Reset();
    Devices::SetTracing(true);
  }
}

TEST_F(Render, StateChecksReportInRecordingOrder) {
  std::string text = ProxyFrame("D", "table:all:texture_shader_resource_view:0:0:1");
  // The target stays in present; a pipeline of another target format is bound.
  const std::string barrier = "barrier QD SD.0 present render_target\n", format = " rt=r10g10b10a2_unorm";
  text.replace(text.find(barrier), barrier.size(), "");
  text.replace(text.find(format), format.size(), " rt=r16g16b16a16_float");
  const auto errors = Starting(Play(text), "error");
  const std::vector<std::string> want = {
      "error\tD\tdraw: SD.0 is present, not render_target",
      "error\tD\tdraw: PD writes r16g16b16a16_float to target 0, BD is r10g10b10a2_unorm",
      "error\tD\tbarrier: SD.0 is present, not render_target"};
  EXPECT_EQ(errors, want);
}

// The views a bound table holds are checked at each draw against the state their resource
// is in then, as recorded, and against the stages the table's range is seen by.
TEST_F(Render, TableViewsMustBeInAShaderResourceStateAtTheDraw) {
  const std::string frame = [] {
    std::ifstream in(TALVEX_SOURCE_DIR "/tests/scripts/render-proxy-d3d12.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  const std::string to_srv = "barrier Q C render_target shader_resource\n", draw = "draw Q 3\n";
  const std::string table = "table:all:texture_shader_resource_view",
                    to_target = "barrier Q S.0 present render_target\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;  // the first of each pair becomes the second
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"no barrier to shader_resource",
       {{to_srv, ""}},
       {"error\tD\tdraw: C is render_target, not shader_resource"}},
      {"the barrier after the draw",
       {{to_srv, ""}, {draw, draw + to_srv}},
       {"error\tD\tdraw: C is render_target, not shader_resource"}},
      {"the barrier after the bind, before the draw", {{to_srv, ""}, {draw, to_srv + draw}}, {}},
      {"the pixel state for a table of all stages",
       {{to_srv, "barrier Q C render_target shader_resource_pixel\n"}},
       {}},
      {"the pixel state for a pixel table",
       {{to_srv, "barrier Q C render_target shader_resource_pixel\n"},
        {table, "table:pixel:texture_shader_resource_view"}},
       {}},
      {"the non-pixel state for a pixel table",
       {{to_srv, "barrier Q C render_target shader_resource_non_pixel\n"},
        {table, "table:pixel:texture_shader_resource_view"}},
       {"error\tD\tdraw: C is shader_resource_non_pixel, not shader_resource_pixel"}},
      {"the target's barrier missing too, in recording order",
       {{to_srv, ""}, {to_target, ""}},
       {"error\tD\tdraw: S.0 is present, not render_target",
        "error\tD\tdraw: C is render_target, not shader_resource",
        "error\tD\tbarrier: S.0 is present, not render_target"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = frame;
    for (const auto& [from, to] : c.edits) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    const auto trace = Play(text);
    EXPECT_EQ(Starting(trace, "error"), c.errors);
    EXPECT_EQ(Starting(trace, "pixel").size(), 128u);
    Devices::Reset();
    Devices::SetTracing(true);
  }
}

TEST_F(Render, ValidCodeTheRuntimeRefusesStaysRefused) {
  // A shader model 5.0 pass reads its block from space 0; a layout with it only at b13 space
  // 50 leaves the block unbound, which vkd3d refuses.
  const auto trace = Play(
      "device D d3d12 render\n"
      "layout L D table:all:sampler:0:0:1 table:all:texture_shader_resource_view:0:0:1 constants:all:13:50:15\n"
      "pipeline P D layout=L vs=file:tests/shaders/postprocess_vs.dxbc ps=file:shaders/postprocess_1fd0daa1.dxbc "
      "rt=r16g16b16a16_float\n");
  const auto made = Starting(trace, "made\tP");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], "made\tP\tfailed");
  EXPECT_EQ(Starting(trace, "error"), std::vector<std::string>{"error\tD\tcreate_pipeline: refused by the runtime"});
}

TEST_F(Render, Direct3D11FrameFiftyTimes) {
  std::string frame;
  for (int i = 0; i < 50; ++i)
    frame +=
        "bind Q P\ntargets Q B\nbindtables Q all L 0 T0 T1\n"
        "push Q all L 2 0 1000 203 203 1 1 1 1 1 1 1 1 0 0 1 0\nviewport Q 0 0 4 2\nscissors Q 0 0:0:4:2\n"
        "draw Q 3\npresent Q S\n";
  const auto trace = Play(
      "device D d3d11 render\nqueue Q D\nswapchain S D width=4 height=2 format=r10g10b10a2_unorm buffers=1 present_mode=0\n"
      "resource C D texture2d width=4 height=2 format=r16g16b16a16_float usage=shader_resource data=1,1,1,1\n"
      "view CS D C srv\nview B D S.0 rtv\nsampler SM D\n"
      "layout L D table:all:sampler:0:0:1 table:all:texture_shader_resource_view:0:0:1 constants:all:13:0:1\n"
      "pipeline P D layout=L vs=file:shaders/proxy_vs_d3d11.dxbc ps=file:shaders/proxy_ps_d3d11.dxbc "
      "rt=r10g10b10a2_unorm\n"
      "tables T0 D L 0\ntables T1 D L 1\nwrite T0 0 SM\nwrite T1 0 CS\n" +
      frame + "read S.0 0 0\n");
  EXPECT_TRUE(Starting(trace, "error").empty());
  EXPECT_EQ(Starting(trace, "pixel"), std::vector<std::string>{"pixel\tS.0\t0\t0\t594 594 594 3"});
}

// A native descriptor copy, as the swap-chain mod makes one to point a game's view of a back
// buffer at its clone: what is recorded through the destination view from then on reaches
// the source view's resource, what was recorded before stays where it went, and a copy from
// a view of another descriptor heap, or naming a heap the views are not in, is refused and
// changes nothing. Render-target views
// (which the runtime does not copy and the renderer makes again) and views of the shader
// heap alike.
TEST_F(Render, DescriptorCopiesPointTheViewAtTheSourcesResource) {
  namespace api = reshade::api;
  struct Case {
    const char* what;
    api::resource_usage usage;
    bool rtv;
  };
  const Case cases[] = {{"render target views", api::resource_usage::render_target, true},
                        {"unordered-access views", api::resource_usage::unordered_access, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host::Get().ClearTrace();
    Device* d = Devices::CreateDevice(api::device_api::d3d12, 0, true);
    ASSERT_NE(d->renderer(), nullptr);
    CommandQueue* q = Devices::CreateCommandQueue(d);
    api::resource_desc desc{};
    desc.type = api::resource_type::texture_2d;
    desc.texture = {2, 1, 1, 1, api::format::r32g32b32a32_float, 1};
    desc.heap = api::memory_heap::gpu_only;
    desc.usage = c.usage | api::resource_usage::shader_resource;
    const api::resource a = Devices::CreateResource(d, desc, nullptr, c.usage);
    const api::resource b = Devices::CreateResource(d, desc, nullptr, c.usage);
    api::resource_view_desc vd{};
    vd.type = api::resource_view_type::texture_2d;
    vd.format = desc.texture.format;
    vd.texture = {0, 1, 0, 1};
    const api::resource_view va = Devices::CreateResourceView(d, a, c.usage, vd);
    const api::resource_view vb = Devices::CreateResourceView(d, b, c.usage, vd);
    const api::resource_view other = Devices::CreateResourceView(
        d, a, c.rtv ? api::resource_usage::shader_resource : api::resource_usage::render_target, vd);
    ASSERT_NE(other.handle, 0u);
    api::command_list* list = q->get_immediate_command_list();
    const auto clear = [&](float v) {
      const float colour[4] = {v, v + 1, v + 2, 1};
      if (c.rtv)
        list->clear_render_target_view(vb, colour, 0, nullptr);
      else
        list->clear_unordered_access_view_float(vb, colour, 0, nullptr);
    };
    clear(0.25f);
    d->NativeCopyDescriptors(1, vb.handle, va.handle, c.rtv);
    d->NativeCopyDescriptors(1, vb.handle, other.handle, c.rtv);  // refused: another heap
    d->NativeCopyDescriptors(1, vb.handle, other.handle, !c.rtv);
    d->NativeCopyDescriptors(1, va.handle, vb.handle, !c.rtv);  // refused: the wrong heap named
    clear(4.0f);
    q->flush_immediate_command_list();
    const auto first = [&](api::resource r) {
      std::vector<Texel> texels;
      std::string why;
      EXPECT_TRUE(d->renderer()->Read(r.handle, 0, 0, 2, 1, &texels, &why)) << why;
      return texels.empty() ? std::array<double, 4>{} : texels[0].value;
    };
    EXPECT_EQ(first(a), (std::array<double, 4>{4, 5, 6, 1}));
    EXPECT_EQ(first(b), (std::array<double, 4>{0.25, 1.25, 2.25, 1}));
    const auto errors = Starting(Host::Get().Trace(), "error");
    ASSERT_EQ(errors.size(), 3u);
    for (size_t i = 0; i < 2; ++i)
      EXPECT_NE(errors[i].find("are in different descriptor heaps"), std::string::npos) << errors[i];
    EXPECT_NE(errors[2].find(" heap the call names"), std::string::npos) << errors[2];
    Devices::Reset();
    Devices::SetTracing(true);
  }
}

TEST_F(Render, RenderOffIsAScriptErrorWithoutARenderer) {
  Renderers::Install(nullptr);
  Script script;
  std::vector<std::string> errors;
  EXPECT_FALSE(script.Parse("device D d3d12 render\n", "", &errors));
  EXPECT_EQ(errors, std::vector<std::string>{"script\t1\trender needs the Direct3D renderer, which this build lacks"});
}

}  // namespace
}  // namespace talvex::sim
#endif
