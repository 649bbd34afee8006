// The picture of the page: a small page drawn through the real ImGui table comes out as a
// PNG with something on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/imgui.h"
#include "sim/host/host.h"
#include "sim/process/simulation.h"
#include "sim/render/page_png.h"

namespace talvex::sim {
namespace {

const imgui_function_table* table = nullptr;

void TestPage(reshade::api::effect_runtime*) {
  if (table->TreeNodeEx("Section", 0x1020)) {
    static float v = 0.5f;
    table->SliderFloat("Value", &v, 0.0f, 1.0f, "%.2f", 0);
    table->Text("%s", "Some text");
    table->TreePop();
  }
}

TEST(PagePng, DrawsTheRegisteredOverlays) {
  StartProcess();
  table = static_cast<const imgui_function_table*>(RealImGuiTable());
  Host::RegisterOverlay("Talvex", &TestPage);
  auto path = (std::filesystem::temp_directory_path() / "talvex-page-test.png").string();
  std::string error;
  ASSERT_TRUE(RenderOverlaysToPng(path, "Talvex", 320, 200, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_GT(std::filesystem::file_size(path), 500u);  // more than a blank picture
  Host::UnregisterOverlay("Talvex", &TestPage);
  std::remove(path.c_str());
  Process::Get().Reset();
}

}  // namespace
}  // namespace talvex::sim
