// The dispatcher: each draw and dispatch calls the wildcard actions of its kind and the
// actions bound to the shaders of the pipelines bound for its stages, and issues the
// command itself when an action wants work done after it.
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

#include "base/thread_block.h"
#include "frame/log.h"
#include "utils/command_action/command_action.h"
#include "utils/pipeline/pipeline.h"
#include "utils/state/state.h"

namespace talvex::utils::command_action {

namespace {

using reshade::api::command_list;
using reshade::api::indirect_command;

// --- Per-thread scratch ---------------------------------------------------------------
//
// One block per thread (base::ThreadBlock), whose buffers only grow, so that after warm-up
// a command allocates nothing.

struct Deferred {
  CommandActionResult result;
  std::uint64_t data;
  std::uint32_t shader_hash;
  Present<std::uint32_t> stage;
  Present<PipelineInfo> pipeline_info;
};

struct CalledPair {
  std::uint64_t owner;
  std::uint64_t data;
};

template <class T>
using Buffer = base::GrowBuffer<T>;

// One per command kind.
struct KindScratch {
  Buffer<Deferred> deferred;
  Buffer<const ActionBinding*> slots[kStageSlots];
  // The (owner, data) pairs called for this command, kept sorted; emptied after each.
  Buffer<CalledPair> called;
  std::size_t called_count;
};

struct ThreadScratch {
  std::uint64_t counter;
  KindScratch kinds[kActionKinds];
};

inline ThreadScratch& Scratch() { return base::ThreadBlock<ThreadScratch>::Get(); }

// True when the pair was not yet called for this command; it is then added.
bool FirstCall(KindScratch& k, std::uint64_t owner, std::uint64_t data) {
  std::size_t lo = 0;
  std::size_t hi = k.called_count;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const CalledPair& p = k.called.items[mid];
    if (p.owner < owner || (p.owner == owner && p.data < data))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < k.called_count && k.called.items[lo].owner == owner && k.called.items[lo].data == data) return false;
  k.called.Reserve(k.called_count + 1);
  std::memmove(static_cast<void*>(k.called.items + lo + 1), static_cast<const void*>(k.called.items + lo),
               (k.called_count - lo) * sizeof(CalledPair));
  k.called.items[lo] = {owner, data};
  ++k.called_count;
  return true;
}

// --- One command ------------------------------------------------------------------------


constexpr std::uint32_t SlotNumber(std::uint32_t stage) {
  for (std::uint32_t i = 0; i < pipeline::kStageSlots; ++i)
    if (pipeline::kShaderStages[i].stage == stage) return i;
  return static_cast<std::uint32_t>(pipeline::kStageSlots);
}

// The stages of a kind with their stage slots, known at compile time, so that the draw
// path's stage loop unrolls into constant lookups.
template <std::uint32_t... Stages>
struct StageTable {
  static constexpr std::size_t count = sizeof...(Stages);
  static constexpr std::array<std::uint32_t, count> stages{Stages...};
  static constexpr std::uint32_t all = (0u | ... | Stages);
  // Listed in ascending order of adjacent bits (the draw stages): their entries in a
  // record's table of slots per stage bit are adjacent bytes from bit `low`.
  static constexpr bool adjacent = count > 1 && count <= 8 && (all >> std::countr_zero(all)) == (1u << count) - 1 &&
                                   [] {
                                     for (std::size_t i = 1; i < count; ++i)
                                       if (stages[i] != stages[i - 1] << 1) return false;
                                     return true;
                                   }();
  static constexpr int low = count == 0 ? 0 : std::countr_zero(all);
  static constexpr std::array<std::uint32_t, count> numbers{SlotNumber(Stages)...};
  static_assert(((SlotNumber(Stages) < pipeline::kStageSlots) && ...), "every listed stage has a slot");
  static_assert(((Stages != 0 && (Stages & (Stages - 1)) == 0) && ...), "every listed stage is one bit");
};
using DrawStages = StageTable<0x8, 0x10, 0x20, 0x40, 0x80>;
using ComputeStages = StageTable<0x800>;
using MeshStages = StageTable<0x80000, 0x100000, 0x80>;
using NoStages = StageTable<>;
constexpr std::uint32_t kComputeStage = 0x800;
constexpr std::size_t kMaxListStages = 5;

enum class Stages { draw, compute, mesh, none };

// The stages a command of the kind examines, in order.
inline Stages StagesOf(const void* context, std::uint32_t bit) {
  switch (bit) {
    case kDispatch:
      return Stages::compute;
    case kDispatchMesh:
      return Stages::mesh;
    case kDrawOrDispatchIndirect: {
      const auto& c = *static_cast<const DrawOrDispatchIndirectContext*>(context);
      switch (c.type) {
        case indirect_command::dispatch_mesh:
          return Stages::mesh;
        case indirect_command::dispatch:
        case indirect_command::dispatch_rays:
          return Stages::compute;
        case indirect_command::unknown:
          return c.is_dispatch != 0 ? Stages::compute : Stages::draw;
        case indirect_command::draw:
        case indirect_command::draw_indexed:
          return Stages::draw;
      }
      // A type the host does not define names no stage: only wildcard actions see it.
      return Stages::none;
    }
    default:
      return Stages::draw;
  }
}

std::size_t KindIndex(std::uint32_t bit) {
  switch (bit) {
    case kDraw:
      return 0;
    case kDrawIndexed:
      return 1;
    case kDispatch:
      return 2;
    case kDrawOrDispatchIndirect:
      return 3;
    default:
      return 4;
  }
}

// What one command keeps on the stack. On every way out, normal, skipped or thrown, the
// slot entries it placed are nulled again and the called pairs dropped: the vectors keep
// their storage, and an entry left behind would be called by a later command that fills
// its slot past it, with another pipeline's binding that may be gone by then.
class Command {
 public:
  Command(KindScratch& k, ActionPart& action) : k_(k), action_(action) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command() {
    if (filled_ == 0) return;
    for (std::uint32_t m = filled_; m != 0; m &= m - 1) {
      const auto j = static_cast<std::size_t>(std::countr_zero(m));
      // Most slots hold one entry: the library's block fill costs more than that store.
      const ActionBinding** items = k_.slots[j].items;
      if (fill_[j] == 1)
        items[0] = nullptr;
      else
        for (std::size_t e = 0; e < fill_[j]; ++e) items[e] = nullptr;
    }
    k_.called_count = 0;
  }

