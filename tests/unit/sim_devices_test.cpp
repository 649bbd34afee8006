// The simulated host's objects: the order of their events, the records a device keeps, the
// text a command list records and the native DXGI swap chain.
#include "sim/host/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/process/dxgi.h"
#include "sim/process/simulation.h"

namespace talvex {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Devices;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An arbitrary non-null pointer that stands for a window. The tests only pass it on and compare
// it, so the host must hand it through unchanged.
void* const kWindow = reinterpret_cast<void*>(0x2000);

// What the test's handlers saw, and what they answer.
struct Seen {
  // One text entry per handled event, in order of arrival. The tests compare these strings
  // exactly, so changing a handler's wording means changing the expected lists too.
  std::vector<std::string> events;
  // Runs parallel to events: entry i is the thread on which events[i] was raised.
  std::vector<std::thread::id> threads;
  bool change = false;  // create handlers change the description ...
  bool answer = false;  // ... and return this
  // Runs inside the handler, so get_id() names the thread the host raised the event on. There is
  // no lock, so handlers must not run on several threads at once.
  void Add(std::string e) {
    events.push_back(std::move(e));
    threads.push_back(std::this_thread::get_id());
  }
} seen;

std::string Bool(bool b) {
  return b ? "true" : "false";
}

// The API is logged as its number, so d3d11 (0xb000) reads "create_device 45056". The version is
// written whatever the answer is, which lets a test see whether the host drops the change after a
// false return.
bool OnCreateDevice(device_api api, uint32_t& version) {
  seen.Add("create_device " + std::to_string(static_cast<uint32_t>(api)));
  if (seen.change) version = 0x9100;
  return seen.answer;
}
void OnInitDevice(device*) {
  seen.Add("init_device");
}
void OnDestroyDevice(device*) {
  seen.Add("destroy_device");
}
void OnInitCommandList(command_list*) {
  seen.Add("init_command_list");
}
void OnDestroyCommandList(command_list*) {
  seen.Add("destroy_command_list");
}
// The " hwnd" suffix appears only if the host passed exactly kWindow, so the log shows that the
// window survives both creation and a resize.
bool OnCreateSwapchain(device_api, swapchain_desc& desc, void* hwnd) {
  seen.Add("create_swapchain " + std::to_string(desc.back_buffer.texture.width) +
           (hwnd == kWindow ? " hwnd" : ""));
  if (seen.change) desc.back_buffer.texture.format = format::r10g10b10a2_unorm;
  return seen.answer;
}
// Asks the swap chain for its buffer count while the event is running, so the buffers must already
// exist by then.
void OnInitSwapchain(swapchain* s, bool resize) {
  seen.Add("init_swapchain " + Bool(resize) + " " + std::to_string(s->get_back_buffer_count()));
}
void OnDestroySwapchain(swapchain*, bool resize) {
  seen.Add("destroy_swapchain " + Bool(resize));
}
void OnInitEffectRuntime(effect_runtime*) {
  seen.Add("init_effect_runtime");
}
void OnDestroyEffectRuntime(effect_runtime*) {
  seen.Add("destroy_effect_runtime");
}
// Logs the index that is current while the event runs. The host has to move on to the next buffer
// after the event, or the first present would not read 0.
void OnPresent(command_queue*, swapchain* s, const rect*, const rect*, uint32_t, const rect*) {
  seen.Add("present " + std::to_string(s->get_current_back_buffer_index()));
}
// Writes the texture half of the description, which shares storage with the buffer half, so a test
// that sets change should create textures only.
bool OnCreateResource(device*, resource_desc& desc, subresource_data*, resource_usage) {
  seen.Add("create_resource");
  if (seen.change) desc.texture.format = format::r16g16b16a16_float;
  return seen.answer;
}
// Logs the format as a number, so a test can tell whether the description in the event is the one
// a create handler changed.
void OnInitResource(device*, const resource_desc& desc, const subresource_data*, resource_usage, resource) {
  seen.Add("init_resource " + std::to_string(static_cast<uint32_t>(desc.texture.format)));
}
// With answer set to true the host takes the draw as handled and leaves it out of the list.
bool OnDraw(command_list*, uint32_t, uint32_t, uint32_t, uint32_t) {
  seen.Add("draw");
  return seen.answer;
}
bool OnSetFullscreen(swapchain*, bool, void*) {
  seen.Add("set_fullscreen_state");
  return seen.answer;
}

// The parameter type comes from the event's traits, so a handler with the wrong signature fails to
// compile here, before the cast to void* hides its type. The event can't be deduced from the
// handler and has to be named at each call.
template <addon_event ev>
void Handle(typename reshade::addon_event_traits<ev>::type handler) {
  sim::Host::RegisterEvent(ev, reinterpret_cast<void*>(handler));
}

resource_desc SimDevicesTest_Texture();

// Restarts the simulated process around each test. Tests that expect exact handles, such as
// 0x0000000000000101 for the first device, or an empty event log depend on that fresh start.
class SimDevicesTest : public ::testing::Test {
 protected:
  // seen is reset after the restart, so an entry added while the old process goes away can't reach
  // the new test.
  void SetUp() override {
    sim::StartProcess();
    seen = {};
  }
  // Many tests leave their device alive, so the process is restarted here as well to keep those
  // objects from reaching whichever test runs next.
  void TearDown() override { sim::StartProcess(); }

