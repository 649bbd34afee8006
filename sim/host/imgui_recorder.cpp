/*
 * Stands in for ImGui: the functions behind kTable draw nothing, but record their calls as text in
 * one shared State and answer widgets from a script. A caller queues answers under widget names
 * and then draws between BeginFrame and EndFrame. A widget places its item, looks for its names in
 * the queues, writes back and reports what it finds, and records itself. Layout is plain
 * arithmetic on fixed sizes, so positions are predictable. Pushes and pops are counted, and
 * EndFrame turns any left over into errors. Table functions and recorder methods share the State
 * under its mutex.
 */
#include "sim/host/imgui_recorder.h"

#include "sim/host/trace_text.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace talvex::sim {

namespace {

std::string Format(const char* fmt, va_list args) {
  if (fmt == nullptr) return "(null)";
  char small[512];
  va_list copy;
  va_copy(copy, args);
  // The first pass reads a copy because vsnprintf uses up its va_list; the original must still be
  // unread for the second pass below.
  int n = std::vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  // n leaves out the terminating NUL, so 511 characters still fit in the 512 bytes, while 512 take
  // the second pass with a buffer of n + 1.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, args);
  big.resize(n);
  return big;
}

// Default stream formatting keeps six significant digits, so a float 0.1 widened to double prints
// as "0.1" rather than with its rounding tail.
std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The whole text as a number.
std::optional<double> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // "12px" is refused because strtod stops at the "p", before the end of the text. NaN is refused
  // too, while infinity passes and is left to the caller's range check.
  if (end != text.c_str() + text.size() || std::isnan(v)) return std::nullopt;
  return v;
}

std::string Vec(const ImVec2& v) {
  return "(" + Num(v.x) + ", " + Num(v.y) + ")";
}

}  // namespace

// The name "Gamma" matches the ID "##KeyGamma", the same prefix that RowName strips.
bool MatchKey(const std::string& id, const std::string& name) {
  return id == "##Key" + name;
}

// Everything the table functions and the recorder share. The helpers below take no lock
// themselves, so their caller must hold the mutex. It is recursive because InputTextWithHint runs
// a callback while holding it, and that callback may call table functions again on the same
// thread.
struct ImGuiRecorder::State {
  std::recursive_mutex mutex;
  std::vector<Call> calls;
  std::vector<std::string> errors;
  int frames = 0;
  bool in_frame = false;

  // Stacks.
  std::vector<std::string> ids;
  // One entry per BeginDisabled, including those called with false, so that each EndDisabled has
  // its own entry to remove.
  std::vector<bool> disabled;
  int colors = 0, vars = 0, fonts = 0, groups = 0, trees = 0;
  // The number of Indent calls minus Unindent calls, whatever their widths. It may go below zero,
  // which EndFrame reports as well.
  int indent = 0;

  // Script.
  std::map<std::string, std::vector<double>> sliders;
  // Queued answers are used from the front, one per widget drawn. A name whose queue runs empty is
  // erased from its map, and HasPendingScript relies on that.
  std::map<std::string, std::vector<std::string>> texts;
  std::map<std::string, int> clicks;
  std::map<std::string, std::vector<std::pair<int, int>>> segments;  // (segment, count)
  float font_size = ImGuiRecorder::kFontSize;
  std::map<std::string, int> hovers;
  std::vector<ImGuiKey> keys;
  std::map<std::string, bool> tree_open;
  std::map<std::string, std::vector<std::string>> values;  // SetValue, any widget kind

  // Segment counts of segmented rows seen so far, by the names of their invisible button:
  // the AddRectFilled calls between the button and the pop of the ID around it.
  std::map<std::string, int> segment_counts;
  bool counting = false;
  // The depth of the ID stack at the button. Rectangles drawn under a further PushID are not
  // counted, and the PopID that leaves this depth ends the count.
  size_t count_depth = 0;
  int count = 0;
  std::vector<std::string> count_names;

  // Layout of the fake window.
  ImVec2 cursor{8, 8};
  // Its x is the left edge to which the cursor returns after an item; its y moves down with the
  // items.
  ImVec2 line_start{8, 8};
  ImVec2 item_min{0, 0}, item_max{0, 0};
  // Far outside the fake window, so that no item lies under the mouse until a scripted hover or
  // segment click moves it.
  ImVec2 mouse{-1000, -1000};
  bool last_hovered = false, last_active = false, last_focused = false;
  std::string last_item;  // name of the last item, for Hover
  std::string last_id;

  ImGuiStyle style{};
  ImVec4 colors_table[64]{};
  int font_token = 0;
  int draw_list_token = 0;

  State() {
    style.FontSizeBase = kFontSize;
    style.FramePadding = {4, 3};
    style.FrameRounding = 0;
    style.FrameBorderSize = 0;
    style.ItemSpacing = {8, 4};
    style.ItemInnerSpacing = {4, 4};
    for (int i = 0; i < 64; ++i) {
      // Each index gets its own shade, so a colour that is read back tells which index it came
      // from: index 10 gives g = 0.3 and the colour (0.3, 0.27, 0.33).
      float g = 0.2f + 0.01f * static_cast<float>(i);
      colors_table[i] = {g, g * 0.9f, g * 1.1f, 1.0f};
    }
    colors_table[0] = {1, 1, 1, 1};
    colors_table[1] = {0.5f, 0.5f, 0.5f, 1};
  }

