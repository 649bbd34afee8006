// Registration, removal, attach and the PipelineUtil hooks that turn the registrations
// into per-pipeline bindings. The dispatcher is in run_actions.cpp.
#include "utils/command_action/command_action.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <span>
#include <utility>

#include "frame/cross_addon.h"
#include "frame/log.h"
#include "utils/pipeline/pipeline.h"
#include "utils/state/state.h"

namespace talvex::utils::command_action {

namespace {

using reshade::addon_event;
namespace cross_addon = utils::cross_addon;

// Each module has its own store object, but the payload behind it is common to them. The payload
// pointer is null until this module joins, hence the null checks in the functions below.
cross_addon::SharedStore<CommandActionPayload> store(cross_addon::kCommandActionStore);

// The mask is a plain integer in the payload, whose layout is fixed across modules, so atomicity
// comes from this wrapper. A plain access beside concurrent draws would be a data race.
std::atomic_ref<std::uint32_t> ActionMask(CommandActionPayload& payload) {
  return std::atomic_ref<std::uint32_t>(payload.action_mask);
}

// The stage slot of a stage bit, or -1.
int SlotOfStage(std::uint32_t stage) {
  // The comparison is for equality, so a value that combines several stages matches no
  // single-stage entry. OnInitPipeline skips a shader that gets -1.
  for (std::size_t i = 0; i < pipeline::kStageSlots; ++i)
    if (pipeline::kShaderStages[i].stage == stage) return static_cast<int>(i);
  return -1;
}

// The functions are not part of the identity, so registering again with other callbacks replaces
// the old ones. A different mask does make a new registration: masks 1 and 3 from one owner with
// the same data leave two draw records.
bool SameRegistration(const ActionCallback& r, std::uint64_t owner, std::uint64_t data, std::uint32_t mask) {
  return r.owner == owner && r.data == data && r.mask == mask;
}

// Replaces the registration's records in one vector by `added` new ones. Room is made
// first, so that a failed allocation leaves the vector as it was.
template <class Append>
void Reregister(base::Vector<ActionCallback>& v, std::uint64_t owner, std::uint64_t data, std::uint32_t mask,
                std::size_t added, Append append) {
  // Reserving may move the elements, so it comes before any pointer is taken. It counts the
  // records about to go as well: with 5 records, 2 of them replaced by 2, it reserves 7 and ends
  // with 5.
  v.reserve(v.size() + added);
  ActionCallback* kept = v.begin();
  // Kept records slide down in place and retain their order, which matters because bindings store
  // a record's position. The replacements go to the end, so a renewed registration loses its
  // earlier place.
  for (ActionCallback& r : v)
    if (!SameRegistration(r, owner, data, mask)) *kept++ = r;
  v.erase(kept, v.end());
  append(v);
}

ActionCallback RecordOf(std::uint32_t bit, std::uint64_t owner, std::uint64_t data, std::uint32_t mask,
                        const ActionFunctions& callbacks) {
  ActionCallback r{};
  r.action = bit;
  // The number of trailing zeros turns the bit into its index: bit 8 gives 3, the fourth function.
  r.callback = callbacks[static_cast<std::size_t>(std::countr_zero(bit))];
  r.owner = owner;
  r.data = data;
  r.mask = mask;
  return r;
}

// The OR of the `action` bits of every record of `by_hash`, or of `wildcard` (unlocked).
std::uint32_t HashActionBits(CommandActionPayload& payload) {
  std::uint32_t bits = 0;
  payload.by_hash.for_each([&](std::uint32_t, const base::Vector<ActionCallback>& v) {
    for (const ActionCallback& r : v) bits |= r.action;
  });
  return bits;
}
std::uint32_t WildcardActionBits(CommandActionPayload& payload) {
  std::uint32_t bits = 0;
  payload.wildcard.ForEachUnlocked([&](std::uint32_t, const base::Vector<ActionCallback>& v) {
    for (const ActionCallback& r : v) bits |= r.action;
  });
  return bits;
}

// This runs inside catch blocks, and building the log line can itself throw. Swallowing that keeps
// the second exception from escaping the caller.
void LogFailure(const char* function, const char* what) noexcept {
  try {
    Log(LogLevel::error) << "utils::command_action::" << function << "(" << what << ")";
  } catch (...) {
  }
}

// Leave receives this table on detach, so it must list the same handlers that AttachNow
// subscribes.
const cross_addon::EventHandler kHandlers[] = {
    cross_addon::HandlerOf<addon_event::draw>(&OnDraw),
    cross_addon::HandlerOf<addon_event::draw_indexed>(&OnDrawIndexed),
    cross_addon::HandlerOf<addon_event::dispatch>(&OnDispatch),
    cross_addon::HandlerOf<addon_event::draw_or_dispatch_indirect>(&OnDrawOrDispatchIndirect),
    cross_addon::HandlerOf<addon_event::dispatch_mesh>(&OnDispatchMesh),
};

void AttachNow() {
  state::track_bound_pipelines = 1;
  state::Attach(DLL_PROCESS_ATTACH);
  // The result of Join decides only whether the line is logged. Whether the store is usable is
  // judged by the null test on the payload below.
  if (store.Join()) Log(LogLevel::info) << "utils::command_action attached...";
  pipeline::SubscribeInitPipeline(&OnInitPipeline, true);
  pipeline::SubscribeDestroyPipeline(&OnDestroyPipeline, true);
  CommandActionPayload* payload = store.payload();
  // The OR belongs wholly to the non-null branch. Records for draw (1) and dispatch (4) give 5, so
  // those two events are subscribed with true and the other three with false. Without a payload,
  // all five get false.
  const std::uint32_t wanted = payload == nullptr ? 0 : HashActionBits(*payload) | WildcardActionBits(*payload);
  store.Subscribe<addon_event::draw>(&OnDraw, (wanted & kDraw) != 0);
  store.Subscribe<addon_event::draw_indexed>(&OnDrawIndexed, (wanted & kDrawIndexed) != 0);
  store.Subscribe<addon_event::dispatch>(&OnDispatch, (wanted & kDispatch) != 0);
  store.Subscribe<addon_event::draw_or_dispatch_indirect>(&OnDrawOrDispatchIndirect,
                                                          (wanted & kDrawOrDispatchIndirect) != 0);
  store.Subscribe<addon_event::dispatch_mesh>(&OnDispatchMesh, (wanted & kDispatchMesh) != 0);
}

void DetachNow() {
  state::Attach(DLL_PROCESS_DETACH);
  // The pipeline hooks go before the store is left, since they read and change its payload.
  pipeline::SubscribeInitPipeline(&OnInitPipeline, false);
  pipeline::SubscribeDestroyPipeline(&OnDestroyPipeline, false);
  store.Leave(std::span<const cross_addon::EventHandler>(kHandlers));
}

}  // namespace

CommandActionPayload* Payload() { return store.payload(); }

void Attach(DWORD reason) {
  try {
    if (reason == DLL_PROCESS_ATTACH)
      AttachNow();
    else if (reason == DLL_PROCESS_DETACH)
      DetachNow();
    else
      state::Attach(reason);
  } catch (const std::exception& e) {
    LogFailure("Attach", e.what());
  }
}

void SetActionCallbacks(std::uint32_t shader_hash, std::uint32_t mask, std::uint64_t owner, std::uint64_t data,
                        const ActionFunctions& callbacks) {
  try {
    // Joining here lets a part register before Attach has run, which is the order the header asks
    // for.
    store.Join();
    CommandActionPayload* payload = store.payload();
    if (payload == nullptr) return;
    if (mask == 0 || mask > kAllActions) {
      Log(LogLevel::warning) << "utils::command_action::SetActionCallbacks(ignored mask " << mask << " for 0x"
                             << std::hex << shader_hash << ")";
      return;
    }
    // Every needed function is checked before a table is touched, so a rejected call leaves no
    // partial registration behind.
    for (std::uint32_t bit : kActionBits)
      if ((mask & bit) != 0 && callbacks[static_cast<std::size_t>(std::countr_zero(bit))] == nullptr) {
        Log(LogLevel::warning) << "utils::command_action::SetActionCallbacks(no callback for action " << bit
                               << " of mask " << mask << ", ignored)";
        return;
      }

    if (shader_hash != 0) {
      // One record is made per set bit: mask 5 gives 2, one for draw and one for dispatch.
      const auto added = static_cast<std::size_t>(std::popcount(mask));
      payload->by_hash.WithShardExclusive(shader_hash, [&](CallbackMap::Table& table) {
        base::Vector<ActionCallback>& v = *table.try_emplace(shader_hash).first;
        Reregister(v, owner, data, mask, added, [&](base::Vector<ActionCallback>& out) {
          for (std::uint32_t bit : kActionBits)
            if ((mask & bit) != 0) out.push_back(RecordOf(bit, owner, data, mask, callbacks));
        });
      });
      // The bits are published with release order after the records are in place, so a thread that
      // reads them with acquire order also finds the records. Only hash registrations enter this
      // mask; the wildcard path below leaves it alone. Pipelines that exist already gain no
      // binding here, since OnInitPipeline builds them.
      ActionMask(*payload).fetch_or(mask, std::memory_order_release);
      return;
    }
    for (std::uint32_t bit : kActionBits) {
      if ((mask & bit) == 0) continue;
      // Wildcards are keyed by action bit, so mask 3 puts one record under key 1 and another under
      // key 2, each carrying the whole mask.
      base::Vector<ActionCallback>& v = *payload->wildcard.TryEmplaceUnlocked(bit).first;
      Reregister(v, owner, data, mask, 1, [&](base::Vector<ActionCallback>& out) {
        out.push_back(RecordOf(bit, owner, data, mask, callbacks));
      });
    }
  } catch (const std::exception& e) {
    LogFailure("SetActionCallbacks", e.what());
  }
}

void RemoveOwner(std::uint64_t owner) {
  CommandActionPayload* payload = store.payload();
  if (payload == nullptr) return;
  auto drop = [owner](base::Vector<ActionCallback>& v) {
    v.erase(std::remove_if(v.begin(), v.end(), [owner](const ActionCallback& r) { return r.owner == owner; }),
            v.end());
  };
  // Callback records go before bindings. An init that starts after this step can no longer copy
  // the owner's records into a new binding.
  payload->wildcard.ForEachUnlocked([&](std::uint32_t, base::Vector<ActionCallback>& v) { drop(v); });
  payload->wildcard.EraseIfUnlocked([](std::uint32_t, const base::Vector<ActionCallback>& v) { return v.empty(); });

  payload->by_hash.for_each_exclusive([&](std::uint32_t, base::Vector<ActionCallback>& v) { drop(v); });
  payload->by_hash.erase_if([](std::uint32_t, const base::Vector<ActionCallback>& v) { return v.empty(); });

  // One store of the new mask: draws on other threads meanwhile see the old bits or the
  // new ones, never none.
  ActionMask(*payload).store(HashActionBits(*payload), std::memory_order_release);

  // A pipeline whose last binding went is erased in the same pass, under the same lock, so
  // that bindings that an init built meanwhile are not lost.
  payload->by_pipeline.erase_if([owner](std::uint64_t, PipelineBindings& pb) {
    pb.by_action.ForEachUnlocked([owner](std::uint32_t, base::Vector<ActionBinding>& v) {
      v.erase(std::remove_if(v.begin(), v.end(),
                             [owner](const ActionBinding& b) { return b.callback_record.owner == owner; }),
              v.end());
    });
    pb.by_action.EraseIfUnlocked(
        [](std::uint32_t, const base::Vector<ActionBinding>& v) { return v.empty(); });
    return pb.by_action.size() == 0;
  });
}

void OnInitPipeline(pipeline::PipelineData* record, std::uint32_t, const reshade::api::pipeline_subobject*) {
  CommandActionPayload* payload = store.payload();
  if (payload == nullptr || record == nullptr) return;
  // The bindings are gathered in a local object, so no lock on by_pipeline is held while the
  // by_hash shards are read.
  PipelineBindings built;
  built.generation = record->generation;
  std::size_t bindings = 0;
  for (const pipeline::ShaderEntry& entry : record->shaders) {
    const int k = SlotOfStage(entry.stage);
    if (k < 0) continue;
    payload->by_hash.WithShardShared(entry.hash, [&](const CallbackMap::Table& table) {
      const base::Vector<ActionCallback>* callbacks = table.find(entry.hash);
      if (callbacks == nullptr) return;
      for (std::size_t i = 0; i < callbacks->size(); ++i) {
        const ActionCallback& r = (*callbacks)[i];
        base::Vector<ActionBinding>& v = *built.by_action.TryEmplaceUnlocked(r.action).first;
        // One function may be reached through several shaders. If the vertex and the pixel shader
        // both carry it with the same owner and data, they share one binding with two stage bits
        // and two filled slots, rather than two bindings. The mask is not compared, so equal
        // callbacks from overlapping registrations merge as well.
        ActionBinding* b = nullptr;
        for (ActionBinding& existing : v)
          if (existing.callback_record.owner == r.owner && existing.callback_record.data == r.data &&
              existing.callback_record.callback == r.callback) {
            b = &existing;
            break;
          }
        if (b == nullptr) {
          ActionBinding fresh{};
          // The callback record is copied, so the binding stays valid once the shard lock is
          // released. The details pointer still leads into the pipeline's record, so the binding
          // must be gone when that record is; OnDestroyPipeline erases it.
          fresh.callback_record = r;
          fresh.details = &record->details;
          b = &v.emplace_back(fresh);
          ++bindings;
        }
        b->stages |= entry.stage;
        // Zero marks a free slot. It cannot be a matched hash, because SetActionCallbacks sends
        // hash 0 to the wildcards. The first match keeps the slot, so a later duplicate changes
        // neither the hash nor the position.
        if (b->hashes[k] == 0) {
          b->hashes[k] = entry.hash;
          b->order[k] = i;
        }
      }
    });
  }

  const std::uint64_t key = record->pipeline.handle;
  // Nothing matched, but an entry may remain under the same handle from an earlier init, so it is
  // erased instead of left to serve stale bindings.
  if (bindings == 0) {
    payload->by_pipeline.erase(key);
    return;
  }
  // The node is made before the lock; an old value moves into it and goes after the lock.
  using Table = PipelineMap::Table;
  const std::uint64_t h = PipelineMap::HashOf(key);
  Table::node_type* node = Table::MakeNode(key, std::move(built));
  bool linked = false;
  try {
    PipelineMap::Shard& shard = payload->by_pipeline.shard(base::ShardIndex(h));
    base::ExclusiveLock lock(shard.lock);
    auto [value, inserted] = shard.table.LinkHashed(node, h);
    linked = inserted;
    if (!inserted) {
      // These three moves swap the old and new values. The old one ends up in the node and is
      // destroyed below, after the shard lock is released, which keeps the locked section short.
      PipelineBindings old = std::move(*value);
      *value = std::move(node->value);
      node->value = std::move(old);
    }
  } catch (...) {
    Table::DestroyNode(node);
    throw;
  }
  // A linked node belongs to the table and must not be freed here. Otherwise the node is still
  // ours and holds the replaced value.
  if (!linked) Table::DestroyNode(node);
}

void OnDestroyPipeline(pipeline::PipelineData* record) {
  CommandActionPayload* payload = store.payload();
  if (payload == nullptr || record == nullptr) return;
  payload->by_pipeline.erase(record->pipeline.handle);
}

}  // namespace talvex::utils::command_action
