/*
 * Reads, checks, rewrites and describes DXBC containers, the chunked format of compiled Direct3D
 * shaders. ReadContainer bounds-checks the bytes and copies them into chunks, and WriteContainer
 * lays chunks out again and signs them with ComputeChecksum; StripNonEssential chains the two.
 * Inspect also starts from ReadContainer, then decodes signatures and walks the code through
 * ForEachInstruction, whose instructions are offsets into the token array and mean nothing without
 * it. Failures come back as false or an empty optional, with a text in the caller's error string
 * if one was given.
 */
#include "dxbc.h"

#include <algorithm>
#include <cstring>

namespace talvex::dxbc {

namespace {

constexpr uint32_t kMagic = FourCC('D', 'X', 'B', 'C');
constexpr size_t kHeaderSize = 32;    // magic, checksum, version, size, chunk count
constexpr size_t kChecksumSkip = 20;  // the checksum covers what follows magic and checksum

// Assembling the value byte by byte makes it little-endian on every host and lets p be unaligned.
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// n must lie in 1 to 31, as a shift by 32 is undefined; the rotations in Md5Block run from 4 to
// 23.
uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The MD5 block function (RFC 1321).
void Md5Block(uint32_t state[4], const uint8_t block[64]) {
  static constexpr uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Each run of 16 steps has its own mixing function and its own order of message words. Step 16,
  // for example, takes word (5 * 16 + 1) % 16 = 1, and step 17 takes word 6.
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old d must be saved, since d is overwritten before a receives it.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + k[i] + m[g], r[i]);
    a = t;
  }
  // Adding to the incoming state, not replacing it, chains each block to the ones before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Returns false so that a bool function can report and leave in one statement. A null error
// pointer drops the text.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Operand types that carry immediate values after their token.
constexpr uint32_t kOperandImmediate32 = 4, kOperandImmediate64 = 5;
constexpr uint32_t kOpCustomData = 53;

// Reading past the end clears ok for good and yields 0, so callers can read several tokens and
// test ok once afterwards. Next checks only against end, which therefore must not exceed
// tokens.size().
struct TokenReader {
  std::span<const uint32_t> tokens;
  size_t pos = 0;
  size_t end = 0;
  bool ok = true;
  uint32_t Next() {
    if (pos >= end) {
      ok = false;
      return 0;
    }
    return tokens[pos++];
  }
};

// Reads one operand and returns its indices (the immediate parts of each index).
std::vector<uint32_t> ReadOperand(TokenReader& in, uint32_t* type) {
  const uint32_t token = in.Next();
  // Bit 31 says that an extension token follows, and each extension carries the same bit for the
  // next. Past the end Next returns 0, which also stops the loop.
  uint32_t extended = token >> 31;
  while (extended && in.ok) extended = in.Next() >> 31;
  *type = (token >> 12) & 0xff;
  // The value 2 here stands for a four-component operand: four tokens of 32-bit immediates, or
  // eight for 64-bit ones. Otherwise a single value follows, in one or two tokens.
  const uint32_t components = token & 3;
  if (*type == kOperandImmediate32) {
    for (uint32_t i = 0; i < (components == 2 ? 4u : 1u); ++i) in.Next();
  } else if (*type == kOperandImmediate64) {
    for (uint32_t i = 0; i < (components == 2 ? 8u : 2u); ++i) in.Next();
  }
  std::vector<uint32_t> indices;
  const uint32_t dims = (token >> 20) & 3;
  for (uint32_t d = 0; d < dims && in.ok; ++d) {
    // Each dimension has a three-bit field from bit 22 up, so dimension 1 is at bit 25. It tells
    // whether the index is an immediate of 32 or 64 bits, a relative operand, or an immediate plus
    // a relative operand.
    const uint32_t rep = (token >> (22 + 3 * d)) & 7;
    uint32_t value = 0;
    if (rep == 0 || rep == 3) value = in.Next();
    if (rep == 1 || rep == 4) {
      in.Next();  // high half
      value = in.Next();
    }
    // The relative part is a whole operand of its own. It is read only to move past its tokens;
    // the index list keeps the immediate part, or 0 if there is none.
    if (rep >= 2) {
      uint32_t relative_type = 0;
      ReadOperand(in, &relative_type);
    }
    indices.push_back(value);
  }
  return indices;
}

bool ReadSignature(const Chunk& chunk, std::vector<SignatureElement>* out, std::string* error) {
  // The newer signature chunks put a four-byte field in front of each name offset, which base
  // skips; OSG5 elements take 28 bytes, ISG1 and OSG1 elements 32.
  size_t stride = 24, base = 0;
  if (chunk.fourcc == FourCC('O', 'S', 'G', '5')) {
    stride = 28;
    base = 4;
  } else if (chunk.fourcc == FourCC('I', 'S', 'G', '1') || chunk.fourcc == FourCC('O', 'S', 'G', '1')) {
    stride = 32;
    base = 4;
  }
  const auto& d = chunk.data;
  if (d.size() < 8) return Fail(error, "signature chunk too small");
  const uint32_t count = Load32(d.data());
  const uint32_t first = Load32(d.data() + 4);
  // Dividing the room left avoids a product that could overflow. With 56 bytes and first = 8, 48 /
  // 24 = 2 elements fit, so a count of 3 is refused.
  if (first > d.size() || (d.size() - first) / stride < count)
    return Fail(error, "signature elements out of chunk");
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = d.data() + first + i * stride + base;
    SignatureElement element;
    const uint32_t name = Load32(e);
    if (name >= d.size()) return Fail(error, "signature name out of chunk");
    // Name offsets count from the start of the chunk data. The search for a terminator keeps the
    // assign below from running past the chunk.
    const void* nul = std::memchr(d.data() + name, 0, d.size() - name);
    if (nul == nullptr) return Fail(error, "signature name not terminated");
    element.name.assign(reinterpret_cast<const char*>(d.data() + name));
    element.semantic_index = Load32(e + 4);
    element.system_value = Load32(e + 8);
    element.component_type = Load32(e + 12);
    element.reg = Load32(e + 16);
    element.mask = e[20];
    element.rw_mask = e[21];
    out->push_back(element);
  }
  return true;
}

