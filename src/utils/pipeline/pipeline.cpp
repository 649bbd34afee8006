/*
 * Keeps one record per pipeline handle in a table that several modules share, and runs the hook
 * lists stored beside it. A creation passes through the create handler, which notes shader hashes
 * before the hooks may swap the code, then the init handler, which matches those notes and stores
 * the record. Binds look the record up and may put another pipeline in place; destroys retire it
 * in two locked steps with the hooks in between. Attach has to run first: while the store yields
 * no payload, the handlers return without acting. Hooks can throw, and the handlers log that
 * instead of letting it reach the caller.
 */
#include "utils/pipeline/pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

#include "frame/crc32.h"
#include "frame/cross_addon.h"
#include "frame/log.h"

namespace talvex::utils::pipeline {

namespace {

using reshade::addon_event;
using reshade::api::pipeline_stage;
using reshade::api::pipeline_subobject;
using reshade::api::shader_desc;
namespace cross_addon = utils::cross_addon;

cross_addon::SharedStore<PipelineStorePayload> store(cross_addon::kPipelineStore);

// Module-local state, changed only inside attach chains (under the loader lock).
bool attached = false;
// The three options are remembered here as well as in the payload, so that a request made before
// the store is reached is still applied by Attach.
bool option_hash_shaders = false;
bool option_clone_subobjects = false;
bool option_retain_destroyed = false;
// This module's own functions of the three kinds that decide whether it wants the
// create_pipeline and bind_pipeline events.
std::vector<CreatePipelineHook> own_create_hooks;
std::vector<BindPipelineObserver> own_observers;
std::vector<BindPipelineProvider> own_providers;

// A bind with exactly this value says nothing about the pipeline's kind, so OnBindPipeline takes
// the kind from the record instead of from the bits.
constexpr std::uint32_t kAllStages = 0x7FFFFFFF;

// Option bytes and the counter are written by other modules' attaches and handlers.
bool OptionSet(const std::uint8_t& byte) {
  // The const_cast only satisfies atomic_ref, which needs a non-const object; nothing is written.
  // Relaxed order is enough because the byte stands alone and publishes no other data.
  return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(byte)).load(std::memory_order_relaxed) != 0;
}
void SetOption(std::uint8_t& byte) { std::atomic_ref<std::uint8_t>(byte).store(1, std::memory_order_relaxed); }

// Options are only ever switched on here. A module that did not ask for one leaves the shared byte
// alone, so it cannot undo the wish of another.
void ApplyOptions(PipelineStorePayload* payload) {
  if (payload == nullptr) return;
  if (option_hash_shaders) SetOption(payload->hash_shaders);
  if (option_retain_destroyed) SetOption(payload->retain_destroyed);
  if (option_clone_subobjects) SetOption(payload->clone_subobjects);
}

// The one line a handler logs: the failure that stopped it.
void LogFailure(const char* handler, const char* what) noexcept {
  // Building the log line can itself throw, and an exception that left this noexcept function
  // would end the process, so it is swallowed.
  try {
    Log(LogLevel::error) << "utils::pipeline::" << handler << "(" << what << ")";
  } catch (...) {
  }
}

// --- Subobjects -------------------------------------------------------------------------

// The stage slot of a hashed shader type, or -1.
int SlotOfType(reshade::api::pipeline_subobject_type type) {
  for (std::size_t i = 0; i < kStageSlots; ++i)
    if (kShaderStages[i].type == type) return static_cast<int>(i);
  return -1;
}

// The comparison is for equality, not for a shared bit: a mask that combines several stages finds
// no slot and gives -1.
int SlotOfStage(std::uint32_t stage) {
  for (std::size_t i = 0; i < kStageSlots; ++i)
    if (kShaderStages[i].stage == stage) return static_cast<int>(i);
  return -1;
}

// The shader description of a subobject that is hashed when shaders are, or null.
const shader_desc* HashedShader(const pipeline_subobject& subobject) {
  // The type is tested before the cast, since data points to a shader_desc only for shader types.
  // A non-null result therefore also guarantees that SlotOfType is not -1, which OnInitPipeline
  // relies on when it indexes kShaderStages.
  if (SlotOfType(subobject.type) < 0 || subobject.data == nullptr) return nullptr;
  const auto* desc = static_cast<const shader_desc*>(subobject.data);
  if (desc->code == nullptr || desc->code_size == 0) return nullptr;
  return desc;
}

std::uint32_t HashOf(const shader_desc& desc) {
  return ComputeCrc32(desc.code, static_cast<std::size_t>(desc.code_size));
}

// --- Creation hand-off ------------------------------------------------------------------
//
// What the create hooks changed on this thread, for the init event that follows. It sits
// behind a thread-local slot of the platform, which runs nothing when a thread ends: the
// module may be gone by then. A thread that ends leaves its small record behind.

struct HandOffEntry {
  std::uint32_t index;
  std::uint32_t hash;  // of the code the application gave
  const void* code;    // after the hooks
  std::uint64_t code_size;
};

// Made by calloc, with entries grown by realloc, so both structs must stay plain data without
// constructors; all zero bytes mean no hand-off and no buffer. The device, subobjects and count
// identify the creation and are only compared by the init event, never followed. The buffer is
// kept for the thread's next creation.
struct HandOff {
  reshade::api::device* device;
  const pipeline_subobject* subobjects;
  std::uint32_t count;
  bool present;
  std::uint32_t size;
  std::uint32_t capacity;
  HandOffEntry* entries;
};

// The static makes one slot for the whole module at the first call, even when threads race to it.
// A failed TlsAlloc is remembered too, and ThreadHandOff tests for it.
DWORD HandOffSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

// This thread's record; made on first use when `make`, null when there is none.
HandOff* ThreadHandOff(bool make) {
  const DWORD slot = HandOffSlot();
  if (slot == TLS_OUT_OF_INDEXES) {
    if (make) throw std::bad_alloc();
    return nullptr;
  }
  auto* record = static_cast<HandOff*>(TlsGetValue(slot));
  if (record == nullptr && make) {
    record = static_cast<HandOff*>(std::calloc(1, sizeof(HandOff)));
    if (record == nullptr) throw std::bad_alloc();
    // Until the slot holds the pointer nobody else can reach the record, so it has to be freed
    // here before throwing.
    if (!TlsSetValue(slot, record)) {
      std::free(record);
      throw std::bad_alloc();
    }
  }
  return record;
}

// Grows to exactly the number asked for and never shrinks: with room for 2, a request for 5 makes
// room for 5, and a later one for 3 returns at once. When realloc fails, the old buffer and
// capacity are still valid.
void Reserve(HandOff& record, std::uint32_t entries) {
  if (entries <= record.capacity) return;
  void* grown = std::realloc(record.entries, sizeof(HandOffEntry) * entries);
  if (grown == nullptr) throw std::bad_alloc();
  record.entries = static_cast<HandOffEntry*>(grown);
  record.capacity = entries;
}

// --- Table ------------------------------------------------------------------------------

void RunDestroyHooks(PipelineStorePayload& payload, PipelineData* record) {
  // Store calls this with the shard locked exclusively, OnDestroyPipeline without a lock and on a
  // copy, so a hook has to work in both situations. A hook that throws keeps the later ones from
  // running.
  for (DestroyPipelineHook hook : payload.on_destroy_pipeline)
    if (hook != nullptr) hook(record);
}

void RunChangedHooks(PipelineStorePayload& payload) {
  for (PipelinesChangedHook hook : payload.on_pipelines_changed)
    if (hook != nullptr) hook();
}

void ClearStageIndex(PipelineData& record) {
  for (StageIndexEntry& e : record.stage_index) e = {};
}

// The init hooks, then the stage index: a later shader of a stage replaces an earlier one.
void Finish(PipelineStorePayload& payload, PipelineData& record, std::uint32_t count,
            const pipeline_subobject* subobjects) {
  // The hooks come first because they may change the record's shader list; the index is then built
  // from what they left. With shaders of one stage at positions 0 and 2, that stage's entry ends
  // up holding 2.
  for (InitPipelineHook hook : payload.on_init_pipeline)
    if (hook != nullptr) hook(&record, count, subobjects);
  ClearStageIndex(record);
  for (std::size_t j = 0; j < record.shaders.size(); ++j) {
    const int slot = SlotOfStage(record.shaders[j].stage);
    // The entry stores a position in record.shaders, not a subobject index. Code that empties or
    // gives away that list must clear the index with it.
    if (slot >= 0) record.stage_index[slot] = {j, 1, {}};
  }
  record.initialized = 1;
}

// Puts a built record in the table, or its content into the handle's record. The node is
// made before the lock is taken, so that a failed allocation leaves the table as it was.
void Store(PipelineStorePayload& payload, PipelineData&& built, std::uint32_t count,
           const pipeline_subobject* subobjects) {
  using Table = PipelineTable::Table;
  // The key is read before built is moved into the node.
  const std::uint64_t key = built.pipeline.handle;
  const std::uint64_t h = PipelineTable::HashOf(key);
  Table::node_type* node = Table::MakeNode(key, std::move(built));
  PipelineTable::Shard& shard = payload.pipelines.shard(base::ShardIndex(h));
  bool changed = false;
  // Tells who owns the node: the table while true, this function while false. Each way out
  // destroys the node only in the second case, and after the lock has been released.
  bool linked = false;
  try {
    base::ExclusiveLock lock(shard.lock);
    auto [record, inserted] = shard.table.LinkHashed(node, h);
    linked = inserted;
    if (!inserted) {
      // The handle is in use again although its record was never retired, so the destroy hooks run
      // now for the old content. A record kept after its destroy has had them already and is
      // overwritten without a second call.
      if (record->details.destroyed == 0) {
        RunDestroyHooks(payload, record);
        changed = true;
      }
      // The old subobjects are freed by hand before the assignment overwrites the details that
      // refer to them.
      DestroySubobjects(record->details.subobjects.data(), record->details.subobjects.size());
      *record = std::move(node->value);
    }
    try {
      Finish(payload, *record, count, subobjects);
    } catch (...) {
      // A hook failed: no record that its hooks did not finish stays behind.
      if (inserted) {
        // Taking the node out of the table returns it to this function, and the outer handler then
        // frees it.
        shard.table.ExtractHashed(key, h);
        linked = false;
      }
      throw;
    }
  } catch (...) {
    if (!linked) Table::DestroyNode(node);
    throw;
  }
  if (!linked) Table::DestroyNode(node);
  // Runs after the lock is released, and only when a live record was replaced; a first insertion
  // is not reported as a change.
  if (changed) RunChangedHooks(payload);
}

template <class Fn>
void AddOnce(base::Vector<Fn>& list, Fn fn) {
  // A function listed twice would run twice per event, so a repeated add does nothing and one
  // removal is enough.
  if (std::find(list.begin(), list.end(), fn) == list.end()) list.push_back(fn);
}
template <class Fn>
void AddOnce(std::vector<Fn>& list, Fn fn) {
  if (std::find(list.begin(), list.end(), fn) == list.end()) list.push_back(fn);
}
template <class Fn>
void RemoveAll(std::vector<Fn>& list, Fn fn) {
  list.erase(std::remove(list.begin(), list.end(), fn), list.end());
}

// Edits a shared list and, when given, this module's own list.
template <class Fn>
void EditLists(base::Vector<Fn> PipelineStorePayload::*shared, std::vector<Fn>* own, Fn fn, bool add) {
  // A null function is ignored. With no payload yet, an own list still takes the change, and
  // Attach copies it into the shared list later.
  if (fn == nullptr) return;
  PipelineStorePayload* payload = store.payload();
  if (add) {
    if (payload != nullptr) AddOnce(payload->*shared, fn);
    if (own != nullptr) AddOnce(*own, fn);
  } else {
    if (payload != nullptr) base::EraseValue(payload->*shared, fn);
    if (own != nullptr) RemoveAll(*own, fn);
  }
}

bool WantCreate() { return !own_create_hooks.empty(); }
// Observers and providers share one handler, so the bind event stays wanted until both of this
// module's lists are empty.
bool WantBind() { return !own_observers.empty() || !own_providers.empty(); }

}  // namespace

