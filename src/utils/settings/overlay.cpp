// The settings page on the host's overlay. Every ImGui call goes through the host's
// function table.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "frame/host.h"
#include "frame/log.h"
#include "utils/settings/settings.h"

namespace talvex::utils::settings {

bool show_preset_selector = true;
bool open_all_sections = true;
std::vector<std::string> default_open_sections;
uint32_t preset_selector_flags = 0;

namespace {

using Type = SettingValueType;

// Style colours a tint recolours: value rows and buttons, and the two text kinds.
constexpr std::array<ImGuiCol, 12> kValueTintColors = {
    ImGuiCol_FrameBg,          ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_SliderGrab,
    ImGuiCol_SliderGrabActive, ImGuiCol_Button,         ImGuiCol_ButtonActive,  ImGuiCol_ButtonHovered,
    ImGuiCol_TextSelectedBg,   ImGuiCol_Header,         ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive};
constexpr std::array<ImGuiCol, 2> kTextTintColors = {ImGuiCol_Text, ImGuiCol_TextDisabled};

// The reset button's glyph, U+F0E2 of the icon font the host merges into its font.
constexpr char kResetGlyph[] = "\xEF\x83\xA2";

// What the page has pushed in this frame, newest last. When a row's callback throws, the
// frame is closed with the matching pops, so the host's ImGui still sees it balanced.
class PageStack {
 public:
  explicit PageStack(const imgui_function_table& t) : t_(t) {}

  void PushID(const char* id) {
    t_.PushID(id);
    Add(Kind::id);
  }
  void PopID() {
    t_.PopID();
    Remove(Kind::id, 1);
  }
  void PushStyleColor(ImGuiCol idx, const ImVec4& color) {
    t_.PushStyleColor(idx, color);
    Add(Kind::color);
  }
  void PopStyleColor(int count) {
    t_.PopStyleColor(count);
    Remove(Kind::color, count);
  }
  void PushStyleVar(ImGuiStyleVar idx, float value) {
    t_.PushStyleVar(idx, value);
    Add(Kind::var);
  }
  void PopStyleVar() {
    t_.PopStyleVar(1);
    Remove(Kind::var, 1);
  }
  void PushFont(ImFont* font, float size) {
    t_.PushFont(font, size);
    Add(Kind::font);
  }
  void PopFont() {
    t_.PopFont();
    Remove(Kind::font, 1);
  }
  void BeginDisabled(bool disabled) {
    t_.BeginDisabled(disabled);
    Add(Kind::disabled);
  }
  void EndDisabled() {
    t_.EndDisabled();
    Remove(Kind::disabled, 1);
  }
  // A section node that opened: its rows are not indented.
  void OpenedSection() {
    t_.Unindent(0);
    Add(Kind::section);
  }
  void CloseSection() {
    t_.Indent(0);
    t_.TreePop();
    Remove(Kind::section, 1);
  }

  // Pops everything still pushed, newest first.
  void Unwind() {
    while (size_ > 0) {
      switch (kinds_[size_ - 1]) {
        case Kind::id:
          t_.PopID();
          break;
        case Kind::color:
          t_.PopStyleColor(1);
          break;
        case Kind::var:
          t_.PopStyleVar(1);
          break;
        case Kind::font:
          t_.PopFont();
          break;
        case Kind::disabled:
          t_.EndDisabled();
          break;
        case Kind::section:
          t_.Indent(0);
          t_.TreePop();
          break;
      }
      --size_;
    }
  }

 private:
  enum class Kind : uint8_t { id, color, var, font, disabled, section };
  // A row nests at most a section, 12 tint colours, a disabled block and the reset
  // button's six pushes.
  static constexpr size_t kCapacity = 32;

  void Add(Kind kind) {
    if (size_ < kCapacity) kinds_[size_++] = kind;
  }
  // Forgets the newest `count` entries of one kind. Kinds are popped out of order at
  // times (a tinted row's colours are pushed before the previous section closes), and
  // ImGui keeps a separate stack for each kind.
  void Remove(Kind kind, int count) {
    for (; count > 0; --count) {
      size_t i = size_;
      while (i > 0 && kinds_[i - 1] != kind) --i;
      if (i == 0) return;
      std::copy(kinds_.begin() + i, kinds_.begin() + size_, kinds_.begin() + i - 1);
      --size_;
    }
  }

