// DXBC containers: reading, checking and rebuilding them, and reading the declarations of
// their shader token stream. Used by the shader compile driver (to strip reflection and
// fix the checksum) and by the tests (to check every embedded shader).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvex::dxbc {

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
std::string FourCCText(uint32_t fourcc);

struct Chunk {
  uint32_t fourcc = 0;
  std::vector<uint8_t> data;
};

// The container checksum: MD5 over everything after the checksum field, with the
// container's own final-block layout (bit count in front, 2·size+1 at the end).
std::array<uint8_t, 16> ComputeChecksum(std::span<const uint8_t> container);

// Splits a container into its chunks; fails on a bad magic, size or chunk offset.
std::optional<std::vector<Chunk>> ReadContainer(std::span<const uint8_t> container, std::string* error);

// Lays the chunks out as a container (version 1) with a valid checksum.
std::vector<uint8_t> WriteContainer(const std::vector<Chunk>& chunks);

// Keeps what a runtime needs to create the shader (signatures, code, feature flags) and
// drops reflection, statistics and any other chunk; the result has a fresh checksum.
std::optional<std::vector<uint8_t>> StripNonEssential(std::span<const uint8_t> container, std::string* error);

enum class ProgramType : uint32_t { pixel = 0, vertex = 1, geometry = 2, hull = 3, domain = 4, compute = 5 };

struct SignatureElement {
  std::string name;
  uint32_t semantic_index = 0;
  uint32_t system_value = 0;
  uint32_t component_type = 0;
  uint32_t reg = 0;
  uint8_t mask = 0;
  uint8_t rw_mask = 0;
};

// A constant buffer, texture or sampler declaration. Before shader model 5.1 the id is the
// register and the space is 0.
struct Binding {
  uint32_t id = 0;
  uint32_t lower = 0;
  uint32_t upper = 0;
  uint32_t space = 0;
  uint32_t size = 0;       // constant buffers: 16-byte registers
  uint32_t dimension = 0;  // textures: resource dimension (3 is 2D)
};

struct Instruction {
  uint32_t offset = 0;  // in tokens from the start of the code chunk's data
  uint32_t opcode = 0;
  uint32_t length = 0;  // in tokens, opcode token included
};

struct ShaderInfo {
  std::vector<uint32_t> chunks;  // fourccs in container order
  bool checksum_valid = false;
  uint32_t code_chunk = 0;  // SHDR or SHEX
  ProgramType type = ProgramType::pixel;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::vector<SignatureElement> inputs;
  std::vector<SignatureElement> outputs;
  std::vector<Binding> constant_buffers;
  std::vector<Binding> textures;
  std::vector<Binding> samplers;
  std::vector<uint32_t> tokens;           // the code chunk's data
  std::vector<Instruction> instructions;  // declarations included
  std::string Model() const;              // "ps_5_0", …
};

// Reads a container: chunks, checksum, signatures and the code's declarations.
std::optional<ShaderInfo> Inspect(std::span<const uint8_t> container, std::string* error);
inline std::optional<ShaderInfo> Inspect(std::span<const std::byte> container, std::string* error) {
  return Inspect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(container.data()), container.size()), error);
}

// Opcodes and operand types of the token stream that the checks and the tests name.
namespace op {
constexpr uint32_t discard = 13, mov = 54, ret = 62, sample = 69;
constexpr uint32_t dcl_resource = 88, dcl_constant_buffer = 89, dcl_sampler = 90;
}  // namespace op

// Walks the instructions of a code chunk's tokens (version and length tokens first).
bool ForEachInstruction(std::span<const uint32_t> tokens,
                        const std::function<void(const Instruction&)>& visit, std::string* error);

// The number of tokens of the operand at `pos` (extended tokens, immediates and relative
// indices included), or 0 when it runs past `end`.
size_t OperandLength(std::span<const uint32_t> tokens, size_t pos, size_t end);

}  // namespace talvex::dxbc
