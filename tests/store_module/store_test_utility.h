// The exports of the store test module: a module of its own built from the frame, the
// building blocks and one small utility that shares a store the way the real ones do.
// Tests load two or three copies of it and drive them through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sharded_map.h"

#include "platform/windows.h"

namespace talvex::testing {

// What one copy sees of its store.
struct StoreTestState {
  const void* control;
  const void* participant;
  const void* payload;
  std::uint64_t id;  // 0 without a participant
  std::int32_t leader;
  std::int32_t attached;
};

// The utility's Attach; the caller holds the loader lock as DllMain's callers do.
using StoreTestAttachFn = void (*)(DWORD reason);
// This copy's options, used by the next attach: whether it wants the present event, and
// the option byte it ORs into the payload.
using StoreTestSetOptionsFn = void (*)(std::int32_t want_presents, std::int32_t count_presents);
using StoreTestGetStateFn = void (*)(StoreTestState* state);
// The value that a device's init_device stored in the shared payload, whichever copy's
// handler ran: the id of the participant whose handler it was.
using StoreTestFindDeviceFn = std::int32_t (*)(std::uint64_t device, std::uint64_t* value);

inline constexpr const char* kStoreTestAttach = "StoreTestAttach";
inline constexpr const char* kStoreTestSetOptions = "StoreTestSetOptions";
inline constexpr const char* kStoreTestGetState = "StoreTestGetState";
inline constexpr const char* kStoreTestFindDevice = "StoreTestFindDevice";

// The test store's GUID, its own so that it shares no kernel objects with a real store.
inline constexpr GUID kStoreTestGuid = {
    0x3F6B2C1A, 0x7D4E, 0x4A9B, {0x8C, 0x5D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}};

inline constexpr std::uint32_t kStoreTestConstructed = 0x53544F52;

// The test store's payload: a sharded map at offset 0, an option byte that every module
// ORs in, a marker that only the creator's construction writes, and a counter.
struct StoreTestPayload {
  StoreTestPayload() : constructed(kStoreTestConstructed) {}
  base::ShardedMap<std::uint64_t, std::uint64_t> devices;  // device -> id of the serving participant
  std::uint8_t count_presents = 0;
  std::uint8_t padding0[3] = {};
  std::uint32_t constructed;
  std::uint64_t presents = 0;
  std::uint8_t padding1[48] = {};
};
static_assert(sizeof(StoreTestPayload) == 1088);
static_assert(offsetof(StoreTestPayload, devices) == 0);
static_assert(offsetof(StoreTestPayload, count_presents) == 1024);
static_assert(offsetof(StoreTestPayload, constructed) == 1028);
static_assert(offsetof(StoreTestPayload, presents) == 1032);

}  // namespace talvex::testing
