// ResourceUtil: one record for every resource and every view the application makes, and for
// the back buffers of every swap chain, in tables that the add-on modules of the framework in
// one process share. Records are never removed: a destroyed object keeps its record, marked
// destroyed, until an object with the same handle is initialised, so a record's address stays
// valid for the process. Layouts are fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/bucket_table.h"
#include "base/sharded_map.h"
#include "base/vector.h"
#include "host/api.h"
#include "platform/windows.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::utils::resource {

// Identifies the bytes of one upload. `valid` decides whether the other fields mean anything, as a
// zeroed fingerprint stands for none. Compare format, extent and row_pitch along with crc, because
// the checksum also covers the bytes between rows. The padding is spelled out so that the layout
// has no hidden gaps.
struct UploadFingerprint {
  std::uint8_t source;  // 1 initial data, 2 texture-region update
  std::uint8_t padding0[3];
  std::uint32_t subresource;
  std::uint32_t crc;
  reshade::api::format format;
  // Width and height are those of the mip level, at least 1, not of the top level.
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;
  // The pitch actually used: the tight row size when the upload gave 0.
  std::uint32_t row_pitch;
  // ComputeUploadFingerprint puts the same byte count here and in hashed_size, which is why it
  // turns down data beyond 32 bits.
  std::uint32_t size;
  std::uint8_t padding1[4];
  std::uint64_t hashed_size;
  std::uint8_t full;
  std::uint8_t padding2[7];
  std::uint8_t valid;
  std::uint8_t padding3[7];
};
// Modules that share these records must agree on each offset, so a moved or resized field has to
// fail the build. For example `size` at 32 takes 4 bytes and padding1 another 4, which puts
// hashed_size at 40.
static_assert(sizeof(UploadFingerprint) == 64);
static_assert(offsetof(UploadFingerprint, subresource) == 4);
static_assert(offsetof(UploadFingerprint, crc) == 8);
static_assert(offsetof(UploadFingerprint, format) == 12);
static_assert(offsetof(UploadFingerprint, width) == 16);
static_assert(offsetof(UploadFingerprint, height) == 20);
static_assert(offsetof(UploadFingerprint, depth) == 24);
static_assert(offsetof(UploadFingerprint, row_pitch) == 28);
static_assert(offsetof(UploadFingerprint, size) == 32);
static_assert(offsetof(UploadFingerprint, hashed_size) == 40);
static_assert(offsetof(UploadFingerprint, full) == 48);
static_assert(offsetof(UploadFingerprint, valid) == 56);

using ViewSet = base::BucketSet<std::uint64_t>;

// Read and change a record through the table's locked calls, or work on a copy as CloneResource
// does. The address outlives the object, so a pointer to a record says nothing about whether the
// resource still exists; `destroyed` does.
struct ResourceInfo {
  reshade::api::device* device = nullptr;
  reshade::api::resource_desc desc{};
  // Written together with `clone`, so it has meaning only while that is not 0.
  reshade::api::resource_desc clone_desc{};
  // On a clone's record this is the source's descriptor, while `desc` is the clone's own.
  reshade::api::resource_desc original_desc{};
  reshade::api::resource resource{0};
  // 0 until CloneResource publishes a clone. Once set it is handed out again instead of a second
  // one being made.
  reshade::api::resource clone{0};
  // On a clone's record, the source it was made from: the way back from `clone`.
  reshade::api::resource fallback{0};
  // To be tested first by readers, since a found record may belong to a resource that is gone and
  // whose handle may be used again.
  std::uint8_t destroyed = 0;
  std::uint8_t upgraded = 0;
  std::uint8_t clone_active = 0;
  std::uint8_t clone_shared = 0;
  std::uint8_t is_swap_chain = 0;
  // Makes OnDestroyResource leave a live record alone, so a clone is marked by whoever made it.
  std::uint8_t is_clone = 0;
  std::uint8_t padding0[2] = {};
  // For a clone, the bytes its own rows take at a 256-byte aligned pitch.
  std::uint32_t size_delta = 0;
  std::uint8_t padding1[4] = {};
  // Null keeps CloneResource from making a clone. Views copy the pointer when they are
  // initialised.
  UpgradeTarget* clone_target = nullptr;
  UpgradeTarget* upgrade_target = nullptr;
  // `general` for back buffers, whose registration is not given a state.
  reshade::api::resource_usage initial_state{};
  std::uint8_t padding2[4] = {};
  // Handles of the views on this resource: added when a view is initialised, taken out when it is
  // destroyed or made again on another resource.
  ViewSet views;
  // -1 means no tag.
  float tag = -1.0f;
  std::uint8_t padding3[4] = {};
  std::uint64_t reserved[3] = {};
  std::uint64_t proxy_resource = 0;
  // Stays as set from the creation data, while upload_fingerprint moves on with each whole region
  // update.
  UploadFingerprint initial_fingerprint{};
  UploadFingerprint upload_fingerprint{};
};
static_assert(sizeof(ResourceInfo) == 448);
static_assert(offsetof(ResourceInfo, desc) == 8);
static_assert(offsetof(ResourceInfo, clone_desc) == 56);
static_assert(offsetof(ResourceInfo, original_desc) == 104);
static_assert(offsetof(ResourceInfo, resource) == 152);
static_assert(offsetof(ResourceInfo, clone) == 160);
static_assert(offsetof(ResourceInfo, fallback) == 168);
static_assert(offsetof(ResourceInfo, destroyed) == 176);
static_assert(offsetof(ResourceInfo, upgraded) == 177);
static_assert(offsetof(ResourceInfo, clone_active) == 178);
static_assert(offsetof(ResourceInfo, clone_shared) == 179);
static_assert(offsetof(ResourceInfo, is_swap_chain) == 180);
static_assert(offsetof(ResourceInfo, is_clone) == 181);
static_assert(offsetof(ResourceInfo, size_delta) == 184);
static_assert(offsetof(ResourceInfo, clone_target) == 192);
static_assert(offsetof(ResourceInfo, upgrade_target) == 200);
static_assert(offsetof(ResourceInfo, initial_state) == 208);
static_assert(offsetof(ResourceInfo, views) == 216);
static_assert(offsetof(ResourceInfo, tag) == 280);
static_assert(offsetof(ResourceInfo, reserved) == 288);
static_assert(offsetof(ResourceInfo, proxy_resource) == 312);
static_assert(offsetof(ResourceInfo, initial_fingerprint) == 320);
static_assert(offsetof(ResourceInfo, upload_fingerprint) == 384);