// Each type number is sorted into a range, and types outside them, such as 0, 18 or 30, have no
// say. Types 1, 7 and 12 together give graphics; 1 followed by 6 disagree and give unknown at
// once. A null array or one with no deciding type also gives unknown.
PipelineKind KindOf(std::uint32_t count, const pipeline_subobject* subobjects) {
  PipelineKind kind = PipelineKind::unknown;
  bool counted = false;
  for (std::uint32_t i = 0; subobjects != nullptr && i < count; ++i) {
    const auto t = static_cast<std::uint32_t>(subobjects[i].type);
    PipelineKind k;
    if ((t >= 1 && t <= 5) || (t >= 7 && t <= 17) || (t >= 19 && t <= 21))
      k = PipelineKind::graphics;
    else if (t == 6)
      k = PipelineKind::compute;
    else if (t >= 22 && t <= 29)
      k = PipelineKind::ray_tracing;
    else
      continue;
    if (!counted) {
      kind = k;
      counted = true;
    } else if (k != kind) {
      return PipelineKind::unknown;
    }
  }
  return kind;
}

PipelineStorePayload* Payload() { return store.payload(); }

bool IsAttached() { return attached; }

// Applies to pipelines created from now on: records made earlier are not hashed afterwards.
void EnableHashShaders() {
  option_hash_shaders = true;
  ApplyOptions(store.payload());
}
void EnableCloneSubobjects() {
  option_clone_subobjects = true;
  ApplyOptions(store.payload());
}
void EnableRetainDestroyed() {
  option_retain_destroyed = true;
  ApplyOptions(store.payload());
}

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    // A repeated attach only applies the options again; subscriptions and lists are left as they
    // are.
    if (attached) {
      ApplyOptions(store.payload());
      return;
    }
    attached = true;
    const bool joined = store.Join();
    PipelineStorePayload* payload = store.payload();
    ApplyOptions(payload);
    if (joined) Log(LogLevel::info) << "PipelineUtil attached.";
    // Functions listed before the store was reached go into the shared lists now.
    if (payload != nullptr) {
      // Some of these may be in the shared list already, which AddOnce tolerates. The lists are
      // filled before the subscriptions below, so that the first event delivered through them
      // finds this module's functions.
      for (CreatePipelineHook hook : own_create_hooks) AddOnce(payload->on_create_pipeline, hook);
      for (BindPipelineObserver observer : own_observers) AddOnce(payload->on_bind_pipeline, observer);
      for (BindPipelineProvider provider : own_providers) AddOnce(payload->bind_providers, provider);
    }
    // Init, destroy and device destruction are always wanted because they keep the table true;
    // create and bind only matter to a module with functions of its own for them.
    store.Subscribe<addon_event::init_pipeline>(&OnInitPipeline, true);
    store.Subscribe<addon_event::create_pipeline>(&OnCreatePipeline, WantCreate());
    store.Subscribe<addon_event::bind_pipeline>(&OnBindPipeline, WantBind());
    store.Subscribe<addon_event::destroy_pipeline>(&OnDestroyPipeline, true);
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, true);
  } else if (reason == DLL_PROCESS_DETACH && attached) {
    attached = false;
    // All five handlers are named, whether or not create and bind were wanted. The option flags
    // are not reset, so a later attach would ask for the same options again.
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_pipeline>(&OnInitPipeline),
        cross_addon::HandlerOf<addon_event::create_pipeline>(&OnCreatePipeline),
        cross_addon::HandlerOf<addon_event::bind_pipeline>(&OnBindPipeline),
        cross_addon::HandlerOf<addon_event::destroy_pipeline>(&OnDestroyPipeline),
        cross_addon::HandlerOf<addon_event::destroy_device>(&OnDestroyDevice),
    });
    own_create_hooks.clear();
    own_observers.clear();
    own_providers.clear();
  }
}

