// tests/scripts/hdr-frame-d3d11.txt played by talvex-sim with the module: every texel of the
// three frames it reads back against the float64 references (the tone-map pass with the
// settings block then in force, kept as float16 by the clone, then the proxy pass to PQ
// codes), within one code; and the Direct3D 12 frame up to the proxy pass.
#ifdef TALVEX_RENDER
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "proxy_reference.h"
#include "sim/host/texels.h"

namespace talvex::shader_test {
namespace {

namespace fs = std::filesystem;
using reference::Rgb;

struct Texel {
  std::string resource;
  int x = 0, y = 0;
  std::array<double, 4> v{};
};

struct Played {
  int rc = -1;
  std::vector<std::string> lines;
};

Played PlayWithModule(const std::string& script, const fs::path& png) {
  const std::string command = "cd '" TALVEX_SOURCE_DIR "' && ASAN_OPTIONS=detect_leaks=0 VKD3D_DEBUG=none "
                              "VKD3D_SHADER_DEBUG=none '" TALVEX_SIM_PATH "' --script '" +
                              script + "' --png '" + png.string() + "' '" TALVEX_MODULE_PATH "' 2>/dev/null";
  Played run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    run.lines.push_back(line);
    line.clear();
  }
  const int status = pclose(pipe);
  run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Plays a script that ends cleanly: exit 0, no error, leak or skip line, a picture written.
Played PlayCleanly(const std::string& script, const std::string& name) {
  const fs::path png = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".png");
  Played run = PlayWithModule(script, png);
  EXPECT_EQ(run.rc, 0);
  for (const std::string& l : run.lines)
    for (const char* bad : {"error\t", "leak\t", "skip\t"}) EXPECT_NE(l.rfind(bad, 0), 0u) << l;
  EXPECT_TRUE(fs::exists(png)) << "the last presented back buffer as a picture";
  fs::remove(png);
  return run;
}

std::vector<Texel> Pixels(const std::vector<std::string>& lines) {
  std::vector<Texel> out;
  for (const std::string& l : lines) {
    if (l.rfind("pixel\t", 0) != 0) continue;
    std::istringstream in(l.substr(6));
    Texel t;
    std::getline(in, t.resource, '\t');
    in >> t.x >> t.y;
    for (double& c : t.v) in >> c;
    out.push_back(t);
  }
  return out;
}

constexpr int kWidth = 64, kHeight = 36;

// The picture the frame gives with `settings` in force: the script's scene repeats the test
// scene along the rows; the other inputs are the post-process tests' effects.
std::vector<Rgb> Expected(const reference::Settings& settings) {
  static const reference::Lut identity = reference::Lut::Identity();
  reference::Inputs in;
  in.lut = &identity;
  in = reference::WithEffects(in);
  for (const reference::PassVariant& p : reference::PassVariants())
    if (p.hash == 0x1fd0daa1) in.variant = p.variant;
  in.settings = settings;
  const std::vector<Rgb> scene = reference::TestScene();
  std::vector<Rgb> out;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      reference::Inputs at = in;
      at.scene = scene[size_t(y * kWidth + x) % scene.size()];
      at.screen = {(x + 0.5) / kWidth, (y + 0.5) / kHeight};
      const Rgb written = reference::PostProcessReference(at).output;
      Rgb stored;
      for (int ch = 0; ch < 3; ++ch) stored[ch] = sim::HalfToFloat(sim::FloatToHalf(float(written[ch])));
      out.push_back(reference::ProxyReference(stored, settings.peak, settings.ui).output);
    }
  return out;
}