  std::string IdPath() const {
    std::string out;
    for (auto& s : ids) {
      if (!out.empty()) out += '/';
      out += s;
    }
    return out;
  }
  // One true entry anywhere disables the widget, so BeginDisabled(false) inside a disabled block
  // does not enable it again.
  bool IsDisabled() const { return std::find(disabled.begin(), disabled.end(), true) != disabled.end(); }

  void Record(const char* name, std::string text) {
    // The ID path and disabled state are those at this moment. PushID records after its push and
    // PopID after its pop, so the first shows the new ID in its path and the second does not.
    calls.push_back({name, std::move(text), IdPath(), IsDisabled()});
  }
  // The number is the count of finished frames, so errors in the first frame after Reset read
  // "frame 0".
  void Error(const std::string& e) { errors.push_back("frame " + std::to_string(frames) + ": " + e); }
  void Pop(int& depth, int n, const char* what) {
    if (n > depth) {
      Error(std::string(what) + " popped " + std::to_string(n) + " with " + std::to_string(depth) +
            " pushed");
      // Starts again from zero after the error, so one surplus pop is reported once and does not
      // upset the balance of later calls. PopStyleColor(3) after two pushes reports "popped 3 with
      // 2 pushed".
      depth = 0;
    } else {
      depth -= n;
    }
  }

