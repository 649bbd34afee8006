/*
 * Lets the modules of one process share one payload and have one of them, the leader, handle
 * events for all. AcquireStore finds or creates the control block through a named mapping that
 * holds a pointer to it. Join then enters the module in the participant list and elects a leader,
 * and Subscribe records handlers. ReconcileRegistrations keeps the leader's registered handlers in
 * step with what the active participants want, and Leave withdraws the module and hands leadership
 * on. The leader, payload and active fields are accessed atomically, while the lists and counters
 * are plain, so calls that change them must not overlap.
 */
#include "frame/cross_addon.h"

#include <cwchar>

#include "base/heap.h"

namespace talvex::utils::cross_addon {

namespace {

// Must stay a power of two, because MakePayload rounds with it as a bit mask.
constexpr std::uintptr_t kPayloadAlignment = 64;

// Another module's handler thread may read these while this module's attach chain writes
// them; the records keep their plain layout.
template <class T>
std::atomic_ref<T> Shared(const T& field) {
  // The cast lets the loads below take const records; the records themselves must not be const
  // objects.
  return std::atomic_ref<T>(const_cast<T&>(field));
}

void StoreLeader(SharedStoreControl& control, SharedParticipant* leader) {
  // Release pairs with the acquire in LoadLeader: a thread that sees the new leader also sees what
  // was written before it.
  Shared(control.leader).store(leader, std::memory_order_release);
}
void StorePayload(SharedStoreControl& control, void* payload) {
  Shared(control.payload).store(payload, std::memory_order_release);
}
void SetActive(SharedParticipant& participant, bool active) {
  Shared(participant.active).store(active ? 1 : 0, std::memory_order_release);
}

// Holds a named mutex from a successful wait until it goes out of scope.
class HeldMutex {
 public:
  explicit HeldMutex(HANDLE mutex) : mutex_(mutex) {}
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  ~HeldMutex() {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }

 private:
  HANDLE mutex_;
};

// Any active participant wants the event.
bool EventWanted(const SharedStoreControl& control, std::uint32_t event) {
  // Records of participants that left stay in the list, so inactive ones are passed over here.
  for (const SharedParticipant* p = control.participants; p != nullptr; p = p->next) {
    if (!IsActive(*p)) continue;
    for (const SharedSubscription* s = p->subscriptions; s != nullptr; s = s->next)
      if (s->event == event && s->wanted != 0) return true;
  }
  return false;
}

// The payload on a 64-byte boundary, so that each 64-byte shard of its sharded maps is one
// cache line of its own. Payloads are never freed, so the block's start need not be kept.
void* MakePayload(const PayloadType& payload) {
  // The 63 extra bytes leave room to round up: a block at 0x1010 gives 0x104F, masked to 0x1040,
  // and `size` bytes still fit behind it.
  void* block = base::TryHeapAllocate(payload.size + kPayloadAlignment - 1);
  if (block == nullptr) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  void* memory = reinterpret_cast<void*>((address + kPayloadAlignment - 1) & ~(kPayloadAlignment - 1));
  if (payload.construct(memory)) return memory;
  // The heap gets back the block's own start, not the rounded address.
  base::HeapRelease(block);
  return nullptr;
}

}  // namespace

SharedParticipant* LoadLeader(const SharedStoreControl& control) {
  return Shared(control.leader).load(std::memory_order_acquire);
}
void* LoadPayload(const SharedStoreControl& control) {
  return Shared(control.payload).load(std::memory_order_acquire);
}
bool IsActive(const SharedParticipant& participant) {
  return Shared(participant.active).load(std::memory_order_acquire) != 0;
}

void BuildObjectName(wchar_t (&buffer)[kObjectNameLength], const wchar_t* kind, const GUID& guid) {
  // The process id gives each process its own store, which the raw pointer in the mapping relies
  // on. `kind` keeps the two names apart, since mutexes and mappings share one namespace.
  std::swprintf(buffer, kObjectNameLength,
                L"Local\\Talvex.CrossAddon.%lu.%ls.%08lX%04hX%04hX%02X%02X%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(GetCurrentProcessId()), kind,
                static_cast<unsigned long>(guid.Data1), static_cast<unsigned short>(guid.Data2),
                static_cast<unsigned short>(guid.Data3), static_cast<unsigned>(guid.Data4[0]),
                static_cast<unsigned>(guid.Data4[1]), static_cast<unsigned>(guid.Data4[2]),
                static_cast<unsigned>(guid.Data4[3]), static_cast<unsigned>(guid.Data4[4]),
                static_cast<unsigned>(guid.Data4[5]), static_cast<unsigned>(guid.Data4[6]),
                static_cast<unsigned>(guid.Data4[7]));
}

// The mutex is held from the wait to the return, so two modules cannot both find the slot empty
// and each create a store. A null slot in the result means failure; a valid slot may still hold
// null.
AcquiredStore AcquireStore(const GUID& guid, const PayloadType& payload) {
  wchar_t mapping_name[kObjectNameLength];
  wchar_t mutex_name[kObjectNameLength];
  BuildObjectName(mapping_name, L"Mapping", guid);
  BuildObjectName(mutex_name, L"Mutex", guid);

  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name);
  if (mutex == nullptr) return {};
  // A mutex abandoned by a thread that ended holding it is ours all the same.
  const DWORD wait = WaitForSingleObject(mutex, INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return {};
  }
  HeldMutex held(mutex);

