// What the settings tests share: a fresh simulated process with this executable as the
// module, and a way to see whether the settings lock is held.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "frame/host.h"
#include "sim/process/simulation.h"
#include "utils/settings/settings.h"

namespace talvex::utils::settings {

// Whether another thread could take the settings lock now, i.e. whether nobody holds it.
inline bool LockIsFree() {
  bool free = false;
  std::thread([&] {
    if (mutex.try_lock()) {
      free = true;
      mutex.unlock();
    }
  }).join();
  return free;
}

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    frame::SetOwnModule(sim::Process::Get().AddModule("self.dll", {}));
  }
  void TearDown() override {
    Attach(DLL_PROCESS_DETACH, nullptr);
    preset_index = 1;
    sim::Process::Get().Reset();
  }
  static sim::Config& Store() { return sim::Host::Get().config(); }
};

}  // namespace talvex::utils::settings
