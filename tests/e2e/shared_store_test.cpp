// Shared stores across copies of a module in one simulated process: the store test module
// (the frame with a test utility) loaded under several file names.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sim_fixture.h"
#include "frame/cross_addon.h"
#include "store_module/store_test_utility.h"

namespace talvex::testing {
namespace {

using reshade::addon_event;
using sim::Host;
using sim::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One loaded copy of the store test module.
struct Copy {
  std::string name;
  HMODULE module = nullptr;
  StoreTestAttachFn attach = nullptr;
  StoreTestSetOptionsFn set_options = nullptr;
  StoreTestGetStateFn get_state = nullptr;
  StoreTestFindDeviceFn find_device = nullptr;

  StoreTestState State() const {
    StoreTestState s{};
    get_state(&s);
    return s;
  }
  // Runs the utility's Attach as DllMain would: under the loader lock.
  void Attach(DWORD reason) const {
    std::lock_guard lock(Process::Get().loader_lock());
    attach(reason);
  }
  // Changes this copy's options and attaches again, as a later attach of the utility does.
  void Reattach(bool want_presents, bool count_presents = false) const {
    set_options(want_presents, count_presents);
    Attach(DLL_PROCESS_ATTACH);
  }
};

template <class Fn>
Fn Export(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

class SharedStoreTest : public SimTest {
 protected:
  void SetUp() override { Start(); }

  Copy LoadCopy(const std::string& name) {
    Copy c;
    c.name = name;
    const std::string path = sim::CopyModuleFile(TALVEX_STORE_TEST_MODULE_PATH, name);
    std::string error;
    c.module = Process::Get().LoadLibrary(path, name, &error);
    EXPECT_NE(c.module, nullptr) << error;
    if (c.module == nullptr) return c;
    c.attach = Export<StoreTestAttachFn>(c.module, kStoreTestAttach);
    c.set_options = Export<StoreTestSetOptionsFn>(c.module, kStoreTestSetOptions);
    c.get_state = Export<StoreTestGetStateFn>(c.module, kStoreTestGetState);
    c.find_device = Export<StoreTestFindDeviceFn>(c.module, kStoreTestFindDevice);
    return c;
  }
  std::vector<Copy> LoadCopies(int n) {
    std::vector<Copy> copies;
    for (int i = 1; i <= n; ++i) copies.push_back(LoadCopy("store-test-" + std::to_string(i) + ".so"));
    return copies;
  }

  // The modules whose handlers the host holds for the event, in registration order.
  static std::vector<std::string> Holders(addon_event ev) {
    std::vector<std::string> out;
    for (auto& r : Host::Get().Registrations(ev)) out.push_back(r.module);
    return out;
  }
  static int AttachLines() {
    int n = 0;
    for (auto& l : Host::Get().Logs()) n += l.text == "StoreTestUtil attached." && l.level == 3;
    return n;
  }
  static const StoreTestPayload* Payload(const Copy& c) {
    return static_cast<const StoreTestPayload*>(c.State().payload);
  }
};

TEST_F(SharedStoreTest, FirstModuleLeadsAndOnlyItsHandlersAreRegistered) {
  auto copies = LoadCopies(2);
  const Copy& a = copies[0];
  const Copy& b = copies[1];
  StoreTestState sa = a.State(), sb = b.State();
  EXPECT_EQ(sa.id, 1u);
  EXPECT_EQ(sb.id, 2u);
  EXPECT_TRUE(sa.leader);
  EXPECT_FALSE(sb.leader);
  ASSERT_NE(sa.control, nullptr);
  EXPECT_EQ(sa.control, sb.control);
  EXPECT_EQ(sa.payload, sb.payload);
  // The creator built the payload in place; nobody built it twice over the first's data.
  EXPECT_EQ(Payload(a)->constructed, kStoreTestConstructed);
  EXPECT_EQ(AttachLines(), 2);

  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(a.name));
  EXPECT_THAT(Holders(addon_event::destroy_device), ElementsAre(a.name));
  EXPECT_THAT(Holders(addon_event::present), IsEmpty());        // nobody wants it yet
  EXPECT_THAT(Holders(addon_event::bind_pipeline), IsEmpty());  // never wanted

  // An event that only the second module wants is served by the leader's handler.
  b.Reattach(/*want_presents=*/true, /*count_presents=*/true);
  EXPECT_THAT(Holders(addon_event::present), ElementsAre(a.name));
  EXPECT_EQ(Payload(a)->count_presents, 1);  // the option byte ORed in by the second module
  Host::Get().Dispatch<addon_event::present>(nullptr, nullptr, nullptr, nullptr, 0u, nullptr);
  EXPECT_EQ(Payload(b)->presents, 1u);

  // The leader's handler fills the one payload that every module reads.
  auto* device = reinterpret_cast<reshade::api::device*>(0x5000);
  Host::Get().Dispatch<addon_event::init_device>(device);
  std::uint64_t served_by = 0;
  ASSERT_TRUE(b.find_device(0x5000, &served_by));
  EXPECT_EQ(served_by, 1u);
  // A later attach of an active module is no new join.
  b.Attach(DLL_PROCESS_ATTACH);
  EXPECT_EQ(AttachLines(), 2);
  EXPECT_EQ(b.State().id, 2u);
}

TEST_F(SharedStoreTest, LeadershipPassesOnAsModulesLeave) {
  auto copies = LoadCopies(3);
  const Copy& a = copies[0];
  const Copy& b = copies[1];
  const Copy& c = copies[2];
  c.Reattach(/*want_presents=*/true);
  EXPECT_THAT(Holders(addon_event::present), ElementsAre(a.name));

  // The leader goes: its registrations are withdrawn, the next earliest takes over all of
  // them, including the event that only the third module wants.
  ASSERT_TRUE(Process::Get().FreeLibrary(a.module));
  EXPECT_TRUE(b.State().leader);
  EXPECT_FALSE(c.State().leader);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(b.name));
  EXPECT_THAT(Holders(addon_event::destroy_device), ElementsAre(b.name));
  EXPECT_THAT(Holders(addon_event::present), ElementsAre(b.name));
  EXPECT_THAT(Host::Get().LeakedRegistrations(), IsEmpty());

