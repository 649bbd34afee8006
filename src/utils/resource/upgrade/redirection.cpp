// The redirection of the application's uses of cloned resources: render-target binds,
// render passes, clears, descriptor pushes and updates and barriers go to the clones; on
// Direct3D 12 the application's own views are made to show the clones at their creation.
// Clones go with their sources, destroyed once ResourceUtil has released its locks. The
// copies are redirected in copies.cpp.
#include "utils/resource/upgrade/redirection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "base/thread_block.h"
#include "frame/handler_guard.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "utils/command_action/records.h"
#include "utils/resource/cloning/cloning.h"
#include "utils/resource/upgrade/upgrade.h"

namespace talvex::utils::resource::upgrade {

using namespace reshade::api;
using Resource = reshade::api::resource;

namespace {

// The initialisers are positional: reordering the fields of CloneOptions would change what all
// three sets mean without a compile error.
constexpr CloneOptions kRedirect{1, 1, 0};
constexpr CloneOptions kFastClone{1, 1, 1};
constexpr CloneOptions kForView{0, 1, 0};

const uint8_t* Key(const GUID& guid) { return reinterpret_cast<const uint8_t*>(&guid); }

// A null device or list counts as Direct3D 12, so a handler that returns on this test leaves null
// input alone as well, and code after the test may use the pointer without a null check.
bool IsD3D12(device* d) { return d == nullptr || d->get_api() == device_api::d3d12; }
bool IsD3D12(command_list* cmd_list) { return cmd_list == nullptr || IsD3D12(cmd_list->get_device()); }

// --- Per-thread state ------------------------------------------------------------------
//
// One block per thread (base::ThreadBlock), whose buffers only grow, so a warm thread
// allocates nothing.

template <class T>
using Buffer = base::GrowBuffer<T>;

// A handle means something only together with its device, so both take part in order and equality.
// The drain later uses the owner to make the destroy call.
struct DevicePair {
  device* owner;
  std::uint64_t handle;
  friend bool operator<(DevicePair a, DevicePair b) {
    // std::less gives a total order for pointers to unrelated objects, which the built-in
    // comparison does not promise and the binary search in PairSet relies on.
    return a.owner != b.owner ? std::less<device*>()(a.owner, b.owner) : a.handle < b.handle;
  }
  friend bool operator==(DevicePair a, DevicePair b) { return a.owner == b.owner && a.handle == b.handle; }
};

// An ordered set of (device, handle) pairs.
struct PairSet {
  Buffer<DevicePair> buffer;
  std::size_t count;

