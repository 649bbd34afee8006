// PipelineUtil: the records it keeps, the hashes it hands from creation to initialisation,
// the order of its hook lists, the bind paths, destroys, and the deep subobject copies.
// The handlers are called as the host calls them, on the module's objects linked into this
// test; the store persists across tests, so each test leaves no record and no hook behind.
#include "utils/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/crc32.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace talvex::utils::pipeline {
namespace {

using namespace reshade::api;
using sim::Host;
using sim::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kGameCode[] = "game pixel shader";
constexpr char kOtherCode[] = "replacement code";
constexpr char kVertexCode[] = "vertex";

std::uint32_t Crc(const char* text) { return ComputeCrc32(text, std::strlen(text)); }

shader_desc Shader(const char* code) { return {code, std::strlen(code), nullptr, 0, nullptr, nullptr}; }

// What the test's hooks saw, in order, and what they answer.
struct Seen {
  std::vector<std::string> events;
  bool swap = false;            // the create hook swaps the pixel shader's code ...
  bool answer = true;           // ... and returns this
  std::vector<OptionalPipeline> answers;  // provider answers, first pass then second
  std::size_t answered = 0;
  bool clone = false;           // the init hook keeps a subobject copy
  bool look_up = false;         // the destroy hook reads the table (real destroys only: a
                                // re-init runs it under the shard's exclusive lock)
  std::uint8_t destroyed_during_hook = 0;
  std::uint64_t replacement_during_hook = 0;
} seen;
shader_desc swapped;

bool CreateHook(device*, pipeline_layout, std::uint32_t count, pipeline_subobject* subobjects) {
  seen.events.push_back("create");
  if (!seen.swap) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (subobjects[i].type != pipeline_subobject_type::pixel_shader) continue;
    swapped = Shader(kOtherCode);
    subobjects[i].data = &swapped;
  }
  return seen.answer;
}
void InitHook(PipelineData* record, std::uint32_t count, const pipeline_subobject* subobjects) {
  seen.events.push_back("init " + std::to_string(record->pipeline.handle) + " shaders=" +
                        std::to_string(record->shaders.size()) + " initialized=" + std::to_string(record->initialized));
  if (seen.clone) record->details.subobjects = CloneSubobjects(subobjects, count);
}
void DestroyHook(PipelineData* record) {
  seen.events.push_back("destroy " + std::to_string(record->pipeline.handle) + " shaders=" +
                        std::to_string(record->shaders.size()) + " replacement=" +
                        std::to_string(record->details.replacement.handle));
  if (!seen.look_up) return;
  GetPipelineData({record->pipeline.handle}, [](const PipelineData& r) {
    seen.destroyed_during_hook = r.details.destroyed;
    seen.replacement_during_hook = r.details.replacement.handle;
  });
}
void ChangedHook() { seen.events.push_back("changed"); }
void Observer(command_list*, pipeline_stage stages, reshade::api::pipeline p, PipelineKind kind) {
  char text[96];
  std::snprintf(text, sizeof(text), "observe 0x%x %llu kind=%d", static_cast<unsigned>(stages),
                static_cast<unsigned long long>(p.handle), static_cast<int>(kind));
  seen.events.push_back(text);
}
OptionalPipeline Provider(command_list*, pipeline_stage, reshade::api::pipeline, PipelineKind kind, PipelineData* record) {
  seen.events.push_back(std::string("provide kind=") + std::to_string(static_cast<int>(kind)) +
                        (record != nullptr ? " record" : " null"));
  return seen.answered < seen.answers.size() ? seen.answers[seen.answered++] : OptionalPipeline{{0}, 1, {}};
}
OptionalPipeline SecondProvider(command_list*, pipeline_stage, reshade::api::pipeline, PipelineKind, PipelineData* record) {
  seen.events.push_back(record != nullptr ? "second record" : "second null");
  return {{77}, 1, {}};
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    seen = Seen{};
    EnableHashShaders();
    Attach(DLL_PROCESS_ATTACH);
    ASSERT_NE(Payload(), nullptr);
  }
  void TearDown() override {
    OnDestroyDevice(&device_);
    OnDestroyDevice(&other_device_);
    SubscribeCreatePipeline(&CreateHook, false);
    SubscribeInitPipeline(&InitHook, false);
    SubscribeDestroyPipeline(&DestroyHook, false);
    SubscribePipelinesChanged(&ChangedHook, false);
    SubscribeBindPipeline(&Observer, false);
    SubscribeBindProvider(&Provider, false);
    SubscribeBindProvider(&SecondProvider, false);
    Payload()->retain_destroyed = 0;
    Attach(DLL_PROCESS_DETACH);
    EXPECT_EQ(Payload()->pipelines.size(), 0u);
    Process::Get().Reset();
  }

  void AllHooks() {
    SubscribeCreatePipeline(&CreateHook, true);
    SubscribeInitPipeline(&InitHook, true);
    SubscribeDestroyPipeline(&DestroyHook, true);
    SubscribePipelinesChanged(&ChangedHook, true);
  }

  // The host's order: create, then (when the creation worked) init on the same array.
  void Make(std::uint64_t handle, std::vector<pipeline_subobject> subobjects) {
    if (OnCreatePipeline(&device_, {5}, static_cast<std::uint32_t>(subobjects.size()), subobjects.data())) {}
    OnInitPipeline(&device_, {5}, static_cast<std::uint32_t>(subobjects.size()), subobjects.data(), {handle});
  }

  // A copy of the record's fields that tests compare.
  struct Shape {
    bool found = false;
    PipelineKind kind{};
    std::vector<ShaderEntry> shaders;
    std::vector<std::uint32_t> replaced;
    std::vector<std::pair<std::uint64_t, int>> stage_index;  // (index, slot) of present entries
    std::uint8_t initialized = 0, destroyed = 0;
    std::uint64_t destroy_count = 0, generation = 0;
  };
  static Shape ShapeOf(std::uint64_t handle) {
    Shape s;
    s.found = GetPipelineData({handle}, [&](const PipelineData& r) {
      s.kind = r.kind;
      s.shaders.assign(r.shaders.begin(), r.shaders.end());
      s.replaced.assign(r.replaced_at_create.begin(), r.replaced_at_create.end());
      for (int i = 0; i < 8; ++i)
        if (r.stage_index[i].present) s.stage_index.push_back({r.stage_index[i].index, i});
      s.initialized = r.initialized;
      s.destroyed = r.details.destroyed;
      s.destroy_count = r.details.destroy_count;
      s.generation = r.generation;
    });
    return s;
  }

  sim::Device device_{device_api::d3d11, 0xb000};
  sim::Device other_device_{device_api::d3d12, 0xc000};
  sim::CommandList cmd_{&device_};
  shader_desc vs_ = Shader(kVertexCode);
  shader_desc ps_ = Shader(kGameCode);
  std::vector<pipeline_subobject> vs_ps_ = {{pipeline_subobject_type::vertex_shader, 1, &vs_},
                                            {pipeline_subobject_type::pixel_shader, 1, &ps_}};
};

