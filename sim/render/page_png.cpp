// The module's ImGui table and the host's ImGui types share their names with the real ImGui,
// so the module's declarations are taken into a namespace of their own here.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <imgui.h>
#include <stb/stb_image_write.h>

namespace ours {
#include "host/imgui.h"
}

#include "sim/render/page_png.h"

namespace talvex::sim {

namespace {

::ImVec2 In(const ours::ImVec2& v) {
  return {v.x, v.y};
}
// In and Out copy field by field because the two ImGui declarations give distinct C++ types, even
// where the names match.
ours::ImVec2 Out(const ::ImVec2& v) {
  return {v.x, v.y};
}
::ImVec4 In(const ours::ImVec4& v) {
  return {v.x, v.y, v.z, v.w};
}

// Colour indices of the table's numbering that this ImGui numbers differently.
ImGuiCol Col(int idx) {
  // Two indices are translated by hand and the rest pass through. Anything outside this ImGui's
  // range becomes the text colour, so a bad index can't read past the style's colour array.
  switch (idx) {
    case 53:
      return ImGuiCol_TextSelectedBg;
    case 58:
      return ImGuiCol_NavHighlight;
    default:
      return (idx >= 0 && idx < ImGuiCol_COUNT) ? idx : ImGuiCol_Text;
  }
}

int InputFlags(int flags) {
  // The resize bit is cleared before it is set again at this ImGui's position, so the table's bit
  // can't be taken for another flag here. All other bits pass unchanged.
  int out = flags & ~ours::ImGuiInputTextFlags_CallbackResize;
  if ((flags & ours::ImGuiInputTextFlags_CallbackResize) != 0) out |= ImGuiInputTextFlags_CallbackResize;
  return out;
}

// Font sizes pushed through the table: this ImGui scales the window's font instead.
std::vector<float> font_scales;
// The table returns the style and colours by reference, so the converted values need storage that
// outlives the call. Each later call overwrites the same object, so a caller that needs an older
// value must copy it.
ours::ImGuiStyle style_copy;
ours::ImVec4 colour_copy;

// Carries the module's callback and its user data through ImGui's single user-data pointer.
struct InputAdapter {
  ours::ImGuiInputTextCallback callback;
  void* user_data;
};
// Rebuilds ImGui's callback data as the module's type, calls the module's callback, and passes its
// return value on.
int AdaptInputCallback(::ImGuiInputTextCallbackData* d) {
  auto* a = static_cast<InputAdapter*>(d->UserData);
  ours::ImGuiInputTextCallbackData o{};
  // The event value needs the same translation as the input flags: only the resize event is
  // renumbered.
  o.EventFlag = (d->EventFlag & ImGuiInputTextFlags_CallbackResize) != 0
                    ? ours::ImGuiInputTextFlags_CallbackResize
                    : d->EventFlag;
  o.Flags = d->Flags;
  o.UserData = a->user_data;
  o.Buf = d->Buf;
  o.BufTextLen = d->BufTextLen;
  o.BufSize = d->BufSize;
  o.BufDirty = d->BufDirty;
  int r = a->callback(&o);
  // A resize callback may move the text to a new allocation. ImGui continues with the pointer it
  // finds here, so without this copy it would keep using the old buffer.
  d->Buf = o.Buf;
  return r;
}

// A variadic function can't forward its own arguments to another, so these wrappers pass a va_list
// to ImGui's V variants.
void RealText(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  ImGui::TextV(fmt, a);
  va_end(a);
}
void RealTextWrapped(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  ImGui::TextWrappedV(fmt, a);
  va_end(a);
}
void RealLabelText(const char* label, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  ImGui::LabelTextV(label, fmt, a);
  va_end(a);
}
void RealBulletText(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  ImGui::BulletTextV(fmt, a);
  va_end(a);
}
// This ImGui shows a tooltip only for the hovered item, which a still picture never has.
void RealSetItemTooltip(const char* fmt, ...) {
  if (!ImGui::IsItemHovered()) return;
  va_list a;
  va_start(a, fmt);
  ImGui::SetTooltipV(fmt, a);
  va_end(a);
}

// The initialisers are positional and must follow the member order of imgui_function_table.
// Swapping two entries with the same signature, such as TreePop and EndDisabled, would still
// compile and call the wrong function.
const ours::imgui_function_table kRealTable = {
    [](float r, float g, float b, float& h, float& s, float& v) {
      ImGui::ColorConvertRGBtoHSV(r, g, b, h, s, v);
    },
    [](float h, float s, float v, float& r, float& g, float& b) {
      ImGui::ColorConvertHSVtoRGB(h, s, v, r, g, b);
    },
    [](int idx) -> const ours::ImVec4& {
      const ::ImVec4& c = ImGui::GetStyleColorVec4(Col(idx));
      colour_copy = {c.x, c.y, c.z, c.w};
      return colour_copy;
    },
    [](int idx, const ours::ImVec4& c) { ImGui::PushStyleColor(Col(idx), In(c)); },
    [](int n) { ImGui::PopStyleColor(n); },
    []() -> ours::ImGuiStyle& {
      const ImGuiStyle& s = ImGui::GetStyle();
      // A snapshot of the current style, refreshed on each call. Writing to it does not change
      // ImGui's own style.
      style_copy.FontSizeBase = ImGui::GetFontSize();
      style_copy.FramePadding = Out(s.FramePadding);
      style_copy.FrameRounding = s.FrameRounding;
      style_copy.FrameBorderSize = s.FrameBorderSize;
      style_copy.ItemSpacing = Out(s.ItemSpacing);
      style_copy.ItemInnerSpacing = Out(s.ItemInnerSpacing);
      return style_copy;
    },
    [](int idx, float v) { ImGui::PushStyleVar(idx, v); },
    [](int n) { ImGui::PopStyleVar(n); },
    [](int idx, float a) { return ImGui::GetColorU32(Col(idx), a); },
    [](float w) { ImGui::Indent(w); },
    [](float w) { ImGui::Unindent(w); },
    [](const char* label, int flags) { return ImGui::TreeNodeEx(label, flags); },
    []() { ImGui::TreePop(); },
    [](float o, float s) { ImGui::SameLine(o, s); },
    [](bool d) { ImGui::BeginDisabled(d); },
    []() { ImGui::EndDisabled(); },
    [](const char* id) { ImGui::PushID(id); },
    []() { ImGui::PopID(); },
    []() { ImGui::BeginGroup(); },
    []() { ImGui::EndGroup(); },
    []() { ImGui::AlignTextToFramePadding(); },
    [](const char* l, float* v, float lo, float hi, const char* f, int fl) {
      return ImGui::SliderFloat(l, v, lo, hi, f, fl);
    },
    [](const char* l, int* v, int lo, int hi, const char* f, int fl) {
      return ImGui::SliderInt(l, v, lo, hi, f, fl);
    },
    [](const char* l, const ours::ImVec2& s) { return ImGui::Button(l, In(s)); },
    [](const char* id, const ours::ImVec2& s, int) { return ImGui::InvisibleButton(id, In(s)); },
    [](const char* l, const char* hint, char* buf, size_t size, int flags, ours::ImGuiInputTextCallback cb,
       void* ud) {
      // The adapter can live on the stack because ImGui runs the callback inside the
      // InputTextWithHint call. Without a callback, both pointers are passed as null.
      InputAdapter a{cb, ud};
      return ImGui::InputTextWithHint(l, hint, buf, size, InputFlags(flags),
                                      cb != nullptr ? AdaptInputCallback : nullptr,
                                      cb != nullptr ? &a : nullptr);
    },
    RealText,
    [](const char* b, const char* e) { ImGui::TextUnformatted(b, e); },
    RealTextWrapped,
    RealLabelText,
    RealBulletText,
    RealSetItemTooltip,
    []() { return ImGui::GetFontSize(); },
    []() { return reinterpret_cast<ours::ImFont*>(ImGui::GetFont()); },
    [](ours::ImFont* font, float size) {
      // With no font given, the current one is pushed again, so the matching pop always has an
      // entry to remove.
      ImGui::PushFont(font != nullptr ? reinterpret_cast<ImFont*>(font) : ImGui::GetFont());
      float base = ImGui::GetFont()->FontSize;
      // The requested size becomes a ratio to the font's own size: 26 on a 13-pixel font gives 2.
      // A size of zero or less gives 1, the font's natural size.
      float scale = size > 0 && base > 0 ? size / base : 1.0f;
      font_scales.push_back(scale);
      ImGui::SetWindowFontScale(scale);
    },
    []() {
      ImGui::PopFont();
      if (!font_scales.empty()) font_scales.pop_back();
      // Restores the scale of the enclosing push, or 1 when none is left. The window scale is a
      // single value, so ImGui's font stack alone would not bring it back.
      ImGui::SetWindowFontScale(font_scales.empty() ? 1.0f : font_scales.back());
    },
    []() { return ImGui::GetTextLineHeight(); },
    []() { return ImGui::GetFrameHeight(); },
    []() { return ImGui::CalcItemWidth(); },
    [](const char* t, const char* e, bool hide, float wrap) {
      return Out(ImGui::CalcTextSize(t, e, hide, wrap));
    },
    []() { return Out(ImGui::GetCursorPos()); },
    [](const ours::ImVec2& p) { ImGui::SetCursorPos(In(p)); },
    []() { return Out(ImGui::GetItemRectMin()); },
    []() { return Out(ImGui::GetItemRectMax()); },
    [](int flags) { return ImGui::IsItemHovered(flags); },
    []() { return ImGui::IsItemActive(); },
    []() { return ImGui::IsItemFocused(); },
    []() { return Out(ImGui::GetMousePos()); },
    [](int key, bool repeat) {
      // Just the two arrow keys are translated. Any other key becomes -1 and reports not pressed,
      // and the short circuit keeps -1 away from GetKeyIndex.
      int k = key == ours::ImGuiKey_LeftArrow    ? ImGuiKey_LeftArrow
              : key == ours::ImGuiKey_RightArrow ? ImGuiKey_RightArrow
                                                 : -1;
      return k >= 0 && ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), repeat);
    },
    []() { return reinterpret_cast<ours::ImDrawList*>(ImGui::GetWindowDrawList()); },
    [](ours::ImDrawList* l, const ours::ImVec2& a, const ours::ImVec2& b, ImU32 c, float r, int f) {
      // The module's draw-list type is just a handle: the pointer came from GetWindowDrawList
      // through the opposite cast, so casting back restores the real object.
      reinterpret_cast<ImDrawList*>(l)->AddRectFilled(In(a), In(b), c, r, f);
    },
    [](ours::ImDrawList* l, ours::ImFont* font, float size, const ours::ImVec2& p, ImU32 c, const char* b,
       const char* e, float wrap, const ours::ImVec4* clip) {
      ::ImVec4 clip_rect = clip != nullptr ? In(*clip) : ::ImVec4{};
      reinterpret_cast<ImDrawList*>(l)->AddText(reinterpret_cast<ImFont*>(font), size, In(p), c, b, e, wrap,
                                                clip != nullptr ? &clip_rect : nullptr);
    },
    [](ours::ImDrawList* l, const ours::ImVec2& a, const ours::ImVec2& b, ImU32 c, float t) {
      reinterpret_cast<ImDrawList*>(l)->AddLine(In(a), In(b), c, t);
    },
    [](ours::ImDrawList* l, const ours::ImVec2& a, const ours::ImVec2& b, ImU32 c, float r, int f, float t) {
      reinterpret_cast<ImDrawList*>(l)->AddRect(In(a), In(b), c, r, f, t);
    },
};