  // "##KeyGamma" becomes "Gamma" and "##ResetGamma" becomes "reset:Gamma", so a script can address
  // a row's value and its reset button apart. Other IDs are not rows.
  static std::optional<std::string> RowName(const std::string& id) {
    if (id.rfind("##Key", 0) == 0) return id.substr(5);
    if (id.rfind("##Reset", 0) == 0) return "reset:" + id.substr(7);
    return std::nullopt;
  }
  // The names a widget answers to: its innermost ID, the row's key from the innermost
  // "##Key" (or "##Reset") ID around it, and its label.
  std::vector<std::string> Names(const char* label) const {
    // The order is the order of lookup. With the IDs "##KeyGamma" and "2" pushed and the label
    // "Value##v", the names are "2", "Gamma", "Value##v" and "Value".
    std::vector<std::string> names;
    if (!ids.empty()) {
      const std::string& id = ids.back();
      names.push_back(RowName(id).value_or(id));
      // Starts one further out, since the innermost ID is already in the list, and stops at the
      // nearest row so that an outer row's answers do not reach this widget.
      for (auto it = ids.rbegin() + 1; it != ids.rend(); ++it) {
        if (auto row = RowName(*it)) {
          names.push_back(*row);
          break;
        }
      }
    }
    if (label != nullptr) {
      std::string l = label;
      names.push_back(l);
      // A label that starts with "##" has no visible part, and without the check on hash it would
      // add an empty name.
      auto hash = l.find("##");
      if (hash != std::string::npos && hash > 0) names.push_back(l.substr(0, hash));
    }
    return names;
  }
  // The next answer for the widget that `accept` takes; one it refuses stays pending.
  template <class Map, class Accept>
  auto TakeIf(Map& map, const char* label, Accept accept)
      -> std::optional<typename Map::mapped_type::value_type> {
    if (IsDisabled()) return std::nullopt;  // a disabled widget ignores the user
    for (auto& n : Names(label)) {
      auto it = map.find(n);
      // Only the front answer is offered. If it is refused, those queued behind it under the same
      // name wait too, which keeps them in order; the widget's other names are still tried.
      if (it != map.end() && !it->second.empty() && accept(it->second.front())) {
        auto v = it->second.front();
        it->second.erase(it->second.begin());
        if (it->second.empty()) map.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }
  template <class Map>
  auto Take(Map& map, const char* label) {
    return TakeIf(map, label, [](const auto&) { return true; });
  }
  // A SetValue answer that `accept` takes; an answer it refuses stays pending.
  template <class Accept>
  bool TakeValue(const char* label, Accept accept) {
    if (IsDisabled()) return false;
    for (auto& n : Names(label)) {
      auto it = values.find(n);
      // The name goes to `accept` along with the text because InvisibleButton must look up the
      // segment count belonging to that very name.
      if (it == values.end() || it->second.empty() || !accept(n, it->second.front())) continue;
      it->second.erase(it->second.begin());
      if (it->second.empty()) values.erase(it);
      return true;
    }
    return false;
  }
  bool TakeCount(std::map<std::string, int>& map, const char* label) {
    if (IsDisabled()) return false;
    for (auto& n : Names(label)) {
      auto it = map.find(n);
      if (it != map.end() && it->second > 0) {
        // Uses up one click or hover per call, so two Click calls for a name press the button on
        // two separate draws.
        if (--it->second == 0) map.erase(it);
        return true;
      }
    }
    return false;
  }

  // Places an item of `size` at the cursor and makes it the last item.
  void Item(const char* label, ImVec2 size) {
    // The first item of a frame, 100 by 20 in size, covers (8, 8) to (108, 28); with an item
    // spacing of 4 the cursor then stands at (8, 32).
    item_min = cursor;
    item_max = {cursor.x + size.x, cursor.y + size.y};
    cursor = {line_start.x, item_max.y + style.ItemSpacing.y};
    line_start = cursor;
    auto names = Names(label);
    last_item = names.empty() ? std::string() : names.front();
    last_id = IdPath();
    // Done for texts as well: they pass a null label but still answer to the IDs around them. A
    // hover scripted for a row therefore goes to the first item drawn in it.
    last_hovered = TakeCount(hovers, label);
    last_active = false;
    last_focused = false;
  }
};

namespace {

ImGuiRecorder::State& St() {
  // Allocated once and never deleted, so that table functions called while static objects are
  // being destroyed still find their state.
  static ImGuiRecorder::State* state = new ImGuiRecorder::State();
  return *state;
}

// Declares `st` and a lock that lasts to the end of the enclosing scope, so it can stand only once
// per scope, and code before it runs unlocked.
#define LOCK       \
  auto& st = St(); \
  std::lock_guard lock_(st.mutex)

void ColorConvertRGBtoHSV(float r, float g, float b, float& h, float& s, float& v) {
  // The usual hexcone model, hue in 0..1.
  float k = 0.0f;
  // The two swaps bring the largest channel into r, while k keeps the hue offset that the swaps
  // stand for. Blue (0, 0, 1) swaps twice, giving k = -1 and then -1/3 + 1 = 2/3, which is its
  // hue.
  if (g < b) {
    std::swap(g, b);
    k = -1.0f;
  }
  if (r < g) {
    std::swap(r, g);
    k = -2.0f / 6.0f - k;
  }
  const float chroma = r - (g < b ? g : b);
  // The tiny terms keep the divisions defined for greys and black, where chroma or r is zero; hue
  // and saturation then come out as 0.
  h = std::fabs(k + (g - b) / (6.0f * chroma + 1e-20f));
  s = chroma / (r + 1e-20f);
  v = r;
  LOCK;
  st.Record("ColorConvertRGBtoHSV", "ColorConvertRGBtoHSV(" + Num(r) + ", " + Num(g) + ", " + Num(b) + ")");
}

void ColorConvertHSVtoRGB(float h, float s, float v, float& r, float& g, float& b) {
  {
    // Recorded before the hue is scaled below, so that the trace shows the arguments as passed.
    LOCK;
    st.Record("ColorConvertHSVtoRGB", "ColorConvertHSVtoRGB(" + Num(h) + ", " + Num(s) + ", " + Num(v) + ")");
  }
  if (s == 0.0f) {
    r = g = b = v;
    return;
  }
  // Wraps the hue, so 1 is the same as 0, and scales it to six sectors. Hue 0.25 with s = v = 1
  // gives 1.5: sector 1, f = 0.5, q = 0.5, p = 0, and so the colour (0.5, 1, 0).
  h = std::fmod(h, 1.0f) / (60.0f / 360.0f);
  int i = static_cast<int>(h);
  float f = h - static_cast<float>(i);
  float p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
  switch (i) {
    case 0:
      r = v;
      g = t;
      b = p;
      break;
    case 1:
      r = q;
      g = v;
      b = p;
      break;
    case 2:
      r = p;
      g = v;
      b = t;
      break;
    case 3:
      r = p;
      g = q;
      b = v;
      break;
    case 4:
      r = t;
      g = p;
      b = v;
      break;
    default:
      r = v;
      g = p;
      b = q;
      break;
  }
}

const ImVec4& GetStyleColorVec4(ImGuiCol idx) {
  LOCK;
  st.Record("GetStyleColorVec4", "GetStyleColorVec4(" + std::to_string(idx) + ")");
  // An index outside the table reads entry 0. PushStyleColor only counts and records, so this is
  // the table's own colour even inside a push.
  return st.colors_table[(idx >= 0 && idx < 64) ? idx : 0];
}
void PushStyleColor(ImGuiCol idx, const ImVec4& c) {
  LOCK;
  ++st.colors;
  st.Record("PushStyleColor", "PushStyleColor(" + std::to_string(idx) + ", (" + Num(c.x) + ", " + Num(c.y) +
                                  ", " + Num(c.z) + ", " + Num(c.w) + "))");
}
void PopStyleColor(int count) {
  LOCK;
  st.Pop(st.colors, count, "PopStyleColor");
  st.Record("PopStyleColor", "PopStyleColor(" + std::to_string(count) + ")");
}
ImGuiStyle& GetStyle() {
  LOCK;
  st.Record("GetStyle", "GetStyle()");
  // The caller gets the live style. Changing ItemSpacing through it moves the items placed
  // afterwards, because Item and SameLine read it.
  return st.style;
}
void PushStyleVar(ImGuiStyleVar idx, float val) {
  LOCK;
  ++st.vars;
  st.Record("PushStyleVar", "PushStyleVar(" + std::to_string(idx) + ", " + Num(val) + ")");
}
void PopStyleVar(int count) {
  LOCK;
  st.Pop(st.vars, count, "PopStyleVar");
  st.Record("PopStyleVar", "PopStyleVar(" + std::to_string(count) + ")");
}
ImU32 GetColorU32(ImGuiCol idx, float alpha) {
  LOCK;
  st.Record("GetColorU32", "GetColorU32(" + std::to_string(idx) + ", " + Num(alpha) + ")");
  // An opaque colour with the style index in its low bits. The draw calls record their colour
  // without alpha, so index 7 shows up as "7" in the trace. The alpha argument is only recorded.
  return 0xFF000000u | static_cast<ImU32>(idx);
}

void Indent(float w) {
  LOCK;
  ++st.indent;
  st.Record("Indent", "Indent(" + Num(w) + ")");
}
void Unindent(float w) {
  LOCK;
  --st.indent;
  st.Record("Unindent", "Unindent(" + Num(w) + ")");
}
bool TreeNodeEx(const char* label, ImGuiTreeNodeFlags flags) {
  LOCK;
  // A SetTreeOpen entry for the exact label overrides the default flag. It is not used up and does
  // not go through Names, so it holds for every later draw of that label.
  bool open = (flags & ImGuiTreeNodeFlags_DefaultOpen) != 0;
  if (label != nullptr)
    if (auto it = st.tree_open.find(label); it != st.tree_open.end()) open = it->second;
  st.Item(label, {ImGuiRecorder::kItemWidth, ImGuiRecorder::kFrameHeight});
  st.Record("TreeNodeEx", "TreeNodeEx(" + Quote(label) + ", " + Hex(static_cast<uint32_t>(flags)) + ") -> " +
                              (open ? "open" : "closed"));
  // Only an open node counts as pushed, so the caller must call TreePop exactly when this returned
  // true.
  if (open) ++st.trees;
  return open;
}
void TreePop() {
  LOCK;
  st.Pop(st.trees, 1, "TreePop");
  st.Record("TreePop", "TreePop()");
}
void SameLine(float offset, float spacing) {
  LOCK;
  // Item has already moved the cursor to the next line, so this goes back to the last item's top.
  // After an item from (8, 8) to (108, 28), a negative spacing selects the style's 8 and gives
  // (116, 8).
  st.cursor = {st.item_max.x + (spacing < 0 ? st.style.ItemSpacing.x : spacing), st.item_min.y};
  if (offset != 0) st.cursor.x = st.line_start.x + offset;
  st.Record("SameLine", "SameLine(" + Num(offset) + ", " + Num(spacing) + ")");
}
void BeginDisabled(bool disabled) {
  LOCK;
  st.disabled.push_back(disabled);
  st.Record("BeginDisabled", std::string("BeginDisabled(") + (disabled ? "true" : "false") + ")");
}
void EndDisabled() {
  LOCK;
  if (st.disabled.empty())
    st.Error("EndDisabled without BeginDisabled");
  else
    st.disabled.pop_back();
  st.Record("EndDisabled", "EndDisabled()");
}
void PushID(const char* id) {
  LOCK;
  // A null ID still takes a place on the stack, so that its PopID finds a match.
  st.ids.push_back(id != nullptr ? id : "");
  st.Record("PushID", "PushID(" + Quote(id) + ")");
}
void PopID() {
  LOCK;
  // Must come before the pop, while the depth still equals the button's. A row under "##KeyMode"
  // that draws three rectangles after its button stores 3 for "Mode", and a later SetValue can
  // then pick a segment.
  if (st.counting && st.ids.size() == st.count_depth) {
    for (auto& name : st.count_names) st.segment_counts[name] = st.count;
    st.counting = false;
  }
  if (st.ids.empty())
    st.Error("PopID without PushID");
  else
    st.ids.pop_back();
  st.Record("PopID", "PopID()");
}
void BeginGroup() {
  LOCK;
  ++st.groups;
  st.Record("BeginGroup", "BeginGroup()");
}
void EndGroup() {
  LOCK;
  st.Pop(st.groups, 1, "EndGroup");
  st.Record("EndGroup", "EndGroup()");
}
void AlignTextToFramePadding() {
  LOCK;
  st.Record("AlignTextToFramePadding", "AlignTextToFramePadding()");
}

bool SliderFloat(const char* label, float* v, float lo, float hi, const char* fmt, ImGuiSliderFlags flags) {
  LOCK;
  st.Item(label, {ImGuiRecorder::kItemWidth, ImGuiRecorder::kFrameHeight});
  auto scripted = st.Take(st.sliders, label);
  if (!scripted)
    st.TakeValue(label, [&](const std::string&, const std::string& text) {
      return (scripted = ParseNumber(text)).has_value();
    });
  // The answer is stored without limiting it to lo..hi, and before recording, so that the trace
  // shows the new value.
  if (scripted && v != nullptr) *v = static_cast<float>(*scripted);
  st.Record("SliderFloat", "SliderFloat(" + Quote(label) + ", " + (v ? Num(*v) : "null") + ", " + Num(lo) +
                               ", " + Num(hi) + ", " + Quote(fmt) + ", " + std::to_string(flags) + ")" +
                               (scripted ? " -> changed" : ""));
  // True whenever an answer was taken, even one equal to the old value; SliderInt is stricter
  // here.
  return scripted.has_value();
}
bool SliderInt(const char* label, int* v, int lo, int hi, const char* fmt, ImGuiSliderFlags flags) {
  LOCK;
  st.Item(label, {ImGuiRecorder::kItemWidth, ImGuiRecorder::kFrameHeight});
  // The user can only drag to a whole number within the limits; any other answer stays
  // pending, and one equal to the value changes nothing.
  const double low = std::min(lo, hi), high = std::max(lo, hi);
  // For limits 0 and 10, the answer 3 is taken while 3.5 and 11 are refused. Infinity fails the
  // range test, so the later cast to int only sees numbers that fit.
  auto fits = [&](double x) { return x == std::floor(x) && x >= low && x <= high; };
  auto scripted = st.TakeIf(st.sliders, label, fits);
  if (!scripted)
    st.TakeValue(label, [&](const std::string&, const std::string& text) {
      auto number = ParseNumber(text);
      if (!number || !fits(*number)) return false;
      // Set only once the number fits; otherwise a refused answer would be applied now and still
      // be pending for the next draw.
      scripted = number;
      return true;
    });
  const bool changed = scripted && v != nullptr && static_cast<int>(*scripted) != *v;
  if (changed) *v = static_cast<int>(*scripted);
  st.Record("SliderInt", "SliderInt(" + Quote(label) + ", " + (v ? std::to_string(*v) : "null") + ", " +
                             std::to_string(lo) + ", " + std::to_string(hi) + ", " + Quote(fmt) + ", " +
                             std::to_string(flags) + ")" + (changed ? " -> changed" : ""));
  return changed;
}
bool Button(const char* label, const ImVec2& size) {
  LOCK;
  // Without a positive width the label is measured, including any "##" part.
  float w = size.x > 0 ? size.x
                       : ImGuiRecorder::kCharWidth * static_cast<float>(label ? std::strlen(label) : 0) + 8;
  st.Item(label, {w, size.y > 0 ? size.y : ImGuiRecorder::kFrameHeight});
  bool pressed = st.TakeCount(st.clicks, label);
  st.Record("Button", "Button(" + Quote(label) + ")" + (pressed ? " -> pressed" : ""));
  return pressed;
}
bool InvisibleButton(const char* id, const ImVec2& size, ImGuiButtonFlags flags) {
  LOCK;
  st.Item(id, size);
  bool pressed = false;
  // A segmented row is named by the ID pushed around its invisible button.
  if (auto seg = st.Take(st.segments, id)) {
    pressed = true;
    const float n = static_cast<float>(std::max(1, seg->second));
    // The middle of the segment, from which the caller can work out the choice through
    // GetMousePos. In a row 300 wide at x = 8, segment 1 of 3 puts the mouse at 8 + 1.5 * 100 =
    // 158.
    st.mouse = {st.item_min.x + (static_cast<float>(seg->first) + 0.5f) * size.x / n,
                st.item_min.y + size.y / 2};
    st.last_hovered = true;
  } else if (st.TakeCount(st.clicks, id)) {
    pressed = true;
  } else {
    // A value for a segmented row: a click on that segment, once its count is known.
    int segment = 0, count = 0;
    if (st.TakeValue(id, [&](const std::string& name, const std::string& text) {
          auto known = st.segment_counts.find(name);
          auto v = ParseNumber(text);
          // The count comes from an earlier draw of the row, so a value queued before the first
          // draw waits for the second. With a count of 3, "2" is taken while "3", "1.5" and "-1"
          // stay pending. A count of zero accepts nothing, so the division below has a positive
          // divisor.
          if (known == st.segment_counts.end() || !v || *v != std::floor(*v) || *v < 0 || *v >= known->second)
            return false;
          segment = static_cast<int>(*v);
          count = known->second;
          return true;
        })) {
      pressed = true;
      st.mouse = {st.item_min.x + (static_cast<float>(segment) + 0.5f) * size.x / static_cast<float>(count),
                  st.item_min.y + size.y / 2};
      st.last_hovered = true;
    }
  }
  // Counting starts afresh at each invisible button, so the last one before the PopID decides. The
  // names are kept now because PopID does not know the button's label.
  st.counting = true;
  st.count_depth = st.ids.size();
  st.count = 0;
  st.count_names = st.Names(id);
  // A hover without a press puts the mouse just inside the top left corner, so that its position
  // agrees with last_hovered.
  if (!pressed && st.last_hovered) st.mouse = {st.item_min.x + 1, st.item_min.y + 1};
  st.Record("InvisibleButton", "InvisibleButton(" + Quote(id) + ", " + Vec(size) + ", " +
                                   std::to_string(flags) + ")" + (pressed ? " -> pressed" : ""));
  return pressed;
}
bool InputTextWithHint(const char* label, const char* hint, char* buf, size_t buf_size,
                       ImGuiInputTextFlags flags, ImGuiInputTextCallback callback, void* user_data) {
  LOCK;
  st.Item(label, {ImGuiRecorder::kItemWidth, ImGuiRecorder::kFrameHeight});
  auto scripted = st.Take(st.texts, label);
  if (!scripted)
    st.TakeValue(label, [&](const std::string&, const std::string& text) {
      scripted = text;
      return true;
    });
  bool changed = false;
  // With a null or empty buffer the answer is still used up, but nothing is written and no change
  // is reported.
  if (scripted && buf != nullptr && buf_size > 0) {
    std::string text = *scripted;
    size_t length = text.size();
    // As ImGui does: a resizable input hands every new text's length to its callback,
    // which may move the buffer.
    if ((flags & ImGuiInputTextFlags_CallbackResize) != 0 && callback != nullptr) {
      ImGuiInputTextCallbackData data{};
      data.EventFlag = ImGuiInputTextFlags_CallbackResize;
      data.Flags = flags;
      data.UserData = user_data;
      data.Buf = buf;
      data.BufTextLen = static_cast<int>(text.size());
      // Asks for room for the whole text and its NUL. The text is copied only after the callback,
      // so it goes into the buffer the callback leaves in `data`.
      data.BufSize = static_cast<int>(std::max(buf_size, text.size() + 1));
      // Runs with the recorder's lock held, so it must not wait for another thread that uses the
      // table.
      callback(&data);
      buf = data.Buf;
      buf_size = static_cast<size_t>(std::max(data.BufSize, 1));
      length = static_cast<size_t>(std::max(data.BufTextLen, 0));
    }
    // Keeps one byte for the NUL. A fixed buffer of 4 bytes given "hello" ends up holding "hel".
    size_t n = std::min(length, buf_size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    changed = true;
  }
  st.Record("InputTextWithHint", "InputTextWithHint(" + Quote(label) + ", " + Quote(hint) + ", " +
                                     Quote(buf) + ", " + std::to_string(buf_size) + ", " +
                                     Hex(static_cast<uint32_t>(flags)) + ")" +
                                     (changed ? " -> changed" : ""));
  return changed;
}

// A line of text `chars` characters wide, recorded as name(args).
void TextCall(const char* name, size_t chars, const std::string& args) {
  LOCK;
  st.Item(nullptr, {ImGuiRecorder::kCharWidth * static_cast<float>(chars), ImGuiRecorder::kFontSize});
  st.Record(name, std::string(name) + "(" + args + ")");
}
void TextCall(const char* name, const std::string& text) {
  // The width counts bytes, so a letter that takes two bytes in UTF-8 is two characters wide.
  TextCall(name, text.size(), Quote(text));
}
void Text(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::string t = Format(fmt, a);
  va_end(a);
  TextCall("Text", t);
}
void TextUnformatted(const char* b, const char* e) {
  TextCall("TextUnformatted", b == nullptr ? "" : (e != nullptr ? std::string(b, e) : std::string(b)));
}
void TextWrapped(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::string t = Format(fmt, a);
  va_end(a);
  TextCall("TextWrapped", t);
}
void LabelText(const char* label, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::string t = Format(fmt, a);
  va_end(a);
  const std::string l = label != nullptr ? label : "";
  TextCall("LabelText", l.size() + 4 + t.size(), Quote(l) + ", " + Quote(t));  // 4: the gap between them
}
void BulletText(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::string t = Format(fmt, a);
  va_end(a);
  TextCall("BulletText", t);
}
void SetItemTooltip(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::string t = Format(fmt, a);
  va_end(a);
  // Recorded whether or not the item is hovered, so a tooltip shows in the trace without a
  // scripted hover. It places no item, so queries about the last item stay valid.
  LOCK;
  st.Record("SetItemTooltip", "SetItemTooltip(" + Quote(t) + ")");
}

float GetFontSize() {
  LOCK;
  st.Record("GetFontSize", "GetFontSize()");
  // PopFont leaves font_size as it was, so the default is chosen by the number of pushed fonts.
  return st.fonts > 0 ? st.font_size : ImGuiRecorder::kFontSize;
}
ImFont* GetFont() {
  LOCK;
  st.Record("GetFont", "GetFont()");
  // Only an address to hand around: it is not null, but no real font lies behind it, so it must
  // not be dereferenced. GetWindowDrawList does the same, and the draw calls ignore the list they
  // are given.
  return reinterpret_cast<ImFont*>(&st.font_token);
}
void PushFont(ImFont* font, float size) {
  LOCK;
  ++st.fonts;
  st.font_size = size > 0 ? size : ImGuiRecorder::kFontSize;
  st.Record("PushFont", std::string("PushFont(") + (font ? "font" : "null") + ", " + Num(size) + ")");
}
void PopFont() {
  LOCK;
  st.Pop(st.fonts, 1, "PopFont");
  st.Record("PopFont", "PopFont()");
}
float GetTextLineHeight() {
  LOCK;
  st.Record("GetTextLineHeight", "GetTextLineHeight()");
  return ImGuiRecorder::kFontSize;
}
float GetFrameHeight() {
  LOCK;
  st.Record("GetFrameHeight", "GetFrameHeight()");
  return ImGuiRecorder::kFrameHeight;
}
float CalcItemWidth() {
  LOCK;
  st.Record("CalcItemWidth", "CalcItemWidth()");
  return ImGuiRecorder::kItemWidth;
}
ImVec2 CalcTextSize(const char* text, const char* end, bool hide_after_hash, float wrap) {
  std::string t = text == nullptr ? "" : (end != nullptr ? std::string(text, end) : std::string(text));
  // "Reset##1" is measured as the five characters of "Reset"; without "##" the search returns npos
  // and the whole text stays. The wrap width is only recorded, so the result is one line high.
  if (hide_after_hash) t = t.substr(0, t.find("##"));
  LOCK;
  st.Record("CalcTextSize", "CalcTextSize(" + Quote(t) + ", " + Num(wrap) + ")");
  return {ImGuiRecorder::kCharWidth * static_cast<float>(t.size()), ImGuiRecorder::kFontSize};
}

ImVec2 GetCursorPos() {
  LOCK;
  st.Record("GetCursorPos", "GetCursorPos()");
  return st.cursor;
}
void SetCursorPos(const ImVec2& p) {
  LOCK;
  // Moves only the next item. line_start keeps its x, so the item after that starts at the left
  // edge again.
  st.cursor = p;
  st.Record("SetCursorPos", "SetCursorPos(" + Vec(p) + ")");
}
ImVec2 GetItemRectMin() {
  LOCK;
  st.Record("GetItemRectMin", "GetItemRectMin()");
  return st.item_min;
}
ImVec2 GetItemRectMax() {
  LOCK;
  st.Record("GetItemRectMax", "GetItemRectMax()");
  return st.item_max;
}
bool IsItemHovered(ImGuiHoveredFlags flags) {
  LOCK;
  st.Record("IsItemHovered", "IsItemHovered(" + std::to_string(flags) + ")");
  return st.last_hovered;
}
bool IsItemActive() {
  LOCK;
  st.Record("IsItemActive", "IsItemActive()");
  return st.last_active;
}
bool IsItemFocused() {
  LOCK;
  st.Record("IsItemFocused", "IsItemFocused()");
  // A queued key makes any item count as focused, so that code which checks the focus first goes
  // on to ask IsKeyPressed.
  return st.last_focused || !st.keys.empty();
}
ImVec2 GetMousePos() {
  LOCK;
  st.Record("GetMousePos", "GetMousePos()");
  return st.mouse;
}
bool IsKeyPressed(ImGuiKey key, bool repeat) {
  LOCK;
  auto it = std::find(st.keys.begin(), st.keys.end(), key);
  bool pressed = it != st.keys.end();
  // One press answers one query: the first caller to ask for this key gets it, and the next sees
  // it only if it was queued again.
  if (pressed) st.keys.erase(it);
  st.Record("IsKeyPressed", "IsKeyPressed(" + std::to_string(key) + ", " + (repeat ? "true" : "false") + ")" +
                                (pressed ? " -> pressed" : ""));
  return pressed;
}

ImDrawList* GetWindowDrawList() {
  LOCK;
  st.Record("GetWindowDrawList", "GetWindowDrawList()");
  return reinterpret_cast<ImDrawList*>(&st.draw_list_token);
}
void AddRectFilled(ImDrawList*, const ImVec2& a, const ImVec2& b, ImU32 col, float rounding,
                   ImDrawFlags flags) {
  LOCK;
  // Every filled rectangle at the button's own ID depth counts as a segment.
  if (st.counting && st.ids.size() == st.count_depth) ++st.count;
  st.Record("AddRectFilled", "AddRectFilled(" + Vec(a) + ", " + Vec(b) + ", " +
                                 std::to_string(col & 0xFFFFFF) + ", " + Num(rounding) + ", " +
                                 Hex(static_cast<uint32_t>(flags)) + ")");
}
void AddText(ImDrawList*, ImFont*, float size, const ImVec2& pos, ImU32 col, const char* b, const char* e,
             float wrap, const ImVec4* clip) {
  std::string t = b == nullptr ? "" : (e != nullptr ? std::string(b, e) : std::string(b));
  LOCK;
  st.Record("AddText", "AddText(" + Num(size) + ", " + Vec(pos) + ", " + std::to_string(col & 0xFFFFFF) +
                           ", " + Quote(t) + ", " + Num(wrap) + (clip ? ", clipped" : "") + ")");
}
void AddLine(ImDrawList*, const ImVec2& a, const ImVec2& b, ImU32 col, float t) {
  LOCK;
  st.Record("AddLine", "AddLine(" + Vec(a) + ", " + Vec(b) + ", " + std::to_string(col & 0xFFFFFF) + ", " +
                           Num(t) + ")");
}
void AddRect(ImDrawList*, const ImVec2& a, const ImVec2& b, ImU32 col, float rounding, ImDrawFlags flags,
             float t) {
  LOCK;
  st.Record("AddRect", "AddRect(" + Vec(a) + ", " + Vec(b) + ", " + std::to_string(col & 0xFFFFFF) + ", " +
                           Num(rounding) + ", " + std::to_string(flags) + ", " + Num(t) + ")");
}

// Filled by position, so the order must follow the members of imgui_function_table. Swapping two
// entries with the same signature, such as GetItemRectMin and GetItemRectMax, would compile and
// answer the wrong calls.
const imgui_function_table kTable = {
    ColorConvertRGBtoHSV,
    ColorConvertHSVtoRGB,
    GetStyleColorVec4,
    PushStyleColor,
    PopStyleColor,
    GetStyle,
    PushStyleVar,
    PopStyleVar,
    GetColorU32,
    Indent,
    Unindent,
    TreeNodeEx,
    TreePop,
    SameLine,
    BeginDisabled,
    EndDisabled,
    PushID,
    PopID,
    BeginGroup,
    EndGroup,
    AlignTextToFramePadding,
    SliderFloat,
    SliderInt,
    Button,
    InvisibleButton,
    InputTextWithHint,
    Text,
    TextUnformatted,
    TextWrapped,
    LabelText,
    BulletText,
    SetItemTooltip,
    GetFontSize,
    GetFont,
    PushFont,
    PopFont,
    GetTextLineHeight,
    GetFrameHeight,
    CalcItemWidth,
    CalcTextSize,
    GetCursorPos,
    SetCursorPos,
    GetItemRectMin,
    GetItemRectMax,
    IsItemHovered,
    IsItemActive,
    IsItemFocused,
    GetMousePos,
    IsKeyPressed,
    GetWindowDrawList,
    AddRectFilled,
    AddText,
    AddLine,
    AddRect,
};

}  // namespace

// state_ borrows the State that the table functions reach through St(), so scripts set here are
// the ones the widgets read.
ImGuiRecorder::ImGuiRecorder() : state_(&St()) {}

ImGuiRecorder& ImGuiRecorder::Get() {
  static ImGuiRecorder* r = new ImGuiRecorder();
  return *r;
}

const imgui_function_table* ImGuiRecorder::table() const {
  return &kTable;
}

// Clears the record, the stacks and the whole script, including tree states and learned segment
// counts. The cursor and mouse are left to BeginFrame.
void ImGuiRecorder::Reset() {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  st.calls.clear();
  st.errors.clear();
  st.frames = 0;
  st.in_frame = false;
  st.ids.clear();
  st.disabled.clear();
  st.colors = st.vars = st.fonts = st.groups = st.trees = st.indent = 0;
  st.sliders.clear();
  st.texts.clear();
  st.clicks.clear();
  st.segments.clear();
  st.hovers.clear();
  st.keys.clear();
  st.tree_open.clear();
  st.values.clear();
  st.segment_counts.clear();
  st.counting = false;
}

// Drops unused answers only. Tree states stay because they are settings rather than queued
// answers, and segment counts stay so that a later SetValue can be answered on the next draw.
void ImGuiRecorder::ClearScript() {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  st.sliders.clear();
  st.texts.clear();
  st.clicks.clear();
  st.segments.clear();
  st.hovers.clear();
  st.keys.clear();
  st.values.clear();
}

void ImGuiRecorder::BeginFrame() {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  // Calls() therefore covers the current or last frame only, while errors add up until Reset.
  st.calls.clear();
  st.in_frame = true;
  st.cursor = st.line_start = {8, 8};
  st.item_min = st.item_max = {0, 0};
  st.mouse = {-1000, -1000};
  st.counting = false;
}

void ImGuiRecorder::EndFrame() {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  // Zeroes the depth after reporting, so that a missing pop is charged to its own frame and the
  // next one starts balanced. Two colours left over in the first frame give "frame 0: style
  // colours left 2 pushed".
  auto check = [&](int& depth, const char* what) {
    if (depth != 0) st.Error(std::string(what) + " left " + std::to_string(depth) + " pushed");
    depth = 0;
  };
  check(st.colors, "style colours");
  check(st.vars, "style variables");
  check(st.fonts, "fonts");
  check(st.groups, "groups");
  check(st.trees, "tree nodes");
  if (!st.ids.empty()) st.Error("IDs left " + std::to_string(st.ids.size()) + " pushed");
  if (!st.disabled.empty()) st.Error("disabled blocks left " + std::to_string(st.disabled.size()) + " open");
  if (st.indent != 0) st.Error("indent left at " + std::to_string(st.indent));
  st.ids.clear();
  st.disabled.clear();
  st.indent = 0;
  st.in_frame = false;
  // Comes after the checks, so that their errors carry the number of the frame they belong to.
  ++st.frames;
}

void ImGuiRecorder::SetSlider(const std::string& name, double value) {
  std::lock_guard lock(state_->mutex);
  state_->sliders[name].push_back(value);
}
void ImGuiRecorder::SetText(const std::string& name, const std::string& text) {
  std::lock_guard lock(state_->mutex);
  state_->texts[name].push_back(text);
}
// The widget that takes the value gives it its meaning: a number for a slider, a segment index
// from 0 for a segmented row, the new text for an input. It is used only if the widget's own queue
// gave no answer.
void ImGuiRecorder::SetValue(const std::string& name, const std::string& value) {
  std::lock_guard lock(state_->mutex);
  state_->values[name].push_back(value);
}
void ImGuiRecorder::Click(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  ++state_->clicks[name];
}
// `segment` counts from 0, and `segments` must be the number the row really draws, since the mouse
// position is worked out from it.
void ImGuiRecorder::ClickSegment(const std::string& name, int segment, int segments) {
  std::lock_guard lock(state_->mutex);
  state_->segments[name].push_back({segment, segments});
}
void ImGuiRecorder::Hover(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  ++state_->hovers[name];
}
void ImGuiRecorder::PressKey(ImGuiKey key) {
  std::lock_guard lock(state_->mutex);
  state_->keys.push_back(key);
}
void ImGuiRecorder::SetTreeOpen(const std::string& label, bool open) {
  std::lock_guard lock(state_->mutex);
  state_->tree_open[label] = open;
}
// True after drawing means that an answer found no taker: its name was not drawn, its widget was
// disabled or its value was refused. Tree states are not counted, as they are never used up.
bool ImGuiRecorder::HasPendingScript() const {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  return !st.sliders.empty() || !st.texts.empty() || !st.clicks.empty() || !st.segments.empty() ||
         !st.hovers.empty() || !st.keys.empty() || !st.values.empty();
}
// Returns a copy made under the lock, so the caller can keep it while later frames clear the list.
std::vector<ImGuiRecorder::Call> ImGuiRecorder::Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
std::vector<std::string> ImGuiRecorder::Errors() const {
  std::lock_guard lock(state_->mutex);
  return state_->errors;
}
int ImGuiRecorder::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

}  // namespace talvex::sim
