// CRC-32 of IEEE 802.3 / zlib: reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF,
// final complement. Keys shader bytecode and fingerprints texture contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace talvex {

inline constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// The usual 256-entry table, built by the compiler so that nothing runs at load time.
inline constexpr std::array<uint32_t, 256> kCrc32Table = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1u) ? kCrc32Polynomial : 0u);
    table[i] = c;
  }
  return table;
}();

// One byte into a running register. The register starts at 0xFFFFFFFF and is complemented
// at the end; callers that hash inline (the pipeline tracker) loop over this.
constexpr uint32_t Crc32Update(uint32_t crc, uint8_t byte) {
  return kCrc32Table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// The definition, one byte at a time; ComputeCrc32 returns the same value faster.
inline uint32_t ComputeCrc32Bytewise(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = Crc32Update(crc, p[i]);
  return ~crc;
}

uint32_t ComputeCrc32(const void* data, size_t size);

// The sliced table path that ComputeCrc32 takes on processors without carry-less multiply.
uint32_t ComputeCrc32Portable(const void* data, size_t size);

}  // namespace talvex
