// A second add-on of the same framework, with nothing of a game in it: the framework's
// own sources behind an entry of its own. It registers, takes the ImGui table and runs
// the framework's attach chain the way the game module does, so that the framework can
// be loaded, and later driven down paths that the game never switches on, on its own
// and beside the game module.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>
#include <map>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/entry.h"
#include "frame/host.h"
#include "frame/log.h"
#include "upgrade.h"
#include "mods/shader/shader.h"
#include "mods/swapchain/swapchain.h"
#include "platform/windows.h"
#include "tracking.h"
#include "actions.h"
#include "device_proxy_key.h"
#include "utils/state/state.h"

// The host reads these two by name.
extern "C" {
TALVEX_EXPORT const char* NAME = "Talvex Framework Fixture";
TALVEX_EXPORT const char* DESCRIPTION = "An add-on of the Talvex framework without a game, for its tests";
}

namespace talvex::framework_fixture {

namespace {

// The section of the host's configuration whose keys switch framework paths on.
constexpr char kSection[] = "framework-fixture";

// One key of the section and what its value switches on.
struct SectionKey {
  const char* name;
  void (*apply)(std::string_view value);
};

// track=OPT,...: the state tracker's options by name ("all" for all_state).
void ApplyTrack(std::string_view value) {
  namespace st = utils::state;
  const std::pair<std::string_view, std::uint8_t*> options[] = {
      {"all", &st::track_all_state},           {"all_state", &st::track_all_state},
      {"bound_pipelines", &st::track_bound_pipelines}, {"render_targets", &st::track_render_targets},
      {"pipeline_states", &st::track_pipeline_states}, {"viewports", &st::track_viewports},
      {"buffers", &st::track_buffers},         {"push_constants", &st::track_push_constants},
      {"push_descriptors", &st::track_push_descriptors}, {"descriptor_tables", &st::track_descriptor_tables}};
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view name = value.substr(0, comma);
    bool known = false;
    for (const auto& [option, byte] : options)
      if (option == name) {
        *byte = 1;
        known = true;
      }
    if (!known) Log(LogLevel::error) << "framework_fixture::track(unknown option: " << name << ")";
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
}

// Switched on by `tracking=1`: the pipeline, pipeline-layout and descriptor-table trackers
// with the fixture's functions in their lists (tracking.h).
bool tracking = false;

// A switch key takes 0 or 1; anything else is refused with a line and leaves it off.
bool ParseSwitch(const char* key, std::string_view value) {
  if (value == "0" || value == "1") return value == "1";
  Log(LogLevel::warning) << "framework_fixture::ReadSection(" << key << ": expected 0 or 1, got \"" << value
                         << "\")";
  return false;
}

// The keys, read in this order at the first process attach of a load. A new key is one
// row here; a key that is missing leaves the framework as its defaults do.
namespace up = upgrade_keys;
constexpr SectionKey kSectionKeys[] = {
    {"tracking", [](std::string_view value) { tracking = ParseSwitch("tracking", value); }},
    {"track", &ApplyTrack},
    {"actions", &ApplyActionsKey},
    {"target0", &up::ReadTargetKey<0>}, {"target1", &up::ReadTargetKey<1>}, {"target2", &up::ReadTargetKey<2>},
    {"target3", &up::ReadTargetKey<3>}, {"target4", &up::ReadTargetKey<4>}, {"target5", &up::ReadTargetKey<5>},
    {"target6", &up::ReadTargetKey<6>}, {"target7", &up::ReadTargetKey<7>}, {"color_space", &up::ReadColorSpace},
    {"device_proxy", &ApplyDeviceProxyKey}, {"shared_target", &ApplySharedTargetKey},
    {"upgrade_target", &ApplyUpgradeTargetKey},
};

// The snapshots that game scripts' capture lines took, by name.
std::map<std::string, utils::state::Snapshot> snapshots;

// The block of 15 floats that the mods would feed to shaders; this add-on's own.
float constants[15] = {};
// No game shaders to replace.
const mods::shader::CustomShaderTable custom_shaders;

// Set once the section has been read in this load of the module.
bool startup_done = false;

// A key's value as text, asked for by size first as the settings' text values are; empty
// when the key is missing or the host has no configuration export.
std::optional<std::string> ReadValue(const char* key) {
  size_t size = 0;
  if (!frame::GetConfigValue(kSection, key, nullptr, &size) || size == 0 || size == SIZE_MAX) return std::nullopt;
  try {
    std::vector<char> buffer(size + 1, '\0');
    size_t buffer_size = buffer.size();
    if (!frame::GetConfigValue(kSection, key, buffer.data(), &buffer_size)) return std::nullopt;
    buffer.back() = '\0';
    return std::string(buffer.data());
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "framework_fixture::ReadValue(" << key << ", " << e.what() << ")";
    return std::nullopt;
  }
}

void ReadSection() {
  for (const SectionKey& key : kSectionKeys) {
    if (std::optional<std::string> value = ReadValue(key.name)) key.apply(*value);
  }
}

// In the order a framework utility would attach them: hash_shaders and PipelineUtil, the
// layout trackers, then the fixture's functions. PipelineUtil detaches first, so that the
// functions withdrawn after it cannot make this module join its store again.
void AttachTracking(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    frame::RunEntry("framework_fixture::AttachPipelineTracking", [] { AttachPipelineTracking(DLL_PROCESS_ATTACH); });
    frame::RunEntry("framework_fixture::AttachLayoutTracking", [] { AttachLayoutTracking(DLL_PROCESS_ATTACH); });
    frame::RunEntry("framework_fixture::ListPipelineFunctions", [] { ListPipelineFunctions(true); });
  } else if (reason == DLL_PROCESS_DETACH) {
    frame::RunEntry("framework_fixture::AttachPipelineTracking", [] { AttachPipelineTracking(DLL_PROCESS_DETACH); });
    frame::RunEntry("framework_fixture::ListPipelineFunctions", [] { ListPipelineFunctions(false); });
    frame::RunEntry("framework_fixture::AttachLayoutTracking", [] { AttachLayoutTracking(DLL_PROCESS_DETACH); });
  }
}

// The settings are left out: attached with an empty list they would still put up a page
// titled like the game's, holding only the preset selector.
// The fixture's tracking goes after the mods and before them at detach, so that PipelineUtil
// is the first thing to go.
void AttachChain(DWORD reason) {
  if (tracking && reason == DLL_PROCESS_DETACH) AttachTracking(reason);
  frame::RunEntry("mods::swapchain::Attach", [&] { mods::swapchain::Attach(reason, constants); });
  frame::RunEntry("mods::shader::Attach", [&] { mods::shader::Attach(reason, custom_shaders, constants); });
  if (tracking && reason != DLL_PROCESS_DETACH) AttachTracking(reason);
  frame::RunEntry("framework_fixture::AttachActions", [&] { AttachActions(reason); });
}

BOOL ProcessAttach(HMODULE instance) {
  if (!frame::RegisterWithHost(instance)) return FALSE;

  if (!startup_done) {
    ReadSection();
    startup_done = true;
  }

  AttachChain(DLL_PROCESS_ATTACH);
  up::Attach(DLL_PROCESS_ATTACH);
  Log(LogLevel::info) << "fixture attached.";
  return TRUE;
}

BOOL ProcessDetach(HMODULE instance) {
  frame::UnregisterFromHost(instance);
  up::Attach(DLL_PROCESS_DETACH);
  snapshots.clear();
  AttachChain(DLL_PROCESS_DETACH);
  return TRUE;
}

const char* ApiName(std::uint32_t index) {
  static const char* const kNames[] = {"d3d9", "d3d10", "d3d11", "d3d12", "opengl", "vulkan"};
  return index < 6 ? kNames[index] : "none";
}

}  // namespace

}  // namespace talvex::framework_fixture

