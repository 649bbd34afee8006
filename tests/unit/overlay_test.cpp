// The settings page, frame by frame through the simulated host's ImGui recorder: the user
// is scripted, and every frame of every test must balance its pushes and pops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/host.h"
#include "sim/host/imgui_recorder.h"
#include "sim/process/simulation.h"
#include "unit/settings_fixture.h"
#include "utils/settings/settings.h"

namespace talvex::utils::settings {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Type = SettingValueType;
using Call = sim::ImGuiRecorder::Call;

// Draws the settings page without a real ImGui. A test gives its settings to Show, queues the
// user's input on the recorder, draws a frame and reads back two records: the recorder's calls,
// which cover the latest frame, and the host's trace, which grows until ClearTrace and shows the
// saves. Input that no widget took stays queued, and HasPendingScript tells of it.
class OverlayTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // From here on the module's ImGui calls reach the recorder. The table stays in place until the
    // base fixture has been torn down.
    frame::SetImGuiTable(recorder.table());
  }
  void TearDown() override {
    // These options are globals of the settings module, so a test that changes one would otherwise
    // change the tests after it.
    show_preset_selector = true;
    open_all_sections = true;
    default_open_sections.clear();
    preset_selector_flags = 0;
    EXPECT_THAT(recorder.Errors(), IsEmpty()) << "a frame did not balance";
    SettingsFixture::TearDown();
    frame::SetImGuiTable(nullptr);
  }

  void Show(SettingList& list) {
    // Attach loads the stored values, so a test fills the store first. Clearing the trace
    // afterwards leaves Saves with the writes of the frames alone.
    Attach(DLL_PROCESS_ATTACH, &list);
    sim::Host::Get().ClearTrace();
  }
  // One overlay frame, which must leave every ImGui stack as it found it.
  void Frame() {
    // The errors are checked here as well as in TearDown, so that a failure names its frame.
    sim::Host::Get().DrawOverlays();
    EXPECT_THAT(recorder.Errors(), IsEmpty()) << "frame " << recorder.frames() << " did not balance";
  }
  // A page frame drawn by hand, for DrawSegments on its own.
  template <class Fn>
  void HandFrame(Fn fn) {
    recorder.BeginFrame();
    fn();
    recorder.EndFrame();
    EXPECT_THAT(recorder.Errors(), IsEmpty());
  }

  static std::vector<std::string> Texts(std::initializer_list<const char*> names = {}) {
    std::vector<std::string> texts;
    for (const Call& c : sim::ImGuiRecorder::Get().Calls()) {
      // An empty list of names selects all calls; otherwise the calls with the given names are
      // kept, in drawing order.
      bool wanted = names.size() == 0;
      for (const char* n : names) wanted = wanted || c.name == n;
      if (wanted) texts.push_back(c.text);
    }
    return texts;
  }
  // The rows' visible output: sections, widgets, texts, tooltips and line breaks.
  static std::vector<std::string> Page() {
    return Texts({"TreeNodeEx", "TreePop", "SliderFloat", "SliderInt", "Button", "InvisibleButton",
                  "InputTextWithHint", "Text", "TextWrapped", "LabelText", "BulletText", "TextUnformatted",
                  "SetItemTooltip", "SameLine"});
  }
  // Gives the whole calls, for checks on the ID or the disabled state, which Texts leaves out.
  static std::vector<Call> CallsNamed(const std::string& name) {
    std::vector<Call> calls;
    for (const Call& c : sim::ImGuiRecorder::Get().Calls())
      if (c.name == name) calls.push_back(c);
    return calls;
  }
  // Turns each traced config write into its arguments after the null one: the text between "null,
  // " (6 characters) and the last tab. The call's closing parenthesis stays, so an expected save
  // reads "talvex-preset1", "Peak", "2500") with section, key and value.
  static std::vector<std::string> Saves() {
    std::vector<std::string> saves;
    for (const std::string& line : sim::Host::Get().Trace())
      if (line.rfind("call\tReShadeSetConfigValue(", 0) == 0)
        saves.push_back(line.substr(line.find("null, ") + 6, line.rfind('\t') - line.find("null, ") - 6));
    return saves;
  }
  sim::ImGuiRecorder& recorder = sim::ImGuiRecorder::Get();
};

// --- Changes, saves and presets ---

TEST_F(OverlayTest, ASliderChangeWritesTheBindingUnderTheLockAndSavesOnceAfterTheFrame) {
  float bound[2] = {};
  std::vector<std::string> events;
  // The parse function halves the value on its way to the binding: a slider at 2500 leaves 2500 in
  // the setting and in the store but 1250 in the bound float.
  Setting peak{.key = "Peak",
               .binding = &bound[0],
               .default_value = 1000.f,
               .label = "Peak Brightness",
               .min = 48.f,
               .max = 4000.f,
               .parse = [](float v) { return v / 2; },
               .on_change = [&] { events.push_back(LockIsFree() ? "change" : "change under lock"); },
               .on_change_value =
                   [&](float before, float after) {
                     events.push_back((LockIsFree() ? "free " : "locked ") + std::to_string(int(before)) +
                                      "->" + std::to_string(int(after)));
                   }};
  // A global setting is stored in the section "talvex" instead of the preset's own. It is saved
  // along with Peak although it did not change, because one change saves all stored rows.
  Setting ui{.key = "UI", .binding = &bound[1], .default_value = 203.f, .max = 500.f, .is_global = true};
  SettingList list = {&peak, &ui};
  Show(list);

  recorder.SetSlider("Peak", 2500);
  Frame();
  EXPECT_EQ(peak.value, 2500.f);
  EXPECT_EQ(bound[0], 1250.f);
  // on_change runs first, with the lock free; on_change_value follows while the lock is held. It
  // gets the setting's values before and after, not the halved ones that go to the binding.
  EXPECT_THAT(events, ElementsAre("change", "locked 1000->2500"));
  EXPECT_THAT(Saves(),
              ElementsAre("\"talvex-preset1\", \"Peak\", \"2500\")", "\"talvex\", \"UI\", \"203\")"));

  sim::Host::Get().ClearTrace();
  Frame();
  EXPECT_THAT(Saves(), IsEmpty());
}

