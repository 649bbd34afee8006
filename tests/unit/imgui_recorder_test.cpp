// The simulated host's ImGui table: scripted answers and the frame balance check that
// every overlay test relies on.
#include <gtest/gtest.h>

#include "sim/host/imgui_recorder.h"

namespace talvex::sim {
namespace {

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { r.Reset(); }
  ImGuiRecorder& r = ImGuiRecorder::Get();
  const imgui_function_table& t = *ImGuiRecorder::Get().table();
};

TEST_F(RecorderTest, ScriptedAnswersGoToTheNamedWidgetOnce) {
  r.SetSlider("Peak", 800.0);
  r.Click("Reset All");
  float peak = 1000.0f, other = 1.0f;
  r.BeginFrame();
  t.PushID("##KeyOther");
  EXPECT_FALSE(t.SliderFloat("Other", &other, 0, 2, "%.2f", 0));
  t.PopID();
  t.PushID("##KeyPeak");
  EXPECT_TRUE(t.SliderFloat("Peak Brightness", &peak, 48, 4000, "%.0f", 0));
  t.PopID();
  EXPECT_TRUE(t.Button("Reset All", {0, 0}));
  r.EndFrame();
  EXPECT_EQ(peak, 800.0f);
  EXPECT_EQ(other, 1.0f);
  EXPECT_FALSE(r.HasPendingScript());

  r.BeginFrame();
  t.PushID("##KeyPeak");
  EXPECT_FALSE(t.SliderFloat("Peak Brightness", &peak, 48, 4000, "%.0f", 0));
  t.PopID();
  r.EndFrame();
  EXPECT_TRUE(r.Errors().empty());
}

TEST_F(RecorderTest, DisabledWidgetsIgnoreTheUser) {
  r.Click("Apply");
  r.BeginFrame();
  t.BeginDisabled(true);
  EXPECT_FALSE(t.Button("Apply", {0, 0}));
  t.EndDisabled();
  r.EndFrame();
  EXPECT_TRUE(r.HasPendingScript());
}

TEST_F(RecorderTest, UnbalancedFramesAreErrors) {
  r.BeginFrame();
  t.PushID("a");
  t.PushStyleColor(0, {1, 1, 1, 1});
  t.PopStyleVar(1);
  EXPECT_TRUE(t.TreeNodeEx("Section", 0x20));
  r.EndFrame();
  auto errors = r.Errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].find("PopStyleVar popped 1 with 0 pushed"), std::string::npos);

  r.Reset();
  r.BeginFrame();
  t.PopID();
  t.TreePop();
  r.EndFrame();
  EXPECT_EQ(r.Errors().size(), 2u);
}

TEST_F(RecorderTest, SegmentClickPutsTheMouseOverThatSegment) {
  r.ClickSegment("Preset", 2, 4);
  r.BeginFrame();
  t.PushID("Preset");
  ASSERT_TRUE(t.InvisibleButton("##Segments", {200, 19}, 8));
  ImVec2 min = t.GetItemRectMin();
  ImVec2 mouse = t.GetMousePos();
  EXPECT_TRUE(t.IsItemHovered(0));
  t.PopID();
  r.EndFrame();
  EXPECT_EQ(static_cast<int>((mouse.x - min.x) / 200.0f * 4), 2);
}

}  // namespace
}  // namespace talvex::sim