// Game scripts' state lines run here, where the snapshots live: "capture" (arg: the
// snapshot's name) writes "empty" or "API pipelines=N sampler_states=M"; "apply" re-issues a
// snapshot; "bound" (arg: a pipeline stage) writes "PIPELINE stage=S kind=K seq=N" or "-".
extern "C" TALVEX_EXPORT int TalvexFixtureState(const char* op, reshade::api::command_list* list, const char* arg,
                                                char* out, size_t size) {
  namespace st = talvex::utils::state;
  using talvex::framework_fixture::snapshots;
  if (op == nullptr || arg == nullptr || out == nullptr || size == 0) return 0;
  out[0] = '\0';
  try {
    const std::string_view what(op);
    if (what == "capture") {
      std::optional<st::Snapshot> s = st::CaptureState(list);
      if (!s) {
        snapshots.erase(arg);
        std::snprintf(out, size, "empty");
        return 1;
      }
      const size_t pipelines = std::visit(
          [](const auto& b) -> size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>)
              return 0;
            else
              return b.common.ordered_pipelines.size();
          },
          s->body);
      std::snprintf(out, size, "%s pipelines=%zu sampler_states=%zu",
                    talvex::framework_fixture::ApiName(s->index()), pipelines, s->sampler_states.size());
      snapshots.insert_or_assign(arg, std::move(*s));
      return 1;
    }
    if (what == "apply") {
      auto it = snapshots.find(arg);
      st::ApplyState(list, it == snapshots.end() ? st::Snapshot::Body{} : it->second.body);
      return 1;
    }
    if (what == "bound") {
      st::BoundPipelineSlot slot;
      const auto stage = static_cast<std::uint32_t>(std::strtoul(arg, nullptr, 0));
      const std::uint64_t pipeline = st::GetBoundPipeline(st::GetRecord(list), stage, &slot);
      if (pipeline == 0 && slot.stage == st::kAllStages)
        std::snprintf(out, size, "-");
      else
        std::snprintf(out, size, "0x%016llx stage=0x%x kind=%u seq=%llu", static_cast<unsigned long long>(pipeline),
                      slot.stage, static_cast<unsigned>(slot.kind), static_cast<unsigned long long>(slot.sequence));
      return 1;
    }
  } catch (const std::exception& e) {
    talvex::Log(talvex::LogLevel::error) << "framework_fixture::TalvexFixtureState(" << e.what() << ")";
  }
  return 0;
}

TALVEX_DLL_ENTRY BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  using namespace talvex::framework_fixture;
  using talvex::frame::OwnModule;
  // The own handle is the one the first call brought, whatever its reason.
  if (OwnModule() == nullptr) talvex::frame::SetOwnModule(reinterpret_cast<HMODULE>(instance));
  HMODULE own = OwnModule();
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return ProcessAttach(own);
    case DLL_PROCESS_DETACH:
      return ProcessDetach(own);
    default:
      AttachChain(reason);
      return TRUE;
  }
}
