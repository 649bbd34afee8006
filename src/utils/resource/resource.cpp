/*
 * Keeps the shared tables of resources and views in step with the host's events and answers
 * queries from them. The init handlers build a record on the stack and hand it to StoreRecord,
 * which runs the hooks under the shard's lock; the destroy handlers mark a record and leave it in
 * its table. Views and resources refer to each other, so the view handlers update both tables, one
 * lock after the other and not nested. Change hooks run once the handler's shard lock is released.
 * Attach joins the shared store and subscribes the handlers, and without that step Shared has no
 * payload to give.
 */
#include "utils/resource/resource.h"

#include <algorithm>
#include <atomic>

#include "frame/crc32.h"
#include "frame/cross_addon.h"
#include "frame/handler_guard.h"
#include "frame/log.h"
#include "frame/log_text.h"

namespace talvex::utils::resource {

// Read by Attach at process attach. The handlers test the shared flag in SharedData instead, so a
// change made here after attach does not reach them.
bool fingerprint_uploads = false;

namespace {

using reshade::addon_event;
using reshade::api::device_api;
using reshade::api::format;
using reshade::api::resource_desc;
using reshade::api::resource_type;
using reshade::api::resource_usage;
using reshade::api::resource_view;
using reshade::api::resource_view_desc;
using reshade::api::resource_view_type;
namespace cross_addon = utils::cross_addon;

cross_addon::SharedStore<SharedData> store(cross_addon::kResourceStore);

// Null entries are skipped. The list is walked in place, so a hook that adds to or removes from
// the same list would disturb the loop.
template <class Hook, class Arg>
void RunHooks(const base::Vector<Hook>& hooks, Arg* arg) {
  for (Hook hook : hooks)
    if (hook != nullptr) hook(arg);
}

// These hooks learn only that something changed, not which record. The handlers call this after
// their shard lock is released, which leaves a hook free to look into the tables.
void RunChanged(SharedData* s) {
  for (ChangedHook hook : s->on_resource_infos_changed)
    if (hook != nullptr) hook();
}

// Stores `built` under `key` in its node, then runs the init hooks on the node's record, all
// under one exclusive lock of the key's shard. A live record that is replaced gets the destroy
// hooks first. Returns whether a live record was replaced, and `previous` its content's
// resource (views only).
template <class Table, class Info, class Hook>
bool StoreRecord(Table& table, std::uint64_t key, const Info& built, const base::Vector<Hook>& init_hooks,
                 const base::Vector<Hook>& destroy_hooks, Info* previous = nullptr) {
  return table.WithShardExclusive(key, [&](typename Table::Table& shard) {
    // An existing node is left untouched by try_emplace, so `info` still shows the old content to
    // the destroy hooks below.
    auto [info, made] = shard.try_emplace(key, built);
    bool replaced = false;
    // The new content is assigned into the old node instead of replacing the node. The record's
    // address therefore stays the same, which ViewInfo::resource_info depends on.
    if (!made) {
      // A record already marked destroyed is overwritten without destroy hooks, and the caller is
      // not told of a replacement.
      if (info->destroyed == 0) {
        // Here the hooks see the record with `destroyed` still 0, whereas the destroy handlers set
        // the mark before they run them.
        RunHooks(destroy_hooks, info);
        replaced = true;
        if (previous != nullptr) *previous = *info;
      }
      *info = built;
    }
    RunHooks(init_hooks, info);
    return replaced;
  });
}

// Fields not set here keep their defaults: no clone, no targets, no views, tag -1 and not
// destroyed. Storing such a record over an old one therefore clears what belonged to the handle's
// former owner.
ResourceInfo NewRecord(reshade::api::device* device, const resource_desc& desc, reshade::api::resource resource,
                       resource_usage initial_state) {
  ResourceInfo r;
  r.device = device;
  r.desc = desc;
  r.resource = resource;
  r.initial_state = initial_state;
  return r;
}

bool IsBlockCompressed(format f) {
  const auto v = static_cast<std::uint32_t>(f);
  return (v >= 70 && v <= 84) || (v >= 94 && v <= 99);
}

// The text must end inside an open parenthesis, since this adds the handle and the closing one.
void LogHandle(LogLevel level, const char* text, std::uint64_t handle) {
  Log(level) << text << PrintHandle(handle) << ")";
}

}  // namespace

SharedData* Shared() { return store.payload(); }

// Takes whole updates of 2D textures only; each early return gives the zeroed struct, whose
// `valid` is 0. The checksum runs over one unbroken stretch of memory, padding between rows
// included, so equal texels at another row pitch or with other padding bytes give another crc.
UploadFingerprint ComputeUploadFingerprint(const resource_desc& desc, const reshade::api::subresource_data& data,
                                           uint32_t subresource, std::uint8_t source, bool full) {
  UploadFingerprint fp{};
  if (desc.type != resource_type::texture_2d || desc.texture.width == 0 || desc.texture.height == 0 ||
      data.data == nullptr || !full)
    return fp;
  const std::uint32_t levels = desc.texture.levels == 0 ? 1u : desc.texture.levels;
  // Subresources count the mip levels of one layer before those of the next: with 5 levels,
  // subresource 7 is level 2 of layer 1. A level count of 0 is taken as 1 to keep the division
  // valid.
  const std::uint32_t level = subresource % levels;
  // Shifting a 32-bit value by 32 or more is undefined, so such levels give 0 directly. The lower
  // bound of 1 then covers them and small textures alike: width 256 at level 9 shifts to 0 and
  // becomes 1.
  const std::uint32_t width = std::max(1u, level >= 32 ? 0u : desc.texture.width >> level);
  const std::uint32_t height = std::max(1u, level >= 32 ? 0u : desc.texture.height >> level);
  const std::uint32_t row_bytes = reshade::api::format_row_pitch(desc.texture.format, width);
  // A pitch of 0 is read as tightly packed rows.
  const std::uint32_t row_pitch = data.row_pitch != 0 ? data.row_pitch : row_bytes;
  // A row pitch below one row's bytes cannot describe the rows.
  if (row_bytes == 0 || row_pitch < row_bytes) return fp;
  const std::uint64_t rows = IsBlockCompressed(desc.texture.format) ? (height + 3) / 4 : height;
  // The last row ends after its own bytes: hashing a full pitch (or a longer slice pitch)
  // there would read past the application's buffer.
  const std::uint64_t extent = (rows - 1) * row_pitch + row_bytes;
  // A slice pitch can only shorten the hashed stretch; one longer than the extent is cut by the
  // next line.
  std::uint64_t size = data.slice_pitch != 0 ? data.slice_pitch : row_pitch * rows;
  size = std::min(size, extent);
  // The byte count must also fit the 32-bit `size` field, so larger data gets no fingerprint.
  if (size == 0 || size > UINT32_MAX) return fp;
  fp.source = source;
  fp.subresource = subresource;
  fp.crc = ComputeCrc32(data.data, static_cast<size_t>(size));
  fp.format = desc.texture.format;
  fp.width = width;
  fp.height = height;
  fp.depth = 1;
  fp.row_pitch = row_pitch;
  fp.size = static_cast<std::uint32_t>(size);
  fp.hashed_size = size;
  fp.full = 1;
  fp.valid = 1;
  return fp;
}

// Replaces whatever the table held for this handle, which is how a handle value used again after a
// destroy gets a fresh record.
void OnInitResource(reshade::api::device* device, const resource_desc& desc,
                    const reshade::api::subresource_data* initial_data, resource_usage initial_state,
                    reshade::api::resource resource) {
  frame::Guarded("utils::resource::OnInitResource", [&] {
    SharedData* s = Shared();
    if (resource.handle == 0 || s == nullptr) return;
    ResourceInfo built = NewRecord(device, desc, resource, initial_state);
    // The flag is a plain byte in the shared layout that other modules may set, hence the
    // atomic_ref. Relaxed order is enough because no other data is read on the strength of it.
    if (std::atomic_ref<std::uint8_t>(s->fingerprint_uploads).load(std::memory_order_relaxed) != 0 &&
        initial_data != nullptr) {
      // Only subresource 0 is fingerprinted at creation. Both fields start equal; later region
      // updates replace upload_fingerprint and leave initial_fingerprint as the record of the
      // creation data.
      const UploadFingerprint fp = ComputeUploadFingerprint(desc, initial_data[0], 0, 1, true);
      if (fp.valid != 0) built.initial_fingerprint = built.upload_fingerprint = fp;
    }
    // The change hooks run only if a live record was overwritten, not for a handle that is new or
    // was marked destroyed.
    if (StoreRecord(s->resources, resource.handle, built, s->on_init_resource_info, s->on_destroy_resource_info))
      RunChanged(s);
  });
}

// Gives each current back buffer a record, since the swap chain event brings the swap chain and
// not its buffers. No initial state comes with them either, so `general` is recorded.
void RegisterSwapchainBuffers(reshade::api::swapchain* swapchain) {
  SharedData* s = Shared();
  if (swapchain == nullptr || s == nullptr) return;
  reshade::api::device* device = swapchain->get_device();
  if (device == nullptr) return;
  const uint32_t count = swapchain->get_back_buffer_count();
  for (uint32_t i = 0; i < count; ++i) {
    const reshade::api::resource buffer = swapchain->get_back_buffer(i);
    if (buffer.handle == 0) continue;
    ResourceInfo built = NewRecord(device, device->get_resource_desc(buffer), buffer, resource_usage::general);
    // Set before the record is stored, so that the init hooks can already tell a back buffer from
    // other resources.
    built.is_swap_chain = 1;
    if (StoreRecord(s->resources, buffer.handle, built, s->on_init_resource_info, s->on_destroy_resource_info))
      RunChanged(s);
  }
}

// Reads the buffers from the swap chain itself, so it must run while the swap chain still returns
// the ones that were registered.
void ReleaseSwapchainBuffers(reshade::api::swapchain* swapchain) {
  SharedData* s = Shared();
  if (swapchain == nullptr || s == nullptr) return;
  reshade::api::device* device = swapchain->get_device();
  const uint32_t count = swapchain->get_back_buffer_count();
  for (uint32_t i = 0; i < count; ++i) {
    const reshade::api::resource buffer = swapchain->get_back_buffer(i);
    if (buffer.handle == 0) continue;
    // Changes existing records only; a back buffer that was never registered is passed over and
    // causes no change hooks.
    const bool found = s->resources.modify_if(buffer.handle, [&](ResourceInfo& info) {
      if (info.device == nullptr) info.device = device;
      info.destroyed = 1;
      RunHooks(s->on_destroy_resource_info, &info);
    });
    if (found) RunChanged(s);
  }
}

void OnInitSwapchain(reshade::api::swapchain* swapchain, bool) {
  frame::Guarded("utils::resource::OnInitSwapchain", [&] { RegisterSwapchainBuffers(swapchain); });
}

void OnDestroySwapchain(reshade::api::swapchain* swapchain, bool) {
  frame::Guarded("utils::resource::OnDestroySwapchain", [&] { ReleaseSwapchainBuffers(swapchain); });
}

// The lock covers the find, the tests and the mark together, so two destroys of one handle cannot
// both run the hooks. The outcome is carried out of the lock, and the change hooks follow only
// when a record was really marked.
void OnDestroyResource(reshade::api::device* device, reshade::api::resource resource) {
  frame::Guarded("utils::resource::OnDestroyResource", [&] {
    SharedData* s = Shared();
    if (resource.handle == 0 || s == nullptr) return;
    enum class Outcome { not_found, kept, destroyed };
    const Outcome outcome = s->resources.WithShardExclusive(resource.handle, [&](ResourceTable::Table& table) {
      ResourceInfo* info = table.find(resource.handle);
      if (info == nullptr) return Outcome::not_found;
      if (info->destroyed != 0) {
        LogHandle(LogLevel::warning,
                  info->is_swap_chain != 0 ? "utils::resource::OnDestroyResource(Swap chain resource already destroyed: "
                                           : "utils::resource::OnDestroyResource(Resource already destroyed: ",
                  resource.handle);
        return Outcome::kept;
      }
      // A different device is only logged and the destroy goes on, unlike the handle mismatch and
      // the clone below, which leave the record as it is.
      if (device != info->device)
        LogHandle(LogLevel::error, "utils::resource::OnDestroyResource(Resource destroyed on different device: ",
                  resource.handle);
      if (info->resource.handle != resource.handle) {
        Log(LogLevel::error) << "utils::resource::OnDestroyResource(Resource handle mismatch: "
                             << PrintHandle(resource.handle) << " != " << PrintHandle(info->resource.handle) << ")";
        return Outcome::kept;
      }
      // Reached by a clone whose record is still live. One that CloneResource discards is marked
      // before its release and would stop at the `destroyed` test above.
      if (info->is_clone != 0) {
        LogHandle(LogLevel::error, "utils::resource::OnDestroyResource(Resource is a clone, cannot destroy directly: ",
                  resource.handle);
        return Outcome::kept;
      }
      // Marked before the hooks run, so they see the record in its final state.
      info->destroyed = 1;
      RunHooks(s->on_destroy_resource_info, info);
      return Outcome::destroyed;
    });
    if (outcome == Outcome::not_found)
      LogHandle(LogLevel::error, "utils::resource::OnDestroyResource(Resource not found for handle: ",
                resource.handle);
    else if (outcome == Outcome::destroyed)
      RunChanged(s);
  });
}

// Works in two steps: the resource's record is updated and its clone state copied into `built`,
// then the view's record is stored under its own shard's lock. With a null resource the first step
// is skipped and the descriptor is kept as given.
void OnInitResourceView(reshade::api::device* device, reshade::api::resource resource, resource_usage usage,
                        const resource_view_desc& desc, resource_view view) {
  frame::Guarded("utils::resource::OnInitResourceView", [&] {
    SharedData* s = Shared();
    if (view.handle == 0 || s == nullptr) return;
    ViewInfo built;
    built.device = device;
    built.desc = desc;
    built.view = view;
    built.resource = resource;
    built.usage = usage;
    resource_desc resource_desc_seen{};
    if (resource.handle != 0) {
      const bool tracked = s->resources.modify_if(resource.handle, [&](ResourceInfo& info) {
        info.views.insert(view.handle);
        // The address is used long after this lock is gone. That holds because records stay in
        // their nodes and are refilled in place.
        built.resource_info = &info;
        // On Vulkan an undefined view usage is replaced by the whole usage of the resource, and
        // that value also feeds CompleteViewDesc below.
        if (device != nullptr && device->get_api() == device_api::vulkan && built.usage == resource_usage::undefined)
          built.usage = info.desc.usage;
        built.clone_target = info.clone_target;
        built.clone_active = info.clone_active;
        built.clone_shared = info.clone_shared;
        built.is_swap_chain = info.is_swap_chain;
        resource_desc_seen = info.desc;
      });
      // Without a record the device is asked, so that an incomplete view descriptor can still be
      // filled in.
      if (!tracked && device != nullptr) resource_desc_seen = device->get_resource_desc(resource);
      // An unknown format alone does not make a buffer or acceleration structure view incomplete;
      // an unknown view type always does.
      const bool incomplete = desc.type == resource_view_type::unknown ||
                              (desc.format == format::unknown && desc.type != resource_view_type::buffer &&
                               desc.type != resource_view_type::acceleration_structure);
      if (incomplete) built.desc = CompleteViewDesc(device, desc, built.usage, resource_desc_seen);
    }
    // Receives the live record that gets overwritten, and with it the resource the view used to
    // belong to. When that is the same resource nothing is erased, since that would drop the
    // handle inserted above.
    ViewInfo previous;
    const bool replaced =
        StoreRecord(s->views, view.handle, built, s->on_init_view_info, s->on_destroy_view_info, &previous);
    // A live view made again on another resource is no longer one of the old resource's views.
    if (replaced && previous.resource.handle != 0 && previous.resource.handle != resource.handle)
      s->resources.modify_if(previous.resource.handle, [&](ResourceInfo& info) { info.views.erase(view.handle); });
    if (replaced) RunChanged(s);
  });
}

// Marks the view under its own lock first and takes its handle out of the resource's set
// afterwards. A view that is unknown or already marked leaves the resource untouched.
void OnDestroyResourceView(reshade::api::device* device, resource_view view) {
  frame::Guarded("utils::resource::OnDestroyResourceView", [&] {
    SharedData* s = Shared();
    if (view.handle == 0 || s == nullptr) return;
    enum class Outcome { not_found, kept, destroyed };
    reshade::api::resource resource{0};
    const Outcome outcome = s->views.WithShardExclusive(view.handle, [&](ViewTable::Table& table) {
      ViewInfo* info = table.find(view.handle);
      if (info == nullptr) return Outcome::not_found;
      if (info->destroyed != 0) {
        LogHandle(LogLevel::warning, "utils::resource::OnDestroyResourceView(Resource view already destroyed: ",
                  view.handle);
        return Outcome::kept;
      }
      if (info->device == nullptr) info->device = device;
      info->destroyed = 1;
      RunHooks(s->on_destroy_view_info, info);
      // Copied out so that the resource's shard can be locked after the view's lock is released.
      resource = info->resource;
      return Outcome::destroyed;
    });
    if (outcome == Outcome::not_found) {
      LogHandle(LogLevel::error, "utils::resource::OnDestroyResourceView(Resource view not found for handle: ",
                view.handle);
      return;
    }
    if (outcome != Outcome::destroyed) return;
    if (resource.handle != 0)
      s->resources.modify_if(resource.handle, [&](ResourceInfo& info) { info.views.erase(view.handle); });
    RunChanged(s);
  });
}

bool OnUpdateTextureRegion(reshade::api::device* device, const reshade::api::subresource_data& data,
                           reshade::api::resource resource, uint32_t subresource,
                           const reshade::api::subresource_box* box) {
  frame::Guarded("utils::resource::OnUpdateTextureRegion", [&] {
    SharedData* s = Shared();
    if (resource.handle == 0 || s == nullptr ||
        std::atomic_ref<std::uint8_t>(s->fingerprint_uploads).load(std::memory_order_relaxed) == 0)
      return;
    UploadFingerprint fp{};
    // The checksum is computed inside the look-up, from the descriptor of the live record. It is
    // stored in a second step below, where the record is tested again because it may have been
    // destroyed or reused in between.
    s->resources.if_contains(resource.handle, [&](const ResourceInfo& info) {
      if (info.destroyed != 0 || info.device != device) return;
      // No box means the whole subresource.
      bool full = box == nullptr;
      if (!full && info.desc.type == resource_type::texture_2d) {
        const std::uint32_t levels = info.desc.texture.levels == 0 ? 1u : info.desc.texture.levels;
        const std::uint32_t level = subresource % levels;
        const auto mip = [&](std::uint32_t v) {
          return static_cast<std::int32_t>(std::max(1u, level >= 32 ? 0u : v >> level));
        };
        // The box must match the mip level's own size: for level 2 of a 1024 by 512 texture that
        // is 0, 0 to 256, 128 with depth 0 to 1.
        full = box->left == 0 && box->top == 0 && box->front == 0 && box->right == mip(info.desc.texture.width) &&
               box->bottom == mip(info.desc.texture.height) && box->back == 1;
      }
      fp = ComputeUploadFingerprint(info.desc, data, subresource, 2, full);
    });
    // A partial update ends here and leaves the former fingerprint standing, so upload_fingerprint
    // describes the last whole upload, not necessarily the present content.
    if (fp.valid == 0) return;
    s->resources.modify_if(resource.handle, [&](ResourceInfo& info) {
      if (info.destroyed == 0 && info.device == device) info.upload_fingerprint = fp;
    });
  });
  // In ReShade a true result would stop the application's update, so this handler lets each one
  // through.
  return false;
}

// On OpenGL the descriptor seen at creation is preferred while its record is live and has a known
// type. Other cases ask the device, and a null device or handle gives an empty descriptor.
resource_desc GetResourceDesc(reshade::api::device* device, reshade::api::resource resource) {
  if (device == nullptr || resource.handle == 0) return {};
  if (device->get_api() == device_api::opengl) {
    if (SharedData* s = Shared()) {
      resource_desc tracked{};
      bool found = false;
      s->resources.if_contains(resource.handle, [&](const ResourceInfo& info) {
        if (info.destroyed == 0 && info.desc.type != resource_type::unknown) {
          tracked = info.desc;
          found = true;
        }
      });
      if (found) return tracked;
    }
  }
  return device->get_resource_desc(resource);
}

// On Direct3D 12 and Vulkan the view's live record answers first; the other APIs, and views
// without such a record, go to the device.
reshade::api::resource GetResourceFromView(reshade::api::device* device, resource_view view) {
  if (device == nullptr || view.handle == 0) return {0};
  const device_api api = device->get_api();
  if (api == device_api::d3d12 || api == device_api::vulkan) {
    if (SharedData* s = Shared()) {
      reshade::api::resource found{0};
      // Kept apart from `found` because a live view may have a null resource; that 0 is then the
      // answer and the device is not asked.
      bool live = false;
      s->views.if_contains(view.handle, [&](const ViewInfo& info) {
        if (info.destroyed == 0) {
          found = info.resource;
          live = true;
        }
      });
      if (live) return found;
    }
  }
  return device->get_resource_from_view(view);
}

// Goes from view to resource to tag in two separate look-ups. A view or resource that is unknown
// or destroyed gives -1, the same value as a resource without a tag.
float GetResourceTag(resource_view view) {
  SharedData* s = Shared();
  if (view.handle == 0 || s == nullptr) return -1.0f;
  reshade::api::resource resource{0};
  s->views.if_contains(view.handle, [&](const ViewInfo& info) {
    if (info.destroyed == 0) resource = info.resource;
  });
  if (resource.handle == 0) return -1.0f;
  float tag = -1.0f;
  s->resources.if_contains(resource.handle, [&](const ResourceInfo& info) {
    if (info.destroyed == 0) tag = info.tag;
  });
  return tag;
}

// A view without a record counts as not alive, the same as one marked destroyed.
bool IsViewAlive(resource_view view) {
  SharedData* s = Shared();
  if (view.handle == 0 || s == nullptr) return false;
  bool alive = false;
  s->views.if_contains(view.handle, [&](const ViewInfo& info) { alive = info.destroyed == 0; });
  return alive;
}

void KeepAliveViews(resource_view* views, std::uint32_t n) {
  if (views == nullptr) return;
  SharedData* s = Shared();
  // Without the store no view can be shown to be alive, so all of them become null.
  if (s == nullptr) {
    std::fill_n(views, n, resource_view{0});
    return;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (views[i].handle == 0) continue;
    bool alive = false;
    s->views.if_contains(views[i].handle, [&](const ViewInfo& info) { alive = info.destroyed == 0; });
    if (!alive) views[i] = {0};
  }
}

void NotifyResourceInfoChanged() {
  if (SharedData* s = Shared()) RunChanged(s);
}

// The filler runs under the exclusive lock of the handle's shard, so it should only fill the
// record and not go back to this table. An existing record is overwritten whole, its view set
// included, and gets no destroy hooks even if it was live.
void EmplaceResourceInfo(reshade::api::resource handle, void (*filler)(ResourceInfo& info, void* context),
                         void* context) {
  SharedData* s = Shared();
  if (s == nullptr || filler == nullptr) return;
  s->resources.WithShardExclusive(handle.handle, [&](ResourceTable::Table& table) {
    ResourceInfo built;
    built.resource = handle;
    filler(built, context);
    auto [info, made] = table.try_emplace(handle.handle, built);
    if (!made) *info = built;
  });
}

namespace {

template <class Hook>
void AddHook(base::Vector<Hook>& list, Hook hook) {
  // Null is ignored and a repeated function keeps its single entry, so it is not run twice per
  // event.
  if (hook != nullptr && std::find(list.begin(), list.end(), hook) == list.end()) list.push_back(hook);
}

}  // namespace

void AddOnInitResourceInfo(ResourceInfoHook hook) {
  if (SharedData* s = Shared()) AddHook(s->on_init_resource_info, hook);
}
void AddOnDestroyResourceInfo(ResourceInfoHook hook) {
  if (SharedData* s = Shared()) AddHook(s->on_destroy_resource_info, hook);
}
void AddOnInitViewInfo(ViewInfoHook hook) {
  if (SharedData* s = Shared()) AddHook(s->on_init_view_info, hook);
}
void AddOnDestroyViewInfo(ViewInfoHook hook) {
  if (SharedData* s = Shared()) AddHook(s->on_destroy_view_info, hook);
}
void AddOnResourceInfosChanged(ChangedHook hook) {
  if (SharedData* s = Shared()) AddHook(s->on_resource_infos_changed, hook);
}
// The lists are shared by the modules of the process. A module has to take its functions out
// before it unloads, or the others would call into memory that is gone.
void RemoveOnInitResourceInfoCallback(ResourceInfoHook hook) {
  if (SharedData* s = Shared()) base::EraseValue(s->on_init_resource_info, hook);
}
void RemoveOnDestroyResourceInfoCallback(ResourceInfoHook hook) {
  if (SharedData* s = Shared()) base::EraseValue(s->on_destroy_resource_info, hook);
}
void RemoveOnInitViewInfoCallback(ViewInfoHook hook) {
  if (SharedData* s = Shared()) base::EraseValue(s->on_init_view_info, hook);
}
void RemoveOnDestroyViewInfoCallback(ViewInfoHook hook) {
  if (SharedData* s = Shared()) base::EraseValue(s->on_destroy_view_info, hook);
}
void RemoveOnResourceInfosChangedCallback(ChangedHook hook) {
  if (SharedData* s = Shared()) base::EraseValue(s->on_resource_infos_changed, hook);
}

// Acts on process attach and detach only; the thread notifications pass through without effect.
void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    const bool joined = store.Join();
    // The shared flag is raised here but not lowered: a module with the option off leaves another
    // module's choice in place.
    if (SharedData* s = Shared(); s != nullptr && fingerprint_uploads)
      std::atomic_ref<std::uint8_t>(s->fingerprint_uploads).store(1, std::memory_order_relaxed);
    store.Subscribe<addon_event::update_texture_region>(&OnUpdateTextureRegion, fingerprint_uploads);
    if (joined) Log(LogLevel::info) << "ResourceUtil attached.";
    store.Subscribe<addon_event::init_swapchain>(&OnInitSwapchain, true);
    store.Subscribe<addon_event::destroy_swapchain>(&OnDestroySwapchain, true);
    store.Subscribe<addon_event::init_resource>(&OnInitResource, true);
    store.Subscribe<addon_event::destroy_resource>(&OnDestroyResource, true);
    store.Subscribe<addon_event::init_resource_view>(&OnInitResourceView, true);
    store.Subscribe<addon_event::destroy_resource_view>(&OnDestroyResourceView, true);
  } else if (reason == DLL_PROCESS_DETACH) {
    // Names the same handlers as the subscriptions above, the region update one included whether
    // or not the option was on. A handler added there belongs here as well.
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_swapchain>(&OnInitSwapchain),
        cross_addon::HandlerOf<addon_event::destroy_swapchain>(&OnDestroySwapchain),
        cross_addon::HandlerOf<addon_event::init_resource>(&OnInitResource),
        cross_addon::HandlerOf<addon_event::update_texture_region>(&OnUpdateTextureRegion),
        cross_addon::HandlerOf<addon_event::destroy_resource>(&OnDestroyResource),
        cross_addon::HandlerOf<addon_event::init_resource_view>(&OnInitResourceView),
        cross_addon::HandlerOf<addon_event::destroy_resource_view>(&OnDestroyResourceView),
    });
  }
}

}  // namespace talvex::utils::resource