  // Registers lifecycle handlers only. Resource and draw events are left out, so they can't mix
  // into the exact sequence a lifecycle test expects.
  void HandleLifecycle() {
    Handle<addon_event::create_device>(OnCreateDevice);
    Handle<addon_event::init_device>(OnInitDevice);
    Handle<addon_event::destroy_device>(OnDestroyDevice);
    Handle<addon_event::init_command_list>(OnInitCommandList);
    Handle<addon_event::destroy_command_list>(OnDestroyCommandList);
    Handle<addon_event::create_swapchain>(OnCreateSwapchain);
    Handle<addon_event::init_swapchain>(OnInitSwapchain);
    Handle<addon_event::destroy_swapchain>(OnDestroySwapchain);
    Handle<addon_event::init_effect_runtime>(OnInitEffectRuntime);
    Handle<addon_event::destroy_effect_runtime>(OnDestroyEffectRuntime);
    Handle<addon_event::present>(OnPresent);
  }

  // The default width of 64 and the fixed height of 32 appear in the text the tracing test
  // expects.
  static resource_desc Texture(uint32_t width = 64) {
    resource_desc d{};
    d.type = resource_type::texture_2d;
    d.texture = {width, 32, 1, 1, format::r8g8b8a8_unorm, 1};
    d.heap = memory_heap::gpu_only;
    d.usage = resource_usage::shader_resource;
    return d;
  }
  // Uses upload memory because tests map these buffers and write to them from the CPU. The second
  // value is the stride, which is 0 for plain bytes.
  static resource_desc Buffer(uint64_t size) {
    resource_desc d{};
    d.type = resource_type::buffer;
    d.buffer = {size, 0};
    d.heap = memory_heap::cpu_to_gpu;
    d.usage = resource_usage::constant_buffer;
    return d;
  }
};

// Gives the same description as Texture() with its default width. The fixture's version is
// protected, so handlers that are free functions can't call it; keep the two alike.
resource_desc SimDevicesTest_Texture() {
  resource_desc d{};
  d.type = resource_type::texture_2d;
  d.texture = {64, 32, 1, 1, format::r8g8b8a8_unorm, 1};
  d.heap = memory_heap::gpu_only;
  d.usage = resource_usage::shader_resource;
  return d;
}

// The second init_command_list comes from the queue, which brings its own immediate list. With two
// buffers, three presents log 0, 1 and 0 again.
TEST_F(SimDevicesTest, LifecycleEventsComeInTheHostsOrderOnTheCallingThread) {
  HandleLifecycle();
  sim::Device* device = Devices::CreateDevice(device_api::d3d11);
  Devices::CreateCommandList(device);
  sim::CommandQueue* queue = Devices::CreateCommandQueue(device);
  sim::Swapchain* swapchain =
      Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(800, 600), kWindow);
  Devices::CreateEffectRuntime(swapchain);
  Devices::Present(queue, swapchain);
  Devices::Present(queue, swapchain);
  Devices::Present(queue, swapchain);
  // A resize is logged as destroy, create, init, with true in the destroy and init events. The
  // create handler sees the new width of 1024 and the init handler the new count of 3.
  Devices::ResizeSwapchain(swapchain, 1024, 768, format::unknown, 3);
  // Nothing else is destroyed by hand: the device takes down its children first, the runtime
  // before its swap chain, then both lists, and itself last.
  Devices::DestroyDevice(device);

