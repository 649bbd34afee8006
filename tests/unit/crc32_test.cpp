#include "frame/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// One bit at a time, straight from the polynomial: shares nothing with the tables.
uint32_t BitwiseCrc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  uint64_t s = 0x243F6A8885A308D3ull;
  for (auto& b : bytes) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(s >> 56);
  }
  return bytes;
}

// The table and the byte step are usable at compile time, so nothing is built at load time.
constexpr uint32_t CompileTimeCheckValue() {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : std::string_view("123456789")) crc = talvex::Crc32Update(crc, static_cast<uint8_t>(c));
  return ~crc;
}
static_assert(CompileTimeCheckValue() == 0xCBF43926u);
static_assert(talvex::kCrc32Table[1] == 0x77073096u && talvex::kCrc32Table[255] == 0x2D02EF8Du);

TEST(Crc32, KnownValues) {
  struct Case {
    std::string_view text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(talvex::ComputeCrc32(c.text.data(), c.text.size()), c.crc) << '"' << c.text << '"';
    EXPECT_EQ(talvex::ComputeCrc32Bytewise(c.text.data(), c.text.size()), c.crc) << '"' << c.text << '"';
  }
  EXPECT_EQ(talvex::ComputeCrc32(nullptr, 0), 0u);
}

// Every start alignment against every length up to a few wide blocks: covers the short path,
// the switch to the wide path, and each tail length after it.
TEST(Crc32, MatchesBitwiseForEveryAlignmentAndShortLength) {
  const std::vector<uint8_t> bytes = RandomBytes(16 + 300);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length <= 300; ++length) {
      const uint8_t* p = bytes.data() + offset;
      const uint32_t expected = BitwiseCrc32(p, length);
      ASSERT_EQ(talvex::ComputeCrc32(p, length), expected) << "offset " << offset << " length " << length;
      ASSERT_EQ(talvex::ComputeCrc32Bytewise(p, length), expected)
          << "offset " << offset << " length " << length;
      ASSERT_EQ(talvex::ComputeCrc32Portable(p, length), expected)
          << "offset " << offset << " length " << length;
    }
  }
}

TEST(Crc32, MatchesBitwiseOnLongBuffers) {
  const std::vector<uint8_t> bytes = RandomBytes(3 * 1024 * 1024 + 64);
  struct Case {
    size_t offset;
    size_t length;
  };
  std::vector<Case> cases = {{0, 3 * 1024 * 1024 + 37}, {9, 3 * 1024 * 1024 + 1}};
  for (size_t offset = 0; offset < 16; ++offset) cases.push_back({offset, 65536 + 2 * offset + 1});
  for (const Case& c : cases) {
    const uint8_t* p = bytes.data() + c.offset;
    const uint32_t expected = BitwiseCrc32(p, c.length);
    EXPECT_EQ(talvex::ComputeCrc32(p, c.length), expected) << "offset " << c.offset << " length " << c.length;
    EXPECT_EQ(talvex::ComputeCrc32Portable(p, c.length), expected)
        << "offset " << c.offset << " length " << c.length;
  }
}

}  // namespace
