/*
 * Changes the format, size and usage of textures while the application creates them, or marks them
 * to get a clone in another format, and fits the formats of their views to the result. The create
 * hooks run before a handle exists, so they leave their decisions in thread-local variables, which
 * the init callbacks pick up and store in the resource and view records. Each device carries a
 * target list with match counters: creation targets are matched in OnCreateResource, init targets
 * through FindUpgradeTarget. Attach connects the hooks to the store shared between modules and
 * takes them down again. A device without a record is left alone.
 */
#include "utils/resource/upgrade/upgrade.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <sstream>

#include "base/heap.h"
#include "frame/cross_addon.h"
#include "frame/handler_guard.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "mods/swapchain/swapchain.h"
#include "utils/command_action/command_action.h"
#include "utils/resource/upgrade/redirection.h"

namespace talvex::utils::resource::upgrade {

// Must keep its value from attach to detach, as must use_resource_cloning: Attach consults both
// again on detach to decide whether there are command actions to remove.
bool clone_views_only = false;
// Read once, when the module attaches, together with default_shared_target. A change made later
// does not reach the shared store.
bool use_shared_target = false;
// Takes effect only together with vulkan_buffer_copy_mode 2. OnCreateResource then adds copy usage
// to Vulkan textures that are going to have a clone.
bool vulkan_copy_usage_at_creation = true;
int vulkan_buffer_copy_mode = 2;
UpgradeTarget default_shared_target;

namespace {

using reshade::addon_event;
using reshade::api::device_api;
using reshade::api::format;
using reshade::api::resource_desc;
using reshade::api::resource_flags;
using reshade::api::resource_type;
using reshade::api::resource_usage;
using reshade::api::resource_view_desc;
using reshade::api::resource_view_type;
namespace cross_addon = utils::cross_addon;

// The payload is common to the modules that join, so a flag set in it by one of them holds for the
// others too. Its bytes go through LoadByte and StoreByte.
cross_addon::SharedStore<SharedData> store(cross_addon::kResourceUpgradeStore);
bool attached = false;

// What create_resource decided, for the init_resource that follows on the same thread.
thread_local UpgradeTarget* pending_upgrade_target = nullptr;
// Set only on the Vulkan path of OnCreateResource. The match was counted there, so OnInitResource
// takes this target as it is; searching again would advance the counters a second time.
thread_local UpgradeTarget* pending_clone_target = nullptr;
// Holds handle 0 when the upgraded resource had no initial data or the fallback could not be
// created.
thread_local std::optional<reshade::api::resource> pending_fallback;
thread_local std::optional<resource_desc> pending_original_desc;
// Set only when OnCreateResourceView really changed the description; OnInitResourceViewInfo moves
// it into the view's record and clears it.
thread_local std::optional<resource_view_desc> pending_original_view_desc;

// Private data is keyed by the 16 raw bytes of a GUID, hence the cast.
const uint8_t* Key(const GUID& guid) { return reinterpret_cast<const uint8_t*>(&guid); }

// True for full cloning, where draws, bindings and clears have to be redirected. With
// clone_views_only the store is still enabled and init_resource_view still handled, but the
// redirecting handlers stay unsubscribed.
bool CloneMode() { return mods::swapchain::use_resource_cloning && !clone_views_only; }

// The owner of this module's command actions: the address of a constant of its own, so that
// each module removes only its own registrations from the shared table.
const char owner_tag_anchor = 0;
std::uint64_t OwnerTag() { return reinterpret_cast<std::uintptr_t>(&owner_tag_anchor); }

// One-dimensional textures and buffers are excluded here, so neither upgrade path touches them.
bool IsTextureType(resource_type t) {
  return t == resource_type::texture_2d || t == resource_type::texture_3d || t == resource_type::surface;
}

// The api's format values follow the DXGI numbering: 70 to 84 covers BC1 to BC5, 94 to 99 covers
// BC6H and BC7.
bool IsBlockCompressed(format f) {
  const auto v = static_cast<std::uint32_t>(f);
  return (v >= 70 && v <= 84) || (v >= 94 && v <= 99);
}

// An estimate for the top mip level of a single layer or slice; further levels, layers and samples
// are not counted. A block-compressed texture has one row per four lines, rounded up, so a height
// of 10 gives 3 rows.
std::uint32_t Bytes(const resource_desc& d) {
  const std::uint32_t rows = IsBlockCompressed(d.texture.format) ? (d.texture.height + 3) / 4 : d.texture.height;
  // Rows are rounded up to 256 bytes: 100 pixels of 4 bytes make 400, which becomes 512, while
  // 7680 is already a multiple and stays.
  const std::uint32_t pitch = (reshade::api::format_row_pitch(d.texture.format, d.texture.width) + 255u) & ~255u;
  return rows * pitch;
}

// The subresource entries of a creation's initial data: one per mip level and array layer.
std::uint32_t SubresourceCount(const resource_desc& d) {
  // Zero levels asks for the full mip chain, so the count is derived from the larger side:
  // 1024x512 is halved ten times to reach 1, which makes 11 levels.
  std::uint32_t levels = d.texture.levels;
  if (levels == 0) {
    std::uint32_t size = std::max(d.texture.width, d.texture.height);
    for (levels = 1; size > 1; size >>= 1) ++levels;
  }
  // The depth slices of a 3D texture belong to one subresource per level, so depth must not
  // multiply the count. For other types a layer count of 0 is taken as 1; 4 levels of 6 layers
  // give 24 entries.
  const std::uint32_t layers = d.type == resource_type::texture_3d ? 1u : std::max<std::uint32_t>(1, d.texture.depth_or_layers);
  return levels * layers;
}

// The flags are plain bytes in structures of fixed layout, so atomic access is applied from
// outside. The const_cast is needed because atomic_ref takes a mutable object here; the byte is
// only read. The acquire pairs with the release in StoreByte.
std::uint8_t LoadByte(const std::uint8_t& b) {
  return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(b)).load(std::memory_order_acquire);
}
void StoreByte(std::uint8_t& b, std::uint8_t v) { std::atomic_ref<std::uint8_t>(b).store(v, std::memory_order_release); }
// Returns the value before the increment. Threads that hold the shared lock together still get
// different numbers, so a given index is reached by one of them alone. Relaxed order is enough, as
// no other data is published through the counter.
std::int32_t Increment(std::int32_t& counter) {
  return std::atomic_ref<std::int32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

// The record lives 64-byte aligned on the process heap; the block it came from is kept just
// before it, so that whichever module destroys the device can free it.
DeviceData* NewDeviceData() {
  // The extra bytes cover the worst alignment gap plus the saved pointer. With 8-byte pointers, a
  // block at 0x1010 gives start 0x1018 and a record at 0x1040, with the block's address kept at
  // 0x1038.
  void* block = base::TryHeapAllocate(sizeof(DeviceData) + 64 + sizeof(void*));
  if (block == nullptr) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  void* aligned = reinterpret_cast<void*>((start + 63) & ~static_cast<std::uintptr_t>(63));
  // Adding the pointer's size before rounding up guarantees that this slot lies inside the block,
  // even when the start needs no rounding.
  std::memcpy(static_cast<char*>(aligned) - sizeof(void*), &block, sizeof(void*));
  try {
    return ::new (aligned) DeviceData();
  } catch (...) {
    // The constructor failed, so no record exists for DeleteDeviceData to find the block through;
    // it has to be released here.
    base::HeapRelease(block);
    throw;
  }
}

// Accepts only records from NewDeviceData, since it reads the block's address from just before the
// object. The destructor runs first because the object lives inside the block being released.
void DeleteDeviceData(DeviceData* data) {
  void* block = nullptr;
  std::memcpy(&block, reinterpret_cast<char*>(data) - sizeof(void*), sizeof(void*));
  data->~DeviceData();
  base::HeapRelease(block);
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

// Callers test the result for null before they read a flag from it.
SharedData* Shared() { return store.payload(); }

bool IsLeader() { return store.IsLeader(); }

// The value starts at 0, so a device on which no record was stored yields null. The hooks take
// that as a sign to do nothing.
DeviceData* GetDeviceData(reshade::api::device* device) {
  if (device == nullptr) return nullptr;
  uint64_t value = 0;
  device->get_private_data(Key(kDeviceDataGuid), &value);
  return reinterpret_cast<DeviceData*>(static_cast<uintptr_t>(value));
}

// Replaces the whole list and starts its counting afresh; a null `targets` empties it whatever
// `count` says. The new lists are built before the lock is taken and the old ones are freed after
// it is released, because the lock is declared last, so allocation does not hold up threads that
// are matching.
bool SetSwapchainUpgradeTargets(reshade::api::device* device, const UpgradeTarget* targets, std::size_t count) {
  DeviceData* data = GetDeviceData(device);
  if (data == nullptr) return false;
  base::Vector<UpgradeTarget> copy;
  if (targets != nullptr) copy.assign(targets, targets + count);
  base::Vector<std::int32_t> counts;
  // Both side lists must be as long as the target list, since they share its indices. The matching
  // loops give up when either is shorter.
  counts.resize(copy.size(), 0);
  base::Vector<std::uint8_t> completed;
  completed.resize(copy.size(), 0);
  base::ExclusiveLock lock(data->lock);
  data->targets.swap(copy);
  data->match_counts.swap(counts);
  data->completed.swap(completed);
  // The previous list may have been used up, which would make the hooks skip matching; the new one
  // needs them to look again.
  StoreByte(data->all_complete, 0);
  return true;
}

// Matches a resource against the init targets and returns the chosen one with whether the list is
// now used up. The whole list is walked even after a hit, because each matching target must count
// the resource. Index -1 accepts every match; index 2 accepts the third, when the count before it
// is 2. An indexed hit beats a -1 target, and within a kind the later entry wins. The pointer
// leads into data.targets and stays valid only until that list is replaced.
std::pair<UpgradeTarget*, bool> FindUpgradeTarget(DeviceData& data, const resource_desc& desc,
                                                  resource_usage initial_state) {
  base::SharedLock lock(data.lock);
  const std::size_t n = data.targets.size();
  if (data.match_counts.size() < n || data.completed.size() < n) return {nullptr, false};
  bool complete = true;
  bool indexed_taken = false;
  UpgradeTarget* chosen = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    UpgradeTarget& t = data.targets[i];
    if (LoadByte(data.completed[i]) != 0) continue;
    // A creation target counts as unfinished here. The all_complete flag stops both kinds of
    // matching, so it may not be set while the other kind is still waiting.
    if (!t.IsInitTarget() || !t.Matches(desc, data.back_buffer_desc, initial_state)) {
      complete = false;
      continue;
    }
    const std::int32_t previous = Increment(data.match_counts[i]);
    // A target without an index can match again at any time, so its presence keeps the list from
    // ever being complete.
    if (t.index == -1) {
      if (!indexed_taken) chosen = &t;
      complete = false;
    } else if (previous == t.index) {
      chosen = &t;
      StoreByte(data.completed[i], 1);
      indexed_taken = true;
    } else {
      complete = false;
    }
  }
  // With an empty list, or one completed earlier, this is a null target with true; callers look at
  // the second value only when there is a target.
  return {chosen, complete};
}

void OnInitDevice(reshade::api::device* device) {
  frame::Guarded("utils::resource::upgrade::OnInitDevice", [&] {
    if (device == nullptr) return;
    DeviceData* data = NewDeviceData();
    device->set_private_data(Key(kDeviceDataGuid), reinterpret_cast<uintptr_t>(data));
    // The flag keeps its default on other APIs and on Vulkan devices without the capability.
    if (device->get_api() == device_api::vulkan &&
        device->check_capability(reshade::api::device_caps::copy_between_formats))
      data->transfer_bridge_supported = 1;
    Log(LogLevel::debug) << "utils::resource::upgrade::OnInitDevice(" << reinterpret_cast<uintptr_t>(device)
                         << ", api: " << device->get_api() << ")";
  });
}

void OnDestroyDevice(reshade::api::device* device) {
  frame::Guarded("utils::resource::upgrade::OnDestroyDevice", [&] {
    DeviceData* data = GetDeviceData(device);
    if (data == nullptr) return;
    base::Vector<std::uint64_t> bridges;
    // The handles are copied out first, so that no resource is destroyed while the map is being
    // walked.
    data->transfer_bridges.for_each([&](std::uint64_t, std::uint64_t bridge) { bridges.push_back(bridge); });
    for (std::uint64_t bridge : bridges) device->destroy_resource({bridge});
    // Cleared before the record is freed, so that a later lookup on this device finds null and not
    // released memory.
    device->set_private_data(Key(kDeviceDataGuid), 0);
    DeleteDeviceData(data);
    Log(LogLevel::info) << "utils::resource::upgrade::OnDestroyDevice(" << reinterpret_cast<uintptr_t>(device)
                        << ")";
  });
}

// Starts the counting again for a new swap chain and notes the back buffer's description, against
// which targets are matched and which supplies sizes for the -1 settings.
void OnInitSwapchain(reshade::api::swapchain* swapchain, bool) {
  frame::Guarded("utils::resource::upgrade::OnInitSwapchain", [&] {
    reshade::api::device* device = swapchain != nullptr ? swapchain->get_device() : nullptr;
    DeviceData* data = GetDeviceData(device);
    if (data == nullptr) return;
    base::ExclusiveLock lock(data->lock);
    // No matching may use half-reset counters.
    StoreByte(data->all_complete, 1);
    // Stored under the exclusive lock because OnCreateResource copies the whole structure under
    // the shared one and could otherwise see it half written.
    data->back_buffer_desc =
        device->get_resource_desc(swapchain->get_back_buffer(swapchain->get_current_back_buffer_index()));
    Log(LogLevel::debug) << "utils::resource::upgrade::OnInitSwapchain(reset resource upgrade)";
    for (std::size_t i = 0; i < data->match_counts.size(); ++i) {
      // A target with keep_counts set keeps both its count and its completed flag, so an index it
      // has already used is not matched again after a swap chain is recreated.
      if (i >= data->targets.size() || data->targets[i].keep_counts == 0) {
        std::atomic_ref<std::int32_t>(data->match_counts[i]).store(0, std::memory_order_relaxed);
        if (i < data->completed.size()) StoreByte(data->completed[i], 0);
      }
    }
    // Cleared even if kept flags leave every target completed. Matching then walks the list and
    // finds nothing, which costs time but changes no resource.
    StoreByte(data->all_complete, 0);
  });
}

// Handles creation targets first and, if none is chosen, prepares Vulkan textures for a later
// clone. Returning true tells the host that `desc` was changed.
bool OnCreateResource(reshade::api::device* device, resource_desc& desc, reshade::api::subresource_data* initial_data,
                      resource_usage initial_state) {
  return frame::Guarded("utils::resource::upgrade::OnCreateResource", [&] {
    // Cleared ahead of the early returns, so that a decision whose creation failed cannot be
    // attached to the next resource made on this thread.
    pending_upgrade_target = nullptr;
    pending_clone_target = nullptr;
    pending_fallback.reset();
    pending_original_desc.reset();
    if (device == nullptr) {
      Log(LogLevel::warning) << "utils::resource::upgrade::OnCreateResource(Empty device)";
      return false;
    }
    if (desc.type == resource_type::unknown) {
      Log(LogLevel::warning) << "utils::resource::upgrade::OnCreateResource(Unknown resource type)";
      return false;
    }
    if (!IsTextureType(desc.type)) return false;
    DeviceData* data = GetDeviceData(device);
    // The flag is tested without the lock, which keeps creations cheap once the targets are used
    // up.
    if (data == nullptr || LoadByte(data->all_complete) != 0) return false;

    UpgradeTarget* chosen = nullptr;
    bool complete = true;
    resource_desc back_buffer{};
    {
      // The list and the back buffer change only under the exclusive lock.
      base::SharedLock lock(data->lock);
      const std::size_t n = data->targets.size();
      if (data->match_counts.size() < n || data->completed.size() < n) return false;
      back_buffer = data->back_buffer_desc;
      bool found = false;
      for (std::size_t i = 0; i < n; ++i) {
        UpgradeTarget& t = data->targets[i];
        if (LoadByte(data->completed[i]) != 0) continue;
        // The reverse of the test in FindUpgradeTarget: init targets are passed over, but they
        // still leave the list incomplete.
        if (t.IsInitTarget() || !t.Matches(desc, back_buffer, initial_state)) {
          complete = false;
          continue;
        }
        // Numbered from 1, so index 0 is met when `counted` is 1. This is the same rule as in
        // FindUpgradeTarget, which compares the count before the increment.
        const std::int32_t counted = Increment(data->match_counts[i]) + 1;
        {
          Log log(LogLevel::debug);
          log << "utils::resource::upgrade::OnCreateResource(counting target";
          if (!t.name.empty()) log << ", name: " << t.name.view();
          log << ", format: " << t.old_format << ", usage: " << std::hex << static_cast<std::uint32_t>(desc.usage)
              << std::dec << ", index: " << t.index << ", counted: " << counted << ") [" << i << "/" << n << "]";
        }
        if (t.index == -1) {
          if (!found) chosen = &t;
          complete = false;
        } else if (t.index + 1 == counted) {
          chosen = &t;
          StoreByte(data->completed[i], 1);
          found = true;
        } else {
          complete = false;
        }
      }
    }

    if (chosen != nullptr) {
      // Set only once the last open target has been taken; creations after this one skip the
      // matching.
      if (complete) StoreByte(data->all_complete, 1);
      std::optional<reshade::api::resource> fallback;
      // The application's data is laid out for the old format, so it goes into a separate resource
      // made before `desc` is altered. The upgraded texture then starts without data and
      // OnInitResource records the other as its fallback. If that creation fails, the upgrade goes
      // ahead with a fallback of 0.
      if (initial_data != nullptr) {
        reshade::api::resource made{0};
        if (!device->create_resource(desc, initial_data, initial_state, &made)) made = {0};
        fallback = made;
        // Every entry: the later levels and layers would be read in the new format, past the
        // ends of the buffers the application sized for the old one.
        const std::uint32_t entries = SubresourceCount(desc);
        for (std::uint32_t i = 0; i < entries; ++i) initial_data[i].data = nullptr;
      }
      {
        Log log(desc.texture.format == format::unknown ? LogLevel::warning : LogLevel::info);
        log << "utils::resource::upgrade::OnCreateResource(Upgrading";
        if (!chosen->name.empty()) log << ", name: " << chosen->name.view();
        log << ", flags: 0x" << std::hex << static_cast<std::uint32_t>(desc.flags) << ", state: 0x"
            << static_cast<std::uint32_t>(initial_state) << std::dec << ", format: " << desc.texture.format << " => "
            << chosen->new_format << ", width: " << desc.texture.width << ", height: " << desc.texture.height
            << ", usage: " << desc.usage << "(" << std::hex << static_cast<std::uint32_t>(desc.usage) << std::dec
            << ")" << ", target_dimensions: " << chosen->width << "x" << chosen->height << "x"
            << chosen->depth_or_layers << ", target_aspect: " << chosen->aspect_ratio
            << ", complete: " << (complete ? 1 : 0);
        if (fallback && fallback->handle != 0) log << ", fallback: " << PrintHandle(fallback->handle);
        log << ")";
      }
      // Has to be saved before the changes below; OnInitResource needs it for the record and for
      // the size difference.
      pending_original_desc = desc;
      desc.texture.format = chosen->new_format;
      // -1 follows the back buffer; before any swap chain was seen there is none to follow.
      const bool have_back_buffer = back_buffer.type != resource_type::unknown;
      // Three cases: -1 takes the back buffer's width, 0 or more is used as given, and lower
      // values keep the application's width. The height follows the same rule.
      if (chosen->new_width == -1) {
        if (have_back_buffer) desc.texture.width = back_buffer.texture.width;
      } else if (chosen->new_width >= 0) {
        desc.texture.width = static_cast<std::uint32_t>(chosen->new_width);
      }
      if (chosen->new_height == -1) {
        if (have_back_buffer) desc.texture.height = back_buffer.texture.height;
      } else if (chosen->new_height >= 0) {
        desc.texture.height = static_cast<std::uint32_t>(chosen->new_height);
      }
      // Here a negative value, -1 included, keeps the application's depth or layer count.
      if (chosen->new_depth_or_layers >= 0)
        desc.texture.depth_or_layers = static_cast<std::uint16_t>(chosen->new_depth_or_layers);
      // The unset mask only filters the bits being added; usage the application asked for stays.
      desc.usage = desc.usage | (chosen->usage_set & ~chosen->usage_unset);
      pending_fallback = fallback.value_or(reshade::api::resource{0});
      pending_upgrade_target = chosen;
      return true;
    }

    // Vulkan fixes an image's usage when it is created, so copy usage that a clone will need has
    // to be added now. This is done only while the shared store is enabled.
    SharedData* shared = Shared();
    if (!vulkan_copy_usage_at_creation || vulkan_buffer_copy_mode != 2 || shared == nullptr ||
        LoadByte(shared->enabled) == 0 || device->get_api() != device_api::vulkan)
      return false;
    auto [target, all] = FindUpgradeTarget(*data, desc, initial_state);
    if (target == nullptr) return false;
    if (all) StoreByte(data->all_complete, 1);
    // Noted before the checks below, because a target that needs no extra usage, or cannot have
    // it, still has to reach OnInitResource.
    pending_clone_target = target;
    if (target->old_format == target->new_format ||
        (desc.flags & static_cast<resource_flags>(0x40802)) != resource_flags::none)
      return false;
    constexpr resource_usage copy_both = resource_usage::copy_dest | resource_usage::copy_source;
    // Asking for usage the format does not support could make the application's own creation fail,
    // so the description is then left as it was.
    if (!device->check_format_support(desc.texture.format, copy_both)) return false;
    const resource_usage before = desc.usage;
    desc.usage = desc.usage | copy_both;
    // A texture that already had both copy usages is reported as unchanged.
    return desc.usage != before;
  });
}

// Runs once the resource has its record and writes the decision into it: either the upgrade made
// at creation or the target for a clone. No clone is made here.
void OnInitResource(ResourceInfo* info) {
  frame::Guarded("utils::resource::upgrade::OnInitResource", [&] {
    // Each attached module registers this callback, but the leader alone acts, so the modules do
    // not all advance the counters for the same resource.
    if (info == nullptr || !store.IsLeader()) return;
    DeviceData* data = GetDeviceData(info->device);
    if (data == nullptr) return;
    if (info->desc.type == resource_type::unknown) {
      Log(LogLevel::warning) << "utils::resource::upgrade::OnInitResource(Unknown resource type)";
      return;
    }
    if (!IsTextureType(info->desc.type)) return;
    // Back buffers get their targets from the swap-chain mod, and never a decision that a
    // create_resource on this thread left behind (a failed creation leaves one).
    if (info->is_swap_chain != 0) return;
    if (UpgradeTarget* target = pending_upgrade_target) {
      // A tag of -1 means none here and leaves the record's own tag in place; the clone path
      // further down copies the tag unconditionally.
      if (target->resource_tag != -1.0f) info->tag = target->resource_tag;
      info->upgrade_target = target;
      info->upgraded = 1;
      info->fallback = pending_fallback.value_or(reshade::api::resource{0});
      info->original_desc = pending_original_desc.value_or(resource_desc{});
      // For a 1920x1080 texture going from 4 to 8 bytes per pixel, the estimate rises from
      // 8,294,400 to 16,588,800, so the difference is 8,294,400 bytes.
      info->size_delta = Bytes(info->desc) - Bytes(info->original_desc);
      // Used up here, so that a later init on this thread without a matching create does not
      // inherit the upgrade.
      pending_upgrade_target = nullptr;
      return;
    }
    SharedData* shared = Shared();
    if (shared == nullptr || LoadByte(shared->enabled) == 0) return;
    UpgradeTarget* target = pending_clone_target;
    pending_clone_target = nullptr;
    if (target == nullptr) {
      // No target was handed over, as is the case outside Vulkan, so the search happens now with
      // the description the resource was really created with.
      if (LoadByte(data->all_complete) != 0) return;
      auto [found, complete] = FindUpgradeTarget(*data, info->desc, info->initial_state);
      if (found == nullptr) return;
      if (complete) StoreByte(data->all_complete, 1);
      target = found;
    }
    info->clone_target = target;
    info->tag = target->resource_tag;
    // Without clone_on_demand the clone is in use from the start. Otherwise clone_active is left
    // alone here, and lookups that require an active clone find none until something sets it.
    if (target->clone_on_demand == 0) {
      info->clone_active = 1;
      info->clone_shared = 0;
    }
  });
}

void OnInitResourceViewInfo(ViewInfo* info) {
  frame::Guarded("utils::resource::upgrade::OnInitResourceViewInfo", [&] {
    if (info == nullptr) return;
    // Present only if OnCreateResourceView rewrote this view. It is cleared at once, so that the
    // next view on this thread does not receive the wrong description.
    if (pending_original_view_desc) {
      info->original_desc = *pending_original_view_desc;
      pending_original_view_desc.reset();
    }
    // Comes after original_desc is filled in, so the queued view information already includes it.
    QueueFastClone(*info);
  });
}

// Gives a view a format that its resource can accept after an upgrade. Three descriptions are kept
// apart: `v` as the application gave it, `w` with missing parts filled in, and `n` with the format
// to use. The host is told of a change only when `n` differs from `w` in format.
bool OnCreateResourceView(reshade::api::device* device, reshade::api::resource resource, resource_usage usage,
                          resource_view_desc& view_desc) {
  return frame::Guarded("utils::resource::upgrade::OnCreateResourceView", [&] {
    pending_original_view_desc.reset();
    if (resource.handle == 0 || device == nullptr) return false;
    const resource_view_desc v = view_desc;
    resource_view_desc w = v;
    resource_desc r{};
    bool known = false;
    const bool vulkan = device->get_api() == device_api::vulkan;
    // A view of unknown type relies on defaults taken from the resource, so these have to be
    // worked out before a format can be compared. If the resource is unknown as well, the view is
    // left alone.
    if (v.type == resource_view_type::unknown || (vulkan && v.type == resource_view_type::buffer)) {
      r = resource::GetResourceDesc(device, resource);
      if (r.type == resource_type::unknown) return false;
      known = true;
      w = CompleteViewDesc(device, v, usage, r);
    }
    // Values 2 to 10 are the texture view types. Buffer and acceleration structure views, and a
    // type still unknown, fall outside and are not changed.
    const auto wt = static_cast<std::uint32_t>(w.type);
    if (wt < 2 || wt > 10) return false;

    bool tracked = false;
    bool is_back_buffer = false;
    UpgradeTarget* upgrade_target = nullptr;
    UpgradeTarget* clone_target = nullptr;
    if (resource::SharedData* tables = resource::Shared())
      tables->resources.if_contains(resource.handle, [&](const ResourceInfo& info) {
        // A record marked as destroyed describes an earlier resource, so its targets must not be
        // applied to this one.
        if (info.destroyed != 0) return;
        tracked = known = true;
        r = info.desc;
        is_back_buffer = info.is_swap_chain != 0;
        upgrade_target = info.upgrade_target;
        clone_target = info.clone_target;
      });
    // With no record the device itself is asked. The format comparison below still works, but
    // there are no targets to consult.
    if (!known) {
      r = device->get_resource_desc(resource);
      Log(LogLevel::warning) << "utils::resource::upgrade::OnCreateResourceView(Unknown resource: "
                             << PrintHandle(resource.handle) << ", type: " << v.type << ", format: " << v.format
                             << ", resource type: " << r.type << ", resource format: " << r.texture.format << ")";
    }
    // Vulkan may give no usage for the view, so that of the whole resource stands in; the format
    // lookup depends on it.
    if (vulkan && usage == resource_usage::undefined) usage = r.usage;
    if (w.format == format::unknown) {
      w = CompleteViewDesc(device, v, usage, r);
      if (w.format == format::unknown) {
        Log(LogLevel::warning) << "utils::resource::upgrade::OnCreateResourceView(Unknown format for resource view: "
                               << PrintHandle(resource.handle) << ", type: " << w.type << ")";
        return false;
      }
    }
    resource_view_desc n = w;
    // Comparing typeless forms puts formats of one family together: r8g8b8a8_unorm and
    // r8g8b8a8_unorm_srgb count as equal, while r16g16b16a16_float does not match either.
    const format tv = reshade::api::format_to_typeless(w.format);
    const format tr = reshade::api::format_to_typeless(r.texture.format);
    bool found_upgrade = false, expected = false, forced = false;
    auto unexpected = [&](const char* reason, bool will_assert) {
      Log(LogLevel::warning) << "utils::resource::upgrade::OnCreateResourceView(" << "unexpected" << ", reason: "
                             << reason << ", will_assert: " << Bool(will_assert)
                             << ", forced_native_format: " << Bool(forced) << ", view type: " << v.type << " => "
                             << w.type << " => " << n.type << ", view format: " << v.format << " => " << w.format
                             << " => " << n.format << ", typeless view/resource: " << tv << " => " << tr
                             << ", resource: " << PrintHandle(resource.handle)
                             << ", resource width: " << r.texture.width << ", resource height: " << r.texture.height
                             << ", resource format: " << r.texture.format << ", resource usage: " << usage
                             << ", tracked resource: " << Bool(tracked) << ", is_back_buffer: " << Bool(is_back_buffer)
                             << ", has_upgrade_target: " << Bool(upgrade_target != nullptr)
                             << ", has_clone_target: " << Bool(clone_target != nullptr) << ")";
    };
    if (upgrade_target != nullptr) {
      // The target decides which view format replaces the requested one for this usage. An unknown
      // result means it has no answer, and the view then keeps its format with a warning.
      const format f = GetUpgradedViewFormat(*upgrade_target, usage, w.format);
      if (f != format::unknown) {
        n.format = f;
        found_upgrade = expected = true;
      } else {
        unexpected("missing upgrade-target view format remap", false);
      }
    } else {
      const format rf = r.texture.format;
      // These pairs belong to different typeless families but are valid as views of each other's
      // storage on Vulkan, so they must not be treated as a mismatch.
      const bool vulkan_alias =
          vulkan && ((w.format == format::a8_unorm && rf == format::r8_unorm) ||
                     (w.format == format::b8g8r8x8_unorm && rf == format::b8g8r8a8_unorm) ||
                     (w.format == format::b8g8r8x8_unorm_srgb && rf == format::b8g8r8a8_unorm_srgb));
      // The order matters. Views of the same family, the aliases and typeless resources need no
      // change. Next, a resource in one of the listed formats is taken to be upgraded and the view
      // adopts its format: r8g8b8a8_unorm on r16g16b16a16_float becomes r16g16b16a16_float.
      // Block-copy compatible pairs are left alone, and whatever remains is forced to the
      // resource's format with a warning.
      if (tv == tr || vulkan_alias || rf == tr) {
      } else if (rf == format::r16g16b16a16_float || rf == format::r10g10b10a2_unorm ||
                 rf == format::r8g8b8a8_unorm || rf == format::r8g8b8a8_unorm_srgb || rf == format::b8g8r8a8_unorm ||
                 rf == format::b8g8r8a8_unorm_srgb || rf == format::b10g10r10a2_unorm) {
        n.format = rf;
        found_upgrade = true;
      } else if (IsBlockCopyCompatible(w.format, rf)) {
      } else {
        n.format = rf;
        forced = true;
        unexpected("invalid typed view/resource format mismatch", true);
      }
    }
    const bool changed = n.format != w.format;
    if (changed) {
      Log log(LogLevel::info);
      log << "utils::resource::upgrade::OnCreateResourceView(" << "upgrading" << ", found_upgrade: "
          << Bool(found_upgrade);
      if (is_back_buffer) log << ", back buffer view";
      log << ", expected: " << Bool(expected) << ", forced_native_format: " << Bool(forced) << ", view type: " << v.type
          << " => " << w.type << ", view format: " << v.format << " => " << w.format << " => " << n.format
          << ", typeless view/resource: " << tv << " => " << tr << ", resource: " << PrintHandle(resource.handle)
          << ", resource width: " << r.texture.width << ", resource height: " << r.texture.height
          << ", resource format: " << r.texture.format << ", resource usage: " << usage
          << ", tracked resource: " << Bool(tracked) << ", has_upgrade_target: " << Bool(upgrade_target != nullptr)
          << ", has_clone_target: " << Bool(clone_target != nullptr) << ")";
    }
    SharedData* shared = Shared();
    // A resource that is only cloned keeps its own format, so its view stays as requested unless
    // the target asks for views to be fixed. This comes after the logging, so an "upgrading" entry
    // does not prove that the view was changed.
    if (shared != nullptr && LoadByte(shared->enabled) != 0 && clone_target != nullptr &&
        clone_target->match_on_init_fix_views == 0)
      return false;
    if (!changed) return false;
    // Keeps the application's own description, not the completed one.
    pending_original_view_desc = v;
    // The type goes along with the format because the application may have left it unknown.
    view_desc.type = n.type;
    view_desc.format = n.format;
    return true;
  });
}

// Attaching joins the store, publishes this module's settings and subscribes the handlers;
// detaching undoes this, ending with the resource utility that everything here builds on.
void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Comes first because the info callbacks below are registered with this utility.
    resource::Attach(DLL_PROCESS_ATTACH);
    attached = true;
    // Joining has to precede the use of Shared(), whose payload belongs to the store.
    const bool activated = store.Join();
    if (SharedData* s = Shared()) {
      // The flag is only ever raised: a module that does not clone leaves it as others set it. The
      // shared target is overwritten, so the last module to attach with use_shared_target decides
      // it.
      if (mods::swapchain::use_resource_cloning || clone_views_only) StoreByte(s->enabled, 1);
      if (use_shared_target) {
        StoreByte(s->use_shared_target, 1);
        s->shared_target = default_shared_target;
      }
      if (activated) Log(LogLevel::info) << "Resource upgrade attached.";
    }
    store.Subscribe<addon_event::init_device>(&OnInitDevice, true);
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, true);
    store.Subscribe<addon_event::init_swapchain>(&OnInitSwapchain, true);
    store.Subscribe<addon_event::create_resource>(&OnCreateResource, true);
    store.Subscribe<addon_event::create_resource_view>(&OnCreateResourceView, true);
    resource::AddOnInitResourceInfo(&OnInitResource);
    resource::AddOnDestroyResourceInfo(&OnDestroyResource);
    resource::AddOnInitViewInfo(&OnInitResourceViewInfo);
    resource::AddOnDestroyViewInfo(&OnDestroyResourceViewInfo);
    resource::AddOnResourceInfosChanged(&OnResourceInfosChanged);
    const bool clone_mode = CloneMode();
    store.Subscribe<addon_event::init_resource_view>(&OnInitResourceView,
                                                     mods::swapchain::use_resource_cloning || clone_views_only);
    // The copy handlers are not tied to clone mode, since textures upgraded at creation also exist
    // without cloning and can meet others of a different format in a copy.
    store.Subscribe<addon_event::copy_resource>(&OnCopyResource, true);
    store.Subscribe<addon_event::resolve_texture_region>(&OnResolveTextureRegion, true);
    store.Subscribe<addon_event::copy_texture_region>(&OnCopyTextureRegion, true);
    // Outside clone mode the second argument is false, so these handlers are not subscribed; the
    // same call with false is used for removal on detach.
    store.Subscribe<addon_event::init_command_list>(&OnInitCommandList, clone_mode);
    store.Subscribe<addon_event::destroy_command_list>(&OnDestroyCommandList, clone_mode);
    store.Subscribe<addon_event::bind_render_targets_and_depth_stencil>(&OnBindRenderTargetsAndDepthStencil,
                                                                        clone_mode);
    store.Subscribe<addon_event::begin_render_pass>(&OnBeginRenderPass, clone_mode);
    store.Subscribe<addon_event::end_render_pass>(&OnEndRenderPass, clone_mode);
    if (clone_mode) {
      // Every draw kind, whatever shaders are bound; plain dispatches have no targets to redirect.
      constexpr std::uint32_t kMask = command_action::kDraw | command_action::kDrawIndexed |
                                      command_action::kDrawOrDispatchIndirect | command_action::kDispatchMesh;
      // The empty entry is the one for plain dispatches, in line with the mask above.
      const command_action::ActionFunctions callbacks = {&OnCommandAction, &OnCommandAction, nullptr,
                                                         &OnIndirectCommandAction, &OnCommandAction};
      command_action::SetActionCallbacks(0, kMask, OwnerTag(), 0, callbacks);
      command_action::Attach(DLL_PROCESS_ATTACH);
    }
    store.Subscribe<addon_event::push_descriptors>(&OnPushDescriptors, clone_mode);
    store.Subscribe<addon_event::update_descriptor_tables>(&OnUpdateDescriptorTables, clone_mode);
    store.Subscribe<addon_event::clear_render_target_view>(&OnClearRenderTargetView, clone_mode);
    store.Subscribe<addon_event::clear_unordered_access_view_uint>(&OnClearUnorderedAccessViewUint, clone_mode);
    store.Subscribe<addon_event::clear_unordered_access_view_float>(&OnClearUnorderedAccessViewFloat, clone_mode);
    store.Subscribe<addon_event::barrier>(&OnBarrier, clone_mode);
    store.Subscribe<addon_event::copy_buffer_to_texture>(&OnCopyBufferToTexture, true);
    store.Subscribe<addon_event::copy_texture_to_buffer>(&OnCopyTextureToBuffer, true);
  } else if (reason == DLL_PROCESS_DETACH) {
    // Ignores a detach without an earlier attach, and a second detach, so nothing is withdrawn or
    // left twice.
    if (!attached) return;
    attached = false;
    // Withdrawn one by one without leaving: the participation ends once, after the hooks.
    store.Subscribe<addon_event::init_device>(&OnInitDevice, false);
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, false);
    store.Subscribe<addon_event::init_swapchain>(&OnInitSwapchain, false);
    store.Subscribe<addon_event::create_resource>(&OnCreateResource, false);
    store.Subscribe<addon_event::create_resource_view>(&OnCreateResourceView, false);
    resource::RemoveOnInitResourceInfoCallback(&OnInitResource);
    resource::RemoveOnDestroyResourceInfoCallback(&OnDestroyResource);
    resource::RemoveOnInitViewInfoCallback(&OnInitResourceViewInfo);
    resource::RemoveOnDestroyViewInfoCallback(&OnDestroyResourceViewInfo);
    resource::RemoveOnResourceInfosChangedCallback(&OnResourceInfosChanged);
    store.Subscribe<addon_event::init_resource_view>(&OnInitResourceView, false);
    store.Subscribe<addon_event::copy_resource>(&OnCopyResource, false);
    store.Subscribe<addon_event::resolve_texture_region>(&OnResolveTextureRegion, false);
    store.Subscribe<addon_event::init_command_list>(&OnInitCommandList, false);
    store.Subscribe<addon_event::destroy_command_list>(&OnDestroyCommandList, false);
    store.Subscribe<addon_event::begin_render_pass>(&OnBeginRenderPass, false);
    store.Subscribe<addon_event::end_render_pass>(&OnEndRenderPass, false);
    // Mirrors the condition used on attach. The owner's registrations are removed before this
    // module lets go of the command action utility.
    if (CloneMode()) {
      command_action::RemoveOwner(OwnerTag());
      command_action::Attach(DLL_PROCESS_DETACH);
    }
    store.Subscribe<addon_event::bind_render_targets_and_depth_stencil>(&OnBindRenderTargetsAndDepthStencil, false);
    store.Subscribe<addon_event::push_descriptors>(&OnPushDescriptors, false);
    store.Subscribe<addon_event::update_descriptor_tables>(&OnUpdateDescriptorTables, false);
    store.Subscribe<addon_event::clear_render_target_view>(&OnClearRenderTargetView, false);
    store.Subscribe<addon_event::clear_unordered_access_view_uint>(&OnClearUnorderedAccessViewUint, false);
    store.Subscribe<addon_event::clear_unordered_access_view_float>(&OnClearUnorderedAccessViewFloat, false);
    store.Subscribe<addon_event::copy_texture_region>(&OnCopyTextureRegion, false);
    store.Subscribe<addon_event::barrier>(&OnBarrier, false);
    store.Subscribe<addon_event::copy_buffer_to_texture>(&OnCopyBufferToTexture, false);
    store.Subscribe<addon_event::copy_texture_to_buffer>(&OnCopyTextureToBuffer, false);
    // Noted before leaving, so that the message is written only if this call really ended the
    // participation.
    const bool was_participant = store.participant() != nullptr;
    store.Leave(std::span<const cross_addon::EventHandler>());
    if (was_participant && store.participant() == nullptr) Log(LogLevel::info) << "ResourceUtil detached.";
    // Last, because removing the info callbacks above still needs the resource utility.
    resource::Attach(DLL_PROCESS_DETACH);
  }
}

}  // namespace talvex::utils::resource::upgrade