// A subscription after the detach would join the store again, for a module that is
// about to unload: only the lists change then.
void SubscribeCreatePipeline(CreatePipelineHook hook, bool add) {
  // The list is edited first because WantCreate reads it: adding the first hook asks for the
  // event, and removing the last one gives it up.
  EditLists(&PipelineStorePayload::on_create_pipeline, &own_create_hooks, hook, add);
  if (attached) store.Subscribe<addon_event::create_pipeline>(&OnCreatePipeline, WantCreate());
}

void SubscribeBindPipeline(BindPipelineObserver observer, bool add) {
  EditLists(&PipelineStorePayload::on_bind_pipeline, &own_observers, observer, add);
  if (attached) store.Subscribe<addon_event::bind_pipeline>(&OnBindPipeline, WantBind());
}

void SubscribeBindProvider(BindPipelineProvider provider, bool add) {
  EditLists(&PipelineStorePayload::bind_providers, &own_providers, provider, add);
  if (attached) store.Subscribe<addon_event::bind_pipeline>(&OnBindPipeline, WantBind());
}

// This kind and the two below have no list in this module for Attach to copy from, so a call made
// while there is no payload leaves no trace. Subscribe after the store has been reached.
void SubscribeInitPipeline(InitPipelineHook hook, bool add) {
  EditLists<InitPipelineHook>(&PipelineStorePayload::on_init_pipeline, nullptr, hook, add);
}

