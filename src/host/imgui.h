// ImGui types, values and the host's ImGui function table (version 19250) as the module uses
// them; global ImGui-style names, with the table as ::imgui_function_table.
#pragma once

#include <cstddef>
#include <cstdint>

// Keep this free of constructors: table entries such as CalcTextSize return it by value, and on
// 64-bit Windows a user-defined constructor changes how such a value is returned.
struct ImVec2 {
  float x;
  float y;
};

// Holds a colour as red, green, blue, alpha, or a clip rectangle as min x, min y, max x, max y.
struct ImVec4 {
  float x;
  float y;
  float z;
  float w;
};

using ImU32 = uint32_t;
using ImGuiID = uint32_t;
using ImGuiCol = int;
using ImGuiStyleVar = int;
using ImGuiKey = int;
using ImGuiTreeNodeFlags = int;
using ImGuiSliderFlags = int;
using ImGuiInputTextFlags = int;
using ImGuiButtonFlags = int;
using ImGuiHoveredFlags = int;
using ImDrawFlags = int;

// Owned by the host; the module only passes pointers around.
struct ImFont;
// Incomplete here, so its methods are reached through the ImDrawList_* table entries.
struct ImDrawList;

// The style fields the module reads. The host owns the instance.
struct ImGuiStyle {
  // The size before global scaling, which is what PushFont expects; passing it GetFontSize() would
  // apply the scale twice.
  float FontSizeBase;
  // The y part counts twice in a frame's height: font size 13 and padding 3 give 19.
  ImVec2 FramePadding;
  float FrameRounding;
  float FrameBorderSize;
  ImVec2 ItemSpacing;
  ImVec2 ItemInnerSpacing;
};

struct ImGuiInputTextCallbackData {
  // The single event behind this call, while Flags holds the whole set given to the widget. Test
  // this one before treating the call as a resize.
  ImGuiInputTextFlags EventFlag;
  ImGuiInputTextFlags Flags;
  void* UserData;
  char* Buf;  // a resize callback may point this at a new buffer
  // Leaves out the terminator, so text of length 3 needs a buffer of at least 4 bytes.
  int BufTextLen;
  int BufSize;
  bool BufDirty;
};
using ImGuiInputTextCallback = int (*)(ImGuiInputTextCallbackData* data);

// Indices into the host's colour array, so they are tied to the table version; the gaps are real
// colours, not free numbers.
enum ImGuiCol_ : int {
  ImGuiCol_Text = 0,
  ImGuiCol_TextDisabled = 1,
  ImGuiCol_Border = 5,
  ImGuiCol_FrameBg = 7,
  ImGuiCol_FrameBgHovered = 8,
  ImGuiCol_FrameBgActive = 9,
  ImGuiCol_SliderGrab = 19,
  ImGuiCol_SliderGrabActive = 20,
  ImGuiCol_Button = 21,
  ImGuiCol_ButtonHovered = 22,
  ImGuiCol_ButtonActive = 23,
  ImGuiCol_Header = 24,
  ImGuiCol_HeaderHovered = 25,
  ImGuiCol_HeaderActive = 26,
  ImGuiCol_TextSelectedBg = 53,
  ImGuiCol_NavCursor = 58,
};

// The table's PushStyleVar takes one float, so style variables of type ImVec2 cannot be pushed
// through it.
enum ImGuiStyleVar_ : int {
  ImGuiStyleVar_FrameRounding = 12,
};

enum ImGuiTreeNodeFlags_ : int {
  ImGuiTreeNodeFlags_DefaultOpen = 0x20,
  ImGuiTreeNodeFlags_SpanFullWidth = 0x1000,
};

// NoInput turns off typing a value into the slider, which could otherwise leave the v_min to v_max
// range.
enum ImGuiSliderFlags_ : int {
  ImGuiSliderFlags_Logarithmic = 0x20,
  ImGuiSliderFlags_NoInput = 0x80,
};

enum ImGuiInputTextFlags_ : int {
  ImGuiInputTextFlags_CallbackResize = 0x400000,
};

// Without this flag, keyboard and gamepad navigation passes over an InvisibleButton.
enum ImGuiButtonFlags_ : int {
  ImGuiButtonFlags_EnableNav = 0x8,
};

// Left and right combine by bits: 0x50 | 0xA0 = 0xF0. Square corners need the explicit None, since
// 0 means the default, which rounds all corners.
enum ImDrawFlags_ : int {
  ImDrawFlags_RoundCornersLeft = 0x50,
  ImDrawFlags_RoundCornersRight = 0xA0,
  ImDrawFlags_RoundCornersAll = 0xF0,
  ImDrawFlags_RoundCornersNone = 0x100,
};

enum ImGuiKey_ : int {
  ImGuiKey_LeftArrow = 513,
  ImGuiKey_RightArrow = 514,
  ImGuiKey_GamepadDpadLeft = 638,
  ImGuiKey_GamepadDpadRight = 639,
};

