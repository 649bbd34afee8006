// The shader mod's attach and detach: the flags it derives from the custom shaders, the code
// it registers, one command action per non-zero hash, the handlers it registers with the
// host, and a detach that takes back only its own. Run on the module's objects linked into
// this test; each test detaches and empties the mod's maps again.
#include "mods/shader/shader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/command_action/command_action.h"

namespace talvex::mods::shader {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Host;
using sim::Process;

// The attach tests count code entries and do not compare their bytes, so the contents are
// arbitrary. Namespace-scope arrays keep a span over them valid from one test to the next.
const std::byte kCode[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
const std::byte kApiCode[2] = {std::byte{9}, std::byte{9}};

// Handlers differ in function type, hence the auto parameter; as void* their address can be
// compared with the one the host recorded.
void* Handler(auto fn) { return reinterpret_cast<void*>(fn); }

// The address must match as well as the event, so a different handler on the same event does not
// count.
bool Registered(addon_event ev, void* handler) {
  for (const sim::EventRegistration& r : Host::Get().Registrations(ev))
    if (r.handler == handler) return true;
  return false;
}

// Callback records of an owner for a hash in the shared command-action table.
std::size_t Records(std::uint32_t hash, std::uint64_t owner) {
  std::size_t n = 0;
  utils::command_action::CommandActionPayload* payload = utils::command_action::Payload();
  if (payload == nullptr) return 0;
  // Owners share the vector of a hash, so its records are filtered by owner. The lambda runs only
  // when the hash is present; otherwise n stays 0.
  payload->by_hash.if_contains(hash, [&](const base::Vector<utils::command_action::ActionCallback>& v) {
    n = static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](const auto& r) { return r.owner == owner; }));
  });
  return n;
}

std::size_t Size(utils::shader::SourceMap& map) { return map.size(); }

void Neutral(void*, std::uint64_t, utils::command_action::CommandActionResult*) {}

class ShaderModAttachTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::StartProcess(); }
  // Also called by hand between table cases, so it must leave a state from which SetUp can start
  // again. The registrations are checked before the process is reset, while they still show what
  // the detach left behind.
  void TearDown() override {
    // Runs whether or not the test has already detached: with nothing attached, a detach leaves no
    // registration either.
    Attach(DLL_PROCESS_DETACH, std::vector<CustomShader>{}, nullptr);
    utils::command_action::RemoveOwner(kOtherOwner);
    CustomShaders().erase_if([](const std::uint32_t&, CustomShader&) { return true; });
    utils::shader::Sources& s = utils::shader::ModuleSources();
    s.runtime.erase_if([](const std::uint32_t&, utils::shader::CodeSpan&) { return true; });
    s.compile_time.erase_if([](const std::uint32_t&, utils::shader::CodeSpan&) { return true; });
    s.api_runtime.clear();
    s.api_compile_time.clear();
    // This flag belongs to the module, not to the simulated process, so it is put back by hand for
    // the next attach.
    utils::shader::substitute_replacement_at_bind = true;
    // The registry outlives every module's attach, and its AND byte is never raised again:
    // the next test starts from a fresh one's value.
    if (utils::shader::Registry() != nullptr) utils::shader::Registry()->substitute_at_bind = 1;
    EXPECT_THAT(Host::Get().Registrations(), ::testing::IsEmpty());
    Process::Get().Reset();
  }
  static std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    // The search for ':' starts at index 14, past the "::" of "mods::shader", and cuts the line
    // there, so the values logged after it do not matter. A line with no further colon, such as
    // "mods::shader attached.", gives npos and is kept whole.
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.text.rfind("mods::shader", 0) == 0) lines.push_back(e.text.substr(0, e.text.find(':', 14)));
    return lines;
  }
  // Must differ from OwnerTag(), or Records could not tell the two owners apart.
  static constexpr std::uint64_t kOtherOwner = 0x5151;
  float injection_[15] = {};
};