  // Finds the place by binary search and shifts the tail up by one, so the pairs stay sorted and
  // unique. With 3 pairs and a new one belonging at index 1, the 2 pairs from index 1 on move to
  // index 2.
  void Insert(DevicePair p) {
    DevicePair* end = buffer.items + count;
    DevicePair* at = std::lower_bound(buffer.items, end, p);
    // A pair that is already queued is dropped, so one drain makes one destroy call for it even
    // when several records name the same handle.
    if (at != end && *at == p) return;
    // The position is kept as an index because Reserve may move the buffer, which would leave `at`
    // and `end` dangling.
    const std::size_t index = static_cast<std::size_t>(at - buffer.items);
    buffer.Reserve(count + 1);
    // The two ranges overlap whenever more than one pair moves, so this has to be memmove and not
    // memcpy.
    std::memmove(static_cast<void*>(buffer.items + index + 1), static_cast<const void*>(buffer.items + index),
                 (count - index) * sizeof(DevicePair));
    buffer.items[index] = p;
    ++count;
  }
};

// What one thread has queued between two drains. The destroys are sets because a second destroy of
// a handle would be an error; the deactivations may hold duplicates, since setting the same flags
// to 0 twice does no harm.
struct PendingLists {
  PairSet resource_destroys;
  PairSet view_destroys;
  Buffer<std::uint64_t> view_deactivations;
  std::size_t deactivation_count;
};

// The code here sets no starting values and reads `active` and the counts straight away, so it
// relies on a new block being zeroed. Each buffer is scratch space whose contents hold until the
// next use on the same thread.
struct ThreadState {
  // The hooks fill `pending[active]`; the drain switches to the other pair of lists first,
  // so that what its own calls queue waits for the next drain.
  PendingLists pending[2];
  // Index of the pair of lists being filled, 0 or 1; the drain flips it with an exclusive or.
  std::uint32_t active;
  Buffer<resource_view> views;
  Buffer<render_pass_render_target_desc> targets;
  Buffer<sampler_with_resource_view> pairs;
  Buffer<descriptor_table_update> updates;
  Buffer<std::uint8_t> descriptor_bytes;
  // Parallel to `updates`: the byte offset of the replaced descriptors, or SIZE_MAX for an update
  // that keeps the application's own pointer.
  Buffer<std::size_t> descriptor_offsets;
  Buffer<Resource> barrier_resources;
  Buffer<resource_usage> barrier_old;
  Buffer<resource_usage> barrier_new;
  // Parallel to `barrier_answers`: the resources already looked up in the current barrier call and
  // the clone found for each, with a zero handle for none.
  Buffer<Resource> barrier_seen;
  Buffer<Resource> barrier_answers;
};

ThreadState& State() { return base::ThreadBlock<ThreadState>::Get(); }

// A view initialised for a fast clone, until this utility's init_resource_view on the thread.
thread_local std::optional<ViewInfo> pending_fast_clone_view;

// --- Render-target redirection ----------------------------------------------------------

// At most this many targets are replaced on the stack; Direct3D binds no more.
constexpr std::uint32_t kStackTargets = 8;

// These overloads let ReplaceTargets work on plain views and on render pass descriptions alike;
// the reference forms write the clone into the output, the value forms read the input.
resource_view& ViewOf(resource_view& v) { return v; }
resource_view& ViewOf(render_pass_render_target_desc& d) { return d.view; }
resource_view ViewOf(const resource_view& v) { return v; }
resource_view ViewOf(const render_pass_render_target_desc& d) { return d.view; }

// The input with each view that has a clone replaced by it, in `local` when it fits and in
// the thread's `spill` otherwise; null when no view changed.
template <class T>
T* ReplaceTargets(const T* in, std::uint32_t count, T* local, Buffer<T>& (*spill)()) {
  // Stays null until the first clone turns up, so a bind without clones copies nothing. With 3
  // targets and a clone only for index 1, the whole array is copied at i = 1, then entry 1 is
  // overwritten, and entries 0 and 2 keep the application's views.
  T* out = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    const resource_view view = ViewOf(in[i]);
    if (view.handle == 0) continue;
    const resource_view clone = GetResourceViewClone(view, kRedirect);
    if (clone.handle == 0) continue;
    if (out == nullptr) {
      // The result lives either in the caller's frame or in the thread's buffer, so it must be
      // used or copied before the caller returns or the same buffer is filled again.
      if (count <= kStackTargets) {
        out = local;
      } else {
        Buffer<T>& b = spill();
        b.Reserve(count);
        out = b.items;
      }
      if (count == 1)
        out[0] = in[0];  // the usual bind: one target, without the library's copy
      else
        std::memcpy(static_cast<void*>(out), static_cast<const void*>(in), count * sizeof(T));
    }
    // Only the view changes. In a render pass description the load and store operations and the
    // clear value stay as the application gave them.
    ViewOf(out[i]) = clone;
  }
  return out;
}

Buffer<resource_view>& SpillViews() { return State().views; }
Buffer<render_pass_render_target_desc>& SpillTargets() { return State().targets; }

// Lists the types whose array elements carry a resource_view. DescriptorSize, DescriptorView and
// SetDescriptorView treat each of them as either a sampler pair or a bare view, so a type with
// another element layout must not be added here alone.
bool RedirectedType(descriptor_type t) {
  switch (t) {
    case descriptor_type::sampler_with_resource_view:
    case descriptor_type::texture_shader_resource_view:
    case descriptor_type::texture_unordered_access_view:
    case descriptor_type::buffer_shader_resource_view:
    case descriptor_type::buffer_unordered_access_view:
    case descriptor_type::acceleration_structure:
      return true;
    default:
      return false;
  }
}

std::size_t DescriptorSize(descriptor_type t) {
  return t == descriptor_type::sampler_with_resource_view ? sizeof(sampler_with_resource_view) : sizeof(resource_view);
}

resource_view DescriptorView(const void* descriptors, descriptor_type t, std::uint32_t i) {
  if (t == descriptor_type::sampler_with_resource_view)
    return static_cast<const sampler_with_resource_view*>(descriptors)[i].view;
  return static_cast<const resource_view*>(descriptors)[i];
}

void SetDescriptorView(void* descriptors, descriptor_type t, std::uint32_t i, resource_view v) {
  if (t == descriptor_type::sampler_with_resource_view)
    static_cast<sampler_with_resource_view*>(descriptors)[i].view = v;
  else
    static_cast<resource_view*>(descriptors)[i] = v;
}

// Replaces the views of one update by their clones into the thread's descriptor bytes, from
// `offset` on; false when none has a clone (nothing is written then).
bool ReplaceDescriptors(ThreadState& state, const descriptor_table_update& u, std::size_t offset) {
  // The type test has to come before any element is read: for other types the array does not hold
  // views, and its contents would be taken for view handles.
  if (!RedirectedType(u.type) || u.descriptors == nullptr) return false;
  const std::size_t size = DescriptorSize(u.type);
  bool copied = false;
  for (std::uint32_t i = 0; i < u.count; ++i) {
    const resource_view view = DescriptorView(u.descriptors, u.type, i);
    if (view.handle == 0) continue;
    const resource_view clone = GetResourceViewClone(view, kRedirect);
    if (clone.handle == 0) continue;
    if (!copied) {
      // Growing must keep the bytes below `offset`, where OnUpdateDescriptorTables has already put
      // the descriptors of earlier updates.
      state.descriptor_bytes.Reserve(offset + u.count * size);
      // The whole array is copied, so elements without a clone keep the application's view, and a
      // sampler pair keeps its sampler when its view is replaced.
      std::memcpy(state.descriptor_bytes.items + offset, u.descriptors, u.count * size);
      copied = true;
    }
    SetDescriptorView(state.descriptor_bytes.items + offset, u.type, i, clone);
  }
  return copied;
}

void LogFastCloneMismatch(const char* what, const ViewInfo& pending, Resource current, resource_usage usage,
                          resource_view view) {
  Log log(LogLevel::warning);
  log << "utils::resource::upgrade::OnInitResourceView(reset d3d12 fast clone; " << what;
  // The text of `what` selects the form of the message: exactly "resource mismatch" prints the two
  // resources, and any other text prints the two usages. Rewording it at the call changes which
  // form is logged.
  if (std::strcmp(what, "resource mismatch") == 0) {
    log << ", pending resource: " << PrintHandle(pending.resource.handle)
        << ", current resource: " << PrintHandle(current.handle) << ", view: " << PrintHandle(view.handle);
  } else {
    log << ", resource: " << PrintHandle(current.handle) << ", view: " << PrintHandle(view.handle)
        << ", pending usage: " << pending.usage << ", current usage: " << usage;
  }
  log << ")";
}

}  // namespace

// --- Lookups -----------------------------------------------------------------------------