// The clone state and swap chain mark are a snapshot taken from the resource's record when the
// view is initialised. The view handlers do not refresh it when that record changes later.
struct ViewInfo {
  reshade::api::device* device = nullptr;
  // Holds the completed descriptor when the application left the type or format open.
  reshade::api::resource_view_desc desc{};
  reshade::api::resource_view_desc clone_desc{};
  reshade::api::resource_view_desc original_desc{};
  reshade::api::resource_view view{0};
  reshade::api::resource_view clone{0};
  reshade::api::resource_view original_view{0};
  std::uint8_t destroyed = 0;
  std::uint8_t reserved0 = 0;
  std::uint8_t clone_active = 0;
  std::uint8_t clone_shared = 0;
  std::uint8_t padding0[4] = {};
  reshade::api::resource resource{0};
  reshade::api::resource clone_resource{0};
  // Null when the resource had no record at the view's initialisation. Otherwise it stays valid,
  // but may show a destroyed resource or a new one with the same handle.
  ResourceInfo* resource_info = nullptr;
  UpgradeTarget* clone_target = nullptr;
  std::uint64_t reserved1 = 0;
  // On Vulkan an undefined usage is stored as the resource's own usage.
  reshade::api::resource_usage usage{};
  std::uint8_t is_clone = 0;
  std::uint8_t is_swap_chain = 0;
  std::uint8_t padding1[2] = {};
};
static_assert(sizeof(ViewInfo) == 160);
static_assert(offsetof(ViewInfo, desc) == 8);
static_assert(offsetof(ViewInfo, clone_desc) == 32);
static_assert(offsetof(ViewInfo, original_desc) == 56);
static_assert(offsetof(ViewInfo, view) == 80);
static_assert(offsetof(ViewInfo, clone) == 88);
static_assert(offsetof(ViewInfo, original_view) == 96);
static_assert(offsetof(ViewInfo, destroyed) == 104);
static_assert(offsetof(ViewInfo, clone_active) == 106);
static_assert(offsetof(ViewInfo, clone_shared) == 107);
static_assert(offsetof(ViewInfo, resource) == 112);
static_assert(offsetof(ViewInfo, clone_resource) == 120);
static_assert(offsetof(ViewInfo, resource_info) == 128);
static_assert(offsetof(ViewInfo, clone_target) == 136);
static_assert(offsetof(ViewInfo, usage) == 152);
static_assert(offsetof(ViewInfo, is_clone) == 156);
static_assert(offsetof(ViewInfo, is_swap_chain) == 157);

using ResourceTable = base::ShardedMap<std::uint64_t, ResourceInfo>;
using ViewTable = base::ShardedMap<std::uint64_t, ViewInfo>;
// The 8-byte key plus the record and nothing more: 8 + 448 = 456 here and 8 + 160 = 168 for views.
// Any extra member in the node would break the layout that the modules share.
static_assert(sizeof(ResourceTable::Table::node_type) == 456);
static_assert(sizeof(ViewTable::Table::node_type) == 168);

using ResourceInfoHook = void (*)(ResourceInfo* info);
using ViewInfoHook = void (*)(ViewInfo* info);
using ChangedHook = void (*)();

