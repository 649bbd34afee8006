// The application's copies reach the resources that really hold its pictures: a side with an
// active clone is read or written through the clone, copies whose formats no longer fit are
// dropped (or, with the shared target, a side is upgraded on the spot), and Vulkan copies
// between buffers and upgraded textures go through a widened buffer clone or an old-format
// transfer bridge. Records are read into snapshots under shared locks, changed only under
// exclusive ones, one shard lock at a time.
#include "utils/resource/upgrade/copies.h"

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include "frame/handler_guard.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "utils/resource/cloning/cloning.h"
#include "utils/resource/upgrade/redirection.h"
#include "utils/resource/upgrade/upgrade.h"

namespace talvex::utils::resource::upgrade {

using namespace reshade::api;
using Resource = reshade::api::resource;

namespace {

constexpr CloneOptions kAutoUpgrade{0, 1, 1};
// Used twice: as the test for whether a texture can serve as its own bridge, and as the whole
// usage of a bridge made here.
constexpr resource_usage kCopyBoth = resource_usage::copy_dest | resource_usage::copy_source;

// atomic_ref needs a non-const byte, hence the cast; nothing is written through it. The acquire
// load keeps the reads that follow from moving ahead of the flag.
std::uint8_t LoadByte(const std::uint8_t& b) {
  return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(b)).load(std::memory_order_acquire);
}

// Guards access to the texture part of a description's union: FormatOf reads desc.texture only for
// these types. A surface counts as a texture here.
bool IsTexture(resource_type t) {
  return t == resource_type::texture_1d || t == resource_type::texture_2d || t == resource_type::texture_3d ||
         t == resource_type::surface;
}

// A buffer has no texel format; its union holds its size there.
format FormatOf(const resource_desc& d) { return IsTexture(d.type) ? d.texture.format : format::unknown; }

// Only ResolveFormat asks this. A format missing from the list counts as typed and would be handed
// to the resolve as it stands, so a new typeless format has to be added here.
bool IsTypeless(format f) {
  switch (f) {
    case format::r32g32b32a32_typeless:
    case format::r32g32b32_typeless:
    case format::r16g16b16a16_typeless:
    case format::r32g32_typeless:
    case format::r32_g8_typeless:
    case format::r10g10b10a2_typeless:
    case format::r8g8b8a8_typeless:
    case format::r16g16_typeless:
    case format::r32_typeless:
    case format::r24_g8_typeless:
    case format::r8g8_typeless:
    case format::r16_typeless:
    case format::r8_typeless:
    case format::bc1_typeless:
    case format::bc2_typeless:
    case format::bc3_typeless:
    case format::bc4_typeless:
    case format::bc5_typeless:
    case format::bc6h_typeless:
    case format::bc7_typeless:
    case format::b8g8r8a8_typeless:
    case format::b8g8r8x8_typeless:
    case format::b10g10r10a2_typeless:
      return true;
    default:
      return false;
  }
}

enum class Handler { copy_resource, copy_texture_region, resolve_texture_region };

// The text ends in an open parenthesis, which the caller's log line closes. The default case
// stands for the resolve handler.
const char* Prefix(Handler h) {
  switch (h) {
    case Handler::copy_resource:
      return "utils::resource::upgrade::OnCopyResource(";
    case Handler::copy_texture_region:
      return "utils::resource::upgrade::OnCopyTextureRegion(";
    default:
      return "utils::resource::upgrade::OnResolveTextureRegion(";
  }
}

// One side of a texture copy, as its record was and as the steps below change it.
struct Side {
  Resource handle{0};
  resource_type type{};
  format own_format = format::unknown;
  format clone_format = format::unknown;
  // Stays as the record had it; AutoUpgrade changes redirected instead.
  bool clone_active = false;
  bool upgraded = false;  // has an upgrade target: made in a format the game did not ask for
  Resource clone{0};
  // Starts equal to clone_active and is also set by AutoUpgrade. One redirected side is enough for
  // the plan to go through Substitute.
  bool redirected = false;
  // Set once AutoUpgrade has asked for a clone, even if none came back, so that Substitute does
  // not ask a second time.
  bool auto_upgraded = false;
  // True only when a clone was put in used. A side can be redirected and not replaced, when its
  // clone could not be had.
  bool replaced = false;
  // What the issued command gets: the application's own handle unless Substitute puts the clone
  // here. used_format changes together with it, since the format test runs on the used pair.
  Resource used{0};
  format used_format = format::unknown;
};

// Copies the needed fields out inside the callback, so the shard lock is gone before clones are
// made or commands recorded. Returns false for a handle without a record or with a destroyed one,
// and Prepare then leaves the copy to the application.
bool Look(resource::SharedData* tables, Resource h, Side& side) {
  side.handle = h;
  bool live = false;
  tables->resources.if_contains(h.handle, [&](const ResourceInfo& info) {
    if (info.destroyed != 0) return;
    live = true;
    side.type = info.desc.type;
    side.own_format = FormatOf(info.desc);
    side.clone_format = FormatOf(info.clone_desc);
    side.clone_active = info.clone_active != 0;
    side.upgraded = info.upgrade_target != nullptr;
    side.clone = info.clone;
  });
  side.redirected = side.clone_active;
  return live;
}

// The format of the clone that `h`'s record holds now.
format CloneFormat(resource::SharedData* tables, Resource h) {
  // Read again after a clone is made, because the description in the Side dates from before that.
  // Stays unknown when the record is gone, destroyed or has no clone.
  format f = format::unknown;
  tables->resources.if_contains(h.handle, [&](const ResourceInfo& info) {
    if (info.destroyed == 0 && info.clone.handle != 0) f = FormatOf(info.clone_desc);
  });
  return f;
}

// Points the record at the shared target and then asks for the clone. Prepare calls it for both
// sides, but only after the formats the sides have on their own failed to fit.
void AutoUpgrade(Handler handler, bool source, upgrade::SharedData& shared, resource::SharedData* tables, Side& side) {
  // A side already in the target's format needs no clone: with a target of r16g16b16a16_float, a
  // copy from r8g8b8a8_unorm into r16g16b16a16_float upgrades the source alone.
  if (side.clone_active || !IsTexture(side.type) || side.own_format == shared.shared_target.new_format) return;
  Log(LogLevel::debug) << Prefix(handler) << (source ? "Auto upgrading source: " : "Auto upgrading destination: ")
                       << "original: " << PrintHandle(side.handle.handle) << ", format: " << side.own_format
                       << ", type: " << side.type << ");";
  bool found = false;
  tables->resources.modify_if(side.handle.handle, [&](ResourceInfo& info) {
    // Tested again under the exclusive lock, since the resource may have been destroyed after Look
    // released its shared lock.
    if (info.destroyed != 0) return;
    found = true;
    // A clone target that is already set is kept, so the clone may end up in another format than
    // the shared target's. This is why the clone's format is read back from the record below.
    if (info.clone_target == nullptr) info.clone_target = &shared.shared_target;
  });
  if (!found) return;
  // Set before the clone is known to exist: even if none comes back, the plan counts as redirected
  // and its formats are tested again on what the sides really use.
  side.redirected = true;
  const Resource clone = GetResourceClone(side.handle, kAutoUpgrade);
  side.auto_upgraded = true;
  if (clone.handle != 0) {
    side.clone = clone;
    side.clone_format = CloneFormat(tables, side.handle);
  }
}

// Moves a side to its clone, making one when the side is redirected and has none. If that fails,
// used and used_format keep the application's resource, and the format test in Prepare decides
// what becomes of the copy.
void Substitute(resource::SharedData* tables, Side& side) {
  if (side.clone.handle == 0 && side.redirected && !side.auto_upgraded) {
    const Resource made = cloning::CloneResource(side.handle);
    if (made.handle != 0) {
      side.clone = made;
      side.clone_format = CloneFormat(tables, side.handle);
    }
  }
  // Looks at the clone handle alone, so once either side is redirected, the other side goes to its
  // clone too if it has one.
  if (side.clone.handle != 0) {
    side.replaced = true;
    side.used = side.clone;
    side.used_format = side.clone_format;
  }
}

struct Plan {
  Side source;
  Side dest;
  // Holds the answer for the own formats at first, then for the used formats once a side is
  // redirected.
  bool compatible = false;
  bool redirected = false;  // some side goes to its clone
};

// Steps shared by the texture copies; false when the application's copy is left alone.
bool Prepare(Handler handler, Resource source, Resource dest, Plan& plan) {
  resource::SharedData* tables = resource::Shared();
  if (tables == nullptr || source.handle == 0 || dest.handle == 0) return false;
  Side& s = plan.source;
  Side& d = plan.dest;
  if (!Look(tables, source, s) || !Look(tables, dest, d)) return false;
  if (handler == Handler::copy_resource) {
    // Whole-resource copies of buffers stay with the application. Only the source's type is
    // tested.
    if (s.type == resource_type::unknown || s.type == resource_type::buffer) return false;
  } else {
    // Region copies and resolves are handled only between two 2D or two 3D textures; 1D textures,
    // surfaces and mixed pairs stay with the application.
    if ((s.type != resource_type::texture_2d && s.type != resource_type::texture_3d) || d.type != s.type)
      return false;
  }
  plan.compatible = AreFormatsCopyCompatible(s.own_format, d.own_format);
  upgrade::SharedData* shared = upgrade::Shared();
  // The shared target is a last resort: it is tried only when the own formats do not fit and its
  // switch is on.
  if (!plan.compatible && shared != nullptr && LoadByte(shared->use_shared_target) != 0) {
    AutoUpgrade(handler, true, *shared, tables, s);
    AutoUpgrade(handler, false, *shared, tables, d);
  }
  // Defaults for a side that Substitute does not move. They must be set before it runs, because it
  // overwrites them.
  s.used = s.handle;
  s.used_format = s.own_format;
  d.used = d.handle;
  d.used_format = d.own_format;
  // Has to come after AutoUpgrade, which can turn a side into a redirected one.
  plan.redirected = s.redirected || d.redirected;
  // Copies between resources as the game made them are the game's own: the format test
  // below would drop some that are valid (r8g8b8a8 and b8g8r8a8 on Vulkan and OpenGL).
  if (!plan.redirected && !s.upgraded && !d.upgraded) return false;
  if (plan.redirected) {
    Substitute(tables, s);
    Substitute(tables, d);
    // The first answer no longer holds here: two r8g8b8a8_unorm sides match, but once one of them
    // is an r16g16b16a16_float clone, that pair is what has to be tested.
    plan.compatible = AreFormatsCopyCompatible(s.used_format, d.used_format);
  }
  return true;
}

// A dropped copy leaves its destination stale: said once per handler and pair of formats.
void LogDropped(Handler handler, const Plan& plan) {
  // Both statics live as long as the process and are shared by all threads that record copies,
  // hence the mutex. It is released before the log line is written.
  static std::mutex mutex;
  static std::set<std::tuple<int, std::uint32_t, std::uint32_t>> said;
  const auto key = std::make_tuple(static_cast<int>(handler), static_cast<std::uint32_t>(plan.source.used_format),
                                   static_cast<std::uint32_t>(plan.dest.used_format));
  {
    std::lock_guard lock(mutex);
    // insert reports false in second when the key was already there, so a copy dropped every frame
    // logs only its first time.
    if (!said.insert(key).second) return;
  }
  Log(LogLevel::warning) << Prefix(handler) << "dropped, formats do not fit: source: " << plan.source.used_format
                         << ", destination: " << plan.dest.used_format << ")";
}

// The format a resolve into `plan`'s destination uses, for the application's `asked`.
format ResolveFormat(const Plan& plan, format asked) {
  // With no format asked for, the destination's format as used, clone included, decides.
  if (asked == format::unknown) return plan.dest.used_format;
  const format s = plan.source.used_format;
  // A typed source overrides the application's choice: if it asks for r8g8b8a8_unorm but the
  // source is now an r16g16b16a16_float clone, the resolve runs in r16g16b16a16_float.
  if (!IsTypeless(s)) return s;
  // A typeless source needs a typed format to resolve in. Three families have a fixed one; for
  // others, such as r10g10b10a2_typeless, the application's format is kept.
  switch (s) {
    case format::r16g16b16a16_typeless:
      return format::r16g16b16a16_float;
    case format::r8g8b8a8_typeless:
      return format::r8g8b8a8_unorm;
    case format::b8g8r8a8_typeless:
      return format::b8g8r8a8_unorm;
    default:
      return asked;
  }
}

// Accepts a null command list and a null device and answers false, so the buffer-texture handlers
// can call it first without a null check of their own.
bool IsVulkan(command_list* cmd_list) {
  device* d = cmd_list != nullptr ? cmd_list->get_device() : nullptr;
  return d != nullptr && d->get_api() == device_api::vulkan;
}

// The width ratio of a target: bits per channel of its new format over its old, rounded up.
unsigned WidthRatio(const UpgradeTarget& t) {
  const unsigned b_old = GetBitsPerChannel(t.old_format);
  const unsigned b_new = GetBitsPerChannel(t.new_format);
  // Avoids the division by zero. A ratio of 0 also reads as "no clone needed" in BufferNeedsClone,
  // which asks for more than 1.
  if (b_old == 0 || b_new == 0) return 0;
  // From 8 to 16 bits gives (16 + 7) / 8 = 2, from 10 to 16 gives (16 + 9) / 10 = 2, and from 16
  // to 16 gives 31 / 16 = 1.
  return (b_new + b_old - 1) / b_old;
}

// The texture a buffer-texture copy goes to: its clone when the clone is active.
Resource RedirectedTexture(Resource texture, const TextureSnapshot& x) {
  // Falls back to the texture itself when no clone can be made, so callers can tell a redirection
  // by comparing the result with what they passed in.
  if (!x.clone_active) return texture;
  const Resource clone = x.clone.handle != 0 ? x.clone : cloning::CloneResource(texture);
  return clone.handle != 0 ? clone : texture;
}

// A bridge is wanted only when the texture really used is no longer in the old format, either
// because the copy goes to a clone or because the texture itself was made upgraded. The null test
// has to precede the reads through t.
bool WantsBridge(const UpgradeTarget* t, Resource texture, Resource redirected, const TextureSnapshot& x) {
  return vulkan_buffer_copy_mode == 2 && t != nullptr && t->old_format != t->new_format &&
         (redirected != texture || x.upgrade_target != nullptr);
}

// A texture with both copy usages that is only redirected can carry the buffer's texels in
// its own, old format.
bool IsOwnBridge(Resource texture, Resource redirected, const TextureSnapshot& x) {
  // Both bits are needed, not just one: the texture is the destination of one copy and the source
  // of the next. An upgraded texture is ruled out because its own format is already the new one.
  return x.upgrade_target == nullptr && redirected != texture && (x.usage & kCopyBoth) == kCopyBoth;
}

bool BridgesSupported(device* d) {
  DeviceData* data = GetDeviceData(d);
  return data != nullptr && LoadByte(data->transfer_bridge_supported) != 0;
}

}  // namespace

