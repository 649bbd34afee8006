// Shared stores between copies of the store test DLL under the Windows loader, with real
// named mutexes and file mappings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/host/host.h"
#include "store_module/store_test_utility.h"

namespace talvex::testing {
namespace {

using reshade::addon_event;
using sim::Host;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Copy {
  std::string name;
  HMODULE module = nullptr;
  StoreTestAttachFn attach = nullptr;
  StoreTestSetOptionsFn set_options = nullptr;
  StoreTestGetStateFn get_state = nullptr;

  StoreTestState State() const {
    StoreTestState s{};
    get_state(&s);
    return s;
  }
};

template <class Fn>
Fn Export(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

// A copy of the DLL under its own file name, so that the loader makes it a module of its own.
Copy LoadCopy(const std::string& name) {
  Copy c;
  c.name = name;
  if (!CopyFileW(L"talvex-store-test.dll", Wide(name).c_str(), FALSE)) {
    ADD_FAILURE() << "copy " << name << ": " << GetLastError();
    return c;
  }
  c.module = LoadLibraryW(Wide(name).c_str());
  if (c.module == nullptr) {
    ADD_FAILURE() << "load " << name << ": " << GetLastError();
    return c;
  }
  c.attach = Export<StoreTestAttachFn>(c.module, kStoreTestAttach);
  c.set_options = Export<StoreTestSetOptionsFn>(c.module, kStoreTestSetOptions);
  c.get_state = Export<StoreTestGetStateFn>(c.module, kStoreTestGetState);
  return c;
}

// The name the store's kernel object of `kind` must have in this process.
std::wstring ObjectName(const char* kind) {
  const GUID& g = kStoreTestGuid;
  char text[128];
  std::snprintf(text, sizeof(text), "Local\\Talvex.CrossAddon.%lu.%s.%08lX%04X%04X", GetCurrentProcessId(),
                kind, g.Data1, g.Data2, g.Data3);
  std::string name = text;
  for (unsigned char b : g.Data4) {
    std::snprintf(text, sizeof(text), "%02X", b);
    name += text;
  }
  return Wide(name);
}

std::vector<std::string> Holders(addon_event ev) {
  std::vector<std::string> out;
  for (auto& r : Host::Get().Registrations(ev)) out.push_back(r.module);
  return out;
}

TEST(WindowsStores, CopiesShareOneStoreAndOnlyTheLeaderRegisters) {
  Host::Get().Reset(sim::HostMode::normal);
  std::vector<Copy> copies;
  for (int i = 1; i <= 3; ++i) copies.push_back(LoadCopy("store-test-" + std::to_string(i) + ".dll"));
  for (const Copy& c : copies) ASSERT_NE(c.module, nullptr);
  const Copy& a = copies[0];
  const Copy& b = copies[1];
  const Copy& c = copies[2];
  for (std::uint64_t i = 0; i < 3; ++i) {
    StoreTestState s = copies[i].State();
    EXPECT_EQ(s.id, i + 1);
    EXPECT_EQ(s.leader, i == 0);
    EXPECT_EQ(s.control, a.State().control);
    EXPECT_EQ(s.payload, a.State().payload);
  }
  EXPECT_EQ(static_cast<const StoreTestPayload*>(a.State().payload)->constructed, kStoreTestConstructed);

  // The slot is a real named mapping of this process holding the control block's address.
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, ObjectName("Mapping").c_str());
  ASSERT_NE(mapping, nullptr) << GetLastError();
  auto* slot = static_cast<const void* const*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 8));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, a.State().control);
  UnmapViewOfFile(slot);
  CloseHandle(mapping);

  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(a.name));
  EXPECT_THAT(Holders(addon_event::present), IsEmpty());
  c.set_options(1, 0);
  c.attach(DLL_PROCESS_ATTACH);
  EXPECT_THAT(Holders(addon_event::present), ElementsAre(a.name));

  ASSERT_TRUE(FreeLibrary(a.module));
  EXPECT_TRUE(b.State().leader);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(b.name));
  EXPECT_THAT(Holders(addon_event::destroy_device), ElementsAre(b.name));
  EXPECT_THAT(Holders(addon_event::present), ElementsAre(b.name));

  ASSERT_TRUE(FreeLibrary(c.module));
  EXPECT_THAT(Holders(addon_event::present), IsEmpty());
  ASSERT_TRUE(FreeLibrary(b.module));
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
}

DWORD WINAPI TakeMutexAndEnd(LPVOID) {
  HANDLE m = CreateMutexW(nullptr, FALSE, ObjectName("Mutex").c_str());
  if (m != nullptr) WaitForSingleObject(m, INFINITE);
  return 0;  // ends holding it: the mutex is abandoned
}

DWORD WINAPI TryMutex(LPVOID) {
  HANDLE m = CreateMutexW(nullptr, FALSE, ObjectName("Mutex").c_str());
  DWORD result = m == nullptr ? WAIT_FAILED : WaitForSingleObject(m, 0);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(m);
  if (m != nullptr) CloseHandle(m);
  return result;
}

TEST(WindowsStores, AbandonedMutexStillCountsAsAcquired) {
  Host::Get().Reset(sim::HostMode::normal);
  // A handle of our own keeps the mutex alive after the thread ends.
  HANDLE keep = CreateMutexW(nullptr, FALSE, ObjectName("Mutex").c_str());
  ASSERT_NE(keep, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, &TakeMutexAndEnd, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);

  Copy d = LoadCopy("store-test-4.dll");
  ASSERT_NE(d.module, nullptr);
  StoreTestState s = d.State();
  EXPECT_NE(s.participant, nullptr);
  EXPECT_TRUE(s.leader);
  EXPECT_THAT(Holders(addon_event::init_device), ElementsAre(d.name));
  // The first join of the attach got the store, which it logs.
  int attach_lines = 0;
  for (auto& l : Host::Get().Logs()) attach_lines += l.text == "StoreTestUtil attached.";
  EXPECT_EQ(attach_lines, 1);
  // The module released the mutex that it took abandoned: another thread gets it at once.
  HANDLE probe = CreateThread(nullptr, 0, &TryMutex, nullptr, 0, nullptr);
  ASSERT_NE(probe, nullptr);
  WaitForSingleObject(probe, INFINITE);
  DWORD probe_result = 0;
  GetExitCodeThread(probe, &probe_result);
  CloseHandle(probe);
  EXPECT_EQ(probe_result, WAIT_OBJECT_0);
  CloseHandle(keep);
  ASSERT_TRUE(FreeLibrary(d.module));
}

}  // namespace
}  // namespace talvex::testing
