// The shader-replacement utility: the registry's key hash and payload, registration and
// erasure per device, the replacement pipelines built at initialisation, on first use and at
// bind, and their destruction. Handlers are called as the host calls them, on the module's
// objects linked into this test; every test leaves no record, code or pipeline behind.
#include "utils/shader/shader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/crc32.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace talvex::utils::shader {
namespace {

using namespace reshade::api;
using pipeline::PipelineData;
using sim::Host;
using sim::Process;
using ::testing::ElementsAre;

// These texts stand in for shader bytecode. Their lengths are taken with strlen, so the
// terminating zero is not part of the code: kNewPixel counts 17 bytes, the number the creation log
// is expected to show.
constexpr char kVertexCode[] = "game vertex shader";
constexpr char kPixelCode[] = "game pixel shader";
constexpr char kNewPixel[] = "replacement pixel";
constexpr char kNewVertex[] = "replacement vertex";

// Replacement code is looked up by the CRC-32 of the game's code bytes, so tests register their
// code under this value.
std::uint32_t Crc(const char* text) { return ComputeCrc32(text, std::strlen(text)); }
std::string HashText(std::uint32_t hash) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", hash);
  return text;
}
// Holds a pointer and a length, not a copy, so the text must outlive the registration; the
// constants above have static storage.
CodeSpan Span(const char* text) { return {text, std::strlen(text)}; }
shader_desc Shader(const char* code, const char* entry = nullptr) {
  return {code, std::strlen(code), entry, 0, nullptr, nullptr};
}