TEST(PipelineKinds, FirstCountedTypeSetsTheKindAndAnotherKindMakesItUnknown) {
  using T = pipeline_subobject_type;
  struct Case {
    std::vector<std::uint32_t> types;
    PipelineKind kind;
  };
  const Case cases[] = {
      {{1, 5}, PipelineKind::graphics},
      {{6}, PipelineKind::compute},
      {{22, 29}, PipelineKind::ray_tracing},
      {{6, 9}, PipelineKind::unknown},          // compute with a blend state
      {{18}, PipelineKind::unknown},            // dynamic states alone
      {{0, 18, 30, 6}, PipelineKind::compute},  // 0, 18 and above 29 count for nothing
      {{1, 6, 1}, PipelineKind::unknown},       // the scan ends at the clash
      {{19, 21, 7, 17}, PipelineKind::graphics},
      {{}, PipelineKind::unknown},
  };
  for (const Case& c : cases) {
    std::vector<pipeline_subobject> subobjects;
    for (std::uint32_t t : c.types) subobjects.push_back({static_cast<T>(t), 0, nullptr});
    EXPECT_EQ(KindOf(static_cast<std::uint32_t>(subobjects.size()), subobjects.data()), c.kind)
        << ::testing::PrintToString(c.types);
  }
}

TEST_F(PipelineTest, RecordHoldsHashesStagesAndTheNextGeneration) {
  shader_desc ps2 = Shader("second pixel shader");
  std::vector<pipeline_subobject> subobjects = vs_ps_;
  subobjects.push_back({pipeline_subobject_type::blend_state, 0, nullptr});
  subobjects.push_back({pipeline_subobject_type::pixel_shader, 1, &ps2});
  shader_desc empty{};
  subobjects.push_back({pipeline_subobject_type::geometry_shader, 1, &empty});  // no code: not hashed
  const std::uint64_t before = Payload()->generation_counter;
  Make(11, subobjects);
  const Shape s = ShapeOf(11);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.kind, PipelineKind::graphics);
  EXPECT_THAT(s.shaders, ElementsAre(ShaderEntry{0, Crc(kVertexCode), 0x8}, ShaderEntry{1, Crc(kGameCode), 0x80},
                                     ShaderEntry{3, Crc("second pixel shader"), 0x80}));
  // The later pixel shader takes the slot.
  EXPECT_THAT(s.stage_index, ElementsAre(std::pair<std::uint64_t, int>{0, 0}, std::pair<std::uint64_t, int>{2, 4}));
  EXPECT_EQ(s.initialized, 1);
  EXPECT_EQ(s.generation, before + 1);
  EXPECT_THAT(s.replaced, IsEmpty());
  GetPipelineData({11}, [&](const PipelineData& r) {
    EXPECT_EQ(r.device, &device_);
    EXPECT_EQ(r.layout.handle, 5u);
    EXPECT_EQ(r.details.injection_index, -1);  // default details
  });
  EXPECT_FALSE(GetPipelineData({12}, [](const PipelineData&) { ADD_FAILURE(); }));
}

