// Draw-time injection: what the custom shader's callbacks let through at a draw, the push of
// the settings block, the bind, and the views pushed for the custom shader's bindings. The
// shader mod is attached on the module's objects linked into this test and the simulated
// host raises the game's events, so the dispatcher calls the actions as in a game.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/crc32.h"
#include "game/embedded_shaders.h"
#include "game/game.h"
#include "sim/host/crc32.h"
#include "mods/shader/injection.h"
#include "mods/shader/shader.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/descriptor_table/descriptor_table.h"

namespace talvex::mods::shader {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Devices;
using sim::Host;
using sim::Process;

// The shader texts need not be real bytecode: the tests depend on their hash, which ties a game
// pipeline to its custom shader.
constexpr char kGamePixel[] = "game pixel shader";
constexpr char kGameCompute[] = "game compute shader";
const std::byte kReplacement[4] = {std::byte{7}, std::byte{7}, std::byte{7}, std::byte{7}};
// The terminating zero is left out, as it is in the code size that Pipeline passes. With different
// lengths the hashes would differ and no custom shader would match.
std::uint32_t Crc(const char* text) { return ComputeCrc32(text, std::strlen(text)); }

// Pads to 16 hex digits to match the simulated list's call text, so handle 0 becomes
// 0x0000000000000000.
std::string H(std::uint64_t handle) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(handle));
  return text;
}
// Looks for a fragment in the log lines of whatever level, so messages that carry varying hashes
// and handles can be matched by their fixed part.
bool Logged(const std::string& text) {
  for (const sim::LogEntry& e : Host::Get().Logs())
    if (e.text.find(text) != std::string::npos) return true;
  return false;
}
CustomShaderViewBinding View(descriptor_type type, std::uint32_t slot, std::uint64_t view) {
  CustomShaderViewBinding b;
  b.type = type;
  b.slot = slot;
  // The handle is returned as given, and 0 is how a test gets a callback that yields a null view.
  b.get_view = [view](command_list*) { return resource_view{view}; };
  return b;
}

class InjectionDrawTest : public ::testing::Test {
 protected:
  // Sets the globals that Start relies on, so it has to run before the attach. The values 1 to 15
  // are distinct and non-zero, so a push of zeroed or shifted settings does not compare equal.
  void SetUp() override {
    sim::StartProcess();
    injection_register_space = 50;
    injection_cbuffer_register = 13;
    inject_beside_push_constants = true;
    runtime_replacement_only = true;
    for (int i = 0; i < 15; ++i) injection_[i] = static_cast<float>(i + 1);
  }
  // Tests with several cases also call this directly, followed by SetUp, to get a fresh process
  // for the next case. It therefore has to work when Start has not run, which the null checks and
  // the clearing of the members make possible.
  void TearDown() override {
    for (pipeline p : pipelines_) Devices::DestroyPipeline(device_, p);
    if (layout_.handle != 0) Devices::DestroyPipelineLayout(device_, layout_);
    if (list_ != nullptr) Devices::DestroyCommandList(list_);
    if (device_ != nullptr) Devices::DestroyDevice(device_);
    pipelines_.clear();
    layout_ = {0};
    list_ = nullptr;
    device_ = nullptr;
    // The detach comes after the destroys, so the mod is still attached while its pipelines,
    // layout, list and device go away.
    Attach(DLL_PROCESS_DETACH, std::vector<CustomShader>{}, nullptr);
    CustomShaders().erase_if([](const std::uint32_t&, CustomShader&) { return true; });
    utils::shader::Sources& s = utils::shader::ModuleSources();
    s.runtime.erase_if([](const std::uint32_t&, utils::shader::CodeSpan&) { return true; });
    s.compile_time.erase_if([](const std::uint32_t&, utils::shader::CodeSpan&) { return true; });
    utils::shader::substitute_replacement_at_bind = true;
    // The switch exists in the module and in the registry, and both are set again. The registry
    // may be absent, hence the test for null.
    if (utils::shader::Registry() != nullptr) utils::shader::Registry()->substitute_at_bind = 1;
    injection_register_space = 0;
    injection_cbuffer_register = -1;
    inject_beside_push_constants = false;
    runtime_replacement_only = false;
    // Taken after the destroys and the detach, so that a report raised during the cleanup fails
    // the test too.
    EXPECT_THAT(Devices::TakeReport(), ::testing::IsEmpty());
    Devices::Reset();
    Process::Get().Reset();
  }