TEST(ReplacementRegistry, KeyHashFollowsTheFormulaAndTheFreshPayloadAllowsBoth) {
  // The value worked out by hand from the formula's steps.
  EXPECT_EQ(ReplacementKeyHashOf(0x0000123456789abcull, 0x1fd0daa1u), 0xbfe23f8d53c2704dull);
  ReplacementRegistry registry;
  // The payload is read by raw byte offset instead of by field, so a member that moves within the
  // struct fails the test even if its value is right. Bytes 2048 and 2049 start at 1, and the 62
  // bytes from 2050 to 2111 at 0.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&registry);
  EXPECT_EQ(bytes[2048], 1);
  EXPECT_EQ(bytes[2049], 1);
  for (int i = 2050; i < 2112; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

class ShaderReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    Attach(DLL_PROCESS_ATTACH);
    ASSERT_NE(Registry(), nullptr);
    ASSERT_NE(pipeline::Payload(), nullptr);
  }
  // Goes from the inside out: pipelines first, which takes their replacements with them, then the
  // device records and registry keys, then the module's own code, then the detach. The registry
  // can still be read after the detach, so its emptiness is checked there.
  void TearDown() override {
    // A test that destroys its pipeline itself must clear made_, or the handle would be destroyed
    // a second time here.
    for (std::uint64_t p : made_) pipeline::OnDestroyPipeline(&device_, {p});
    pipeline::OnDestroyDevice(&device_);
    OnDestroyDevice(&device_);
    OnDestroyDevice(&vulkan_);
    Sources& s = ModuleSources();
    s.compile_time.erase_if([](const std::uint32_t&, CodeSpan&) { return true; });
    s.runtime.erase_if([](const std::uint32_t&, CodeSpan&) { return true; });
    s.api_compile_time.clear();
    s.api_runtime.clear();
    Attach(DLL_PROCESS_DETACH);
    EXPECT_EQ(Registry()->runtime.size(), 0u);
    EXPECT_EQ(Registry()->compile_time.size(), 0u);
    // A replacement pipeline that nobody destroyed would still be listed here, so this check
    // catches leaks in every test of the fixture.
    EXPECT_THAT(device_.AddonObjects(), ::testing::IsEmpty());
    EXPECT_THAT(device_.Errors(), ::testing::IsEmpty());
    Process::Get().Reset();
  }

  // Runtime code for the device, registered as a new device would register it.
  void RuntimeCode(std::uint32_t hash, CodeSpan code) {
    // The module's map is only the source. OnInitDevice is what puts the code into the registry
    // under a key that includes the device, so code inserted without that call stays unknown to
    // the pipelines.
    ModuleSources().runtime.insert(hash, code);
    OnInitDevice(&device_);
  }
  // The host's order: create, then init on the same array.
  std::uint64_t Make(std::uint64_t handle, std::vector<pipeline_subobject> subobjects) {
    // Create may change the code in the array, and init must then see the changed array, so both
    // get the same one. The handle is made up by the test and never created on the device, so
    // device_.Pipelines() lists replacements only.
    pipeline::OnCreatePipeline(&device_, {0}, static_cast<std::uint32_t>(subobjects.size()), subobjects.data());
    pipeline::OnInitPipeline(&device_, {0}, static_cast<std::uint32_t>(subobjects.size()), subobjects.data(),
                             {handle});
    made_.push_back(handle);
    return handle;
  }
  struct Shape {
    std::uint64_t replacement = 0;
    std::uint32_t stages = 0;
    std::uint8_t resolved = 0;
    std::size_t kept = 0;  // subobjects copied for a retry
  };
  // The values are copied out inside the callback. With no record for the handle the defaults
  // remain, so a missing pipeline looks the same as one that is unresolved with nothing kept.
  static Shape ShapeOf(std::uint64_t handle) {
    Shape s;
    pipeline::GetPipelineData({handle}, [&](const PipelineData& r) {
      s.replacement = r.details.replacement.handle;
      s.stages = r.details.replaced_stages;
      s.resolved = r.details.resolved;
      s.kept = r.details.subobjects.size();
    });
    return s;
  }
  // The level is put in front of the text, so an expected line such as "4 utils::shader::..."
  // checks severity and message together.
  static std::vector<std::string> Lines(const char* prefix) {
    std::vector<std::string> lines;
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.text.rfind(prefix, 0) == 0) lines.push_back(std::to_string(e.level) + " " + e.text);
    return lines;
  }
  // The code of each shader subobject of an add-on pipeline, as text.
  std::vector<std::string> CodeOf(std::uint64_t handle) {
    std::vector<std::string> code;
    // Held in a local so that the entry the loop reads stays alive. An unknown handle makes at()
    // throw, which fails the test.
    const auto pipelines = device_.Pipelines();
    for (const sim::SubobjectRecord& s : pipelines.at(handle).subobjects)
      code.emplace_back(s.data.begin(), s.data.end());
    return code;
  }

  sim::Device device_{device_api::d3d11, 0xb000};
  sim::Device vulkan_{device_api::vulkan, 0x1000};
  // Takes the address of device_, which is therefore declared first.
  sim::CommandList cmd_{&device_};
  shader_desc vs_ = Shader(kVertexCode);
  shader_desc ps_ = Shader(kPixelCode);
  // The entries point at vs_ and ps_ in the fixture, so code swapped at creation shows up in those
  // members.
  std::vector<pipeline_subobject> vs_ps_ = {{pipeline_subobject_type::vertex_shader, 1, &vs_},
                                            {pipeline_subobject_type::pixel_shader, 1, &ps_}};
  std::vector<std::uint64_t> made_;
};