// The record keeps the hash of the code the application gave, for the creation whose
// hooks changed it and only for the init that follows it on the same thread.
TEST_F(PipelineTest, CreationHandOffCarriesTheGameHashToTheInitOnTheSameThread) {
  SubscribeCreatePipeline(&CreateHook, true);

  seen.swap = true;
  std::vector<pipeline_subobject> a = vs_ps_;
  Make(21, a);
  EXPECT_THAT(ShapeOf(21).shaders,
              ElementsAre(ShaderEntry{0, Crc(kVertexCode), 0x8}, ShaderEntry{1, Crc(kGameCode), 0x80}));
  EXPECT_THAT(ShapeOf(21).replaced, ElementsAre(1u));

  // The hook changed the code but said it did not: the host keeps the application's array.
  seen.answer = false;
  std::vector<pipeline_subobject> b = vs_ps_;
  std::vector<pipeline_subobject> b_changed = b;
  OnCreatePipeline(&device_, {5}, 2, b_changed.data());
  OnInitPipeline(&device_, {5}, 2, b.data(), {22});
  EXPECT_THAT(ShapeOf(22).replaced, IsEmpty());
  EXPECT_EQ(ShapeOf(22).shaders[1].hash, Crc(kGameCode));

  // Init on another thread: that thread has no hand-off, so the code's own hash is kept.
  seen.answer = true;
  std::vector<pipeline_subobject> c = vs_ps_;
  ASSERT_TRUE(OnCreatePipeline(&device_, {5}, 2, c.data()));
  std::thread([&] { OnInitPipeline(&device_, {5}, 2, c.data(), {23}); }).join();
  EXPECT_THAT(ShapeOf(23).replaced, IsEmpty());
  EXPECT_EQ(ShapeOf(23).shaders[1].hash, Crc(kOtherCode));
  OnInitPipeline(&device_, {5}, 2, c.data(), {24});  // the hand-off is still here ...
  EXPECT_THAT(ShapeOf(24).replaced, ElementsAre(1u));
  OnInitPipeline(&device_, {5}, 2, c.data(), {25});  // ... once
  EXPECT_THAT(ShapeOf(25).replaced, IsEmpty());

  // A creation that failed (no init), then another from the same, already changed array
  // whose hooks change nothing: the first one's hand-off must not reach its init.
  std::vector<pipeline_subobject> d = vs_ps_;
  ASSERT_TRUE(OnCreatePipeline(&device_, {5}, 2, d.data()));
  seen.swap = false;
  EXPECT_FALSE(OnCreatePipeline(&device_, {5}, 2, d.data()));
  OnInitPipeline(&device_, {5}, 2, d.data(), {26});
  EXPECT_THAT(ShapeOf(26).replaced, IsEmpty());
  EXPECT_EQ(ShapeOf(26).shaders[1].hash, Crc(kOtherCode));
  // And the next creation works as the first did.
  seen.swap = true;
  std::vector<pipeline_subobject> e = vs_ps_;
  Make(27, e);
  EXPECT_THAT(ShapeOf(27).replaced, ElementsAre(1u));
  EXPECT_EQ(ShapeOf(27).shaders[1].hash, Crc(kGameCode));
}