CommandListData* GetCommandListData(command_list* cmd_list) {
  if (cmd_list == nullptr) return nullptr;
  // Starting from 0 makes a list with no stored record come back as null, as does one whose record
  // OnDestroyCommandList has already taken away.
  std::uint64_t value = 0;
  cmd_list->get_private_data(Key(kCommandListDataGuid), &value);
  return reinterpret_cast<CommandListData*>(static_cast<std::uintptr_t>(value));
}

// Works in two ways. With `activate` it takes the record for writing, switches the clone on and
// then does the same for the resource's views; otherwise it only reads. In both, a clone is made
// after the table callback has returned, from a snapshot taken inside it.
Resource GetResourceClone(Resource handle, CloneOptions options, UpgradeTarget** out_target) {
  // Cleared before the first return, so a caller that gets no clone does not read a stale target.
  if (out_target != nullptr) *out_target = nullptr;
  resource::SharedData* tables = resource::Shared();
  if (handle.handle == 0 || tables == nullptr) return {0};
  Resource result{0};
  bool needs = false;
  std::optional<ResourceInfo> copy;
  if (options.activate != 0) {
    UpgradeTarget* target = nullptr;
    // The views are collected under the resource's lock and changed under their own.
    std::uint64_t few[8];
    std::size_t view_count = 0;
    base::Vector<std::uint64_t> many;
    const bool found = tables->resources.modify_if(handle.handle, [&](ResourceInfo& info) {
      if (info.destroyed != 0) return;
      // Without a clone target there is nothing to activate or create: a clone already recorded is
      // returned, and `needs` stays false.
      if (info.clone_target == nullptr) {
        result = info.clone;
        return;
      }
      target = info.clone_target;
      if (out_target != nullptr) *out_target = target;
      // The views are gathered only on the change from inactive to active. A later call on the
      // same resource finds the flag set, leaves `view_count` at 0 and skips the loop over the
      // views.
      if (info.clone_active == 0) {
        info.clone_active = 1;
        info.clone_shared = 0;
        info.views.for_each([&](std::uint64_t v) {
          if (view_count < std::size(few))
            few[view_count] = v;
          else
            many.push_back(v);
          ++view_count;
        });
      }
      result = info.clone;
      if (result.handle == 0) {
        needs = true;
        // Copied while the record cannot change, because `info` must not be used once the callback
        // has returned.
        if (options.create != 0) copy = info;
      }
    });
    if (!found) return {0};
    for (std::size_t i = 0; i < view_count; ++i) {
      const std::uint64_t v = i < std::size(few) ? few[i] : many[i - std::size(few)];
      if (v == 0) continue;
      tables->views.modify_if(v, [&](ViewInfo& view) {
        // A view may have been destroyed since its handle was collected, and a clone's view is not
        // itself redirected; both are left as they are.
        if (view.destroyed != 0 || view.is_clone != 0) return;
        view.clone_active = 1;
        view.clone_shared = 0;
        view.clone_target = target;
      });
    }
  } else {
    const bool found = tables->resources.if_contains(handle.handle, [&](const ResourceInfo& info) {
      if (info.destroyed != 0) return;
      if (out_target != nullptr) *out_target = info.clone_target;
      // With `require_active`, an inactive resource answers with no clone even when one is
      // recorded, and none is made, because `needs` stays false.
      if (options.require_active == 0 || info.clone_active != 0) {
        result = info.clone;
        if (result.handle == 0) {
          needs = info.clone_target != nullptr;
          if (options.create != 0 && needs) copy = info;
        }
      }
    });
    if (!found) return {0};
  }
  if (result.handle != 0) return result;
  // Runs outside the table callbacks, so the creation does not hold the record's lock.
  if (options.create != 0 && needs) return cloning::CloneResource(handle, copy ? &*copy : nullptr);
  return {0};
}

// Returns the recorded clone or, if the options allow, makes one in two steps: first the clone of
// the underlying resource through GetResourceClone, then a view on it through CloneResourceView.
resource_view GetResourceViewClone(resource_view view, CloneOptions options) {
  resource::SharedData* tables = resource::Shared();
  if (view.handle == 0 || tables == nullptr) return {0};
  // A live original of a resource, active unless the options do without.
  const auto eligible = [&](const ViewInfo& info) {
    if (info.destroyed != 0 || info.is_clone != 0 || info.resource.handle == 0) return false;
    // An inactive view also passes when `activate` is set, because GetResourceClone then switches
    // on the resource and its views before the clone view is made.
    return info.clone_active != 0 || options.require_active == 0 || options.activate != 0;
  };
  resource_view result{0};
  bool make = false;
  tables->views.if_contains(view.handle, [&](const ViewInfo& info) {
    if (!eligible(info)) return;
    result = info.clone;
    make = result.handle == 0 && options.create != 0;
  });
  // Every bind asks, and nearly every answer is a clone that exists: the record is copied
  // (for the clone to be made from) only when there is none yet.
  if (!make) return result;
  std::optional<ViewInfo> copy;
  // Everything is tested again, since the lock was released between the two lookups and the view
  // may have been destroyed, deactivated or cloned in the meantime.
  tables->views.if_contains(view.handle, [&](const ViewInfo& info) {
    if (!eligible(info)) return;
    if (info.clone.handle != 0) {
      result = info.clone;  // made meanwhile on another thread
      return;
    }
    copy = info;
  });
  // No copy means that the view stopped being eligible, which gives a zero handle, or that another
  // thread's clone was found, which is returned.
  if (!copy) return result;
  UpgradeTarget* target = nullptr;
  const Resource clone = GetResourceClone(copy->resource, options, &target);
  if (clone.handle == 0) return {0};
  return CloneResourceView(view, clone, target, &*copy);
}

