/*
 * Keeps the setting rows in step with the host's config and with the memory they are bound to. A
 * stored value is read as text, parsed, clamped to the row's range and then written through to its
 * binding; saving turns the row back into text. Global rows live in the base config section and
 * the others in the section of the current preset. Attach must run first, since it supplies the
 * row list that loading, saving and updating by key walk. After that, the settings page reports
 * preset switches through ApplyPresetSwitch and the end of a frame through EndPageFrame.
 */
#include "utils/settings/settings.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <limits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "frame/host.h"

namespace talvex::utils::settings {

// Held while a row's value and its binding change together. Setting::Write does not take it, so
// the caller must. UpdateSetting does take it, and a shared_mutex is not recursive, so a thread
// already holding it must not call UpdateSetting.
std::shared_mutex mutex;
// Borrowed from the caller of Attach, so the list and its rows must outlive the attachment. Null
// while detached, which turns loading, saving and updating into no-ops.
SettingList* settings_list = nullptr;
// Indexes preset_labels. 0 is off and has no config section; 1 to 3 name one each.
int32_t preset_index = 1;
// A further preset also needs the range check in PresetSectionName widened, or it would neither
// load nor save.
const std::vector<std::string> preset_labels = {"Off", "Preset #1", "Preset #2", "Preset #3"};
const std::vector<std::string> boolean_labels = {"Off", "On"};
std::vector<std::function<void()>> on_preset_off_callbacks;
std::vector<std::function<void()>> on_preset_changed_callbacks;

namespace {

// Makes a repeated attach or detach do nothing, so callbacks and the overlay are not registered
// twice.
bool attached = false;

// The value arrives in a buffer of 32 bytes, asked for with a size of 31.
constexpr size_t kValueBufferSize = 32;
constexpr size_t kValueAskSize = 31;

bool IsNumber(SettingValueType type) {
  using enum SettingValueType;
  return type == FLOAT || type == INTEGER || type == BOOLEAN;
}

// The shortest text that reads back as the same float. Infinities and NaNs have fixed
// spellings by sign and kind, which a standard conversion would not all produce.
std::string FloatText(float v) {
  // Classified by bits because a NaN's sign and kind cannot be told by comparing values.
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const bool negative = (bits >> 31) != 0;
  const uint32_t exponent = (bits >> 23) & 0xFF;
  const uint32_t mantissa = bits & 0x7FFFFF;
  const std::string sign = negative ? "-" : "";
  if (exponent == 0xFF) {
    if (mantissa == 0) return sign + "inf";
    const bool quiet = (mantissa & 0x400000) != 0;
    if (!quiet) return sign + "nan(snan)";
    if (negative && mantissa == 0x400000) return "-nan(ind)";
    return sign + "nan";
  }
  char text[32];
  auto result = std::to_chars(text, text + sizeof(text), v);
  // to_chars writes no terminator, so the end pointer gives the length.
  return std::string(text, result.ptr);
}

// NaN counts as unreadable, so that a hand-edited file cannot put NaN into the shaders.
// A number beyond a float's range reads as the infinity or zero of its sign, as a C
// conversion gives it, and is then clamped like any other value.
std::optional<float> ParseFloat(const char* first, const char* last) {
  float v = 0.f;
  auto [end, error] = std::from_chars(first, last, v, std::chars_format::general);
  // Only a text with no leading number fails here; trailing characters are ignored, so "12abc"
  // reads as 12.
  if (end == first) return std::nullopt;
  // On this error from_chars leaves v untouched, so the text is read again as a double: "1e39"
  // fits one and narrows to infinity. "1e400" fits neither type, so the sign of its exponent
  // decides between infinity and zero.
  if (error == std::errc::result_out_of_range) {
    double d = 0.0;
    auto wide = std::from_chars(first, end, d, std::chars_format::general);
    if (wide.ec == std::errc()) {
      v = static_cast<float>(d);
    } else {
      const std::string_view text(first, static_cast<size_t>(end - first));
      const bool tiny =
          text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
      const float magnitude = tiny ? 0.f : std::numeric_limits<float>::infinity();
      v = text.front() == '-' ? -magnitude : magnitude;
    }
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  if (std::isnan(v)) return std::nullopt;
  return v;
}

std::optional<int32_t> ParseInt(const char* first, const char* last) {
  int32_t v = 0;
  auto [end, error] = std::from_chars(first, last, v, 10);
  // Unlike ParseFloat, a number out of range counts as unreadable, so "99999999999" gives the
  // row's default and not its maximum. "12.7" reads as 12.
  if (error != std::errc() || end == first) return std::nullopt;
  return v;
}

// Reads a number value's text. Only the characters that the buffer holds are used,
// whatever size the host reports.
bool ReadValueText(const std::string& config_section, const std::string& key,
                   char (&buffer)[kValueBufferSize], size_t* length) {
  size_t size = kValueAskSize;
  if (!frame::GetConfigValue(config_section.c_str(), key.c_str(), buffer, &size)) return false;
  *length = strnlen(buffer, std::min(size, kValueAskSize));
  return true;
}

// Rows of the base section are the global ones, rows of a preset section the others.
template <class Fn>
void ForEachInSection(bool global, Fn fn) {
  if (settings_list == nullptr) return;
  for (Setting* setting : *settings_list) {
    if (setting != nullptr && setting->is_global == global) fn(*setting);
  }
}

void LoadSection(const std::string& config_section, bool global) {
  ForEachInSection(global, [&](Setting& setting) {
    // Locked once per row, around both calls, so no other holder of the mutex sees a loaded value
    // that has not reached its binding.
    std::unique_lock lock(mutex);
    setting.Load(config_section);
    setting.Write();
  });
}

void SaveSection(const std::string& config_section, bool global) {
  ForEachInSection(global, [&](Setting& setting) {
    // Without a key there is nothing to store the value under. This return, like the one for kinds
    // without a value, skips just the one row.
    if (setting.key.empty()) return;
    std::string text;
    switch (setting.value_type) {
      case SettingValueType::FLOAT:
        text = FloatText(setting.value);
        break;
      case SettingValueType::INTEGER:
      case SettingValueType::BOOLEAN:
        text = std::to_string(setting.value_as_int);
        break;
      case SettingValueType::TEXT_INPUT:
        text = setting.GetStringValue();
        break;
      default:
        return;
    }
    frame::SetConfigValue(config_section.c_str(), setting.key.c_str(), text.c_str());
  });
}

}  // namespace

int32_t TruncateToInt32(float value) {
  // Written as a negated range test so that NaN, which fails both comparisons, also yields
  // INT32_MIN; casting such values would be undefined. The upper bound is exclusive because
  // INT32_MAX has no exact float. In range, 2.9 gives 2 and -2.9 gives -2.
  if (!(value >= -2147483648.f && value < 2147483648.f)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

float Setting::GetValue() const {
  switch (value_type) {
    case SettingValueType::FLOAT:
      return value;
    case SettingValueType::INTEGER:
      return static_cast<float>(value_as_int);
    case SettingValueType::BOOLEAN:
      return value_as_int != 0 ? 1.f : 0.f;
    default:
      return 0.f;
  }
}

float Setting::GetMax() const {
  switch (value_type) {
    case SettingValueType::INTEGER:
      // Labels override the row's own maximum: three labels allow 0 to 2.
      return labels.empty() ? max : static_cast<float>(labels.size()) - 1.f;
    case SettingValueType::BOOLEAN:
      return 1.f;
    default:
      return max;
  }
}

std::string Setting::GetStringValue() const {
  // The caller's buffer, when there is one, takes precedence over text. The length is bounded in
  // case the buffer holds no terminator.
  if (text_buffer != nullptr && text_buffer_size > 0)
    return std::string(text_buffer, strnlen(text_buffer, text_buffer_size));
  return text;
}

void Setting::Write() {
  if (value_type == SettingValueType::TEXT_INPUT) {
    if (text_buffer == nullptr || text_buffer_size == 0) return;
    // Leaves room for the terminator: a buffer of 8 takes 7 characters of a longer text. The zero
    // size refused above would wrap here.
    const size_t n = std::min<uint64_t>(text_buffer_size - 1, text.size());
    std::memcpy(text_buffer, text.data(), n);
    text_buffer[n] = '\0';
    return;
  }
  if (binding == nullptr) return;
  if (option_masks.empty()) {
    *binding = parse(GetValue());
    return;
  }
  // The chosen option's bits are set, every other option's cleared, the rest kept. A
  // default that indexes no mask selects no bits rather than reading past the list.
  uint32_t selected = 0;
  if (default_value >= 0.f && default_value < static_cast<float>(option_masks.size()))
    selected = option_masks[static_cast<size_t>(default_value)];
  uint32_t others = 0;
  for (size_t i = 0; i < option_masks.size(); ++i) {
    if (static_cast<int64_t>(i) == value_as_int)
      selected = option_masks[i];
    else
      others |= option_masks[i];
  }
  uint32_t word;
  std::memcpy(&word, binding, sizeof(word));
  // With masks 1, 2 and 4, option 1 chosen and a word of 9, selected is 2 and others is 5, so the
  // result is 2 | (9 & ~5) = 10. Selected bits go in last, so a bit shared with another option
  // stays set.
  word = selected | (word & ~others);
  // Copied as raw bits in both directions, with no numeric conversion and without parse.
  std::memcpy(binding, &word, sizeof(word));
}

void Setting::Load(const std::string& config_section) {
  switch (value_type) {
    case SettingValueType::FLOAT: {
      char buffer[kValueBufferSize] = {};
      size_t length = 0;
      std::optional<float> read;
      if (ReadValueText(config_section, key, buffer, &length)) read = ParseFloat(buffer, buffer + length);
      // The default passes through the same clamp as a stored value.
      float v = read.value_or(default_value);
      if (v > GetMax())
        v = GetMax();
      else if (v < min)
        v = min;
      value = v;
      break;
    }
    case SettingValueType::INTEGER:
    case SettingValueType::BOOLEAN: {
      char buffer[kValueBufferSize] = {};
      size_t length = 0;
      std::optional<int32_t> read;
      if (ReadValueText(config_section, key, buffer, &length)) read = ParseInt(buffer, buffer + length);
      int32_t v = read.value_or(TruncateToInt32(default_value));
      // A stored 7 on a row with three labels becomes 2, and a stored 5 on a boolean becomes 1.
      if (static_cast<float>(v) > GetMax())
        v = TruncateToInt32(GetMax());
      else if (v < TruncateToInt32(min))
        v = TruncateToInt32(min);
      value_as_int = v;
      break;
    }
    case SettingValueType::TEXT_INPUT: {
      // Set first, so that every early exit below leaves the default in place.
      text = default_text;
      size_t size = 0;
      // The first call passes no buffer and only learns the size. SIZE_MAX is refused because
      // adding one for the terminator would wrap to zero.
      if (!frame::GetConfigValue(config_section.c_str(), key.c_str(), nullptr, &size) || size == 0 ||
          size == SIZE_MAX)
        break;
      try {
        std::vector<char> buffer(size + 1, '\0');
        size_t buffer_size = buffer.size();
        if (!frame::GetConfigValue(config_section.c_str(), key.c_str(), buffer.data(), &buffer_size)) break;
        buffer.back() = '\0';
        text = buffer.data();
      } catch (const std::bad_alloc&) {
        // A size no buffer can hold: the text stays at its default.
      } catch (const std::length_error&) {
        // Likewise for a size beyond what a vector may hold.
      }
      break;
    }
    default:
      break;
  }
}

bool UpdateSetting(std::string_view key, float value) {
  if (settings_list == nullptr) return false;
  auto match = std::find_if(settings_list->begin(), settings_list->end(),
                            [&](const Setting* s) { return s != nullptr && s->key == key; });
  if (match == settings_list->end() || !IsNumber((*match)->value_type)) return false;
  Setting& setting = **match;
  std::unique_lock lock(mutex);
  // Both fields are set, so the row is right whichever one its type reads. The value is stored as
  // given, without Load's clamp, and is not saved here.
  setting.value = value;
  setting.value_as_int = TruncateToInt32(value);
  setting.Write();
  return true;
}

std::string PresetSectionName(int32_t preset) {
  // The empty name tells callers that this index has no section to load or save.
  if (preset < 1 || preset > 3) return {};
  return std::string(section_name) + "-preset" + std::to_string(preset);
}

void LoadGlobalSettings() {
  LoadSection(section_name, true);
}

void LoadSettings(const std::string& config_section) {
  LoadSection(config_section, false);
}

void SaveGlobalSettings() {
  SaveSection(section_name, true);
}

void SaveSettings(const std::string& config_section) {
  SaveSection(config_section, false);
}

void ApplyPresetSwitch() {
  // Turning presets off loads nothing, so the rows keep their values. The changed callbacks run in
  // either case, after the off callbacks or the load.
  if (preset_index == 0) {
    for (auto& callback : on_preset_off_callbacks) callback();
  } else if (std::string config_section = PresetSectionName(preset_index); !config_section.empty()) {
    LoadSettings(config_section);
  }
  for (auto& callback : on_preset_changed_callbacks) callback();
}

void EndPageFrame(const PageFrame& frame) {
  // A frame that switched presets saves nothing, because its rows were just loaded from the new
  // preset's section. With presets off, only the global rows are saved.
  if (!frame.any_change || frame.preset_changed) return;
  if (std::string config_section = PresetSectionName(preset_index); !config_section.empty())
    SaveSettings(config_section);
  SaveGlobalSettings();
}

void Attach(DWORD reason, SettingList* settings, const std::function<void()>& on_preset_off,
            const std::function<void()>& on_preset_changed) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (attached) return;
    attached = true;
    settings_list = settings;
    if (on_preset_off) on_preset_off_callbacks.push_back(on_preset_off);
    if (on_preset_changed) on_preset_changed_callbacks.push_back(on_preset_changed);
    LoadGlobalSettings();
    // Every process starts on preset 1, whatever the index held before.
    LoadSettings(PresetSectionName(1));
    // Registered after both loads, so the page first draws with the stored values.
    frame::RegisterOverlay(overlay_title, &RenderOverlay);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (!attached) return;
    attached = false;
    // The overlay goes before the list and callbacks it uses are cleared.
    frame::UnregisterOverlay(overlay_title, &RenderOverlay);
    on_preset_off_callbacks.clear();
    on_preset_changed_callbacks.clear();
    settings_list = nullptr;
  }
}

}  // namespace talvex::utils::settings