TEST_F(PipelineTest, InitOfAKnownHandleRunsDestroyHooksOnlyForALiveRecord) {
  AllHooks();
  Make(31, vs_ps_);
  std::vector<pipeline_subobject> ps_only = {vs_ps_[1]};
  seen.events.clear();
  Make(31, ps_only);
  EXPECT_THAT(seen.events, ElementsAre("create", "destroy 31 shaders=2 replacement=0", "init 31 shaders=1 initialized=0",
                                       "changed"));
  EXPECT_EQ(ShapeOf(31).shaders.size(), 1u);

  // Retained: a destroyed record that holds a subobject copy stays, and its next init runs
  // only the init hooks, freeing the old copy.
  Payload()->retain_destroyed = 1;
  seen.clone = true;
  Make(32, vs_ps_);
  OnDestroyPipeline(&device_, {32});
  const Shape kept = ShapeOf(32);
  ASSERT_TRUE(kept.found);
  EXPECT_EQ(kept.destroyed, 1);
  EXPECT_EQ(kept.initialized, 0);
  EXPECT_THAT(kept.shaders, IsEmpty());
  const std::size_t blocks = Process::Get().LiveHeapBlocks();
  seen.events.clear();
  Make(32, vs_ps_);
  EXPECT_THAT(seen.events, ElementsAre("create", "init 32 shaders=2 initialized=0"));
  EXPECT_EQ(ShapeOf(32).destroyed, 0);
  EXPECT_EQ(ShapeOf(32).destroy_count, 0u);
  // The new copy in place of the old; the shader list is new (the destroy emptied it).
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks + 1);
}

