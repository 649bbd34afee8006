/*
 * Keeps one usage per tracked resource and appends a text to the caller's error list when a use
 * does not fit it. Add, Barrier and Remove change the map, while the three Need checks only read
 * it. A handle that is not in the map is passed over without an error. There is no lock here:
 * Device makes these calls with its own mutex held.
 */
#include "sim/host/d3d12_states.h"

#include "sim/host/trace_text.h"
#include "sim/host/words.h"

namespace talvex::sim {

namespace {

using reshade::api::resource_usage;

// Direct3D 12's state bits of a usage: present, general and undefined are all the common state.
uint32_t Bits(resource_usage u) {
  if (u == resource_usage::present || u == resource_usage::undefined || u == resource_usage::general)
    return 0;
  // The bits of `general` are masked out, so they cannot make two otherwise equal states differ.
  return static_cast<uint32_t>(u) & ~static_cast<uint32_t>(resource_usage::general);
}

std::string Name(uint64_t resource) {
  return Hex(resource, 16);
}

}  // namespace

void ResourceStates::Add(uint64_t resource, resource_usage initial) {
  states_[resource] = initial;
}

void ResourceStates::Remove(uint64_t resource) {
  states_.erase(resource);
}

void ResourceStates::Barrier(uint32_t count, const reshade::api::resource* resources,
                             const resource_usage* from, const resource_usage* to,
                             std::vector<std::string>* errors) {
  if (resources == nullptr || from == nullptr || to == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    auto it = states_.find(resources[i].handle);
    if (it == states_.end()) continue;
    if (Bits(it->second) != Bits(from[i]))
      errors->push_back("barrier: " + Name(resources[i].handle) + " is " + words::UsageText(it->second) +
                        ", not " + words::UsageText(from[i]));
    // The new state is taken even after a mismatch, so one wrong barrier does not make the next
    // correct one fail. Entries apply in order: a second entry for the same resource is checked
    // against the first one's result.
    it->second = to[i];
  }
}

void ResourceStates::Need(const std::string& call, uint64_t resource, resource_usage needed,
                          std::vector<std::string>* errors) const {
  auto it = states_.find(resource);
  if (it == states_.end()) return;
  // The common state has no bits, so the second test reports it even when `needed` has none
  // either.
  if ((Bits(it->second) & Bits(needed)) != Bits(needed) || Bits(it->second) == 0)
    errors->push_back(call + ": " + Name(resource) + " is " + words::UsageText(it->second) + ", not " +
                      words::UsageText(needed));
}

void ResourceStates::NeedRead(const std::string& call, uint64_t resource,
                              std::vector<std::string>* errors) const {
  auto it = states_.find(resource);
  if (it == states_.end()) return;
  const uint32_t bits = Bits(it->second);
  // One shared bit is enough here, where Need asks for the full set.
  if (bits == 0 || (bits & static_cast<uint32_t>(resource_usage::shader_resource)) != 0) return;
  errors->push_back(call + ": " + Name(resource) + " is " + words::UsageText(it->second) + ", not " +
                    words::UsageText(resource_usage::shader_resource));
}

void ResourceStates::NeedPresent(uint64_t resource, std::vector<std::string>* errors) const {
  auto it = states_.find(resource);
  if (it == states_.end() || Bits(it->second) == 0) return;
  errors->push_back("present: " + Name(resource) + " is " + words::UsageText(it->second) + ", not " +
                    words::UsageText(resource_usage::present));
}

}  // namespace talvex::sim