  void Place(std::size_t j, std::uint64_t p, const ActionBinding* binding) {
    if (p >= SIZE_MAX / sizeof(void*) - 1) throw std::bad_alloc();
    const auto n = static_cast<std::size_t>(p) + 1;
    k_.slots[j].Reserve(n);
    const std::uint32_t bit = std::uint32_t{1} << j;
    if ((filled_ & bit) == 0) {
      fill_[j] = n;
      filled_ |= bit;
    } else if (fill_[j] < n) {
      fill_[j] = n;
    }
    k_.slots[j].items[p] = binding;
  }

  // Calls one action; true when it asked for the command to be skipped.
  bool Call(ActionFunction callback, std::uint64_t data, void* context) {
    ran_ = true;
    CommandActionResult result{};
    callback(context, data, &result);
    if (result.pending != 0 || result.after != nullptr || result.cleanup != nullptr) issue_ = true;
    if (result.after != nullptr || result.cleanup != nullptr) {
      k_.deferred.Reserve(deferred_ + 1);
      Deferred& d = k_.deferred.items[deferred_++];
      d.result = result;
      d.data = data;
      d.shader_hash = action_.shader_hash;
      d.stage = action_.stage;
      d.pipeline_info = action_.pipeline_info;
    }
    return result.skip != 0;
  }

  void RunAfters(void* context) {
    for (std::size_t i = 0; i < deferred_; ++i) {
      const Deferred& d = k_.deferred.items[i];
      if (d.result.after == nullptr) continue;
      Restore(d);
      d.result.after(context, d.result.after_data);
    }
  }
  void RunCleanups(void* context) {
    for (std::size_t i = deferred_; i-- > 0;) {
      const Deferred& d = k_.deferred.items[i];
      if (d.result.cleanup == nullptr) continue;
      Restore(d);
      d.result.cleanup(context, d.result.after_data);
    }
  }

  KindScratch& scratch() { return k_; }
  // The slots with entries, as bits; fill(j) is read for those only.
  std::uint32_t filled() const { return filled_; }
  std::size_t fill(std::size_t j) const { return fill_[j]; }
  bool ran() const { return ran_; }
  bool issue() const { return issue_; }

