// The settings model, its persistence in the host's configuration and the presets, on
// lists of the tests' own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "frame/host.h"
#include "sim/host/config.h"
#include "sim/process/simulation.h"
#include "unit/settings_fixture.h"
#include "utils/settings/settings.h"

namespace talvex::utils::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Type = SettingValueType;

// Opens a setting's range completely, so that clamping cannot hide what a text was read as.
constexpr float kInf = std::numeric_limits<float>::infinity();

class SettingsTest : public SettingsFixture {
 protected:
  // A missing key comes back as a marker, which keeps it apart from a key stored with an empty
  // text.
  static std::string Stored(const std::string& section, const std::string& key) {
    return Store().Get(section, key).value_or("<missing>");
  }
  // The host calls of one kind, without the "call\t" prefix and the result.
  static std::vector<std::string> Calls(const std::string& name) {
    std::vector<std::string> calls;
    for (const std::string& line : sim::Host::Get().Trace()) {
      // The search from position 0 is a starts-with test, and the parenthesis keeps a name from
      // matching a longer one that begins the same way.
      if (line.rfind("call\t" + name + "(", 0) != 0) continue;
      // Cuts from after the 5 characters of the prefix up to the last tab. For a line made of
      // "call", a tab, "F(a)", a tab and "1", the last tab is at 9, so 9 - 5 = 4 characters
      // remain: "F(a)".
      calls.push_back(line.substr(5, line.rfind('\t') - 5));
    }
    return calls;
  }
  static void ClearTrace() { sim::Host::Get().ClearTrace(); }
};

// --- The model ---

TEST(SettingModel, NewRecordStartsFromItsDefault) {
  // Neither value nor value_as_int is given, so both derive from the default: the float as it is,
  // the integer cut toward zero.
  Setting s{.value_type = Type::INTEGER, .default_value = -2.7f};
  EXPECT_EQ(s.value, -2.7f);
  EXPECT_EQ(s.value_as_int, -2);
  Setting plain;
  EXPECT_EQ(plain.max, 100.f);
  EXPECT_EQ(plain.format, "%.0f");
  EXPECT_TRUE(plain.can_reset);
  // The callbacks of a plain record are callable, so code using a setting need not test them for
  // being empty.
  EXPECT_TRUE(plain.is_enabled());
  EXPECT_TRUE(plain.is_visible());
  EXPECT_TRUE(plain.on_click());
  EXPECT_FALSE(plain.on_draw());
  EXPECT_EQ(plain.parse(3.5f), 3.5f);
  EXPECT_FALSE(plain.tint.has_value());
}

TEST(SettingModel, ValueAndMaxByType) {
  struct Case {
    Setting setting;
    float value;
    float max;
  };
  // The type picks the field that counts: value for floats, value_as_int for integers and
  // booleans. Any non-zero boolean reads as 1, even -4. Labels override max with the last label's
  // index, so two labels give 1 and not 7. Buttons and text rows read as 0 but keep their max.
  Case cases[] = {
      {{.value_type = Type::FLOAT, .max = 4000.f, .value = 2.5f, .value_as_int = 9}, 2.5f, 4000.f},
      {{.value_type = Type::INTEGER, .max = 7.f, .value = 2.5f, .value_as_int = 3}, 3.f, 7.f},
      {{.value_type = Type::INTEGER, .labels = {"Vanilla", "Vanilla+ (HDR)"}, .max = 7.f}, 0.f, 1.f},
      {{.value_type = Type::BOOLEAN, .max = 7.f, .value_as_int = -4}, 1.f, 1.f},
      {{.value_type = Type::BOOLEAN, .value_as_int = 0}, 0.f, 1.f},
      {{.value_type = Type::BUTTON, .max = 7.f, .value = 2.f, .value_as_int = 2}, 0.f, 7.f},
      {{.value_type = Type::TEXT_INPUT, .value = 2.f}, 0.f, 100.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setting.value_type));
    EXPECT_EQ(c.setting.GetValue(), c.value);
    EXPECT_EQ(c.setting.GetMax(), c.max);
  }
}