  // The mod with these shaders, a device of `api`, a list, the layout and one pipeline of
  // the game's pixel (or compute) shader.
  void Start(device_api api, std::vector<CustomShader> shaders, std::vector<pipeline_layout_param> params,
             bool compute = false) {
    // Attached before the device exists, so the mod is in place for the creation of the device,
    // list, layout and pipeline. The pipeline comes last because it needs the layout.
    Attach(DLL_PROCESS_ATTACH, shaders, injection_);
    device_ = Devices::CreateDevice(api);
    list_ = Devices::CreateCommandList(device_);
    layout_ = Devices::CreatePipelineLayout(device_, static_cast<std::uint32_t>(params.size()), params.data());
    game_ = Pipeline(compute ? kGameCompute : kGamePixel, compute);
  }
  pipeline Pipeline(const char* code, bool compute) {
    shader_desc desc{code, std::strlen(code), nullptr, 0, nullptr, nullptr};
    pipeline_subobject sub{compute ? pipeline_subobject_type::compute_shader : pipeline_subobject_type::pixel_shader,
                           1, &desc};
    const pipeline p = Devices::CreatePipeline(device_, layout_, 1, &sub);
    // Recording the handle here is what gets it destroyed in TearDown; a test that creates a
    // pipeline itself has to add it to the list too.
    pipelines_.push_back(p);
    return p;
  }
  // Binds the game's pipeline and draws (or dispatches); the list's calls from the draw on.
  std::vector<std::string> Draw(bool compute = false) {
    // Goes through Issue and not straight to the list, so that the mod gets the bind event and
    // knows the current pipeline at the draw.
    Devices::Issue<addon_event::bind_pipeline>(list_, &sim::CommandList::bind_pipeline,
                                               compute ? pipeline_stage::compute_shader : pipeline_stage::all_graphics,
                                               game_);
    list_->ClearCalls();
    // Clears the log as well, so a later Logged call finds lines of this draw and not of Start or
    // the bind.
    Host::Get().ClearTrace();
    if (compute)
      Devices::Issue<addon_event::dispatch>(list_, &sim::CommandList::dispatch, 1u, 1u, 1u);
    else
      Devices::Issue<addon_event::draw>(list_, &sim::CommandList::draw, 3u, 1u, 0u, 0u);
    return list_->Calls();
  }
  // The replacement the tracker made for the game's pipeline.
  std::uint64_t Replacement() const {
    // Keeps the last pipeline among the objects the mod created, or 0 if there is none. The result
    // is unambiguous as long as the mod has made a single pipeline.
    std::uint64_t r = 0;
    for (const auto& [handle, kind] : device_->AddonObjects())
      if (kind == "pipeline") r = handle;
    return r;
  }
  // Builds the text of a push of 15 values from offset 0. The floats appear as their bit patterns,
  // copied with memcpy: the first value, 1.0, reads 0x3f800000.
  std::string PushOf(const char* stages, std::uint64_t layout, int param) const {
    std::string values;
    for (int i = 0; i < 15; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &injection_[i], 4);
      char word[16];
      std::snprintf(word, sizeof(word), "0x%08x", bits);
      values += (i ? ", " : "") + std::string(word);
    }
    return std::string("push_constants(") + stages + ", " + H(layout) + ", " + std::to_string(param) + ", 0, 15, [" +
           values + "])";
  }

  // Given to Attach as the settings block and read by PushOf for the expected text, so both sides
  // come from the same numbers.
  float injection_[15];
  sim::Device* device_ = nullptr;
  sim::CommandList* list_ = nullptr;
  pipeline_layout layout_{0};
  pipeline game_{0};
  std::vector<pipeline> pipelines_;
};