 private:
  void Restore(const Deferred& d) {
    action_.current_data = d.data;
    action_.shader_hash = d.shader_hash;
    action_.stage = d.stage;
    action_.pipeline_info = d.pipeline_info;
  }

  KindScratch& k_;
  ActionPart& action_;
  std::size_t fill_[kStageSlots] = {};  // read for the slots of filled_ only
  std::uint32_t filled_ = 0;            // the slots with entries; none: nothing to undo
  std::size_t deferred_ = 0;
  bool ran_ = false;
  bool issue_ = false;
};

void ClearMatch(ActionPart& a) {
  a.shader_hash = 0;
  a.stage.present = 0;
  a.pipeline_info.present = 0;
}

// The command as the context's command part now has it, on the context's command list.
void Issue(void* context, std::uint32_t bit) {
  switch (bit) {
    case kDraw: {
      auto& c = *static_cast<DrawContext*>(context);
      c.cmd_list->draw(c.vertex_count, c.instance_count, c.first_vertex, c.first_instance);
      break;
    }
    case kDrawIndexed: {
      auto& c = *static_cast<DrawIndexedContext*>(context);
      c.cmd_list->draw_indexed(c.index_count, c.instance_count, c.first_index, c.vertex_offset, c.first_instance);
      break;
    }
    case kDispatch: {
      auto& c = *static_cast<DispatchContext*>(context);
      c.cmd_list->dispatch(c.group_count_x, c.group_count_y, c.group_count_z);
      break;
    }
    case kDispatchMesh: {
      auto& c = *static_cast<DispatchContext*>(context);
      c.cmd_list->dispatch_mesh(c.group_count_x, c.group_count_y, c.group_count_z);
      break;
    }
    case kDrawOrDispatchIndirect: {
      auto& c = *static_cast<DrawOrDispatchIndirectContext*>(context);
      c.cmd_list->draw_or_dispatch_indirect(c.type, c.buffer, c.offset, c.draw_count, c.stride);
      break;
    }
    default:
      break;
  }
}

// The pipelines bound for a command's stages, in the order of their first stage, with the
// OR of their stages and their bindings of the kind (on Direct3D 12 and Vulkan every draw
// stage shows the one graphics pipeline).
struct Group {
  std::uint64_t pipeline;
  std::uint32_t stages;
  const base::Vector<ActionBinding>* bindings;
};
struct Found {
  const state::BoundPipelineSlot* slots;  // the record's, as the view gave them
  Group groups[kMaxListStages];
  std::int8_t record_slot[kMaxListStages];  // per listed stage: its filled record slot, or -1
  std::size_t group_count;
};

// The command list's state and the bindings of its bound pipelines, each found under its
// shard's lock; true when some pipeline has bindings of the kind.
template <std::uint32_t bit, class List>
inline bool FindBindings(CommandActionPayload& payload, ActionPart& a, void* context, Found& f) {
  if (a.state.present == 0) a.state = {state::GetRecord(CommandListOf(context)), 1};
  if (a.state.value == nullptr) return false;
  // Read field by field: the view comes back through memory in word-sized stores, and a
  // copy of it as a whole reads across them, which the store buffer cannot forward.
  const state::BoundPipelineView view = state::ViewBoundPipelines(a.state.value);
  f.slots = view.slots;
  Group* groups = f.groups;
  std::size_t group_count = 0;
  // Every listed stage has a stage slot (StageTable checks it). A stage that reads the same
  // record slot as the one before it joins that one's group without a search.
  int last_slot = -2;  // matches no slot, nor the -1 of a stage without one
  std::size_t last_group = 0;
  // The stages joining the current group gather here and reach it when another group
  // starts or the scan ends: an OR into memory per stage made one chain of loads and
  // stores through the whole scan.
  std::uint32_t joined = 0;
  static_assert(List::count <= kMaxListStages);
  std::memset(f.record_slot, -1, sizeof(f.record_slot));
  if constexpr (List::adjacent) {
    // The usual case on every API but Direct3D 9 to 11: all the listed stages read one
    // record slot. One load of their adjacent table entries tells, and the scan below is
    // not needed.
    std::uint64_t entries;
    std::memcpy(&entries, view.slot_of_bit + List::low, 8);
    constexpr std::uint64_t kBytes = List::count == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * List::count)) - 1;
    entries &= kBytes;
    const std::uint64_t first = entries & 0xFF;
    if (entries == first * (0x0101010101010101ull & kBytes)) {
      const int s = static_cast<std::int8_t>(first);
      f.group_count = 0;
      if (s < 0 || ((view.mask >> s) & 1) == 0) return false;
      const std::uint64_t p = view.slots[s].pipeline;
      if (p == 0) return false;
      groups[0] = {p, List::all, nullptr};
      f.group_count = 1;
      std::memset(f.record_slot, s, List::count);
      group_count = 1;
    }
  }
  if (group_count == 0 && view.mask != 0) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < List::count; ++i) {
      const std::uint32_t stage = List::stages[i];
      const int s = view.slot_of_bit[std::countr_zero(stage)];
      // The slot of the stage before, found filled: the same pipeline and group.
      if (s != last_slot) {
        if (s < 0 || ((view.mask >> s) & 1) == 0) continue;
        const std::uint64_t p = view.slots[s].pipeline;
        if (p == 0) continue;
        if (group_count != 0) groups[last_group].stages |= joined;
        joined = 0;
        std::size_t g = 0;
        while (g < group_count && groups[g].pipeline != p) ++g;
        if (g == group_count) groups[group_count++] = {p, 0, nullptr};
        last_slot = s;
        last_group = g;
      }
      f.record_slot[i] = static_cast<std::int8_t>(s);
      joined |= stage;
    }
    if (group_count != 0) groups[last_group].stages |= joined;
  }
  f.group_count = group_count;

  bool any_bindings = false;
  for (std::size_t g = 0; g < group_count; ++g) {
    const std::uint64_t key = groups[g].pipeline;
    const std::uint64_t h = PipelineMap::HashOf(key);
    PipelineMap::Shard& shard = payload.by_pipeline.shard(base::ShardIndex(h));
    base::SharedLock lock(shard.lock);
    if (PipelineBindings* pb = shard.table.FindHashed(key, h)) {
      groups[g].bindings = pb->by_action.FindUnlocked(bit);
      any_bindings = any_bindings || groups[g].bindings != nullptr;
    }
  }
  return any_bindings;
}