void SubscribeDestroyPipeline(DestroyPipelineHook hook, bool add) {
  EditLists<DestroyPipelineHook>(&PipelineStorePayload::on_destroy_pipeline, nullptr, hook, add);
}

void SubscribePipelinesChanged(PipelinesChangedHook hook, bool add) {
  EditLists<PipelinesChangedHook>(&PipelineStorePayload::on_pipelines_changed, nullptr, hook, add);
}

bool OnCreatePipeline(reshade::api::device* device, reshade::api::pipeline_layout layout, std::uint32_t count,
                      pipeline_subobject* subobjects) {
  PipelineStorePayload* payload = store.payload();
  if (payload == nullptr) return false;
  HandOff* handoff = nullptr;
  try {
    handoff = ThreadHandOff(false);
    // A creation that failed never gets its init event, so whatever it left behind is dropped here
    // before a new one begins.
    if (handoff != nullptr) {
      handoff->present = false;
      handoff->size = 0;
    }
    // The hashes of the code as the application gave it; room for the hand-off is made
    // now, so that nothing can fail once the hooks have changed the description.
    const bool hash = OptionSet(payload->hash_shaders);
    if (hash && subobjects != nullptr) {
      std::uint32_t hashed = 0;
      // Counting first lets Reserve make room for exactly the entries that the next loop writes.
      for (std::uint32_t i = 0; i < count; ++i) hashed += HashedShader(subobjects[i]) != nullptr;
      if (hashed != 0) {
        handoff = ThreadHandOff(true);
        Reserve(*handoff, hashed);
        for (std::uint32_t i = 0; i < count; ++i)
          if (const shader_desc* desc = HashedShader(subobjects[i]))
            handoff->entries[handoff->size++] = {i, HashOf(*desc), nullptr, 0};
      }
    }

    bool changed = false;
    // The hook is called before `|| changed` is evaluated, so a change by one hook does not skip
    // the rest, and each sees what the earlier ones did to the subobjects.
    for (CreatePipelineHook hook : payload->on_create_pipeline)
      if (hook != nullptr) changed = hook(device, layout, count, subobjects) || changed;

    // Without a change, the init event can hash the code it receives and get the same result, so
    // nothing is handed over.
    if (changed && hash && handoff != nullptr && handoff->size != 0) {
      std::uint32_t kept = 0;
      // Entries are compacted in place: kept never passes e, so no unread entry is overwritten. If
      // the hooks removed the code of the second of three, the first and third remain and size
      // becomes 2. The hash stays the application's, while code and size are read again after the
      // hooks.
      for (std::uint32_t e = 0; e < handoff->size; ++e) {
        HandOffEntry entry = handoff->entries[e];
        const shader_desc* desc = HashedShader(subobjects[entry.index]);
        if (desc == nullptr) continue;
        entry.code = desc->code;
        entry.code_size = desc->code_size;
        handoff->entries[kept++] = entry;
      }
      handoff->size = kept;
      handoff->device = device;
      handoff->subobjects = subobjects;
      handoff->count = count;
      handoff->present = true;
    } else if (handoff != nullptr) {
      handoff->size = 0;
    }
    return changed;
  } catch (const std::exception& e) {
    // Without a hand-off, the init event falls back to hashing the code it is given.
    if (handoff != nullptr) handoff->present = false;
    LogFailure("OnCreatePipeline", e.what());
  } catch (...) {
    if (handoff != nullptr) handoff->present = false;
    LogFailure("OnCreatePipeline", "unknown exception");
  }
  return false;
}