// --- Snapshots and helpers --------------------------------------------------------------

TextureSnapshot TakeTextureSnapshot(Resource texture) {
  // Starts with exists false, and that is what callers get for a null handle, an unknown one or a
  // destroyed record.
  TextureSnapshot x;
  resource::SharedData* tables = resource::Shared();
  if (tables == nullptr || texture.handle == 0) return x;
  tables->resources.if_contains(texture.handle, [&](const ResourceInfo& info) {
    if (info.destroyed != 0) return;
    x.exists = true;
    x.usage = info.desc.usage;
    x.clone_active = info.clone_active != 0;
    x.clone = info.clone;
    // Only the pointers to the targets are copied. The handlers read through them after the lock
    // is released, so a target must outlive the copies that use it.
    x.upgrade_target = info.upgrade_target;
    x.clone_target = info.clone_target;
  });
  return x;
}

BufferSnapshot TakeBufferSnapshot(Resource buffer) {
  BufferSnapshot b;
  resource::SharedData* tables = resource::Shared();
  if (tables == nullptr || buffer.handle == 0) return b;
  tables->resources.if_contains(buffer.handle, [&](const ResourceInfo& info) {
    if (info.destroyed != 0) return;
    b.exists = true;
    b.type = info.desc.type;
    // The size is read only for real buffers, as the union holds something else for textures.
    b.size = info.desc.type == resource_type::buffer ? info.desc.buffer.size : 0;
    b.clone = info.clone;
  });
  return b;
}