TEST(SettingModel, TruncationTowardZeroWithTheMostNegativeForTheUnrepresentable) {
  EXPECT_EQ(TruncateToInt32(2.9f), 2);
  EXPECT_EQ(TruncateToInt32(-2.9f), -2);
  EXPECT_EQ(TruncateToInt32(-2147483648.f), INT32_MIN);
  // The upper limit is not symmetric: 2^31 is one more than the largest int32, while -2^31 just
  // fits. Converting an out-of-range float or a NaN directly is undefined in C++, so the function
  // settles on one result for them.
  EXPECT_EQ(TruncateToInt32(2147483648.f), INT32_MIN);
  EXPECT_EQ(TruncateToInt32(std::nanf("")), INT32_MIN);
  EXPECT_EQ(TruncateToInt32(-kInf), INT32_MIN);
}

TEST(SettingModel, WriteAppliesParseToTheCurrentValue) {
  float bound = 0.f;
  Setting s{.binding = &bound, .value_type = Type::BOOLEAN, .parse = [](float v) { return v * 10.f; }};
  s.value_as_int = 5;
  s.Write();
  // The stored 5 first becomes 1 because the setting is a boolean, and parse then makes it 10. Had
  // parse seen the raw integer, the result would be 50.
  EXPECT_EQ(bound, 10.f);
  Setting unbound{.value_type = Type::FLOAT};
  unbound.Write();  // nothing to write, nothing breaks
}

TEST(SettingModel, WriteCopiesAsMuchTextAsTheBufferHolds) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  Setting s{.text_buffer = buffer, .text_buffer_size = sizeof(buffer), .value_type = Type::TEXT_INPUT};
  s.text = "0123456789";
  s.Write();
  // Four bytes hold three characters and the terminator. From then on the buffer is the setting's
  // current text, so GetStringValue gives the shortened form although text still has all ten
  // digits.
  EXPECT_STREQ(buffer, "012");
  EXPECT_EQ(s.GetStringValue(), "012");
  s.text = "a";
  s.Write();
  EXPECT_STREQ(buffer, "a");

  Setting no_buffer{.value_type = Type::TEXT_INPUT};
  no_buffer.text = "free";
  no_buffer.Write();
  EXPECT_EQ(no_buffer.GetStringValue(), "free");
}

TEST(SettingModel, WriteWithOptionMasksSetsTheChosenBitsAndClearsTheOthers) {
  struct Case {
    uint32_t word;
    int32_t choice;
    float default_value;
    uint32_t expected;
  };
  // The three masks together cover 0x7. A write clears those bits and then sets the chosen mask:
  // 0x10 with choice 2 becomes 0x10 | 4 = 0x14. With the invalid choice 7 and default 2, 0xFF
  // becomes 0xF8 | 4 = 0xFC.
  const Case cases[] = {
      {~0x6u, 1, 0.f, ~0x5u},   // option 1 on, options 0 and 2 off, other bits kept
      {0x10u, 2, 0.f, 0x14u},   // bits no option uses keep their value
      {0xFFu, 7, 2.f, 0xFCu},   // no such option: the default's mask, the others cleared
      {0xFFu, -1, 0.f, 0xF9u},  // likewise for a negative choice
      {0xFFu, 9, 5.f, 0xF8u},   // a default that indexes no mask selects nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    // The binding is typed as a float but carries a bit word here, so the word goes in and out by
    // bit_cast. Comparing as floats would not work: a word such as ~0x6 is a NaN and unequal to
    // itself.
    float bound = std::bit_cast<float>(c.word);
    Setting s{.binding = &bound,
              .value_type = Type::INTEGER,
              .default_value = c.default_value,
              .option_masks = {1, 2, 4}};
    s.value_as_int = c.choice;
    s.Write();
    EXPECT_EQ(std::bit_cast<uint32_t>(bound), c.expected);
  }
}