  // Backed by the paging file, so a new mapping reads as zero and its first user finds a null
  // pointer. The view and handle are handed to the caller, because the name and its contents last
  // only while something keeps the mapping open.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, mapping_name);
  if (mapping == nullptr) return {};
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 8);
  if (view == nullptr) {
    CloseHandle(mapping);
    return {};
  }

  auto** slot = static_cast<SharedStoreControl**>(view);
  if (*slot == nullptr) {
    // The first module here creates the store. A failed control block leaves the slot
    // empty for the next try; a failed payload leaves a store that nobody can join.
    auto* control = base::TryHeapNew<SharedStoreControl>();
    if (control != nullptr) {
      control->next_id = 1;
      *slot = control;
      StorePayload(*control, MakePayload(payload));
    }
  }
  return {slot, view, mapping};
}

SharedParticipant* AddParticipant(SharedStoreControl* control, const void* module_key) {
  if (control == nullptr) return nullptr;
  auto* p = base::TryHeapNew<SharedParticipant>();
  if (p == nullptr) return nullptr;
  p->module_key = module_key;
  // Ids rise in the order of joining and are not reused, which is what ElectLeader goes by.
  p->id = control->next_id++;
  p->next = control->participants;
  control->participants = p;
  return p;
}

SharedSubscription* AddSubscription(SharedParticipant* participant, std::uint32_t event, void* handler) {
  if (participant == nullptr) return nullptr;
  auto* s = base::TryHeapNew<SharedSubscription>();
  if (s == nullptr) return nullptr;
  s->event = event;
  s->handler = handler;
  s->next = participant->subscriptions;
  participant->subscriptions = s;
  return s;
}

// The active participant with the lowest id leads: of ids 1, 2 and 3 with 1 inactive, 2 is chosen.
// With none active the leader becomes null. The old leader's handlers are unregistered before the
// new one's are registered, so an event is not handled by both.
SharedParticipant* ElectLeader(SharedStoreControl* control) {
  if (control == nullptr) return nullptr;
  SharedParticipant* candidate = nullptr;
  for (SharedParticipant* p = control->participants; p != nullptr; p = p->next)
    if (IsActive(*p) && (candidate == nullptr || p->id < candidate->id)) candidate = p;

  SharedParticipant* old = LoadLeader(*control);
  if (candidate == old) return old;
  if (old != nullptr) {
    for (SharedSubscription* s = old->subscriptions; s != nullptr; s = s->next) {
      if (s->registered != 0 && s->unregister_fn != nullptr) {
        s->unregister_fn(s->handler);
        s->registered = 0;
      }
    }
  }
  StoreLeader(*control, candidate);
  ReconcileRegistrations(control);
  return candidate;
}

// Safe to repeat, as `registered` remembers what has been done. Only the leader's own
// subscriptions are touched, but the wish may come from anyone: if the leader holds event 5
// unwanted and another active participant wants it, the leader's handler is registered.
void ReconcileRegistrations(SharedStoreControl* control) {
  if (control == nullptr) return;
  SharedParticipant* leader = LoadLeader(*control);
  if (leader == nullptr || !IsActive(*leader)) return;
  for (SharedSubscription* s = leader->subscriptions; s != nullptr; s = s->next) {
    const bool wanted = EventWanted(*control, s->event);
    if (wanted && s->registered == 0) {
      if (s->register_fn != nullptr) {
        s->register_fn(s->handler);
        s->registered = 1;
      }
    } else if (!wanted && s->registered != 0) {
      if (s->unregister_fn != nullptr) {
        s->unregister_fn(s->handler);
        s->registered = 0;
      }
    }
  }
}

