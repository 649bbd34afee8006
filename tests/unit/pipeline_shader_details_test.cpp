// The shader utility's per-pipeline details: their defaults, and a move that hands over
// every container's storage while destruction gives every block back.
#include "utils/shader/pipeline_shader_details.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/process/process.h"

namespace talvex::utils::shader {
namespace {

using namespace reshade::api;

// The two indices start at -1, not 0, so a set index of 0 can be told from no index.
TEST(PipelineShaderDetails, DefaultIsEmptyWithNoInjection) {
  PipelineShaderDetails d;
  EXPECT_EQ(d.pipeline.handle, 0u);
  EXPECT_EQ(d.device, nullptr);
  EXPECT_TRUE(d.subobjects.empty());
  EXPECT_TRUE(d.shaders.empty());
  EXPECT_EQ(d.replacement.handle, 0u);
  EXPECT_EQ(d.replaced_stages, 0u);
  EXPECT_EQ(d.resolved, 0);
  EXPECT_EQ(d.label_present, 0);
  for (std::uint8_t b : d.label) EXPECT_EQ(b, 0);
  EXPECT_EQ(d.destroyed, 0);
  EXPECT_EQ(d.no_replacement, 0);
  EXPECT_EQ(d.injection_index, -1);
  EXPECT_EQ(d.cbv_index, -1);
  EXPECT_EQ(d.injection_offset, 0u);
  // The same bits as pipeline_stage::all, so the default covers every stage, unlike
  // replaced_stages, which starts with none.
  EXPECT_EQ(d.push_constant_stages, 0x7FFFFFFFu);
  EXPECT_EQ(d.descriptor_locations.size(), 0u);
  EXPECT_EQ(d.destroy_count, 0u);
}

TEST(PipelineShaderDetails, BucketHashIsTheUnmixedWeightedSum) {
  // Each field has its own multiplier, and the sum is kept in 64 bits: 3 * 0xC54622FD alone no
  // longer fits in 32.
  EXPECT_EQ(DescriptorLocationHash()({1, 2, 3}), 0x32348C9Dull + 2 * 0x37DA1FB9ull + 3 * 0xC54622FDull);
  // The largest field value needs a 62-bit product; a 32-bit multiplication would wrap to
  // 0xCDCB7363 and fail here.
  EXPECT_EQ(DescriptorLocationHash()({0xFFFFFFFF, 0, 0}), 0xFFFFFFFFull * 0x32348C9Dull);
}

TEST(PipelineShaderDetails, MoveTakesTheStorageAndDestructionFreesIt) {
  auto& process = sim::Process::Get();
  // Taken before the inner scope opens, so blocks that already exist don't count and the final
  // comparison sees only what a, b and c allocated.
  const std::size_t blocks = process.LiveHeapBlocks();
  {
    char code[] = "code";
    shader_desc sd{code, sizeof(code), "main", 0, nullptr, nullptr};
    const pipeline_subobject source{pipeline_subobject_type::pixel_shader, 1, &sd};
    PipelineShaderDetails a;
    a.pipeline = {3};
    a.subobjects = pipeline::CloneSubobjects(&source, 1);
    a.shaders.push_back({0, 0x1234, 0x80});
    a.replacement = {9};
    a.replaced_stages = 0x80;
    a.resolved = 1;
    a.injection_index = 2;
    a.push_constant_stages = 0x10;
    a.injection_tables.push_back({44});
    a.descriptor_locations.try_emplace({6, 13, 50}, DescriptorLocation{1, 2});
    a.destroy_count = 5;
    // Equal contents would also pass after a copy, so the buffer addresses are noted before the
    // move and compared after it.
    const void* subobjects = a.subobjects.data();
    const void* shaders = a.shaders.data();
    const void* tables = a.injection_tables.data();

    PipelineShaderDetails b(std::move(a));
    EXPECT_EQ(b.subobjects.data(), subobjects);
    EXPECT_EQ(b.shaders.data(), shaders);
    EXPECT_EQ(b.injection_tables.data(), tables);
    EXPECT_TRUE(a.subobjects.empty() && a.shaders.empty() && a.injection_tables.empty());
    EXPECT_EQ(a.descriptor_locations.size(), 0u);
    // ASSERT stops the test on a missing key, since the next line dereferences what find returns.
    ASSERT_NE(b.descriptor_locations.find({6, 13, 50}), nullptr);
    EXPECT_EQ(b.descriptor_locations.find({6, 13, 50})->binding, 2u);
    EXPECT_EQ(b.pipeline.handle, 3u);
    EXPECT_EQ(b.replacement.handle, 9u);
    EXPECT_EQ(b.injection_index, 2);
    EXPECT_EQ(b.push_constant_stages, 0x10u);
    EXPECT_EQ(b.destroy_count, 5u);

    // Assigning over details that hold a copy frees that copy first.
    PipelineShaderDetails c;
    // This second clone has its own blocks. If the assignment dropped them unfreed, the pointer
    // check below would still pass and only the final block count would show it.
    c.subobjects = pipeline::CloneSubobjects(&source, 1);
    c = std::move(b);
    EXPECT_EQ(c.subobjects.data(), subobjects);
  }
  EXPECT_EQ(process.LiveHeapBlocks(), blocks);
}

}  // namespace
}  // namespace talvex::utils::shader