pipeline_layout_param Cb0() {
  // Static because the returned parameter holds just a pointer to the range, which would dangle if
  // the range were a local.
  static const descriptor_range cb{0, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::constant_buffer};
  pipeline_layout_param p{};
  p.type = pipeline_layout_param_type::descriptor_table;
  p.descriptor_table = {1, &cb};
  return p;
}

TEST_F(InjectionDrawTest, CallbacksDecideWhatTheDrawGets) {
  struct Case {
    const char* name;
    std::function<void(CustomShader&, std::vector<std::string>&)> setup;
    // A refused draw drops the push and the bind with it. A refused replacement also drops the
    // push but leaves the game's draw, while refused constants cost the push alone. A selected
    // pipeline takes the place of the replacement, and a selected 0 falls back to it.
    bool push, bind_replacement, bind_selected, drawn;
    int after;  // calls of after_draw, which marks the list
  };
  // A made-up handle: no such pipeline is created, since the test compares just the text of the
  // bind call.
  const std::uint64_t kSelected = 0x5e1;
  const std::vector<Case> cases = {
      {"plain", [](CustomShader&, auto&) {}, true, true, false, true, 0},
      {"allow_draw false", [](CustomShader& s, auto&) { s.allow_draw = [](command_list*) { return false; }; }, false,
       false, false, false, 0},
      {"allow_replace false, after_draw",
       [](CustomShader& s, auto&) {
         s.allow_replace = [](command_list*) { return false; };
         // Serves as a marker in the list's calls: the first index 7 makes it easy to tell from
         // the other calls and shows where after_draw ran.
         s.after_draw = [](command_list* c) { c->bind_scissor_rects(7, 0, nullptr); };
       },
       false, false, false, true, 1},
      {"allow_constants false", [](CustomShader& s, auto&) { s.allow_constants = [](command_list*) { return false; }; },
       false, true, false, true, 0},
      {"select_pipeline", [&](CustomShader& s, auto&) { s.select_pipeline = [&](command_list*) { return pipeline{kSelected}; }; },
       true, false, true, true, 0},
      {"select_pipeline 0", [](CustomShader& s, auto&) { s.select_pipeline = [](command_list*) { return pipeline{0}; }; },
       true, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomShader shader(Crc(kGamePixel), kReplacement);
    std::vector<std::string> unused;
    // The callbacks must be set before Start, because the braces there copy the shader into a
    // vector.
    c.setup(shader, unused);
    Start(device_api::d3d11, {shader}, {Cb0()});
    // On Direct3D 11 the settings are pushed through a layout the mod creates itself, at parameter
    // 0. The Direct3D 12 tests expect the game's own layout handle instead, with the settings
    // behind its parameters.
    const std::uint64_t injection = device_->AddonObjects().begin()->first;  // made first
    const std::vector<std::string> calls = Draw();
    const auto has = [&](const std::string& call) {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    EXPECT_EQ(has(PushOf("0xdf", injection, 0)), c.push) << ::testing::PrintToString(calls);
    EXPECT_EQ(has("bind_pipeline(0x7fe, " + H(Replacement()) + ")"), c.bind_replacement)
        << H(Replacement()) << ::testing::PrintToString(calls);
    EXPECT_EQ(has("bind_pipeline(0x7fe, " + H(kSelected) + ")"), c.bind_selected);
    EXPECT_EQ(has("draw(3, 1, 0, 0)"), c.drawn);
    const auto scissors = std::find(calls.begin(), calls.end(), "bind_scissor_rects(7, 0, null)");
    EXPECT_EQ(scissors != calls.end() ? 1 : 0, c.after);
    if (c.after != 0) {  // after the command, which the dispatcher issued itself
      // An action that has an after function makes the dispatcher issue the draw itself, so the
      // original must be held back. A count of 2 would mean that the game's geometry was drawn
      // twice.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "draw(3, 1, 0, 0)"), 1);
      EXPECT_LT(std::find(calls.begin(), calls.end(), "draw(3, 1, 0, 0)"), scissors);
    }
    // A new process, device and attach for the next case. The last round ends with SetUp, so the
    // TearDown that the framework runs finds null members and a fresh process.
    TearDown();
    SetUp();
  }
}

TEST_F(InjectionDrawTest, NoInjectionNoPushNoBindByTheAction) {
  // 64 root DWORDs leave no budget: the layout carries no settings parameter.
  pipeline_layout_param full{};
  full.type = pipeline_layout_param_type::push_constants;
  full.push_constants = {0, 0, 0, 0, 64, shader_stage::all};
  // The shader matches the game pipeline's hash as in the other tests, so the full layout is the
  // reason that nothing but the draw remains.
  Start(device_api::d3d12, {CustomShader(Crc(kGamePixel), kReplacement)}, {full});
  const std::vector<std::string> calls = Draw();
  EXPECT_THAT(calls, ::testing::ElementsAre("draw(3, 1, 0, 0)"));
}

TEST_F(InjectionDrawTest, ComputeDispatchesPushForTheComputeStage) {
  Start(device_api::d3d12, {CustomShader(Crc(kGameCompute), kReplacement)}, {Cb0()}, true);
  const std::vector<std::string> calls = Draw(true);
  // Cb0 fills parameter 0 of the layout, so the settings were appended as parameter 1.
  EXPECT_THAT(calls, ::testing::Contains(PushOf("0x20", layout_.handle, 1)));
}

TEST_F(InjectionDrawTest, ViewBindingsArePushedInRunsOrReportedOnce) {
  struct Case {
    const char* name;
    device_api api;
    std::vector<CustomShaderViewBinding> bindings;
    std::vector<std::string> pushes;  // the descriptor pushes' updates, in order
    const char* line;                 // a level-2 line, or none
  };
  // Sets get_buffer_range directly to return a null buffer, the same range that a binding with
  // empty constants gets.
  CustomShaderViewBinding null_range;
  null_range.type = descriptor_type::constant_buffer;
  null_range.slot = 2;
  null_range.get_buffer_range = [](command_list*) { return buffer_range{{0}, 0, UINT64_MAX}; };
  const auto srv = descriptor_type::texture_shader_resource_view;
  // In the first row the slots span registers 3 to 6, so slot 3 is binding 0 and slot 6 is binding
  // 3. Slots 3 and 4 are neighbours and go in one push of two; the gap at 5 ends that run and slot
  // 6 gets its own. The bindings are given out of order, so they must be sorted first.
  const std::vector<Case> cases = {
      {"slots 3, 4 and 6: two pushes", device_api::d3d12,
       {View(srv, 6, 0x66), View(srv, 3, 0x33), View(srv, 4, 0x44)},
       {"{" + H(0) + ", 0, 0, 2, 2, [" + H(0x33) + ", " + H(0x44) + "]}", "{" + H(0) + ", 3, 0, 1, 2, [" + H(0x66) + "]}"},
       nullptr},
      {"a null view", device_api::d3d12, {View(srv, 3, 0)}, {}, "view binding returned null for shader 0x"},
      {"a null range", device_api::d3d12, {null_range}, {}, ", slot=2, space=0)"},
      {"no locations on Direct3D 11", device_api::d3d11, {View(srv, 3, 0x33)}, {},
       ": descriptor push locations missing, pipeline: 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Direct3D 11 row runs in space 0; the SetUp at the end of the round puts 50 back.
    if (c.api == device_api::d3d11) injection_register_space = 0;
    CustomShader shader(Crc(kGamePixel), kReplacement);
    shader.view_bindings = c.bindings;
    Start(c.api, {shader}, {Cb0()});
    std::vector<std::string> pushes;
    // Keeps the text from the opening brace on, which drops the stages, layout and parameter and
    // leaves the update to compare.
    for (const std::string& call : Draw())
      if (call.rfind("push_descriptors(", 0) == 0) pushes.push_back(call.substr(call.find('{')));
    for (std::string& p : pushes) p.pop_back();  // the call's ")"
    EXPECT_EQ(pushes, c.pushes);
    // A null line means that the log is not checked, not that it has to be empty.
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(c.line));
    }
    TearDown();
    SetUp();
  }
}

TEST_F(InjectionDrawTest, MissingPartsOfTheInjectionAreReported) {
  const auto srv = descriptor_type::texture_shader_resource_view;
  {
    SCOPED_TRACE("a binding the layout has no place for");
    CustomShader shader(Crc(kGamePixel), kReplacement);
    shader.view_bindings = {View(srv, 3, 0x33)};
    // The ranges are planned here from slot 3 alone, so the slot added next has no location in the
    // device's record.
    Start(device_api::d3d12, {shader}, {Cb0()});
    // Added after the device planned its ranges.
    CustomShaders().modify_if(Crc(kGamePixel), [](CustomShader& s) { s.view_bindings.push_back(View(srv, 9, 0x99)); });
    const std::vector<std::string> calls = Draw();
    EXPECT_TRUE(Logged("view binding location missing for shader 0x"));
    EXPECT_TRUE(Logged(": type=texture_shader_resource_view, slot=9, space=0)"));
    // Slot 3 does have a place, yet its view is not pushed either: one binding without a location
    // holds back the others of the draw.
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("push_descriptors", 0) == 0; }));
    TearDown();
    SetUp();
  }
  {
    SCOPED_TRACE("a layout without injection");
    CustomShader shader(Crc(kGamePixel), kReplacement);
    shader.view_bindings = {View(srv, 3, 0x33)};
    // With the constants refused, the views are the one thing left that needs the injection, so
    // the message comes from their path.
    shader.allow_constants = [](command_list*) { return false; };
    pipeline_layout_param full{};
    full.type = pipeline_layout_param_type::push_constants;
    full.push_constants = {0, 0, 0, 0, 64, shader_stage::all};
    Start(device_api::d3d12, {shader}, {full});
    Draw();
    EXPECT_TRUE(Logged(": injection layout missing, pipeline: 0x"));
  }
}