// Returns true only when this call made the participant active; false covers both failure and a
// module that had already joined.
bool SharedStoreBase::Join() {
  if (control() == nullptr) {
    AcquiredStore acquired = AcquireStore(guid_, payload_type_);
    if (acquired.slot != nullptr) {
      SharedStoreControl* control = *acquired.slot;
      if (view_ == nullptr) {
        view_ = acquired.view;
        mapping_ = acquired.mapping;
      } else {
        // Retrying after a failed control block: the first view and handle serve for good.
        UnmapViewOfFile(acquired.view);
        CloseHandle(acquired.mapping);
      }
      // Stored before control_, so a thread that acquires the control pointer finds payload_
      // already set.
      payload_.store(control == nullptr ? nullptr : LoadPayload(*control), std::memory_order_release);
      control_.store(control, std::memory_order_release);
    }
  }
  SharedStoreControl* control = this->control();
  if (control == nullptr || LoadPayload(*control) == nullptr) return false;

  SharedParticipant* own = participant();
  const void* key = frame::ModuleKey();
  // A record with this module's key is taken up again with its old id; a new one is added only
  // when the search finds none.
  if (own == nullptr || own->module_key != key) {
    own = nullptr;
    for (SharedParticipant* p = control->participants; p != nullptr && own == nullptr; p = p->next)
      if (p->module_key == key) own = p;
    if (own == nullptr) own = AddParticipant(control, key);
    if (own == nullptr) return false;
    participant_.store(own, std::memory_order_release);
  }

  bool joined = false;
  // Counted only on the change from inactive to active, so repeated joins add nothing. The flag
  // must be set before the election, which skips inactive participants.
  if (!IsActive(*own)) {
    ++own->attach_count;
    SetActive(*own, true);
    ElectLeader(control);
    joined = true;
  }
  ReconcileRegistrations(control);
  return joined;
}

// The caller makes sure that participant() is not null.
SharedSubscription* SharedStoreBase::FindSubscription(std::uint32_t event, void* handler) const {
  for (SharedSubscription* s = participant()->subscriptions; s != nullptr; s = s->next)
    if (s->event == event && s->handler == handler) return s;
  return nullptr;
}

// Joins first, so no earlier Join is needed. A repeated event and handler pair updates its record
// instead of adding another. An unwanted subscription is still recorded, since as leader this
// module may have to serve it for others.
void SharedStoreBase::Subscribe(reshade::addon_event ev, void* handler, bool wanted,
                                EventFunction register_fn, EventFunction unregister_fn) {
  Join();
  SharedStoreControl* control = this->control();
  SharedParticipant* own = participant();
  if (control == nullptr || own == nullptr || !IsActive(*own)) return;
  const auto event = static_cast<std::uint32_t>(ev);
  SharedSubscription* s = FindSubscription(event, handler);
  if (s == nullptr) s = AddSubscription(own, event, handler);
  if (s == nullptr) return;
  s->wanted = wanted ? 1 : 0;
  s->register_fn = register_fn;
  s->unregister_fn = unregister_fn;
  ReconcileRegistrations(control);
}

void SharedStoreBase::Leave(std::span<const EventHandler> subscriptions) {
  SharedStoreControl* control = this->control();
  SharedParticipant* own = participant();
  if (control == nullptr || own == nullptr) return;
  for (const EventHandler& e : subscriptions) {
    if (SharedSubscription* s = FindSubscription(static_cast<std::uint32_t>(e.event), e.handler))
      s->wanted = 0;
    ReconcileRegistrations(control);
  }
  if (LoadPayload(*control) == nullptr) return;
  // A count of 2 drops to 1 and stops here; 1 drops to 0 and goes on. A count already at 0 is not
  // decremented, so it cannot wrap.
  if (own->attach_count != 0 && --own->attach_count != 0) return;
  // Handlers may still be registered because other participants want their events. They must go
  // before the next loop clears the functions, as ElectLeader could no longer unregister them.
  for (SharedSubscription* s = own->subscriptions; s != nullptr; s = s->next) {
    if (s->registered != 0 && s->unregister_fn != nullptr) {
      s->unregister_fn(s->handler);
      s->registered = 0;
    }
  }
  // The functions point into this module, which may be unloaded next. Another build loaded
  // at its address has its key and joins this record again: only that build's Subscribe
  // may give the record functions to call.
  for (SharedSubscription* s = own->subscriptions; s != nullptr; s = s->next) {
    s->wanted = 0;
    s->register_fn = nullptr;
    s->unregister_fn = nullptr;
  }
  // Inactive first, so that the election passes this module over and picks another leader or none.
  SetActive(*own, false);
  ElectLeader(control);
  ReconcileRegistrations(control);
  // Only the cached pointer is dropped; the record stays listed for a later Join to find.
  participant_.store(nullptr, std::memory_order_release);
}

bool SharedStoreBase::IsLeader() const {
  SharedStoreControl* control = this->control();
  SharedParticipant* own = participant();
  return control != nullptr && own != nullptr && IsActive(*own) && LoadLeader(*control) == own;
}

}  // namespace talvex::utils::cross_addon