// Creates the view with no table lock held, records it under its own handle, then publishes it on
// the original. Two threads may both get as far as creating one; the second to publish destroys
// its own view and returns the first one's.
resource_view CloneResourceView(resource_view view, Resource clone, UpgradeTarget* target, const ViewInfo* copy) {
  resource::SharedData* tables = resource::Shared();
  if (view.handle == 0 || tables == nullptr) return {0};
  std::optional<ViewInfo> looked_up;
  // GetResourceViewClone passes the record it has just copied; other callers may pass null and pay
  // for a lookup. A view that is not in the table gives a zero handle.
  if (copy == nullptr) {
    tables->views.if_contains(view.handle, [&](const ViewInfo& info) { looked_up = info; });
    if (!looked_up) return {0};
    copy = &*looked_up;
  }
  const ViewInfo& W = *copy;
  if (W.destroyed != 0 || W.is_clone != 0) return {0};
  if (W.clone.handle != 0) return W.clone;
  if (W.device == nullptr || W.resource.handle == 0) return {0};
  // A caller without a resource clone has it found here, and the target from that lookup replaces
  // the one passed in. When that lookup yields no target, the view's own record is the fallback
  // below.
  if (clone.handle == 0) {
    clone = GetResourceClone(W.resource, kForView, &target);
    if (clone.handle == 0) return {0};
  }
  if (target == nullptr) target = W.clone_target;
  if (target == nullptr) return {0};

  resource_view_desc D = W.desc;
  // The rest of the description, such as type and subresource range, is kept from the
  // application's view. When no format can be derived for this usage and old format, the target's
  // new format is taken.
  D.format = GetUpgradedViewFormat(*target, W.usage, W.desc.format);
  if (D.format == format::unknown) D.format = target->new_format;
  resource_view made{0};
  if (!W.device->create_resource_view(clone, W.usage, D, &made) || made.handle == 0) {
    Log(LogLevel::error) << "utils::resource::upgrade::CloneResourceView(Failed to clone view: "
                         << PrintHandle(view.handle) << ", original resource: " << PrintHandle(W.resource.handle)
                         << ", new usage: " << W.usage << ", new format: " << D.format << ", new type: " << D.type
                         << ")";
    return {0};
  }

  // Recorded before the original points to it, so a thread that reads the clone from the
  // original's record can already find the clone's own record.
  tables->views.WithShardExclusive(made.handle, [&](ViewTable::Table& table) {
    ViewInfo built;
    built.device = W.device;
    built.desc = D;
    built.original_desc = W.desc;
    built.view = made;
    // Leads back to the application's view. Since `is_clone` is set, OnDestroyResourceViewInfo
    // does not queue this handle when the clone's record goes.
    built.original_view = view;
    built.resource = W.resource;
    built.clone_resource = clone;
    built.clone_target = target;
    built.usage = W.usage;
    built.is_clone = 1;
    built.is_swap_chain = W.is_swap_chain;
    auto [info, inserted] = table.try_emplace(made.handle, built);
    // A record already present under this handle is overwritten as a whole, so nothing left from
    // an earlier use of the same handle value survives.
    if (!inserted) *info = built;
  });

  resource_view earlier{0};
  bool published = false;
  // The original is checked again because it was not locked during the creation. If it has been
  // destroyed or is gone from the table, nothing is published, `earlier` stays zero and the new
  // view is destroyed.
  tables->views.modify_if(view.handle, [&](ViewInfo& info) {
    if (info.destroyed != 0 || info.is_clone != 0) return;
    if (info.clone.handle != 0) {
      earlier = info.clone;
      return;
    }
    info.clone = made;
    info.clone_desc = D;
    info.clone_resource = clone;
    if (info.clone_target == nullptr) info.clone_target = target;
    published = true;
  });
  if (published) return made;
  // Marked destroyed before the handle is given back, so lookups stop using the record while the
  // destroy call runs.
  tables->views.modify_if(made.handle, [](ViewInfo& info) { info.destroyed = 1; });
  W.device->destroy_resource_view(made);
  return earlier;
}

// Ends the pass the application began and begins it again with the clones that OnBeginRenderPass
// stored. Returns true only when it did so; a null list or a list without a record returns false.
bool ReopenRenderPass(command_list* cmd_list, CommandListData* data) {
  if (data == nullptr) data = GetCommandListData(cmd_list);
  if (data == nullptr || data->pending_render_targets.empty()) return false;
  cmd_list->end_render_pass();
  cmd_list->begin_render_pass(static_cast<std::uint32_t>(data->pending_render_targets.size()),
                              data->pending_render_targets.data(),
                              data->has_pending_depth_stencil != 0 ? &data->pending_depth_stencil : nullptr);
  // Emptied only after begin_render_pass has read the arrays. The empty list then makes later
  // draws in the same pass return at the top, so a pass is re-opened at most once.
  data->pending_render_targets.clear();
  data->has_pending_depth_stencil = 0;
  return true;
}

// --- Command lists ----------------------------------------------------------------------

void OnInitCommandList(command_list* cmd_list) {
  frame::Guarded("utils::resource::upgrade::OnInitCommandList", [&] {
    if (IsD3D12(cmd_list)) return;
    // From the process heap: whichever module leads when the list goes frees it.
    auto* data = base::TryHeapNew<CommandListData>();
    if (data == nullptr) throw std::bad_alloc();
    // The list holds the only pointer to the record; OnDestroyCommandList takes it back and frees
    // it.
    cmd_list->set_private_data(Key(kCommandListDataGuid), reinterpret_cast<std::uintptr_t>(data));
  });
}

void OnDestroyCommandList(command_list* cmd_list) {
  frame::Guarded("utils::resource::upgrade::OnDestroyCommandList", [&] {
    if (IsD3D12(cmd_list)) return;
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return;
    // Unhooked before it is freed, so a lookup on this list afterwards gives null and not a
    // pointer to freed memory.
    cmd_list->set_private_data(Key(kCommandListDataGuid), 0);
    base::HeapDelete(data);
  });
}