  EXPECT_THAT(
      seen.events,
      ElementsAre("create_device 45056", "init_device", "init_command_list", "init_command_list",
                  "create_swapchain 800 hwnd", "init_swapchain false 2", "init_effect_runtime", "present 0",
                  "present 1", "present 0", "destroy_swapchain true", "create_swapchain 1024 hwnd",
                  "init_swapchain true 3", "destroy_effect_runtime", "destroy_swapchain false",
                  "destroy_command_list", "destroy_command_list", "destroy_device"));
  for (auto id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_THAT(Devices::All(), IsEmpty());
}

// The handlers change the description in both rounds and only their return value differs, so the
// first row expects the host's own values and the second the changed ones.
TEST_F(SimDevicesTest, CreateHandlersChangesCountOnlyWhenTheyReturnTrue) {
  Handle<addon_event::create_device>(OnCreateDevice);
  Handle<addon_event::create_swapchain>(OnCreateSwapchain);
  Handle<addon_event::create_resource>(OnCreateResource);
  Handle<addon_event::init_resource>(OnInitResource);
  struct Case {
    bool answer;
    uint32_t version;
    format swapchain_format;
    format resource_format;
  };
  for (const Case& c : {Case{false, 0x9000, format::r8g8b8a8_unorm, format::r8g8b8a8_unorm},
                        Case{true, 0x9100, format::r10g10b10a2_unorm, format::r16g16b16a16_float}}) {
    // Starts the round with an empty log and sets both switches again, so nothing carries over
    // from the round before.
    seen = {};
    seen.change = true;
    seen.answer = c.answer;
    sim::Device* device = Devices::CreateDevice(device_api::d3d9);
    EXPECT_EQ(device->api_version(), c.version);
    sim::Swapchain* swapchain =
        Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(8, 8), kWindow);
    EXPECT_EQ(swapchain->desc().back_buffer.texture.format, c.swapchain_format);
    // The accepted format must reach the back buffer's own record as well as the swap chain's
    // description, since callers may read either.
    EXPECT_EQ(device->get_resource_desc(swapchain->get_back_buffer(0)).texture.format, c.swapchain_format);
    resource r = Devices::CreateResource(device, Texture());
    EXPECT_EQ(device->get_resource_desc(r).texture.format, c.resource_format);
    // The init event reports what was created.
    EXPECT_EQ(seen.events.back(),
              "init_resource " + std::to_string(static_cast<uint32_t>(c.resource_format)));
    Devices::DestroyDevice(device);
  }
}

// A direct call on an interface is how an add-on acts, while the Devices functions act as the game
// and raise events. Handlers are registered for both kinds of call made here, so an empty log
// means that no event was raised.
TEST_F(SimDevicesTest, CallsThroughTheInterfacesRaiseNoEvents) {
  Handle<addon_event::create_resource>(OnCreateResource);
  Handle<addon_event::init_resource>(OnInitResource);
  Handle<addon_event::draw>(OnDraw);
  sim::Device* device = Devices::CreateDevice(device_api::d3d12);
  sim::CommandList* list = Devices::CreateCommandList(device);
  resource r{0};
  // Called on the device itself and not through Devices::CreateResource, which would raise
  // create_resource and init_resource.
  ASSERT_TRUE(device->create_resource(Texture(), nullptr, resource_usage::general, &r));
  list->draw(3, 1, 0, 0);
  EXPECT_THAT(seen.events, IsEmpty());
  EXPECT_THAT(list->Calls(), ElementsAre("draw(3, 1, 0, 0)"));
}

// Issue and SetFullscreenState return whether the command was carried out, so a handler's true
// turns into false for the caller.
TEST_F(SimDevicesTest, AHandlerReturningTrueSkipsTheCommand) {
  Handle<addon_event::draw>(OnDraw);
  Handle<addon_event::set_fullscreen_state>(OnSetFullscreen);
  sim::Device* device = Devices::CreateDevice(device_api::vulkan);
  sim::CommandList* list = Devices::CreateCommandList(device);
  sim::Swapchain* swapchain = Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(8, 8), kWindow);

  EXPECT_TRUE((Devices::Issue<addon_event::draw>(list, &command_list::draw, 3u, 1u, 0u, 0u)));
  EXPECT_TRUE(Devices::SetFullscreenState(swapchain, true));
  // Both handlers read this one flag, so from here on the draw and the fullscreen change are both
  // refused.
  seen.answer = true;
  EXPECT_FALSE((Devices::Issue<addon_event::draw>(list, &command_list::draw, 6u, 1u, 0u, 0u)));
  EXPECT_FALSE(Devices::SetFullscreenState(swapchain, false));

  EXPECT_THAT(seen.events, ElementsAre("draw", "set_fullscreen_state", "draw", "set_fullscreen_state"));
  // All four events were raised, but only the first draw got into the list; the one with 6
  // vertices was skipped.
  EXPECT_THAT(list->Calls(), ElementsAre("draw(3, 1, 0, 0)"));
  // Still true because the later switch back to windowed was refused and so left the state alone.
  EXPECT_TRUE(swapchain->fullscreen());
}

// Calls the list held when each command event came: void events after their command,
// bool events before it.
std::vector<size_t> calls_at_event;
// The downcast holds because the lists in these tests come from Devices::CreateCommandList.
// Calls() belongs to the simulated class and is not part of the interface.
void OnBindPipeline(command_list* list, pipeline_stage, pipeline) {
  calls_at_event.push_back(static_cast<sim::CommandList*>(list)->Calls().size());
}
// Returns false so that the draw goes ahead; otherwise the list would end with one call instead of
// two.
bool OnDrawCounting(command_list* list, uint32_t, uint32_t, uint32_t, uint32_t) {
  calls_at_event.push_back(static_cast<sim::CommandList*>(list)->Calls().size());
  return false;
}