// Both forms of the selector, each switching to preset 2 in the same frame as a value.
TEST_F(OverlayTest, APresetSwitchLoadsItsSectionAndSavesNothingInThatFrame) {
  // 0 draws the selector as a slider and 1 as segments. Index 2 of the four segments Off, #1, #2
  // and #3 is preset 2, the same as the slider's value.
  for (uint32_t flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    preset_selector_flags = flags;
    // The first round ends on preset 3, so the second has to start from 1 again.
    preset_index = 1;
    float bound = 0;
    int changed_callbacks = 0;
    Setting peak{.key = "Peak", .binding = &bound, .default_value = 1000.f, .max = 4000.f};
    SettingList list = {&peak};
    Store().LoadText("[talvex-preset2]\nPeak=2000\n");
    Attach(DLL_PROCESS_ATTACH, &list, nullptr, [&] { ++changed_callbacks; });
    sim::Host::Get().ClearTrace();

    if (flags == 0)
      recorder.SetSlider("Preset", 2);
    else
      recorder.ClickSegment("Preset", 2, 4);
    Frame();
    EXPECT_EQ(preset_index, 2);
    EXPECT_EQ(peak.value, 2000.f);
    EXPECT_EQ(bound, 2000.f);
    EXPECT_EQ(changed_callbacks, 1);
    EXPECT_THAT(Saves(), IsEmpty());

    // A value changed in the frame of a switch is applied, but not saved.
    recorder.SetValue("Preset", "3");
    // The selector is drawn before this row, so preset 3 is loaded first and the slider's 300 then
    // replaces the loaded value.
    recorder.SetSlider("Peak", 300);
    Frame();
    EXPECT_EQ(preset_index, 3);
    EXPECT_EQ(bound, 300.f);
    EXPECT_THAT(Saves(), IsEmpty());
    EXPECT_FALSE(recorder.HasPendingScript());
    // The list is a local of the loop body, so the module has to let go of it before the round
    // ends.
    Attach(DLL_PROCESS_DETACH, nullptr);
    Store().LoadText("");
  }
}

TEST_F(OverlayTest, ThePresetSelectorInBothForms) {
  SettingList list;
  Show(list);
  Frame();
  EXPECT_THAT(Page(), ElementsAre("SliderInt(\"Preset\", 1, 0, 3, \"Preset #1\", 128)"));

  // Flag 1 selects segments, and flag 2 lets their texts wrap. Four segments share 200 pixels, 50
  // each with 42 for the text. At 7 pixels a character "Preset #1" needs 63 and breaks at the
  // space; two lines of 13 and a padding of 3 above and below make the height of 32.
  preset_selector_flags = 1 | 2;
  Frame();
  // "Preset #1" is wider than a quarter of the row, so the row takes two lines.
  EXPECT_THAT(Page(), ElementsAre("InvisibleButton(\"##Segments\", (200, 32), 8)", "SameLine(0, 4)",
                                  "TextUnformatted(\"Preset\")"));
  std::vector<std::string> segments;
  for (const Call& c : CallsNamed("AddText")) segments.push_back(c.text.substr(c.text.find('"')));
  EXPECT_THAT(segments, ElementsAre("\"Off\", 0, clipped)", "\"Preset\", 0, clipped)", "\"#1\", 0, clipped)",
                                    "\"Preset\", 0, clipped)", "\"#2\", 0, clipped)",
                                    "\"Preset\", 0, clipped)", "\"#3\", 0, clipped)"));

  show_preset_selector = false;
  Frame();
  EXPECT_THAT(Page(), IsEmpty());
}

TEST_F(OverlayTest, WithOffSelectedEveryRowIsDisabledHasNoResetButtonAndNothingIsSaved) {
  int off_callbacks = 0;
  Setting peak{.key = "Peak", .default_value = 1000.f, .max = 4000.f};
  Setting apply{.key = "Apply", .value_type = Type::BUTTON, .label = "Apply"};
  Setting note{.value_type = Type::TEXT, .label = "note"};
  SettingList list = {&peak, &apply, &note};
  // The third argument is the callback for a switch to Off; the fourth, used in the preset switch
  // test, is the one for a switch to another preset.
  Attach(DLL_PROCESS_ATTACH, &list, [&] { ++off_callbacks; });
  sim::Host::Get().ClearTrace();
  recorder.SetValue("Preset", "0");
  Frame();
  EXPECT_EQ(preset_index, 0);
  EXPECT_EQ(off_callbacks, 1);

  recorder.SetSlider("Peak", 5);
  recorder.Click("Apply");
  Frame();
  // The widgets are drawn disabled, so they do not take the queued input and it stays pending.
  EXPECT_TRUE(recorder.HasPendingScript());
  EXPECT_EQ(peak.value, 1000.f);
  for (const char* widget : {"SliderFloat", "Button", "Text"}) {
    ASSERT_EQ(CallsNamed(widget).size(), 1u) << widget;  // no reset button
    EXPECT_TRUE(CallsNamed(widget)[0].disabled) << widget;
  }
  EXPECT_FALSE(CallsNamed("SliderInt")[0].disabled);  // the selector itself stays usable
  EXPECT_THAT(Saves(), IsEmpty());
}