  // The only module that wanted an event goes: the leader drops it, keeps the rest.
  ASSERT_TRUE(Process::Get().FreeLibrary(c.module));
  EXPECT_THAT(Holders(addon_event::present), IsEmpty());
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(b.name));

  // The last one goes: nothing of the store stays registered.
  ASSERT_TRUE(Process::Get().FreeLibrary(b.module));
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
  EXPECT_THAT(Host::Get().LeakedRegistrations(), IsEmpty());
}

TEST_F(SharedStoreTest, ModuleReattachesWithItsOldIdAndLeadsAgain) {
  auto copies = LoadCopies(2);
  const Copy& a = copies[0];
  const Copy& b = copies[1];
  const void* record = a.State().participant;

  a.Attach(DLL_PROCESS_DETACH);
  EXPECT_EQ(a.State().participant, nullptr);
  EXPECT_TRUE(b.State().leader);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(b.name));

  a.Attach(DLL_PROCESS_ATTACH);
  StoreTestState sa = a.State();
  EXPECT_EQ(sa.participant, record);  // found again by its key, not made anew
  EXPECT_EQ(sa.id, 1u);
  EXPECT_TRUE(sa.leader);
  EXPECT_FALSE(b.State().leader);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(a.name));
  EXPECT_THAT(Holders(addon_event::destroy_device), ElementsAre(a.name));
  EXPECT_EQ(AttachLines(), 3);
  // Its subscriptions were reused: one record per (event, handler), not one per attach.
  int subscriptions = 0;
  for (auto* s = static_cast<const utils::cross_addon::SharedParticipant*>(record)->subscriptions;
       s != nullptr; s = s->next)
    ++subscriptions;
  EXPECT_EQ(subscriptions, 4);
}

TEST_F(SharedStoreTest, FailedPayloadKeepsEveryModuleOut) {
  // The control block is the first allocation of the first join, the payload the second.
  Process::Get().failures().heap_alloc.Arm(1, 1);
  auto copies = LoadCopies(2);
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.name);
    StoreTestState s = c.State();
    EXPECT_NE(s.control, nullptr);
    EXPECT_EQ(s.payload, nullptr);
    EXPECT_EQ(s.participant, nullptr);
    EXPECT_FALSE(s.leader);
  }
  EXPECT_EQ(copies[0].State().control, copies[1].State().control);
  copies[0].Attach(DLL_PROCESS_ATTACH);
  EXPECT_EQ(copies[0].State().participant, nullptr);
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
  EXPECT_EQ(AttachLines(), 0);
}