// The functions the module calls, one pointer each. Draw-list methods take the list first.
// The entry order is this project's own.
struct imgui_function_table {
  // Colour and style.
  void (*ColorConvertRGBtoHSV)(float r, float g, float b, float& out_h, float& out_s, float& out_v);
  void (*ColorConvertHSVtoRGB)(float h, float s, float v, float& out_r, float& out_g, float& out_b);
  // The reference points into the live style, so copy the colour before pushing another one for
  // the same index.
  const ImVec4& (*GetStyleColorVec4)(ImGuiCol idx);
  void (*PushStyleColor)(ImGuiCol idx, const ImVec4& col);
  void (*PopStyleColor)(int count);
  ImGuiStyle& (*GetStyle)();
  void (*PushStyleVar)(ImGuiStyleVar idx, float val);
  void (*PopStyleVar)(int count);
  ImU32 (*GetColorU32)(ImGuiCol idx, float alpha_mul);

  // Layout and tree.
  void (*Indent)(float indent_w);
  void (*Unindent)(float indent_w);
  // Call TreePop once when this returns true, and not at all when it returns false.
  bool (*TreeNodeEx)(const char* label, ImGuiTreeNodeFlags flags);
  void (*TreePop)();
  void (*SameLine)(float offset_from_start_x, float spacing);
  void (*BeginDisabled)(bool disabled);
  // Needed after BeginDisabled(false) too.
  void (*EndDisabled)();
  void (*PushID)(const char* str_id);
  void (*PopID)();
  void (*BeginGroup)();
  // The group then counts as the last item, so IsItemHovered and GetItemRectMin refer to the whole
  // group.
  void (*EndGroup)();
  void (*AlignTextToFramePadding)();

  // Widgets.
  bool (*SliderFloat)(const char* label, float* v, float v_min, float v_max, const char* format,
                      ImGuiSliderFlags flags);
  bool (*SliderInt)(const char* label, int* v, int v_min, int v_max, const char* format,
                    ImGuiSliderFlags flags);
  bool (*Button)(const char* label, const ImVec2& size);
  bool (*InvisibleButton)(const char* str_id, const ImVec2& size, ImGuiButtonFlags flags);
  bool (*InputTextWithHint)(const char* label, const char* hint, char* buf, size_t buf_size,
                            ImGuiInputTextFlags flags, ImGuiInputTextCallback callback, void* user_data);

  // Text.
  void (*Text)(const char* fmt, ...);
  // Does no formatting, so text with a % is shown as it stands.
  void (*TextUnformatted)(const char* text, const char* text_end);
  void (*TextWrapped)(const char* fmt, ...);
  void (*LabelText)(const char* label, const char* fmt, ...);
  void (*BulletText)(const char* fmt, ...);
  void (*SetItemTooltip)(const char* fmt, ...);

  // Fonts and measurement.
  float (*GetFontSize)();
  ImFont* (*GetFont)();
  void (*PushFont)(ImFont* font, float font_size_base);  // null font: keep the current one
  void (*PopFont)();
  float (*GetTextLineHeight)();
  float (*GetFrameHeight)();
  float (*CalcItemWidth)();
  // A negative wrap_width means no wrapping. With hiding on, "Gain##left" is measured as "Gain".
  ImVec2 (*CalcTextSize)(const char* text, const char* text_end, bool hide_text_after_double_hash,
                         float wrap_width);

  // Cursor, items and input.
  ImVec2 (*GetCursorPos)();
  // Window-local, unlike item rectangles, the mouse position and draw-list points, which are in
  // screen coordinates.
  void (*SetCursorPos)(const ImVec2& local_pos);
  ImVec2 (*GetItemRectMin)();
  ImVec2 (*GetItemRectMax)();
  bool (*IsItemHovered)(ImGuiHoveredFlags flags);
  bool (*IsItemActive)();
  bool (*IsItemFocused)();
  ImVec2 (*GetMousePos)();
  bool (*IsKeyPressed)(ImGuiKey key, bool repeat);

  // Draw list.
  ImDrawList* (*GetWindowDrawList)();
  void (*ImDrawList_AddRectFilled)(ImDrawList* list, const ImVec2& p_min, const ImVec2& p_max, ImU32 col,
                                   float rounding, ImDrawFlags flags);
  // Here a wrap_width of 0 turns wrapping off.
  void (*ImDrawList_AddText)(ImDrawList* list, ImFont* font, float font_size, const ImVec2& pos, ImU32 col,
                             const char* text_begin, const char* text_end, float wrap_width,
                             const ImVec4* cpu_fine_clip_rect);
  void (*ImDrawList_AddLine)(ImDrawList* list, const ImVec2& p1, const ImVec2& p2, ImU32 col,
                             float thickness);
  void (*ImDrawList_AddRect)(ImDrawList* list, const ImVec2& p_min, const ImVec2& p_max, ImU32 col,
                             float rounding, ImDrawFlags flags, float thickness);
};
