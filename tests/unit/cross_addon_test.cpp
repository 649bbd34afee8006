// Store names, acquisition against the simulated kernel objects, the list of stores, and
// the election and reconciliation rules on records built by hand.
#include "frame/cross_addon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/process/process.h"

namespace talvex::utils::cross_addon {
namespace {

using sim::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Narrow(const wchar_t* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

class CrossAddonTest : public ::testing::Test {
 protected:
  void TearDown() override { Process::Get().Reset(); }
};

TEST_F(CrossAddonTest, ObjectNamesCarryProcessKindAndGuid) {
  Process::Get().set_id(1234);
  wchar_t name[kObjectNameLength];
  BuildObjectName(name, L"Mapping", kPipelineLayoutStore.guid);
  EXPECT_EQ(Narrow(name), "Local\\Talvex.CrossAddon.1234.Mapping.080A74F29A2A4AF6BB2C8D083E0A354D");
  Process::Get().set_id(4294967295u);
  BuildObjectName(name, L"Mutex", {0x0000000A, 0x00B0, 0x0C00, {0, 1, 2, 3, 4, 5, 6, 0xFF}});
  EXPECT_EQ(Narrow(name), "Local\\Talvex.CrossAddon.4294967295.Mutex.0000000A00B00C0000010203040506FF");
}

TEST(CrossAddonStores, ListHasDistinctGuidsAndThePayloadSizes) {
  std::set<std::string> guids;
  std::vector<std::size_t> sizes;
  for (const StoreId* s : kStores) {
    std::string bytes(reinterpret_cast<const char*>(&s->guid), sizeof(GUID));
    guids.insert(bytes);
    sizes.push_back(s->payload_size);
  }
  EXPECT_EQ(guids.size(), 11u);
  EXPECT_THAT(sizes, ElementsAre(1024, 1088, 40, 2, 3136, 1216, 3136, 1, 2176, 9, 208));
}

struct SmallPayload {
  SmallPayload() : marker(0x11) {}
  std::uint8_t marker;
};

TEST_F(CrossAddonTest, FirstAcquisitionCreatesTheStoreAndLaterOnesFindIt) {
  const GUID guid = kSwapchainStore.guid;
  AcquiredStore first = AcquireStore<SmallPayload>(guid);
  ASSERT_NE(first.slot, nullptr);
  EXPECT_EQ(static_cast<void*>(first.slot), first.view);
  SharedStoreControl* control = *first.slot;
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->next_id, 1u);
  EXPECT_EQ(control->participants, nullptr);
  ASSERT_NE(control->payload, nullptr);
  EXPECT_EQ(static_cast<SmallPayload*>(control->payload)->marker, 0x11);
  // On a cache-line boundary, so that the 64-byte shards of a payload are lines of their own.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(control->payload) % 64, 0u);

  static_cast<SmallPayload*>(control->payload)->marker = 0x22;
  AcquiredStore second = AcquireStore<SmallPayload>(guid);
  EXPECT_EQ(*second.slot, control);
  EXPECT_EQ(static_cast<SmallPayload*>(control->payload)->marker, 0x22);  // not built again
  EXPECT_EQ(Process::Get().LiveNamedObjects(), 1u);                       // the mutex is closed
}

TEST_F(CrossAddonTest, PayloadWhoseConstructionThrowsIsLeftOut) {
  struct Throwing {
    Throwing() { throw std::bad_alloc(); }
  };
  AcquiredStore s = AcquireStore<Throwing>(kStateStore.guid);
  ASSERT_NE(s.slot, nullptr);
  ASSERT_NE(*s.slot, nullptr);
  EXPECT_EQ((*s.slot)->payload, nullptr);
  // The mutex was released: the next acquisition does not wait for ever.
  EXPECT_EQ(*AcquireStore<Throwing>(kStateStore.guid).slot, *s.slot);
}

// A mutex created owned while other threads make and close handles: the new handle is
// looked up only under the table's lock (a race, and a crash when the table grows).
TEST_F(CrossAddonTest, MutexCreatedOwnedWhileOtherThreadsChangeTheHandleTable) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t)
    churn.emplace_back([&] {
      std::vector<HANDLE> handles;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) handles.push_back(CreateMutexW(nullptr, FALSE, nullptr));
        for (HANDLE h : handles) CloseHandle(h);
        handles.clear();
      }
    });
  int wrong = 0;
  for (int i = 0; i < 3000; ++i) {
    HANDLE h = CreateMutexW(nullptr, TRUE, nullptr);
    if (h == nullptr || ReleaseMutex(h) == FALSE) ++wrong;
    CloseHandle(h);
  }
  stop.store(true, std::memory_order_relaxed);
  for (auto& t : churn) t.join();
  EXPECT_EQ(wrong, 0);
}

