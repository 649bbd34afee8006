/*
 * Keeps one record per device with the constant buffers and descriptor ranges that custom shaders
 * need. InstallBindingRanges must run before OnInitDevice: it attaches the callables by which
 * BuildSharedConstants recognises its bindings, and may add a binding that the range builders have
 * to see. OnInitDevice then creates the record and fills it from the custom shader table. Later
 * the two range callables find the record through the command list's device and return the buffer
 * range to bind. OnDestroyDevice releases the buffers and the record. records_lock guards the map
 * of records, while each record's own lock guards its buffers when ranges are requested.
 */
#include "mods/shader/device_data.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <cstring>
#include <exception>
#include <tuple>

#include "frame/log.h"
#include "mods/shader/injection.h"

namespace talvex::mods::shader {

namespace {

using reshade::api::buffer_range;
using reshade::api::descriptor_range;
using reshade::api::descriptor_type;
using reshade::api::device_api;
using reshade::api::pipeline_layout_param;
using reshade::api::pipeline_layout_param_type;
using reshade::api::resource;
using reshade::api::shader_stage;

// What the range callables return when they have nothing to bind; buffer handle 0 means no buffer.
constexpr buffer_range kNullRange{{0}, 0, UINT64_MAX};
constexpr std::uint8_t kDeviceDataGuid[16] = {0x9C, 0x7B, 0x8E, 0x01, 0xFD, 0x23, 0x63, 0x78,
                                              0xBA, 0xF8, 0xA8, 0xDA, 0xD2, 0xA6, 0xDB, 0x9D};
// Only its address is used, as a value that differs between modules loaded in one process.
const char module_marker = 0;

// The records this module made, also kept here: a device may outlive the module (its
// destroy event then never reaches this module), and the module's detach frees them without
// touching a device that may be gone.
std::shared_mutex records_lock;
// The map owns the records through unique_ptr, so a record stays at its address while other
// devices come and go. Raw pointers to it hold until its entry is erased or the map is cleared.
std::map<reshade::api::device*, std::unique_ptr<InjectionDeviceData>> records;

// The GUID with this module's own address mixed into its last 8 bytes: two modules of the
// framework on one device keep a record each and never free the other's.
const std::uint8_t* DeviceDataKey() {
  static const auto key = [] {
    std::array<std::uint8_t, 16> k{};
    std::memcpy(k.data(), kDeviceDataGuid, 16);
    const auto mix = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&module_marker));
    // XORs the address in from its lowest byte up: for 0x1234, k[8] is mixed with 0x34 and k[9]
    // with 0x12, and the other bytes stay as they are.
    for (int i = 0; i < 8; ++i) k[8 + i] ^= static_cast<std::uint8_t>(mix >> (8 * i));
    return k;
  }();
  return key.data();
}