void OnInitPipeline(reshade::api::device* device, reshade::api::pipeline_layout layout, std::uint32_t count,
                    const pipeline_subobject* subobjects, reshade::api::pipeline pipeline) {
  PipelineStorePayload* payload = store.payload();
  if (payload == nullptr) return;
  try {
    HandOff* handoff = ThreadHandOff(false);
    const bool taken = handoff != nullptr && handoff->present;
    // Cleared before anything can fail, so a hand-off serves one init event at most.
    if (handoff != nullptr) handoff->present = false;
    const bool same_creation =
        taken && handoff->device == device && handoff->subobjects == subobjects && handoff->count == count;

    PipelineData record;
    record.pipeline = pipeline;
    record.device = device;
    record.layout = layout;
    record.kind = KindOf(count, subobjects);
    // fetch_add returns the value before the addition, so a counter at 0 gives this record 1.
    // Handles can come back for a new pipeline; the generation tells the two apart.
    record.generation =
        std::atomic_ref<std::uint64_t>(payload->generation_counter).fetch_add(1, std::memory_order_relaxed) + 1;

    if (OptionSet(payload->hash_shaders) && subobjects != nullptr) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const shader_desc* desc = HashedShader(subobjects[i]);
        if (desc == nullptr) continue;
        std::uint32_t h = HashOf(*desc);
        if (same_creation) {
          for (std::uint32_t e = 0; e < handoff->size; ++e) {
            const HandOffEntry& entry = handoff->entries[e];
            // The entry counts only if the code is the very block the hooks left, by index,
            // address and size; otherwise the hash just computed stands.
            if (entry.index != i || entry.code != desc->code || entry.code_size != desc->code_size) continue;
            // If the application's code hashed to 0xA1 and a hook put in code that hashes to 0xB2,
            // h is 0xB2 and the entry holds 0xA1. The index is noted as replaced and the record
            // keeps 0xA1, so that the shader is still known by the application's hash.
            if (entry.hash != h) record.replaced_at_create.push_back(i);
            h = entry.hash;
            break;
          }
        }
        record.shaders.push_back({i, h, kShaderStages[SlotOfType(subobjects[i].type)].stage});
      }
    }
    if (handoff != nullptr) handoff->size = 0;
    Store(*payload, std::move(record), count, subobjects);
  } catch (const std::exception& e) {
    LogFailure("OnInitPipeline", e.what());
  } catch (...) {
    LogFailure("OnInitPipeline", "unknown exception");
  }
}

