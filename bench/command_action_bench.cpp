// The command-action dispatcher on the draw path, against baselines of the same run:
//   E  an empty draw handler;
//   L  E plus the lookups a kind with hash registrations needs: the list's private data,
//      one unlocked and one shard-locked find in a store-held sharded map;
//   A  the action's callback alone.
// Cases, at 1 and 8 threads (each thread its own command list and pipeline, the pipelines
// in distinct shards of `by_pipeline`):
//   a0  draw, nothing registered for its kind (draw_indexed here)  goal <= E + 10 ns
//   a   draw, hashes registered but not the bound pipeline's       goal <= L + 10 ns
//   b   draw, one action on its pixel shader, empty result          goal <= L + A + 30 ns
//   c   dispatch, compute pipeline without action                   goal <= L + 10 ns
//   d   an action with after and clean-up, list not recording       printed
//   a1  (a) with 8 threads on one pipeline                          printed
// Set up through the simulated host (Direct3D 12); the timed loops call the handlers
// directly, since the simulated dispatch copies its list per event. Every timed loop runs
// after 1,000 warm-up commands and must allocate nothing (operator new, process heap):
// else the program exits non-zero.
#include <benchmark/benchmark.h>

#include "counting_new.h"
#include "ratio_reporter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "frame/crc32.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/command_action/command_action.h"
#include "utils/state/state.h"