std::uint64_t Number(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Bytes for `floats` 4-byte values, rounded up to the 256-byte multiple that Direct3D 12 demands
// of constant buffer views. 5 floats are 20 bytes and give 256; 65 are 260 bytes and give 512; 0
// gives 0.
std::uint64_t SliceSize(std::uint64_t floats) { return (4 * floats + 255) / 256 * 256; }

// Returns handle 0 on failure. The cpu_to_gpu heap is what lets callers map and write the buffer,
// and the caller must destroy it or store it in the device record.
resource MakeConstantBuffer(reshade::api::device* device, std::uint64_t size) {
  reshade::api::resource_desc desc{};
  desc.type = reshade::api::resource_type::buffer;
  desc.buffer.size = size;
  desc.heap = reshade::api::memory_heap::cpu_to_gpu;
  desc.usage = reshade::api::resource_usage::constant_buffer;
  resource made{0};
  if (!device->create_resource(desc, nullptr, reshade::api::resource_usage::constant_buffer, &made)) return {0};
  return made;
}

descriptor_range RangeOf(descriptor_type type, std::uint32_t binding, std::uint32_t slot, std::uint32_t space) {
  return {binding, slot, space, 1, shader_stage::all, 1, type};
}

// A slice planned in the first pass and copied in the second. The span does not own its floats, so
// they must stay in place until the copy.
struct Pending {
  BindingId binding;
  std::span<const float> floats;
  ConstantSlice slice;
};

// Works in two passes because the buffer's size is known only once every slice is measured. If
// creating or mapping fails, the record keeps handle 0 and no slices, and SharedConstantsRange
// answers with kNullRange.
void BuildSharedConstants(reshade::api::device* device, InjectionDeviceData& data) {
  std::vector<Pending> pending;
  std::uint64_t total = 0;
  CustomShaders().for_each([&](const std::uint32_t& hash, const CustomShader& shader) {
    for (std::size_t i = 0; i < shader.view_bindings.size(); ++i) {
      const CustomShaderViewBinding& b = shader.view_bindings[i];
      // target() gives null unless the callable holds exactly a SharedConstantsRange, so bindings
      // with a buffer callable of their own take no space here.
      if (b.type != descriptor_type::constant_buffer || !b.get_constants ||
          b.get_buffer_range.target<SharedConstantsRange>() == nullptr)
        continue;
      const std::span<const float> floats = b.get_constants();
      if (floats.empty()) continue;
      const std::uint64_t size = SliceSize(floats.size());
      // The running total is the slice's offset: 5 floats followed by 65 get {0, 256} and {256,
      // 512}, and the buffer becomes 768 bytes.
      pending.push_back({{hash, static_cast<std::uint32_t>(i)}, floats, {total, size}});
      total += size;
    }
  });
  if (total == 0) return;
  const resource buffer = MakeConstantBuffer(device, total);
  if (buffer.handle == 0) {
    Log(LogLevel::error) << "mods::shader::OnInitDevice(failed to create shared constants buffer)";
    return;
  }
  void* mapped = nullptr;
  if (!device->map_buffer_region(buffer, 0, total, reshade::api::map_access::write_only, &mapped) ||
      mapped == nullptr) {
    Log(LogLevel::error) << "mods::shader::OnInitDevice(failed to map shared constants buffer)";
    // The record does not hold this handle yet, so OnDestroyDevice could not release the buffer
    // later.
    device->destroy_resource(buffer);
    return;
  }
  for (const Pending& p : pending) {
    std::memcpy(static_cast<std::uint8_t*>(mapped) + p.slice.offset, p.floats.data(), p.floats.size_bytes());
    data.slices[p.binding] = p.slice;
  }
  device->unmap_buffer_region(buffer);
  data.shared_constants_buffer = buffer;
}

// Copies the injection values once, at device creation; RootConstantsRange only hands out the
// range and does not write to it again.
void BuildRootConstants(reshade::api::device* device, InjectionDeviceData& data) {
  const AttachFlags& f = Flags();
  if (f.injection == nullptr || f.injection_count == 0) return;
  const std::uint64_t size = SliceSize(f.injection_count);
  const resource buffer = MakeConstantBuffer(device, size);
  if (buffer.handle == 0) {
    Log(LogLevel::error) << "mods::shader::OnInitDevice(failed to create root-signature constants buffer)";
    return;
  }
  void* mapped = nullptr;
  if (!device->map_buffer_region(buffer, 0, size, reshade::api::map_access::write_only, &mapped) ||
      mapped == nullptr) {
    Log(LogLevel::error) << "mods::shader::OnInitDevice(failed to map root-signature constants buffer)";
    device->destroy_resource(buffer);
    return;
  }
  std::memcpy(mapped, f.injection, 4 * std::size_t{f.injection_count});
  device->unmap_buffer_region(buffer);
  data.root_constants_range = {buffer, 0, size};
}

// Vulkan: one descriptor set per space, each binding its slot. False on a conflict.
bool BuildVulkanSets(InjectionDeviceData& data) {
  // Ordered by space, then slot. The ranges of a set thus come out in binding order, and the last
  // key carries the highest space.
  std::map<std::pair<std::uint32_t, std::uint32_t>, descriptor_range> ranges;
  bool conflict = false;
  CustomShaders().for_each([&](const std::uint32_t&, const CustomShader& shader) {
    for (const CustomShaderViewBinding& b : shader.view_bindings) {
      if (conflict) return;
      // Shaders that use the same space and slot with the same type share one range; the first one
      // seen is kept.
      auto [it, made] = ranges.try_emplace({b.space, b.slot}, RangeOf(b.type, b.slot, b.slot, b.space));
      if (!made && it->second.type != b.type) {
        Log(LogLevel::error) << "mods::shader::OnInitDevice(Conflicting Vulkan descriptor types at set " << b.space
                             << ", binding " << b.slot << ")";
        conflict = true;
      }
    }
  });
  if (conflict) {
    data.descriptor_injection_ranges.clear();
    data.descriptor_injection_params.clear();
    return false;
  }
  if (ranges.empty()) return true;
  const std::uint32_t highest = ranges.rbegin()->first.first;
  // One entry for each space up to the highest, so that a parameter's index equals its set number.
  // Bindings in spaces 0 and 2 give three parameters, the middle one with count 0 and null ranges.
  data.descriptor_injection_ranges.resize(std::size_t{highest} + 1);
  // All lists are filled before the next loop takes their data() pointers; a later push_back could
  // move an array and leave its parameter dangling.
  for (const auto& [key, range] : ranges) data.descriptor_injection_ranges[key.first].push_back(range);
  for (std::uint32_t set = 0; set <= highest; ++set) {
    pipeline_layout_param p{};
    p.type = pipeline_layout_param_type::descriptor_table;
    const auto& list = data.descriptor_injection_ranges[set];
    p.descriptor_table.count = static_cast<std::uint32_t>(list.size());
    p.descriptor_table.ranges = list.empty() ? nullptr : list.data();
    data.descriptor_injection_params.push_back(p);
  }
  return true;
}

// Every other API: one range per (type, space), widened over its registers, then one
// push-descriptors parameter.
void BuildMergedRanges(InjectionDeviceData& data) {
  std::vector<descriptor_range> ranges;
  CustomShaders().for_each([&](const std::uint32_t&, const CustomShader& shader) {
    for (const CustomShaderViewBinding& b : shader.view_bindings) {
      auto it = std::find_if(ranges.begin(), ranges.end(), [&](const descriptor_range& r) {
        return r.type == b.type && r.dx_register_space == b.space;
      });
      if (it == ranges.end()) {
        ranges.push_back(RangeOf(b.type, 0, b.slot, b.space));
        continue;
      }
      // Widens the range to take in the new slot: a range at register 3 with count 1 that meets
      // slot 7 becomes first 3, count 5, including registers 4 to 6 even if no shader uses them.
      const std::uint32_t first = std::min(it->dx_register_index, b.slot);
      const std::uint32_t last = std::max(it->dx_register_index + it->count - 1, b.slot);
      it->dx_register_index = first;
      it->count = last - first + 1;
    }
  });
  if (ranges.empty()) return;
  // Makes the layout independent of the order in which shaders are visited. Type and space are
  // already unique for each range here.
  std::sort(ranges.begin(), ranges.end(), [](const descriptor_range& a, const descriptor_range& b) {
    return std::make_tuple(static_cast<std::uint32_t>(a.type), a.dx_register_space, a.dx_register_index) <
           std::make_tuple(static_cast<std::uint32_t>(b.type), b.dx_register_space, b.dx_register_index);
  });
  // Bindings are laid end to end: ranges with counts 5 and 2 get bindings 0 and 5.
  std::uint32_t binding = 0;
  for (descriptor_range& r : ranges) {
    r.binding = binding;
    binding += r.count;
  }
  pipeline_layout_param p{};
  if (ranges.size() == 1) {
    p.type = pipeline_layout_param_type::push_descriptors;
    p.push_descriptors = ranges[0];
    p.push_descriptors.binding = 0;
    data.descriptor_injection_ranges = {ranges};
  } else {
    data.descriptor_injection_ranges = {ranges};
    p.type = pipeline_layout_param_type::push_descriptors_with_ranges;
    p.descriptor_table.count = static_cast<std::uint32_t>(ranges.size());
    // Points into the record's copy, because the local vector is gone when this function returns.
    p.descriptor_table.ranges = data.descriptor_injection_ranges[0].data();
  }
  data.descriptor_injection_params.push_back(p);
}

}  // namespace