void OnBindPipeline(reshade::api::command_list* cmd_list, pipeline_stage stages, reshade::api::pipeline pipeline) {
  PipelineStorePayload* payload = store.payload();
  if (payload == nullptr) return;
  try {
    const auto bits = static_cast<std::uint32_t>(stages);
    const bool all = bits == kAllStages;
    PipelineKind kind = PipelineKind::unknown;
    // The tests run in order and the first hit decides: 0x200800 contains both the ray tracing and
    // the compute bit and counts as ray tracing. A mask that hits none stays unknown.
    if (all)
      kind = PipelineKind::unknown;  // the record's, below
    else if ((bits & 0x200000) != 0)
      kind = PipelineKind::ray_tracing;
    else if ((bits & 0x800) != 0)
      kind = PipelineKind::compute;
    else if ((bits & 0x1807FE) != 0)
      kind = PipelineKind::graphics;

    reshade::api::pipeline result{0};
    bool found = false;
    bool second_pass = false;
    // The lookup, and with it the lock, is skipped when there are no providers and the kind can be
    // told from the bits.
    if ((all || !payload->bind_providers.empty()) && pipeline.handle != 0) {
      const std::uint64_t h = PipelineTable::HashOf(pipeline.handle);
      PipelineTable::Shard& shard = payload->pipelines.shard(base::ShardIndex(h));
      // A shared lock lets binds on several threads read the shard together. The record pointer
      // handed to providers is valid only inside this scope.
      base::SharedLock lock(shard.lock);
      PipelineData* record = shard.table.FindHashed(pipeline.handle, h);
      if (record != nullptr && record->details.destroyed == 0) {
        if (all) kind = record->kind;
        for (BindPipelineProvider provider : payload->bind_providers) {
          if (provider == nullptr) continue;
          const OptionalPipeline answer = provider(cmd_list, stages, pipeline, kind, record);
          // An absent answer asks for another call after the lock is gone, for work that cannot be
          // done while it is held. A present answer with handle 0 means no replacement and leaves
          // an earlier provider's choice standing; otherwise the last provider wins.
          if (answer.present == 0)
            second_pass = true;
          else if (answer.pipeline.handle != 0)
            result = answer.pipeline;
        }
        found = true;
      }
    }

    // Observers run without the lock and see the pipeline the application bound, not the
    // replacement, with the kind already taken from the record where the bits did not tell it.
    for (BindPipelineObserver observer : payload->on_bind_pipeline)
      if (observer != nullptr) observer(cmd_list, stages, pipeline, kind);

    if (found && second_pass) {
      // All providers are asked again, including those that answered before, now with a null
      // record. A pipeline given here overrides one from the first round.
      for (BindPipelineProvider provider : payload->bind_providers) {
        if (provider == nullptr) continue;
        const OptionalPipeline answer = provider(cmd_list, stages, pipeline, kind, nullptr);
        if (answer.present != 0 && answer.pipeline.handle != 0) result = answer.pipeline;
      }
    }

    // With no replacement, nothing is bound here and the application's own bind stands.
    if (result.handle != 0 && cmd_list != nullptr) cmd_list->bind_pipeline(stages, result);
  } catch (const std::exception& e) {
    LogFailure("OnBindPipeline", e.what());
  } catch (...) {
    LogFailure("OnBindPipeline", "unknown exception");
  }
}