TEST_F(ShaderReplacementTest, RegistersNewKeysAtLevelFourAndOverwritesAtLevelTwo) {
  ModuleSources().runtime.insert(0x11, Span(kNewPixel));
  ModuleSources().runtime.insert(0x22, Span(kNewPixel));
  ApiSource(ModuleSources().api_runtime, device_api::d3d11).insert(0x33, Span(kNewVertex));
  Host::Get().ClearTrace();
  OnInitDevice(&device_);
  OnInitDevice(&device_);  // as a second module's handler would
  std::vector<std::string> lines = Lines("utils::shader::OnInitDevice(");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].rfind("4 utils::shader::OnInitDevice(Hooking device: ", 0), 0u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              ::testing::UnorderedElementsAre("4 utils::shader::OnInitDevice(Registered runtime replacement: 0x00000011)",
                                              "4 utils::shader::OnInitDevice(Registered runtime replacement: 0x00000022)",
                                              "4 utils::shader::OnInitDevice(Registered API-based runtime replacement: 0x00000033)"));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 5, lines.end()),
              ::testing::Each(::testing::StartsWith("2 utils::shader::OnInitDevice(Overwriting ")));
  // Another API gets an empty map of its own: only the global code.
  Host::Get().ClearTrace();
  OnInitDevice(&vulkan_);
  EXPECT_EQ(Lines("utils::shader::OnInitDevice(R").size(), 2u);
  // The registration creates the map for the API even though there is no code for it.
  EXPECT_EQ(ModuleSources().api_runtime.count(static_cast<std::uint32_t>(device_api::vulkan)), 1u);

  // A device's destroy erases every key of that device, also one another module put there.
  Registry()->runtime.insert({&device_, 0x44, 0}, Span(kNewVertex));
  Registry()->compile_time.insert({&device_, 0x55, 0}, Span(kNewVertex));
  OnDestroyDevice(&device_);
  // Hashes 0x11 and 0x22 under the Vulkan device; the four runtime keys of the D3D11 device are
  // gone.
  EXPECT_EQ(Registry()->runtime.size(), 2u);  // the Vulkan device's
  EXPECT_EQ(Registry()->compile_time.size(), 0u);
  EXPECT_EQ(Lines("utils::shader::OnDestroyDevice(").size(), 1u);
}

// Which shaders have runtime code decides what the replacement keeps and what is logged.
TEST_F(ShaderReplacementTest, BuildsAReplacementThatChangesOnlyTheRegisteredShaders) {
  struct Case {
    const char* name;
    bool vertex;  // the vertex shader has code, else the pixel shader
    // Mask of the stages whose code was replaced: 0x80 for the pixel shader, 0x8 for the vertex
    // shader.
    std::uint32_t stages;
    std::vector<std::string> code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"pixel", false, 0x80, {kVertexCode, kNewPixel}, {"BuildReplacementPipeline", "index: 1"}},
      // The entry that started the copy and every later entry with code get the line.
      {"vertex", true, 0x8, {kNewVertex, kPixelCode}, {"BuildReplacementPipeline", "index: 0", "index: 1"}},
  };
  std::uint64_t handle = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the keys of the case before. Together with emptying the source map at the end of the
    // loop, this leaves exactly one shader with code in each case.
    OnDestroyDevice(&device_);
    if (c.vertex)
      RuntimeCode(Crc(kVertexCode), Span(kNewVertex));
    else
      RuntimeCode(Crc(kPixelCode), Span(kNewPixel));
    Host::Get().ClearTrace();
    // A new handle per case, 101 and then 102, because the first pipeline's record lives until
    // TearDown.
    const std::uint64_t p = Make(++handle, vs_ps_);
    const Shape s = ShapeOf(p);
    ASSERT_NE(s.replacement, 0u);
    EXPECT_EQ(s.stages, c.stages);
    EXPECT_EQ(s.resolved, 1);
    EXPECT_EQ(CodeOf(s.replacement), c.code);
    std::vector<std::string> lines;
    for (const std::string& line : Lines("utils::shader::")) {
      if (line.find("OnInitDevice") != std::string::npos) continue;
      // "index: " has seven characters, so eight keep one digit of the index, enough for the two
      // subobjects used here.
      lines.push_back(line.find("BuildReplacementPipeline") != std::string::npos ? "BuildReplacementPipeline"
                                                                                  : line.substr(line.find("index: "), 8));
      EXPECT_EQ(line[0], '4') << line;
    }
    EXPECT_EQ(lines, c.lines);
    ModuleSources().runtime.erase_if([](const std::uint32_t&, CodeSpan&) { return true; });
  }
}