TEST_F(InjectionDrawTest, ThreadsDrawingAtOnceEachGetTheirOwnPushes) {
  CustomShader shader(Crc(kGamePixel), kReplacement);
  // An after function puts each draw through the pending list of its thread.
  shader.after_draw = [](command_list*) {};
  Start(device_api::d3d12, {shader}, {Cb0()});
  // Both lists belong to one device and share the pipeline and its custom shader, so the threads
  // meet in the mod's shared state while each records into a list of its own.
  sim::CommandList* second = Devices::CreateCommandList(device_);
  constexpr int kDraws = 200;
  auto run = [&](sim::CommandList* list) {
    Devices::Issue<addon_event::bind_pipeline>(list, &sim::CommandList::bind_pipeline, pipeline_stage::all_graphics,
                                               game_);
    for (int i = 0; i < kDraws; ++i)
      Devices::Issue<addon_event::draw>(list, &sim::CommandList::draw, 3u, 1u, 0u, 0u);
  };
  list_->ClearCalls();
  // The thread's lambda refers to this fixture, so the join has to come before the lists are read
  // or destroyed.
  std::thread other(run, second);
  run(list_);
  other.join();
  for (sim::CommandList* list : {list_, second}) {
    const std::vector<std::string> calls = list->Calls();
    // Exact counts for both lists: a push recorded on the wrong list would leave one above 200 and
    // the other below it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), PushOf("0xdf", layout_.handle, 1)), kDraws);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "draw(3, 1, 0, 0)"), kDraws);
  }
  // TearDown knows nothing of this list, so it is destroyed here, while the device still exists.
  Devices::DestroyCommandList(second);
}