TEST_F(OverlayTest, TheResetButtonRestoresTheDefaultAndIsGreyWhileAtIt) {
  float bound = 0;
  std::vector<std::string> events;
  Setting peak{.key = "Peak",
               .binding = &bound,
               .default_value = 1000.f,
               .max = 4000.f,
               .on_change_value = [&](float before, float after) {
                 events.push_back(std::to_string(int(before)) + "->" + std::to_string(int(after)));
               }};
  // An integer whose default has a fraction: reset restores value to 1.9, while value_as_int and
  // the saved text hold the truncated 1.
  Setting type{.key = "Type", .value_type = Type::INTEGER, .default_value = 1.9f, .max = 5};
  Setting title{.key = "Title", .value_type = Type::TEXT_INPUT, .default_text = "Duskmere"};
  Setting fixed{.key = "Fixed", .default_value = 2.f, .can_reset = false};
  SettingList list = {&peak, &type, &title, &fixed};
  Store().LoadText("[talvex-preset1]\nPeak=2500\nType=4\nTitle=mine\n");
  Show(list);

  Frame();
  // Away from the default: enabled, no grey; the small font and the round frame.
  std::vector<std::string> reset;
  // Collects the first row's reset button: skips ahead to the first SameLine(0, -1) and stops
  // after the first Button call.
  for (const std::string& text : Texts()) {
    if (reset.empty() && text != "SameLine(0, -1)") continue;
    reset.push_back(text);
    if (text.rfind("Button(", 0) == 0) break;
  }
  // The sizes derive from the font: 13 * 0.75 = 9.75 for the small font, and 2 * 9.75 = 19.5 for
  // the rounding, which is why the size is read again after the push.
  EXPECT_THAT(reset, ElementsAre("SameLine(0, -1)", "BeginDisabled(false)", "GetFontSize()", "GetStyle()",
                                 "PushFont(null, 9.75)", "GetFontSize()", "PushStyleVar(12, 19.5)",
                                 "GetCursorPos()", "SetCursorPos((216, 32.625))", "PushID(\"##ResetPeak\")",
                                 "Button(\"\xEF\x83\xA2\")"));
  EXPECT_EQ(CallsNamed("Button").size(), 3u);  // not for the row that cannot reset

  // In the script "reset:" and a key stand for the button whose ID is "##Reset" and that key.
  recorder.Click("reset:Peak");
  recorder.Click("reset:Type");
  recorder.Click("reset:Title");
  Frame();
  EXPECT_EQ(peak.value, 1000.f);
  EXPECT_EQ(bound, 1000.f);
  EXPECT_EQ(type.value, 1.9f);
  EXPECT_EQ(type.value_as_int, 1);
  EXPECT_EQ(title.text, "Duskmere");
  EXPECT_THAT(events, ElementsAre("2500->1000"));
  // All four stored rows are saved, Fixed too, although it was not touched and has no reset
  // button.
  EXPECT_THAT(
      Saves(),
      ElementsAre("\"talvex-preset1\", \"Peak\", \"1000\")", "\"talvex-preset1\", \"Type\", \"1\")",
                  "\"talvex-preset1\", \"Title\", \"Duskmere\")", "\"talvex-preset1\", \"Fixed\", \"2\")"));

  // At the default: disabled and grey, so a click does nothing.
  recorder.Click("reset:Peak");
  Frame();
  EXPECT_TRUE(recorder.HasPendingScript());
  EXPECT_THAT(Texts(),
              AllOf(Contains("BeginDisabled(true)"), Contains("PushStyleColor(21, (0.6, 0.6, 0.6, 1))"),
                    Contains("PushStyleColor(22, (0.7, 0.7, 0.7, 1))"),
                    Contains("PushStyleColor(23, (0.8, 0.8, 0.8, 1))"), Contains("PopStyleColor(3)")));
  for (const Call& c : CallsNamed("Button")) {
    if (c.id != "##ResetType") {
      EXPECT_TRUE(c.disabled) << c.id;  // 1 is not its default of 1.9
    }
  }
}

TEST_F(OverlayTest, ANaNValueIsNeverAtItsDefault) {
  Setting peak{.key = "Peak", .default_value = 1000.f, .max = 4000.f};
  SettingList list = {&peak};
  Show(list);
  // NaN equals nothing, itself included, so the comparison with the default has to be one that NaN
  // fails; otherwise the button would be grey and the value could not be reset.
  UpdateSetting("Peak", std::nanf(""));
  recorder.Click("reset:Peak");
  Frame();
  EXPECT_EQ(peak.value, 1000.f);
}

// --- Visibility, enabling, sections and groups ---

