// A version that lets readers take data without a lock while one writer at a time (under
// the writer's own lock) changes it: odd while a change is in progress. Readers load the
// data with acquire loads, which keep the version's second read after them; writers store
// it with release stores, which keep the first increment before them. (Fences would say the
// same, but the thread sanitizer cannot follow them.)
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace talvex::sim {

class SeqVersion {
 public:
  // Runs `read` until it ran while no writer changed the data, and returns what it read.
  template <class Fn>
  auto Read(Fn&& read) const {
    for (unsigned attempt = 0;; ++attempt) {
      const uint32_t before = version_.load(std::memory_order_acquire);
      if ((before & 1) != 0) {
        if (attempt > 64) std::this_thread::yield();
        continue;
      }
      auto result = read();
      if (version_.load(std::memory_order_relaxed) == before) return result;
    }
  }

  void BeginWrite() { version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void EndWrite() { version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  std::atomic<uint32_t> version_{0};
};

}  // namespace talvex::sim