TEST_F(ShaderReplacementTest, CodeSwappedAtCreationSettlesThePipelineWithoutAReplacement) {
  // The same hash has code for both ways. The swap at creation has to win, and the runtime code
  // must not lead to a second pipeline at init.
  ModuleSources().compile_time.insert(Crc(kPixelCode), Span(kNewPixel));
  ModuleSources().runtime.insert(Crc(kPixelCode), Span(kNewPixel));
  OnInitDevice(&device_);
  Host::Get().ClearTrace();
  const std::uint64_t p = Make(7, vs_ps_);
  // Compares pointers: the description now refers to the registered bytes themselves, not to a
  // copy of them.
  EXPECT_EQ(ps_.code, static_cast<const void*>(kNewPixel));  // the game's description now
  const Shape s = ShapeOf(p);
  EXPECT_EQ(s.replacement, 0u);
  EXPECT_EQ(s.resolved, 1);
  EXPECT_THAT(Lines("utils::shader::OnCreatePipeline("),
              ElementsAre(::testing::StartsWith("3 utils::shader::OnCreatePipeline(replacing 0x" +
                                                HashText(Crc(kPixelCode)) + " with 17 bytes  at ")));
  EXPECT_TRUE(device_.Pipelines().empty());
}

TEST_F(ShaderReplacementTest, SetsTheEntryPointMainOnVulkanOnly) {
  shader_desc ps = Shader(kPixelCode, "PSMain");
  pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &ps};
  for (device_api api : {device_api::vulkan, device_api::d3d12}) {
    // Each API works on a fresh clone, so the entry point "PSMain" is there again for the second
    // pass. On D3D12 it has to end up null, not merely stay unchanged.
    base::Vector<pipeline_subobject> copy = pipeline::CloneSubobjects(&sub, 1);
    SetSubobjectCode(copy[0], Span(kNewPixel), api);
    const auto* desc = static_cast<const shader_desc*>(copy[0].data);
    if (api == device_api::vulkan)
      EXPECT_STREQ(desc->entry_point, "main");
    else
      EXPECT_EQ(desc->entry_point, nullptr);
    ASSERT_EQ(desc->code_size, std::strlen(kNewPixel));
    EXPECT_EQ(std::memcmp(desc->code, kNewPixel, std::strlen(kNewPixel)), 0);
    EXPECT_NE(desc->code, static_cast<const void*>(kNewPixel));  // a copy of its own
    pipeline::DestroySubobjects(copy.data(), copy.size());
  }
}

// A failed build is logged once and really retried: the next bind builds and binds it.
TEST_F(ShaderReplacementTest, AFailedBuildIsLoggedAndTheNextBindBuildsIt) {
  RuntimeCode(Crc(kPixelCode), Span(kNewPixel));
  // Makes one create_pipeline call fail: the build during Make. The one started by the bind then
  // succeeds.
  device_.failures().create_pipeline.Arm(1);
  Host::Get().ClearTrace();
  const std::uint64_t p = Make(9, vs_ps_);
  EXPECT_THAT(Lines("utils::shader::PipelineShaderDetails(F"),
              ElementsAre("1 utils::shader::PipelineShaderDetails(Failed to replace pipeline)"));
  Shape s = ShapeOf(p);
  EXPECT_EQ(s.replacement, 0u);
  EXPECT_EQ(s.resolved, 0);
  // Both subobjects are copied, since the retry happens at a later bind, when the array passed to
  // init may no longer exist.
  EXPECT_EQ(s.kept, 2u);
  pipeline::OnBindPipeline(&cmd_, pipeline_stage::all, {p});
  s = ShapeOf(p);
  ASSERT_NE(s.replacement, 0u);
  EXPECT_EQ(s.stages, 0x80u);
  EXPECT_EQ(s.kept, 0u);  // the retry's copy is freed once settled
  EXPECT_EQ(CodeOf(s.replacement), (std::vector<std::string>{kVertexCode, kNewPixel}));
  // One call in total: the retry builds the replacement and binds it within the same handler.
  ASSERT_EQ(cmd_.Calls().size(), 1u);
  EXPECT_NE(cmd_.Calls()[0].find("bind_pipeline"), std::string::npos);
}