TEST_F(InjectionDrawTest, OneBufferUavIsARootViewTwoAreARange) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two" : "one");
    // The callback must be in the shader before Start, but a view can be created only once Start
    // has made the device. The shared pointer is a cell that the callbacks hold and the test fills
    // in later.
    auto view = std::make_shared<resource_view>(resource_view{0});
    auto uav = [&](std::uint32_t slot) {
      CustomShaderViewBinding b;
      b.type = descriptor_type::buffer_unordered_access_view;
      b.slot = slot;
      b.get_view = [view](command_list*) { return *view; };
      return b;
    };
    CustomShader shader(Crc(kGamePixel), kReplacement);
    shader.view_bindings = {uav(0)};
    if (two) shader.view_bindings.push_back(uav(1));
    Start(device_api::d3d12, {shader}, {Cb0()});
    // A real buffer view, whose GPU address the device reports.
    resource_desc desc{};
    desc.type = resource_type::buffer;
    desc.buffer.size = 256;
    desc.usage = resource_usage::unordered_access;
    const resource buffer = Devices::CreateResource(device_, desc);
    resource_view_desc vd{};
    vd.type = resource_view_type::buffer;
    vd.format = format::r32_uint;
    vd.buffer.size = 256;
    *view = Devices::CreateResourceView(device_, buffer, resource_usage::unordered_access, vd);
    const std::vector<std::string> calls = Draw();
    // Cb0 is parameter 0 and the settings are 1, so the views are at 2. A single buffer view is
    // set there by the native root call; with two, the parameter is a range and one push at the
    // same index carries them.
    const auto native = std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.rfind("native SetGraphicsRootUnorderedAccessView(2, 0x", 0) == 0;
    });
    const auto pushed = std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.rfind("push_descriptors(0xdf, ", 0) == 0 && c.find(", 2, {") != std::string::npos;
    });
    EXPECT_EQ(native, two ? 0 : 1);
    EXPECT_EQ(pushed, two ? 1 : 0);
    // The view goes before its buffer, and both before TearDown destroys the device.
    Devices::DestroyResourceView(device_, *view);
    Devices::DestroyResource(device_, buffer);
    TearDown();
    SetUp();
  }
}

