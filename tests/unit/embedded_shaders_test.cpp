// Every embedded shader container: checksum, chunks, shader model, signatures and slots;
// and the replacement rows that the custom-shader table is built from.
#include "game/embedded_shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dxbc/dxbc.h"
#include "game/game.h"

namespace game {
namespace {

using talvex::dxbc::FourCC;

// Holds just the signature fields these tests compare; the defaulted comparison lets whole vectors
// be checked at once, order included.
struct Element {
  std::string name;
  uint32_t index;
  uint32_t reg;
  uint8_t mask;
  bool operator==(const Element&) const = default;
};
// A binding's first register, its space and its size. The expected size of textures and samplers
// is 0.
struct Slot {
  uint32_t reg;
  uint32_t space;
  uint32_t size;  // constant buffers: registers
  bool operator==(const Slot&) const = default;
};

std::vector<Element> Elements(const std::vector<talvex::dxbc::SignatureElement>& in) {
  std::vector<Element> out;
  for (const auto& e : in) out.push_back({e.name, e.semantic_index, e.reg, e.mask});
  return out;
}
std::vector<Slot> Slots(const std::vector<talvex::dxbc::Binding>& in) {
  std::vector<Slot> out;
  for (const auto& b : in) out.push_back({b.lower, b.space, b.size});
  return out;
}

// code is a view of the embedded array and not a copy. The replacement test depends on that when
// it compares data pointers.
struct Expected {
  std::string name;
  std::span<const std::byte> code;
  const char* model;
  std::vector<Element> inputs;
  std::vector<Element> outputs;
  std::vector<Slot> constant_buffers;
  std::vector<Slot> textures;
  std::vector<Slot> samplers;
};

// The mask has one bit per component: 0xf is xyzw, 0x3 is xy and 0x1 is x alone.
const Element kPosition{"SV_Position", 0, 0, 0xf};
const Element kTarget0{"SV_Target", 0, 0, 0xf};
const std::vector<Slot> kSlot0{{0, 0, 0}};

// The post-process passes' variants: the game's b0 size, whether b2 (film grain) is read,
// and the number of textures and samplers, as the game's shaders declare them.
struct PostProcessRow {
  uint32_t hash;
  std::span<const std::byte> code;
  uint32_t b0_registers;
  bool grain;
  uint32_t textures;
};
// Pastes the bare hex digits into both the number and the array's name: 1fd0daa1 gives 0x1fd0daa1
// and postprocess_1fd0daa1. A row's hash and its bytes therefore cannot drift apart.
#define TALVEX_ROW(hash, b0, grain, textures) \
  { 0x##hash, EmbeddedBytes(shader_data::postprocess_##hash), b0, grain, textures }
// The order matters: the replacement test appends these rows as they stand and compares them with
// the game's table by position.
const PostProcessRow kPostProcessRows[] = {
    TALVEX_ROW(1fd0daa1, 17, false, 6), TALVEX_ROW(215cf149, 19, true, 8),
    TALVEX_ROW(47cf9443, 19, false, 7), TALVEX_ROW(52f5aded, 17, false, 6),
    TALVEX_ROW(5ccf9b52, 17, false, 7), TALVEX_ROW(607fdbbb, 19, false, 8),
    TALVEX_ROW(65caa304, 17, false, 4), TALVEX_ROW(7073369c, 19, false, 8),
    TALVEX_ROW(74f070bf, 19, false, 7), TALVEX_ROW(76a554e0, 17, true, 6),
    TALVEX_ROW(8a2cab2b, 17, true, 4),  TALVEX_ROW(c7cf39c2, 19, true, 7),
    TALVEX_ROW(d7fda1c5, 17, true, 6),  TALVEX_ROW(dac7802e, 17, false, 6),
    TALVEX_ROW(f4fa2be7, 17, false, 4), TALVEX_ROW(f84c0b52, 17, true, 7),
    TALVEX_ROW(f87e5676, 17, false, 7), TALVEX_ROW(faa919bf, 17, true, 4),
    TALVEX_ROW(fbc3eb35, 17, false, 6),
};
#undef TALVEX_ROW

// Padded to eight lower-case digits to match the names of the committed files. The result takes 12
// + 8 characters and the terminator, 21 of the 32 bytes.
std::string PostProcessName(uint32_t hash) {
  char name[32];
  std::snprintf(name, sizeof(name), "postprocess_%08x", hash);
  return name;
}

Expected PostProcessExpected(const PostProcessRow& row) {
  Expected e{PostProcessName(row.hash),
             row.code,
             "ps_5_0",
             {kPosition, {"TEXCOORD", 0, 1, 0xf}, {"TEXCOORD", 1, 2, 0x3}},
             {kTarget0},
             {{0, 0, row.b0_registers}},
             {},
             {}};
  // Buffers are added in ascending register order, because the vectors are compared in order. Hash
  // 215cf149 gets b0 with 19 registers, b2 with 1 and b13 with 4, followed by eight textures and
  // eight samplers.
  if (row.grain) e.constant_buffers.push_back({2, 0, 1});
  e.constant_buffers.push_back({13, 0, 4});
  // Each texture is paired with a sampler at the same register, so one count serves both lists.
  for (uint32_t i = 0; i < row.textures; ++i) {
    e.textures.push_back({i, 0, 0});
    e.samplers.push_back({i, 0, 0});
  }
  return e;
}

const std::vector<Expected>& AllShaders() {
  // Built once, on the first call, and never changed. Separate calls return the same vector, so
  // iterators from one call can be compared with those from another.
  static const std::vector<Expected> shaders = [] {
    // The proxy vertex shaders write TEXCOORD to register 0 ahead of SV_Position, matching the
    // register where the proxy pixel shaders read it; a change on one side needs the same change
    // on the other. The Direct3D 12 pair uses model 5.1, where registers have spaces, and its
    // pixel shader has b13 in space 50. The Direct3D 11 one has it in space 0.
    std::vector<Expected> list = {
        {"discard_tex4_tex2",
         EmbeddedBytes(shader_data::discard_tex4_tex2),
         "ps_4_0",
         {kPosition, {"TEXCOORD", 0, 1, 0xf}, {"TEXCOORD", 1, 2, 0x3}},
         {kTarget0},
         {},
         {},
         {}},
        {"discard_tex4_tex2_mrt5",
         EmbeddedBytes(shader_data::discard_tex4_tex2_mrt5),
         "ps_4_0",
         {kPosition, {"TEXCOORD", 0, 1, 0xf}, {"TEXCOORD", 1, 2, 0x3}},
         {kTarget0,
          {"SV_Target", 1, 1, 0xf},
          {"SV_Target", 2, 2, 0xf},
          {"SV_Target", 3, 3, 0xf},
          {"SV_Target", 4, 4, 0xf}},
         {},
         {},
         {}},
        {"discard_tex2",
         EmbeddedBytes(shader_data::discard_tex2),
         "ps_4_0",
         {kPosition, {"TEXCOORD", 0, 1, 0x3}},
         {kTarget0},
         {},
         {},
         {}},
        {"discard_tex4",
         EmbeddedBytes(shader_data::discard_tex4),
         "ps_4_0",
         {kPosition, {"TEXCOORD", 0, 1, 0xf}},
         {kTarget0},
         {},
         {},
         {}},
        {"clamp_copy",
         EmbeddedBytes(shader_data::clamp_copy),
         "ps_5_0",
         {{"TEXCOORD", 0, 0, 0x3}},
         {kTarget0},
         {},
         kSlot0,
         kSlot0},
        {"proxy_vs_d3d11",
         EmbeddedBytes(shader_data::proxy_vs_d3d11),
         "vs_5_0",
         {{"SV_VertexID", 0, 0, 0x1}},
         {{"TEXCOORD", 0, 0, 0x3}, {"SV_Position", 0, 1, 0xf}},
         {},
         {},
         {}},
        {"proxy_vs_d3d12",
         EmbeddedBytes(shader_data::proxy_vs_d3d12),
         "vs_5_1",
         {{"SV_VertexID", 0, 0, 0x1}},
         {{"TEXCOORD", 0, 0, 0x3}, {"SV_Position", 0, 1, 0xf}},
         {},
         {},
         {}},
        {"proxy_ps_d3d11",
         EmbeddedBytes(shader_data::proxy_ps_d3d11),
         "ps_5_0",
         {{"TEXCOORD", 0, 0, 0x3}},
         {kTarget0},
         {{13, 0, 1}},
         kSlot0,
         kSlot0},
        {"proxy_ps_d3d12",
         EmbeddedBytes(shader_data::proxy_ps_d3d12),
         "ps_5_1",
         {{"TEXCOORD", 0, 0, 0x3}},
         {kTarget0},
         {{13, 50, 1}},
         kSlot0,
         kSlot0},
    };
    // The 19 post-process variants follow the nine shaders listed above, so each test that walks
    // this list covers 28 containers.
    for (const PostProcessRow& row : kPostProcessRows) list.push_back(PostProcessExpected(row));
    return list;
  }();
  return shaders;
}

// The tag of the code chunk is taken from the container itself, since it depends on the shader
// model: SHDR for model 4 and SHEX for model 5. The model is then checked separately.
TEST(EmbeddedShaders, ContainersHaveTheirModelSignaturesAndSlots) {
  for (const Expected& e : AllShaders()) {
    SCOPED_TRACE(e.name);
    std::string error;
    const auto info = talvex::dxbc::Inspect(e.code, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_TRUE(info->checksum_valid);
    // Signatures and code, no reflection.
    EXPECT_EQ(info->chunks, (std::vector<uint32_t>{FourCC('I', 'S', 'G', 'N'), FourCC('O', 'S', 'G', 'N'),
                                                   info->code_chunk}));
    EXPECT_EQ(info->Model(), e.model);
    EXPECT_EQ(Elements(info->inputs), e.inputs);
    EXPECT_EQ(Elements(info->outputs), e.outputs);
    EXPECT_EQ(Slots(info->constant_buffers), e.constant_buffers);
    EXPECT_EQ(Slots(info->textures), e.textures);
    EXPECT_EQ(Slots(info->samplers), e.samplers);
    for (const auto& t : info->textures) EXPECT_EQ(t.dimension, 3u) << "2D texture";
  }
}

// The embedded bytes are the committed files, byte for byte.
TEST(EmbeddedShaders, EmbeddedBytesAreTheCommittedFiles) {
  for (const Expected& e : AllShaders()) {
    // A file that cannot be opened reads as empty, so it fails the size check below and is not
    // passed over.
    std::ifstream in(std::string(TALVEX_SOURCE_DIR "/shaders/") + e.name + ".dxbc", std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Must stop the test on a mismatch, because memcmp then reads that many bytes from both sides.
    ASSERT_EQ(file.size(), e.code.size()) << e.name;
    EXPECT_EQ(std::memcmp(file.data(), e.code.data(), file.size()), 0) << e.name;
  }
}

// Anything that changes the bytes is seen by the checksum; the sizes of the committed
// shaders cover both layouts of the checksum's final block.
TEST(EmbeddedShaders, ChecksumSeesAnyChangedByte) {
  for (const Expected& e : AllShaders()) {
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(e.code.data()),
                               reinterpret_cast<const uint8_t*>(e.code.data()) + e.code.size());
    const auto sum = talvex::dxbc::ComputeChecksum(bytes);
    // Byte 20 is the first one the checksum covers: the 4-byte magic and the 16-byte checksum come
    // before it. The other two positions are the middle and the very last byte.
    for (size_t at : {size_t(20), bytes.size() / 2, bytes.size() - 1}) {
      bytes[at] ^= 0x10;
      EXPECT_NE(talvex::dxbc::ComputeChecksum(bytes), sum) << e.name << " byte " << at;
      // Flipping the same bit again restores the byte, so each round differs from the original in
      // one place only.
      bytes[at] ^= 0x10;
    }
  }
}

// A discard-all shader discards unconditionally before anything else runs.
bool DiscardsFirst(const talvex::dxbc::ShaderInfo& info) {
  for (const auto& ins : info.instructions) {
    // Relies on the numbering of the opcodes: those from dcl_resource upwards are treated as
    // declarations, which do not execute.
    if (ins.opcode >= talvex::dxbc::op::dcl_resource) continue;  // declarations
    // The first executable instruction decides. A length of 3 means the opcode token, one operand
    // token and one 32-bit value; a discard that tests a register or comes later does not qualify.
    if (ins.opcode != talvex::dxbc::op::discard || ins.length != 3) return false;
    const uint32_t token = info.tokens[ins.offset];
    const uint32_t operand = info.tokens[ins.offset + 1];
    const uint32_t value = info.tokens[ins.offset + 2];
    // Bits 12 to 19 of the operand token give the operand's type, and 4 is a 32-bit immediate, so
    // the condition is a constant.
    const bool immediate = ((operand >> 12) & 0xff) == 4;
    const bool on_nonzero = (token >> 18) & 1;
    // Bit 18 of the opcode token selects the test. When set, the pixel is discarded for a nonzero
    // value, such as 0xffffffff; when clear, for zero. Any other pairing would never discard.
    return immediate && (on_nonzero ? value != 0 : value == 0);
  }
  return false;
}

// The expected table is built in three parts: 12 discard rows, the 19 post-process rows and one
// clamp_copy row, 32 in all. Position is part of the contract, because kDiscardShaderCount divides
// the table by index.
TEST(EmbeddedShaders, ReplacementRowsInTableOrder) {
  struct Row {
    uint32_t hash;
    std::string shader;
  };
  // Several game hashes share one discard shader. What has to fit is the signature, so the choice
  // depends on the inputs and the number of render targets.
  const Row head[] = {
      {0x2df5c605, "discard_tex4_tex2"},      {0x359a3d61, "discard_tex4_tex2"},
      {0x7e7da90a, "discard_tex4_tex2_mrt5"}, {0xe35cd488, "discard_tex4_tex2"},
      {0xe749ed1b, "discard_tex4_tex2"},      {0xfce785b6, "discard_tex4_tex2"},
      {0xa9ebbbb6, "discard_tex2"},           {0x4badd720, "discard_tex4_tex2"},
      {0xc88835f4, "discard_tex4_tex2"},      {0x6cbc983b, "discard_tex4_tex2"},
      {0x6e939931, "discard_tex4"},           {0xbe98cb59, "discard_tex4"},
  };
  std::vector<Row> rows(std::begin(head), std::end(head));
  for (const PostProcessRow& row : kPostProcessRows) rows.push_back({row.hash, PostProcessName(row.hash)});
  rows.push_back({0x317a48b8, "clamp_copy"});
  // Stops the test on a mismatch, since the loop indexes both arrays with the same counter.
  ASSERT_EQ(std::size(kReplacementShaders), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i + 1);
    const ReplacementShader& got = kReplacementShaders[i];
    EXPECT_EQ(got.game_hash, rows[i].hash);
    const auto expected = std::find_if(AllShaders().begin(), AllShaders().end(),
                                       [&](const Expected& e) { return e.name == rows[i].shader; });
    ASSERT_NE(expected, AllShaders().end());
    // Compares addresses, not contents: a row must point at the embedded array itself, so equal
    // bytes stored elsewhere would fail.
    EXPECT_EQ(got.Bytecode().data(), expected->code.data());
    EXPECT_EQ(got.Bytecode().size(), expected->code.size());
    std::string error;
    const auto info = talvex::dxbc::Inspect(got.Bytecode(), &error);
    ASSERT_TRUE(info) << error;
    // Checks both directions: rows before the count must discard at once, and the rows after it
    // must not.
    EXPECT_EQ(DiscardsFirst(*info), i < kDiscardShaderCount);

    // The table that DllMain hands to the shader mod carries the same row.
    const auto it = custom_shaders.find(rows[i].hash);
    ASSERT_NE(it, custom_shaders.end());
    EXPECT_EQ(it->second.shader_hash, rows[i].hash);
    EXPECT_EQ(it->second.bytecode.data(), got.Bytecode().data());
    EXPECT_EQ(it->second.bytecode.size(), got.Bytecode().size());
    EXPECT_EQ(it->second.tracking_index, -1);
    // Every other field at its default: nothing decides per command, no code per API.
    const auto& shader = it->second;
    EXPECT_FALSE(shader.allow_replace || shader.allow_constants || shader.allow_draw || shader.after_draw ||
                 shader.select_pipeline);
    EXPECT_TRUE(shader.code_by_api.empty());
    EXPECT_TRUE(shader.view_bindings.empty());
  }
  // Every row was found above, so equal sizes mean that the map has no further entries and that no
  // two rows share a hash, which would have merged them.
  EXPECT_EQ(custom_shaders.size(), std::size(rows));
  // At a maximum load factor of 1 the entries cannot outnumber the buckets, which the next check
  // confirms.
  EXPECT_EQ(custom_shaders.max_load_factor(), 1.0f);
  EXPECT_GE(custom_shaders.bucket_count(), custom_shaders.size());
}

}  // namespace
}  // namespace game
