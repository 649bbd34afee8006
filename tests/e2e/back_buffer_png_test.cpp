// talvex-sim --script --png: the pictures of what a script's swap chains presented, read back
// from the PNG files and compared with values worked out here from the texels the script
// read back from the same back buffers.
#include <gtest/gtest.h>

// The reader is built here: the end-to-end tests link no picture library.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace talvex::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int rc = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Picture {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> bytes;
};

// The file as stb reads it, with the channels it was written with.
Picture ReadPng(const fs::path& path) {
  Picture p;
  unsigned char* data = stbi_load(path.c_str(), &p.width, &p.height, &p.channels, 0);
  if (data == nullptr) return p;
  p.bytes.assign(data, data + static_cast<size_t>(p.width) * p.height * p.channels);
  stbi_image_free(data);
  return p;
}

// The values of the "pixel" lines of one resource, by (x, y).
std::map<std::pair<int, int>, std::array<double, 4>> Pixels(const std::string& out, const std::string& resource) {
  std::map<std::pair<int, int>, std::array<double, 4>> pixels;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, name;
    int x = 0, y = 0;
    std::array<double, 4> v{};
    if (!(words >> kind >> name >> x >> y >> v[0] >> v[1] >> v[2] >> v[3]) || kind != "pixel" || name != resource)
      continue;
    pixels[{x, y}] = v;
  }
  return pixels;
}

std::string Line(const std::string& out, const std::string& prefix) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// The standard's curves, written out here rather than taken from the program under test.
double PqSignalToNits(double e) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(e, 1 / m2);
  return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}