// A thread that ends holding a named mutex abandons it, whether it created it owned or
// waited for it: the next waiter gets it at once and is told so, and a new thread (which
// may be given the ended thread's id) is not taken for its owner.
TEST_F(CrossAddonTest, MutexOfAThreadThatEndedIsAbandoned) {
  wchar_t name[kObjectNameLength];
  BuildObjectName(name, L"Mutex", kStateStore.guid);
  for (const bool created_owned : {true, false}) {
    SCOPED_TRACE(created_owned ? "created owned" : "waited for");
    std::thread([&] {
      // The handle stays open, so the mutex outlives the thread.
      HANDLE m = CreateMutexW(nullptr, created_owned ? TRUE : FALSE, name);
      if (!created_owned) WaitForSingleObject(m, INFINITE);
    }).join();
    HANDLE mine = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(mine, nullptr);

    DWORD next = WAIT_FAILED;
    BOOL released = FALSE;
    std::thread([&] {
      next = WaitForSingleObject(mine, 0);
      released = ReleaseMutex(mine);
    }).join();
    EXPECT_EQ(next, WAIT_ABANDONED);
    EXPECT_TRUE(released);
    // Released once, it is free and no longer abandoned.
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mine));
    Process::Get().Reset();
  }
}

// Records built by hand, with register functions that note what they were asked.
std::vector<std::string> calls;
void Note(char sign, void* handler) {
  std::string call(1, sign);
  call += static_cast<const char*>(handler);
  calls.push_back(call);
}
void Register(void* handler) {
  Note('+', handler);
}
void Unregister(void* handler) {
  Note('-', handler);
}

class ElectionTest : public CrossAddonTest {
 protected:
  void SetUp() override { calls.clear(); }
  SharedParticipant* Join(const void* key) {
    SharedParticipant* p = AddParticipant(&control_, key);
    p->active = 1;
    return p;
  }
  static SharedSubscription* Sub(SharedParticipant* p, std::uint32_t event, const char* handler,
                                 bool wanted) {
    SharedSubscription* s = AddSubscription(p, event, const_cast<char*>(handler));
    s->wanted = wanted;
    s->register_fn = &Register;
    s->unregister_fn = &Unregister;
    return s;
  }
  SharedStoreControl control_{nullptr, nullptr, nullptr, 1};
  const char keys_[3] = {};
};

TEST_F(ElectionTest, EarliestActiveLeadsAndRegistersWhatAnyoneWants) {
  SharedParticipant* a = Join(&keys_[0]);
  SharedParticipant* b = Join(&keys_[1]);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(control_.participants, b);  // newest first
  Sub(a, 26, "a26", false);
  Sub(a, 28, "a28", true);
  Sub(a, 42, "a42", false);
  Sub(b, 26, "b26", true);
  Sub(b, 42, "b42", false);
  EXPECT_EQ(ElectLeader(&control_), a);
  // Newest subscription first; event 26 is wanted by b only, 42 by nobody.
  EXPECT_THAT(calls, ElementsAre("+a28", "+a26"));

  calls.clear();
  EXPECT_EQ(ElectLeader(&control_), a);  // no change: nothing happens
  EXPECT_THAT(calls, IsEmpty());

  // The leader goes inactive: its registrations move to the next earliest.
  a->active = 0;
  EXPECT_EQ(ElectLeader(&control_), b);
  EXPECT_THAT(calls, ElementsAre("-a28", "-a26", "+b26"));  // b has no record for 28

  calls.clear();
  b->active = 0;
  EXPECT_EQ(ElectLeader(&control_), nullptr);
  EXPECT_THAT(calls, ElementsAre("-b26"));
}