// The payload behind Shared. Each table locks by shard, so a lock held for one key protects
// neither the other table nor the hook lists.
struct SharedData {
  ResourceTable resources;
  ViewTable views;
  base::Vector<ResourceInfoHook> on_init_resource_info;
  base::Vector<ResourceInfoHook> on_destroy_resource_info;
  base::Vector<ViewInfoHook> on_init_view_info;
  base::Vector<ViewInfoHook> on_destroy_view_info;
  base::Vector<ChangedHook> on_resource_infos_changed;
  // A plain byte to keep the layout fixed; it is read and written through atomic_ref because
  // handlers may run on several threads.
  std::uint8_t fingerprint_uploads = 0;
  std::uint8_t padding[7] = {};
};
static_assert(sizeof(SharedData) == 2176);
static_assert(offsetof(SharedData, views) == 1024);
// The two tables take 1024 bytes each, which starts the lists at 2048, and each list takes 24
// bytes.
static_assert(offsetof(SharedData, on_init_resource_info) == 2048);
static_assert(offsetof(SharedData, on_destroy_resource_info) == 2072);
static_assert(offsetof(SharedData, on_init_view_info) == 2096);
static_assert(offsetof(SharedData, on_destroy_view_info) == 2120);
static_assert(offsetof(SharedData, on_resource_infos_changed) == 2144);
static_assert(offsetof(SharedData, fingerprint_uploads) == 2168);

// This module's option: fingerprint uploads (off here; any participant may turn it on).
extern bool fingerprint_uploads;

// The shared payload once this module has joined, else null.
SharedData* Shared();

// To be called with the reason given to the module's entry point. Set fingerprint_uploads before
// the process attach call.
void Attach(DWORD reason);

// `resize` makes no difference in either swap chain handler: the buffers are registered and
// released the same way.
void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize);
void OnDestroySwapchain(reshade::api::swapchain* swapchain, bool resize);
void OnInitResource(reshade::api::device* device, const reshade::api::resource_desc& desc,
                    const reshade::api::subresource_data* initial_data, reshade::api::resource_usage initial_state,
                    reshade::api::resource resource);
void OnDestroyResource(reshade::api::device* device, reshade::api::resource resource);
void OnInitResourceView(reshade::api::device* device, reshade::api::resource resource,
                        reshade::api::resource_usage usage, const reshade::api::resource_view_desc& desc,
                        reshade::api::resource_view view);
void OnDestroyResourceView(reshade::api::device* device, reshade::api::resource_view view);
bool OnUpdateTextureRegion(reshade::api::device* device, const reshade::api::subresource_data& data,
                           reshade::api::resource resource, uint32_t subresource,
                           const reshade::api::subresource_box* box);

void RegisterSwapchainBuffers(reshade::api::swapchain* swapchain);
void ReleaseSwapchainBuffers(reshade::api::swapchain* swapchain);

reshade::api::resource_desc GetResourceDesc(reshade::api::device* device, reshade::api::resource resource);
reshade::api::resource GetResourceFromView(reshade::api::device* device, reshade::api::resource_view view);
float GetResourceTag(reshade::api::resource_view view);
bool IsViewAlive(reshade::api::resource_view view);
// Replaces each of the n views that is not alive (IsViewAlive) by the null view, with one
// look-up of the store for all of them.
void KeepAliveViews(reshade::api::resource_view* views, std::uint32_t n);

// For code that changed records outside the event handlers, for instance through
// EmplaceResourceInfo, which runs no hooks itself.
void NotifyResourceInfoChanged();
// Inserts or refills the handle's record without running hooks: `filler` completes a default
// record (handle, empty views, tag -1).
void EmplaceResourceInfo(reshade::api::resource handle, void (*filler)(ResourceInfo& info, void* context),
                         void* context);
template <class Fn>
void EmplaceResourceInfo(reshade::api::resource handle, Fn&& fn) {
  // Passes the callable's address as the context, and a captureless lambda casts it back to its
  // own type, constness included. Only the address is kept, which is enough because the filler
  // runs before the call returns.
  EmplaceResourceInfo(
      handle,
      [](ResourceInfo& info, void* context) { (*static_cast<std::remove_reference_t<Fn>*>(context))(info); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// Hook lists: each function once per module, at attach; every occurrence goes at detach.
void AddOnInitResourceInfo(ResourceInfoHook hook);
void AddOnDestroyResourceInfo(ResourceInfoHook hook);
void AddOnInitViewInfo(ViewInfoHook hook);
void AddOnDestroyViewInfo(ViewInfoHook hook);
void AddOnResourceInfosChanged(ChangedHook hook);
void RemoveOnInitResourceInfoCallback(ResourceInfoHook hook);
void RemoveOnDestroyResourceInfoCallback(ResourceInfoHook hook);
void RemoveOnInitViewInfoCallback(ViewInfoHook hook);
void RemoveOnDestroyViewInfoCallback(ViewInfoHook hook);
void RemoveOnResourceInfosChangedCallback(ChangedHook hook);

// The fingerprint of one subresource's data; `valid` 0 when it cannot be taken.
UploadFingerprint ComputeUploadFingerprint(const reshade::api::resource_desc& desc,
                                           const reshade::api::subresource_data& data, uint32_t subresource,
                                           std::uint8_t source, bool full);

}  // namespace talvex::utils::resource