  const imgui_function_table& t_;
  std::array<Kind, kCapacity> kinds_{};
  size_t size_ = 0;
};

// Per-frame state of the page.
struct PageState {
  std::string section;
  std::string group;
  bool section_open = true;  // rows before the first named section count as open
  bool node_open = false;    // a section node was opened and is not popped yet
  bool selector_drawn = false;
  bool preset_changed = false;
  bool any_change = false;
};

bool IsTextKind(Type type) {
  return type == Type::LABEL_TEXT || type == Type::BULLET_TEXT || type == Type::TEXT_WRAPPED ||
         type == Type::TEXT;
}

bool IsValueKind(Type type) {
  return type == Type::FLOAT || type == Type::INTEGER || type == Type::BOOLEAN || type == Type::TEXT_INPUT;
}

// A labelled slider's text: the label at `index`, shown as it is written (a '%' in a name
// is no conversion). Outside the labels the slider shows its number.
std::string SliderLabelText(std::span<const std::string> labels, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= labels.size()) return "%d";
  std::string text;
  for (char c : labels[static_cast<size_t>(index)]) {
    text += c;
    if (c == '%') text += '%';
  }
  return text;
}

const std::string& RowName(const Setting& s) {
  return s.key.empty() ? s.label : s.key;
}

// Pushes the row's tint and returns how many colours were pushed.
int PushTint(const imgui_function_table& t, PageStack& stack, const Setting& s) {
  if (!s.tint) return 0;
  const float r = static_cast<float>((*s.tint >> 16) & 0xFF) / 255.f;
  const float g = static_cast<float>((*s.tint >> 8) & 0xFF) / 255.f;
  const float b = static_cast<float>(*s.tint & 0xFF) / 255.f;
  float hue = 0, saturation = 0, brightness = 0;
  t.ColorConvertRGBtoHSV(r, g, b, hue, saturation, brightness);
  if (s.value_type == Type::TEXT_WRAPPED || s.value_type == Type::TEXT) {
    for (ImGuiCol idx : kTextTintColors) {
      ImVec4 color = t.GetStyleColorVec4(idx);
      color.x = r;
      color.y = g;
      color.z = b;
      stack.PushStyleColor(idx, color);
    }
    return static_cast<int>(kTextTintColors.size());
  }
  for (ImGuiCol idx : kValueTintColors) {
    ImVec4 color = t.GetStyleColorVec4(idx);
    float h = 0, sv = 0, v = 0;
    t.ColorConvertRGBtoHSV(color.x, color.y, color.z, h, sv, v);
    t.ColorConvertHSVtoRGB(hue, sv, v, color.x, color.y, color.z);
    stack.PushStyleColor(idx, color);
  }
  return static_cast<int>(kValueTintColors.size());
}

// Opens the row's section when it starts a new one.
void EnterSection(const imgui_function_table& t, PageStack& stack, PageState& page, const Setting& s) {
  if (s.section == page.section) return;
  page.section = s.section;
  // Only a node that was opened is popped: rows before the first section have none.
  if (page.node_open) {
    stack.CloseSection();
    page.node_open = false;
  }
  ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_SpanFullWidth;
  if (open_all_sections || std::find(default_open_sections.begin(), default_open_sections.end(), s.section) !=
                               default_open_sections.end())
    flags |= ImGuiTreeNodeFlags_DefaultOpen;
  page.section_open = t.TreeNodeEx(s.section.c_str(), flags);
  if (page.section_open) {
    stack.OpenedSection();
    page.node_open = true;
  }
}

// The row's widget; true when it reports a change.
bool DrawWidget(const imgui_function_table& t, Setting& s) {
  const char* label = s.label.c_str();
  switch (s.value_type) {
    case Type::FLOAT:
      return t.SliderFloat(label, &s.value, s.min, s.max, s.format.c_str(),
                           s.is_logarithmic ? ImGuiSliderFlags_Logarithmic : 0);
    case Type::INTEGER: {
      if ((s.flags & 1) != 0 && !s.labels.empty())
        return DrawSegments(label, &s.value_as_int, s.labels, (s.flags & 2) != 0);
      const std::string text = s.labels.empty() ? s.format : SliderLabelText(s.labels, s.value_as_int);
      return t.SliderInt(label, &s.value_as_int, TruncateToInt32(s.min), TruncateToInt32(s.GetMax()),
                         text.c_str(), ImGuiSliderFlags_NoInput);
    }
    case Type::BOOLEAN: {
      if ((s.flags & 1) != 0) {
        std::span<const std::string> texts =
            s.labels.size() >= 2 ? std::span<const std::string>(s.labels).first(2) : boolean_labels;
        return DrawSegments(label, &s.value_as_int, texts, (s.flags & 2) != 0);
      }
      const std::string text =
          s.labels.empty() ? (s.value_as_int == 0 ? "Off" : "On") : SliderLabelText(s.labels, s.value_as_int);
      return t.SliderInt(label, &s.value_as_int, 0, 1, text.c_str(), ImGuiSliderFlags_NoInput);
    }
    case Type::BUTTON:
      return t.Button(label, {0, 0}) && (!s.on_click || s.on_click());
    case Type::CUSTOM:
      return s.on_draw && s.on_draw();
    case Type::TEXT_INPUT:
      if (s.text_buffer != nullptr && s.text_buffer_size > 0) {
        // A caller-owned buffer cannot grow, so no resize callback is asked for.
        if (!t.InputTextWithHint(label, s.hint.c_str(), s.text_buffer, s.text_buffer_size,
                                 s.input_text_flags & ~ImGuiInputTextFlags_CallbackResize, nullptr, nullptr))
          return false;
        s.text = s.GetStringValue();
        return true;
      }
      return t.InputTextWithHint(label, s.hint.c_str(), s.text.data(), s.text.capacity() + 1,
                                 s.input_text_flags | ImGuiInputTextFlags_CallbackResize,
                                 &InputTextResizeCallback, &s.text);
    default:
      return false;
  }
}

void DrawText(const imgui_function_table& t, const Setting& s) {
  const char* label = s.label.c_str();
  switch (s.value_type) {
    case Type::LABEL_TEXT:
      t.LabelText(label, "%s", s.labels.empty() ? "" : s.labels.front().c_str());
      break;
    // The label is shown as it is written, never read as a format.
    case Type::BULLET_TEXT:
      t.BulletText("%s", label);
      break;
    case Type::TEXT_WRAPPED:
      t.TextWrapped("%s", label);
      break;
    default:
      t.Text("%s", label);
      break;
  }
}

// `default_value` is the row's default as the frame took it.
bool IsAtDefault(const Setting& s, float default_value) {
  if (s.value_type == Type::TEXT_INPUT) return s.GetStringValue() == s.default_text;
  return s.GetValue() == default_value;  // NaN is never at its default
}

// The small round button beside a value that puts its default back; true when pressed.
bool DrawResetButton(const imgui_function_table& t, PageStack& stack, Setting& s, float default_value) {
  t.SameLine(0, -1);
  const bool at_default = IsAtDefault(s, default_value);
  stack.BeginDisabled(at_default);
  if (at_default) {
    // Grey while there is nothing to reset.
    constexpr std::array<std::pair<ImGuiCol, float>, 3> kGreys = {
        {{ImGuiCol_Button, 0.6f}, {ImGuiCol_ButtonHovered, 0.7f}, {ImGuiCol_ButtonActive, 0.8f}}};
    for (auto [idx, v] : kGreys) {
      ImVec4 color{0, 0, 0, 1};
      t.ColorConvertHSVtoRGB(0, 0, v, color.x, color.y, color.z);
      stack.PushStyleColor(idx, color);
    }
  }
  const float row_font_size = t.GetFontSize();
  stack.PushFont(nullptr, 0.75f * t.GetStyle().FontSizeBase);
  const float font_size = t.GetFontSize();
  stack.PushStyleVar(ImGuiStyleVar_FrameRounding, 2 * font_size);
  ImVec2 cursor = t.GetCursorPos();
  cursor.y += (row_font_size - font_size) * 0.5f;
  t.SetCursorPos(cursor);
  stack.PushID(("##Reset" + RowName(s)).c_str());
  const bool pressed = t.Button(kResetGlyph, {0, 0});
  if (pressed) {
    if (s.value_type == Type::TEXT_INPUT) {
      s.text = s.default_text;
    } else {
      s.value = default_value;
      s.value_as_int = TruncateToInt32(default_value);
    }
  }
  stack.PopID();
  if (at_default) stack.PopStyleColor(3);
  stack.PopStyleVar();
  stack.PopFont();
  stack.EndDisabled();
  return pressed;
}

// Writes a change to the binding under the lock and tells the row's callbacks.
void ApplyChange(Setting& s, PageState& page, float previous_value, const std::string& previous_text) {
  std::unique_lock lock(mutex);
  s.Write();
  page.any_change = true;
  switch (s.value_type) {
    case Type::FLOAT:
    case Type::INTEGER:
    case Type::BOOLEAN:
      if (s.on_change_value) s.on_change_value(previous_value, s.GetValue());
      break;
    case Type::TEXT_INPUT:
      if (s.on_change_text) {
        const std::string current = s.GetStringValue();
        s.on_change_text(previous_text, current);
      }
      break;
    default:
      break;
  }
}

// One visible row, from its tint to its last pop.
void DrawRow(const imgui_function_table& t, PageStack& stack, PageState& page, Setting& s,
             float default_value) {
  if (!s.above_preset_selector && !page.selector_drawn)
    DrawPresetSelector(page.preset_changed, page.selector_drawn);
  const int tint_colors = PushTint(t, stack, s);
  EnterSection(t, stack, page, s);
  bool disabled = false;
  if (page.section_open) {
    if (!page.group.empty() && !s.group.empty() && page.group == s.group) t.SameLine(0, -1);
    page.group = s.group;

    disabled = preset_index == 0 || (s.is_enabled && !s.is_enabled());
    if (disabled) stack.BeginDisabled(true);

    const float previous_value = s.GetValue();
    const std::string previous_text = s.value_type == Type::TEXT_INPUT ? s.GetStringValue() : std::string();

    stack.PushID(("##Key" + RowName(s)).c_str());
    if (IsTextKind(s.value_type)) {
      DrawText(t, s);
      stack.PopID();
      if (!s.tooltip.empty()) t.SetItemTooltip("%s", s.tooltip.c_str());
    } else if (s.value_type > Type::TEXT_INPUT) {
      // A row of a type this page does not know draws nothing.
      stack.PopID();
      static bool reported = false;
      if (!reported) {
        reported = true;
        Log(LogLevel::warning) << "utils::settings::RenderOverlay(unknown value type "
                               << static_cast<int>(s.value_type) << " of " << RowName(s) << ")";
      }
    } else {
      bool changed = DrawWidget(t, s);
      stack.PopID();
      if (changed && s.on_change) s.on_change();
      if (!s.tooltip.empty()) t.SetItemTooltip("%s", s.tooltip.c_str());
      if (preset_index != 0 && s.can_reset && IsValueKind(s.value_type) &&
          DrawResetButton(t, stack, s, default_value))
        changed = true;
      if (changed) ApplyChange(s, page, previous_value, previous_text);
    }
  }
  if (disabled) stack.EndDisabled();
  stack.PopStyleColor(tint_colors);
}

void DrawPage(const imgui_function_table& t, PageStack& stack, PageState& page) {
  page.selector_drawn = !show_preset_selector;
  if (settings_list != nullptr) {
    // The first swap chain may be deriving defaults on another thread now: the frame takes
    // one copy of them under the lock, and so shows all the old ones or all the new ones.
    std::vector<float> defaults;
    defaults.reserve(settings_list->size());
    {
      std::unique_lock lock(mutex);
      for (const Setting* s : *settings_list) defaults.push_back(s == nullptr ? 0.f : s->default_value);
    }
    for (std::size_t i = 0; i < defaults.size() && i < settings_list->size(); ++i) {
      Setting* s = (*settings_list)[i];
      if (s == nullptr || (s->is_visible && !s->is_visible())) continue;
      DrawRow(t, stack, page, *s, defaults[i]);
    }
  }
  if (page.node_open) {
    stack.CloseSection();
    page.node_open = false;
  }
  if (!page.selector_drawn) DrawPresetSelector(page.preset_changed, page.selector_drawn);
  EndPageFrame({.preset_changed = page.preset_changed, .any_change = page.any_change});
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A segment's text broken into lines no wider than `max_width`: words are taken while
// the line still fits, the first word of a line always; a line feed or carriage return
// ends a line, and blanks between lines are dropped.
std::vector<std::pair<const char*, const char*>> BreakLines(const imgui_function_table& t,
                                                            const std::string& text, float max_width) {
  std::vector<std::pair<const char*, const char*>> lines;
  const char* const end = text.data() + text.size();
  const char* p = text.data();
  while (true) {
    while (p < end && IsBlank(*p)) ++p;
    if (p == end) break;
    const char* first = p;
    while (p < end && !IsBlank(*p)) ++p;
    const char* last = p;
    while (true) {
      const char* q = p;
      while (q < end && (*q == ' ' || *q == '\t')) ++q;
      if (q == end || *q == '\n' || *q == '\r') break;
      const char* word_end = q;
      while (word_end < end && !IsBlank(*word_end)) ++word_end;
      if (t.CalcTextSize(first, word_end, false, -1.0f).x > max_width) break;
      last = p = word_end;
    }
    lines.emplace_back(first, last);
  }
  if (lines.empty()) lines.emplace_back(text.data(), text.data());
  return lines;
}

}  // namespace

void DrawPresetSelector(bool& preset_changed, bool& selector_drawn) {
  preset_changed = false;
  const imgui_function_table* t = frame::ImGuiTable();
  if (show_preset_selector && t != nullptr) {
    if ((preset_selector_flags & 1) != 0) {
      preset_changed = DrawSegments("Preset", &preset_index, preset_labels, (preset_selector_flags & 2) != 0);
    } else {
      const std::string text = SliderLabelText(preset_labels, preset_index);
      preset_changed = t->SliderInt("Preset", &preset_index, 0, static_cast<int>(preset_labels.size()) - 1,
                                    text.c_str(), ImGuiSliderFlags_NoInput);
    }
  }
  if (preset_changed) ApplyPresetSwitch();
  selector_drawn = true;
}

bool DrawSegments(const char* label, int32_t* value, std::span<const std::string> texts, bool wrap) {
  const imgui_function_table* table = frame::ImGuiTable();
  if (table == nullptr || value == nullptr || texts.empty()) return false;
  const imgui_function_table& t = *table;
  if (label == nullptr) label = "";
  const int n = static_cast<int>(texts.size());

  const float width = t.CalcItemWidth();
  const float segment_width = width / static_cast<float>(n);
  const float last_width = width - segment_width * static_cast<float>(n - 1);
  auto width_of = [&](int i) { return i == n - 1 ? last_width : segment_width; };
  const float font_size = t.GetFontSize();
  ImFont* font = t.GetFont();
  const float line_height = t.GetTextLineHeight();
  const ImGuiStyle& style = t.GetStyle();
  const ImVec2 padding = style.FramePadding;
  const float rounding = style.FrameRounding;
  const float border_size = style.FrameBorderSize;
  const float inner_spacing = style.ItemInnerSpacing.x;

  // Everything that allocates happens before the first push.
  std::vector<std::vector<std::pair<const char*, const char*>>> lines(texts.size());
  size_t most_lines = 1;
  for (int i = 0; i < n; ++i) {
    const std::string& text = texts[static_cast<size_t>(i)];
    if (wrap)
      lines[static_cast<size_t>(i)] = BreakLines(t, text, std::max(1.0f, width_of(i) - 2 * padding.x));
    else
      lines[static_cast<size_t>(i)] = {{text.data(), text.data() + text.size()}};
    most_lines = std::max(most_lines, lines[static_cast<size_t>(i)].size());
  }
  const float frame_height = t.GetFrameHeight();
  const float height =
      wrap ? std::max(static_cast<float>(most_lines) * line_height + 2 * padding.y, frame_height)
           : frame_height;

  ImDrawList* draw_list = t.GetWindowDrawList();
  t.BeginGroup();
  t.PushID(label);
  const bool clicked = t.InvisibleButton("##Segments", {width, height}, ImGuiButtonFlags_EnableNav);
  const ImVec2 min = t.GetItemRectMin();
  const ImVec2 max = t.GetItemRectMax();
  const bool hovered = t.IsItemHovered(0);
  const bool active = t.IsItemActive();
  const bool focused = t.IsItemFocused();

  int hovered_segment = -1;
  if (hovered) {
    // Clamped as a float first: a zero width must not turn into an undefined conversion.
    float at = (t.GetMousePos().x - min.x) / width * static_cast<float>(n);
    if (!(at >= 0)) at = 0;
    hovered_segment = static_cast<int>(std::min(at, static_cast<float>(n - 1)));
  }

  bool changed = false;
  if (clicked && hovered_segment >= 0 && hovered_segment != *value) {
    *value = hovered_segment;
    changed = true;
  }
  if (focused) {
    if (*value > 0 &&
        (t.IsKeyPressed(ImGuiKey_LeftArrow, true) || t.IsKeyPressed(ImGuiKey_GamepadDpadLeft, true))) {
      --*value;
      changed = true;
    } else if (static_cast<int64_t>(*value) + 1 < n && (t.IsKeyPressed(ImGuiKey_RightArrow, true) ||
                                                        t.IsKeyPressed(ImGuiKey_GamepadDpadRight, true))) {
      ++*value;
      changed = true;
    }
  }

  const ImU32 text_color = t.GetColorU32(ImGuiCol_Text, 1);
  for (int i = 0; i < n; ++i) {
    const float left = min.x + static_cast<float>(i) * segment_width;
    const float right = left + width_of(i);
    ImGuiCol fill = ImGuiCol_FrameBg;
    if (i == *value)
      fill = active ? ImGuiCol_SliderGrabActive : ImGuiCol_SliderGrab;
    else if (i == hovered_segment)
      fill = active ? ImGuiCol_FrameBgActive : ImGuiCol_FrameBgHovered;
    ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
    if (n == 1)
      corners = ImDrawFlags_RoundCornersAll;
    else if (i == 0)
      corners = ImDrawFlags_RoundCornersLeft;
    else if (i == n - 1)
      corners = ImDrawFlags_RoundCornersRight;
    t.ImDrawList_AddRectFilled(draw_list, {left, min.y}, {right, max.y}, t.GetColorU32(fill, 1), rounding,
                               corners);

    const auto& segment_lines = lines[static_cast<size_t>(i)];
    const ImVec4 clip{left + padding.x, min.y, right - padding.x, max.y};
    float y = min.y + (height - static_cast<float>(segment_lines.size()) * line_height) / 2;
    for (const auto& [first, last] : segment_lines) {
      const float line_width = t.CalcTextSize(first, last, false, -1.0f).x;
      t.ImDrawList_AddText(draw_list, font, font_size, {left + (width_of(i) - line_width) / 2, y}, text_color,
                           first, last, 0, &clip);
      y += line_height;
    }
  }
  t.PopID();

  const ImU32 border = t.GetColorU32(ImGuiCol_Border, 1);
  const float thickness = std::max(1.0f, border_size);
  for (int i = 1; i < n; ++i) {
    const float x = min.x + static_cast<float>(i) * segment_width;
    t.ImDrawList_AddLine(draw_list, {x, min.y}, {x, max.y}, border, thickness);
  }
  t.ImDrawList_AddRect(draw_list, min, max, border, rounding, ImDrawFlags_RoundCornersAll, thickness);
  if (focused)
    t.ImDrawList_AddRect(draw_list, {min.x + 1, min.y + 1}, {max.x - 1, max.y - 1},
                         t.GetColorU32(ImGuiCol_NavCursor, 1), rounding, ImDrawFlags_RoundCornersAll, 1);

  if (t.CalcTextSize(label, nullptr, true, -1.0f).x > 0) {
    t.SameLine(0, inner_spacing);
    t.AlignTextToFramePadding();
    const char* hash = std::strstr(label, "##");
    t.TextUnformatted(label, hash != nullptr ? hash : label + std::strlen(label));
  }
  t.EndGroup();
  return changed;
}

int InputTextResizeCallback(ImGuiInputTextCallbackData* data) {
  if (data == nullptr || (data->EventFlag & ImGuiInputTextFlags_CallbackResize) == 0 ||
      data->UserData == nullptr)
    return 0;
  auto* text = static_cast<std::string*>(data->UserData);
  const size_t length = data->BufTextLen > 0 ? static_cast<size_t>(data->BufTextLen) : 0;
  try {
    text->resize(length);
  } catch (...) {
    // Without memory for the new length the text keeps what its storage holds, and ImGui
    // is told so; nothing may escape into ImGui.
    text->resize(std::min(length, text->capacity()));
    data->BufTextLen = static_cast<int>(text->size());
    data->BufSize = static_cast<int>(std::min<size_t>(text->capacity() + 1, INT32_MAX));
  }
  data->Buf = text->data();
  return 0;
}

void RenderOverlay(reshade::api::effect_runtime* runtime) {
  (void)runtime;
  const imgui_function_table* t = frame::ImGuiTable();
  if (t == nullptr) return;
  PageStack stack(*t);
  // A host callback: nothing may escape into the host, and the frame stays balanced.
  try {
    PageState page;
    DrawPage(*t, stack, page);
  } catch (const std::exception& e) {
    stack.Unwind();
    Log(LogLevel::error) << "utils::settings::RenderOverlay(" << e.what() << ")";
  } catch (...) {
    stack.Unwind();
    Log(LogLevel::error) << "utils::settings::RenderOverlay(unknown exception)";
  }
}

}  // namespace talvex::utils::settings
