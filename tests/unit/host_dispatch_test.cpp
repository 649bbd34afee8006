// The simulated host's event dispatch: the handlers of an event in registration order,
// however many, and a dispatch on one thread while another registers and unregisters sees
// each handler once or not at all, never a half-changed list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "sim/host/host.h"
#include "sim/process/simulation.h"

namespace talvex {
namespace {

using reshade::addon_event;
using PresentFn = reshade::addon_event_traits<addon_event::present>::type;

constexpr std::size_t kHandlers = 20;  // more than the host keeps in its lock-free index

// Each handler records its number in the calling thread's list.
thread_local std::vector<int>* calls = nullptr;
template <int N>
void Record(reshade::api::command_queue*, reshade::api::swapchain*, const reshade::api::rect*,
            const reshade::api::rect*, uint32_t, const reshade::api::rect*) {
  if (calls != nullptr) calls->push_back(N);
}
template <int N>
bool RecordDraw(reshade::api::command_list*, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (calls != nullptr) calls->push_back(N);
  return false;
}
template <std::size_t... I>
constexpr std::array<PresentFn, sizeof...(I)> PresentHandlers(std::index_sequence<I...>) {
  return {&Record<static_cast<int>(I)>...};
}
constexpr auto kPresent = PresentHandlers(std::make_index_sequence<kHandlers>{});

template <addon_event ev, class Fn>
void Register(Fn fn) {
  sim::Host::RegisterEvent(ev, reinterpret_cast<void*>(fn));
}
template <addon_event ev, class Fn>
void Unregister(Fn fn) {
  sim::Host::UnregisterEvent(ev, reinterpret_cast<void*>(fn));
}

std::vector<int> DispatchPresent() {
  std::vector<int> seen;
  calls = &seen;
  sim::Host::Get().Dispatch<addon_event::present>(nullptr, nullptr, nullptr, nullptr, 0u, nullptr);
  calls = nullptr;
  return seen;
}

class HostDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::StartProcess(); }
  void TearDown() override { sim::StartProcess(); }
};

// Registering handlers one by one, up to more than the lock-free index holds, then taking
// some out: each dispatch calls exactly those registered, in registration order.
TEST_F(HostDispatchTest, CallsTheRegisteredHandlersInOrderAtEveryCount) {
  std::vector<int> expected;
  EXPECT_THAT(DispatchPresent(), ::testing::IsEmpty());
  for (std::size_t i = 0; i < kHandlers; ++i) {
    Register<addon_event::present>(kPresent[i]);
    expected.push_back(static_cast<int>(i));
    EXPECT_EQ(DispatchPresent(), expected) << "after registering " << i + 1;
  }
  // The first, the last, and some on either side of the index's size.
  for (const std::size_t removed : {std::size_t{0}, kHandlers - 1, std::size_t{7}, std::size_t{16}, std::size_t{3}}) {
    Unregister<addon_event::present>(kPresent[removed]);
    std::erase(expected, static_cast<int>(removed));
    EXPECT_EQ(DispatchPresent(), expected) << "after removing " << removed;
  }
  // A registration ends up last again; a reset forgets them all.
  Register<addon_event::present>(kPresent[0]);
  expected.push_back(0);
  EXPECT_EQ(DispatchPresent(), expected);
  sim::Host::Get().Reset();
  EXPECT_THAT(DispatchPresent(), ::testing::IsEmpty());
}

// Threads draw while another thread keeps adding and removing a second handler: every
// dispatch calls the first handler once, then the second at most once.
TEST_F(HostDispatchTest, DispatchWhileRegistrationsChangeSeesWholeLists) {
  Register<addon_event::draw>(&RecordDraw<1>);
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<int> saw_second{0};
  std::vector<std::thread> drawers;
  for (int t = 0; t < 4; ++t)
    drawers.emplace_back([&] {
      std::vector<int> seen;
      calls = &seen;
      while (!stop.load(std::memory_order_relaxed)) {
        seen.clear();
        sim::Host::Get().Dispatch<addon_event::draw>(nullptr, 3u, 1u, 0u, 0u);
        const bool whole = (seen == std::vector<int>{1}) || (seen == std::vector<int>{1, 2});
        if (!whole) faults.fetch_add(1);
        if (seen.size() == 2) saw_second.fetch_add(1, std::memory_order_relaxed);
      }
      calls = nullptr;
    });
  for (int i = 0; i < 2000; ++i) {
    Register<addon_event::draw>(&RecordDraw<2>);
    Unregister<addon_event::draw>(&RecordDraw<2>);
  }
  // The second handler stays registered until some draw has seen it.
  Register<addon_event::draw>(&RecordDraw<2>);
  while (saw_second.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& t : drawers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace talvex