void OnDestroyPipeline(reshade::api::device* device, reshade::api::pipeline pipeline) {
  (void)device;
  PipelineStorePayload* payload = store.payload();
  if (payload == nullptr || pipeline.handle == 0) return;
  const std::uint64_t key = pipeline.handle;
  const std::uint64_t h = PipelineTable::HashOf(key);
  PipelineTable::Shard& shard = payload->pipelines.shard(base::ShardIndex(h));

  // The hooks' copy takes the shader lists over rather than copying them, so that a
  // destroy cannot fail for want of memory; the record is destroyed from here on, with no
  // stage index pointing into the lists it gave away.
  PipelineData copy;
  {
    base::ExclusiveLock lock(shard.lock);
    PipelineData* record = shard.table.FindHashed(key, h);
    // An unknown handle or a second destroy of a retained record ends here, so neither kind of
    // hook runs for it.
    if (record == nullptr || record->details.destroyed != 0) return;
    copy.pipeline = record->pipeline;
    copy.device = record->device;
    copy.layout = record->layout;
    copy.kind = record->kind;
    copy.shaders = std::move(record->shaders);
    copy.replaced_at_create = std::move(record->replaced_at_create);
    copy.generation = record->generation;
    // The positions remain right in the copy because moving the shader list keeps its order.
    std::copy(std::begin(record->stage_index), std::end(record->stage_index), std::begin(copy.stage_index));
    copy.initialized = record->initialized;
    copy.details.replacement = record->details.replacement;
    // The replacement now belongs to the copy the hooks receive; zeroing it here keeps the record
    // from handing out the same handle again. Cloned subobjects are not passed on and stay with
    // the record.
    record->details.replacement = {0};
    record->details.destroyed = 1;
    ++record->details.destroy_count;
    ClearStageIndex(*record);
    record->initialized = 0;
  }

  // A failing hook is logged and goes no further, so the record is still removed below.
  try {
    RunDestroyHooks(*payload, &copy);
  } catch (const std::exception& e) {
    LogFailure("OnDestroyPipeline", e.what());
  } catch (...) {
    LogFailure("OnDestroyPipeline", "unknown exception");
  }

  PipelineTable::Table::node_type* node = nullptr;
  {
    base::ExclusiveLock lock(shard.lock);
    // The lock was released while the hooks ran, so the earlier pointer may be stale and the
    // handle is looked up again.
    PipelineData* record = shard.table.FindHashed(key, h);
    // Only the record destroyed above: one initialised again meanwhile stays.
    if (record != nullptr && record->details.destroyed != 0) {
      record->shaders.clear();
      record->replaced_at_create.clear();
      ClearStageIndex(*record);
      record->initialized = 0;
      // Retaining is worthwhile only for a record with cloned subobjects: with the option set but
      // none cloned, the record is erased all the same.
      const bool retain = OptionSet(payload->retain_destroyed) && !record->details.subobjects.empty();
      if (!retain) {
        DestroySubobjects(record->details.subobjects.data(), record->details.subobjects.size());
        node = shard.table.ExtractHashed(key, h);
      }
    }
  }
  // Freed after the lock, so that readers of the shard do not wait for the heap.
  PipelineTable::Table::DestroyNode(node);

  // Has its own try block, so that these hooks run even after a destroy hook has failed. They are
  // told about a retained record as well as an erased one.
  try {
    RunChangedHooks(*payload);
  } catch (const std::exception& e) {
    LogFailure("OnDestroyPipeline", e.what());
  } catch (...) {
    LogFailure("OnDestroyPipeline", "unknown exception");
  }
}

// Records kept after their pipeline's destroy are removed here too, together with their cloned
// subobjects. Neither the destroy hooks nor the changed hooks run for the records erased this way.
void OnDestroyDevice(reshade::api::device* device) {
  PipelineStorePayload* payload = store.payload();
  if (payload == nullptr) return;
  // Freed and erased in one pass under each shard's exclusive lock: a record looked at
  // once is gone before any other thread can see it again.
  payload->pipelines.erase_if([device](const std::uint64_t&, PipelineData& record) {
    if (record.device != device) return false;
    DestroySubobjects(record.details.subobjects.data(), record.details.subobjects.size());
    return true;
  });
}

}  // namespace talvex::utils::pipeline