TEST_F(OverlayTest, AHiddenRowDrawsNothingOpensNoSectionAndDoesNotPlaceTheSelector) {
  bool shown = false;
  Setting hidden{.key = "Hidden", .label = "Hidden", .section = "A", .is_visible = [&] { return shown; }};
  // This row asks to stand above the preset selector. It is in section B, so the node opens first
  // and the selector is drawn inside it, between the two rows. The hidden row comes earlier in the
  // list and must not claim that place.
  Setting intro{.value_type = Type::TEXT, .label = "intro", .section = "B", .above_preset_selector = true};
  Setting value{.key = "V", .label = "Value", .section = "B"};
  SettingList list = {&hidden, &intro, &value};
  Show(list);
  recorder.SetSlider("Hidden", 3);
  Frame();
  EXPECT_THAT(Page(), ElementsAre("TreeNodeEx(\"B\", 0x1020) -> open", "Text(\"intro\")",
                                  "SliderInt(\"Preset\", 1, 0, 3, \"Preset #1\", 128)",
                                  "SliderFloat(\"Value\", 0, 0, 100, \"%.0f\", 0)", "SameLine(0, -1)",
                                  "Button(\"\xEF\x83\xA2\")", "TreePop()"));
  // Not even an empty ID scope or a disabled widget may be left of the hidden row.
  for (const Call& c : recorder.Calls()) EXPECT_THAT(c.id, Not(HasSubstr("Hidden")));
  EXPECT_TRUE(recorder.HasPendingScript());
}

TEST_F(OverlayTest, ADisabledRowCannotChange) {
  Setting locked{.key = "Locked", .label = "Locked", .is_enabled = [] { return false; }};
  SettingList list = {&locked};
  // A stored value still loads into a disabled row; just the user's changes are kept out.
  Store().LoadText("[talvex-preset1]\nLocked=7\n");
  Show(list);
  recorder.SetSlider("Locked", 50);
  recorder.Click("reset:Locked");
  Frame();
  EXPECT_EQ(locked.value, 7.f);
  EXPECT_TRUE(recorder.HasPendingScript());
  EXPECT_TRUE(CallsNamed("SliderFloat")[0].disabled);
  EXPECT_TRUE(CallsNamed("Button")[0].disabled);
  EXPECT_THAT(Saves(), IsEmpty());
}

TEST_F(OverlayTest, SectionsOpenAndCloseAroundTheirRowsAndOnlyOpenedNodesArePopped) {
  Setting loose{.value_type = Type::TEXT, .label = "before any section"};
  Setting a1{.value_type = Type::TEXT, .label = "a1", .section = "A"};
  Setting a2{.value_type = Type::TEXT, .label = "a2", .section = "A", .tint = 0xFF0000};
  Setting b1{.value_type = Type::TEXT, .label = "b1", .section = "B"};
  Setting c1{.value_type = Type::TEXT, .label = "c1", .section = "C"};
  SettingList list = {&loose, &a1, &a2, &b1, &c1};
  Show(list);

  Frame();
  // A section is closed when the first row of another one comes, and the last at the end of the
  // page. In the node flags 0x1020 the 0x20 asks ImGui to open the node by default.
  EXPECT_THAT(Texts({"TreeNodeEx", "TreePop", "Indent", "Unindent", "Text"}),
              ElementsAre("Text(\"before any section\")", "TreeNodeEx(\"A\", 0x1020) -> open", "Unindent(0)",
                          "Text(\"a1\")", "Text(\"a2\")", "Indent(0)", "TreePop()",
                          "TreeNodeEx(\"B\", 0x1020) -> open", "Unindent(0)", "Text(\"b1\")", "Indent(0)",
                          "TreePop()", "TreeNodeEx(\"C\", 0x1020) -> open", "Unindent(0)", "Text(\"c1\")",
                          "Indent(0)", "TreePop()"));

  // A closed section draws none of its rows, and their tints are still pushed and popped.
  open_all_sections = false;
  // With open_all_sections off, B alone gets the flag that opens it by default. C is opened by the
  // user instead; A stays closed and so must have no TreePop.
  default_open_sections = {"B"};
  recorder.SetTreeOpen("C", true);
  Frame();
  EXPECT_THAT(
      Texts({"TreeNodeEx", "TreePop", "Text", "PopStyleColor"}),
      ElementsAre("Text(\"before any section\")", "PopStyleColor(0)", "TreeNodeEx(\"A\", 0x1000) -> closed",
                  "PopStyleColor(0)", "PopStyleColor(2)", "TreeNodeEx(\"B\", 0x1020) -> open", "Text(\"b1\")",
                  "PopStyleColor(0)", "TreePop()", "TreeNodeEx(\"C\", 0x1000) -> open", "Text(\"c1\")",
                  "PopStyleColor(0)", "TreePop()"));
}

// SameLine is drawn between neighbours with the same group name. An empty name does not count as a
// group, so the last two buttons get lines of their own.
TEST_F(OverlayTest, RowsOfOneGroupShareALineAndANewGroupStartsANewOne) {
  Setting b1{.value_type = Type::BUTTON, .label = "Chat", .group = "button-line-1"};
  Setting b2{.value_type = Type::BUTTON, .label = "Source", .group = "button-line-1"};
  Setting b3{.value_type = Type::BUTTON, .label = "Donate", .group = "button-line-1"};
  Setting b4{.value_type = Type::BUTTON, .label = "Reset All", .group = "button-line-2"};
  Setting b5{.value_type = Type::BUTTON, .label = "Alone"};
  Setting b6{.value_type = Type::BUTTON, .label = "Alone too"};
  SettingList list = {&b1, &b2, &b3, &b4, &b5, &b6};
  Show(list);
  Frame();
  EXPECT_THAT(Page(),
              ElementsAre("SliderInt(\"Preset\", 1, 0, 3, \"Preset #1\", 128)", "Button(\"Chat\")",
                          "SameLine(0, -1)", "Button(\"Source\")", "SameLine(0, -1)", "Button(\"Donate\")",
                          "Button(\"Reset All\")", "Button(\"Alone\")", "Button(\"Alone too\")"));
}