// The bind is recorded first, so its handler counts 1. The draw's handler runs before the draw is
// recorded and so counts 1 as well, for the bind alone. With the orders swapped the counts would
// be 0 and 2.
TEST_F(SimDevicesTest, VoidCommandEventsComeAfterTheCommandAndBoolOnesBefore) {
  // The fixture resets seen but not this global, so the test has to empty it.
  calls_at_event.clear();
  Handle<addon_event::bind_pipeline>(OnBindPipeline);
  Handle<addon_event::draw>(OnDrawCounting);
  sim::Device* device = Devices::CreateDevice(device_api::d3d12);
  sim::CommandList* list = Devices::CreateCommandList(device);
  Devices::Issue<addon_event::bind_pipeline>(list, &command_list::bind_pipeline, pipeline_stage::all_graphics,
                                             pipeline{7});
  Devices::Issue<addon_event::draw>(list, &command_list::draw, 3u, 1u, 0u, 0u);
  EXPECT_THAT(calls_at_event, ElementsAre(1u, 1u));
  EXPECT_EQ(list->Calls().size(), 2u);
}

// An add-on's work inside the handlers: a resource of its own, one it forgets, a call on the list.
void OnInitDeviceMaking(device* d) {
  resource r{0};
  d->create_resource(SimDevicesTest_Texture(), nullptr, resource_usage::general, &r);
  // Overwrites the first handle, so the destroy below reaches only the second resource. The first,
  // 0x0000000000000102, is the one the report lists as leaked.
  d->create_resource(SimDevicesTest_Texture(), nullptr, resource_usage::general, &r);
  d->destroy_resource(r);
  const uint8_t key[16] = {1};
  // Never set back to 0, so the report counts it as one key left on the device.
  d->set_private_data(key, 42);
}
// Handles bind_pipeline and binds again from inside it. This does not recurse, because a call made
// on the interface raises no event.
void OnDrawBinding(command_list* list, pipeline_stage, pipeline) {
  list->bind_pipeline(pipeline_stage::pixel_shader, pipeline{0});
}

TEST_F(SimDevicesTest, TracingTellsTheGamesCallsFromTheAddonsAndReportsWhatTheAddonLeft) {
  // Has to come before the device is made, since the add-on's first traced calls happen in
  // init_device during CreateDevice.
  Devices::SetTracing(true);
  Handle<addon_event::init_device>(OnInitDeviceMaking);
  Handle<addon_event::bind_pipeline>(OnDrawBinding);
  sim::Device* device = Devices::CreateDevice(device_api::d3d11);
  device->set_name("dev");
  sim::CommandList* list = Devices::CreateCommandList(device);
  list->set_name("list");
  // Made on the game's side, so it gets no "dev" line in the trace and is not reported as a leak,
  // though nothing destroys it explicitly.
  resource game = Devices::CreateResource(device, Texture());
  sim::Names::Set(game.handle, "scene");
  // A texture handle is passed as the pipeline just so that the name "scene" shows up in the
  // recorded arguments. The game's line comes before the add-on's because bind_pipeline is raised
  // after the command.
  Devices::Issue<addon_event::bind_pipeline>(list, &command_list::bind_pipeline, pipeline_stage::all_graphics,
                                             pipeline{game.handle});
  Devices::DestroyDevice(device);

  std::vector<std::string> lines;
  // Lines that begin with "call" and a tab are left out of the comparison. In the rest the first
  // column is the kind of line, so "dev" there is not the name given to the device; in the leak
  // report's second column it is.
  for (const std::string& line : sim::Host::Get().Trace())
    if (line.rfind("call\t", 0) != 0) lines.push_back(sim::Names::Apply(line));
  const std::string desc = "texture2d width=64 height=32 format=r8g8b8a8_unorm levels=1 layers=1 samples=1 "
                           "usage=shader_resource, null, general";
  // The device had no name yet while init_device ran, so there it prints as its handle.
  EXPECT_THAT(lines, ElementsAre("dev\t0x0000000000000101\tcreate_resource(" + desc + ")\t0x0000000000000102",
                                 "dev\t0x0000000000000101\tcreate_resource(" + desc + ")\t0x0000000000000103",
                                 "dev\t0x0000000000000101\tdestroy_resource(0x0000000000000103)\tvoid",
                                 "cmd\tlist\tgame\tbind_pipeline(0x7fe, scene)",
                                 "cmd\tlist\taddon\tbind_pipeline(0x80, 0)"));
  std::vector<std::string> report;
  // Read after the device is destroyed, when whatever the add-on still holds counts as left
  // behind.
  for (const std::string& line : Devices::TakeReport()) report.push_back(sim::Names::Apply(line));
  EXPECT_THAT(report, ElementsAre("leak\tdev\tprivate data\t1 key", "leak\t0x0000000000000102\tresource"));
}

