// The bind handler, the hot path of pipeline tracking, against an empty function of the
// same type called through the same kind of pointer: with 0, 1 and 4 observers that do
// nothing (no lock is taken), and with one provider that answers from the record among
// 10,000 live pipelines (the shard's shared lock). Then GetPipelineData of a live and an
// unknown handle. Prints ns per call, the excess over the empty handler, and the
// allocations (global new, process heap) made after warm-up.

#include <benchmark/benchmark.h>

#include "counting_new.h"
#include "ratio_reporter.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/pipeline/pipeline.h"


namespace {

namespace pipeline = talvex::utils::pipeline;
using namespace reshade::api;
using BindHandler = reshade::addon_event_handler<reshade::addon_event::bind_pipeline>;

constexpr std::uint64_t kPipelines = 10000;
constexpr std::uint64_t kFirstHandle = 0x00007ff600000000ull;
constexpr int kBatch = 64;

void EmptyHandler(command_list*, pipeline_stage, reshade::api::pipeline) {}

template <int N>
void NoopObserver(command_list*, pipeline_stage, reshade::api::pipeline, pipeline::PipelineKind) {}

pipeline::OptionalPipeline FromRecord(command_list*, pipeline_stage, reshade::api::pipeline, pipeline::PipelineKind,
                                      pipeline::PipelineData* record) {
  pipeline::OptionalPipeline answer;
  answer.present = 1;
  if (record != nullptr) answer.pipeline = record->details.replacement;  // 0 here: nothing to bind
  return answer;
}

struct Setup {
  talvex::sim::Device device{device_api::d3d11, 0xb000};
  talvex::sim::CommandList cmd{&device};
  std::vector<std::uint8_t> code = {1, 2, 3, 4};
  Setup() {
    talvex::sim::StartProcess();
    pipeline::EnableHashShaders();
    pipeline::Attach(DLL_PROCESS_ATTACH);
    shader_desc ps{code.data(), code.size(), nullptr, 0, nullptr, nullptr};
    pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &ps};
    for (std::uint64_t i = 0; i < kPipelines; ++i)
      pipeline::OnInitPipeline(&device, {0}, 1, &sub, {kFirstHandle + i * 0x40});
  }
};
Setup& Instance() {
  static Setup setup;
  return setup;
}

// What each case runs and which functions are listed while it does.
struct Case {
  const char* name;
  int observers;
  bool provider;
  pipeline_stage stages;
};
const Case kCases[] = {
    {"bind/observers:0", 0, false, pipeline_stage::pixel_shader},
    {"bind/observers:1", 1, false, pipeline_stage::pixel_shader},
    {"bind/observers:4", 4, false, pipeline_stage::pixel_shader},
    {"bind/provider", 0, true, pipeline_stage::all},
};
const pipeline::BindPipelineObserver kObservers[] = {&NoopObserver<0>, &NoopObserver<1>, &NoopObserver<2>,
                                                     &NoopObserver<3>};

void List(const Case& c, bool add) {
  for (int i = 0; i < c.observers; ++i) pipeline::SubscribeBindPipeline(kObservers[i], add);
  if (c.provider) pipeline::SubscribeBindProvider(&FromRecord, add);
}

struct Allocations {
  std::uint64_t news;
  std::uint64_t heap;
};
std::vector<std::pair<std::string, Allocations>> allocations;

Allocations Now() { return {talvex::bench::News(), talvex::sim::Process::Get().HeapAllocations()}; }

// Runs body once to warm up, then measures; allocations are counted from after the warm-up.
template <class Body>
void Measure(benchmark::State& state, const std::string& name, Body body) {
  body();
  const Allocations before = Now();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) body();
  const Allocations after = Now();
  allocations.push_back({name, {after.news - before.news, after.heap - before.heap}});
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Empty(benchmark::State& state) {
  Setup& s = Instance();
  BindHandler volatile handler = &EmptyHandler;
  Measure(state, "bind/empty", [&] { handler(&s.cmd, pipeline_stage::pixel_shader, {kFirstHandle}); });
}

void Bind(benchmark::State& state, const Case* c) {
  Setup& s = Instance();
  List(*c, true);
  BindHandler volatile handler = &pipeline::OnBindPipeline;
  std::uint64_t i = 0;
  Measure(state, c->name, [&] {
    handler(&s.cmd, c->stages, {kFirstHandle + (i++ % kPipelines) * 0x40});
  });
  List(*c, false);
}

void Lookup(benchmark::State& state, bool live) {
  Instance();
  std::uint64_t i = 0, found = 0;
  Measure(state, live ? "lookup/live" : "lookup/unknown", [&] {
    const std::uint64_t handle = kFirstHandle + (i++ % kPipelines) * 0x40 + (live ? 0 : 8);
    found += pipeline::GetPipelineData({handle}, [](const pipeline::PipelineData& r) {
      benchmark::DoNotOptimize(r.generation);
    });
  });
  benchmark::DoNotOptimize(found);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("bind/empty", Empty);
  for (const Case& c : kCases) benchmark::RegisterBenchmark(c.name, Bind, &c);
  benchmark::RegisterBenchmark("lookup/live", Lookup, true);
  benchmark::RegisterBenchmark("lookup/unknown", Lookup, false);
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ns = [&](const std::string& name) {
    const double rate = reporter.Rate(name);
    return rate > 0 ? 1e9 / rate : 0.0;
  };
  const double empty = ns("bind/empty");
  std::vector<std::string> names = {"bind/empty"};
  for (const Case& c : kCases) names.push_back(c.name);
  names.push_back("lookup/live");
  names.push_back("lookup/unknown");
  for (const std::string& name : names) {
    Allocations total{0, 0};
    for (const auto& [n, a] : allocations)
      if (n == name) total = {total.news + a.news, total.heap + a.heap};
    std::printf("%-18s %6.2f ns/call  excess %+6.2f ns  allocations new=%llu heap=%llu\n", name.c_str(), ns(name),
                name.rfind("bind/", 0) == 0 ? ns(name) - empty : 0.0, static_cast<unsigned long long>(total.news),
                static_cast<unsigned long long>(total.heap));
  }
  pipeline::OnDestroyDevice(&Instance().device);
  return 0;
}
