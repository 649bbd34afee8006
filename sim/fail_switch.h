// A switch that makes one simulated platform or host call fail on demand.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvex::sim {

class FailSwitch {
 public:
  // Fail `times` calls (-1: every call) after letting `skip` calls through.
  void Arm(int times = 1, int skip = 0) { state_.store(Pack(times, skip)); }
  void Always() { Arm(-1, 0); }
  void Clear() { Arm(0, 0); }

  // True when this call is to fail. Calls on several threads at once each take one step of
  // the counts: an armed failure fails exactly `times` calls.
  bool Hit() {
    std::uint64_t state = state_.load();
    for (;;) {
      const int times = Times(state);
      const int skip = Skip(state);
      if (times == 0) return false;
      if (times < 0 && skip <= 0) return true;
      const std::uint64_t next = skip > 0 ? Pack(times, skip - 1) : Pack(times - 1, 0);
      if (state_.compare_exchange_weak(state, next)) return skip <= 0;
    }
  }

 private:
  // Both counts in one word, so that arming and each hit change them together.
  static std::uint64_t Pack(int times, int skip) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(skip)) << 32) |
           static_cast<std::uint32_t>(times);
  }
  static int Times(std::uint64_t state) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(state));
  }
  static int Skip(std::uint64_t state) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(state >> 32));
  }

  std::atomic<std::uint64_t> state_{0};
};

}  // namespace talvex::sim