TEST_F(ElectionTest, MissingRecordsAreRefusedNotFollowed) {
  EXPECT_EQ(ElectLeader(nullptr), nullptr);
  ReconcileRegistrations(nullptr);
  EXPECT_EQ(AddParticipant(nullptr, &keys_[0]), nullptr);
  EXPECT_EQ(AddSubscription(nullptr, 6, nullptr), nullptr);
  sim::Process::Get().failures().heap_alloc.Arm(1);
  EXPECT_EQ(AddParticipant(&control_, &keys_[0]), nullptr);
  EXPECT_EQ(control_.next_id, 1u);  // no id spent on a record that was not made
  EXPECT_EQ(control_.participants, nullptr);
}

TEST_F(ElectionTest, SubscriptionsWithoutFunctionsAreNotMarkedRegistered) {
  SharedParticipant* a = Join(&keys_[0]);
  SharedSubscription* s = Sub(a, 6, "a6", true);
  s->register_fn = nullptr;
  ElectLeader(&control_);
  EXPECT_EQ(s->registered, 0);
  s->register_fn = &Register;
  ReconcileRegistrations(&control_);
  EXPECT_EQ(s->registered, 1);
  s->wanted = 0;
  s->unregister_fn = nullptr;
  ReconcileRegistrations(&control_);
  EXPECT_EQ(s->registered, 1);
  EXPECT_THAT(calls, ElementsAre("+a6"));
}

// A module that left may be followed by another build loaded at the same address: its key
// finds the old record, which joins again with its old id and leads. The old record's
// functions point into code that is gone; only the new load's Subscribe may set them.
TEST_F(ElectionTest, RecordRejoinedByANewLoadCallsNoFunctionOfTheOldOne) {
  SharedStore<SmallPayload> store(kSwapchainStore.guid);
  ASSERT_TRUE(store.Join());
  store.Subscribe(static_cast<reshade::addon_event>(6), const_cast<char*>("old6"), true, &Register,
                  &Unregister);
  SharedParticipant* old_record = store.participant();
  // Another module wants the event too, so a leader must register it.
  SharedParticipant* other = AddParticipant(store.control(), &keys_[1]);
  ASSERT_NE(other, nullptr);
  other->active = 1;
  Sub(other, 6, "b6", true);
  ReconcileRegistrations(store.control());
  EXPECT_THAT(calls, ElementsAre("+old6"));

  calls.clear();
  store.Leave({});
  EXPECT_THAT(calls, ElementsAre("-old6", "+b6"));
  for (SharedSubscription* s = old_record->subscriptions; s != nullptr; s = s->next) {
    EXPECT_EQ(s->register_fn, nullptr);
    EXPECT_EQ(s->unregister_fn, nullptr);
  }

  // The new load joins under the same key: it leads again, and nothing of the old record runs.
  calls.clear();
  ASSERT_TRUE(store.Join());
  EXPECT_EQ(store.participant(), old_record);
  EXPECT_TRUE(store.IsLeader());
  EXPECT_THAT(calls, ElementsAre("-b6"));
  // Its own Subscribe brings the event back under its new functions.
  calls.clear();
  store.Subscribe(static_cast<reshade::addon_event>(6), const_cast<char*>("new6"), true, &Register,
                  &Unregister);
  EXPECT_THAT(calls, ElementsAre("+new6"));
  store.Leave({});
}

}  // namespace
}  // namespace talvex::utils::cross_addon
