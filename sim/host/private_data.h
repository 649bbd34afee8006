// Values under 16-byte GUIDs, kept per host object. Reads come on every command (each
// handler finds its record on the command list), writes when an object is made or goes:
// a read takes no lock and no atomic read-modify-write, so that the simulated host does not
// add a cost per command that a real host's per-object data would not have.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "sim/host/seq_version.h"

namespace talvex::sim {

// A value of 0 removes its key.
class PrivateData {
 public:
  uint64_t Get(const uint8_t guid[16]) const;
  void Set(const uint8_t guid[16], uint64_t value);
  size_t size() const;

  // Keys kept in the object itself; more go to a map under the writers' lock.
  static constexpr size_t kInline = 8;

 private:
  struct Key {
    uint64_t lo;
    uint64_t hi;
  };
  // Every field is atomic, so that a read racing a write is well defined; the version tells
  // the reader whether what it read was torn.
  struct Entry {
    std::atomic<uint64_t> lo{0};
    std::atomic<uint64_t> hi{0};
    std::atomic<uint64_t> value{0};
  };
  static Key KeyOf(const uint8_t guid[16]);

  SeqVersion version_;
  std::atomic<uint32_t> count_{0};    // entries in use, from the first
  std::atomic<bool> spilled_{false};  // the map holds keys
  Entry entries_[kInline];
  mutable std::mutex mutex_;  // writers, and the map
  std::map<std::array<uint64_t, 2>, uint64_t> more_;
};

}  // namespace talvex::sim
