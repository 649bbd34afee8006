// A utility that shares a store as the framework's utilities do, in a module of its own:
// a payload with a sharded map, an option byte ORed in by every module and a counter;
// subscriptions to init_device and destroy_device (always wanted), present (wanted by
// option) and bind_pipeline (never wanted).
#include "store_module/store_test_utility.h"

#include <atomic>
#include <cstddef>
#include <exception>

#include "frame/cross_addon.h"
#include "frame/host.h"
#include "frame/log.h"
#include "host/api.h"

namespace talvex::testing {

namespace {

using reshade::addon_event;
namespace cross_addon = utils::cross_addon;

// One store per loaded copy of the module, all opened with the same GUID. The payload pointer can
// be null, so each handler and export that uses it checks it first.
cross_addon::SharedStore<StoreTestPayload> store(kStoreTestGuid);
std::atomic<bool> attached{false};  // also read by the state export on other threads
bool want_presents = false;
bool count_presents = false;

// Zero stands for no participant, so a caller can ask before the join or after the leave.
std::uint64_t OwnId() {
  const cross_addon::SharedParticipant* p = store.participant();
  return p == nullptr ? 0 : p->id;
}

// The stored value is this copy's participant id, which lets a test tell whose handler served the
// device.
void OnInitDevice(reshade::api::device* device) {
  if (StoreTestPayload* payload = store.payload())
    payload->devices.insert(reinterpret_cast<std::uintptr_t>(device), OwnId());
}

void OnDestroyDevice(reshade::api::device* device) {
  if (StoreTestPayload* payload = store.payload())
    payload->devices.erase(reinterpret_cast<std::uintptr_t>(device));
}

void OnPresent(reshade::api::command_queue*, reshade::api::swapchain*, const reshade::api::rect*,
               const reshade::api::rect*, uint32_t, const reshade::api::rect*) {
  StoreTestPayload* payload = store.payload();
  // The switch is read from the shared payload, not from this copy's own option, so one copy that
  // sets it turns on counting for every copy. The fields are plain integers reached from several
  // modules, hence the atomic_ref.
  if (payload != nullptr && std::atomic_ref<std::uint8_t>(payload->count_presents).load() != 0)
    std::atomic_ref<std::uint64_t>(payload->presents).fetch_add(1);
}

void OnBindPipeline(reshade::api::command_list*, reshade::api::pipeline_stage, reshade::api::pipeline) {}

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Set before the join, so a detach still runs Leave when Join returns false or a later step
    // throws.
    attached = true;
    if (store.Join()) Log(LogLevel::info) << "StoreTestUtil attached.";
    // Only ever writes 1: a copy without the option leaves alone what another copy has set.
    if (StoreTestPayload* payload = store.payload(); payload != nullptr && count_presents)
      std::atomic_ref<std::uint8_t>(payload->count_presents).store(1);
    store.Subscribe<addon_event::init_device>(&OnInitDevice, true);
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, true);
    store.Subscribe<addon_event::present>(&OnPresent, want_presents);
    store.Subscribe<addon_event::bind_pipeline>(&OnBindPipeline, false);
  } else if (reason == DLL_PROCESS_DETACH && attached.exchange(false)) {
    // Names the same four handlers that the attach subscribed. The exchange above lets only the
    // first detach after an attach get here; a repeated one does nothing.
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_device>(&OnInitDevice),
        cross_addon::HandlerOf<addon_event::destroy_device>(&OnDestroyDevice),
        cross_addon::HandlerOf<addon_event::present>(&OnPresent),
        cross_addon::HandlerOf<addon_event::bind_pipeline>(&OnBindPipeline),
    });
  }
}

// Keeps standard exceptions from crossing the C exports and DllMain. A failed attach is logged,
// and DllMain still returns TRUE.
void SafeAttach(DWORD reason) {
  try {
    Attach(reason);
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "StoreTestUtil::Attach(" << e.what() << ")";
  }
}

}  // namespace

}  // namespace talvex::testing

using talvex::testing::StoreTestState;

extern "C" {

TALVEX_EXPORT void StoreTestAttach(DWORD reason) {
  talvex::testing::SafeAttach(reason);
}

TALVEX_EXPORT void StoreTestSetOptions(std::int32_t want_presents, std::int32_t count_presents) {
  // The parameters hide the namespace variables of the same names, so the targets are qualified.
  talvex::testing::want_presents = want_presents != 0;
  talvex::testing::count_presents = count_presents != 0;
}

TALVEX_EXPORT void StoreTestGetState(StoreTestState* state) {
  using talvex::testing::store;
  state->control = store.control();
  state->participant = store.participant();
  state->payload = store.payload();
  state->id = talvex::testing::OwnId();
  state->leader = store.IsLeader() ? 1 : 0;
  state->attached = talvex::testing::attached.load() ? 1 : 0;
}

TALVEX_EXPORT std::int32_t StoreTestFindDevice(std::uint64_t device, std::uint64_t* value) {
  auto* payload = talvex::testing::store.payload();
  if (payload == nullptr) return 0;
  // The callback copies the value while the map holds the shard's lock; on a miss, *value keeps
  // what it had.
  return payload->devices.if_contains(device, [&](std::uint64_t v) { *value = v; }) ? 1 : 0;
}

}  // extern "C"

TALVEX_DLL_ENTRY BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  using namespace talvex::frame;
  HMODULE own = OwnModule() != nullptr ? OwnModule() : reinterpret_cast<HMODULE>(instance);
  SetOwnModule(own);
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE host = FindHost();
    // FALSE fails the load. Windows then sends a process detach, where SafeAttach finds attached
    // still false and leaves the store alone.
    if (host == nullptr) return FALSE;
    auto register_addon =
        ExportCast<reshade::RegisterAddonFn>(GetProcAddress(host, reshade::kRegisterAddonExport));
    if (register_addon == nullptr || !register_addon(own, reshade::kApiVersion)) return FALSE;
    talvex::testing::SafeAttach(reason);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (HMODULE host = FindHost()) {
      auto unregister_addon =
          ExportCast<reshade::UnregisterAddonFn>(GetProcAddress(host, reshade::kUnregisterAddonExport));
      if (unregister_addon != nullptr) unregister_addon(own);
    }
    // Runs even when the host is no longer found, so the store is left either way, after the
    // add-on is unregistered.
    talvex::testing::SafeAttach(reason);
  }
  return TRUE;
}
