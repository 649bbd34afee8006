// User settings: the model, its persistence in the host's configuration and the overlay page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/api.h"
#include "platform/windows.h"

namespace talvex::utils::settings {

enum class SettingValueType : uint8_t {
  FLOAT = 0,
  INTEGER = 1,
  BOOLEAN = 2,
  BUTTON = 3,
  LABEL_TEXT = 4,
  BULLET_TEXT = 5,
  TEXT_WRAPPED = 6,
  TEXT = 7,
  CUSTOM = 8,
  TEXT_INPUT = 9,
};

// A float truncated toward zero; NaN and values outside the 32-bit range give the most
// negative 32-bit number.
int32_t TruncateToInt32(float value);

// One row of the settings page. Fields left out of an initialiser keep these defaults.
struct Setting {
  std::string key{};         // configuration key and widget identity; empty: never saved
  float* binding = nullptr;  // with option_masks, an unsigned 32-bit word
  char* text_buffer = nullptr;
  uint64_t text_buffer_size = 0;  // terminator included
  SettingValueType value_type = SettingValueType::FLOAT;
  float default_value = 0.f;
  std::string default_text{};
  std::vector<uint32_t> option_masks{};
  bool can_reset = true;
  std::string label{};
  std::string section{};
  std::string group{};
  std::string tooltip{};
  std::string hint{};
  std::vector<std::string> labels{};
  uint8_t flags = 0;               // bit 0: segmented buttons; bit 1: wrap segment texts
  std::optional<uint32_t> tint{};  // 0xRRGGBB
  float min = 0.f;
  float max = 100.f;
  std::string format = "%.0f";
  int32_t input_text_flags = 0;
  std::function<bool()> is_enabled = [] { return true; };
  std::function<float(float)> parse = [](float value) { return value; };
  std::function<void()> on_change = [] {};
  std::function<void(float, float)> on_change_value = [](float, float) {};
  std::function<void(std::string_view, std::string_view)> on_change_text = [](std::string_view,
                                                                              std::string_view) {};
  std::function<bool()> on_click = [] { return true; };
  std::function<bool()> on_draw = [] { return false; };
  bool is_global = false;
  std::function<bool()> is_visible = [] { return true; };
  bool above_preset_selector = false;
  bool is_logarithmic = false;
  float value = default_value;
  int32_t value_as_int = TruncateToInt32(default_value);
  std::string text{};

  // The current number: value, value_as_int, or 0/1 for a boolean; 0 for other types.
  float GetValue() const;
  // The upper limit: labels - 1 for a labelled integer, 1 for a boolean, else max.
  float GetMax() const;
  // The text buffer's contents when there is one, else text.
  std::string GetStringValue() const;
  // Brings the binding (or the text buffer) up to date. The caller holds `mutex`.
  void Write();
  // Reads the current value from a section of the host's configuration, clamped to the
  // limits; a missing or unreadable value gives the default. Does not write the binding.
  void Load(const std::string& config_section);
};

// Pointers to records that live for the whole process.
using SettingList = std::vector<Setting*>;

// Guards the current values and the writes to the bindings; always taken exclusively.
extern std::shared_mutex mutex;
// The attached list; null before attach and after detach.
extern SettingList* settings_list;

inline constexpr char section_name[] = "talvex";
inline constexpr char overlay_title[] = "Talvex";
// 0 Off, 1 to 3 the numbered presets. Never stored: every process starts with preset 1.
extern int32_t preset_index;
extern const std::vector<std::string> preset_labels;
extern const std::vector<std::string> boolean_labels;
extern std::vector<std::function<void()>> on_preset_off_callbacks;
extern std::vector<std::function<void()>> on_preset_changed_callbacks;

// Reason 1 attaches (loads the base section and preset 1, registers the overlay), 0
// detaches; others do nothing. Either callback may be absent.
void Attach(DWORD reason, SettingList* settings, const std::function<void()>& on_preset_off = {},
            const std::function<void()>& on_preset_changed = {});

// Sets a float, integer or boolean setting by key (the first match in list order) and
// writes its binding, without saving or change callbacks. False when there is no such
// number setting.
bool UpdateSetting(std::string_view key, float value);

// "talvex-preset1" to "talvex-preset3"; empty for any other preset.
std::string PresetSectionName(int32_t preset);

void LoadGlobalSettings();
void LoadSettings(const std::string& config_section);
void SaveGlobalSettings();
void SaveSettings(const std::string& config_section);

// Applies a change of preset_index that the preset selector reported: Off runs the
// preset-off callbacks, a numbered preset loads its section; then the preset-changed
// callbacks run. Nothing is saved.
void ApplyPresetSwitch();

// What one frame of the page did.
struct PageFrame {
  bool preset_changed = false;
  bool any_change = false;
};

// The end of a page frame: after a change, unless the preset changed in the same frame,
// the current preset's section (none for Off) and then the base section are saved.
void EndPageFrame(const PageFrame& frame);

// Options of the page. This add-on keeps them at these values; they are variables so
// that the other forms can be exercised.
extern bool show_preset_selector;                       // true: the preset selector is drawn
extern bool open_all_sections;                          // true: every section starts open
extern std::vector<std::string> default_open_sections;  // else only these start open
extern uint32_t preset_selector_flags;                  // bit 0: segmented buttons; bit 1: wrap

// The overlay callback: one frame of the settings page.
void RenderOverlay(reshade::api::effect_runtime* runtime);

// Draws the preset selector and applies a switch the user made with it. Sets
// `preset_changed` to whether the preset changed in this call, and `selector_drawn`.
void DrawPresetSelector(bool& preset_changed, bool& selector_drawn);

// A row of equal buttons, one per text, of which the one at *value is selected; the label
// (up to any "##") is drawn beside it. True when the user changed *value.
bool DrawSegments(const char* label, int32_t* value, std::span<const std::string> texts, bool wrap);

// The resize callback of text inputs bound to a std::string (the callback's user data).
// Always returns 0.
int InputTextResizeCallback(ImGuiInputTextCallbackData* data);

}  // namespace talvex::utils::settings