TEST_F(SettingsTest, UpdateSettingChangesTheFirstNumberSettingWithTheKey) {
  float first = 0.f, second = 0.f, button = 0.f;
  Setting a{.key = "Gain", .binding = &first, .value_type = Type::INTEGER, .parse = [](float v) {
              return v * 2.f;
            }};
  Setting b{.key = "Gain", .binding = &second, .value_type = Type::INTEGER};
  Setting flag{.key = "Flag", .value_type = Type::BOOLEAN};
  Setting press{.key = "Press", .binding = &button, .value_type = Type::BUTTON};
  Setting name{.key = "Name", .value_type = Type::TEXT_INPUT};
  SettingList list = {&a, &b, &flag, &press, &name};

  EXPECT_FALSE(UpdateSetting("Gain", 1.f));  // nothing attached
  Attach(DLL_PROCESS_ATTACH, &list);

  EXPECT_TRUE(UpdateSetting("Gain", 2.9f));
  EXPECT_EQ(a.value, 2.9f);
  EXPECT_EQ(a.value_as_int, 2);
  // The setting is an integer, so parse receives the truncated 2 and doubles it, not 2.9. The
  // second setting with the same key stays as it was.
  EXPECT_EQ(first, 4.f);  // parse of 2.0
  EXPECT_EQ(second, 0.f);
  EXPECT_EQ(b.value_as_int, 0);

  // Truncation comes before the test for non-zero, so -0.5 turns into 0 and switches the flag off.
  EXPECT_TRUE(UpdateSetting("Flag", -0.5f));
  EXPECT_EQ(flag.value_as_int, 0);
  EXPECT_EQ(flag.GetValue(), 0.f);
  EXPECT_TRUE(UpdateSetting("Gain", std::nanf("")));
  // The update does not clamp: this is far below the lower limit that a load would apply to the
  // same setting.
  EXPECT_EQ(a.value_as_int, INT32_MIN);

  EXPECT_FALSE(UpdateSetting("Press", 1.f));
  EXPECT_FALSE(UpdateSetting("Name", 1.f));
  EXPECT_FALSE(UpdateSetting("gain", 1.f));
  EXPECT_EQ(button, 0.f);
  EXPECT_EQ(name.value, 0.f);
  // Neither saving nor change callbacks.
  EXPECT_THAT(Calls("ReShadeSetConfigValue"), IsEmpty());
}

TEST_F(SettingsTest, BindingsAreWrittenUnderTheLock) {
  std::vector<bool> free_while_writing;
  float bound = 0.f;
  // Parse runs as part of writing the binding, which makes it a probe for the lock at that moment.
  // LockIsFree tries from another thread, since the writing thread may be the one that holds it.
  Setting s{.key = "K", .binding = &bound, .parse = [&](float v) {
              free_while_writing.push_back(LockIsFree());
              return v;
            }};
  SettingList list = {&s};
  Attach(DLL_PROCESS_ATTACH, &list);  // load
  UpdateSetting("K", 3.f);
  preset_index = 2;
  ApplyPresetSwitch();  // load of another section
  // One entry for each way a binding gets written: the load at attach, UpdateSetting, and the load
  // after a preset switch.
  EXPECT_THAT(free_while_writing, ElementsAre(false, false, false));
  EXPECT_TRUE(LockIsFree());
}

// --- Value texts ---

// A list with one float setting open to every value, so that a text reads back unclamped.
class FloatTextTest : public SettingsTest {
 protected:
  // The default of 7 is a value the readable texts of these tests do not produce, so seeing it
  // means that the conversion failed or the key was missing.
  Setting setting{.key = "F", .default_value = 7.f, .min = -kInf, .max = kInf};
  SettingList list{&setting};

  // Goes through the host's store and a full section load, so the text passes the same read buffer
  // and conversion as a real preset.
  float LoadText(const std::string& text) {
    Store().Set("talvex-preset1", "F", text);
    LoadSettings("talvex-preset1");
    return setting.value;
  }
  // Saves to another section than the one LoadText reads, so a text coming back must have been
  // written by the save and cannot be the one that was stored for loading.
  std::string SaveValue(float v) {
    setting.value = v;
    SaveSettings("talvex-preset2");
    return Stored("talvex-preset2", "F");
  }
  // The base set-up must come first because it starts the process and names the own module, both
  // of which attaching uses. Nothing is stored yet, so the setting starts from its default.
  void SetUp() override {
    SettingsTest::SetUp();
    Attach(DLL_PROCESS_ATTACH, &list);
  }
};

TEST_F(FloatTextTest, TextsRoundTrip) {
  // Includes the edges of the format: 1e-45 is the smallest subnormal float and 3.4028235e+38 the
  // largest finite one.
  const char* texts[] = {"1000",  "0.5",   "1e-05", "-0",   "0",     "0.1",           "203",     "4000",
                         "1e+05", "-2.75", "inf",   "-inf", "1e-45", "3.4028235e+38", "123456.7"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    float v = LoadText(text);
    EXPECT_EQ(SaveValue(v), text);
  }
  // Zero and minus zero compare equal, so the sign has to be checked by its bit.
  EXPECT_TRUE(std::signbit(LoadText("-0")));
}