bool BufferNeedsClone(const BufferSnapshot& s, const UpgradeTarget* t) {
  // An existing clone is reason enough, even without a target. Otherwise the target must widen the
  // channels: 8 to 16 bits gives ratio 2 and a clone, while 16 to 16 gives 1 and none.
  return s.type == resource_type::buffer && (s.clone.handle != 0 || (t != nullptr && WidthRatio(*t) > 1));
}

// Uses the clone from the snapshot or makes one, then fills it if a command list is given. Callers
// are expected to have asked BufferNeedsClone first, which means t is set whenever the snapshot
// has no clone.
Resource GetOrCreateBufferClone(Resource buffer, const BufferSnapshot& s, UpgradeTarget* t, command_list* cmd_list) {
  Resource clone = s.clone;
  if (clone.handle == 0) {
    resource::SharedData* tables = resource::Shared();
    if (tables == nullptr) return {0};
    // A private record for CloneResource, filled from the shared one under its lock. The clone is
    // then made with no lock held here, and its target is set without changing the buffer's own
    // record in this function.
    ResourceInfo record;
    bool found = false;
    tables->resources.if_contains(buffer.handle, [&](const ResourceInfo& info) {
      if (info.destroyed != 0) return;
      found = true;
      record.device = info.device;
      record.desc = info.desc;
      record.initial_state = info.initial_state;
    });
    if (!found) return {0};
    record.resource = buffer;
    record.clone_target = t;
    record.tag = -1.0f;
    clone = cloning::CloneResource(buffer, &record);
    if (clone.handle == 0) return {0};
  }
  if (cmd_list != nullptr) {
    // Runs on every call with a command list, for an old clone too, because the application may
    // have written new bytes since the last copy. The whole buffer is copied from 0 to 0, so the
    // application's offset still applies to the clone.
    cmd_list->copy_buffer_region(buffer, 0, clone, 0, s.size);
    // Orders the fill before the read of the clone by the copy that the caller records next.
    cmd_list->barrier(clone, resource_usage::copy_dest, resource_usage::copy_source);
  }
  return clone;
}