void OnCommandAction(void* context, std::uint64_t, command_action::CommandActionResult* result) {
  *result = {};
  frame::Guarded("utils::resource::upgrade::OnCommandAction", [&] {
    // The context is read below as a pointer to a command list pointer, so the list has to be the
    // first member of each context passed in.
    if (context == nullptr || !IsLeader()) return;
    // A Direct3D 12 list never gets the record (OnInitCommandList), so the record's absence
    // answers for the API on every draw without asking the device.
    ReopenRenderPass(*static_cast<command_list**>(context), nullptr);
  });
}

void OnIndirectCommandAction(void* context, std::uint64_t, command_action::CommandActionResult* result) {
  *result = {};
  frame::Guarded("utils::resource::upgrade::OnIndirectCommandAction", [&] {
    if (context == nullptr || !IsLeader()) return;
    const auto* c = static_cast<const command_action::DrawOrDispatchIndirectContext*>(context);
    // Only these kinds write to render targets. Other indirect work, such as a compute dispatch,
    // must not force the pass open early.
    if (c->type != indirect_command::draw && c->type != indirect_command::draw_indexed &&
        c->type != indirect_command::dispatch_mesh)
      return;
    if (IsD3D12(c->cmd_list)) return;
    ReopenRenderPass(c->cmd_list, nullptr);
  });
}

void OnBindRenderTargetsAndDepthStencil(command_list* cmd_list, uint32_t count, const resource_view* rtvs,
                                        resource_view dsv) {
  frame::Guarded("utils::resource::upgrade::OnBindRenderTargetsAndDepthStencil", [&] {
    if (count == 0 || rtvs == nullptr) return;
    device* d = cmd_list != nullptr ? cmd_list->get_device() : nullptr;
    if (d == nullptr) return;
    const device_api api = d->get_api();
    if (api == device_api::d3d12) return;
    resource_view local[kStackTargets];
    const resource_view* replaced = ReplaceTargets(rtvs, count, local, &SpillViews);
    if (replaced == nullptr) return;
    // On Vulkan the clones are written into the caller's array in place, and no bind is issued
    // here.
    if (api == device_api::vulkan) {
      // The host binds the event's own array after the handlers.
      std::memcpy(const_cast<resource_view*>(rtvs), replaced, count * sizeof(resource_view));
      return;
    }
    // A bind sets depth-stencil together with the targets, so the application's `dsv` is passed on
    // again; without it the second bind would drop the depth buffer. OpenGL is given a null view
    // instead.
    cmd_list->bind_render_targets_and_depth_stencil(count, replaced,
                                                    api == device_api::opengl ? resource_view{0} : dsv);
  });
}

void OnBeginRenderPass(command_list* cmd_list, uint32_t count, const render_pass_render_target_desc* rts,
                       const render_pass_depth_stencil_desc* ds) {
  frame::Guarded("utils::resource::upgrade::OnBeginRenderPass", [&] {
    if (IsD3D12(cmd_list)) return;
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return;
    // Counted before the early returns below, so that a pass without clones is balanced by its end
    // as well.
    ++data->render_pass_depth;
    if (count == 0 || rts == nullptr) return;
    render_pass_render_target_desc local[kStackTargets];
    const render_pass_render_target_desc* replaced = ReplaceTargets(rts, count, local, &SpillTargets);
    if (replaced == nullptr) return;
    // Only stored here. The next draw or clear applies it through ReopenRenderPass, and it is
    // copied because `replaced` may point into this handler's frame.
    data->pending_render_targets.assign(replaced, replaced + count);
    if (ds != nullptr) {
      data->pending_depth_stencil = *ds;
      data->has_pending_depth_stencil = 1;
    } else {
      data->has_pending_depth_stencil = 0;
    }
  });
}

void OnEndRenderPass(command_list* cmd_list) {
  frame::Guarded("utils::resource::upgrade::OnEndRenderPass", [&] {
    if (IsD3D12(cmd_list)) return;
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return;
    // An end without a counted begin leaves the depth at 0; the unsigned count would otherwise
    // wrap round to its largest value.
    if (data->render_pass_depth != 0) --data->render_pass_depth;
    // Drops what a pass without draws or clears left behind; otherwise a later draw would re-open
    // a pass that has already ended.
    data->pending_render_targets.clear();
    data->has_pending_depth_stencil = 0;
  });
}

// --- Clears -----------------------------------------------------------------------------

bool OnClearRenderTargetView(command_list* cmd_list, resource_view rtv, const float color[4], uint32_t rect_count,
                             const rect* rects) {
  return frame::Guarded("utils::resource::upgrade::OnClearRenderTargetView", [&] {
    device* d = cmd_list != nullptr ? cmd_list->get_device() : nullptr;
    if (IsD3D12(d)) return false;
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return false;
    // Done before the clear, so that a clear inside a pass acts on the pass that has the clones as
    // its targets.
    ReopenRenderPass(cmd_list, data);
    const bool vulkan = d->get_api() == device_api::vulkan;
    // A Vulkan clear limited to rectangles is left to the application's own command; no clear of
    // the clone is sent here.
    if (rtv.handle == 0 || (vulkan && rect_count != 0 && rects != nullptr)) return false;
    const resource_view clone = GetResourceViewClone(rtv, kRedirect);
    if (clone.handle == 0) return false;
    cmd_list->clear_render_target_view(clone, color, rect_count, rects);
    // A Vulkan clear inside the re-opened pass would clear the clone again; elsewhere both
    // views are cleared.
    return vulkan;
  });
}

