// The DXBC checker: container reading and writing, the checksum, and refusals of
// malformed containers.
#include "dxbc/dxbc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace talvex::dxbc {
namespace {

// The smallest useful shader. Its code is three little-endian dwords: 0x40 for ps_4_0, a length of
// 3 that counts all three dwords, and 0x0100003e, a ret that is one dword long. The chunks are
// read back in the order given here.
std::vector<uint8_t> SmallContainer() {
  Chunk code{FourCC('S', 'H', 'D', 'R'),
             {0x40, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x01}};
  Chunk stats{FourCC('S', 'T', 'A', 'T'), std::vector<uint8_t>(8, 0)};
  Chunk reflection{FourCC('R', 'D', 'E', 'F'), std::vector<uint8_t>(20, 7)};
  return WriteContainer({reflection, code, stats});
}

TEST(Dxbc, WrittenContainerReadsBackWithValidChecksum) {
  const std::vector<uint8_t> bytes = SmallContainer();
  std::string error;
  const auto info = Inspect(bytes, &error);
  ASSERT_TRUE(info) << error;
  EXPECT_TRUE(info->checksum_valid);
  EXPECT_EQ(info->chunks, (std::vector<uint32_t>{FourCC('R', 'D', 'E', 'F'), FourCC('S', 'H', 'D', 'R'),
                                                 FourCC('S', 'T', 'A', 'T')}));
  EXPECT_EQ(info->Model(), "ps_4_0");
  ASSERT_EQ(info->instructions.size(), 1u);
  EXPECT_EQ(info->instructions[0].opcode, op::ret);
}

// Dropping chunks changes the bytes under the checksum, so the stripped container needs a newly
// computed one to be valid.
TEST(Dxbc, StrippingKeepsOnlyWhatTheRuntimeNeeds) {
  std::string error;
  const auto stripped = StripNonEssential(SmallContainer(), &error);
  ASSERT_TRUE(stripped) << error;
  const auto info = Inspect(*stripped, &error);
  ASSERT_TRUE(info) << error;
  EXPECT_TRUE(info->checksum_valid);
  EXPECT_EQ(info->chunks, std::vector<uint32_t>{FourCC('S', 'H', 'D', 'R')});
}

TEST(Dxbc, MalformedContainersAreRefused) {
  const std::vector<uint8_t> good = SmallContainer();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Copies the good container and overwrites one dword at a byte offset, so each row differs in a
  // single field.
  auto with = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  // The header has the total size at 24, the chunk count at 28 and the first chunk's offset at 32.
  // With three offsets that chunk starts at 44, which fits the single byte read by good[32]. Its
  // size is at 48; 44 + 8 + 0xfffffff0 wraps to 36 in 32 bits, so a bounds check by plain addition
  // would accept it.
  const Case cases[] = {
      {"empty", {}},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"truncated body", std::vector<uint8_t>(good.begin(), good.end() - 4)},
      {"bad magic", with(0, 0x43425844 ^ 1)},
      {"size field", with(24, uint32_t(good.size() + 4))},
      {"chunk count", with(28, 0x40000000)},
      {"chunk offset", with(32, uint32_t(good.size()))},
      {"chunk size", with(good[32] + 4, 0xfffffff0)},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Inspect(c.bytes, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(Dxbc, MalformedCodeIsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
  };
  // These containers are well formed and only the code is bad: a length of 9 with two dwords
  // present, an instruction of five dwords where one is left, and a length of zero, which would
  // never advance the walk.
  const Case cases[] = {
      {"no code chunk", {}},
      {"length beyond chunk", {0x40, 0, 0, 0, 9, 0, 0, 0}},
      {"instruction beyond code", {0x40, 0, 0, 0, 3, 0, 0, 0, 0x3e, 0, 0, 0x05}},
      {"zero-length instruction", {0x40, 0, 0, 0, 3, 0, 0, 0, 0x3e, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Chunk> chunks;
    if (!c.code.empty()) chunks.push_back({FourCC('S', 'H', 'D', 'R'), c.code});
    std::string error;
    EXPECT_FALSE(Inspect(WriteContainer(chunks), &error)) << c.what;
  }
}

}  // namespace
}  // namespace talvex::dxbc