TEST_F(PipelineTest, BindPathsAskProvidersObserveAndBindTheAnswer) {
  Make(41, vs_ps_);
  std::vector<pipeline_subobject> compute = {{pipeline_subobject_type::compute_shader, 1, &ps_}};
  Make(42, compute);
  SubscribeBindPipeline(&Observer, true);
  struct Case {
    const char* name;
    std::uint32_t stages;
    std::uint64_t pipeline;
    std::vector<OptionalPipeline> answers;
    bool second_provider;
    std::vector<std::string> events;
    std::vector<std::string> calls;
  };
  const OptionalPipeline none{{0}, 0, {}};
  const Case cases[] = {
      {"all takes the record's kind", 0x7FFFFFFF, 42, {{{9}, 1, {}}}, false,
       {"provide kind=2 record", "observe 0x7fffffff 42 kind=2"}, {"bind_pipeline(0x7fffffff, 0x0000000000000009)"}},
      {"unknown pipeline with all", 0x7FFFFFFF, 99, {}, false, {"observe 0x7fffffff 99 kind=0"}, {}},
      {"pipeline 0 skips the providers", 0x8, 0, {}, false, {"observe 0x8 0 kind=1"}, {}},
      {"no value asks again without the record", 0x80, 41, {none, {{8}, 1, {}}}, false,
       {"provide kind=1 record", "observe 0x80 41 kind=1", "provide kind=1 null"},
       {"bind_pipeline(0x80, 0x0000000000000008)"}},
      {"a present 0 binds nothing", 0x80, 41, {{{0}, 1, {}}}, false, {"provide kind=1 record", "observe 0x80 41 kind=1"},
       {}},
      {"a later provider overrides", 0x800, 42, {{{9}, 1, {}}}, true,
       {"provide kind=2 record", "second record", "observe 0x800 42 kind=2"},
       {"bind_pipeline(0x800, 0x000000000000004d)"}},
      {"ray tracing bit", 0x200808, 41, {}, false, {"provide kind=3 record", "observe 0x200808 41 kind=3"}, {}},
      {"no graphics bit", 0x1, 41, {}, false, {"provide kind=0 record", "observe 0x1 41 kind=0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscribeBindProvider(&Provider, true);
    SubscribeBindProvider(&SecondProvider, c.second_provider);
    seen.events.clear();
    seen.answers = c.answers;
    seen.answered = 0;
    cmd_.ClearCalls();
    OnBindPipeline(&cmd_, static_cast<pipeline_stage>(c.stages), {c.pipeline});
    EXPECT_EQ(seen.events, c.events);
    EXPECT_EQ(cmd_.Calls(), c.calls);
  }

  // Without providers and with stages other than all only the observers run.
  SubscribeBindProvider(&Provider, false);
  SubscribeBindProvider(&SecondProvider, false);
  seen.events.clear();
  OnBindPipeline(&cmd_, pipeline_stage::pixel_shader, {41});
  EXPECT_THAT(seen.events, ElementsAre("observe 0x80 41 kind=1"));

  // A destroyed record that is kept answers no provider.
  Payload()->retain_destroyed = 1;
  SubscribeInitPipeline(&InitHook, true);
  seen.clone = true;
  Make(43, vs_ps_);
  OnDestroyPipeline(&device_, {43});
  SubscribeBindProvider(&Provider, true);
  seen.events.clear();
  OnBindPipeline(&cmd_, pipeline_stage::all, {43});
  EXPECT_THAT(seen.events, ElementsAre("observe 0x7fffffff 43 kind=0"));
}

TEST_F(PipelineTest, DestroyHandsTheReplacementToTheHooksAndErasesTheRecord) {
  AllHooks();
  Make(51, vs_ps_);
  Payload()->pipelines.modify_if(51, [](PipelineData& r) { r.details.replacement = {500}; });
  seen.events.clear();
  seen.look_up = true;
  OnDestroyPipeline(&device_, {51});
  EXPECT_THAT(seen.events, ElementsAre("destroy 51 shaders=2 replacement=500", "changed"));
  // While the hooks ran the record was destroyed, its replacement handed over.
  EXPECT_EQ(seen.destroyed_during_hook, 1);
  EXPECT_EQ(seen.replacement_during_hook, 0u);
  EXPECT_FALSE(ShapeOf(51).found);

  // Unknown and repeated destroys do nothing.
  seen.events.clear();
  OnDestroyPipeline(&device_, {51});
  OnDestroyPipeline(&device_, {0});
  EXPECT_THAT(seen.events, IsEmpty());

  // Kept when asked to and holding a copy: destroyed, counted, emptied; a second destroy
  // of it is nothing.
  Payload()->retain_destroyed = 1;
  Make(52, vs_ps_);  // no copy: erased all the same
  OnDestroyPipeline(&device_, {52});
  EXPECT_FALSE(ShapeOf(52).found);
  seen.clone = true;
  Make(53, vs_ps_);
  OnDestroyPipeline(&device_, {53});
  seen.events.clear();
  OnDestroyPipeline(&device_, {53});
  EXPECT_THAT(seen.events, IsEmpty());
  const Shape s = ShapeOf(53);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.destroyed, 1);
  EXPECT_EQ(s.destroy_count, 1u);
  EXPECT_THAT(s.shaders, IsEmpty());
  EXPECT_THAT(s.stage_index, IsEmpty());
}

TEST_F(PipelineTest, DestroyDeviceErasesItsRecordsWithoutHooksAndFreesTheirCopies) {
  AllHooks();
  seen.clone = true;
  std::vector<pipeline_subobject> other = vs_ps_;
  auto make_all = [&] {
    Make(61, vs_ps_);
    Make(62, vs_ps_);
    OnInitPipeline(&other_device_, {0}, 2, other.data(), {63});
  };
  // Once first, so that the shards' slot tables, which stay, are there before counting.
  make_all();
  OnDestroyDevice(&device_);
  OnDestroyDevice(&other_device_);
  const std::size_t blocks = Process::Get().LiveHeapBlocks();

  make_all();
  seen.events.clear();
  OnDestroyDevice(&device_);
  EXPECT_THAT(seen.events, IsEmpty());
  EXPECT_FALSE(ShapeOf(61).found);
  EXPECT_FALSE(ShapeOf(62).found);
  EXPECT_TRUE(ShapeOf(63).found);
  OnDestroyDevice(&other_device_);
  EXPECT_FALSE(ShapeOf(63).found);
  // Nodes, shader lists and subobject copies are all given back.
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks);
}