// The bound actions of a command whose lookup found bindings, on `cmd`; true when one of
// them asked for the command to be skipped (its clean-ups have run then).
template <std::uint32_t bit, class List>
inline __attribute__((always_inline)) bool CallBound(Command& cmd, ActionPart& a, void* context,
                                                     const Found& found) {
  const state::BoundPipelineSlot* const record_slots = found.slots;
  const Group* groups = found.groups;
  const std::size_t group_count = found.group_count;

  // Listed stage i is slot i; the record slot it reads is found.record_slot[i] (-1 for
  // none). Slots are called in ascending order: the order of the list.
  std::size_t pipelines_placed = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    if (groups[g].bindings == nullptr) continue;
    const std::uint32_t stages = groups[g].stages;
    bool placed = false;
    for (const ActionBinding& b : *groups[g].bindings) {
      const std::uint32_t common = b.stages & stages;
      if (common == 0) continue;
      // The first listed stage the binding shares with the group; it has a slot there.
      std::size_t j = List::count;
#pragma GCC unroll 8
      for (std::size_t l = 0; l < List::count; ++l)
        if ((List::stages[l] & common) != 0) {
          j = l;
          break;
        }
      if (j >= List::count || found.record_slot[j] < 0) continue;
      cmd.Place(j, b.order[List::numbers[j]], &b);
      placed = true;
    }
    if (placed) ++pipelines_placed;
  }

  if (pipelines_placed == 0) return false;  // every fill count is 0
  const bool several = pipelines_placed > 1;
  KindScratch& k = cmd.scratch();
  for (std::uint32_t m = cmd.filled(); m != 0; m &= m - 1) {
    const auto j = static_cast<std::size_t>(std::countr_zero(m));
    for (std::size_t e = 0; e < cmd.fill(j); ++e) {
      const ActionBinding* b = k.slots[j].items[e];
      if (b == nullptr) continue;
      const ActionCallback& r = b->callback_record;
      if (several && !FirstCall(k, r.owner, r.data)) continue;
      const state::BoundPipelineSlot& rs = record_slots[found.record_slot[j]];
      a.shader_hash = b->hashes[List::numbers[j]];
      a.stage = {List::stages[j], 1};
      a.pipeline_info = {{List::stages[j], rs.stage, {rs.pipeline}, b->details}, 1};
      const bool skip = cmd.Call(r.callback, r.data, context);
      ClearMatch(a);
      if (skip) {
        cmd.RunCleanups(context);
        ClearMatch(a);  // the cleanups set it again
        return true;
      }
    }
  }
  return false;
}