// The lock covers only the lookup. The returned pointer is good until OnDestroyDevice or
// FreeDeviceData drops the record.
InjectionDeviceData* GetDeviceData(reshade::api::device* device) {
  if (device == nullptr) return nullptr;
  std::shared_lock lock(records_lock);
  const auto it = records.find(device);
  return it != records.end() ? it->second.get() : nullptr;
}

void FreeDeviceData() {
  std::unique_lock lock(records_lock);
  records.clear();
}

buffer_range SharedConstantsRange::operator()(reshade::api::command_list* cmd_list) const {
  if (cmd_list == nullptr || !get_constants) return kNullRange;
  reshade::api::device* device = cmd_list->get_device();
  InjectionDeviceData* data = GetDeviceData(device);
  if (data == nullptr || data->shared_constants_buffer.handle == 0) return kNullRange;
  const auto it = data->slices.find(binding);
  if (it == data->slices.end()) return kNullRange;
  // Exclusive, since the slice is rewritten on each call. get_constants runs while the lock is
  // held, so it must not take this record's lock itself.
  std::unique_lock lock(*data->lock);
  const std::span<const float> floats = get_constants();
  // The number of floats may have changed since the slice was sized. A slice made for 5 floats
  // holds up to 64; 65 would run into the next slice, so nothing is bound instead.
  if (floats.empty() || floats.size_bytes() > it->second.capacity) return kNullRange;
  void* mapped = nullptr;
  if (!device->map_buffer_region(data->shared_constants_buffer, it->second.offset, floats.size_bytes(),
                                 reshade::api::map_access::write_only, &mapped) ||
      mapped == nullptr)
    return kNullRange;
  std::memcpy(mapped, floats.data(), floats.size_bytes());
  device->unmap_buffer_region(data->shared_constants_buffer);
  // Returns the padded capacity, not the bytes just written, so the range keeps its 256-byte
  // multiple.
  return {data->shared_constants_buffer, it->second.offset, it->second.capacity};
}