TEST_F(InjectionDrawTest, AVulkanTableThatCannotBeAllocatedEndsTheAction) {
  CustomShader shader(Crc(kGamePixel), kReplacement);
  shader.view_bindings = {View(descriptor_type::texture_shader_resource_view, 1, 0x11)};
  Start(device_api::vulkan, {shader}, {Cb0()});
  // Stays on until Clear, unlike Arm(1), so a second attempt within the draw would fail as well.
  device_->failures().allocate_descriptor_tables.Always();
  const std::vector<std::string> calls = Draw();
  EXPECT_TRUE(Logged("descriptor table allocation failed for shader 0x"));
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.rfind("bind_descriptor_tables", 0) == 0; }));
  // The draws that follow succeed, so the earlier failure must not be remembered as the result for
  // this layout.
  device_->failures().allocate_descriptor_tables.Clear();
  // Allocated once, then written and bound at each draw.
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> again = Draw();
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [](const std::string& c) { return c.rfind("bind_descriptor_tables(0xdf, ", 0) == 0; }),
              1);
  }
}

TEST_F(InjectionDrawTest, AVulkanTableFilledMeanwhileWinsAndTheNewOneIsFreed) {
  Start(device_api::vulkan, {CustomShader(Crc(kGamePixel), kReplacement)}, {Cb0()});
  descriptor_table first{0}, second{0};
  // Both tables are for parameter 0 of the same layout, so they compete for one stored entry.
  ASSERT_TRUE(device_->allocate_descriptor_tables(1, layout_, 0, &first));
  ASSERT_TRUE(device_->allocate_descriptor_tables(1, layout_, 0, &second));
  descriptor_table out{0};
  ASSERT_TRUE(StoreInjectionDescriptorTable(device_, layout_, 0, first, &out));
  EXPECT_EQ(out.handle, first.handle);
  // Another thread stored its table first: this one gets that and frees its own.
  ASSERT_TRUE(StoreInjectionDescriptorTable(device_, layout_, 0, second, &out));
  EXPECT_EQ(out.handle, first.handle);
  EXPECT_EQ(device_->AddonObjects().count(second.handle), 0u);
  descriptor_table found{0};
  ASSERT_TRUE(GetInjectionDescriptorTable(device_, layout_, layout_, 0, &found));
  EXPECT_EQ(found.handle, first.handle);
}

