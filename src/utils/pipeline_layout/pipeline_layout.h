// PipelineLayoutUtil: a deep copy of every pipeline layout's parameters, with the injection
// result that the shader mod stores for it. The table is shared by every add-on module of
// the framework in the process, so the record's layout is fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/hash.h"
#include "base/node_map.h"
#include "base/sharded_map.h"
#include "base/vector.h"
#include "host/api.h"
#include "platform/windows.h"

namespace talvex::utils::pipeline_layout {

// Where a shader register of the injected ranges is found: key {type, register, space}.
struct DescriptorLocationKey {
  std::uint32_t type;
  std::uint32_t register_index;
  std::uint32_t register_space;
  friend constexpr bool operator==(const DescriptorLocationKey&, const DescriptorLocationKey&) = default;
};
static_assert(sizeof(DescriptorLocationKey) == 12);

struct DescriptorLocation {
  std::uint32_t param_index;
  std::uint32_t binding;
};
static_assert(sizeof(DescriptorLocation) == 8);

// The three fields weighted and summed in 64 bits, then mixed.
struct DescriptorLocationHash {
  static constexpr std::uint64_t WeightedSum(const DescriptorLocationKey& key) {
    return std::uint64_t{key.type} * 0x32348C9Dull + std::uint64_t{key.register_index} * 0x37DA1FB9ull +
           std::uint64_t{key.register_space} * 0xC54622FDull;
  }
  constexpr std::uint64_t operator()(const DescriptorLocationKey& key) const { return base::Mix(WeightedSum(key)); }
};

using DescriptorLocations = base::NodeMap<DescriptorLocationKey, DescriptorLocation, DescriptorLocationHash>;
static_assert(sizeof(DescriptorLocations) == 48);
static_assert(sizeof(DescriptorLocations::node_type) == 20);

struct PipelineLayoutData {
  base::Vector<reshade::api::pipeline_layout_param> params;
  base::Vector<base::Vector<reshade::api::descriptor_range>> ranges;
  base::Vector<base::Vector<reshade::api::sampler_desc>> static_samplers;
  reshade::api::pipeline_layout layout{0};
  reshade::api::pipeline_layout clone_layout{0};
  reshade::api::pipeline_layout injection_layout{0};
  std::int32_t injection_index = -1;
  std::int32_t cbv_index = -1;
  std::uint32_t injection_offset = 0;
  std::uint32_t reserved0 = 0;
  DescriptorLocations descriptor_locations;
  std::uint8_t flag = 0;
  std::uint8_t reserved1[7] = {};
  base::Vector<base::Vector<reshade::api::descriptor_range_with_static_samplers>> ranges_with_static_samplers;
};
static_assert(sizeof(PipelineLayoutData) == 192);
static_assert(offsetof(PipelineLayoutData, params) == 0);
static_assert(offsetof(PipelineLayoutData, ranges) == 24);
static_assert(offsetof(PipelineLayoutData, static_samplers) == 48);
static_assert(offsetof(PipelineLayoutData, layout) == 72);
static_assert(offsetof(PipelineLayoutData, clone_layout) == 80);
static_assert(offsetof(PipelineLayoutData, injection_layout) == 88);
static_assert(offsetof(PipelineLayoutData, injection_index) == 96);
static_assert(offsetof(PipelineLayoutData, cbv_index) == 100);
static_assert(offsetof(PipelineLayoutData, injection_offset) == 104);
static_assert(offsetof(PipelineLayoutData, descriptor_locations) == 112);
static_assert(offsetof(PipelineLayoutData, flag) == 160);
static_assert(offsetof(PipelineLayoutData, ranges_with_static_samplers) == 168);

// The table, keyed by the layout handle; the record sits 8 bytes into its node.
using LayoutTable = base::ShardedMap<std::uint64_t, PipelineLayoutData>;
static_assert(offsetof(LayoutTable::Table::node_type, value) == 8);

struct Payload {
  LayoutTable layouts;
};
static_assert(sizeof(Payload) == 1024);

// Reason 1 joins the shared store and subscribes the two handlers, 0 withdraws them and
// leaves; other reasons do nothing.
void Attach(DWORD reason);

void OnInitPipelineLayout(reshade::api::device* device, std::uint32_t param_count,
                          const reshade::api::pipeline_layout_param* params, reshade::api::pipeline_layout layout);
void OnDestroyPipelineLayout(reshade::api::device* device, reshade::api::pipeline_layout layout);

// The layout's record, or null (with a level-1 line) when there is none. The address stays
// valid until the layout's destroy event.
PipelineLayoutData* GetPipelineLayout(reshade::api::pipeline_layout layout);

// Runs update(record, context) under the exclusive lock of the record's shard; false (with a
// level-1 line) when there is no record. The update must not call back into this table.
using UpdateFunction = void (*)(PipelineLayoutData& data, void* context);
bool UpdatePipelineLayoutData(reshade::api::pipeline_layout layout, UpdateFunction update, void* context);
template <class Fn>
bool UpdatePipelineLayoutData(reshade::api::pipeline_layout layout, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return UpdatePipelineLayoutData(
      layout, [](PipelineLayoutData& data, void* context) { (*static_cast<F*>(context))(data); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// The shared table, or null before this module has joined the store (for the readers that
// copy fields under the shard's shared lock).
LayoutTable* Table();

}  // namespace talvex::utils::pipeline_layout