// A software render target of four floats per pixel, in rows from the top. The atlas pointer is
// borrowed from ImGui's font atlas and must outlive the canvas.
struct Canvas {
  int width, height;
  std::vector<float> rgba;  // linear blend in display values, 0..1
  const unsigned char* atlas;
  int atlas_w, atlas_h;

  // Source-over blending with straight alpha: red 1 at alpha 0.5 over 0.1 gives 0.55. Coordinates
  // are not checked here; Triangle limits them to the canvas.
  void Blend(int x, int y, float r, float g, float b, float a) {
    float* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    p[0] = r * a + p[0] * (1 - a);
    p[1] = g * a + p[1] * (1 - a);
    p[2] = b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }

  // One textured, vertex-coloured triangle, sampled at pixel centres inside the clip rect.
  void Triangle(const ImDrawVert& v0, const ImDrawVert& v1, const ImDrawVert& v2, const ::ImVec4& clip) {
    // Twice the signed area, whose sign depends on the winding. Near-zero triangles are dropped
    // because the weights below divide by it.
    float area =
        (v1.pos.x - v0.pos.x) * (v2.pos.y - v0.pos.y) - (v2.pos.x - v0.pos.x) * (v1.pos.y - v0.pos.y);
    if (std::fabs(area) < 1e-12f) return;
    // The loop covers the triangle's bounding box cut to the clip rect and canvas, with exclusive
    // upper bounds: an extent of 2.3 to 5.2 visits columns 2 to 5.
    int x0 =
        std::max(0, static_cast<int>(std::floor(std::max(clip.x, std::min({v0.pos.x, v1.pos.x, v2.pos.x})))));
    int y0 =
        std::max(0, static_cast<int>(std::floor(std::max(clip.y, std::min({v0.pos.y, v1.pos.y, v2.pos.y})))));
    int x1 = std::min(
        width, static_cast<int>(std::ceil(std::min(clip.z, std::max({v0.pos.x, v1.pos.x, v2.pos.x})))));
    int y1 = std::min(
        height, static_cast<int>(std::ceil(std::min(clip.w, std::max({v0.pos.y, v1.pos.y, v2.pos.y})))));
    auto col = [](ImU32 c, int shift) { return static_cast<float>((c >> shift) & 0xFF) / 255.0f; };
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        float px = x + 0.5f, py = y + 0.5f;
        // Each weight is the share of the area opposite its vertex. Dividing by the signed area
        // makes inside weights positive for either winding. For (0,0), (4,0), (0,4) and centre
        // (0.5,0.5), the area is 16 and the weights are 0.75, 0.125 and 0.125.
        float w0 = ((v1.pos.x - px) * (v2.pos.y - py) - (v2.pos.x - px) * (v1.pos.y - py)) / area;
        float w1 = ((v2.pos.x - px) * (v0.pos.y - py) - (v0.pos.x - px) * (v2.pos.y - py)) / area;
        float w2 = 1 - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        float u = w0 * v0.uv.x + w1 * v1.uv.x + w2 * v2.uv.x;
        float v = w0 * v0.uv.y + w1 * v1.uv.y + w2 * v2.uv.y;
        // Takes the nearest texel without filtering. The clamp matters at the edge: u = 1 on a
        // 512-wide atlas gives 512, which becomes 511.
        int tx = std::clamp(static_cast<int>(u * atlas_w), 0, atlas_w - 1);
        int ty = std::clamp(static_cast<int>(v * atlas_h), 0, atlas_h - 1);
        const unsigned char* t = &atlas[(static_cast<size_t>(ty) * atlas_w + tx) * 4];
        float r = 0, g = 0, b = 0, a = 0;
        for (auto [vert, w] : {std::pair{&v0, w0}, {&v1, w1}, {&v2, w2}}) {
          r += w * col(vert->col, IM_COL32_R_SHIFT);
          g += w * col(vert->col, IM_COL32_G_SHIFT);
          b += w * col(vert->col, IM_COL32_B_SHIFT);
          a += w * col(vert->col, IM_COL32_A_SHIFT);
        }
        // The atlas is white with glyph coverage in alpha, and solid shapes point at an opaque
        // white texel, so text and fills share this multiplication.
        Blend(x, y, r * t[0] / 255.0f, g * t[1] / 255.0f, b * t[2] / 255.0f, a * t[3] / 255.0f);
      }
    }
  }
};

}  // namespace