// After the actions: the command issued here, then the afters and the clean-ups, when an
// action wants work done after it.
template <std::uint32_t bit>
inline bool Finish(Command& cmd, void* context, bool* issued) {
  if (!cmd.ran() || !cmd.issue()) return false;
  Issue(context, bit);
  *issued = true;
  cmd.RunAfters(context);
  cmd.RunCleanups(context);
  return true;
}

// A command of a kind with wildcard actions: those first, then the lookup and the bound
// actions.
template <std::uint32_t bit, class List>
__attribute__((noinline)) bool RunWithWildcards(CommandActionPayload& payload, void* context, bool* issued,
                                                KindScratch& scratch,
                                                const base::Vector<ActionCallback>& wild) {
  ActionPart& a = ActionPartOf(context, bit);
  Command cmd(scratch, a);
  for (const ActionCallback& r : wild) {
    if (cmd.Call(r.callback, r.data, context)) {
      cmd.RunCleanups(context);
      return true;
    }
  }
  if ((std::atomic_ref<std::uint32_t>(payload.action_mask).load(std::memory_order_acquire) & bit) == 0)
    return Finish<bit>(cmd, context, issued);
  Found found;
  if (FindBindings<bit, List>(payload, a, context, found) && CallBound<bit, List>(cmd, a, context, found))
    return true;
  return Finish<bit>(cmd, context, issued);
}

// A command without wildcard actions whose lookup found bindings.
template <std::uint32_t bit, class List>
inline __attribute__((always_inline)) bool RunBound(void* context, bool* issued, KindScratch& scratch,
                                                    const Found& found) {
  ActionPart& a = ActionPartOf(context, bit);
  Command cmd(scratch, a);
  if (CallBound<bit, List>(cmd, a, context, found)) return true;
  return Finish<bit>(cmd, context, issued);
}

// One instance per kind: the kind's hashes, scratch and context offsets are constants.
// Without wildcard actions nothing has run before the lookup, so a command that finds no
// binding returns here: nothing to issue, nothing to undo.
template <std::uint32_t bit, class List>
bool Run(void* context, bool* issued) {
  CommandActionPayload* payload = Payload();
  if (payload == nullptr) return false;
  ActionPart& a = ActionPartOf(context, bit);
  ThreadScratch& t = Scratch();
  a.invocation = ++t.counter;
  KindScratch& scratch = t.kinds[KindIndex(bit)];
  if (const base::Vector<ActionCallback>* wild = payload->wildcard.FindUnlocked(bit))
    return RunWithWildcards<bit, List>(*payload, context, issued, scratch, *wild);
  if ((std::atomic_ref<std::uint32_t>(payload->action_mask).load(std::memory_order_acquire) & bit) == 0)
    return false;
  Found found;
  if (!FindBindings<bit, List>(*payload, a, context, found)) return false;
  return RunBound<bit, List>(context, issued, scratch, found);
}

template <std::uint32_t bit>
bool RunKind(void* context, bool* issued) {
  switch (StagesOf(context, bit)) {
    case Stages::draw:
      return Run<bit, DrawStages>(context, issued);
    case Stages::compute:
      return Run<bit, ComputeStages>(context, issued);
    case Stages::mesh:
      return Run<bit, MeshStages>(context, issued);
    case Stages::none:
      break;
  }
  return Run<bit, NoStages>(context, issued);
}

// The handlers' boundary: a failure is logged once and the command goes on as the host
// would issue it, unless this dispatcher issued it already.
template <std::uint32_t bit>
bool Guarded(const char* handler, void* context) noexcept {
  bool issued = false;
  try {
    return RunKind<bit>(context, &issued);
  } catch (const std::exception& e) {
    try {
      Log(LogLevel::error) << "utils::command_action::" << handler << "(" << e.what() << ")";
    } catch (...) {
    }
  } catch (...) {
    try {
      Log(LogLevel::error) << "utils::command_action::" << handler << "(unknown exception)";
    } catch (...) {
    }
  }
  return issued;
}