Resource ResolveTextureTransferBridge(device* d, Resource texture, const UpgradeTarget* t) {
  if (vulkan_buffer_copy_mode != 2 || d == nullptr || texture.handle == 0 || t == nullptr ||
      t->old_format == t->new_format)
    return {0};
  DeviceData* data = GetDeviceData(d);
  if (data == nullptr || LoadByte(data->transfer_bridge_supported) == 0) return {0};
  std::uint64_t recorded = 0;
  // The usual path after the first copy: one lookup under the shared lock, which takes out just
  // the handle.
  data->transfer_bridges.if_contains(texture.handle, [&](std::uint64_t bridge) { recorded = bridge; });
  if (recorded != 0) return {recorded};

  resource::SharedData* tables = resource::Shared();
  if (tables == nullptr) return {0};
  resource_desc desc{};
  bool found = false;
  tables->resources.if_contains(texture.handle, [&](const ResourceInfo& info) {
    if (info.destroyed != 0) return;
    found = true;
    // For a texture made upgraded, the description the application asked for is the base; for one
    // that is only redirected, its own description already is that.
    desc = info.upgrade_target != nullptr ? info.original_desc : info.desc;
  });
  if (!found) return {0};
  // From here on only the shape is taken over. The bridge gets the old format, and none of the
  // texture's other usages or flags, as it takes part in copies alone.
  desc.texture.format = t->old_format;
  desc.heap = memory_heap::gpu_only;
  desc.usage = kCopyBoth;
  desc.flags = resource_flags::none;
  // Made without a lock; published under the shard's exclusive lock, so that a texture has
  // one bridge and the thread that comes second destroys its own.
  Resource made{0};
  // Created in copy_dest, the state the buffer-texture handlers expect a bridge to be in when they
  // start and put it back into when they end.
  if (!d->create_resource(desc, nullptr, resource_usage::copy_dest, &made) || made.handle == 0) return {0};
  bool inserted = false;
  data->transfer_bridges.WithShardExclusive(texture.handle, [&](auto& table) {
    // When the key exists, try_emplace leaves the entry as it is and returns the value stored
    // there, so recorded holds the bridge in use whichever thread came first.
    auto [value, added] = table.try_emplace(texture.handle, made.handle);
    inserted = added;
    recorded = *value;
  });
  if (!inserted) {
    d->destroy_resource(made);
    return {recorded};
  }
  Log(LogLevel::debug) << "utils::resource::upgrade::ResolveTextureTransferBridge(created old-format transfer bridge"
                       << ", resource: " << PrintHandle(texture.handle) << ", bridge: " << PrintHandle(made.handle)
                       << ", format: " << t->old_format << ")";
  return made;
}