// Reads a constant buffer, texture or sampler declaration into a binding.
bool ReadBinding(const Instruction& ins, std::span<const uint32_t> tokens, bool sm51, Binding* out) {
  // Reading starts behind the opcode token and stops at the instruction's end, so a malformed
  // operand cannot take tokens from the next one. The length must already be checked, as
  // ForEachInstruction does.
  TokenReader in{tokens, ins.offset + 1, size_t(ins.offset) + ins.length};
  uint32_t type = 0;
  const std::vector<uint32_t> idx = ReadOperand(in, &type);
  if (!in.ok || idx.empty()) return false;
  // Before shader model 5.1 the single register number serves as id and as both bounds; 5.1
  // overwrites the bounds below.
  out->id = idx[0];
  out->lower = idx[0];
  out->upper = idx[0];
  if (ins.opcode == op::dcl_resource) {
    out->dimension = (tokens[ins.offset] >> 11) & 0x1f;
    in.Next();  // return types
  }
  if (sm51) {
    if (idx.size() < 3) return false;
    out->lower = idx[1];
    out->upper = idx[2];
    // In 5.1 the size of a constant buffer precedes the space, so these two reads must stay in
    // this order. Earlier models carry the size as the second index.
    if (ins.opcode == op::dcl_constant_buffer) out->size = in.Next();
    out->space = in.Next();
  } else if (ins.opcode == op::dcl_constant_buffer) {
    if (idx.size() < 2) return false;
    out->size = idx[1];
  }
  return in.ok;
}

}  // namespace

