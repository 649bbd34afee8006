/*
 * Keeps the descriptor tables made for pipeline layouts in a store shared between modules, and
 * frees them when their layout or device goes. InsertDescriptorTable fills a slot per layout and
 * set under a shard's exclusive lock, and the destroy handlers free and unlink an entry under that
 * same lock, so that a table is freed once. When mirroring is on, the update and copy handlers
 * also replay descriptor writes into vectors, one per heap, in the record that OnInitDevice hangs
 * on the device. Attach joins the store first, because the layout map and the mirroring flag live
 * in its payload.
 */
#include "utils/descriptor_table/descriptor_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include "frame/cross_addon.h"
#include "frame/log.h"
#include "frame/log_text.h"

namespace talvex::utils::descriptor_table {

// Takes effect in Attach, so it has to be set before this module attaches.
bool mirror_descriptor_updates = false;

namespace {

using reshade::addon_event;
using reshade::api::buffer_range;
using reshade::api::descriptor_heap;
using reshade::api::descriptor_table_copy;
using reshade::api::descriptor_table_update;
using reshade::api::descriptor_type;
using reshade::api::device;
using reshade::api::pipeline_layout;
using reshade::api::sampler_with_resource_view;
using DescriptorTable = reshade::api::descriptor_table;
namespace cross_addon = utils::cross_addon;

// The functions that use the payload test it for null first, so a call made before Join skips the
// shared part.
cross_addon::SharedStore<Payload> store(cross_addon::kDescriptorTableStore);

// The flag may be set by another module on another thread while descriptors are being updated,
// hence the atomic access to a plain byte.
bool MirrorOn(Payload& payload) {
  return std::atomic_ref<std::uint8_t>(payload.mirror_descriptor_updates).load(std::memory_order_acquire) != 0;
}

// Moves the kept handles to the front and frees them in one call; no allocation, so that
// the destroy paths can free and erase in one step under the shard lock. The vector is
// about to go with its record.
void FreeKeptTables(device* device, base::Vector<DescriptorTable>& tables) {
  // With {5, 0, 7} the front becomes {5, 7} and `end` points at index 2. FreeDescriptorTables then
  // meets no zero handle and passes the array straight on, without building its temporary vector.
  DescriptorTable* end = std::remove(tables.begin(), tables.end(), DescriptorTable{0});
  FreeDescriptorTables(device, tables.data(), static_cast<std::size_t>(end - tables.begin()));
}

// The record of a descriptor of `type` from element j of an update's array.
HeapDescriptor MirrorOf(descriptor_type type, const void* descriptors, std::uint32_t j) {
  // Zeroes the payload words that a type does not fill, so that an unused word reads as 0.
  HeapDescriptor d{};
  d.type = type;
  switch (type) {
    // The elements are pairs of sampler and view; only the view is kept, so the sampler cannot be
    // read back from the mirror.
    case descriptor_type::sampler_with_resource_view:
      d.payload[0] = static_cast<const sampler_with_resource_view*>(descriptors)[j].view.handle;
      break;
    case descriptor_type::texture_shader_resource_view:
    case descriptor_type::texture_unordered_access_view:
    case descriptor_type::buffer_shader_resource_view:
    case descriptor_type::buffer_unordered_access_view:
    case descriptor_type::acceleration_structure:
      // These types are all passed as arrays of single 64-bit handles, so one cast serves them.
      d.payload[0] = static_cast<const std::uint64_t*>(descriptors)[j];
      break;
    case descriptor_type::constant_buffer:
    case descriptor_type::shader_storage_buffer: {
      // Buffer 9 at offset 256 with size 64 is recorded as {9, 256, 64}.
      const buffer_range& r = static_cast<const buffer_range*>(descriptors)[j];
      d.payload[0] = r.buffer.handle;
      d.payload[1] = r.offset;
      d.payload[2] = r.size;
      break;
    }
    default:  // samplers and types without a payload here
      break;
  }
  return d;
}

// `end` is the exclusive end of the rejected range, that is the size the mirror would have needed,
// not the number of descriptors in the request.
void LogTooManyDescriptors(const char* function, descriptor_heap heap, std::uint64_t end) {
  Log(LogLevel::warning) << "utils::descriptor_table::" << function << "(Too many descriptors: " << end
                         << " in heap " << PrintHandle(heap.handle) << ", at most " << kMaxHeapDescriptors << ")";
}

// Turns an exception into a log line so that it does not unwind into the host. The body's result
// is not passed on; results leave through captured variables, such as `kept` in
// InsertDescriptorTable.
template <class Body>
void Guarded(const char* function, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "utils::descriptor_table::" << function << "(" << e.what() << ")";
  } catch (...) {
    Log(LogLevel::error) << "utils::descriptor_table::" << function << "(unknown exception)";
  }
}

// The mirror, when this device has one and mirroring is on.
DeviceData* MirrorFor(device* device) {
  // The flag is tested before the device lookup, so an update costs little while mirroring is off.
  // A null device gives null too, so handlers may call the device after a non-null result.
  Payload* payload = store.payload();
  if (payload == nullptr || !MirrorOn(*payload)) return nullptr;
  return GetDeviceData(device);
}

}  // namespace