TEST_F(ShaderModAttachTest, AttachFollowsTheCustomShadersItIsGiven) {
  struct Case {
    const char* name;
    std::vector<CustomShader> shaders;
    bool injection;
    std::size_t runtime, api_runtime, records;  // code entries, records for hash 0x10
    bool substitute;                             // the registry's byte 2049 afterwards
    std::vector<std::string> lines;
  };
  CustomShader plain(0x10, kCode);
  CustomShader zero(0, kCode);
  // No general code, only an entry for D3D12: the api_runtime count must be 1 and runtime 0, yet
  // hash 0x10 still gets its five records.
  CustomShader api_only(0x10, {});
  api_only.code_by_api[device_api::d3d12] = kApiCode;
  // A copy, so plain stays without the callback for the last case. The attach alone must bring the
  // registry's byte to 0; no command is issued here.
  CustomShader decides = plain;
  decides.allow_replace = [](command_list*) { return false; };
  const std::vector<std::string> full = {"mods::shader attached.", "mods::shader(Attached Custom Shaders",
                                         "mods::shader(Attached Injections"};
  const std::vector<std::string> no_injection = {"mods::shader attached.", "mods::shader(Attached Custom Shaders"};
  std::vector<Case> cases;
  cases.push_back({"no shaders", {}, true, 0, 0, 0, true, full});
  cases.push_back({"hash 0 keeps its code, no action", {zero}, true, 1, 0, 0, true, full});
  cases.push_back({"code for one API only", {api_only}, true, 0, 1, 5, true, full});
  cases.push_back({"allow_replace decides per command", {decides}, true, 1, 0, 5, false, full});
  cases.push_back({"no injection block", {plain}, false, 1, 0, 5, true, no_injection});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_replacement_only = true;
    // Lines() reads the whole host log, so anything logged before this attach has to go first.
    Host::Get().ClearTrace();
    Attach(DLL_PROCESS_ATTACH, c.shaders, c.injection ? injection_ : nullptr);
    EXPECT_EQ(Lines(), c.lines);
    utils::shader::Sources& s = utils::shader::ModuleSources();
    EXPECT_EQ(Size(s.runtime), c.runtime);
    EXPECT_EQ(Size(s.compile_time), 0u);  // runtime replacement only
    std::size_t api = 0;
    for (auto& [k, map] : s.api_runtime) api += map->size();
    EXPECT_EQ(api, c.api_runtime);
    EXPECT_EQ(Records(0x10, OwnerTag()), c.records);
    EXPECT_EQ(Records(0, OwnerTag()), 0u);
    ASSERT_NE(utils::shader::Registry(), nullptr);
    EXPECT_EQ(utils::shader::Registry()->substitute_at_bind, c.substitute ? 1 : 0);
    EXPECT_EQ(Flags().any_allow_replace, !c.substitute);
    EXPECT_EQ(Registered(addon_event::create_pipeline_layout, Handler(&OnCreatePipelineLayout)), c.injection);
    EXPECT_TRUE(Registered(addon_event::init_device, Handler(&OnInitDevice)));
    EXPECT_FALSE(Registered(addon_event::present, Handler(&OnPresent)));
    // Each case gets a process of its own. Ending on SetUp matters, because the framework runs
    // TearDown once more after the last case.
    TearDown();
    SetUp();
  }
}

TEST_F(ShaderModAttachTest, ASecondAttachAddsNothingAndDetachTakesBackOnlyItsOwn) {
  // Detach without an attach only passes the reason on.
  Attach(DLL_PROCESS_DETACH, std::vector<CustomShader>{}, nullptr);
  EXPECT_THAT(Host::Get().Registrations(), ::testing::IsEmpty());

  const std::vector<CustomShader> shaders = {CustomShader(0x10, kCode), CustomShader(0x20, kCode)};
  Attach(DLL_PROCESS_ATTACH, shaders, injection_);
  const std::size_t registrations = Host::Get().Registrations().size();
  // The repeat must change nothing: the hash keeps five records instead of ten, and the map its
  // two shaders.
  Attach(DLL_PROCESS_ATTACH, shaders, injection_);
  EXPECT_EQ(Host::Get().Registrations().size(), registrations);
  EXPECT_EQ(Records(0x10, OwnerTag()), 5u);
  EXPECT_EQ(CustomShaders().size(), 2u);

  // Another owner's action on the same hash stays through the detach.
  utils::command_action::SetActionCallbacks(0x10, 1, kOtherOwner, 7, {&Neutral, &Neutral, &Neutral, &Neutral, &Neutral});
  Attach(DLL_PROCESS_DETACH, shaders, injection_);
  EXPECT_EQ(Records(0x10, OwnerTag()), 0u);
  EXPECT_EQ(Records(0x10, kOtherOwner), 1u);
  // Checking the handlers by name makes a failure print the event concerned; the empty check after
  // the loop covers handlers not listed here.
  for (const auto& [ev, handler] :
       std::vector<std::pair<addon_event, void*>>{{addon_event::init_device, Handler(&OnInitDevice)},
                                                  {addon_event::destroy_device, Handler(&OnDestroyDevice)},
                                                  {addon_event::create_pipeline_layout, Handler(&OnCreatePipelineLayout)},
                                                  {addon_event::init_pipeline_layout, Handler(&OnInitPipelineLayout)},
                                                  {addon_event::destroy_pipeline_layout, Handler(&OnDestroyPipelineLayout)}})
    EXPECT_FALSE(Registered(ev, handler)) << reshade::addon_event_name(ev);
  EXPECT_THAT(Host::Get().Registrations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace talvex::mods::shader
