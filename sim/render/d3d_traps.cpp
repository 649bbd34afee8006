#include "sim/render/d3d_traps.h"

#include <cstring>
#include <string>

#include "dxbc/dxbc.h"

namespace talvex::sim::render {

// The compiler emits the partial-mask, full-swizzle mov form; spelled out, the written
// components keep their swizzle and the others repeat the first written one. The result is
// the same instruction; only vkd3d's reading of it changes.
std::vector<uint8_t> SpellOutMovSwizzles(std::span<const std::byte> code) {
  const std::vector<uint8_t> original(reinterpret_cast<const uint8_t*>(code.data()),
                                      reinterpret_cast<const uint8_t*>(code.data()) + code.size());
  auto chunks = dxbc::ReadContainer(original, nullptr);
  if (!chunks) return original;
  for (dxbc::Chunk& chunk : *chunks) {
    if (chunk.fourcc != dxbc::FourCC('S', 'H', 'D', 'R') && chunk.fourcc != dxbc::FourCC('S', 'H', 'E', 'X'))
      continue;
    std::vector<uint32_t> tokens(chunk.data.size() / 4);
    std::memcpy(tokens.data(), chunk.data.data(), tokens.size() * 4);
    std::vector<dxbc::Instruction> movs;
    dxbc::ForEachInstruction(
        tokens,
        [&](const dxbc::Instruction& ins) {
          if (ins.opcode == dxbc::op::mov) movs.push_back(ins);
        },
        nullptr);
    for (const dxbc::Instruction& ins : movs) {
      const size_t end = size_t(ins.offset) + ins.length;
      const size_t dst = ins.offset + 1;
      const uint32_t dst_token = tokens[dst];
      // Four components, mask mode.
      if ((dst_token & 3) != 2 || ((dst_token >> 2) & 3) != 0) continue;
      const uint32_t mask = (dst_token >> 4) & 0xf;
      if (mask == 0xf || mask == 0) continue;
      const size_t src = dst + dxbc::OperandLength(tokens, dst, end);
      if (src >= end) continue;
      uint32_t& src_token = tokens[src];
      // Four components, swizzle mode, .xyzw.
      if ((src_token & 3) != 2 || ((src_token >> 2) & 3) != 1 || ((src_token >> 4) & 0xff) != 0xe4) continue;
      uint32_t first = 0;
      while (!(mask & (1u << first))) ++first;
      uint32_t swizzle = 0;
      for (uint32_t c = 0; c < 4; ++c) swizzle |= ((mask & (1u << c)) ? c : first) << (2 * c);
      src_token = (src_token & ~(0xffu << 4)) | (swizzle << 4);
    }
    std::memcpy(chunk.data.data(), tokens.data(), tokens.size() * 4);
  }
  return dxbc::WriteContainer(*chunks);
}

bool IsStandInCode(std::span<const uint8_t> code) {
  auto info = dxbc::Inspect(code, nullptr);
  return !info || !info->checksum_valid;
}

namespace {

void Put(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

struct Element {
  std::string name;
  uint32_t index, system_value, component_type, reg, mask;
};

// An input or output signature chunk.
dxbc::Chunk Signature(uint32_t fourcc, const std::vector<Element>& elements) {
  std::vector<uint8_t> data;
  Put(&data, static_cast<uint32_t>(elements.size()));
  Put(&data, 8);
  const uint32_t strings = 8 + 24 * static_cast<uint32_t>(elements.size());
  std::string names;
  for (const Element& e : elements) {
    Put(&data, strings + static_cast<uint32_t>(names.size()));
    Put(&data, e.index);
    Put(&data, e.system_value);
    Put(&data, e.component_type);
    Put(&data, e.reg);
    // Mask, then which components are always written (outputs) or read (inputs).
    Put(&data, e.mask | ((fourcc == dxbc::FourCC('O', 'S', 'G', 'N') ? 0u : e.mask) << 8));
    names += e.name;
    names.push_back('\0');
  }
  data.insert(data.end(), names.begin(), names.end());
  while (data.size() % 4 != 0) data.push_back(0);
  return {fourcc, data};
}

dxbc::Chunk Code(uint32_t program, const std::vector<uint32_t>& body) {
  std::vector<uint8_t> data;
  Put(&data, (program << 16) | 0x50);  // shader model 5.0
  Put(&data, static_cast<uint32_t>(body.size() + 2));
  for (uint32_t t : body) Put(&data, t);
  return {dxbc::FourCC('S', 'H', 'E', 'X'), data};
}

constexpr uint32_t Op(uint32_t opcode, uint32_t length) {
  return opcode | (length << 24);
}

// Operand tokens: four components; mask, swizzle or one selected component; register type;
// one immediate index.
constexpr uint32_t kTempX = 0x00100012, kTempY = 0x00100022, kTempXY = 0x00100032;
constexpr uint32_t kTempXSelect = 0x0010000A, kTempXYXX = 0x00100046;
constexpr uint32_t kInputXMask = 0x00101012, kInputXSelect = 0x0010100A;
constexpr uint32_t kOutputXYZW = 0x001020F2;
constexpr uint32_t kImmediate1 = 0x00004001, kImmediate4 = 0x00004002;

}  // namespace

std::vector<uint8_t> FallbackVertexShader() {
  // x = ((id << 1) & 2), y = (id & 2); position = (2x - 1, 1 - 2y, 0, 1).
  const std::vector<uint32_t> body = {
      Op(0x60, 4), kInputXMask, 0, 6,  // dcl_input_sgv v0.x, vertex_id
      Op(0x67, 4), kOutputXYZW, 0, 1,  // dcl_output_siv o0.xyzw, position
      Op(0x68, 2), 1,                  // dcl_temps 1
      Op(0x29, 7), kTempX, 0, kInputXSelect, 0, kImmediate1, 1,  // ishl r0.x, v0.x, l(1)
      Op(0x01, 7), kTempX, 0, kTempXSelect, 0, kImmediate1, 2,   // and r0.x, r0.x, l(2)
      Op(0x01, 7), kTempY, 0, kInputXSelect, 0, kImmediate1, 2,  // and r0.y, v0.x, l(2)
      Op(0x56, 5), kTempXY, 0, kTempXYXX, 0,                     // utof r0.xy, r0.xyxx
      // mad o0.xyzw, r0.xyxx, l(2, -2, 0, 0), l(-1, 1, 0, 1)
      Op(0x32, 15), kOutputXYZW, 0, kTempXYXX, 0, kImmediate4, Bits(2), Bits(-2), 0, 0, kImmediate4, Bits(-1),
      Bits(1), 0, Bits(1),
      Op(0x3E, 1)};  // ret
  return dxbc::WriteContainer({Signature(dxbc::FourCC('I', 'S', 'G', 'N'), {{"SV_VertexID", 0, 6, 1, 0, 1}}),
                               Signature(dxbc::FourCC('O', 'S', 'G', 'N'), {{"SV_Position", 0, 1, 3, 0, 0xf}}),
                               Code(1, body)});
}

std::vector<uint8_t> FallbackPixelShader(uint32_t targets) {
  std::vector<uint32_t> body;
  std::vector<Element> outputs;
  for (uint32_t i = 0; i < targets; ++i) {
    body.insert(body.end(), {Op(0x65, 3), kOutputXYZW, i});  // dcl_output o_i.xyzw
    outputs.push_back({"SV_Target", i, 0, 3, i, 0xf});
  }
  for (uint32_t i = 0; i < targets; ++i)  // mov o_i.xyzw, l(1, 0, 1, 1)
    body.insert(body.end(), {Op(0x36, 8), kOutputXYZW, i, kImmediate4, Bits(1), 0, Bits(1), Bits(1)});
  body.push_back(Op(0x3E, 1));
  return dxbc::WriteContainer({Signature(dxbc::FourCC('I', 'S', 'G', 'N'), {}),
                               Signature(dxbc::FourCC('O', 'S', 'G', 'N'), outputs), Code(0, body)});
}

}  // namespace talvex::sim::render
