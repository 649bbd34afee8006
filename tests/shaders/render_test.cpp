// The renderer behind the simulated devices (sim/render/), driven by game scripts without a
// module: what a frame draws, what the runtime refuses, and that devices and tables come and
// go without crashing lavapipe.
#ifdef TALVEX_RENDER
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/host/host.h"
#include "sim/host/script.h"
#include "sim/render/d3d_renderer.h"

namespace talvex::sim {
namespace {

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    render::Install();
    Host::Get().Reset();
    Devices::Reset();
    Devices::SetTracing(true);
  }
  void TearDown() override { Devices::Reset(); }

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
  const std::string table = "table:all:texture_shader_resource_view", to_target = "barrier Q S.0 present render_target\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;  // the first of each pair becomes the second
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"no barrier to shader_resource", {{to_srv, ""}}, {"error\tD\tdraw: C is render_target, not shader_resource"}},
      {"the barrier after the draw", {{to_srv, ""}, {draw, draw + to_srv}},
       {"error\tD\tdraw: C is render_target, not shader_resource"}},
      {"the barrier after the bind, before the draw", {{to_srv, ""}, {draw, to_srv + draw}}, {}},
      {"the pixel state for a table of all stages",
       {{to_srv, "barrier Q C render_target shader_resource_pixel\n"}}, {}},
      {"the pixel state for a pixel table",
       {{to_srv, "barrier Q C render_target shader_resource_pixel\n"}, {table, "table:pixel:texture_shader_resource_view"}},
       {}},
      {"the non-pixel state for a pixel table",
       {{to_srv, "barrier Q C render_target shader_resource_non_pixel\n"},
        {table, "table:pixel:texture_shader_resource_view"}},
       {"error\tD\tdraw: C is shader_resource_non_pixel, not shader_resource_pixel"}},
      {"the target's barrier missing too, in recording order",
       {{to_srv, ""}, {to_target, ""}},
       {"error\tD\tdraw: S.0 is present, not render_target", "error\tD\tdraw: C is render_target, not shader_resource",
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
      "device D d3d11 render\nqueue Q D\nswapchain S D width=4 height=2 format=r10g10b10a2_unorm buffers=1\n"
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