buffer_range RootConstantsRange::operator()(reshade::api::command_list* cmd_list) const {
  InjectionDeviceData* data = GetDeviceData(cmd_list != nullptr ? cmd_list->get_device() : nullptr);
  if (data == nullptr) return kNullRange;
  std::shared_lock lock(*data->lock);
  return data->root_constants_range;
}

void InstallBindingRanges(CustomShaderMap& shaders) {
  shaders.for_each_exclusive([](const std::uint32_t& hash, CustomShader& shader) {
    for (std::size_t i = 0; i < shader.view_bindings.size(); ++i) {
      CustomShaderViewBinding& b = shader.view_bindings[i];
      // The key is the shader's hash plus the binding's index, which BuildSharedConstants computes
      // again, so bindings must not be reordered between the two. A callable that is already set
      // is kept, which also makes a second run harmless.
      if (b.type == descriptor_type::constant_buffer && b.get_constants && !b.get_buffer_range)
        b.get_buffer_range = SharedConstantsRange{{hash, static_cast<std::uint32_t>(i)}, b.get_constants};
    }
    if (!d3d12_constants_buffer_mode) return;
    const auto reg = static_cast<std::uint32_t>(injection_cbuffer_register);
    const bool has = std::any_of(shader.view_bindings.begin(), shader.view_bindings.end(), [&](const auto& b) {
      return b.type == descriptor_type::constant_buffer && b.slot == reg && b.space == injection_register_space;
    });
    if (!has) {
      CustomShaderViewBinding b;
      b.type = descriptor_type::constant_buffer;
      b.slot = reg;
      b.space = injection_register_space;
      b.get_buffer_range = RootConstantsRange{};
      // Appended at the end, so the indices already stored in SharedConstantsRange keys stay
      // right.
      shader.view_bindings.push_back(std::move(b));
    }
  });
}

void OnInitDevice(reshade::api::device* device) {
  try {
    Log(LogLevel::info) << "mods::shader::OnInitDevice(" << Number(device) << ")";
    // A repeated call for a known device changes nothing.
    if (device == nullptr || GetDeviceData(device) != nullptr) return;
    auto made = std::make_unique<InjectionDeviceData>();
    InjectionDeviceData* data = made.get();
    {
      std::unique_lock lock(records_lock);
      records[device] = std::move(made);
    }
    device->set_private_data(DeviceDataKey(), Number(data));
    data->expected_cbuffer_register = injection_cbuffer_register;
    const device_api api = device->get_api();
    BuildSharedConstants(device, *data);
    if (api == device_api::d3d12 && d3d12_constants_buffer_mode) BuildRootConstants(device, *data);
    if (api == device_api::vulkan) {
      // After a conflict the record stays, without injection parameters and with tracked_mode and
      // injection_space left untouched.
      if (!BuildVulkanSets(*data)) return;
      data->tracked_mode = tracked_layout_mode;
      data->injection_space = injection_register_space;
      return;
    }
    BuildMergedRanges(*data);
    if (api == device_api::d3d12) {
      data->tracked_mode = tracked_layout_mode;
      data->injection_space = injection_register_space;
    }
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "mods::shader::OnInitDevice(" << e.what() << ")";
  }
}

void OnDestroyDevice(reshade::api::device* device) {
  Log(LogLevel::info) << "mods::shader::OnDestroyDevice(" << Number(device) << ")";
  // The layouts' hand-offs go first: the device's injection layouts are destroyed with it.
  FreeLayoutHandOffs(device);
  InjectionDeviceData* data = GetDeviceData(device);
  if (data == nullptr) return;
  if (data->shared_constants_buffer.handle != 0) device->destroy_resource(data->shared_constants_buffer);
  if (data->root_constants_range.buffer.handle != 0) device->destroy_resource(data->root_constants_range.buffer);
  // Cleared before the record is erased, so the device does not keep a pointer to freed memory.
  device->set_private_data(DeviceDataKey(), 0);
  // Taken only now because GetDeviceData above locks records_lock itself, and holding it
  // exclusively during that call would deadlock.
  std::unique_lock lock(records_lock);
  records.erase(device);
}

}  // namespace talvex::mods::shader