bool OnClearUnorderedAccessViewFloat(command_list* cmd_list, resource_view uav, const float values[4],
                                     uint32_t rect_count, const rect* rects) {
  return frame::Guarded("utils::resource::upgrade::OnClearUnorderedAccessViewFloat", [&] {
    if (IsD3D12(cmd_list)) return false;
    const resource_view clone = GetResourceViewClone(uav, kRedirect);
    if (clone.handle != 0) cmd_list->clear_unordered_access_view_float(clone, values, rect_count, rects);
    // False lets the application's own clear go ahead, so the original and the clone are both
    // cleared.
    return false;
  });
}

bool OnClearUnorderedAccessViewUint(command_list* cmd_list, resource_view uav, const uint32_t values[4],
                                    uint32_t rect_count, const rect* rects) {
  return frame::Guarded("utils::resource::upgrade::OnClearUnorderedAccessViewUint", [&] {
    resource::SharedData* tables = resource::Shared();
    if (IsD3D12(cmd_list) || tables == nullptr || uav.handle == 0) return false;
    resource_view clone{0};
    format own = format::unknown;
    // Reads the record directly, because the view's own format is needed as well. Unlike
    // GetResourceViewClone, this makes no clone and does not look at `clone_active`.
    tables->views.if_contains(uav.handle, [&](const ViewInfo& info) {
      if (info.destroyed != 0) return;
      clone = info.clone;
      own = info.desc.format;
    });
    if (clone.handle == 0) return false;
    if (own == format::r16g16b16a16_float || own == format::r11g11b10_float) {
      const float f[4] = {static_cast<float>(values[0]), static_cast<float>(values[1]), static_cast<float>(values[2]),
                          static_cast<float>(values[3])};
      cmd_list->clear_unordered_access_view_float(clone, f, rect_count, rects);
    } else {
      cmd_list->clear_unordered_access_view_uint(clone, values, rect_count, rects);
    }
    return false;
  });
}

// --- Descriptors ------------------------------------------------------------------------

void OnPushDescriptors(command_list* cmd_list, shader_stage stages, pipeline_layout layout, uint32_t layout_param,
                       const descriptor_table_update& update) {
  frame::Guarded("utils::resource::upgrade::OnPushDescriptors", [&] {
    if (update.count == 0 || IsD3D12(cmd_list) || !RedirectedType(update.type)) return;
    ThreadState& state = State();
    if (!ReplaceDescriptors(state, update, 0)) return;
    // A shallow copy: binding, type and count stay the same and only the descriptor pointer
    // changes, so this push lands on the slots the application has just filled.
    descriptor_table_update copy = update;
    copy.descriptors = state.descriptor_bytes.items;
    // After the application's push, which the host made already.
    cmd_list->push_descriptors(stages, layout, layout_param, copy);
  });
}

// When at least one view has a clone, the whole batch is sent again from the thread's arrays and
// true is returned in place of the application's call. Otherwise nothing is sent and false is
// returned.
bool OnUpdateDescriptorTables(device* d, uint32_t count, const descriptor_table_update* updates) {
  return frame::Guarded("utils::resource::upgrade::OnUpdateDescriptorTables", [&] {
    if (count == 0 || updates == nullptr || IsD3D12(d)) return false;
    // Null until the first replacement, so it also tells whether anything changed. A batch without
    // clones needs neither array.
    ThreadState* state = nullptr;
    std::size_t used = 0;  // descriptor bytes taken
    std::uint32_t copied = 0;  // updates written to the thread's array
    for (std::uint32_t i = 0; i < count; ++i) {
      const descriptor_table_update& u = updates[i];
      if (u.table.handle == 0 || u.count == 0 || !RedirectedType(u.type) || u.descriptors == nullptr) continue;
      ThreadState& s = state != nullptr ? *state : State();
      if (!ReplaceDescriptors(s, u, used)) continue;
      if (state == nullptr) {
        state = &s;
        s.updates.Reserve(count);
        s.descriptor_offsets.Reserve(count);
      }
      // Fills in the unchanged updates skipped so far. For three updates where only index 1, with
      // 2 texture views, has a clone: index 0 is copied here, index 1 gets offset 0, `copied`
      // becomes 2 and `used` 16, and the loop after this one copies index 2.
      for (; copied < i; ++copied) {
        state->updates.items[copied] = updates[copied];
        state->descriptor_offsets.items[copied] = SIZE_MAX;
      }
      state->updates.items[i] = u;
      state->descriptor_offsets.items[i] = used;
      copied = i + 1;
      // Advances only for replaced updates, by the size of the full array, so the next replaced
      // update starts right behind it.
      used += u.count * DescriptorSize(u.type);
    }
    if (state == nullptr) return false;
    for (; copied < count; ++copied) {
      state->updates.items[copied] = updates[copied];
      state->descriptor_offsets.items[copied] = SIZE_MAX;
    }
    // The byte buffer may have moved while it grew: pointers only now.
    for (std::uint32_t i = 0; i < count; ++i)
      if (state->descriptor_offsets.items[i] != SIZE_MAX)
        state->updates.items[i].descriptors = state->descriptor_bytes.items + state->descriptor_offsets.items[i];
    d->update_descriptor_tables(count, state->updates.items);
    return true;
  });
}

// --- Barriers ---------------------------------------------------------------------------

