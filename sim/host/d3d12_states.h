// Direct3D 12 resource states as a device without a renderer follows them, in recording
// order over all of its command lists: back buffers start in `present`, a new resource in its
// initial state. `present`, `general` and `undefined` are one state (Direct3D 12's common
// state). A barrier from a state the resource is not in, a render target, or a view a draw
// reads through its tables, in the wrong state, and a present of a back buffer not in
// `present`, each give one error text. Rendering devices check the same in their renderer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/api.h"

namespace talvex::sim {

class ResourceStates {
 public:
  void Add(uint64_t resource, reshade::api::resource_usage initial);
  void Remove(uint64_t resource);
  void Clear() { states_.clear(); }

  // Each entry's old state checked, then its new state taken.
  void Barrier(uint32_t count, const reshade::api::resource* resources,
               const reshade::api::resource_usage* from, const reshade::api::resource_usage* to,
               std::vector<std::string>* errors);
  // `call` needs the resource in a state holding every bit of `needed` (a tracked one only).
  void Need(const std::string& call, uint64_t resource, reshade::api::resource_usage needed,
            std::vector<std::string>* errors) const;
  // A shader read: either shader-resource state, or the common state, which the read promotes.
  void NeedRead(const std::string& call, uint64_t resource, std::vector<std::string>* errors) const;
  // A back buffer at present: the common state.
  void NeedPresent(uint64_t resource, std::vector<std::string>* errors) const;

 private:
  std::map<uint64_t, reshade::api::resource_usage> states_;
};

}  // namespace talvex::sim