TEST_F(SimDevicesTest, DeviceKeepsRecordsUnderUniqueHandlesAndReportsMisuse) {
  sim::Device* device = Devices::CreateDevice(device_api::d3d11);
  resource tex{0}, buf{0};
  ASSERT_TRUE(device->create_resource(Texture(128), nullptr, resource_usage::shader_resource, &tex));
  ASSERT_TRUE(device->create_resource(Buffer(64), nullptr, resource_usage::general, &buf));
  resource_view_desc vd{};
  vd.type = resource_view_type::texture_2d;
  vd.format = format::r8g8b8a8_unorm;
  resource_view view{0};
  ASSERT_TRUE(device->create_resource_view(tex, resource_usage::shader_resource, vd, &view));
  sampler smp{0};
  ASSERT_TRUE(device->create_sampler(sampler_desc{}, &smp));

  // Binding 0 maps to register 13 in space 50. Such distinct numbers make a mixed-up field show
  // when the record is read back.
  descriptor_range range{0, 13, 50, 1, shader_stage::pixel, 1, descriptor_type::constant_buffer};
  pipeline_layout_param param{};
  param.type = pipeline_layout_param_type::descriptor_table;
  // Points at a local variable, so the device has to copy the ranges to keep them beyond the
  // caller's lifetime.
  param.descriptor_table = {1, &range};
  pipeline_layout layout{0};
  ASSERT_TRUE(device->create_pipeline_layout(1, &param, &layout));

  const uint8_t code[] = {'D', 'X', 'B', 'C'};
  shader_desc ps{code, sizeof(code), nullptr, 0, nullptr, nullptr};
  uint32_t topology = 4;
  pipeline_subobject subobjects[] = {{pipeline_subobject_type::pixel_shader, 1, &ps},
                                     {pipeline_subobject_type::primitive_topology, 1, &topology}};
  pipeline pipe{0};
  ASSERT_TRUE(device->create_pipeline(layout, 2, subobjects, &pipe));

  descriptor_table table{0};
  ASSERT_TRUE(device->allocate_descriptor_tables(1, layout, 0, &table));
  buffer_range cb{buf, 16, 32};
  // Writes one descriptor at binding 0, array offset 2, which is why the record is later looked up
  // under the key {0, 2}.
  descriptor_table_update update{table, 0, 2, 1, descriptor_type::constant_buffer, &cb};
  device->update_descriptor_tables(1, &update);

  std::vector<uint64_t> handles = {tex.handle,    buf.handle,  view.handle, smp.handle,
                                   layout.handle, pipe.handle, table.handle};
  // Sorting puts equal handles side by side, so unique() returns the end only if there are none.
  // The front is then the smallest, and if it is not 0 no handle is null.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
  EXPECT_NE(handles.front(), 0u);

  EXPECT_EQ(device->get_resource_desc(tex).texture.width, 128u);
  EXPECT_EQ(device->get_resource_from_view(view), tex);
  EXPECT_EQ(device->get_resource_view_desc(view).format, format::r8g8b8a8_unorm);
  EXPECT_EQ(device->PipelineLayouts().at(layout.handle).ranges[0][0].dx_register_space, 50u);
  // The record keeps its own copy in ranges and clears the caller's pointer, so nobody can follow
  // it to memory that may be gone.
  EXPECT_EQ(device->PipelineLayouts().at(layout.handle).params[0].descriptor_table.ranges, nullptr);
  const sim::PipelineRecord p = device->Pipelines().at(pipe.handle);
  EXPECT_EQ(p.layout, layout);
  // For a shader the record holds the code bytes themselves and not the shader_desc, whose pointer
  // belongs to the caller.
  EXPECT_EQ(std::string(p.subobjects[0].data.begin(), p.subobjects[0].data.end()), "DXBC");
  // Other subobjects are kept as raw bytes: the 32-bit value 4 in little-endian order is 4, 0, 0,
  // 0.
  EXPECT_EQ(p.subobjects[1].data, (std::vector<uint8_t>{4, 0, 0, 0}));
  const sim::Descriptor d = device->DescriptorTables().at(table.handle).descriptors.at({0, 2});
  // A buffer range is stored as three numbers: handle, offset 16 and size 32.
  EXPECT_EQ(d.value, (std::array<uint64_t, 3>{buf.handle, 16, 32}));
  descriptor_heap heap{0};
  uint32_t offset = 0;
  device->get_descriptor_heap_offset(table, 3, 1, &heap, &offset);
  EXPECT_NE(heap.handle, 0u);
  // Binding 3 plus array offset 1 gives slot 4 counted from the table's own start in the heap.
  EXPECT_EQ(offset, device->DescriptorTables().at(table.handle).heap_offset + 4);

  device->destroy_resource_view(view);
  device->destroy_resource(tex);
  device->destroy_resource(tex);     // twice
  device->destroy_pipeline({0});     // null is ignored, as the APIs do
  device->unmap_buffer_region(buf);  // never mapped
  // Asking about a destroyed resource gives an empty description of unknown type and adds no
  // error.
  EXPECT_EQ(device->get_resource_desc(tex).type, resource_type::unknown);
  EXPECT_EQ(device->Resources().count(tex.handle), 0u);
  // One error for the second destroy and one for the unmap without a map. The null pipeline and
  // the lookup of the destroyed texture add none.
  EXPECT_EQ(device->Errors().size(), 2u);
}