void OnBarrier(command_list* cmd_list, uint32_t count, const Resource* resources, const resource_usage* old_states,
               const resource_usage* new_states) {
  frame::Guarded("utils::resource::upgrade::OnBarrier", [&] {
    if (count == 0 || resources == nullptr || old_states == nullptr || new_states == nullptr) return;
    device* d = cmd_list != nullptr ? cmd_list->get_device() : nullptr;
    if (IsD3D12(d)) return;
    const bool vulkan = d->get_api() == device_api::vulkan;
    // A barrier from state 0 has nothing to carry over to a clone, except on Vulkan.
    auto wanted = [&](std::uint32_t i) {
      return resources[i].handle != 0 && (vulkan || old_states[i] != resource_usage::undefined);
    };
    // The single barrier needs no merging, so it skips the thread's buffers and passes the
    // application's own state arrays on.
    if (count == 1) {
      if (!wanted(0)) return;
      const Resource clone = GetResourceClone(resources[0], kRedirect);
      if (clone.handle != 0) cmd_list->barrier(1, &clone, old_states, new_states);
      return;
    }
    ThreadState& s = State();
    // `added` and `seen` each grow by at most one per input barrier, so room for `count` entries
    // is enough and the writes below need no further check.
    s.barrier_resources.Reserve(count);
    s.barrier_old.Reserve(count);
    s.barrier_new.Reserve(count);
    s.barrier_seen.Reserve(count);
    s.barrier_answers.Reserve(count);
    std::uint32_t added = 0, seen = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!wanted(i)) continue;
      Resource clone{0};
      bool known = false;
      // A resource that appears more than once is looked up in the tables only once. For {A, B, A}
      // where only A has a clone, two lookups are made and two barriers go out on the clone, with
      // the states of entries 0 and 2.
      for (std::uint32_t k = 0; k < seen && !known; ++k)
        if (s.barrier_seen.items[k] == resources[i]) {
          clone = s.barrier_answers.items[k];
          known = true;
        }
      if (!known) {
        clone = GetResourceClone(resources[i], kRedirect);
        s.barrier_seen.items[seen] = resources[i];
        s.barrier_answers.items[seen++] = clone;
      }
      // Tested after the answer is stored, so that "no clone" is remembered for repeats too.
      if (clone.handle == 0) continue;
      s.barrier_resources.items[added] = clone;
      s.barrier_old.items[added] = old_states[i];
      s.barrier_new.items[added++] = new_states[i];
    }
    if (added != 0) cmd_list->barrier(added, s.barrier_resources.items, s.barrier_old.items, s.barrier_new.items);
  });
}

// --- Direct3D 12 fast clone -------------------------------------------------------------

void QueueFastClone(const ViewInfo& info) {
  // Keeps a copy of the view's record for OnInitResourceView on the same thread. There is a single
  // slot, so a second view queued before that handler runs replaces the first.
  if (!IsLeader() || info.device == nullptr || info.device->get_api() != device_api::d3d12) return;
  const UpgradeTarget* t = info.clone_target;
  if (t == nullptr || t->clone_on_demand != 0 || (t->match_on_init == 0 && t->match_on_init_fix_views == 0)) return;
  // OnInitResourceView picks the descriptor heap type from the usage and knows just two heaps, so
  // other usages must not be queued.
  if (info.usage == resource_usage::render_target || info.usage == resource_usage::unordered_access ||
      info.usage == resource_usage::shader_resource)
    pending_fast_clone_view = info;
}