// --- Widgets ---

TEST_F(OverlayTest, EachValueTypeDrawsItsWidget) {
  // This buffer belongs to the test and has a fixed size, so the input gets its 8 bytes and the
  // resize flag 0x400000 is removed: 0x400001 becomes 0x1. A text input without a buffer uses a
  // string that can grow and gets that flag added: 0x10 becomes 0x400010.
  char note[8] = "note";
  // Integer sliders truncate their bounds, 1.5 to 1 and 8.9 to 8. With labels the maximum is the
  // last label's index, and the label of the value becomes the format string, so its percent sign
  // is doubled; a value beyond the labels, here 5 with two labels, prints as %d. Booleans without
  // labels show Off and On.
  struct Case {
    Setting setting;
    std::string widget;
  } cases[] = {
      {{.key = "F", .default_value = 1.f, .label = "Exposure", .max = 2.f, .format = "%.2f"},
       "SliderFloat(\"Exposure\", 1, 0, 2, \"%.2f\", 0)"},
      {{.key = "L", .default_value = 1.f, .label = "Log", .min = 0.1f, .max = 10.f, .is_logarithmic = true},
       "SliderFloat(\"Log\", 1, 0.1, 10, \"%.0f\", 32)"},
      {{.key = "I",
        .value_type = Type::INTEGER,
        .default_value = 3.f,
        .label = "Steps",
        .min = 1.5f,
        .max = 8.9f},
       "SliderInt(\"Steps\", 3, 1, 8, \"%.0f\", 128)"},
      {{.key = "N",
        .value_type = Type::INTEGER,
        .default_value = 1.f,
        .label = "Curve",
        .labels = {"Lin", "50% S"}},
       "SliderInt(\"Curve\", 1, 0, 1, \"50%% S\", 128)"},
      {{.key = "O", .value_type = Type::INTEGER, .default_value = 5.f, .label = "Odd", .labels = {"a", "b"}},
       "SliderInt(\"Odd\", 5, 0, 1, \"%d\", 128)"},
      {{.key = "B0", .value_type = Type::BOOLEAN, .label = "Dither"},
       "SliderInt(\"Dither\", 0, 0, 1, \"Off\", 128)"},
      {{.key = "B1", .value_type = Type::BOOLEAN, .default_value = 1.f, .label = "Bloom"},
       "SliderInt(\"Bloom\", 1, 0, 1, \"On\", 128)"},
      {{.key = "BL",
        .value_type = Type::BOOLEAN,
        .default_value = 1.f,
        .label = "Mode",
        .labels = {"Soft", "Hard"}},
       "SliderInt(\"Mode\", 1, 0, 1, \"Hard\", 128)"},
      {{.value_type = Type::BUTTON, .label = "Reset All"}, "Button(\"Reset All\")"},
      {{.value_type = Type::LABEL_TEXT, .label = "Build", .labels = {"2.0.1"}},
       "LabelText(\"Build\", \"2.0.1\")"},
      {{.value_type = Type::LABEL_TEXT, .label = "Empty"}, "LabelText(\"Empty\", \"\")"},
      {{.value_type = Type::BULLET_TEXT, .label = "100% white"}, "BulletText(\"100% white\")"},
      {{.value_type = Type::TEXT_WRAPPED, .label = "%s wrapped"}, "TextWrapped(\"%s wrapped\")"},
      {{.value_type = Type::TEXT, .label = "%d plain"}, "Text(\"%d plain\")"},
      {{.key = "T",
        .text_buffer = note,
        .text_buffer_size = sizeof(note),
        .value_type = Type::TEXT_INPUT,
        .default_text = "note",
        .label = "Note",
        .hint = "a note",
        .input_text_flags = 0x400001},
       "InputTextWithHint(\"Note\", \"a note\", \"note\", 8, 0x1)"},
      {{.key = "S",
        .value_type = Type::TEXT_INPUT,
        .default_text = "x",
        .label = "Title",
        .input_text_flags = 0x10},
       "InputTextWithHint(\"Title\", \"\", \"x\", 16, 0x400010)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.widget);
    SettingList list = {&c.setting};
    Show(list);
    if (c.setting.key == "O") UpdateSetting("O", 5.f);  // loading keeps it inside the labels
    Frame();
    auto page = Page();
    ASSERT_GE(page.size(), 2u);
    // Entry 0 is the preset selector, so the row's own widget comes second.
    EXPECT_EQ(page[1], c.widget);
    Attach(DLL_PROCESS_DETACH, nullptr);
  }
}

TEST_F(OverlayTest, ButtonsCustomRowsAndTooltips) {
  int clicks = 0, changes = 0;
  bool count_click = false;
  // on_click decides whether a press counts: while count_click is false it still runs, but
  // on_change does not.
  Setting button{.key = "Go",
                 .value_type = Type::BUTTON,
                 .label = "Go",
                 .tooltip = "100% of it",
                 .on_change = [&] { ++changes; },
                 .on_click =
                     [&] {
                       ++clicks;
                       return count_click;
                     }};
  // A custom row draws through the same table as the page and returns whether it changed
  // something, here the answer of its button.
  Setting custom{.key = "Own", .value_type = Type::CUSTOM, .on_draw = [&] {
                   frame::ImGuiTable()->Text("%s", "drawn by the row");
                   return frame::ImGuiTable()->Button("Own button", {0, 0});
                 }};
  Setting text{.value_type = Type::TEXT, .label = "words", .tooltip = "about the words"};
  SettingList list = {&button, &custom, &text};
  Show(list);

  recorder.Click("Go");
  Frame();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(changes, 0);  // the press did not count
  EXPECT_THAT(Saves(), IsEmpty());
  EXPECT_THAT(Page(), ElementsAre("SliderInt(\"Preset\", 1, 0, 3, \"Preset #1\", 128)",
                                  "Button(\"Go\") -> pressed", "SetItemTooltip(\"100% of it\")",
                                  "Text(\"drawn by the row\")", "Button(\"Own button\")", "Text(\"words\")",
                                  "SetItemTooltip(\"about the words\")"));
  EXPECT_EQ(CallsNamed("SetItemTooltip")[1].id, "");  // after the text row's PopID

  count_click = true;
  recorder.Click("Go");
  recorder.Click("Own");  // the custom row's own widgets answer to its key
  Frame();
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(recorder.HasPendingScript());
  EXPECT_EQ(CallsNamed("Button")[1].id, "##KeyOwn");
  // Rows without stored values save nothing of their own, but the frame saves.
  EXPECT_THAT(Saves(), IsEmpty());
  EXPECT_EQ(recorder.frames(), 2);
}

TEST_F(OverlayTest, TintsRecolourTheRow) {
  // 0x33, 0x66 and 0x99 divided by 255 give 0.2, 0.4 and 0.6.
  Setting text{.value_type = Type::TEXT, .label = "tinted", .tint = 0x336699};
  Setting slider{.key = "S", .tint = 0xFF0000};
  SettingList list = {&text, &slider};
  Show(list);
  Frame();
  auto pushes = Texts({"PushStyleColor", "PopStyleColor"});
  // Two pushes and one pop for the text row, twelve pushes for the slider, three pushes and a pop
  // for its reset button, and one last pop that takes the twelve at once.
  ASSERT_EQ(pushes.size(), 2u + 1 + 12 + 4 + 1);  // the slider's reset button is grey: 3 and their pop
  // Text rows take the tint's colour with their own alpha.
  EXPECT_EQ(pushes[0], "PushStyleColor(0, (0.2, 0.4, 0.6, 1))");
  EXPECT_EQ(pushes[1], "PushStyleColor(1, (0.2, 0.4, 0.6, 1))");
  EXPECT_EQ(pushes[2], "PopStyleColor(2)");
  // Other rows keep each colour's saturation and value and take the tint's hue (red).
  std::vector<std::string> indices;
  // "PushStyleColor(" has 15 characters, so this cuts out the colour index up to the comma.
  for (size_t i = 3; i < 15; ++i) indices.push_back(pushes[i].substr(15, pushes[i].find(',') - 15));
  EXPECT_THAT(indices, ElementsAre("7", "8", "9", "19", "20", "21", "23", "22", "53", "24", "25", "26"));
  // With a red hue green and blue are equal, and the largest component, 0.297, is the value kept
  // from the original colour.
  EXPECT_EQ(pushes[3], "PushStyleColor(7, (0.297, 0.243, 0.243, 1))");
  EXPECT_EQ(pushes.back(), "PopStyleColor(12)");
}

TEST_F(OverlayTest, TextInputsKeepTheirTextAndTellTheChange) {
  char buffer[8] = {};
  std::vector<std::string> events;
  auto record = [&](std::string_view before, std::string_view after) {
    events.push_back(std::string(before) + "->" + std::string(after));
  };
  // Eight bytes hold seven characters and the terminator, so "abcdefghij" is cut to "abcdefg", and
  // the callback and the store get the cut text.
  Setting note{.key = "Note",
               .text_buffer = buffer,
               .text_buffer_size = sizeof(buffer),
               .value_type = Type::TEXT_INPUT,
               .default_text = "n",
               .on_change_text = record};
  // Without a buffer the text grows with the input, so all 100 characters arrive.
  Setting title{
      .key = "Title", .value_type = Type::TEXT_INPUT, .default_text = "t", .on_change_text = record};
  SettingList list = {&note, &title};
  Show(list);
  const std::string long_title(100, 'w');
  recorder.SetText("Note", "abcdefghij");
  recorder.SetText("Title", long_title);
  Frame();
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(note.text, "abcdefg");
  EXPECT_EQ(title.text, long_title);
  EXPECT_THAT(events, ElementsAre("n->abcdefg", "t->" + long_title));
  EXPECT_THAT(Saves(), ElementsAre("\"talvex-preset1\", \"Note\", \"abcdefg\")",
                                   "\"talvex-preset1\", \"Title\", \"" + long_title + "\")"));

  // A shorter text than the one before shrinks the string to it.
  recorder.SetValue("Title", "ab");
  Frame();
  EXPECT_EQ(title.text, "ab");
}

// ImGui calls back when the input outgrows its buffer. The string in UserData is resized to
// BufTextLen, which may move its storage, so Buf has to be set to the new data; otherwise ImGui
// would go on writing to the old memory. Other events must change neither.
TEST(InputTextResizeCallback, ResizesOnlyOnTheResizeEvent) {
  std::string text = "abc";
  ImGuiInputTextCallbackData data{};
  data.UserData = &text;
  data.BufTextLen = 40;
  data.EventFlag = 0x40;  // another event
  EXPECT_EQ(InputTextResizeCallback(&data), 0);
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(data.Buf, nullptr);

  data.EventFlag = ImGuiInputTextFlags_CallbackResize;
  EXPECT_EQ(InputTextResizeCallback(&data), 0);
  EXPECT_EQ(text.size(), 40u);
  EXPECT_EQ(data.Buf, text.data());
  EXPECT_EQ(InputTextResizeCallback(nullptr), 0);
}

TEST_F(OverlayTest, AThrowingRowIsClosedSoTheFrameStillBalances) {
  // Has everything that must be undone when on_draw throws: a section node, a tint, the disabled
  // state and an ID.
  Setting tinted{.key = "Boom",
                 .value_type = Type::CUSTOM,
                 .section = "A",
                 .tint = 0x00FF00,
                 .is_enabled = [] { return false; },
                 .on_draw = []() -> bool { throw std::runtime_error("row failed"); }};
  SettingList list = {&tinted};
  Show(list);
  Frame();
  // The row's own pushes are popped newest first, the section node last.
  auto texts = Texts({"PushID", "PopID", "BeginDisabled", "EndDisabled", "TreePop", "PopStyleColor"});
  // The first five are checked below. The other twelve match the twelve colours of a tinted row,
  // popped one at a time.
  ASSERT_EQ(texts.size(), 17u);
  EXPECT_THAT(
      std::vector<std::string>(texts.begin(), texts.begin() + 5),
      ElementsAre("BeginDisabled(true)", "PushID(\"##KeyBoom\")", "PopID()", "EndDisabled()", "TreePop()"));
  EXPECT_THAT(Saves(), IsEmpty());
}

// A tinted row that opens a new section pushes its colours before the previous section
// closes; when it then throws, the unwinding still pops each kind in full.
TEST_F(OverlayTest, AThrowingTintedRowThatOpensASectionStillBalances) {
  Setting plain{.key = "Plain", .section = "A", .max = 1.f};
  Setting tinted{
      .key = "Boom", .value_type = Type::CUSTOM, .section = "B", .tint = 0x00FF00, .on_draw = []() -> bool {
        throw std::runtime_error("row failed");
      }};
  SettingList list = {&plain, &tinted};
  Show(list);
  Frame();
  // The counts can be compared because all sections are open by default here; a closed node would
  // have no TreePop.
  EXPECT_EQ(Texts({"TreeNodeEx"}).size(), Texts({"TreePop"}).size());
}

// --- Segments ---

TEST_F(OverlayTest, SegmentsSelectByClickAndMoveByKey) {
  // Left moves down while the value is above 0, and right moves up while it is below the last
  // index, 2. That is why 7 steps back to 6 and -1 forward to 0, while 0 and 2 stay at the ends.
  struct Case {
    int32_t value;
    int click;  // -1: none
    ImGuiKey key;
    int32_t expected;
    bool changed;
  } cases[] = {
      {1, 0, 0, 0, true},
      {0, 0, 0, 0, false},  // clicking the selected one is no change
      {2, -1, ImGuiKey_LeftArrow, 1, true},
      {0, -1, ImGuiKey_LeftArrow, 0, false},
      {2, -1, ImGuiKey_RightArrow, 2, false},
      {1, -1, ImGuiKey_GamepadDpadRight, 2, true},
      {7, -1, ImGuiKey_GamepadDpadLeft, 6, true},  // outside: left still decreases
      {-1, -1, ImGuiKey_RightArrow, 0, true},      // and right still increases
  };
  const std::vector<std::string> texts = {"a", "b", "c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.click) + " " + std::to_string(c.key));
    // Drops what the case before may have left queued.
    recorder.Reset();
    if (c.click >= 0) recorder.ClickSegment("Row", c.click, 3);
    if (c.key != 0) recorder.PressKey(c.key);
    int32_t value = c.value;
    bool changed = false;
    HandFrame([&] { changed = DrawSegments("Row", &value, texts, false); });
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST_F(OverlayTest, SegmentsFillCornersAndSelection) {
  const std::vector<std::string> three = {"a", "b", "c"};
  int32_t value = 1;
  HandFrame([&] { DrawSegments("Row", &value, three, false); });
  // The row is 200 pixels wide from x = 8, so the inner borders are at 8 + 66.667 = 74.667 and at
  // 141.333. Colour 19 marks the selected segment, 7 the others. The last argument picks the
  // rounded corners: 0x50 the left pair, 0xa0 the right pair, 0x100 none.
  EXPECT_THAT(Texts({"AddRectFilled"}),
              ElementsAre("AddRectFilled((8, 8), (74.6667, 27), 7, 0, 0x50)",
                          "AddRectFilled((74.6667, 8), (141.333, 27), 19, 0, 0x100)",
                          "AddRectFilled((141.333, 8), (208, 27), 7, 0, 0xa0)"));
  EXPECT_THAT(Texts({"AddLine", "AddRect"}), ElementsAre("AddLine((74.6667, 8), (74.6667, 27), 5, 1)",
                                                         "AddLine((141.333, 8), (141.333, 27), 5, 1)",
                                                         "AddRect((8, 8), (208, 27), 5, 0, 240, 1)"));

  // A value outside the segments selects none; a single segment is round all over.
  value = 3;
  HandFrame([&] { DrawSegments("Row", &value, three, false); });
  EXPECT_THAT(Texts({"AddRectFilled"}), Not(Contains(HasSubstr(", 19, "))));
  const std::vector<std::string> one = {"only"};
  HandFrame([&] { DrawSegments("Row", &value, one, false); });
  EXPECT_THAT(Texts({"AddRectFilled"}), ElementsAre("AddRectFilled((8, 8), (208, 27), 7, 0, 0xf0)"));

  // No value or no texts: nothing drawn.
  HandFrame([&] {
    EXPECT_FALSE(DrawSegments("Row", nullptr, three, false));
    EXPECT_FALSE(DrawSegments("Row", &value, {}, false));
  });
  EXPECT_THAT(recorder.Calls(), IsEmpty());
}

// Lines break at white space. "Vanilla+ (HDR)" has 14 characters, one more than fits, and becomes
// two lines; a single word of 18 is not split. A run of newlines and blanks counts as one break,
// and a text of white space alone still gives one empty line. The segment with the most lines sets
// the height of the row.
TEST_F(OverlayTest, WrappedSegmentsBreakIntoLinesAndTheRowGrows) {
  // Two segments of 100 pixels; 7 pixels a character, so 13 characters fit in 92.
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> lines;
    float height;
  } cases[] = {
      {{"Vanilla", "Vanilla+ (HDR)"}, {"Vanilla", "Vanilla+", "(HDR)"}, 2 * 13 + 2 * 3},
      {{"a b c", "Longerthanthirteen x"}, {"a b c", "Longerthanthirteen", "x"}, 32},
      {{"one\n\n  two", "\t"}, {"one", "two", ""}, 32},
      {{"x", "y"}, {"x", "y"}, 19},  // never lower than a frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts[1]);
    int32_t value = 0;
    HandFrame([&] { DrawSegments("Tone Mapper", &value, c.texts, true); });
    std::vector<std::string> lines;
    for (const Call& call : CallsNamed("AddText")) {
      size_t first = call.text.find('"'), last = call.text.rfind('"');
      lines.push_back(call.text.substr(first + 1, last - first - 1));
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_THAT(Texts({"InvisibleButton"}), ElementsAre("InvisibleButton(\"##Segments\", (200, " +
                                                        std::to_string(int(c.height)) + "), 8)"));
  }
  // Each segment's lines are centred in the row, one line height apart.
  int32_t value = 0;
  const std::vector<std::string> vanilla = {"Vanilla", "Vanilla+ (HDR)"};
  HandFrame([&] { DrawSegments("Tone Mapper", &value, vanilla, true); });
  // Segment 0 has its centre at x = 58, and "Vanilla" is 7 * 7 = 49 wide, so it starts at 58 -
  // 24.5 = 33.5. The row's centre is at y = 8 + 16 = 24: one line of 13 starts at 17.5, two lines
  // at 11 and 24.
  EXPECT_THAT(Texts({"AddText"}), ElementsAre("AddText(13, (33.5, 17.5), 0, \"Vanilla\", 0, clipped)",
                                              "AddText(13, (130, 11), 0, \"Vanilla+\", 0, clipped)",
                                              "AddText(13, (140.5, 24), 0, \"(HDR)\", 0, clipped)"));
  // Without wrap each text is one line.
  HandFrame([&] { DrawSegments("Tone Mapper", &value, vanilla, false); });
  EXPECT_THAT(Texts({"InvisibleButton"}), ElementsAre("InvisibleButton(\"##Segments\", (200, 19), 8)"));
  EXPECT_EQ(CallsNamed("AddText").size(), 2u);
}

TEST_F(OverlayTest, TheLabelBesideSegmentsStopsAtItsDoubleHash) {
  const std::vector<std::string> texts = {"a", "b"};
  int32_t value = 0;
  // In ImGui a visible label ends at "##" and what follows serves just the ID. The whole label
  // must remain the ID; with nothing before the hashes even the SameLine is left out.
  for (auto [label, shown] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"Tone Mapper##alt", {"SameLine(0, 4)", "TextUnformatted(\"Tone Mapper\")"}},
           {"Plain", {"SameLine(0, 4)", "TextUnformatted(\"Plain\")"}},
           {"##hidden", {}}}) {
    HandFrame([&] { DrawSegments(label.c_str(), &value, texts, false); });
    EXPECT_EQ(Texts({"SameLine", "TextUnformatted"}), shown) << label;
    EXPECT_EQ(CallsNamed("InvisibleButton")[0].id, label);
  }
}

TEST_F(OverlayTest, ASegmentedRowAnswersToItsKey) {
  float bound = 0;
  Setting type{.key = "ToneMapType",
               .binding = &bound,
               .value_type = Type::INTEGER,
               .default_value = 1.f,
               .label = "Tone Mapper",
               .labels = {"Vanilla", "Vanilla+ (HDR)"},
               .flags = 1 | 2};
  Setting toggle{.key = "Bloom", .value_type = Type::BOOLEAN, .label = "Bloom", .flags = 1};
  SettingList list = {&type, &toggle};
  Show(list);
  // The input is addressed to the key, not to the label "Tone Mapper".
  recorder.ClickSegment("ToneMapType", 0, 2);
  Frame();
  EXPECT_EQ(type.value_as_int, 0);
  EXPECT_EQ(bound, 0.f);
  EXPECT_THAT(Saves(), ElementsAre("\"talvex-preset1\", \"ToneMapType\", \"0\")",
                                   "\"talvex-preset1\", \"Bloom\", \"0\")"));
  // A boolean without labels shows Off and On; a value sets its segment once it was seen.
  EXPECT_THAT(Texts({"AddText"}), AllOf(Contains(HasSubstr("\"Off\"")), Contains(HasSubstr("\"On\""))));
  recorder.SetValue("Bloom", "1");
  Frame();
  EXPECT_EQ(toggle.value_as_int, 1);
}

}  // namespace
}  // namespace talvex::utils::settings