// --- Texture copies ---------------------------------------------------------------------

bool OnCopyResource(command_list* cmd_list, Resource source, Resource dest) {
  // A true result means the application's own copy is not to run. That covers the dropped copy as
  // well, so both branches end in true.
  return frame::Guarded("utils::resource::upgrade::OnCopyResource", [&] {
    Plan plan;
    if (cmd_list == nullptr || !Prepare(Handler::copy_resource, source, dest, plan)) return false;
    // The copy is replaced by this one, or dropped when the formats do not fit.
    if (plan.compatible)
      cmd_list->copy_resource(plan.source.used, plan.dest.used);
    else
      LogDropped(Handler::copy_resource, plan);
    return true;
  });
}

bool OnCopyTextureRegion(command_list* cmd_list, Resource source, uint32_t source_subresource,
                         const subresource_box* source_box, Resource dest, uint32_t dest_subresource,
                         const subresource_box* dest_box, filter_mode filter) {
  return frame::Guarded("utils::resource::upgrade::OnCopyTextureRegion", [&] {
    Plan plan;
    if (cmd_list == nullptr || !Prepare(Handler::copy_texture_region, source, dest, plan)) return false;
    // Reached when a side was made upgraded but neither goes to a clone: the same resources are
    // copied again if their formats fit, and otherwise the application's copy is left to run.
    if (!plan.redirected) {
      if (!plan.compatible) return false;
      cmd_list->copy_texture_region(source, source_subresource, source_box, dest, dest_subresource, dest_box,
                                    filter);
      return true;
    }
    const bool vulkan = IsVulkan(cmd_list);
    const bool replaced = plan.source.replaced || plan.dest.replaced;
    // A clone was wanted but none could be had, so the command would name the same resources as
    // the application's; that one is left to run.
    if (vulkan && !replaced) return false;
    // Vulkan copies between formats by blitting, so a replaced side goes on the clones anyway.
    if (!plan.compatible && !(vulkan && replaced)) return false;
    cmd_list->copy_texture_region(plan.source.used, source_subresource, source_box, plan.dest.used,
                                  dest_subresource, dest_box, filter);
    return true;
  });
}

