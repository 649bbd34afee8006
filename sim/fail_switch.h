// A switch that makes one simulated platform or host call fail on demand.
#pragma once

#include <atomic>

namespace talvex::sim {

class FailSwitch {
 public:
  // Fail `times` calls (-1: every call) after letting `skip` calls through.
  void Arm(int times = 1, int skip = 0) {
    skip_.store(skip);
    times_.store(times);
  }
  void Always() { Arm(-1, 0); }
  void Clear() { Arm(0, 0); }

  // True when this call is to fail.
  bool Hit() {
    if (times_.load() == 0) return false;
    if (skip_.load() > 0) {
      skip_.fetch_sub(1);
      return false;
    }
    int t = times_.load();
    if (t > 0) times_.fetch_sub(1);
    return true;
  }

 private:
  std::atomic<int> skip_{0};
  std::atomic<int> times_{0};
};

}  // namespace talvex::sim