TEST_F(SharedStoreTest, FailedControlBlockIsRetriedByTheNextModule) {
  Process::Get().failures().heap_alloc.Always();
  std::vector<Copy> copies = {LoadCopy("store-test-1.so")};
  Process::Get().failures().heap_alloc.Clear();
  copies.push_back(LoadCopy("store-test-2.so"));
  EXPECT_EQ(copies[0].State().control, nullptr);
  StoreTestState sb = copies[1].State();
  EXPECT_NE(sb.control, nullptr);
  EXPECT_EQ(sb.id, 1u);
  EXPECT_TRUE(sb.leader);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(copies[1].name));
  // The first module's next attach joins the store the second one made.
  copies[0].Attach(DLL_PROCESS_ATTACH);
  EXPECT_EQ(copies[0].State().control, sb.control);
  EXPECT_EQ(copies[0].State().id, 2u);
  EXPECT_EQ(Process::Get().LiveNamedObjects(), 1u);  // one mapping; the retry's handle is closed
}

// A store that cannot be reached: the module stays out, holds no kernel objects, and its
// next attach tries again.
TEST_F(SharedStoreTest, UnreachableStoreLeavesTheModuleOutUntilTheNextAttach) {
  auto& f = Process::Get().failures();
  struct Case {
    const char* name;
    sim::FailSwitch* fail;
  };
  const Case cases[] = {{"create_mutex", &f.create_mutex},
                        {"wait", &f.wait},
                        {"create_mapping", &f.create_mapping},
                        {"map_view", &f.map_view}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    c.fail->Always();
    Copy a = LoadCopy("store-test-1.so");
    EXPECT_EQ(a.State().control, nullptr);
    EXPECT_EQ(a.State().payload, nullptr);
    EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
    EXPECT_EQ(AttachLines(), 0);
    EXPECT_EQ(Process::Get().LiveNamedObjects(), 0u);

    c.fail->Clear();
    a.Attach(DLL_PROCESS_ATTACH);
    EXPECT_EQ(a.State().id, 1u);
    EXPECT_TRUE(a.State().leader);
    EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(a.name));
    EXPECT_EQ(AttachLines(), 1);
    EXPECT_EQ(Process::Get().LiveNamedObjects(), 1u);  // the mapping stays; the mutex is closed
  }
}

TEST_F(SharedStoreTest, AbandonedMutexStillCountsAsAcquired) {
  Process::Get().failures().abandon.Always();
  auto copies = LoadCopies(2);
  EXPECT_NE(copies[0].State().payload, nullptr);
  EXPECT_EQ(copies[0].State().control, copies[1].State().control);
  EXPECT_TRUE(copies[0].State().leader);
  EXPECT_EQ(copies[1].State().id, 2u);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(copies[0].name));
}

TEST_F(SharedStoreTest, StoresOfAnotherProcessAreNotFound) {
  Process::Get().set_id(1000);
  Copy a = LoadCopy("store-test-1.so");
  Process::Get().set_id(2000);
  Copy b = LoadCopy("store-test-2.so");
  StoreTestState sa = a.State(), sb = b.State();
  EXPECT_NE(sa.control, sb.control);
  EXPECT_EQ(sa.id, 1u);
  EXPECT_EQ(sb.id, 1u);
  EXPECT_TRUE(sa.leader);
  EXPECT_TRUE(sb.leader);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(a.name, b.name));
}

// Handler threads read the leader and the payload while another module joins and leaves.
TEST_F(SharedStoreTest, HandlersRunWhileModulesJoinAndLeave) {
  auto copies = LoadCopies(2);
  const Copy& a = copies[0];
  const Copy& b = copies[1];
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        auto device =
            reinterpret_cast<reshade::api::device*>(0x10000 + (static_cast<std::uint64_t>(t) << 32) + i % 64);
        Host::Get().Dispatch<addon_event::init_device>(device);
        Host::Get().Dispatch<addon_event::destroy_device>(device);
        (void)b.State();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    b.Attach(DLL_PROCESS_DETACH);
    b.Attach(DLL_PROCESS_ATTACH);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(a.State().leader);
  EXPECT_EQ(b.State().id, 2u);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(a.name));
}

}  // namespace
}  // namespace talvex::testing