TEST_F(InjectionDrawTest, TwoActionsOfOneDrawKeepAnEntryEach) {
  constexpr char kGameVertex[] = "game vertex shader";
  std::vector<std::string> order;
  auto marking = [&](std::uint32_t hash, std::string mark) {
    CustomShader s(hash, kReplacement);
    // The mark is captured by value because the parameter ends with this call, while the list of
    // marks is captured by reference so that the test can read it.
    s.after_draw = [&order, mark](command_list*) { order.push_back(mark); };
    return s;
  };
  Start(device_api::d3d11, {marking(Crc(kGameVertex), "vs"), marking(Crc(kGamePixel), "ps")}, {Cb0()});
  shader_desc vs{kGameVertex, std::strlen(kGameVertex), nullptr, 0, nullptr, nullptr};
  shader_desc ps{kGamePixel, std::strlen(kGamePixel), nullptr, 0, nullptr, nullptr};
  const pipeline_subobject both[2] = {{pipeline_subobject_type::vertex_shader, 1, &vs},
                                      {pipeline_subobject_type::pixel_shader, 1, &ps}};
  // Replaces the pixel-only pipeline from Start as the one that Draw binds. The old one stays in
  // the list for TearDown, and the new one is added to it.
  game_ = Devices::CreatePipeline(device_, layout_, 2, both);
  pipelines_.push_back(game_);
  // The second round shows that the entries of the first were used up: a leftover would add a
  // third mark.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    order.clear();
    const std::vector<std::string> calls = Draw();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "draw(3, 1, 0, 0)"), 1);
    // Each after function ran once, oldest first: the vertex stage's action came first.
    EXPECT_THAT(order, ::testing::ElementsAre("vs", "ps"));
  }
}

TEST_F(InjectionDrawTest, EveryGameShaderGetsItsReplacementAndThePush) {
  std::vector<CustomShader> shaders;
  for (const auto& [hash, shader] : game::custom_shaders) shaders.push_back(shader);
  // Pins the size of the game's table, so a shader added or removed has to be reflected here.
  ASSERT_EQ(shaders.size(), 32u);
  Start(device_api::d3d11, shaders, {Cb0()});
  // Read before the loop makes its pipelines, while the mod's layout is still the first of its
  // objects.
  const std::uint64_t injection = device_->AddonObjects().begin()->first;
  for (const game::ReplacementShader& row : game::kReplacementShaders) {
    char name[16];
    std::snprintf(name, sizeof(name), "0x%08x", row.game_hash);
    SCOPED_TRACE(name);
    // The mod has to know these bytes under the row's hash; otherwise no replacement would be
    // created and the check below would stop the test.
    const std::vector<uint8_t> code = sim::StandInCode(row.game_hash);
    shader_desc desc{code.data(), code.size(), nullptr, 0, nullptr, nullptr};
    pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &desc};
    // A copy taken before the pipeline is created. The replacements of earlier rows are still
    // alive, so the new one is found as the handle missing from this snapshot.
    const auto before = device_->AddonObjects();
    game_ = Devices::CreatePipeline(device_, layout_, 1, &sub);
    pipelines_.push_back(game_);
    // The one pipeline the mod made for it carries the embedded code.
    std::uint64_t replacement = 0;
    for (const auto& [handle, kind] : device_->AddonObjects())
      if (before.count(handle) == 0) replacement = handle;
    ASSERT_NE(replacement, 0u);
    const std::string text = sim::PipelineText(device_->Pipelines().at(replacement));
    char crc[24];
    // The expected value is computed from the embedded bytes with the simulation's own CRC
    // function, not with the ComputeCrc32 used by Crc.
    std::snprintf(crc, sizeof(crc), "ps=0x%08x", sim::Crc32(reinterpret_cast<const uint8_t*>(row.data), row.size));
    EXPECT_THAT(text, ::testing::HasSubstr(crc));
    const std::vector<std::string> calls = Draw();
    // The full list in its exact order: the settings are pushed, the replacement is bound, and
    // then the draw follows. An extra bind or a second push would fail here.
    EXPECT_THAT(calls, ::testing::ElementsAre(PushOf("0xdf", injection, 0), "bind_pipeline(0x7fe, " + H(replacement) + ")",
                                              "draw(3, 1, 0, 0)"));
  }
}

}  // namespace
}  // namespace talvex::mods::shader