// Takes the lowest byte first, the order in the file, and shows unprintable bytes as '?'.
std::string FourCCText(uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = char(fourcc >> (8 * i));
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

// MD5 with its own padding, so a standard MD5 routine gives other results. Input shorter than 20
// bytes yields an all-zero digest.
std::array<uint8_t, 16> ComputeChecksum(std::span<const uint8_t> container) {
  std::array<uint8_t, 16> digest{};
  if (container.size() < kChecksumSkip) return digest;
  const uint8_t* data = container.data() + kChecksumSkip;
  const size_t size = container.size() - kChecksumSkip;
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  size_t done = 0;
  for (; size - done >= 64; done += 64) Md5Block(state, data + done);
  const size_t rest = size - done;
  const uint32_t bits = uint32_t(size * 8);
  // For a 120-byte container 100 bytes are hashed: one full block, then rest = 36, bits = 800 and
  // tail = 201.
  const uint32_t tail = uint32_t(size * 2) | 1;
  uint8_t block[64] = {};
  // With 55 bytes left, count, rest and 0x80 fill bytes 0 to 59, just before the tail. With 56 the
  // 0x80 would land on byte 60, where the tail is stored.
  if (rest >= 56) {
    // No room for the bit count: the rest and the 0x80 end one block, the counts the next.
    std::memcpy(block, data + done, rest);
    block[rest] = 0x80;
    Md5Block(state, block);
    std::memset(block, 0, sizeof(block));
    Store32(block, bits);
  } else {
    // The bit count goes in front of the rest.
    Store32(block, bits);
    std::memcpy(block + 4, data + done, rest);
    block[4 + rest] = 0x80;
  }
  Store32(block + 60, tail);
  Md5Block(state, block);
  for (int i = 0; i < 4; ++i) Store32(digest.data() + 4 * i, state[i]);
  return digest;
}

std::optional<std::vector<Chunk>> ReadContainer(std::span<const uint8_t> c, std::string* error) {
  if (c.size() < kHeaderSize || Load32(c.data()) != kMagic) {
    Fail(error, "not a DXBC container");
    return std::nullopt;
  }
  // The match must be exact, so a container with trailing bytes is refused as well as a truncated
  // one.
  if (Load32(c.data() + 24) != c.size()) {
    Fail(error, "container size field does not match its byte count");
    return std::nullopt;
  }
  const uint32_t count = Load32(c.data() + 28);
  if ((c.size() - kHeaderSize) / 4 < count) {
    Fail(error, "chunk table out of container");
    return std::nullopt;
  }
  std::vector<Chunk> chunks;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = Load32(c.data() + kHeaderSize + 4 * i);
    // The size is at least 32 here, so the subtraction cannot wrap. It leaves room for the chunk's
    // eight-byte header, which the next reads rely on.
    if (offset > c.size() - 8 || offset % 4 != 0) {
      Fail(error, "chunk offset out of container");
      return std::nullopt;
    }
    const uint32_t size = Load32(c.data() + offset + 4);
    if (size > c.size() - offset - 8) {
      Fail(error, "chunk size out of container");
      return std::nullopt;
    }
    Chunk chunk;
    chunk.fourcc = Load32(c.data() + offset);
    chunk.data.assign(c.data() + offset + 8, c.data() + offset + 8 + size);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::vector<uint8_t> WriteContainer(const std::vector<Chunk>& chunks) {
  size_t size = kHeaderSize + 4 * chunks.size();
  // Rounds each chunk up to a multiple of four, so 5 bytes of data take 8 plus the 8-byte header.
  // The zero-filled buffer supplies the padding.
  for (const Chunk& chunk : chunks) size += 8 + ((chunk.data.size() + 3) & ~size_t(3));
  std::vector<uint8_t> out(size, 0);
  Store32(out.data(), kMagic);
  Store32(out.data() + 20, 1);
  Store32(out.data() + 24, uint32_t(size));
  Store32(out.data() + 28, uint32_t(chunks.size()));
  size_t offset = kHeaderSize + 4 * chunks.size();
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    const size_t padded = (chunk.data.size() + 3) & ~size_t(3);
    Store32(out.data() + kHeaderSize + 4 * i, uint32_t(offset));
    Store32(out.data() + offset, chunk.fourcc);
    // The padded size is stored, so a chunk read back can be up to three zero bytes longer than
    // the one passed in.
    Store32(out.data() + offset + 4, uint32_t(padded));
    std::memcpy(out.data() + offset + 8, chunk.data.data(), chunk.data.size());
    offset += 8 + padded;
  }
  // Must come last, since the checksum covers everything from byte 20 on, including the offsets
  // and sizes just written.
  const auto checksum = ComputeChecksum(out);
  std::memcpy(out.data() + 4, checksum.data(), checksum.size());
  return out;
}

std::optional<std::vector<uint8_t>> StripNonEssential(std::span<const uint8_t> container,
                                                      std::string* error) {
  auto chunks = ReadContainer(container, error);
  if (!chunks) return std::nullopt;
  // Signatures, shader code and SFI0 stay, in their input order; other chunks are dropped. If none
  // match, the result is a bare 32-byte header with a valid checksum.
  static constexpr uint32_t kKeep[] = {FourCC('I', 'S', 'G', 'N'), FourCC('I', 'S', 'G', '1'),
                                       FourCC('O', 'S', 'G', 'N'), FourCC('O', 'S', 'G', '1'),
                                       FourCC('O', 'S', 'G', '5'), FourCC('P', 'C', 'S', 'G'),
                                       FourCC('P', 'S', 'G', '1'), FourCC('S', 'H', 'D', 'R'),
                                       FourCC('S', 'H', 'E', 'X'), FourCC('S', 'F', 'I', '0')};
  std::vector<Chunk> kept;
  for (Chunk& chunk : *chunks) {
    for (uint32_t keep : kKeep) {
      if (chunk.fourcc == keep) {
        kept.push_back(std::move(chunk));
        break;
      }
    }
  }
  return WriteContainer(kept);
}

std::string ShaderInfo::Model() const {
  static const char* const kPrefix[] = {"ps", "vs", "gs", "hs", "ds", "cs"};
  const auto t = uint32_t(type);
  return std::string(t < 6 ? kPrefix[t] : "??") + "_" + std::to_string(major) + "_" + std::to_string(minor);
}

bool ForEachInstruction(std::span<const uint32_t> tokens,
                        const std::function<void(const Instruction&)>& visit, std::string* error) {
  if (tokens.size() < 2) return Fail(error, "code chunk too small");
  const uint32_t length = tokens[1];
  if (length < 2 || length > tokens.size()) return Fail(error, "code length out of chunk");
  // Tokens 0 and 1 hold the version and the length, so instructions start at 2. The walk ends at
  // the declared length, even if the chunk has more tokens.
  for (uint32_t pos = 2; pos < length;) {
    Instruction ins;
    ins.offset = pos;
    ins.opcode = tokens[pos] & 0x7ff;
    // The length normally sits in seven bits of the opcode token, at most 127. Custom data can be
    // longer and gives its length in the next token.
    ins.length =
        ins.opcode == kOpCustomData ? (pos + 1 < length ? tokens[pos + 1] : 0) : (tokens[pos] >> 24) & 0x7f;
    // A zero length would keep the loop in place forever. The visitor has already seen the earlier
    // instructions when this fails.
    if (ins.length == 0 || ins.length > length - pos) return Fail(error, "instruction length out of code");
    visit(ins);
    pos += ins.length;
  }
  return true;
}

// Returns the operand's length in tokens, or 0 if it runs past end, which is first cut to the
// token count.
size_t OperandLength(std::span<const uint32_t> tokens, size_t pos, size_t end) {
  TokenReader in{tokens, pos, std::min(end, tokens.size())};
  uint32_t type = 0;
  ReadOperand(in, &type);
  return in.ok ? in.pos - pos : 0;
}

std::optional<ShaderInfo> Inspect(std::span<const uint8_t> container, std::string* error) {
  auto chunks = ReadContainer(container, error);
  if (!chunks) return std::nullopt;
  ShaderInfo info;
  const auto checksum = ComputeChecksum(container);
  // A wrong checksum is only recorded and does not fail the inspection. ReadContainer has ensured
  // the 32 header bytes read here.
  info.checksum_valid = std::memcmp(checksum.data(), container.data() + 4, 16) == 0;
  const Chunk* code = nullptr;
  for (const Chunk& chunk : *chunks) {
    info.chunks.push_back(chunk.fourcc);
    const std::string name = FourCCText(chunk.fourcc);
    bool ok = true;
    if (name == "ISGN" || name == "ISG1") ok = ReadSignature(chunk, &info.inputs, error);
    if (name == "OSGN" || name == "OSG1" || name == "OSG5") ok = ReadSignature(chunk, &info.outputs, error);
    if (!ok) return std::nullopt;
    // If there are several code chunks, the last one wins. The pointer refers into chunks, which
    // must stay unchanged while it is used.
    if (name == "SHDR" || name == "SHEX") code = &chunk;
  }
  if (code == nullptr || code->data.size() < 8 || code->data.size() % 4 != 0) {
    Fail(error, "no code chunk");
    return std::nullopt;
  }
  info.code_chunk = code->fourcc;
  std::vector<uint32_t>& tokens = info.tokens;
  tokens.resize(code->data.size() / 4);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = Load32(code->data.data() + 4 * i);
  // A version token of 0x00010051 splits into minor 1, major 5 and type 1, which Model prints as
  // "vs_5_1".
  info.minor = tokens[0] & 0xf;
  info.major = (tokens[0] >> 4) & 0xf;
  info.type = ProgramType(tokens[0] >> 16);
  const bool sm51 = info.major > 5 || (info.major == 5 && info.minor >= 1);
  bool bad_binding = false;
  const bool walked = ForEachInstruction(
      tokens,
      [&](const Instruction& ins) {
        info.instructions.push_back(ins);
        std::vector<Binding>* list = ins.opcode == op::dcl_constant_buffer ? &info.constant_buffers
                                     : ins.opcode == op::dcl_resource      ? &info.textures
                                     : ins.opcode == op::dcl_sampler       ? &info.samplers
                                                                           : nullptr;
        if (list == nullptr) return;
        Binding binding;
        // The visitor cannot stop the walk, so a bad declaration sets a flag that is checked after
        // it.
        if (!ReadBinding(ins, tokens, sm51, &binding)) bad_binding = true;
        list->push_back(binding);
      },
      error);
  if (!walked) return std::nullopt;
  if (bad_binding) {
    Fail(error, "malformed resource declaration");
    return std::nullopt;
  }
  return info;
}

}  // namespace talvex::dxbc
