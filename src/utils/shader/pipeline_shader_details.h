// What the shader-replacement utility keeps for one game pipeline, inside the pipeline
// tracker's shared record: the replacement pipeline, its deep copy of the description and
// the injection data copied from the pipeline layout. Every module of the framework in
// the process reads and writes it, so its layout is fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bucket_table.h"
#include "base/vector.h"
#include "host/enums.h"
#include "host/objects.h"
#include "host/structs.h"
#include "utils/pipeline/shader_entry.h"
#include "utils/pipeline/subobjects.h"

namespace talvex::utils::shader {

// Where a descriptor of (type, register, space) sits in the injection layout.
struct DescriptorLocationKey {
  std::uint32_t type;
  std::uint32_t register_index;
  std::uint32_t space;

  friend constexpr bool operator==(const DescriptorLocationKey& a, const DescriptorLocationKey& b) {
    return a.type == b.type && a.register_index == b.register_index && a.space == b.space;
  }
};
static_assert(sizeof(DescriptorLocationKey) == 12);

struct DescriptorLocation {
  std::uint32_t parameter;
  std::uint32_t binding;
};
static_assert(sizeof(DescriptorLocation) == 8);

// The weighted sum is the bucket hash itself: every module must pick the same bucket.
struct DescriptorLocationHash {
  constexpr std::uint64_t operator()(const DescriptorLocationKey& k) const {
    return std::uint64_t{k.type} * 0x32348C9Du + std::uint64_t{k.register_index} * 0x37DA1FB9u +
           std::uint64_t{k.space} * 0xC54622FDu;
  }
};

using DescriptorLocationMap = base::BucketMap<DescriptorLocationKey, DescriptorLocation, DescriptorLocationHash>;
static_assert(sizeof(DescriptorLocationMap) == 64);

struct PipelineShaderDetails {
  PipelineShaderDetails() noexcept = default;
  PipelineShaderDetails(const PipelineShaderDetails&) = delete;
  PipelineShaderDetails& operator=(const PipelineShaderDetails&) = delete;
  PipelineShaderDetails(PipelineShaderDetails&& other) noexcept { MoveFrom(other); }
  PipelineShaderDetails& operator=(PipelineShaderDetails&& other) noexcept {
    if (this != &other) {
      FreeCopies();
      MoveFrom(other);
    }
    return *this;
  }
  ~PipelineShaderDetails() { FreeCopies(); }

  reshade::api::pipeline pipeline{0};
  reshade::api::device* device = nullptr;
  reshade::api::pipeline_layout layout{0};
  base::Vector<reshade::api::pipeline_subobject> subobjects;  // deep copy, see CloneSubobjects
  base::Vector<pipeline::ShaderEntry> shaders;
  reshade::api::pipeline replacement{0};
  std::uint32_t replaced_stages = 0;  // pipeline_stage bits
  std::uint8_t resolved = 0;
  std::uint8_t reserved0[3] = {};
  // A text of the standard library's shape that nothing in this framework sets: its bytes
  // stay zero and its presence byte 0, so there is nothing to free.
  std::uint8_t label[32] = {};
  std::uint8_t label_present = 0;
  std::uint8_t reserved1[7] = {};
  std::uint8_t destroyed = 0;
  std::uint8_t no_replacement = 0;
  std::uint8_t reserved2[6] = {};
  reshade::api::pipeline_layout clone_layout{0};
  reshade::api::pipeline_layout injection_layout{0};
  std::int32_t injection_index = -1;
  std::int32_t cbv_index = -1;
  std::uint32_t injection_offset = 0;
  std::uint32_t push_constant_stages = 0x7FFFFFFF;  // shader_stage bits
  base::Vector<reshade::api::descriptor_table> injection_tables;
  DescriptorLocationMap descriptor_locations;
  std::uint64_t destroy_count = 0;

 private:
  void FreeCopies() noexcept { pipeline::DestroySubobjects(subobjects.data(), subobjects.size()); }

  // Field by field; the containers hand over their storage.
  void MoveFrom(PipelineShaderDetails& o) noexcept {
    pipeline = o.pipeline;
    device = o.device;
    layout = o.layout;
    subobjects = std::move(o.subobjects);
    shaders = std::move(o.shaders);
    replacement = o.replacement;
    replaced_stages = o.replaced_stages;
    resolved = o.resolved;
    for (std::size_t i = 0; i < sizeof(label); ++i) label[i] = o.label[i];
    label_present = o.label_present;
    destroyed = o.destroyed;
    no_replacement = o.no_replacement;
    clone_layout = o.clone_layout;
    injection_layout = o.injection_layout;
    injection_index = o.injection_index;
    cbv_index = o.cbv_index;
    injection_offset = o.injection_offset;
    push_constant_stages = o.push_constant_stages;
    injection_tables = std::move(o.injection_tables);
    descriptor_locations = std::move(o.descriptor_locations);
    destroy_count = o.destroy_count;
  }
};

static_assert(sizeof(PipelineShaderDetails) == 264);
static_assert(offsetof(PipelineShaderDetails, pipeline) == 0);
static_assert(offsetof(PipelineShaderDetails, device) == 8);
static_assert(offsetof(PipelineShaderDetails, layout) == 16);
static_assert(offsetof(PipelineShaderDetails, subobjects) == 24);
static_assert(offsetof(PipelineShaderDetails, shaders) == 48);
static_assert(offsetof(PipelineShaderDetails, replacement) == 72);
static_assert(offsetof(PipelineShaderDetails, replaced_stages) == 80);
static_assert(offsetof(PipelineShaderDetails, resolved) == 84);
static_assert(offsetof(PipelineShaderDetails, label) == 88);
static_assert(offsetof(PipelineShaderDetails, label_present) == 120);
static_assert(offsetof(PipelineShaderDetails, destroyed) == 128);
static_assert(offsetof(PipelineShaderDetails, no_replacement) == 129);
static_assert(offsetof(PipelineShaderDetails, clone_layout) == 136);
static_assert(offsetof(PipelineShaderDetails, injection_layout) == 144);
static_assert(offsetof(PipelineShaderDetails, injection_index) == 152);
static_assert(offsetof(PipelineShaderDetails, cbv_index) == 156);
static_assert(offsetof(PipelineShaderDetails, injection_offset) == 160);
static_assert(offsetof(PipelineShaderDetails, push_constant_stages) == 164);
static_assert(offsetof(PipelineShaderDetails, injection_tables) == 168);
static_assert(offsetof(PipelineShaderDetails, descriptor_locations) == 192);
static_assert(offsetof(PipelineShaderDetails, destroy_count) == 256);

}  // namespace talvex::utils::shader