bool OnResolveTextureRegion(command_list* cmd_list, Resource source, uint32_t source_subresource,
                            const rect* source_rect, Resource dest, uint32_t dest_subresource, int32_t dest_x,
                            int32_t dest_y, int32_t dest_z, format f) {
  return frame::Guarded("utils::resource::upgrade::OnResolveTextureRegion", [&] {
    Plan plan;
    if (cmd_list == nullptr || !Prepare(Handler::resolve_texture_region, source, dest, plan)) return false;
    // Unlike a region copy, a resolve whose formats do not fit is not handed back to the
    // application but dropped, with a log line.
    if (!plan.compatible) {
      LogDropped(Handler::resolve_texture_region, plan);
      return true;
    }
    // The requested format may belong to the texture as the application knows it, so ResolveFormat
    // picks one that suits the sides actually used.
    cmd_list->resolve_texture_region(plan.source.used, source_subresource, source_rect, plan.dest.used,
                                     dest_subresource, dest_x, dest_y, dest_z, ResolveFormat(plan, f));
    return true;
  });
}

// --- Buffer-texture copies --------------------------------------------------------------

namespace {

// The buffer's clone for a copy with a texture that has a target, said at level 4 with the
// handler's `line` and `side` texts; the buffer itself when no clone can be had. `fill`, when
// given, copies the buffer's bytes into a clone it makes.
Resource SubstituteBuffer(Resource buffer, const BufferSnapshot& b, UpgradeTarget* t, command_list* fill,
                          const char* line, const char* side) {
  const Resource made = GetOrCreateBufferClone(buffer, b, t, fill);
  if (made.handle == 0) return buffer;
  // Without a target there are no formats to print; this happens when the buffer is replaced only
  // because it already has a clone.
  if (t != nullptr)
    Log(LogLevel::debug) << line << PrintHandle(buffer.handle) << " => " << PrintHandle(made.handle) << side
                         << t->old_format << " => " << t->new_format << ")";
  return made;
}

}  // namespace