TEST(HdrFrame, EveryTexelOfEachFrameMatchesTheReferencesWithinOneCode) {
  const Played run = PlayCleanly("tests/scripts/hdr-frame-d3d11.txt", "talvex-hdr-frame");

  // The defaults (Vanilla+ at 1000 nits); then 400 nits, Vanilla and exposure 1.5; then
  // preset Off: Vanilla at 203 nits.
  reference::Settings defaults, changed, off;
  changed.peak = 400;
  changed.type = 0;
  changed.exposure = 1.5;
  off.peak = 203;
  off.type = 0;
  struct Frame {
    const char* what;
    const char* resource;
    reference::Settings settings;
  };
  const Frame frames[] = {{"defaults", "S.0", defaults}, {"changed", "S.1", changed}, {"off", "S.0", off}};

  const std::vector<Texel> pixels = Pixels(run.lines);
  ASSERT_EQ(pixels.size(), std::size(frames) * kWidth * kHeight);
  size_t k = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    const std::vector<Rgb> want = Expected(f.settings);
    int wrong = 0;
    for (size_t i = 0; i < want.size(); ++i, ++k) {
      const Texel& t = pixels[k];
      ASSERT_EQ(t.resource, f.resource);
      ASSERT_EQ(t.y * kWidth + t.x, int(i));
      for (int ch = 0; ch < 3; ++ch)
        if (std::fabs(t.v[ch] - want[i][ch] * 1023) > 1.0 && ++wrong <= 5)
          ADD_FAILURE() << "texel " << t.x << "," << t.y << " channel " << ch << ": " << t.v[ch] << ", want "
                        << want[i][ch] * 1023;
      // The proxy pass writes alpha as opaque.
      if (t.v[3] != 3 && ++wrong <= 5) ADD_FAILURE() << "texel " << t.x << "," << t.y << " alpha " << t.v[3];
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The same frames with a tone-map pass whose code the module has no replacement for: the
// renderer's fallback magenta is what reaches the clone, and the proxy pass still turns it
// into PQ codes. The replacement is what made the picture above right.
TEST(HdrFrame, WithoutAReplacementTheFallbackMagentaReachesTheBackBuffer) {
  const fs::path dir = fs::temp_directory_path() / ("talvex-hdr-frame-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string text;
  {
    std::ifstream in(TALVEX_SOURCE_DIR "/tests/scripts/hdr-frame-d3d11.txt");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string from = "ps=crc:0x1fd0daa1", to = "ps=crc:0x0badf00d";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), to);
  std::ofstream(dir / "frame.txt") << text;
  fs::copy_file(TALVEX_SOURCE_DIR "/tests/scripts/hdr-frame-lut.bin", dir / "hdr-frame-lut.bin");
  const Played run = PlayWithModule((dir / "frame.txt").string(), dir / "frame.png");
  fs::remove_all(dir);
  EXPECT_EQ(run.rc, 0);
  const std::vector<Texel> pixels = Pixels(run.lines);
  ASSERT_EQ(pixels.size(), 3u * kWidth * kHeight);
  // The peak and UI brightness of each frame: the defaults, 400 nits, preset Off.
  const std::array<std::array<double, 2>, 3> blocks = {{{1000, 203}, {400, 203}, {203, 203}}};
  const Rgb magenta = {1, 0, 1};
  int wrong = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const auto& [peak, ui] = blocks[i / (kWidth * kHeight)];
    const Rgb want = reference::ProxyReference(magenta, peak, ui).output;
    for (int ch = 0; ch < 3; ++ch)
      if (std::fabs(pixels[i].v[ch] - want[ch] * 1023) > 1.0 && ++wrong <= 5)
        ADD_FAILURE() << "frame " << i / (kWidth * kHeight) << " texel " << pixels[i].x << "," << pixels[i].y
                      << " channel " << ch << ": " << pixels[i].v[ch] << ", want " << want[ch] * 1023;
  }
  EXPECT_EQ(wrong, 0);
}

// tests/scripts/hdr-frame-d3d12.txt: on Direct3D 12 the game's own pass, with the proxy
// pass's layout, hands on the ten test colours through its view of the back buffer, which
// shows the module's float16 clone; at present the proxy pass turns the clone into PQ codes.
// Every texel of both frames (the defaults, then a 400-nit peak) against the references.
TEST(HdrFrame, OnDirect3D12TheCloneOfTheGamePassReachesTheBackBufferAsPq) {
  const Played run = PlayCleanly("tests/scripts/hdr-frame-d3d12.txt", "talvex-hdr-frame-d3d12");

  struct Frame {
    const char* resource;
    double peak, ui;  // as the module pushes them to the proxy pass
  };
  const Frame frames[] = {{"S.0", 1000, 203}, {"S.1", 400, 203}};
  const std::vector<Rgb> scene = reference::TestScene();
  const std::vector<Texel> pixels = Pixels(run.lines);
  ASSERT_EQ(pixels.size(), std::size(frames) * kWidth * kHeight);
  size_t k = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.resource);
    int wrong = 0;
    for (int i = 0; i < kWidth * kHeight; ++i, ++k) {
      const Texel& t = pixels[k];
      ASSERT_EQ(t.resource, f.resource);
      ASSERT_EQ(t.y * kWidth + t.x, i);
      // The script's texture repeats the ten colours along the rows; the clone keeps them
      // as float16.
      Rgb stored;
      for (int ch = 0; ch < 3; ++ch)
        stored[ch] = sim::HalfToFloat(sim::FloatToHalf(float(scene[size_t(i) % scene.size()][ch])));
      const Rgb want = reference::ProxyReference(stored, f.peak, f.ui).output;
      for (int ch = 0; ch < 3; ++ch)
        if (std::fabs(t.v[ch] - want[ch] * 1023) > 1.0 && ++wrong <= 5)
          ADD_FAILURE() << "texel " << t.x << "," << t.y << " channel " << ch << ": " << t.v[ch] << ", want "
                        << want[ch] * 1023;
      if (t.v[3] != 3 && ++wrong <= 5) ADD_FAILURE() << "texel " << t.x << "," << t.y << " alpha " << t.v[3];
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace talvex::shader_test
#endif