Payload* SharedPayload() {
  return store.payload();
}

DeviceData* GetDeviceData(device* device) {
  if (device == nullptr) return nullptr;
  // Starts at 0 so that a device without a record yields null even if the call writes nothing.
  std::uint64_t value = 0;
  device->get_private_data(kDeviceDataGuid, &value);
  return reinterpret_cast<DeviceData*>(static_cast<std::uintptr_t>(value));
}

void FreeDescriptorTables(device* device, const DescriptorTable* tables, std::size_t count) {
  if (device == nullptr || tables == nullptr || count == 0) return;
  // Three cases follow: nothing live makes no call, all live passes the caller's array as it is,
  // and a mix is copied. For {4, 0, 6}, two of three are live and {4, 6} is gathered.
  const auto live = static_cast<std::size_t>(
      std::count_if(tables, tables + count, [](DescriptorTable t) { return t.handle != 0; }));
  if (live == 0) return;
  if (live == count && count <= UINT32_MAX) {
    device->free_descriptor_tables(static_cast<std::uint32_t>(count), tables);
    return;
  }
  // This path allocates and so can throw; FreeKeptTables stays clear of it by compacting first.
  std::vector<DescriptorTable> gathered;
  gathered.reserve(live);
  for (std::size_t i = 0; i < count; ++i)
    if (tables[i].handle != 0) gathered.push_back(tables[i]);
  // The host's count has 32 bits, so a longer list goes in several calls.
  for (std::size_t first = 0; first < gathered.size(); first += UINT32_MAX) {
    const std::size_t n = std::min<std::size_t>(gathered.size() - first, UINT32_MAX);
    device->free_descriptor_tables(static_cast<std::uint32_t>(n), gathered.data() + first);
  }
}

void OnInitDevice(device* device) {
  if (device == nullptr) return;
  Guarded("OnInitDevice", [&] {
    // Allocated before the old record is touched: if this throws, the device keeps what it had.
    auto* data = base::HeapNew<DeviceData>();
    // A device initialised again without its destroy event: its old record goes.
    DeviceData* old = GetDeviceData(device);
    // The new address replaces the old one before the delete, so the device does not go on naming
    // a freed record.
    device->set_private_data(kDeviceDataGuid, reinterpret_cast<std::uintptr_t>(data));
    base::HeapDelete(old);
  });
}

void OnDestroyDevice(device* device) {
  if (device == nullptr) return;
  if (Payload* payload = store.payload()) {
    // Freed and erased in one step under each shard's exclusive lock, so that a layout's
    // destroy event on another thread cannot free the same tables again.
    payload->layouts.erase_if([device](const std::uint64_t&, LayoutDescriptorTables& entry) {
      if (entry.device != device) return false;
      FreeKeptTables(device, entry.tables);
      return true;
    });
  }
  if (DeviceData* data = GetDeviceData(device)) {
    // Cleared before the delete, so a repeated destroy event finds no record to delete again.
    device->set_private_data(kDeviceDataGuid, 0);
    base::HeapDelete(data);
  }
}

void OnDestroyPipelineLayout(device* device, pipeline_layout layout) {
  if (layout.handle == 0) return;
  Payload* payload = store.payload();
  // Spares the exclusive lock for layouts without tables. It is only a hint: the entry may be gone
  // once the lock is held, so the extraction tests its result again.
  if (payload == nullptr || !payload->layouts.contains(layout.handle)) return;
  const std::uint64_t key = layout.handle;
  LayoutTable::Table::node_type* node = nullptr;
  payload->layouts.WithShardExclusive(key, [&](LayoutTable::Table& shard) {
    node = shard.ExtractHashed(key, LayoutTable::HashOf(key));
    // Falls back on the device recorded at insertion when the event carries none.
    if (node != nullptr) FreeKeptTables(device != nullptr ? device : node->value.device, node->value.tables);
  });
  // The node is already unlinked, so its memory can be released outside the lock.
  LayoutTable::Table::DestroyNode(node);
}