// The action part as a command starts it: nothing matched, nothing looked up yet. Set field
// by field, as are the command parts: filling whole records with zeros first cost more
// than the rest of a command that no action wants.
inline void StartActionPart(ActionPart& a) {
  a.shader_hash = 0;
  a.stage = {0, 0};
  a.current_data = 0;
  a.invocation = 0;
  a.state = {nullptr, 0};
  a.pipeline_info = {};
}

}  // namespace

bool RunActions(void* context, std::uint32_t action_bit) {
  bool issued = false;
  switch (action_bit) {
    case kDraw:
      return RunKind<kDraw>(context, &issued);
    case kDrawIndexed:
      return RunKind<kDrawIndexed>(context, &issued);
    case kDispatch:
      return RunKind<kDispatch>(context, &issued);
    case kDrawOrDispatchIndirect:
      return RunKind<kDrawOrDispatchIndirect>(context, &issued);
    case kDispatchMesh:
      return RunKind<kDispatchMesh>(context, &issued);
    default:
      return false;
  }
}

bool OnDraw(command_list* cmd_list, std::uint32_t vertex_count, std::uint32_t instance_count,
            std::uint32_t first_vertex, std::uint32_t first_instance) {
  DrawContext c;
  c.cmd_list = cmd_list;
  c.vertex_count = vertex_count;
  c.instance_count = instance_count;
  c.first_vertex = first_vertex;
  c.first_instance = first_instance;
  c.swapchain_state = {nullptr, 0};
  StartActionPart(c.action);
  return Guarded<kDraw>("OnDraw", &c);
}

bool OnDrawIndexed(command_list* cmd_list, std::uint32_t index_count, std::uint32_t instance_count,
                   std::uint32_t first_index, std::int32_t vertex_offset, std::uint32_t first_instance) {
  DrawIndexedContext c;
  c.cmd_list = cmd_list;
  c.index_count = index_count;
  c.instance_count = instance_count;
  c.first_index = first_index;
  c.vertex_offset = vertex_offset;
  c.first_instance = first_instance;
  c.reserved = 0;
  c.swapchain_state = {nullptr, 0};
  StartActionPart(c.action);
  return Guarded<kDrawIndexed>("OnDrawIndexed", &c);
}

// Dispatches and mesh dispatches share their context record; only the kind differs.
template <std::uint32_t kind>
inline bool RunDispatch(const char* handler, command_list* cmd_list, std::uint32_t x, std::uint32_t y,
                        std::uint32_t z) {
  DispatchContext c;
  c.cmd_list = cmd_list;
  c.group_count_x = x;
  c.group_count_y = y;
  c.group_count_z = z;
  c.reserved = 0;
  c.swapchain_state = {nullptr, 0};
  StartActionPart(c.action);
  return Guarded<kind>(handler, &c);
}

bool OnDispatch(command_list* cmd_list, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return RunDispatch<kDispatch>("OnDispatch", cmd_list, x, y, z);
}

bool OnDispatchMesh(command_list* cmd_list, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return RunDispatch<kDispatchMesh>("OnDispatchMesh", cmd_list, x, y, z);
}

bool OnDrawOrDispatchIndirect(command_list* cmd_list, indirect_command type, reshade::api::resource buffer,
                              std::uint64_t offset, std::uint32_t draw_count, std::uint32_t stride) {
  DrawOrDispatchIndirectContext c;
  c.cmd_list = cmd_list;
  c.type = type;
  c.reserved0 = 0;
  c.buffer = buffer;
  c.offset = offset;
  c.draw_count = draw_count;
  c.stride = stride;
  c.is_dispatch = 0;
  std::memset(c.reserved1, 0, sizeof(c.reserved1));
  c.swapchain_state = {nullptr, 0};
  StartActionPart(c.action);
  // For an unknown type the bound compute pipeline tells a dispatch from a draw; the
  // state found here is kept, even when there is none.
  if (type == indirect_command::unknown) {
    if (Payload() == nullptr) return false;
    c.action.state = {state::GetRecord(cmd_list), 1};
    c.is_dispatch = state::GetBoundPipeline(c.action.state.value, kComputeStage, nullptr) != 0 ? 1 : 0;
  }
  return Guarded<kDrawOrDispatchIndirect>("OnDrawOrDispatchIndirect", &c);
}

}  // namespace talvex::utils::command_action