// Each row goes through the same steps: arm its switch, see the call fail without a trace, then
// see the same call succeed.
TEST_F(SimDevicesTest, FailSwitchesFailTheirCallWithANullHandleAndNoRecord) {
  sim::Device* device = Devices::CreateDevice(device_api::d3d12);
  resource buf{0};
  // The buffer and the layout are made before a switch is armed, because several rows need them as
  // input.
  ASSERT_TRUE(device->create_resource(Buffer(16), nullptr, resource_usage::general, &buf));
  pipeline_layout layout{0};
  pipeline_layout_param param{};
  param.type = pipeline_layout_param_type::push_constants;
  ASSERT_TRUE(device->create_pipeline_layout(1, &param, &layout));

  struct Case {
    const char* call;
    // A pointer to member, so the loop can arm the row's own switch inside the device's
    // failures().
    sim::FailSwitch sim::DeviceFailures::*fail;
    // Each kind of handle wraps one 64-bit value, so the rows can write theirs through a shared
    // uint64_t pointer.
    bool (*run)(sim::Device*, resource, pipeline_layout, uint64_t* handle);
    size_t (*records)(sim::Device*);
  };
  const Case cases[] = {
      {"create_resource", &sim::DeviceFailures::create_resource,
       [](sim::Device* d, resource, pipeline_layout, uint64_t* h) {
         return d->create_resource(Texture(), nullptr, {}, reinterpret_cast<resource*>(h));
       },
       [](sim::Device* d) { return d->Resources().size(); }},
      {"create_resource_view", &sim::DeviceFailures::create_resource_view,
       [](sim::Device* d, resource b, pipeline_layout, uint64_t* h) {
         return d->create_resource_view(b, resource_usage::constant_buffer, {},
                                        reinterpret_cast<resource_view*>(h));
       },
       [](sim::Device* d) { return d->Views().size(); }},
      {"create_sampler", &sim::DeviceFailures::create_sampler,
       [](sim::Device* d, resource, pipeline_layout, uint64_t* h) {
         return d->create_sampler({}, reinterpret_cast<sampler*>(h));
       },
       [](sim::Device* d) { return d->Samplers().size(); }},
      {"create_pipeline", &sim::DeviceFailures::create_pipeline,
       [](sim::Device* d, resource, pipeline_layout l, uint64_t* h) {
         return d->create_pipeline(l, 0, nullptr, reinterpret_cast<pipeline*>(h));
       },
       [](sim::Device* d) { return d->Pipelines().size(); }},
      {"create_pipeline_layout", &sim::DeviceFailures::create_pipeline_layout,
       [](sim::Device* d, resource, pipeline_layout, uint64_t* h) {
         return d->create_pipeline_layout(0, nullptr, reinterpret_cast<pipeline_layout*>(h));
       },
       [](sim::Device* d) { return d->PipelineLayouts().size(); }},
      {"allocate_descriptor_tables", &sim::DeviceFailures::allocate_descriptor_tables,
       [](sim::Device* d, resource, pipeline_layout l, uint64_t* h) {
         return d->allocate_descriptor_tables(1, l, 0, reinterpret_cast<descriptor_table*>(h));
       },
       [](sim::Device* d) { return d->DescriptorTables().size(); }},
      {"map_buffer_region", &sim::DeviceFailures::map_buffer_region,
       [](sim::Device* d, resource b, pipeline_layout, uint64_t* h) {
         void* data = nullptr;
         // A map has no handle, so the returned address takes its place and a failed map gives 0.
         // UINT64_MAX as the size asks for everything from the offset to the end of the buffer.
         bool ok = d->map_buffer_region(b, 0, UINT64_MAX, map_access::write_only, &data);
         *h = reinterpret_cast<uintptr_t>(data);
         // Undoes a successful map so that the row leaves no buffer mapped. Mapping has no table
         // of records, so this row counts the device's errors instead.
         if (ok) d->unmap_buffer_region(b);
         return ok;
       },
       [](sim::Device* d) { return static_cast<size_t>(d->Errors().size()); }},
  };
  for (const Case& c : cases) {
    // Counted before the switch is armed, so the comparison after the failed call covers that call
    // alone.
    size_t before = c.records(device);
    (device->failures().*c.fail).Arm();
    // Starts at a value other than 0, so a null afterwards proves that the failed call wrote it.
    uint64_t handle = 0xDEAD;
    EXPECT_FALSE(c.run(device, buf, layout, &handle)) << c.call;
    EXPECT_EQ(handle, 0u) << c.call;
    EXPECT_EQ(c.records(device), before) << c.call;
    // Arming lasts for one call: the same arguments work at once without resetting the switch.
    EXPECT_TRUE(c.run(device, buf, layout, &handle)) << c.call << " fails only once";
    EXPECT_NE(handle, 0u) << c.call;
  }
  // A failure that was asked for is not misuse by the caller, so it must not be logged as an
  // error.
  EXPECT_THAT(device->Errors(), IsEmpty());
}

