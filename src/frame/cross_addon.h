// Stores that the add-on modules of the framework in one process share: one per utility,
// found through two named kernel objects, with a payload, a list of participating modules
// and each module's event subscriptions. Only the leader's handlers are registered with the
// host, for every event that any active participant wants.
//
// The records live on the process heap, are never freed, and are read and written by every
// module of the framework in the process: their layout is fixed to the byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>

#include "frame/host.h"
#include "host/events.h"
#include "platform/windows.h"

namespace talvex::utils::cross_addon {

// Registers or unregisters the given handler with the host for one fixed event.
using EventFunction = void (*)(void* handler);

struct SharedSubscription {
  std::uint32_t event;
  std::uint32_t reserved0;
  void* handler;
  EventFunction register_fn;
  EventFunction unregister_fn;
  SharedSubscription* next;
  std::uint8_t wanted;
  std::uint8_t registered;
  std::uint8_t reserved1[6];
};
static_assert(sizeof(SharedSubscription) == 48);
static_assert(offsetof(SharedSubscription, event) == 0);
static_assert(offsetof(SharedSubscription, reserved0) == 4);
static_assert(offsetof(SharedSubscription, handler) == 8);
static_assert(offsetof(SharedSubscription, register_fn) == 16);
static_assert(offsetof(SharedSubscription, unregister_fn) == 24);
static_assert(offsetof(SharedSubscription, next) == 32);
static_assert(offsetof(SharedSubscription, wanted) == 40);
static_assert(offsetof(SharedSubscription, registered) == 41);
static_assert(offsetof(SharedSubscription, reserved1) == 42);

struct SharedParticipant {
  const void* module_key;  // compared, never dereferenced
  SharedSubscription* subscriptions;
  SharedParticipant* next;
  std::uint64_t id;
  std::uint32_t attach_count;
  std::uint8_t active;  // read by other modules' handler threads: through std::atomic_ref
  std::uint8_t reserved[3];
};
static_assert(sizeof(SharedParticipant) == 40);
static_assert(offsetof(SharedParticipant, module_key) == 0);
static_assert(offsetof(SharedParticipant, subscriptions) == 8);
static_assert(offsetof(SharedParticipant, next) == 16);
static_assert(offsetof(SharedParticipant, id) == 24);
static_assert(offsetof(SharedParticipant, attach_count) == 32);
static_assert(offsetof(SharedParticipant, active) == 36);
static_assert(offsetof(SharedParticipant, reserved) == 37);

struct SharedStoreControl {
  void* payload;  // through std::atomic_ref
  SharedParticipant* participants;
  SharedParticipant* leader;  // through std::atomic_ref
  std::uint64_t next_id;
};
static_assert(sizeof(SharedStoreControl) == 32);
static_assert(offsetof(SharedStoreControl, payload) == 0);
static_assert(offsetof(SharedStoreControl, participants) == 8);
static_assert(offsetof(SharedStoreControl, leader) == 16);
static_assert(offsetof(SharedStoreControl, next_id) == 24);

// The fields that handler threads read while an attach chain may write them.
SharedParticipant* LoadLeader(const SharedStoreControl& control);
void* LoadPayload(const SharedStoreControl& control);
bool IsActive(const SharedParticipant& participant);

// How a store's payload is made: its size, and its construction in place in zero-filled
// memory (false when the construction failed).
struct PayloadType {
  std::size_t size;
  bool (*construct)(void* memory) noexcept;
};

template <class Payload>
constexpr PayloadType PayloadTypeOf() {
  static_assert(alignof(Payload) <= 64, "payloads start on a 64-byte boundary");
  return {sizeof(Payload), [](void* memory) noexcept {
            try {
              ::new (memory) Payload();
              return true;
            } catch (...) {
              return false;
            }
          }};
}

// A store of the list below: its GUID and its payload's size.
struct StoreId {
  const char* utility;
  GUID guid;
  std::size_t payload_size;
};

inline constexpr StoreId kPipelineLayoutStore = {
    "PipelineLayoutUtil",
    {0x080A74F2, 0x9A2A, 0x4AF6, {0xBB, 0x2C, 0x8D, 0x08, 0x3E, 0x0A, 0x35, 0x4D}},
    1024};
inline constexpr StoreId kDescriptorTableStore = {
    "DescriptorTableUtil",
    {0x9C947E94, 0xC631, 0x4BAF, {0xB0, 0xE8, 0x04, 0x4D, 0x2C, 0xDF, 0x74, 0x26}},
    1088};
inline constexpr StoreId kDeviceProxyStore = {
    "utils::device_proxy",
    {0xC6AE1DA2, 0xA798, 0x4A94, {0x9E, 0xC9, 0x02, 0xD7, 0x28, 0xBA, 0x0A, 0xEF}},
    40};
inline constexpr StoreId kDeviceUpgradeStore = {
    "utils::device_upgrade",
    {0xB3F2A1C4, 0x9D7E, 0x4B58, {0xA3, 0x21, 0x0E, 0x5C, 0x8F, 0x6D, 0x2A, 0x94}},
    2};
inline constexpr StoreId kCommandActionStore = {
    "utils::command_action",
    {0xAFECB945, 0x902A, 0x40E7, {0xA3, 0x2D, 0x39, 0x9B, 0xEC, 0xD4, 0x62, 0x8B}},
    3136};
inline constexpr StoreId kPipelineStore = {
    "PipelineUtil", {0xA92DFF63, 0xBB92, 0x4543, {0x80, 0xAA, 0x39, 0x48, 0xB0, 0x89, 0xF9, 0x64}}, 1216};
inline constexpr StoreId kShaderStore = {
    "utils::shader", {0x5034968B, 0x31F6, 0x401D, {0xA4, 0x3B, 0x68, 0x84, 0x1A, 0xA5, 0x5D, 0xEC}}, 3136};
inline constexpr StoreId kSwapchainStore = {
    "utils::swapchain", {0x852928F5, 0x3C73, 0x4C9D, {0x9D, 0x1A, 0xF5, 0x72, 0xB3, 0x5F, 0xBF, 0x80}}, 1};
inline constexpr StoreId kResourceStore = {
    "ResourceUtil", {0xB5FDFD6A, 0xCB13, 0x4523, {0xA4, 0x99, 0xE3, 0xB5, 0xE4, 0x75, 0x96, 0x65}}, 2176};
inline constexpr StoreId kStateStore = {
    "State", {0xA23EF49C, 0x44E1, 0x4581, {0xBF, 0x5B, 0xBE, 0xC9, 0x64, 0x23, 0x7B, 0x80}}, 9};
inline constexpr StoreId kResourceUpgradeStore = {
    "utils::resource::upgrade",
    {0x1D1AD3FA, 0x98F4, 0x4496, {0x9A, 0x3D, 0x1D, 0xA0, 0x10, 0x4D, 0x62, 0xAB}},
    208};

inline constexpr const StoreId* kStores[] = {
    &kPipelineLayoutStore, &kDescriptorTableStore, &kDeviceProxyStore,     &kDeviceUpgradeStore,
    &kCommandActionStore,  &kPipelineStore,        &kShaderStore,          &kSwapchainStore,
    &kResourceStore,       &kStateStore,           &kResourceUpgradeStore,
};

// Names of a store's kernel objects hold at most this many wide characters, the terminator
// included.
inline constexpr std::size_t kObjectNameLength = 128;

// Local\Talvex.CrossAddon.<process id>.<kind>.<GUID as 32 upper-case hex digits>.
void BuildObjectName(wchar_t (&buffer)[kObjectNameLength], const wchar_t* kind, const GUID& guid);

// What AcquireStore hands back: all null when the store could not be reached.
struct AcquiredStore {
  SharedStoreControl** slot;  // the mapped 8 bytes: the control block's address, or null
  void* view;
  HANDLE mapping;
};

// Opens the store's slot, creating the control block and the payload when this module is
// the first. The mapping and view stay open for the life of the process.
AcquiredStore AcquireStore(const GUID& guid, const PayloadType& payload);
template <class Payload>
AcquiredStore AcquireStore(const GUID& guid) {
  return AcquireStore(guid, PayloadTypeOf<Payload>());
}

// The active participant with the smallest id becomes the leader; a change moves the host
// registrations from the old leader's handlers to the new one's.
SharedParticipant* ElectLeader(SharedStoreControl* control);
// Registers the leader's handler for every event that an active participant wants, and
// unregisters those that none wants.
void ReconcileRegistrations(SharedStoreControl* control);
// New records, linked at the head of their lists; null when the heap has no room.
SharedParticipant* AddParticipant(SharedStoreControl* control, const void* module_key);
SharedSubscription* AddSubscription(SharedParticipant* participant, std::uint32_t event, void* handler);

// The per-event functions of the subscription records.
template <reshade::addon_event ev>
void RegisterFor(void* handler) {
  frame::RegisterEvent(ev, handler);
}
template <reshade::addon_event ev>
void UnregisterFor(void* handler) {
  frame::UnregisterEvent(ev, handler);
}

// One of a utility's (event, handler) pairs.
struct EventHandler {
  reshade::addon_event event;
  void* handler;
};

template <reshade::addon_event ev>
EventHandler HandlerOf(reshade::addon_event_handler<ev> handler) {
  return {ev, reinterpret_cast<void*>(handler)};
}

// This module's handle on one store. Private to the module; all its changes run inside
// attach chains, under the loader lock. IsLeader and payload() may be called from any thread.
class SharedStoreBase {
 public:
  constexpr SharedStoreBase(const GUID& guid, PayloadType payload) : guid_(guid), payload_type_(payload) {}
  SharedStoreBase(const SharedStoreBase&) = delete;
  SharedStoreBase& operator=(const SharedStoreBase&) = delete;