double Srgb(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}
int Byte(double v) {
  return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

class BackBufferPng : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("talvex-png-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Plays `script` with `args` before MODULE; the picture goes to `png` in the test's folder.
  Outcome Play(const std::string& script, const std::string& args, const std::string& module,
           const std::string& png = "frame.png") {
    std::ofstream(dir_ / "script.txt") << script;
    // The Vulkan driver keeps allocations until exit; its notes are not the run's.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 VKD3D_DEBUG=none VKD3D_SHADER_DEBUG=none '" +
                                std::string(TALVEX_SIM_PATH) + "' --script '" + (dir_ / "script.txt").string() +
                                "' --png '" + (dir_ / png).string() + "' " + args + " '" + module + "' >'" +
                                (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
    Outcome run;
    const int status = std::system(command.c_str());
    run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Slurp(dir_ / "out");
    run.err = Slurp(dir_ / "err");
    return run;
  }
  std::string Config(const std::string& text) {
    const fs::path path = dir_ / "host.ini";
    std::ofstream(path) << text;
    return "--config '" + path.string() + "'";
  }
  std::vector<std::string> Pngs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".png") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Whether this build's talvex-sim has the Direct3D renderer (not under ThreadSanitizer, nor
  // without vkd3d).
  static bool Renders() {
    static const bool renders = [] {
      const fs::path probe = fs::temp_directory_path() / "talvex-png-probe.txt";
      std::ofstream(probe) << "device D d3d11 render\n";
      const std::string command = "ASAN_OPTIONS=detect_leaks=0 VKD3D_DEBUG=none '" + std::string(TALVEX_SIM_PATH) +
                                  "' --script '" + probe.string() + "' '" + TALVEX_MODULE_PATH + "' >/dev/null 2>&1";
      const int status = std::system(command.c_str());
      fs::remove(probe);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return renders;
  }
  fs::path dir_;
};

// No picture without a presented swap chain of a device that renders: nothing is written,
// standard error says why, and the run ends 1 after a full trace.
TEST_F(BackBufferPng, WritesNothingWithoutAPresentedPicture) {
  const struct {
    const char* what;
    std::string script;
    const char* says;
  } cases[] = {
      {"no present", "device D d3d11\nqueue Q D\nswapchain S D width=4 height=2\n",
       "no swap chain was presented: nothing written to "},
      {"a device that only records", "device D d3d11\nqueue Q D\nswapchain S D width=4 height=2\npresent Q S\n",
       "no picture of S: its device does not render"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Play(c.script, "", TALVEX_MODULE_PATH);
    EXPECT_EQ(run.rc, 1) << run.err;
    EXPECT_NE(run.err.find(std::string("talvex-sim: ") + c.says), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("unload\ttalvex-duskmere.so"), std::string::npos) << run.out;
    EXPECT_TRUE(Pngs().empty());
  }
}

// 8 texels of 10-bit codes, each channel another PQ level: black, dim, about 100, 203, 400
// (the peak below), over the peak, and the top code.
constexpr int kCodes[8][3] = {{0, 1023, 668},  {520, 300, 100}, {592, 668, 669}, {700, 767, 850},
                              {64, 128, 256},  {400, 450, 480}, {610, 640, 660}, {1, 2, 1000}};

std::string CodeData(const int (*codes)[3], int n) {
  std::string data = "data=";
  char text[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(text, sizeof(text), "%s%.9g,%.9g,%.9g,1", i > 0 ? ";" : "", codes[i][0] / 1023.0,
                  codes[i][1] / 1023.0, codes[i][2] / 1023.0);
    data += text;
  }
  return data;
}

// The swap chains sit on a tool window, which the module leaves as the game made it, so
// the back buffers keep the formats the test fills them in.
// An hdr10_st2084 back buffer (the framework fixture sets the colour space) is shown with
// the Peak Brightness setting as white: the game module's setting at the present, or 1000
// nits, with a note, for a module that has no such setting.
TEST_F(BackBufferPng, ShowsPqWithThePeakAsWhite) {
  if (!Renders()) GTEST_SKIP() << "talvex-sim has no Direct3D renderer in this build";
  const struct {
    const char* what;
    bool game_module;
    double peak;
  } cases[] = {{"the game's setting", true, 400}, {"no setting to read", false, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "frame.png");
    const std::string script = "device D d3d11 render\nqueue Q D\n"
                               "window TW exstyle=0x80\n"
                               "swapchain S D width=4 height=2 format=r10g10b10a2_unorm window=TW\nruntime R S\n"
                               "resource T D texture2d width=4 height=2 format=r10g10b10a2_unorm " +
                               CodeData(kCodes, 8) + "\ncopy Q T S.0\n" +
                               (c.game_module ? "set ToneMapPeakNits=400\n" : "") +
                               "present Q S\nread S.0 0 0 4 2\n";
    const std::string config = Config("[framework-fixture]\ncolor_space=hdr10_st2084\n");
    const Outcome run = c.game_module
                        ? Play(script, config + " --addon '" TALVEX_FRAMEWORK_FIXTURE_PATH "'", TALVEX_MODULE_PATH)
                        : Play(script, config, TALVEX_FRAMEWORK_FIXTURE_PATH);
    ASSERT_EQ(run.rc, 0) << run.err;
    ASSERT_NE(run.out.find("space\tS\thdr10_st2084"), std::string::npos) << run.out;
    if (c.game_module) {
      EXPECT_EQ(Line(run.out, "constants\t").substr(0, 14), "constants\t400 ") << run.out;
      EXPECT_EQ(run.err.find("Peak Brightness"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find("S: no Peak Brightness setting to read: 1000 nits shown as white"), std::string::npos)
          << run.err;
    }
    EXPECT_NE(run.err.find("wrote " + (dir_ / "frame.png").string() + ": S,"), std::string::npos) << run.err;

    const auto pixels = Pixels(run.out, "S.0");
    ASSERT_EQ(pixels.size(), 8u) << run.out;
    const Picture png = ReadPng(dir_ / "frame.png");
    ASSERT_EQ(png.width, 4);
    ASSERT_EQ(png.height, 2);
    ASSERT_EQ(png.channels, 3);
    for (int i = 0; i < 8; ++i) {
      const auto& texel = pixels.at({i % 4, i / 4});
      for (int ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(texel[ch], kCodes[i][ch]) << "texel " << i;
        const int expected = Byte(Srgb(std::min(PqSignalToNits(texel[ch] / 1023) / c.peak, 1.0)));
        EXPECT_EQ(png.bytes[i * 3 + ch], expected) << "texel " << i << " channel " << ch;
      }
    }
    // The top code and everything from the peak up are white; black stays black.
    EXPECT_EQ(png.bytes[0], 0);
    EXPECT_EQ(png.bytes[1], 255);
    EXPECT_EQ(png.bytes[3 * 3 + 2], 255);
  }
}

// Other back buffers are shown as stored: 8-bit bytes in red, green, blue order whatever
// the format's order, 10-bit codes scaled, floats clamped. Each swap chain's last present
// counts; the first presented is FILE, the next FILE-2.png and FILE-3.png.
TEST_F(BackBufferPng, ShowsOtherBackBuffersAsStoredOnePerSwapChain) {
  if (!Renders()) GTEST_SKIP() << "talvex-sim has no Direct3D renderer in this build";
  const std::string script =
      "device D d3d11 render\nqueue Q D\nwindow TW exstyle=0x80\n"
      "swapchain A D width=3 height=1 format=b8g8r8a8_unorm window=TW\n"
      "swapchain B D width=2 height=1 format=r10g10b10a2_unorm window=TW\n"
      "swapchain F D width=2 height=1 format=r16g16b16a16_float window=TW\n"
      "resource A1 D texture2d width=3 height=1 format=b8g8r8a8_unorm data=1,1,1,1\n"
      "resource A2 D texture2d width=3 height=1 format=b8g8r8a8_unorm "
      "data=1,0,0,1;0.2,0.4,0.6,0;0.0039215689,0.50196081,0.99607843,1\n"
      "resource TB D texture2d width=2 height=1 format=r10g10b10a2_unorm "
      "data=0.5,0.25,0.75,1;0.6,0.7,0.8,1\n"
      "resource TF D texture2d width=2 height=1 format=r16g16b16a16_float data=-0.5,0.25,2,1;0.5,1,0.125,0\n"
      "copy Q A1 A.0\npresent Q A\n"
      "copy Q TB B.0\npresent Q B\n"
      "copy Q A2 A.1\npresent Q A\n"
      "copy Q TF F.0\npresent Q F\n"
      "read A.1 0 0 3 1\nread B.0 0 0 2 1\nread F.0 0 0 2 1\n";
  const Outcome run = Play(script, "", TALVEX_FRAMEWORK_FIXTURE_PATH, "shot.PNG");
  ASSERT_EQ(run.rc, 0) << run.err;
  EXPECT_EQ(Pngs(), (std::vector<std::string>{"shot-2.png", "shot-3.png"}));
  ASSERT_TRUE(fs::exists(dir_ / "shot.PNG"));

  const struct {
    const char* file;
    const char* resource;
    int width;
    double largest;  // 0: floats
    std::vector<int> bytes;
  } files[] = {
      {"shot.PNG", "A.1", 3, 255, {255, 0, 0, 51, 102, 153, 1, 128, 254}},
      {"shot-2.png", "B.0", 2, 1023, {128, 64, 191, 153, 178, 204}},
      {"shot-3.png", "F.0", 2, 0, {0, 64, 255, 128, 255, 32}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const Picture png = ReadPng(dir_ / f.file);
    ASSERT_EQ(png.width, f.width);
    ASSERT_EQ(png.height, 1);
    ASSERT_EQ(png.channels, 3);
    const auto pixels = Pixels(run.out, f.resource);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(f.width)) << run.out;
    for (int x = 0; x < f.width; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const double v = pixels.at({x, 0})[ch];
        const int expected = Byte(f.largest > 0 ? v / f.largest : v);
        EXPECT_EQ(png.bytes[x * 3 + ch], expected) << "x " << x << " channel " << ch;
        EXPECT_EQ(png.bytes[x * 3 + ch], f.bytes[x * 3 + ch]) << "x " << x << " channel " << ch;
      }
  }
}

// A picture that cannot be written ends the run 1, and says which file.
TEST_F(BackBufferPng, UnwritableFileEndsOne) {
  if (!Renders()) GTEST_SKIP() << "talvex-sim has no Direct3D renderer in this build";
  const Outcome run = Play("device D d3d11 render\nqueue Q D\nswapchain S D width=2 height=2\npresent Q S\n", "",
                       TALVEX_MODULE_PATH, "missing/frame.png");
  EXPECT_EQ(run.rc, 1);
  EXPECT_NE(run.err.find("talvex-sim: cannot write " + (dir_ / "missing/frame.png").string()), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace talvex::testing
