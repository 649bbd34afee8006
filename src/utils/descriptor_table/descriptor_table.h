// DescriptorTableUtil: owns the descriptor tables that the shader mod allocates for the
// injected sets of pipeline layouts and frees them with their layout or device. Optionally
// mirrors, per device, the descriptors the application writes into descriptor heaps.
// The table is shared by every add-on module of the framework in the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bucket_table.h"
#include "base/rw_lock.h"
#include "base/sharded_map.h"
#include "base/vector.h"
#include "host/api.h"
#include "platform/windows.h"

namespace talvex::utils::descriptor_table {

// This module's vote for mirroring descriptor updates (ORed into the store; off here).
extern bool mirror_descriptor_updates;

// Growth limits: a mirrored heap holds at most kMaxHeapDescriptors entries and a layout at
// most kMaxTables sets; a request beyond changes nothing and logs a warning.
inline constexpr std::uint64_t kMaxHeapDescriptors = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kMaxTables = std::uint64_t{1} << 16;

struct LayoutDescriptorTables {
  reshade::api::device* device = nullptr;
  base::Vector<reshade::api::descriptor_table> tables;  // by set; 0 where none
};

using LayoutTable = base::ShardedMap<std::uint64_t, LayoutDescriptorTables>;
static_assert(sizeof(LayoutTable::Table::node_type) == 40);
static_assert(offsetof(LayoutTable::Table::node_type, value) + offsetof(LayoutDescriptorTables, device) == 8);
static_assert(offsetof(LayoutTable::Table::node_type, value) + offsetof(LayoutDescriptorTables, tables) == 16);

struct Payload {
  std::uint8_t mirror_descriptor_updates = 0;  // through std::atomic_ref
  std::uint8_t reserved[63] = {};
  LayoutTable layouts;
};
static_assert(sizeof(Payload) == 1088);
static_assert(offsetof(Payload, mirror_descriptor_updates) == 0);
static_assert(offsetof(Payload, layouts) == 64);

// One mirrored descriptor: its type and a payload by type (a view handle, a buffer range).
struct HeapDescriptor {
  reshade::api::descriptor_type type;
  std::uint32_t reserved;
  std::uint64_t payload[3];
};
static_assert(sizeof(HeapDescriptor) == 32);
static_assert(offsetof(HeapDescriptor, payload) == 8);

// Hung on each device under kDeviceDataGuid, on the process heap: the module that frees it
// may not be the one that made it.
struct DeviceData {
  base::BucketMap<std::uint64_t, std::uint64_t> reserved;  // unused, kept for the layout
  base::BucketMap<std::uint64_t, base::Vector<HeapDescriptor>> heap_descriptors;
  base::RwLock lock;  // guards heap_descriptors
};
static_assert(sizeof(DeviceData) == 136);
static_assert(offsetof(DeviceData, heap_descriptors) == 64);
static_assert(offsetof(DeviceData, lock) == 128);

// {018FA2C9-7A8B-76DC-BC84-87C53574223F} in its byte order.
inline constexpr std::uint8_t kDeviceDataGuid[16] = {0xC9, 0xA2, 0x8F, 0x01, 0x8B, 0x7A, 0xDC, 0x76,
                                                     0xBC, 0x84, 0x87, 0xC5, 0x35, 0x74, 0x22, 0x3F};

// Reason 1 joins the store and subscribes, 0 withdraws the subscriptions and leaves.
void Attach(DWORD reason);

void OnInitDevice(reshade::api::device* device);
void OnDestroyDevice(reshade::api::device* device);
void OnDestroyPipelineLayout(reshade::api::device* device, reshade::api::pipeline_layout layout);
bool OnUpdateDescriptorTables(reshade::api::device* device, std::uint32_t count,
                              const reshade::api::descriptor_table_update* updates);
bool OnCopyDescriptorTables(reshade::api::device* device, std::uint32_t count,
                            const reshade::api::descriptor_table_copy* copies);

// One free_descriptor_tables call with the non-null handles of the list, if there are any.
void FreeDescriptorTables(reshade::api::device* device, const reshade::api::descriptor_table* tables,
                          std::size_t count);

// The table kept for (layout, set), or 0.
reshade::api::descriptor_table FindDescriptorTable(reshade::api::pipeline_layout layout, std::uint32_t set);
// Keeps `table` for (layout, set) on `device` unless one is kept there already. Returns the
// table kept, or 0 when none can be (a set beyond the limit, no room); the caller frees its
// own table whenever the result is not it.
reshade::api::descriptor_table InsertDescriptorTable(reshade::api::device* device,
                                                     reshade::api::pipeline_layout layout, std::uint32_t set,
                                                     reshade::api::descriptor_table table);

// The device's record, or null.
DeviceData* GetDeviceData(reshade::api::device* device);
// The shared table and payload, or null before this module has joined the store.
Payload* SharedPayload();

}  // namespace talvex::utils::descriptor_table
