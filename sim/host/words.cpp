/*
 * Translates between the words of scripts and traces and the numeric values of graphics enums,
 * flag masks and window messages. Masks go through the tables below: ParseMask joins
 * comma-separated words into bits and MaskText splits bits back into words. Plain enums have no
 * table; their stream output is the name, and a reader finds a value by printing candidates until
 * one matches. Readers return an empty optional for text they do not accept, leaving the error
 * message to the caller. Numbers serve as a fallback in several readers, so that values without a
 * name can still be written.
 */
#include "sim/host/words.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "frame/log_text.h"
#include "sim/host/trace_text.h"

namespace talvex::sim::words {

using namespace reshade::api;

namespace {

// One table row: the bits a word stands for. A value may have several bits, and then MaskText uses
// the word when the whole set is present.
struct Name {
  uint32_t value;
  const char* text;
};

// Groups before the single bits they hold, so that printing takes the group whole.
constexpr Name kUsage[] = {
    {0x80000804, "present"},        {0xAC3, "cpu_access"},
    {0xC0, "shader_resource"},      {0x30, "depth_stencil"},
    {0x1, "vertex_buffer"},         {0x2, "index_buffer"},
    {0x4, "render_target"},         {0x8, "unordered_access"},
    {0x10, "depth_stencil_write"},  {0x20, "depth_stencil_read"},
    {0x40, "shader_resource_pixel"}, {0x80, "shader_resource_non_pixel"},
    {0x100, "stream_output"},       {0x200, "indirect_argument"},
    {0x400, "copy_dest"},           {0x800, "copy_source"},
    {0x1000, "resolve_dest"},       {0x2000, "resolve_source"},
    {0x8000, "constant_buffer"},    {0x400000, "acceleration_structure"},
    {0x80000000, "general"},
};

// all_compute comes before all_ray_tracing because it holds the same bits plus compute: 0x3F20
// prints as one word, where the other order would print two.
constexpr Name kShaderStage[] = {
    {0x7FFFFFFF, "all"},     {0x3F20, "all_compute"}, {0x3F00, "all_ray_tracing"},
    {0xDF, "all_graphics"},  {0x1, "vertex"},         {0x2, "hull"},
    {0x4, "domain"},         {0x8, "geometry"},       {0x10, "pixel"},
    {0x20, "compute"},       {0x40, "amplification"}, {0x80, "mesh"},
    {0x100, "raygen"},       {0x200, "any_hit"},      {0x400, "closest_hit"},
    {0x800, "miss"},         {0x1000, "intersection"}, {0x2000, "callable"},
};

// The groups overlap, so the row order decides the text. 0xFFE prints all_shader_stages first,
// which clears the shared bits, and the remaining 0x706 is then listed stage by stage instead of
// as all_graphics. Reading the text back still gives 0xFFE.
constexpr Name kPipelineStage[] = {
    {0x7FFFFFFF, "all"},
    {0x8F8, "all_shader_stages"},
    {0x7FE, "all_graphics"},
    {0x200000, "all_ray_tracing"},
    {0x2, "input_assembler"},
    {0x4, "stream_output"},
    {0x8, "vertex_shader"},
    {0x10, "hull_shader"},
    {0x20, "domain_shader"},
    {0x40, "geometry_shader"},
    {0x80, "pixel_shader"},
    {0x100, "rasterizer"},
    {0x200, "depth_stencil"},
    {0x400, "output_merger"},
    {0x800, "compute_shader"},
    {0x80000, "amplification_shader"},
    {0x100000, "mesh_shader"},
};

template <size_t N>
std::optional<uint32_t> ParseMask(const std::string& text, const Name (&names)[N]) {
  // An empty text is refused, not read as an empty mask; a zero mask is written "0".
  if (text.empty()) return std::nullopt;
  uint32_t mask = 0;
  size_t start = 0;
  // The condition includes the end of the text, so a trailing comma yields one more, empty word,
  // which Number refuses. Words are compared as they stand, with no trimming of spaces.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool found = false;
    for (const Name& n : names)
      if (word == n.text) {
        mask |= n.value;
        found = true;
        break;
      }
    if (!found) {
      // Bits without a name may be given as a number among the words: "vertex,0x10" in the shader
      // stage table is 0x1 | 0x10 = 0x11.
      auto v = Number(word);
      if (!v || *v > UINT32_MAX) return std::nullopt;
      mask |= static_cast<uint32_t>(*v);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mask;
}

template <size_t N>
std::string MaskText(uint32_t mask, const Name (&names)[N], const char* none) {
  if (mask == 0) return none;
  std::string out;
  for (const Name& n : names)
    if ((mask & n.value) == n.value) {
      if (!out.empty()) out += ',';
      out += n.text;
      mask &= ~n.value;
    }
  // Bits that no row took are printed in hexadecimal, which ParseMask accepts, so nothing is lost:
  // usage 0x4004 gives "render_target,0x4000".
  if (mask != 0) {
    if (!out.empty()) out += ',';
    out += Hex(mask);
  }
  return out;
}

template <class E>
std::string Printed(E value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// The value among `first`..`last` whose printed name is `text`.
template <class E>
std::optional<E> ByPrintedName(const std::string& text, uint32_t first, uint32_t last) {
  // The first match wins. last must stay below UINT32_MAX, since v would otherwise wrap to 0 and
  // the loop would not end.
  for (uint32_t v = first; v <= last; ++v)
    if (Printed(static_cast<E>(v)) == text) return static_cast<E>(v);
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> Number(const std::string& text) {
  // strtoull would skip a leading space and accept a sign, turning "-1" into the largest value, so
  // these are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  // A bare "0x" is too short to count as hexadecimal; it is read as decimal, stops at the x and is
  // refused. Leading zeros do not mean octal: "010" is 10.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull reports overflow through errno and does not clear it on success, so an older error
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (errno != 0 || end == nullptr || *end != '\0' || end == text.c_str() + (hex ? 2 : 0)) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<float> Float(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  // The whole text must be consumed, so "1.5x" is refused. The range is not checked: "1e99" is
  // accepted as infinity, and strtof also reads "inf" and "nan".
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::string FloatText(float value) {
  std::ostringstream s;
  // The stream's default of six significant digits applies: 1234567 prints as 1.23457e+06, so
  // reading the text back may give a slightly different value.
  s << value;
  return s.str();
}

std::optional<format> Format(const std::string& text) {
  // Handled before the search because unnamed numbers print as "unknown" too, and the search could
  // return one of those.
  if (text == "unknown") return format::unknown;
  // Formats carry DXGI's numbers below 256; the few tagged ones are four-character codes.
  if (auto f = ByPrintedName<format>(text, 1, 255)) return f;
  for (uint32_t code : {0x3030384Cu, 0x30303853u, 0x3036314Cu, 0x3038414Cu, 0x3631414Cu, 0x38343244u,
                        0x38363144u, 0x42475330u, 0x42475331u, 0x42475332u, 0x424757B5u, 0x424757B9u,
                        0x424757BAu, 0x5A544E49u})
    if (Printed(static_cast<format>(code)) == text) return static_cast<format>(code);
  // Any 32-bit number is accepted, whether or not it has a name. This reads back what FormatText
  // writes for unnamed formats.
  if (auto n = Number(text); n && *n <= UINT32_MAX) return static_cast<format>(*n);
  return std::nullopt;
}

std::string FormatText(format value) {
  std::string s = Printed(value);
  // An unnamed format would print as "unknown" and be confused with the real one, so its decimal
  // number is given.
  return s == "unknown" && value != format::unknown ? std::to_string(static_cast<uint32_t>(value)) : s;
}

std::optional<device_api> DeviceApi(const std::string& text) {
  // Just these six values are tried, and there is no fallback to a number.
  for (device_api a : {device_api::d3d9, device_api::d3d10, device_api::d3d11, device_api::d3d12,
                       device_api::opengl, device_api::vulkan})
    if (Printed(a) == text) return a;
  return std::nullopt;
}

std::string DeviceApiText(device_api value) {
  return Printed(value);
}

std::optional<descriptor_type> DescriptorType(const std::string& text) {
  // Tries the values 0 to 10; a type outside that range is not found even if it has a printed
  // name.
  return ByPrintedName<descriptor_type>(text, 0, 10);
}

std::string DescriptorTypeText(descriptor_type value) {
  return Printed(value);
}

std::string ColorSpaceText(color_space value) {
  return Printed(value);
}

std::optional<device_caps> Capability(const std::string& text) {
  if (text == "copy_between_formats") return device_caps::copy_between_formats;
  // Other capabilities are given by number, and the number is not checked against the known ones.
  if (auto n = Number(text); n && *n <= UINT32_MAX) return static_cast<device_caps>(*n);
  return std::nullopt;
}

std::optional<resource_usage> Usage(const std::string& text) {
  // The word the traces print for no usage (a barrier from a resource's first state).
  if (text == "undefined") return resource_usage::undefined;
  auto m = ParseMask(text, kUsage);
  if (!m) return std::nullopt;
  return static_cast<resource_usage>(*m);
}

std::string UsageText(resource_usage value) {
  // "undefined" has no row in kUsage, which is why Usage tests for that word itself. It is
  // accepted alone, not within a comma-separated list.
  return MaskText(static_cast<uint32_t>(value), kUsage, "undefined");
}

std::optional<shader_stage> ShaderStages(const std::string& text) {
  auto m = ParseMask(text, kShaderStage);
  if (!m) return std::nullopt;
  return static_cast<shader_stage>(*m);
}

std::string ShaderStagesText(shader_stage value) {
  // A zero mask prints as "0", which ShaderStages reads back through the number fallback.
  return MaskText(static_cast<uint32_t>(value), kShaderStage, "0");
}

std::optional<pipeline_stage> PipelineStages(const std::string& text) {
  auto m = ParseMask(text, kPipelineStage);
  if (!m) return std::nullopt;
  return static_cast<pipeline_stage>(*m);
}

std::string PipelineStagesText(pipeline_stage value) {
  return MaskText(static_cast<uint32_t>(value), kPipelineStage, "0");
}

namespace {
// Searched in both directions, by name and by number, so a new row serves WindowMessage and
// WindowMessageText alike; names and numbers should stay unique.
constexpr std::pair<uint32_t, const char*> kWindowMessages[] = {
    {0x0002, "WM_DESTROY"},    {0x0003, "WM_MOVE"},        {0x0005, "WM_SIZE"},
    {0x0006, "WM_ACTIVATE"},   {0x0007, "WM_SETFOCUS"},    {0x0008, "WM_KILLFOCUS"},
    {0x000F, "WM_PAINT"},      {0x0010, "WM_CLOSE"},       {0x0018, "WM_SHOWWINDOW"},
    {0x001C, "WM_ACTIVATEAPP"}, {0x0047, "WM_WINDOWPOSCHANGED"}, {0x0082, "WM_NCDESTROY"},
    {0x0100, "WM_KEYDOWN"},    {0x0112, "WM_SYSCOMMAND"},
};
}  // namespace

std::optional<uint32_t> WindowMessage(const std::string& text) {
  // Names must match exactly, including case. Other text has to be a number of at most 32 bits,
  // such as "0x113".
  for (const auto& [number, name] : kWindowMessages)
    if (text == name) return number;
  auto n = Number(text);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::string WindowMessageText(uint32_t message) {
  for (const auto& [number, name] : kWindowMessages)
    if (number == message) return name;
  // Sixteen bytes are enough: "0x", up to eight digits and the terminator take 11. WindowMessage
  // reads this form back.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", message);
  return text;
}

}  // namespace talvex::sim::words