namespace {

using namespace reshade::api;
using reshade::addon_event;
using talvex::sim::Devices;
namespace ca = talvex::utils::command_action;

constexpr int kThreads = 8;
constexpr int kWarmUp = 1000;
const int kOwner = 0;

std::atomic<int> allocation_faults{0};

struct PerThread {
  talvex::sim::CommandList* list_a = nullptr;  // a graphics pipeline without actions
  talvex::sim::CommandList* list_b = nullptr;  // one with an action on its pixel shader
  talvex::sim::CommandList* list_c = nullptr;  // a compute pipeline without actions
  talvex::sim::CommandList* list_d = nullptr;  // an after and clean-up action, not recording
  pipeline pipeline_a{0};
};
PerThread threads_data[kThreads];
talvex::sim::CommandList* shared_list[kThreads];  // (a) on one pipeline

__attribute__((noinline)) void Action(void* context, std::uint64_t, ca::CommandActionResult*) {
  benchmark::DoNotOptimize(context);
}
__attribute__((noinline)) void Nothing(void* context, std::uint64_t) { benchmark::DoNotOptimize(context); }
void AfterAction(void*, std::uint64_t, ca::CommandActionResult* result) {
  result->after = &Nothing;
  result->cleanup = &Nothing;
}

__attribute__((noinline)) bool EmptyDraw(command_list* l, std::uint32_t, std::uint32_t, std::uint32_t,
                                         std::int32_t, std::uint32_t) {
  benchmark::DoNotOptimize(l);
  return false;
}
__attribute__((noinline)) bool LookupDraw(command_list* l, std::uint64_t pipeline_handle) {
  std::uint64_t value = 0;
  l->get_private_data(talvex::utils::state::kRecordGuid, &value);
  benchmark::DoNotOptimize(value);
  ca::CommandActionPayload* payload = ca::Payload();
  benchmark::DoNotOptimize(payload->wildcard.FindUnlocked(ca::kDraw));
  benchmark::DoNotOptimize(payload->by_pipeline.find(pipeline_handle));
  return false;
}

std::uint64_t HeapAllocations() { return talvex::sim::Process::Get().HeapAllocations(); }

// The timed loop of one case, after its warm-up, with its allocation check.
template <class Fn>
void Loop(benchmark::State& state, Fn fn) {
  for (int i = 0; i < kWarmUp; ++i) fn();
  const std::uint64_t news_before = talvex::bench::NewsOnThisThread();
  const std::uint64_t heap_before = HeapAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(fn());
  if (talvex::bench::NewsOnThisThread() != news_before || HeapAllocations() != heap_before) allocation_faults.fetch_add(1);
  state.SetItemsProcessed(state.iterations());
}

void BaselineE(benchmark::State& state) {
  command_list* l = threads_data[state.thread_index()].list_a;
  bool (*volatile fn)(command_list*, std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t,
                      std::uint32_t) = &EmptyDraw;
  Loop(state, [&] { return fn(l, 3, 1, 0, 0, 0); });
}
void BaselineL(benchmark::State& state) {
  const PerThread& t = threads_data[state.thread_index()];
  Loop(state, [&] { return LookupDraw(t.list_a, t.pipeline_a.handle); });
}
void BaselineA(benchmark::State& state) {
  ca::DrawContext context{};
  void (*volatile fn)(void*, std::uint64_t, ca::CommandActionResult*) = &Action;
  Loop(state, [&] {
    ca::CommandActionResult result{};
    fn(&context, 1, &result);
    return result.skip != 0;
  });
}
void CaseA0(benchmark::State& state) {
  command_list* l = threads_data[state.thread_index()].list_a;
  Loop(state, [&] { return ca::OnDrawIndexed(l, 3, 1, 0, 0, 0); });
}
void CaseA(benchmark::State& state) {
  command_list* l = threads_data[state.thread_index()].list_a;
  Loop(state, [&] { return ca::OnDraw(l, 3, 1, 0, 0); });
}
void CaseA1(benchmark::State& state) {
  command_list* l = shared_list[state.thread_index()];
  Loop(state, [&] { return ca::OnDraw(l, 3, 1, 0, 0); });
}
void CaseB(benchmark::State& state) {
  command_list* l = threads_data[state.thread_index()].list_b;
  Loop(state, [&] { return ca::OnDraw(l, 3, 1, 0, 0); });
}
void CaseC(benchmark::State& state) {
  command_list* l = threads_data[state.thread_index()].list_c;
  Loop(state, [&] { return ca::OnDispatch(l, 1, 1, 1); });
}
void CaseD(benchmark::State& state) {
  command_list* l = threads_data[state.thread_index()].list_d;
  Loop(state, [&] { return ca::OnDrawOrDispatchIndirect(l, indirect_command::draw, {0}, 0, 1, 0); });
}

pipeline MakePipeline(talvex::sim::Device* d, pipeline_subobject_type type, const std::string& text) {
  const shader_desc desc{text.data(), text.size(), nullptr, 0, nullptr, nullptr};
  const pipeline_subobject sub{type, 1, const_cast<shader_desc*>(&desc)};
  return Devices::CreatePipeline(d, {0}, 1, &sub);
}

// kThreads pipelines of one shader, each in a shard of `by_pipeline` of its own.
std::vector<pipeline> DistinctShards(talvex::sim::Device* d, pipeline_subobject_type type, const std::string& text) {
  std::set<std::size_t> used;
  std::vector<pipeline> out;
  while (out.size() < kThreads) {
    const pipeline p = MakePipeline(d, type, text);
    if (used.insert(talvex::base::ShardIndex(ca::PipelineMap::HashOf(p.handle))).second) out.push_back(p);
  }
  return out;
}

talvex::sim::CommandList* ListWith(talvex::sim::Device* d, pipeline_stage stages, pipeline p) {
  talvex::sim::CommandList* l = Devices::CreateCommandList(d);
  Devices::Issue<addon_event::bind_pipeline>(l, &command_list::bind_pipeline, stages, p);
  l->SetRecording(false);
  return l;
}

std::uint32_t Crc(const std::string& text) { return talvex::ComputeCrc32(text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  talvex::sim::StartProcess();
  const auto owner = reinterpret_cast<std::uintptr_t>(&kOwner);
  const std::string action_ps = "pixel shader with an action", plain_ps = "pixel shader without actions",
                    plain_cs = "compute shader without actions", after_ps = "pixel shader with after work";
  ca::ActionFunctions action{}, after{};
  for (auto& f : action) f = &Action;
  for (auto& f : after) f = &AfterAction;
  ca::SetActionCallbacks(Crc(action_ps), ca::kDraw, owner, 1, action);
  ca::SetActionCallbacks(0x12345678, ca::kDraw | ca::kDispatch, owner, 2, action);  // bound nowhere
  ca::SetActionCallbacks(Crc(after_ps), ca::kDrawOrDispatchIndirect, owner, 3, after);
  ca::Attach(DLL_PROCESS_ATTACH);

  talvex::sim::Device* d = Devices::CreateDevice(device_api::d3d12);
  const auto a = DistinctShards(d, pipeline_subobject_type::pixel_shader, plain_ps);
  const auto b = DistinctShards(d, pipeline_subobject_type::pixel_shader, action_ps);
  const auto c = DistinctShards(d, pipeline_subobject_type::compute_shader, plain_cs);
  const auto dd = DistinctShards(d, pipeline_subobject_type::pixel_shader, after_ps);
  for (int t = 0; t < kThreads; ++t) {
    PerThread& p = threads_data[t];
    p.pipeline_a = a[t];
    p.list_a = ListWith(d, pipeline_stage::all, a[t]);
    p.list_b = ListWith(d, pipeline_stage::all, b[t]);
    p.list_c = ListWith(d, pipeline_stage::compute_shader, c[t]);
    p.list_d = ListWith(d, pipeline_stage::all, dd[t]);
    shared_list[t] = ListWith(d, pipeline_stage::all, a[0]);
  }

  const char* names[] = {"E", "L", "A", "a0", "a", "b", "c", "d"};
  void (*fns[])(benchmark::State&) = {BaselineE, BaselineL, BaselineA, CaseA0, CaseA, CaseB, CaseC, CaseD};
  for (int threads : {1, kThreads})
    for (std::size_t i = 0; i < std::size(names); ++i)
      benchmark::RegisterBenchmark(names[i], fns[i])->Threads(threads)->UseRealTime();
  benchmark::RegisterBenchmark("a1", CaseA1)->Threads(kThreads)->UseRealTime();
  talvex::bench::Initialize(&argc, argv);
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Nanoseconds per command on each thread.
  auto ns = [&](const char* name, int threads) {
    const double rate = reporter.Rate(std::string(name) + "/real_time/threads:" + std::to_string(threads));
    return rate > 0 ? 1e9 * threads / rate : 0.0;
  };
  for (int threads : {1, kThreads}) {
    const double e = ns("E", threads), l = ns("L", threads), act = ns("A", threads);
    struct Goal {
      const char* name;
      double limit;
    };
    const Goal goals[] = {{"a0", e + 10}, {"a", l + 10}, {"b", l + act + 30}, {"c", l + 10}};
    std::printf("threads:%d E %.1f ns, L %.1f ns, A %.1f ns\n", threads, e, l, act);
    for (const Goal& g : goals) {
      const double v = ns(g.name, threads);
      if (v > 0) std::printf("  %-2s %6.1f ns, goal <= %6.1f ns: %s\n", g.name, v, g.limit, v <= g.limit ? "met" : "MISSED");
    }
    if (ns("d", threads) > 0) std::printf("  d  %6.1f ns\n", ns("d", threads));
  }
  if (ns("a1", kThreads) > 0) std::printf("threads:%d a on one pipeline %.1f ns\n", kThreads, ns("a1", kThreads));

  if (allocation_faults.load() != 0) {
    std::printf("allocations in %d timed loops after warm-up\n", allocation_faults.load());
    return 1;
  }
  std::printf("no allocation in any timed loop\n");
  return 0;
}