// Returns false on every path, which tells ReShade to carry out the application's own update; the
// handler only records it.
bool OnUpdateDescriptorTables(device* device, std::uint32_t count, const descriptor_table_update* updates) {
  if (count == 0 || updates == nullptr) return false;
  DeviceData* data = MirrorFor(device);
  if (data == nullptr) return false;
  Guarded("OnUpdateDescriptorTables", [&] {
    base::ExclusiveLock lock(data->lock);
    for (std::uint32_t i = 0; i < count; ++i) {
      const descriptor_table_update& u = updates[i];
      if (u.count == 0 || u.descriptors == nullptr) continue;
      descriptor_heap heap{0};
      std::uint32_t offset = 0;
      // Turns table, binding and array offset into a flat index in a heap, so tables that overlap
      // in a heap share their mirror entries.
      device->get_descriptor_heap_offset(u.table, u.binding, u.array_offset, &heap, &offset);
      if (heap.handle == 0) continue;  // no heap behind the table: nothing to mirror
      // Summed in 64 bits: offset 0xFFFFFFF0 with count 0x20 would wrap to 0x10 in 32 bits and
      // pass the limit, but gives 0x100000010 here and is refused.
      const std::uint64_t end = std::uint64_t{offset} + u.count;
      if (end > kMaxHeapDescriptors) {
        LogTooManyDescriptors("OnUpdateDescriptorTables", heap, end);
        continue;
      }
      base::Vector<HeapDescriptor>& mirror = *data->heap_descriptors.try_emplace(heap.handle).first;
      // The mirror grows to the highest index written: offset 100 with count 4 needs 104 entries.
      if (mirror.size() < end) mirror.resize(static_cast<std::size_t>(end));
      for (std::uint32_t j = 0; j < u.count; ++j) mirror[offset + j] = MirrorOf(u.type, u.descriptors, j);
    }
  });
  return false;
}

bool OnCopyDescriptorTables(device* device, std::uint32_t count, const descriptor_table_copy* copies) {
  if (count == 0 || copies == nullptr) return false;
  DeviceData* data = MirrorFor(device);
  if (data == nullptr) return false;
  Guarded("OnCopyDescriptorTables", [&] {
    base::ExclusiveLock lock(data->lock);
    for (std::uint32_t i = 0; i < count; ++i) {
      const descriptor_table_copy& c = copies[i];
      descriptor_heap source_heap{0}, dest_heap{0};
      std::uint32_t source_offset = 0, dest_offset = 0;
      device->get_descriptor_heap_offset(c.source_table, c.source_binding, c.source_array_offset, &source_heap,
                                         &source_offset);
      device->get_descriptor_heap_offset(c.dest_table, c.dest_binding, c.dest_array_offset, &dest_heap,
                                         &dest_offset);
      if (source_heap.handle == 0 || dest_heap.handle == 0) continue;
      const std::uint64_t source_end = std::uint64_t{source_offset} + c.count;
      const std::uint64_t dest_end = std::uint64_t{dest_offset} + c.count;
      // The source needs no such test: the handlers here do not grow a mirror past the limit, so a
      // source range beyond it fails the size check below.
      if (dest_end > kMaxHeapDescriptors) {
        LogTooManyDescriptors("OnCopyDescriptorTables", dest_heap, dest_end);
        continue;
      }
      // Nodes of the heap map never move, so the first vector stays put while the second is
      // added; both may be one vector.
      base::Vector<HeapDescriptor>* source = data->heap_descriptors.try_emplace(source_heap.handle).first;
      base::Vector<HeapDescriptor>* dest = data->heap_descriptors.try_emplace(dest_heap.handle).first;
      // Entries past the source's end cannot be read: with 10 mirrored, a copy of 8 to 11 is
      // skipped whole.
      if (source->size() < source_end || c.count == 0) continue;
      if (dest->size() < dest_end) dest->resize(static_cast<std::size_t>(dest_end));
      // After the growth, which may have moved the source's storage when it is the same heap;
      // the ranges may overlap.
      std::memmove(dest->data() + dest_offset, source->data() + source_offset, c.count * sizeof(HeapDescriptor));
    }
  });
  return false;
}