TEST_F(SimDevicesTest, MappedWritesReachTheBufferAndStayInsideIt) {
  sim::Device* device = Devices::CreateDevice(device_api::d3d11);
  const uint8_t initial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  subresource_data data{initial, 0, 0};
  resource buf{0};
  ASSERT_TRUE(device->create_resource(Buffer(8), &data, resource_usage::general, &buf));
  void* p = nullptr;
  // Maps the last four of eight bytes. Though the access is write_discard, the simulation keeps
  // what lies outside the mapped range, so 1, 2, 3, 4 survive.
  ASSERT_TRUE(device->map_buffer_region(buf, 4, 4, map_access::write_discard, &p));
  std::memset(p, 0xAB, 4);
  device->unmap_buffer_region(buf);
  EXPECT_EQ(device->BufferData(buf), (std::vector<uint8_t>{1, 2, 3, 4, 0xAB, 0xAB, 0xAB, 0xAB}));

  // Offset 4 plus size 5 ends at 9, one past the buffer's 8 bytes. p still holds the earlier
  // address, so the null check shows that a refused map clears it.
  EXPECT_FALSE(device->map_buffer_region(buf, 4, 5, map_access::write_only, &p));
  EXPECT_EQ(p, nullptr);
  // UINT64_MAX does not excuse an offset beyond the end. A plain sum would miss this, since 9 +
  // UINT64_MAX wraps around to 8, exactly the buffer's size.
  EXPECT_FALSE(device->map_buffer_region(buf, 9, UINT64_MAX, map_access::write_only, &p));
  EXPECT_EQ(device->Errors().size(), 2u);
}

// The handles here are made-up numbers that belong to no object; only the text recorded for each
// call is checked.
TEST_F(SimDevicesTest, CommandListRecordsEachCallAsText) {
  sim::Device* device = Devices::CreateDevice(device_api::d3d12);
  sim::CommandQueue* queue = Devices::CreateCommandQueue(device);
  sim::CommandList* list = queue->immediate();
  EXPECT_EQ(queue->get_immediate_command_list(), list);
  EXPECT_EQ(list->get_device(), device);

  const float white[4] = {1, 1, 1, 0.5f};
  // Push constants are untyped, so they are recorded as raw 32-bit words in hex: the bits of 1.0f
  // appear as 0x3f800000, not as 1.
  const uint32_t constants[2] = {0x3F800000, 7};
  render_pass_render_target_desc rt{
      {0x10}, render_pass_load_op::discard, render_pass_store_op::store, {0, 0, 0, 0}};
  viewport vp{0, 0, 1920, 1080, 0, 1};
  // The form for a single resource is recorded like the array form, with a count of 1 and
  // one-element lists.
  list->barrier({0x20}, resource_usage::render_target, resource_usage::present);
  list->begin_render_pass(1, &rt, nullptr);
  list->bind_pipeline(pipeline_stage::pixel_shader, {0x30});
  list->bind_viewports(0, 1, &vp);
  list->push_constants(shader_stage::pixel, {0x40}, 1, 0, 2, constants);
  list->draw(3, 1, 0, 0);
  list->end_render_pass();
  list->clear_render_target_view({0x10}, white, 0, nullptr);
  // Null arrays with a count of 1 are recorded as null, so the text writer must check each pointer
  // before reading elements.
  list->bind_vertex_buffers(0, 1, nullptr, nullptr, nullptr);
  // Called on the queue but recorded on its immediate list, where it shows its place among the
  // commands.
  queue->flush_immediate_command_list();

  EXPECT_THAT(list->Calls(),
              ElementsAre("barrier(1, [0x0000000000000020], [0x4], [0x80000804])",
                          "begin_render_pass(1, [{0x0000000000000010, 2, 0, [0, 0, 0, 0]}], null)",
                          "bind_pipeline(0x80, 0x0000000000000030)",
                          "bind_viewports(0, 1, [{0, 0, 1920, 1080, 0, 1}])",
                          "push_constants(0x10, 0x0000000000000040, 1, 0, 2, [0x3f800000, 0x00000007])",
                          "draw(3, 1, 0, 0)", "end_render_pass()",
                          "clear_render_target_view(0x0000000000000010, [1, 1, 1, 0.5], 0, null)",
                          "bind_vertex_buffers(0, 1, null, null, null)", "flush_immediate_command_list()"));
}

