// The simulated host's ImGui table: scripted answers and the frame balance check that
// every overlay test relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/host/imgui_recorder.h"

namespace talvex::sim {
namespace {

class RecorderTest : public ::testing::Test {
 protected:
  // The recorder is one object shared by all tests, so calls, errors and unused answers of an
  // earlier test are dropped first.
  void SetUp() override { r.Reset(); }
  ImGuiRecorder& r = ImGuiRecorder::Get();
  const imgui_function_table& t = *ImGuiRecorder::Get().table();
};

TEST_F(RecorderTest, ScriptedAnswersGoToTheNamedWidgetOnce) {
  // The name refers to the row key pushed around the widget: "Peak" reaches the slider inside
  // ##KeyPeak, although its label is "Peak Brightness".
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
  // The answer was used up in the first frame, so the same slider now reports no change.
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
  // A disabled button does not use the click up. The leftover script is how a test can tell that
  // its click reached nothing.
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
  // One error for the pop without a push, recorded first, and one each for the ID, the style
  // colour and the tree node still open when the frame ends.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].find("PopStyleVar popped 1 with 0 pushed"), std::string::npos);

  // Clears the four errors above, so the count below covers just the two pops that had nothing to
  // pop.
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
  // Four segments across 200 pixels are 50 wide each, so a mouse between 100 and 150 from the left
  // edge gives segment 2.
  EXPECT_EQ(static_cast<int>((mouse.x - min.x) / 200.0f * 4), 2);
}

TEST_F(RecorderTest, AWidgetAnswersToTheRowKeyAroundIt) {
  // Both answers name the same row: the button takes the click and the slider further down takes
  // the value.
  r.Click("Tone");
  r.SetValue("Tone", "1");
  int value = 0;
  r.BeginFrame();
  t.PushID("##KeyTone");
  t.PushID("Tone Mapper");  // a segmented row pushes its label inside the row's key
  EXPECT_TRUE(t.InvisibleButton("##Segments", {200, 19}, 8));
  for (int i = 0; i < 3; ++i) t.ImDrawList_AddRectFilled(nullptr, {0, 0}, {1, 1}, 0, 0, 0);
  t.PopID();
  // A slider of the row takes the value as a number.
  EXPECT_TRUE(t.SliderInt("Other label", &value, 0, 3, "%d", 0));
  t.PopID();
  r.EndFrame();
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(r.HasPendingScript());
}

TEST_F(RecorderTest, AValueForSegmentsClicksItsSegmentOnceTheCountIsKnown) {
  // Draws one row of three segments, 100 pixels each, and works out the segment from the mouse
  // position as a real row would.
  auto frame = [&](bool* pressed, int* segment) {
    r.BeginFrame();
    t.PushID("Row");
    *pressed = t.InvisibleButton("##Segments", {300, 19}, 8);
    *segment = static_cast<int>((t.GetMousePos().x - t.GetItemRectMin().x) / 300 * 3);
    // The filled rectangles drawn after the button are what tell the recorder how many segments
    // the row has.
    for (int i = 0; i < 3; ++i) t.ImDrawList_AddRectFilled(nullptr, {0, 0}, {1, 1}, 0, 0, 0);
    t.PopID();
    r.EndFrame();
  };
  bool pressed = false;
  int segment = -1;
  r.SetValue("Row", "2");
  frame(&pressed, &segment);  // the count is learned here
  EXPECT_FALSE(pressed);
  frame(&pressed, &segment);
  EXPECT_TRUE(pressed);
  EXPECT_EQ(segment, 2);
  r.SetValue("Row", "3");  // no such segment: stays pending
  frame(&pressed, &segment);
  EXPECT_FALSE(pressed);
  EXPECT_TRUE(r.HasPendingScript());
  // Removes the answer that no segment could take.
  r.ClearScript();
  EXPECT_FALSE(r.HasPendingScript());
  EXPECT_TRUE(r.Errors().empty());
}

TEST_F(RecorderTest, AResizableInputHandsEveryNewLengthToItsCallback) {
  struct Seen {
    std::vector<int> lengths;
    char storage[64] = {};
  } seen;
  // Notes the length it is told and points the widget at the larger storage, as a caller with a
  // growing buffer does.
  auto callback = [](ImGuiInputTextCallbackData* d) {
    auto* s = static_cast<Seen*>(d->UserData);
    s->lengths.push_back(d->BufTextLen);
    d->Buf = s->storage;
    return 0;
  };
  // Room for 15 characters and the terminator, so the 26 characters of the second text fit only in
  // the storage the callback supplies.
  char small[16] = "old text";
  r.SetText("Name", "ab");
  r.SetValue("Name", "a longer text than sixteen");
  // Each frame takes one of the two answers, in the order they were scripted: lengths 2, then 26.
  for (int i = 0; i < 2; ++i) {
    r.BeginFrame();
    EXPECT_TRUE(t.InputTextWithHint("Name", "", small, sizeof(small), 0x400000, callback, &seen));
    r.EndFrame();
  }
  EXPECT_THAT(seen.lengths, ::testing::ElementsAre(2, 26));
  EXPECT_STREQ(seen.storage, "a longer text than sixteen");
}

TEST_F(RecorderTest, AnIntegerSliderTakesAWholeNumberWithinItsLimitsAndReportsOnlyAChange) {
  // The slider stands at 2 with limits 0 to 3. Thus "3" changes it, "2" is accepted without a
  // change, and "7", "-3" and "1.5" are refused and stay pending.
  const struct {
    const char* value;  // as --set gives it
    bool as_slider;     // through SetSlider rather than SetValue
    int after;
    bool changed;
    bool pending;  // refused: the option is reported ignored
  } cases[] = {
      {"3", false, 3, true, false},  {"2", false, 2, false, false},  {"7", false, 2, false, true},
      {"-3", false, 2, false, true}, {"1.5", false, 2, false, true}, {"0", true, 0, true, false},
      {"2", true, 2, false, false},  {"4", true, 2, false, true},    {"2.5", true, 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.as_slider ? " as a slider value" : ""));
    // A refused answer stays in the script and would otherwise answer the next case's slider.
    r.ClearScript();
    if (c.as_slider)
      r.SetSlider("Preset", std::stod(c.value));
    else
      r.SetValue("Preset", c.value);
    int value = 2;
    r.BeginFrame();
    EXPECT_EQ(t.SliderInt("Preset", &value, 0, 3, "%d", 0), c.changed);
    // Taken before the frame ends, while the slider is the latest recorded call.
    const std::string recorded = r.Calls().back().text;
    r.EndFrame();
    EXPECT_EQ(value, c.after);
    EXPECT_EQ(recorded.find("-> changed") != std::string::npos, c.changed) << recorded;
    EXPECT_EQ(r.HasPendingScript(), c.pending);
  }
}

}  // namespace
}  // namespace talvex::sim