DescriptorTable FindDescriptorTable(pipeline_layout layout, std::uint32_t set) {
  DescriptorTable found{0};
  Payload* payload = store.payload();
  if (payload == nullptr || layout.handle == 0) return found;
  // The handle is copied out inside the callback, since a later insert may resize the vector and a
  // destroy event may erase the entry.
  payload->layouts.if_contains(layout.handle, [&](const LayoutDescriptorTables& entry) {
    if (set < entry.tables.size()) found = entry.tables[set];
  });
  return found;
}

DescriptorTable InsertDescriptorTable(device* device, pipeline_layout layout, std::uint32_t set,
                                      DescriptorTable table) {
  Payload* payload = store.payload();
  if (payload == nullptr || layout.handle == 0 || table.handle == 0) return {0};
  // In 64 bits, set 0xFFFFFFFF gives 0x100000000 rather than 0. Set 65535 is the last one
  // accepted.
  const std::uint64_t sets = std::uint64_t{set} + 1;
  if (sets > kMaxTables) {
    Log(LogLevel::warning) << "utils::descriptor_table::InsertDescriptorTable(Too many sets: " << sets
                           << " for layout " << PrintHandle(layout.handle) << ", at most " << kMaxTables << ")";
    return {0};
  }
  // Stays 0 if the body throws, which tells the caller that its table was not kept.
  DescriptorTable kept{0};
  Guarded("InsertDescriptorTable", [&] {
    const std::uint64_t key = layout.handle;
    payload->layouts.WithShardExclusive(key, [&](LayoutTable::Table& shard) {
      if (LayoutDescriptorTables* entry = shard.find(key)) {
        if (entry->tables.size() < sets) entry->tables.resize(static_cast<std::size_t>(sets));
        entry->device = device;
        // The first table wins: when two threads allocate for one set, the second gets the first's
        // handle back and knows to free its own.
        if (entry->tables[set].handle == 0) entry->tables[set] = table;
        kept = entry->tables[set];
        return;
      }
      // Completed before it enters the shard, so a throw during the resize leaves no half-filled
      // entry.
      LayoutDescriptorTables fresh;
      fresh.device = device;
      fresh.tables.resize(static_cast<std::size_t>(sets));
      fresh.tables[set] = table;
      shard.EmplaceHashed(key, LayoutTable::HashOf(key), std::move(fresh));
      kept = table;
    });
  });
  return kept;
}

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    const bool joined = store.Join();
    // A vote is only ever added here, so attaching a module that does not want mirroring leaves
    // another's vote in force.
    if (Payload* payload = store.payload(); payload != nullptr && mirror_descriptor_updates)
      std::atomic_ref<std::uint8_t>(payload->mirror_descriptor_updates).fetch_or(1, std::memory_order_acq_rel);
    if (joined) Log(LogLevel::info) << "DescriptorTableUtil attached.";
    store.Subscribe<addon_event::init_device>(&OnInitDevice, true);
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, true);
    store.Subscribe<addon_event::destroy_pipeline_layout>(&OnDestroyPipelineLayout, true);
    // The mirror handlers pass this module's own flag, but once called they go by the shared one,
    // through MirrorFor.
    store.Subscribe<addon_event::update_descriptor_tables>(&OnUpdateDescriptorTables, mirror_descriptor_updates);
    store.Subscribe<addon_event::copy_descriptor_tables>(&OnCopyDescriptorTables, mirror_descriptor_updates);
  } else if (reason == DLL_PROCESS_DETACH) {
    // Names the same handlers as the subscriptions above; one added there needs its entry here
    // too.
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_device>(&OnInitDevice),
        cross_addon::HandlerOf<addon_event::destroy_device>(&OnDestroyDevice),
        cross_addon::HandlerOf<addon_event::destroy_pipeline_layout>(&OnDestroyPipelineLayout),
        cross_addon::HandlerOf<addon_event::update_descriptor_tables>(&OnUpdateDescriptorTables),
        cross_addon::HandlerOf<addon_event::copy_descriptor_tables>(&OnCopyDescriptorTables),
    });
  }
}

}  // namespace talvex::utils::descriptor_table