// The buffer holds texels in the old format while the texture may be in a new one. With mode 2 the
// data passes through an old-format bridge; otherwise the buffer and the texture are each replaced
// by their clones where needed. False leaves the application's copy in place.
bool OnCopyBufferToTexture(command_list* cmd_list, Resource buffer, uint64_t offset, uint32_t row_length,
                           uint32_t slice_height, Resource texture, uint32_t subresource,
                           const subresource_box* box) {
  return frame::Guarded("utils::resource::upgrade::OnCopyBufferToTexture", [&] {
    if (!IsVulkan(cmd_list) || vulkan_buffer_copy_mode == 0) return false;
    const BufferSnapshot b = TakeBufferSnapshot(buffer);
    const TextureSnapshot x = TakeTextureSnapshot(texture);
    if (!b.exists || !x.exists) return false;
    // The upgrade target comes first, as it describes the format the texture itself was made in;
    // the clone target describes only its clone.
    UpgradeTarget* t = x.upgrade_target != nullptr ? x.upgrade_target : x.clone_target;
    const Resource texture2 = RedirectedTexture(texture, x);

    if (WantsBridge(t, texture, texture2, x)) {
      device* d = cmd_list->get_device();
      // Asked for the texture's own bridge too, though that one needs no new resource. Without
      // support the copy goes back to the application and the buffer clone is not tried.
      if (!BridgesSupported(d)) return false;
      const Resource bridge =
          IsOwnBridge(texture, texture2, x) ? texture : ResolveTextureTransferBridge(d, texture, t);
      if (bridge.handle == 0) return false;
      // The buffer's bytes fit the bridge without change. The change of format happens in the
      // texture copy that follows, and the barrier between them makes the written texels readable.
      cmd_list->copy_buffer_to_texture(buffer, offset, row_length, slice_height, bridge, subresource, box);
      cmd_list->barrier(bridge, resource_usage::copy_dest, resource_usage::copy_source);
      cmd_list->copy_texture_region(bridge, subresource, box, texture2, subresource, box,
                                    filter_mode::min_mag_mip_point);
      // Returns the bridge to copy_dest. A made bridge is then ready for the next call, and the
      // application's own texture is back in the state its copy needed.
      cmd_list->barrier(bridge, resource_usage::copy_source, resource_usage::copy_dest);
      return true;
    }

    const bool need = BufferNeedsClone(b, t);
    if (!need && !x.clone_active) return false;
    const Resource buffer2 =
        need ? SubstituteBuffer(buffer, b, t, cmd_list,
                                "utils::resource::upgrade::OnCopyBufferToTexture(Redirecting buffer to cloned buffer ",
                                ", dest texture format: ")
             : buffer;
    // The buffer clone failed and the texture has no clone to go to, so a new command would only
    // repeat the application's.
    if (buffer2 == buffer && texture2 == texture) return false;
    cmd_list->copy_buffer_to_texture(buffer2, offset, row_length, slice_height, texture2, subresource, box);
    return true;
  });
}