TEST_F(PipelineTest, HandlersThatRunOutOfMemoryLogOneErrorAndLeaveNoRecord) {
  for (int skip : {0, 1, 2}) {
    SCOPED_TRACE(skip);
    Host::Get().ClearTrace();
    Process::Get().failures().heap_alloc.Arm(1, skip);  // the shader list, its growth, the node
    std::vector<pipeline_subobject> subobjects = vs_ps_;
    OnInitPipeline(&device_, {0}, 2, subobjects.data(), {71});
    Process::Get().failures().heap_alloc.Clear();
    EXPECT_FALSE(ShapeOf(71).found);
    std::vector<std::string> errors;
    for (const sim::LogEntry& e : Host::Get().Logs()) errors.push_back(std::to_string(e.level) + " " + e.text);
    EXPECT_THAT(errors, ElementsAre("1 utils::pipeline::OnInitPipeline(std::bad_alloc)"));
  }
  Make(71, vs_ps_);
  EXPECT_TRUE(ShapeOf(71).found);
}

// Every row of the copy table, from a source that is overwritten afterwards.
TEST_F(PipelineTest, CloneSubobjectsCopiesEveryRowAndDestroyGivesEveryBlockBack) {
  using T = pipeline_subobject_type;
  const std::uint32_t ids[2] = {1, 2}, values[2] = {10, 20};
  char code[] = "shader bytes";
  char entry[] = "main";
  char semantic[] = "POSITION";
  shader_desc sd{code, sizeof(code), entry, 2, ids, values};
  shader_desc empty_entry{code, sizeof(code), "", 0, nullptr, nullptr};
  shader_desc no_code{code, 0, nullptr, 0, nullptr, nullptr};
  input_element elements[2] = {};
  elements[0].semantic = semantic;
  blend_desc blend{};
  blend.render_target_write_mask[7] = 0xF;
  rasterizer_desc raster{};
  raster.depth_bias = 2;
  depth_stencil_desc depth{};
  depth.back_stencil_func = compare_op::always;
  std::uint32_t groups[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t formats[3] = {28, 10, 2};
  std::uint32_t opaque = 7;
  std::vector<pipeline_subobject> source = {
      {T::pixel_shader, 1, &sd},          {T::callable_shader, 1, &empty_entry}, {T::mesh_shader, 1, &no_code},
      {T::input_layout, 2, elements},     {T::blend_state, 1, &blend},         {T::rasterizer_state, 1, &raster},
      {T::depth_stencil_state, 1, &depth}, {T::shader_groups, 2, groups},      {T::render_target_formats, 3, formats},
      {T::flags, 1, &opaque},             {static_cast<T>(40), 1, &opaque},    {T::unknown, 1, &opaque},
  };
  const std::size_t blocks = Process::Get().LiveHeapBlocks();
  {
    base::Vector<pipeline_subobject> copy = CloneSubobjects(source.data(), static_cast<std::uint32_t>(source.size()));
    ASSERT_EQ(copy.size(), source.size());
    // Poison the source: nothing of the copy may point into it.
    std::memset(code, 0xCD, sizeof(code));
    std::memset(entry, 0xCD, sizeof(entry) - 1);
    std::memset(semantic, 0xCD, sizeof(semantic) - 1);
    const std::uint32_t poison[2] = {0xDEAD, 0xDEAD};
    sd = {poison, 4, "x", 2, poison, poison};
    std::memset(&blend, 0xCD, sizeof(blend));
    std::memset(groups, 0xCD, sizeof(groups));
    formats[0] = 0;

    for (std::size_t i = 0; i < copy.size(); ++i) {
      EXPECT_EQ(copy[i].type, source[i].type);
      EXPECT_EQ(copy[i].count, source[i].count);
      if (copy[i].data != nullptr) {
        EXPECT_NE(copy[i].data, source[i].data) << i;
      }
    }
    const auto* s0 = static_cast<const shader_desc*>(copy[0].data);
    EXPECT_EQ(std::string(static_cast<const char*>(s0->code)), "shader bytes");
    EXPECT_EQ(s0->code_size, sizeof(code));
    EXPECT_STREQ(s0->entry_point, "main");
    ASSERT_EQ(s0->specialization_constant_count, 2u);
    EXPECT_EQ(s0->specialization_constant_ids[1], 2u);
    EXPECT_EQ(s0->specialization_constant_values[1], 20u);
    EXPECT_EQ(static_cast<const shader_desc*>(copy[1].data)->entry_point, nullptr);
    EXPECT_NE(static_cast<const shader_desc*>(copy[1].data)->code, nullptr);
    EXPECT_EQ(static_cast<const shader_desc*>(copy[2].data)->code, nullptr);
    const auto* e = static_cast<const input_element*>(copy[3].data);
    EXPECT_STREQ(e[0].semantic, "POSITION");
    EXPECT_EQ(e[1].semantic, nullptr);
    EXPECT_EQ(static_cast<const blend_desc*>(copy[4].data)->render_target_write_mask[7], 0xF);
    EXPECT_EQ(static_cast<const rasterizer_desc*>(copy[5].data)->depth_bias, 2.0f);
    EXPECT_EQ(static_cast<const depth_stencil_desc*>(copy[6].data)->back_stencil_func, compare_op::always);
    EXPECT_EQ(static_cast<const std::uint32_t*>(copy[7].data)[7], 8u);
    EXPECT_EQ(static_cast<const std::uint32_t*>(copy[8].data)[0], 28u);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(copy[9].data), 7u);
    EXPECT_EQ(copy[10].data, nullptr);
    EXPECT_EQ(copy[11].data, nullptr);

    DestroySubobjects(copy.data(), copy.size());
    for (const pipeline_subobject& s : copy) EXPECT_EQ(s.data, nullptr);
    DestroySubobjects(copy.data(), copy.size());  // a second time frees nothing
  }
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks);

  // A copy that runs out of memory part-way throws and leaves no block behind.
  sd = {code, sizeof(code), entry, 2, ids, values};
  for (int skip : {0, 3, 6, 9}) {
    Process::Get().failures().heap_alloc.Arm(1, skip);
    EXPECT_THROW(CloneSubobjects(source.data(), 6), std::bad_alloc) << skip;
    Process::Get().failures().heap_alloc.Clear();
    EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks) << skip;
  }
}

// A module whose PipelineUtil detached may still withdraw its functions; that must not
// make it a participant of the store again.
TEST_F(PipelineTest, WithdrawingAfterTheDetachDoesNotJoinAgain) {
  SubscribeBindPipeline(&Observer, true);
  SubscribeCreatePipeline(&CreateHook, true);
  EXPECT_EQ(Host::Get().Registrations(reshade::addon_event::bind_pipeline).size(), 1u);
  Attach(DLL_PROCESS_DETACH);
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
  SubscribeBindPipeline(&Observer, false);
  SubscribeCreatePipeline(&CreateHook, false);
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
  EXPECT_TRUE(Payload()->on_bind_pipeline.empty());
  EXPECT_TRUE(Payload()->on_create_pipeline.empty());
  Attach(DLL_PROCESS_ATTACH);  // for TearDown
  EXPECT_EQ(Host::Get().Registrations(reshade::addon_event::bind_pipeline).size(), 0u);  // nothing wants it
}

}  // namespace
}  // namespace talvex::utils::pipeline