TEST_F(ShaderReplacementTest, BindsTheReplacementForGraphicsStagesOnly) {
  RuntimeCode(Crc(kPixelCode), Span(kNewPixel));
  const std::uint64_t p = Make(11, vs_ps_);
  const std::uint64_t r = ShapeOf(p).replacement;
  ASSERT_NE(r, 0u);
  struct Case {
    pipeline_stage stages;
    bool binds;
  };
  // The replacement changed only stage 0x80. A bind of all stages or of the pixel stage issues one
  // call; a bind of the compute or the vertex stage alone issues none.
  for (const Case& c : {Case{pipeline_stage::all, true}, Case{pipeline_stage::compute_shader, false},
                        Case{pipeline_stage::pixel_shader, true}, Case{pipeline_stage::vertex_shader, false}}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.stages));
    // Without this the calls would add up over the cases, and the count could not be tied to a
    // single bind.
    cmd_.ClearCalls();
    pipeline::OnBindPipeline(&cmd_, c.stages, {p});
    EXPECT_EQ(cmd_.Calls().size(), c.binds ? 1u : 0u);
  }
  reshade::api::pipeline found{0};
  std::uint32_t stages = 0;
  EXPECT_TRUE(FindReplacementPipeline({p}, &found, &stages));
  EXPECT_EQ(found.handle, r);
  EXPECT_EQ(stages, 0x80u);
  // Destroying the game pipeline destroys its replacement, once.
  pipeline::OnDestroyPipeline(&device_, {p});
  made_.clear();
  EXPECT_EQ(device_.Pipelines().count(r), 0u);
  EXPECT_FALSE(FindReplacementPipeline({p}, &found, &stages));
}

TEST_F(ShaderReplacementTest, AnUnsettledPipelineIsSettledAtTheSecondPass) {
  const std::uint64_t p = Make(13, vs_ps_);  // no code registered: nothing to build
  // Init leaves a pipeline without code open instead of settling it at once. The bind looks again,
  // finds nothing, marks it resolved and issues no call.
  EXPECT_EQ(ShapeOf(p).resolved, 0);
  pipeline::OnBindPipeline(&cmd_, pipeline_stage::all, {p});
  EXPECT_TRUE(cmd_.Calls().empty());
  EXPECT_EQ(ShapeOf(p).resolved, 1);
  EXPECT_EQ(ShapeOf(p).replacement, 0u);
}

// Two threads building at once keep one replacement; the other is destroyed again.
TEST_F(ShaderReplacementTest, RacingBuildsKeepOneReplacement) {
  RuntimeCode(Crc(kPixelCode), Span(kNewPixel));
  // The build in Make has to fail so that the pipeline is still open when the two threads ask for
  // it.
  device_.failures().create_pipeline.Arm(1);
  const std::uint64_t p = Make(15, vs_ps_);
  // Both threads are inside create_pipeline before either goes on.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  // Installed after Make, so that only the two racing builds meet in it. It works as a barrier:
  // the first thread waits until the second has arrived, and as inside never falls, neither waits
  // again. With a single build the test would hang here.
  device_.set_create_pipeline_gate([&] {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return inside >= 2; });
  });
  reshade::api::pipeline a{0}, b{0};
  std::uint32_t sa = 0, sb = 0;
  bool ga = false, gb = false;
  std::thread t([&] { ga = FindReplacementPipeline({p}, &a, &sa); });
  gb = FindReplacementPipeline({p}, &b, &sb);
  // The thread writes ga, a and sa, so they may be read only after the join.
  t.join();
  EXPECT_TRUE(ga);
  EXPECT_TRUE(gb);
  EXPECT_EQ(a.handle, b.handle);
  EXPECT_EQ(inside, 2);
  // Both builds created a pipeline, yet one is left, and it is the handle both callers were given.
  EXPECT_EQ(device_.Pipelines().size(), 1u);  // the loser's was destroyed
  EXPECT_EQ(ShapeOf(p).replacement, a.handle);
  // The gate refers to locals of this test, so it is removed before they go out of scope.
  device_.set_create_pipeline_gate(nullptr);
}