TEST_F(FloatTextTest, ValuesAreWrittenInTheirShortestForm) {
  struct Case {
    float value;
    const char* text;
  };
  // The fewest digits that read back as the same float, with the exponent form where it is
  // shorter: 100000 takes six characters against five for "1e+05", while 1000 takes four against
  // five and stays plain.
  const Case cases[] = {{0.1f, "0.1"},    {203.f, "203"},       {4000.f, "4000"}, {100000.f, "1e+05"},
                        {1000.f, "1000"}, {0.5f, "0.5"},        {1e-5f, "1e-05"}, {-0.f, "-0"},
                        {0.f, "0"},       {123456.f, "123456"}, {1e20f, "1e+20"}, {-kInf, "-inf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SaveValue(c.value), c.text);
  }
}

TEST_F(FloatTextTest, NaNsAreWrittenByKind) {
  struct Case {
    uint32_t bits;
    const char* text;
  };
  // The top bit gives the sign and the highest mantissa bit, 0x00400000, tells quiet from
  // signalling. 0xFFA00000 has that bit clear and is therefore signalling. The negative quiet NaN
  // with no other mantissa bits has a form of its own, "-nan(ind)".
  const Case cases[] = {
      {0x7FC00000u, "nan"},  {0x7FC00001u, "nan"},       {0xFFC00000u, "-nan(ind)"},
      {0xFFC00001u, "-nan"}, {0x7F800001u, "nan(snan)"}, {0xFFA00000u, "-nan(snan)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SaveValue(std::bit_cast<float>(c.bits)), c.text);
  }
}

TEST_F(FloatTextTest, UnreadableTextsAndNaNsGiveTheDefault) {
  // Each written NaN form reads back as a failed conversion, so NaN never reaches a binding.
  const char* texts[] = {"nan", "-nan", "nan(ind)", "-nan(ind)", "nan(snan)", " 1",
                         "+1",  "abc",  "",         ".",         "-"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Reset before each load so that the 7 must come from this load and is not left from the
    // previous text.
    setting.value = 0.f;
    EXPECT_EQ(LoadText(text), 7.f);
  }
  setting.value = 0.f;
  LoadSettings("talvex-preset3");  // missing key
  EXPECT_EQ(setting.value, 7.f);
  // The conversion takes what fits and stops there.
  EXPECT_EQ(LoadText("12abc"), 12.f);
  EXPECT_EQ(LoadText("infinity"), kInf);
  EXPECT_EQ(LoadText("2.5e1x"), 25.f);
}

TEST_F(FloatTextTest, OnlyTheCharactersTheBufferHoldsAreRead) {
  // 40 characters, of which the host copies 30 and reports the size of all; the whole
  // text would be 1. Reading past the 32-byte buffer would trip the address sanitizer.
  std::string text = "1" + std::string(29, '0') + "e-29" + std::string(6, ' ');
  EXPECT_EQ(LoadText(text), 1e29f);
  // The thirty nines that arrive in the buffer are 10^30 - 1, and the nearest float to that is the
  // one for 1e30.
  EXPECT_EQ(LoadText(std::string(200, '9')), 1e30f);
}

TEST_F(SettingsTest, FloatsAreClampedAtLoad) {
  struct Case {
    const char* text;
    float expected;
  };
  // Beyond a float's range a number reads as the infinity or zero of its sign.
  const Case cases[] = {{"1e+20", 4000.f}, {"-inf", 1.f},  {"inf", 4000.f},   {"0.5", 1.f},
                        {"4000", 4000.f},  {"1", 1.f},     {"250.5", 250.5f}, {"1e50", 4000.f},
                        {"-1e50", 1.f},    {"1e-50", 1.f}, {"1e999", 4000.f}, {"-1e-999", 1.f}};
  // The default lies strictly inside the range and is no expected result, so a number too large or
  // too small for a float cannot have been treated as unreadable.
  Setting s{.key = "Peak", .default_value = 203.f, .min = 1.f, .max = 4000.f};
  SettingList list = {&s};
  Attach(DLL_PROCESS_ATTACH, &list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Store().Set("talvex-preset1", "Peak", c.text);
    LoadSettings("talvex-preset1");
    EXPECT_EQ(s.value, c.expected);
  }
}

TEST_F(SettingsTest, IntegersAreReadAsDecimalAndClamped) {
  struct Case {
    Setting setting;
    const char* text;
    int32_t expected;
  };
  // Unlike a float, a number too large for int32 counts as unreadable and gives the default, while
  // 150 is readable and clamps to 100. Fractional limits and defaults are truncated first, so a
  // minimum of -2.7 acts as -2. Booleans clamp to 0 and 1, so a stored "-5" loads as 0.
  Case cases[] = {
      {{.value_type = Type::INTEGER, .default_value = 5.f}, "12abc", 12},
      {{.value_type = Type::INTEGER, .default_value = 5.f}, "abc", 5},
      {{.value_type = Type::INTEGER, .default_value = 5.f}, "-", 5},
      {{.value_type = Type::INTEGER, .default_value = 5.f}, "+7", 5},
      {{.value_type = Type::INTEGER, .default_value = 5.f}, " 7", 5},
      {{.value_type = Type::INTEGER, .default_value = 5.f}, "99999999999", 5},
      {{.value_type = Type::INTEGER, .default_value = 5.f}, "150", 100},
      {{.value_type = Type::INTEGER, .default_value = 5.f}, "-3", 0},
      {{.value_type = Type::INTEGER, .default_value = 5.f, .min = -10.f}, "-3", -3},
      {{.value_type = Type::INTEGER, .default_value = 5.f, .min = -2.7f}, "-3", -2},
      {{.value_type = Type::INTEGER, .default_value = -2.7f, .min = -10.f}, "x", -2},
      {{.value_type = Type::INTEGER, .labels = {"Vanilla", "Vanilla+ (HDR)"}}, "7", 1},
      {{.value_type = Type::BOOLEAN}, "5", 1},
      {{.value_type = Type::BOOLEAN}, "-5", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.setting.key = "I";
    // A value that no integer load would produce, to show afterwards that loading an integer does
    // not touch the float.
    c.setting.value = 0.5f;
    SettingList list = {&c.setting};
    Attach(DLL_PROCESS_ATTACH, &list);
    Store().Set("talvex-preset1", "I", c.text);
    LoadSettings("talvex-preset1");
    EXPECT_EQ(c.setting.value_as_int, c.expected);
    EXPECT_EQ(c.setting.value, 0.5f);  // the float is left alone
    // Needed in each round: an attach while another list is attached does nothing, and the list
    // here ends with the loop body.
    Attach(DLL_PROCESS_DETACH, nullptr);
  }
}

TEST_F(SettingsTest, IntegersAndBooleansAreWrittenInDecimal) {
  Setting i{.key = "I", .value_type = Type::INTEGER, .value_as_int = -42};
  Setting b{.key = "B", .value_type = Type::BOOLEAN, .value_as_int = 1};
  Setting big{.key = "Big", .value_type = Type::INTEGER, .value_as_int = INT32_MIN};
  SettingList list = {&i, &b, &big};
  // Sets the list directly instead of attaching, because attaching would load the section and
  // replace the values given above with defaults.
  settings_list = &list;
  SaveSettings("talvex-preset1");
  // The list is a local, so the global pointer must not outlive it.
  settings_list = nullptr;
  EXPECT_EQ(Stored("talvex-preset1", "I"), "-42");
  EXPECT_EQ(Stored("talvex-preset1", "B"), "1");
  EXPECT_EQ(Stored("talvex-preset1", "Big"), "-2147483648");
}

TEST_F(SettingsTest, TextInputsLoadTheWholeTextAndSaveTheCurrentOne) {
  char buffer[8] = {};
  Setting bound{.key = "Bound",
                .text_buffer = buffer,
                .text_buffer_size = sizeof(buffer),
                .value_type = Type::TEXT_INPUT,
                .default_text = "def"};
  Setting unbound{.key = "Free", .value_type = Type::TEXT_INPUT, .default_text = "none"};
  Setting empty{.key = "Empty", .value_type = Type::TEXT_INPUT, .default_text = "none"};
  SettingList list = {&bound, &unbound, &empty};
  // Far longer than the 31 characters a number is read with, to show that texts are loaded in
  // full.
  const std::string long_text(100, 'q');
  Store().Set("talvex-preset1", "Bound", "a longer text");
  Store().Set("talvex-preset1", "Free", long_text);
  // Stored but empty, which must not be confused with missing: the text becomes empty instead of
  // "none".
  Store().Set("talvex-preset1", "Empty", "");
  Attach(DLL_PROCESS_ATTACH, &list);
  EXPECT_EQ(bound.text, "a longer text");
  // Seven characters and the terminator fill the buffer, while text keeps the whole stored string.
  // The save below takes the buffer, so the shortened form is what gets stored.
  EXPECT_STREQ(buffer, "a longe");
  EXPECT_EQ(unbound.text, long_text);
  EXPECT_EQ(empty.text, "");

  SaveSettings("talvex-preset2");
  EXPECT_EQ(Stored("talvex-preset2", "Bound"), "a longe");  // the buffer's contents
  EXPECT_EQ(Stored("talvex-preset2", "Free"), long_text);

  LoadSettings("talvex-preset3");  // missing keys
  EXPECT_EQ(bound.text, "def");
  EXPECT_STREQ(buffer, "def");
  EXPECT_EQ(unbound.text, "none");
}

TEST_F(SettingsTest, AnEmptyKeyIsLookedUpButNeverSavedAndRowsWithoutValuesAreNotWritten) {
  Setting unnamed{.default_value = 3.f};
  Setting button{.key = "Button", .value_type = Type::BUTTON};
  Setting line{.key = "Line", .value_type = Type::TEXT_WRAPPED};
  Setting number{.key = "N"};
  SettingList list = {&unnamed, &button, &line, &number};
  Store().Set("talvex-preset1", "", "9");
  Attach(DLL_PROCESS_ATTACH, &list);
  EXPECT_EQ(unnamed.value, 9.f);
  // Changed after the load, so the saved "2" must be the current value and not the default.
  number.value = 2.f;
  // Drops the calls made while attaching, so the list below shows the save alone.
  ClearTrace();
  SaveSettings("talvex-preset1");
  EXPECT_THAT(Calls("ReShadeSetConfigValue"),
              ElementsAre("ReShadeSetConfigValue(self.dll, null, \"talvex-preset1\", \"N\", \"2\")"));
}

// --- Attach, presets and saves ---

// A global setting, two preset settings with bindings, and callbacks that record their calls.
class PresetTest : public SettingsTest {
 protected:
  float bound_peak = 0.f;
  float bound_exposure = 0.f;
  float bound_ui = 0.f;
  Setting peak{.key = "Peak", .binding = &bound_peak, .default_value = 203.f, .max = 4000.f};
  Setting exposure{.key = "Exposure", .binding = &bound_exposure, .default_value = 1.f, .max = 2.f};
  Setting ui{.key = "UI", .binding = &bound_ui, .default_value = 50.f, .is_global = true};
  Setting button{.key = "Reset", .value_type = Type::BUTTON};
  // The global setting comes last here although the base section is read first at attach, so the
  // order of the loads cannot simply follow the list.
  SettingList list{&peak, &exposure, &button, &ui};
  std::vector<std::string> events;

  void SetUp() override {
    SettingsTest::SetUp();
    // Peak in the base section and UI in preset 1 are decoys: a setting is read from the section
    // of its own kind, so neither 1 nor 10 may turn up. Preset 3 lacks Exposure to exercise the
    // default.
    Store().LoadText(
        "[talvex]\nUI=70\nPeak=1\n"
        "[talvex-preset1]\nPeak=1000\nExposure=1.5\nUI=10\n"
        "[talvex-preset2]\nPeak=2000\nExposure=0.25\n"
        "[talvex-preset3]\nPeak=3000\n");
  }
  // Kept out of SetUp so that a test can set preset_index or pass other callbacks before
  // attaching. The callbacks capture the fixture; the detach in TearDown empties the callback
  // lists while the fixture still exists.
  void AttachList() {
    Attach(
        DLL_PROCESS_ATTACH, &list, [this] { events.push_back("off"); },
        [this] { events.push_back("changed"); });
  }
  // A switch takes two steps: the index names the new preset, and ApplyPresetSwitch then loads it
  // and runs the callbacks.
  void Switch(int32_t preset) {
    preset_index = preset;
    ApplyPresetSwitch();
  }
};

TEST_F(PresetTest, AttachLoadsTheBaseSectionAndPresetOneWhateverTheIndexHolds) {
  preset_index = 3;
  AttachList();
  EXPECT_EQ(peak.value, 1000.f);
  EXPECT_EQ(exposure.value, 1.5f);
  EXPECT_EQ(ui.value, 70.f);
  EXPECT_EQ(bound_peak, 1000.f);
  EXPECT_EQ(bound_exposure, 1.5f);
  EXPECT_EQ(bound_ui, 70.f);
  // Attaching loads preset 1 but leaves the index as it found it, so the two can differ until the
  // next switch.
  EXPECT_EQ(preset_index, 3);
  EXPECT_EQ(settings_list, &list);
  // Through the host's global configuration: the own module and no runtime.
  EXPECT_THAT(
      Calls("ReShadeGetConfigValue"),
      ElementsAre("ReShadeGetConfigValue(self.dll, null, \"talvex\", \"UI\", buffer, 31)",
                  "ReShadeGetConfigValue(self.dll, null, \"talvex-preset1\", \"Peak\", buffer, 31)",
                  "ReShadeGetConfigValue(self.dll, null, \"talvex-preset1\", \"Exposure\", buffer, 31)"));
  EXPECT_THAT(Calls("ReShadeSetConfigValue"), IsEmpty());
  EXPECT_THAT(events, IsEmpty());
}

TEST_F(PresetTest, AttachRegistersThePageOnceAndDetachWithdrawsIt) {
  AttachList();
  auto overlays = sim::Host::Get().Overlays();
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ(overlays[0].title, "Talvex");
  EXPECT_EQ(overlays[0].callback, &RenderOverlay);

  // A second attach does nothing: no load, no registration, no further callbacks.
  ClearTrace();
  Setting other{.key = "Other"};
  SettingList other_list = {&other};
  Attach(DLL_PROCESS_ATTACH, &other_list, [this] { events.push_back("second off"); });
  EXPECT_THAT(sim::Host::Get().Trace(), IsEmpty());
  EXPECT_EQ(settings_list, &list);
  // The callback passed with the ignored attach was not added to the list.
  EXPECT_EQ(on_preset_off_callbacks.size(), 1u);

  // Thread notifications do nothing either.
  Attach(DLL_THREAD_ATTACH, &other_list);
  Attach(DLL_THREAD_DETACH, &other_list);
  EXPECT_THAT(sim::Host::Get().Trace(), IsEmpty());

  preset_index = 2;
  Attach(DLL_PROCESS_DETACH, &list);
  EXPECT_THAT(sim::Host::Get().Overlays(), IsEmpty());
  EXPECT_EQ(Calls("ReShadeUnregisterOverlay").size(), 1u);
  EXPECT_EQ(settings_list, nullptr);
  EXPECT_THAT(on_preset_off_callbacks, IsEmpty());
  EXPECT_THAT(on_preset_changed_callbacks, IsEmpty());
  EXPECT_EQ(preset_index, 2);  // kept

  ClearTrace();
  Attach(DLL_PROCESS_DETACH, &list);
  EXPECT_THAT(sim::Host::Get().Trace(), IsEmpty());

  // Attaching again after a detach works as the first time did.
  preset_index = 1;
  Attach(DLL_PROCESS_ATTACH, &other_list);
  EXPECT_EQ(settings_list, &other_list);
  EXPECT_EQ(sim::Host::Get().Overlays().size(), 1u);
}

TEST_F(PresetTest, SwitchingPresetsLoadsTheirSectionsAndOffLoadsNothing) {
  AttachList();
  Store().Set("talvex", "UI", "20");  // the global ones are not reloaded on a switch

  Switch(2);
  EXPECT_EQ(bound_peak, 2000.f);
  EXPECT_EQ(bound_exposure, 0.25f);
  EXPECT_EQ(ui.value, 70.f);
  Switch(3);
  EXPECT_EQ(peak.value, 3000.f);
  EXPECT_EQ(exposure.value, 1.f);  // missing there: the default
  EXPECT_EQ(bound_exposure, 1.f);
  EXPECT_THAT(events, ElementsAre("changed", "changed"));

  events.clear();
  ClearTrace();
  Switch(0);
  // The off callback runs before the changed one. Other switches give "changed" alone, as the
  // check before this shows.
  EXPECT_THAT(events, ElementsAre("off", "changed"));
  EXPECT_THAT(Calls("ReShadeGetConfigValue"), IsEmpty());
  // Off leaves the last preset's values in the settings, here those of preset 3, and does not go
  // back to the defaults.
  EXPECT_EQ(peak.value, 3000.f);

  // Back to preset 1: its section again, every preset binding rewritten, nothing saved.
  bound_peak = bound_exposure = -1.f;
  Switch(1);
  EXPECT_EQ(bound_peak, 1000.f);
  EXPECT_EQ(bound_exposure, 1.5f);
  EXPECT_EQ(ui.value, 70.f);
  EXPECT_THAT(Calls("ReShadeSetConfigValue"), IsEmpty());
}

TEST_F(PresetTest, OffCallbacksRunInTheOrderGivenAndMayUpdateSettings) {
  Attach(DLL_PROCESS_ATTACH, &list, [this] {
    events.push_back("off");
    // UpdateSetting takes the settings lock itself, so this also shows that a callback can call it
    // without blocking.
    UpdateSetting("Peak", 80.f);
  });
  Switch(0);
  // Changing a setting from within the callback does not start a second round of callbacks.
  EXPECT_THAT(events, ElementsAre("off"));
  EXPECT_EQ(bound_peak, 80.f);
  EXPECT_THAT(Calls("ReShadeSetConfigValue"), IsEmpty());
}

TEST_F(PresetTest, AFrameWithAChangeSavesTheCurrentPresetAndThenTheBaseSection) {
  AttachList();
  Switch(2);
  // Assigns the value without writing the binding, since the save reads the setting itself.
  peak.value = 2500.f;
  ClearTrace();
  // The whole section of the preset is written, Exposure included although it did not change, and
  // the global settings follow under the base section.
  EndPageFrame({.any_change = true});
  EXPECT_THAT(Calls("ReShadeSetConfigValue"),
              ElementsAre("ReShadeSetConfigValue(self.dll, null, \"talvex-preset2\", \"Peak\", \"2500\")",
                          "ReShadeSetConfigValue(self.dll, null, \"talvex-preset2\", \"Exposure\", \"0.25\")",
                          "ReShadeSetConfigValue(self.dll, null, \"talvex\", \"UI\", \"70\")"));
  EXPECT_EQ(Stored("talvex-preset1", "Peak"), "1000");
}

TEST_F(PresetTest, NoSaveWithoutAChangeOrWhenThePresetChangedInTheFrame) {
  AttachList();
  ClearTrace();
  EndPageFrame({});
  // The preset change wins over the value change: both flags together still save nothing.
  EndPageFrame({.preset_changed = true, .any_change = true});
  EndPageFrame({.preset_changed = true});
  sim::Host::Get().DrawOverlays();  // the page itself, with nothing changed on it
  EXPECT_THAT(Calls("ReShadeSetConfigValue"), IsEmpty());
}

TEST_F(PresetTest, WhileOffOnlyTheBaseSectionIsSaved) {
  AttachList();
  Switch(0);
  ui.value = 30.f;
  ClearTrace();
  // Index 0 has no section of its own, so the preset settings are skipped and their last loaded
  // values are not stored anywhere.
  EndPageFrame({.any_change = true});
  EXPECT_THAT(Calls("ReShadeSetConfigValue"),
              ElementsAre("ReShadeSetConfigValue(self.dll, null, \"talvex\", \"UI\", \"30\")"));
}

// --- The host's configuration file ---

// The file as editors write it: a byte-order mark before the first header, comments after
// headers. Each comes back written as the host writes it.
TEST(HostConfig, AByteOrderMarkAndCommentsAfterHeadersLeaveTheSectionsAsWritten) {
  // The input and what the host writes after reading it: line feeds alone as line ends, an empty
  // line between sections, and neither the mark nor the comments. The last case means a header
  // cannot simply end at its first bracket, which would cut the name to "odd".
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"\xEF\xBB\xBF[talvex]\nToneMapUINits=300\n", "[talvex]\nToneMapUINits=300\n"},
      {"[talvex]\nA=1\n[talvex-preset1] ; mine\nB=2\n[talvex-preset2]\t# yours\nC=3\n",
       "[talvex]\nA=1\n\n[talvex-preset1]\nB=2\n\n[talvex-preset2]\nC=3\n"},
      {"\xEF\xBB\xBF[talvex-preset1];\r\nB=2\r\n", "[talvex-preset1]\nB=2\n"},
      {"[odd]name]\nD=4\n", "[odd]name]\nD=4\n"},  // a ']' inside a name still reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new object for each case, so that sections from an earlier text cannot appear in the
    // output.
    sim::Config config;
    config.LoadText(c.text);
    EXPECT_EQ(config.Text(), c.written);
  }
}

}  // namespace
}  // namespace talvex::utils::settings
