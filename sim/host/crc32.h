// CRC-32 (the zlib polynomial) for trace lines and game scripts, and stand-in code of a
// chosen CRC-32: a fixed prefix and four bytes solved for the value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::sim {

inline uint32_t Crc32(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline uint32_t Crc32(const std::vector<uint8_t>& bytes) {
  return Crc32(bytes.data(), bytes.size());
}

// Bytes whose CRC-32 is `crc`. The CRC of the prefix followed by four bytes x is affine in x
// over GF(2), so x comes from a 32 x 32 linear system, solved by elimination.
inline std::vector<uint8_t> StandInCode(uint32_t crc) {
  static constexpr char kPrefix[] = "talvex stand-in shader code";
  const size_t at = sizeof(kPrefix) - 1;
  std::vector<uint8_t> bytes(at + 4, 0);
  for (size_t i = 0; i < at; ++i) bytes[i] = static_cast<uint8_t>(kPrefix[i]);
  auto crc_of = [&](uint32_t x) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(x >> (8 * k));
    return Crc32(bytes);
  };
  const uint32_t base = crc_of(0);
  // Row i: the effect of bit i of x on the CRC, with bit i of an identity tag beside it.
  std::array<uint32_t, 32> effect{};
  std::array<uint32_t, 32> tag{};
  for (int i = 0; i < 32; ++i) {
    effect[i] = crc_of(1u << i) ^ base;
    tag[i] = 1u << i;
  }
  // Reduce to one row per leading bit of the effect.
  for (int bit = 31, row = 0; bit >= 0; --bit) {
    int pivot = -1;
    for (int r = row; r < 32; ++r)
      if ((effect[r] >> bit) & 1) {
        pivot = r;
        break;
      }
    if (pivot < 0) continue;
    std::swap(effect[row], effect[pivot]);
    std::swap(tag[row], tag[pivot]);
    for (int r = 0; r < 32; ++r)
      if (r != row && ((effect[r] >> bit) & 1)) {
        effect[r] ^= effect[row];
        tag[r] ^= tag[row];
      }
    ++row;
  }
  uint32_t want = crc ^ base, x = 0;
  for (int r = 0; r < 32; ++r)
    if (effect[r] != 0) {
      int lead = 31;
      while (((effect[r] >> lead) & 1) == 0) --lead;
      if ((want >> lead) & 1) {
        want ^= effect[r];
        x ^= tag[r];
      }
    }
  crc_of(x);
  return bytes;
}

}  // namespace talvex::sim