void OnInitResourceView(device* d, Resource res, resource_usage usage, const resource_view_desc&,
                        resource_view view) {
  frame::Guarded("utils::resource::upgrade::OnInitResourceView", [&] {
    // When the call concerns another device or view the slot is left filled, still waiting for its
    // own view.
    if (d == nullptr || d->get_api() != device_api::d3d12 || !pending_fast_clone_view ||
        pending_fast_clone_view->device != d || pending_fast_clone_view->view != view)
      return;
    const ViewInfo pending = *pending_fast_clone_view;
    // Emptied before the checks below, so that a mismatch or a failed clone does not leave the
    // record to be matched against a later view.
    pending_fast_clone_view.reset();
    if (res.handle == 0 || res != pending.resource) {
      LogFastCloneMismatch("resource mismatch", pending, res, usage, view);
      return;
    }
    if (usage != pending.usage) {
      LogFastCloneMismatch("usage mismatch", pending, res, usage, view);
      return;
    }
    const resource_view clone = GetResourceViewClone(view, kFastClone);
    auto* native = reinterpret_cast<ID3D12Device*>(static_cast<std::uintptr_t>(d->get_native()));
    if (clone.handle == 0 || native == nullptr) {
      Log(LogLevel::warning) << "utils::resource::upgrade::OnInitResourceView(failed d3d12 fast clone"
                             << ", resource: " << PrintHandle(res.handle) << ", view: " << PrintHandle(view.handle)
                             << ", usage: " << usage << ", desc type: " << pending.desc.type
                             << ", desc format: " << pending.desc.format << ")";
      return;
    }
    // A view handle is its CPU descriptor: the application's view now shows the clone.
    D3D12_CPU_DESCRIPTOR_HANDLE dest{static_cast<SIZE_T>(view.handle)};
    D3D12_CPU_DESCRIPTOR_HANDLE source{static_cast<SIZE_T>(clone.handle)};
    // Render-target views live in a heap type of their own, while shader-resource and
    // unordered-access views share one. Source and destination have the same usage, because the
    // clone is created with the usage of its original.
    native->CopyDescriptorsSimple(1, dest, source,
                                  usage == resource_usage::render_target ? D3D12_DESCRIPTOR_HEAP_TYPE_RTV
                                                                         : D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  });
}

// --- Destruction ------------------------------------------------------------------------

void OnDestroyResource(ResourceInfo* info) {
  frame::Guarded("utils::resource::upgrade::OnDestroyResource", [&] {
    if (info == nullptr || !IsLeader()) return;
    // Inside ResourceUtil's lock: only queued here, destroyed once the lock is released.
    PendingLists& lists = State().pending[State().active];
    device* d = info->device;
    // An upgrade target takes precedence over a clone target; with neither, the search for a
    // bridge below is skipped.
    const UpgradeTarget* t = info->upgrade_target != nullptr ? info->upgrade_target : info->clone_target;
    constexpr resource_usage kCopyBoth = resource_usage::copy_dest | resource_usage::copy_source;
    const resource_type type = info->desc.type;
    if (vulkan_buffer_copy_mode == 2 && t != nullptr && t->old_format != t->new_format &&
        (info->upgrade_target != nullptr || (info->desc.usage & kCopyBoth) != kCopyBoth) &&
        (type == resource_type::texture_2d || type == resource_type::texture_3d || type == resource_type::surface) &&
        d != nullptr && d->get_api() == device_api::vulkan) {
      if (DeviceData* data = GetDeviceData(d)) {
        std::uint64_t bridge = 0;
        // Found and erased under one exclusive lock, so that a bridge is queued once and a new
        // resource with the same handle value does not inherit it.
        data->transfer_bridges.WithShardExclusive(info->resource.handle, [&](auto& table) {
          if (const std::uint64_t* found = table.find(info->resource.handle)) {
            bridge = *found;
            table.erase(info->resource.handle);
          }
        });
        if (bridge != 0) lists.resource_destroys.Insert({d, bridge});
      }
    }
    // The views have records and locks of their own, so they are only listed here and switched off
    // in OnResourceInfosChanged.
    info->views.for_each([&](std::uint64_t v) {
      lists.view_deactivations.Reserve(lists.deactivation_count + 1);
      lists.view_deactivations.items[lists.deactivation_count++] = v;
    });
    // The fallback is queued from the original's record only; a clone's record that also names one
    // leaves it alone.
    if (info->is_clone == 0 && info->fallback.handle != 0) lists.resource_destroys.Insert({d, info->fallback.handle});
    if (info->clone.handle != 0) {
      if (info->proxy_resource != 0)
        Log(LogLevel::warning) << "utils::resource::upgrade::OnDestroyResource(destroy proxy resource"
                               << ", resource: " << PrintHandle(info->resource.handle)
                               << ", proxy: " << PrintHandle(info->proxy_resource) << ")";
      lists.resource_destroys.Insert({d, info->clone.handle});
    }
    if (info->size_delta != 0) info->size_delta = 0;
  });
}

void OnDestroyResourceViewInfo(ViewInfo* info) {
  frame::Guarded("utils::resource::upgrade::OnDestroyResourceViewInfo", [&] {
    if (info == nullptr || !IsLeader()) return;
    PendingLists& lists = State().pending[State().active];
    if (info->clone.handle != 0) lists.view_destroys.Insert({info->device, info->clone.handle});
    // In a clone's record `original_view` is the application's own view, which is not ours to
    // destroy, so it is queued only for views that are not clones.
    if (info->is_clone == 0 && info->original_view.handle != 0)
      lists.view_destroys.Insert({info->device, info->original_view.handle});
  });
}

// Drains the thread's queue in a fixed order: views are deactivated, then cloned views are
// destroyed, then resources.
void OnResourceInfosChanged() {
  frame::Guarded("utils::resource::upgrade::OnResourceInfosChanged", [&] {
    resource::SharedData* tables = resource::Shared();
    if (tables == nullptr) return;
    ThreadState& s = State();
    PendingLists& lists = s.pending[s.active];
    if (lists.deactivation_count == 0 && lists.view_destroys.count == 0 && lists.resource_destroys.count == 0) return;
    s.active ^= 1;
    // Emptied whatever happens below: a throw must not leave pairs for the next drain.
    struct Clear {
      PendingLists& l;
      // Only the counts are reset; the buffers keep their memory for the next round.
      ~Clear() { l.deactivation_count = l.view_destroys.count = l.resource_destroys.count = 0; }
    } clear{lists};

    for (std::size_t i = 0; i < lists.deactivation_count; ++i) {
      const std::uint64_t v = lists.view_deactivations.items[i];
      tables->views.modify_if(v, [](ViewInfo& view) {
        // Only the flags are cleared for a live original; the clone's handle stays in its record,
        // and GetResourceViewClone with `require_active` no longer returns it.
        if (view.destroyed != 0 || view.is_clone != 0) return;
        view.clone_active = 0;
        view.clone_shared = 0;
      });
    }
    // Views first: they belong to the resources below.
    for (std::size_t i = 0; i < lists.view_destroys.count; ++i) {
      const DevicePair p = lists.view_destroys.buffer.items[i];
      if (p.owner == nullptr || p.handle == 0) continue;
      bool skip = false;
      tables->views.modify_if(p.handle, [&](ViewInfo& view) {
        // Skipped when the view is already destroyed or the record belongs to another device, in
        // which case the handle value does not mean the queued view. A handle with no record at
        // all keeps `skip` false and is still destroyed.
        if (view.destroyed != 0 || (view.device != nullptr && view.device != p.owner)) {
          skip = true;
          return;
        }
        if (view.device == nullptr) view.device = p.owner;
        // Set under the record's lock and before the device call, so that a second request for
        // this handle is skipped.
        view.destroyed = 1;
      });
      // On OpenGL the record is marked destroyed but no destroy call is made.
      if (!skip && p.owner->get_api() != device_api::opengl) p.owner->destroy_resource_view({p.handle});
    }
    for (std::size_t i = 0; i < lists.resource_destroys.count; ++i) {
      const DevicePair p = lists.resource_destroys.buffer.items[i];
      if (p.owner == nullptr || p.handle == 0) continue;
      bool skip = false;
      // The same rules as for the views: already destroyed or owned by another device means skip,
      // and a record without a device takes the queued one.
      tables->resources.modify_if(p.handle, [&](ResourceInfo& r) {
        if (r.destroyed != 0 || (r.device != nullptr && r.device != p.owner)) {
          skip = true;
          return;
        }
        if (r.device == nullptr) r.device = p.owner;
        r.destroyed = 1;
      });
      if (!skip && p.owner->get_api() != device_api::opengl) p.owner->destroy_resource({p.handle});
    }
  });
}

}  // namespace talvex::utils::resource::upgrade
