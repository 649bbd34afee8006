// One hashed shader of a tracked pipeline, as the shared pipeline records list them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvex::utils::pipeline {

struct ShaderEntry {
  std::uint32_t subobject_index;  // in the subobject array given at initialisation
  std::uint32_t hash;             // CRC-32 of the code the application gave
  std::uint32_t stage;            // the pipeline_stage bit of the subobject's type

  friend constexpr bool operator==(const ShaderEntry& a, const ShaderEntry& b) {
    return a.subobject_index == b.subobject_index && a.hash == b.hash && a.stage == b.stage;
  }
};
static_assert(sizeof(ShaderEntry) == 12);
static_assert(offsetof(ShaderEntry, subobject_index) == 0);
static_assert(offsetof(ShaderEntry, hash) == 4);
static_assert(offsetof(ShaderEntry, stage) == 8);

}  // namespace talvex::utils::pipeline
