// The swap-chain mod's record of a device, hung on the device under kDeviceDataGuid. Every
// module of the framework that uses the mod reads and writes it, so its layout is fixed to
// the byte; each map sits in a 64-byte slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/node_map.h"
#include "base/rw_lock.h"
#include "host/api.h"
#include "platform/windows.h"
#include "utils/draw/draw.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::mods::swapchain {

// A map in a 64-byte slot.
template <class Map>
struct MapSlot {
  Map map;
  std::byte padding[64 - sizeof(Map)] = {};
};

// A code span as (pointer, byte size).
struct CodeSpan {
  const std::byte* data = nullptr;
  std::uint64_t size = 0;
  bool empty() const { return size == 0; }
  std::span<const std::byte> span() const { return {data, static_cast<std::size_t>(size)}; }
};

using SwapchainDescMap = base::NodeMap<std::uint64_t, reshade::api::swapchain_desc>;
using ProxyPassMap = base::NodeMap<std::uint64_t, utils::draw::SwapchainProxyPass>;

struct DeviceData {
  DeviceData();

  base::RwLock lock;  // exclusive in OnInitSwapchain, OnDestroySwapchain and OnPresent
  // Swap chains whose description the mod changed, with that description.
  MapSlot<SwapchainDescMap> swapchain_descs;
  reshade::api::resource_desc back_buffer_desc{};
  std::uint8_t fake_fullscreen = 0;
  std::uint8_t fake_fullscreen_pending = 0;  // read and written through std::atomic_ref
  std::uint8_t padding0[6] = {};
  std::uint64_t reserved[3] = {};
  CodeSpan vertex_shader;
  CodeSpan pixel_shader;
  std::int32_t constant_slot = -1;
  std::uint32_t constant_space = 0;
  std::uint8_t preserve_state = 0;
  std::uint8_t padding1[7] = {};
  utils::resource::UpgradeTarget clone_target;
  utils::resource::UpgradeTarget back_buffer_target;
  HWND hwnd = nullptr;
  // Back-buffer handle to the pass that draws its clone into it.
  MapSlot<ProxyPassMap> proxy_passes;
  reshade::api::swapchain_desc primary_desc{};
};
static_assert(sizeof(utils::resource::UpgradeTarget) == 200);
static_assert(sizeof(CodeSpan) == 16);
static_assert(sizeof(DeviceData) == 744);
static_assert(offsetof(DeviceData, lock) == 0);
static_assert(offsetof(DeviceData, swapchain_descs) == 8);
static_assert(offsetof(DeviceData, back_buffer_desc) == 72);
static_assert(offsetof(DeviceData, fake_fullscreen) == 120);
static_assert(offsetof(DeviceData, fake_fullscreen_pending) == 121);
static_assert(offsetof(DeviceData, reserved) == 128);
static_assert(offsetof(DeviceData, vertex_shader) == 152);
static_assert(offsetof(DeviceData, pixel_shader) == 168);
static_assert(offsetof(DeviceData, constant_slot) == 184);
static_assert(offsetof(DeviceData, constant_space) == 188);
static_assert(offsetof(DeviceData, preserve_state) == 192);
static_assert(offsetof(DeviceData, clone_target) == 200);
static_assert(offsetof(DeviceData, back_buffer_target) == 400);
static_assert(offsetof(DeviceData, hwnd) == 600);
static_assert(offsetof(DeviceData, proxy_passes) == 608);
static_assert(offsetof(DeviceData, primary_desc) == 672);

inline constexpr GUID kDeviceDataGuid = {0xD8712FA7, 0x66E5, 0x45E2, {0x9E, 0x07, 0x80, 0xFE, 0x63, 0x54, 0xF5, 0x07}};

DeviceData* GetDeviceData(reshade::api::device* device);

}  // namespace talvex::mods::swapchain