TEST_F(SimDevicesTest, PrivateDataIsKeptPerObjectAndKey) {
  sim::Device* device = Devices::CreateDevice(device_api::d3d11);
  sim::CommandList* list = Devices::CreateCommandList(device);
  sim::CommandQueue* queue = Devices::CreateCommandQueue(device);
  sim::Swapchain* swapchain = Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(8, 8), kWindow);
  sim::EffectRuntime* runtime = Devices::CreateEffectRuntime(swapchain);
  const uint8_t a[16] = {1};
  const uint8_t b[16] = {2};
  api_object* objects[] = {device, list, queue, queue->immediate(), swapchain, runtime};
  // All six objects use the same key with values from 100 to 105, so storage shared between any
  // two would show as a wrong value.
  for (size_t i = 0; i < std::size(objects); ++i) objects[i]->set_private_data(a, 100 + i);
  device->set_private_data(b, 7);
  for (size_t i = 0; i < std::size(objects); ++i) {
    uint64_t v = 0;
    objects[i]->get_private_data(a, &v);
    EXPECT_EQ(v, 100 + i);
  }
  // Starts at 1 so that the 0 read back proves a missing key is written as 0 and not left alone.
  uint64_t v = 1;
  list->get_private_data(b, &v);
  EXPECT_EQ(v, 0u);
  // Storing 0 removes the key: the device held a and b, and only b is still counted.
  device->set_private_data(a, 0);
  EXPECT_EQ(device->PrivateDataCount(), 1u);
  EXPECT_EQ(runtime->get_device(), device);
}

TEST_F(SimDevicesTest, SwapchainBackBuffersAndNativeObjectLiveWithTheSwapchain) {
  sim::Device* device = Devices::CreateDevice(device_api::d3d11);
  sim::Swapchain* swapchain =
      Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(640, 480), kWindow);
  EXPECT_EQ(swapchain->get_hwnd(), kWindow);
  ASSERT_EQ(swapchain->get_back_buffer_count(), 2u);
  resource first = swapchain->get_back_buffer(0);
  EXPECT_TRUE(device->Resources().at(first.handle).back_buffer);
  EXPECT_EQ(device->get_resource_desc(first).texture.width, 640u);
  // With two buffers the valid indices are 0 and 1, so 2 gives a null handle.
  EXPECT_EQ(swapchain->get_back_buffer(2), resource{0});
  device->destroy_resource(first);  // the add-on may not destroy a back buffer
  EXPECT_EQ(device->Resources().count(first.handle), 1u);

  sim::DxgiSwapChain* native = sim::Dxgi::Get().SwapChainOf(swapchain);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->hwnd(), kWindow);
  // The parent factory comes with a reference of its own.
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(native->GetParent(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(factory->MakeWindowAssociation(static_cast<HWND>(kWindow), DXGI_MWA_NO_WINDOW_CHANGES), S_OK);
  factory->Release();
  // Back to 1 after the Release, which shows that GetParent added exactly one reference.
  EXPECT_EQ(sim::Dxgi::Get().factory()->refs(), 1);
  ASSERT_EQ(sim::Dxgi::Get().factory()->associations().size(), 1u);
  // DXGI private data: bytes under a GUID.
  const GUID key = {0x018B57E4, 0x1493, 0x4953, {0xAD, 0xF2, 0xDE, 0x6D, 0x99, 0xCC, 0x05, 0xE5}};
  uint32_t value = 12, out = 0;
  // Goes in as the room available in out; GetPrivateData needs it set before the call.
  UINT size = sizeof(out);
  EXPECT_EQ(native->SetPrivateData(key, sizeof(value), &value), S_OK);
  EXPECT_EQ(native->GetPrivateData(key, &size, &out), S_OK);
  EXPECT_EQ(out, 12u);

  Devices::DestroySwapchain(swapchain);
  // Reads native after its swap chain is gone, so the simulation has to keep the object readable
  // once its count has dropped to 0.
  EXPECT_EQ(native->refs(), 0);
  EXPECT_EQ(native->over_releases(), 0);
  for (auto& [handle, record] : device->Resources()) EXPECT_FALSE(record.back_buffer);
  // The one error comes from the attempt above to destroy a back buffer; taking down the swap
  // chain itself adds none.
  EXPECT_THAT(device->Errors(), ElementsAre(::testing::EndsWith("): back buffer")));
}

}  // namespace
}  // namespace talvex
