// Hashing for the shared tables. Every module of the process must place a key in the same
// shard and slot, so the mix is fixed here once: integers go straight into it, pointers
// are first hashed with the standard library's hash, and pairs combine their halves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace talvex::base {

// The integer mix: the 128-bit product with an odd constant, folded to 64 bits.
constexpr std::uint64_t Mix(std::uint64_t value) {
  const unsigned __int128 product = static_cast<unsigned __int128>(value) * 0xde5fb9d2630458e9ull;
  return static_cast<std::uint64_t>(product) + static_cast<std::uint64_t>(product >> 64);
}

// Folds a second hash into a first.
constexpr std::uint64_t HashCombine(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b9ull + (seed << 6) + (seed >> 2));
}

// The mixed hash of a key. Specialise for record keys of other shapes.
template <class Key, class Enable = void>
struct Hash;

template <class Key>
struct Hash<Key, std::enable_if_t<std::is_integral_v<Key> || std::is_enum_v<Key>>> {
  constexpr std::uint64_t operator()(Key key) const {
    if constexpr (std::is_enum_v<Key>) {
      return Mix(static_cast<std::uint64_t>(static_cast<std::underlying_type_t<Key>>(key)));
    } else {
      return Mix(static_cast<std::uint64_t>(key));
    }
  }
};

template <class T>
struct Hash<T*> {
  std::uint64_t operator()(T* key) const { return Mix(std::hash<T*>()(key)); }
};

template <class A, class B>
struct Hash<std::pair<A, B>> {
  std::uint64_t operator()(const std::pair<A, B>& key) const {
    return Mix(HashCombine(Hash<A>()(key.first), Hash<B>()(key.second)));
  }
};

// Shard of a mixed hash in a map of 16 shards.
constexpr std::size_t ShardIndex(std::uint64_t h) {
  return static_cast<std::size_t>(((h >> 8) ^ (h >> 16) ^ (h >> 24)) & 15);
}

}  // namespace talvex::base
