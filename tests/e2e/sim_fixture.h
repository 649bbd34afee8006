// A fresh simulated process with the host in it, and the built module to load into it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/process/simulation.h"

namespace talvex::testing {

inline constexpr const char* kModuleName = "talvex-duskmere.so";

class SimTest : public ::testing::Test {
 protected:
  void TearDown() override { sim::Process::Get().Reset(); }

  HMODULE Start(sim::HostMode mode = sim::HostMode::normal) { return sim::StartProcess(mode); }

  // Loads a copy of the module under `name`; null when its attach refused.
  HMODULE Load(const std::string& name = kModuleName) {
    std::string path =
        name == kModuleName ? std::string(TALVEX_MODULE_PATH) : sim::CopyModuleFile(TALVEX_MODULE_PATH, name);
    std::string error;
    HMODULE m = sim::Process::Get().LoadLibrary(path, name, &error);
    EXPECT_TRUE(error.empty()) << error;
    return m;
  }

  static std::vector<std::string> Trace() { return sim::Host::Get().Trace(); }
  static std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (auto& line : Trace())
      if (line.rfind("call\t", 0) == 0) calls.push_back(line.substr(5));
    return calls;
  }
  static long IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
  }
};

}  // namespace talvex::testing