  // True when this call made the module an active participant.
  bool Join();
  // Declares or updates this module's subscription to an event.
  void Subscribe(reshade::addon_event ev, void* handler, bool wanted, EventFunction register_fn,
                 EventFunction unregister_fn);
  template <reshade::addon_event ev>
  void Subscribe(reshade::addon_event_handler<ev> handler, bool wanted) {
    Subscribe(ev, reinterpret_cast<void*>(handler), wanted, &RegisterFor<ev>, &UnregisterFor<ev>);
  }
  // Ends this module's participation, withdrawing the given subscriptions in order first.
  void Leave(std::span<const EventHandler> subscriptions);
  void Leave(std::initializer_list<EventHandler> subscriptions) {
    Leave(std::span<const EventHandler>(subscriptions.begin(), subscriptions.size()));
  }
  // True while this module leads the store.
  bool IsLeader() const;

  SharedStoreControl* control() const { return control_.load(std::memory_order_acquire); }
  SharedParticipant* participant() const { return participant_.load(std::memory_order_acquire); }
  void* payload_address() const { return payload_.load(std::memory_order_acquire); }

 private:
  SharedSubscription* FindSubscription(std::uint32_t event, void* handler) const;

  GUID guid_;
  PayloadType payload_type_;
  std::atomic<SharedStoreControl*> control_{nullptr};
  std::atomic<void*> payload_{nullptr};
  std::atomic<SharedParticipant*> participant_{nullptr};
  void* view_ = nullptr;
  HANDLE mapping_ = nullptr;
};

template <class Payload>
class SharedStore : public SharedStoreBase {
 public:
  explicit constexpr SharedStore(const GUID& guid) : SharedStoreBase(guid, PayloadTypeOf<Payload>()) {}
  explicit constexpr SharedStore(const StoreId& id) : SharedStore(id.guid) {}
  // The payload as its creator built it; null until this module has joined.
  Payload* payload() const { return static_cast<Payload*>(payload_address()); }
};

}  // namespace talvex::utils::cross_addon