// A build that ends after its game pipeline went stores nothing and destroys its pipeline.
TEST_F(ShaderReplacementTest, ABuildOutlivedByItsPipelineIsDestroyed) {
  RuntimeCode(Crc(kPixelCode), Span(kNewPixel));
  device_.failures().create_pipeline.Arm(1);
  const std::uint64_t p = Make(17, vs_ps_);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, destroyed = false;
  // Holds the build inside create_pipeline until the game pipeline is gone, which fixes the order
  // of the two events without sleeping.
  device_.set_create_pipeline_gate([&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return destroyed; });
  });
  bool good = true;
  reshade::api::pipeline found{0};
  std::uint32_t stages = 0;
  std::thread t([&] { good = FindReplacementPipeline({p}, &found, &stages); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  // Runs while the other thread is still held in create_pipeline. It can return only if the build
  // holds no lock that the destruction needs; otherwise the two would wait for each other.
  pipeline::OnDestroyPipeline(&device_, {p});
  made_.clear();
  {
    // The flag is set under the mutex, so the waiting thread cannot miss the change between
    // testing it and going to sleep.
    std::lock_guard lock(m);
    destroyed = true;
  }
  cv.notify_all();
  t.join();
  device_.set_create_pipeline_gate(nullptr);
  // The caller is told there is no replacement and its handle stays 0, so it cannot bind a
  // pipeline that was already destroyed.
  EXPECT_FALSE(good);
  EXPECT_EQ(found.handle, 0u);
  EXPECT_TRUE(device_.Pipelines().empty());
}

// On Vulkan the replacement's shaders are entered at "main", whatever the game's were.
TEST_F(ShaderReplacementTest, AVulkanReplacementEntersAtMain) {
  ModuleSources().runtime.insert(Crc(kPixelCode), Span(kNewPixel));
  OnInitDevice(&vulkan_);
  shader_desc vs = Shader(kVertexCode, "VSMain"), ps = Shader(kPixelCode, "PSMain");
  std::vector<pipeline_subobject> subs = {{pipeline_subobject_type::vertex_shader, 1, &vs},
                                          {pipeline_subobject_type::pixel_shader, 1, &ps}};
  // Make and RuntimeCode work on device_ only, so the Vulkan device is registered and its pipeline
  // initialised by hand.
  pipeline::OnInitPipeline(&vulkan_, {0}, 2, subs.data(), {21});
  const Shape s = ShapeOf(21);
  ASSERT_NE(s.replacement, 0u);
  const auto pipelines = vulkan_.Pipelines();
  const auto& made = pipelines.at(s.replacement).subobjects;
  ASSERT_EQ(made.size(), 2u);
  // The vertex shader has no replacement code and keeps its own entry point; only the pixel
  // shader, whose code was replaced, is entered at "main".
  EXPECT_EQ(made[0].entry_point, "VSMain");
  EXPECT_EQ(made[1].entry_point, "main");
  // TearDown destroys pipelines and checks for leftover objects on device_ alone, so the Vulkan
  // device needs both done here.
  pipeline::OnDestroyPipeline(&vulkan_, {21});
  pipeline::OnDestroyDevice(&vulkan_);
  EXPECT_THAT(vulkan_.AddonObjects(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace talvex::utils::shader