// The pointer refers to static storage and stays valid for the whole run. Its functions act on the
// current ImGui context, so one must exist before they are called.
const void* RealImGuiTable() {
  return &kRealTable;
}

bool RenderOverlaysToPng(const std::string& path, const std::string& title, int width, int height,
                         std::string* error) {
  // The context is created on first use and kept, so later pictures reuse its fonts and window
  // state.
  if (ImGui::GetCurrentContext() == nullptr) ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Stops ImGui from loading or saving window settings, which would let an earlier run affect the
  // picture.
  io.IniFilename = nullptr;
  io.DisplaySize = {static_cast<float>(width), static_cast<float>(height)};
  // No real time passes between frames, so a fixed positive step is supplied.
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* atlas = nullptr;
  int aw = 0, ah = 0;
  // This also builds the atlas, which must happen before NewFrame. ImGui owns the returned pixels.
  io.Fonts->GetTexDataAsRGBA32(&atlas, &aw, &ah);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));

  // Two frames, so that the window's layout has settled in the one that is drawn.
  for (int frame = 0; frame < 2; ++frame) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin(title.c_str(), nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
    // Runs between Begin and End so that the overlays' widgets land in this window. Each callback
    // runs twice per picture, once per frame.
    DrawRegisteredOverlays();
    ImGui::End();
    ImGui::Render();
  }

  Canvas canvas{width, height, std::vector<float>(static_cast<size_t>(width) * height * 4, 0.0f),
                atlas, aw,     ah};
  // Starts from opaque dark grey. Blending over alpha 1 keeps it at 1, so the finished image is
  // opaque.
  for (size_t i = 0; i < canvas.rgba.size(); i += 4) {
    canvas.rgba[i] = canvas.rgba[i + 1] = canvas.rgba[i + 2] = 0.1f;
    canvas.rgba[i + 3] = 1;
  }
  // The draw data belongs to ImGui and stays valid until the next NewFrame; here it holds the
  // second frame.
  ImDrawData* data = ImGui::GetDrawData();
  // Lists and commands are drawn in order, since later ones blend over earlier ones.
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
        // Indices are relative to the command's vertex offset, so both offsets are needed to find
        // a vertex. Display units equal pixels here, so positions and clip rects need no scaling.
        const ImDrawIdx* idx = &list->IdxBuffer[cmd.IdxOffset + e];
        canvas.Triangle(list->VtxBuffer[cmd.VtxOffset + idx[0]], list->VtxBuffer[cmd.VtxOffset + idx[1]],
                        list->VtxBuffer[cmd.VtxOffset + idx[2]], cmd.ClipRect);
      }
    }
  }
  std::vector<unsigned char> pixels(canvas.rgba.size());
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<unsigned char>(std::lround(std::clamp(canvas.rgba[i], 0.0f, 1.0f) * 255.0f));
  // The last argument is the row stride in bytes. A zero result means the write failed, the one
  // case that returns false; the error text is optional and left untouched on success.
  if (stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4) == 0) {
    if (error != nullptr) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace talvex::sim