// The reverse path: texels go from the texture really used into the old-format bridge and from
// there to the buffer, or straight into the buffer's clone when no bridge is wanted.
bool OnCopyTextureToBuffer(command_list* cmd_list, Resource texture, uint32_t subresource,
                           const subresource_box* box, Resource buffer, uint64_t offset, uint32_t row_length,
                           uint32_t slice_height) {
  return frame::Guarded("utils::resource::upgrade::OnCopyTextureToBuffer", [&] {
    if (!IsVulkan(cmd_list) || vulkan_buffer_copy_mode == 0) return false;
    const TextureSnapshot x = TakeTextureSnapshot(texture);
    const BufferSnapshot b = TakeBufferSnapshot(buffer);
    if (!b.exists || !x.exists) return false;
    UpgradeTarget* t = x.upgrade_target != nullptr ? x.upgrade_target : x.clone_target;
    const Resource texture2 = RedirectedTexture(texture, x);

    if (WantsBridge(t, texture, texture2, x)) {
      device* d = cmd_list->get_device();
      if (!BridgesSupported(d)) return false;
      const bool own = IsOwnBridge(texture, texture2, x);
      const Resource bridge = own ? texture : ResolveTextureTransferBridge(d, texture, t);
      if (bridge.handle == 0) return false;
      // The application has its texture in copy_source for this copy, while a made bridge rests in
      // copy_dest. Only the former must be switched before it is written.
      if (own) cmd_list->barrier(bridge, resource_usage::copy_source, resource_usage::copy_dest);
      cmd_list->copy_texture_region(texture2, subresource, box, bridge, subresource, box,
                                    filter_mode::min_mag_mip_point);
      cmd_list->barrier(bridge, resource_usage::copy_dest, resource_usage::copy_source);
      cmd_list->copy_texture_to_buffer(bridge, subresource, box, buffer, offset, row_length, slice_height);
      // After the read, the application's texture is already in the copy_source state it came in.
      // Only a made bridge has to go back to copy_dest for its next use.
      if (!own) cmd_list->barrier(bridge, resource_usage::copy_source, resource_usage::copy_dest);
      return true;
    }

    const bool need = BufferNeedsClone(b, t);
    if (!need && !x.clone_active) return false;
    // Written by the copy, so nothing is carried over from the buffer first.
    const Resource buffer2 =
        need ? SubstituteBuffer(buffer, b, t, nullptr,
                                "utils::resource::upgrade::OnCopyTextureToBuffer(Redirecting to cloned buffer ",
                                ", source texture format: ")
             : buffer;
    if (buffer2 == buffer && texture2 == texture) return false;
    cmd_list->copy_texture_to_buffer(texture2, subresource, box, buffer2, offset, row_length, slice_height);
    return true;
  });
}

}  // namespace talvex::utils::resource::upgrade
