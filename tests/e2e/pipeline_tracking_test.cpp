// Pipeline tracking across modules: two copies of the framework fixture with tracking on
// share one table, one of them registers the handlers, and both copies' functions run on
// each record. A copy that goes withdraws its functions after its PipelineUtil detached,
// and the next module leads.
#include "e2e/sim_fixture.h"
#include "sim/host/devices.h"

namespace talvex::testing {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Devices;
using sim::Host;
using sim::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class PipelineTrackingTest : public SimTest {
 protected:
  HMODULE LoadFixture(const std::string& name) {
    std::string error;
    HMODULE m = Process::Get().LoadLibrary(sim::CopyModuleFile(TALVEX_FRAMEWORK_FIXTURE_PATH, name), name, &error);
    EXPECT_TRUE(error.empty()) << error;
    return m;
  }
  // "MODULE TEXT" of every level-4 line.
  static std::vector<std::string> Debug() {
    std::vector<std::string> lines;
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.level == 4) lines.push_back(e.module + " " + e.text);
    return lines;
  }
  static std::vector<std::string> Handlers(addon_event ev) {
    std::vector<std::string> modules;
    for (const auto& r : Host::Get().Registrations(ev)) modules.push_back(r.module);
    return modules;
  }
};

TEST_F(PipelineTrackingTest, TwoCopiesShareOneTableAndTheLaterLeadsOnceTheFirstIsGone) {
  Start();
  Host::Get().config().Set("framework-fixture", "tracking", "1");
  HMODULE a = LoadFixture("fixture-a.so");
  HMODULE b = LoadFixture("fixture-b.so");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (addon_event ev : {addon_event::init_pipeline, addon_event::create_pipeline, addon_event::bind_pipeline,
                         addon_event::destroy_pipeline})
    EXPECT_THAT(Handlers(ev), ElementsAre("fixture-a.so")) << reshade::addon_event_name(ev);
  // destroy_device has the other trackers' handlers beside PipelineUtil's, all the
  // leader's, and each copy's own shader-mod and swap-chain-mod handlers.
  EXPECT_THAT(Handlers(addon_event::destroy_device), ::testing::Contains(std::string("fixture-b.so")).Times(2));

  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  std::vector<uint8_t> code = {0xef, 0xbe};  // any bytes: the init hook looks for a hash
  shader_desc ps{code.data(), code.size(), nullptr, 0, nullptr, nullptr};
  pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &ps};
  Host::Get().ClearTrace();
  pipeline p = Devices::CreatePipeline(d, {0}, 1, &sub);
  ASSERT_NE(p.handle, 0u);
  // Both copies' hooks, in the order they were added, on one record.
  const std::vector<std::string> init = Debug();
  ASSERT_EQ(init.size(), 4u);
  EXPECT_EQ(init[0].rfind("fixture-a.so fixture::OnCreate(", 0), 0u);
  EXPECT_EQ(init[1].rfind("fixture-b.so fixture::OnCreate(", 0), 0u);
  EXPECT_EQ(init[2].substr(0, 30), "fixture-a.so fixture::OnInit(k");
  EXPECT_EQ(init[2].substr(init[2].find("generation")), init[3].substr(init[3].find("generation")));

  // The table has moved on to the second copy alone once the first is gone.
  ASSERT_TRUE(Process::Get().FreeLibrary(a));
  EXPECT_THAT(Host::Get().LeakedRegistrations(), IsEmpty());
  for (addon_event ev : {addon_event::init_pipeline, addon_event::create_pipeline, addon_event::bind_pipeline,
                         addon_event::destroy_pipeline})
    EXPECT_THAT(Handlers(ev), ElementsAre("fixture-b.so")) << reshade::addon_event_name(ev);
  // destroy_device has the other trackers' handlers beside PipelineUtil's.
  EXPECT_THAT(Handlers(addon_event::destroy_device), ::testing::Each(std::string("fixture-b.so")));
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  Host::Get().ClearTrace();
  Devices::Issue<addon_event::bind_pipeline>(q->immediate(), &command_list::bind_pipeline, pipeline_stage::all, p);
  // The shader utility's provider leaves a pipeline that nothing replaced unsettled at the
  // first pass, so every provider is asked a second time without the record.
  EXPECT_THAT(Debug(), ElementsAre("fixture-b.so fixture::Provide(stages=0x7fffffff, kind=1, record=1)",
                                   "fixture-b.so fixture::OnBind(stages=0x7fffffff, kind=1)",
                                   "fixture-b.so fixture::Provide(stages=0x7fffffff, kind=1, record=0)"));
  Host::Get().ClearTrace();
  Devices::DestroyPipeline(d, p);
  EXPECT_THAT(Debug(), ElementsAre("fixture-b.so fixture::OnDestroy(kind=1, shaders=1, replacement=0)",
                                   "fixture-b.so fixture::OnPipelinesChanged()"));
  Devices::DestroyDevice(d);
  ASSERT_TRUE(Process::Get().FreeLibrary(b));
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
  EXPECT_THAT(Host::Get().LeakedRegistrations(), IsEmpty());
}

TEST_F(PipelineTrackingTest, ABadTrackingValueIsRefusedWithALine) {
  Start();
  Host::Get().config().Set("framework-fixture", "tracking", "yes");
  HMODULE m = LoadFixture("fixture.so");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> logs;
  for (const sim::LogEntry& e : Host::Get().Logs()) logs.push_back(std::to_string(e.level) + " " + e.text);
  EXPECT_THAT(logs, ElementsAre("2 framework_fixture::ReadSection(tracking: expected 0 or 1, got \"yes\")",
                                "3 ResourceUtil attached.", "3 utils::swapchain attached.",
                                "3 Resource upgrade attached.", "3 mods::swapchain attached.",
                                "3 PipelineUtil attached.", "3 State attached.", "3 PipelineLayoutUtil attached.", "3 utils::shader attached.",
                                "3 DescriptorTableUtil attached.", "3 mods::shader attached.",
                                "3 utils::command_action attached...",
                                StartsWith("3 mods::shader(Attached Custom Shaders: 0 from "),
                                StartsWith("3 mods::shader(Attached Injections: 15 at "), "3 fixture attached."));
  // Tracking stays off: the shader utility hooks pipeline creation, the fixture does not.
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  std::vector<uint8_t> code = {0xef, 0xbe};
  shader_desc ps{code.data(), code.size(), nullptr, 0, nullptr, nullptr};
  pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &ps};
  Host::Get().ClearTrace();
  pipeline p = Devices::CreatePipeline(d, {0}, 1, &sub);
  ASSERT_NE(p.handle, 0u);
  for (const std::string& line : Debug()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("fixture::")));
  Devices::DestroyPipeline(d, p);
  Devices::DestroyDevice(d);
  ASSERT_TRUE(Process::Get().FreeLibrary(m));
}

}  // namespace
}  // namespace talvex::testing
