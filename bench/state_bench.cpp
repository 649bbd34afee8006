// The state tracker's cost per command, on D3D11, D3D12 and Vulkan lists with every tracker
// on: a pass of a reset, a pipeline bind, two render targets and depth, a viewport and two
// descriptor tables, against the same events each reaching a handler that only reads the
// list's private data. Then capture and re-apply of that state (with push constants) against
// copying the record's bytes and making the same calls directly. Prints the time ratios
// (tracked / bare; the targets are 2 per command, 4 for capture and 1.5 for apply).
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include "state_pass.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "utils/state/state.h"

namespace {

using namespace reshade::api;
namespace st = talvex::utils::state;
using talvex::bench::CountingList;

constexpr device_api kApis[] = {device_api::d3d11, device_api::d3d12, device_api::vulkan};

const char* Name(device_api api) {
  return api == device_api::d3d11 ? "d3d11" : api == device_api::d3d12 ? "d3d12" : "vulkan";
}

void EmptyHandler(command_list* list) {
  std::uint64_t v = 0;
  list->get_private_data(st::kRecordGuid, &v);
  benchmark::DoNotOptimize(v);
}

struct List {
  explicit List(device_api api) : device(api, 0), list(&device) {
    st::track_all_state = 1;
    st::OnInitCommandList(&list);
  }
  ~List() { st::OnDestroyCommandList(&list); }
  talvex::sim::Device device;
  CountingList list;
};

void Tracked(benchmark::State& state, device_api api) {
  List l(api);
  for (auto _ : state) talvex::bench::StatePass(&l.list);
  state.SetItemsProcessed(state.iterations() * talvex::bench::kPassEvents);
}

void Bare(benchmark::State& state, device_api api) {
  List l(api);
  // Through a pointer and an interface the compiler cannot see through, as the host calls.
  void (*volatile handler)(command_list*) = &EmptyHandler;
  command_list* list = &l.list;
  benchmark::DoNotOptimize(list);
  for (auto _ : state)
    for (int i = 0; i < talvex::bench::kPassEvents; ++i) handler(list);
  state.SetItemsProcessed(state.iterations() * talvex::bench::kPassEvents);
}

// The pixel stage's push constants; D3D12 keeps root constants of the whole graphics
// signature only.
shader_stage PushStages(device_api api) {
  return api == device_api::d3d12 ? shader_stage::all_graphics : shader_stage::pixel;
}

// The pass's state and push constants on a list, for capture and apply.
void Fill(CountingList* list, device_api api) {
  talvex::bench::StatePass(list);
  static constexpr std::uint32_t kValues[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  st::OnPushConstants(list, PushStages(api), {0x4000}, 2, 0, 8, kValues);
}

void Capture(benchmark::State& state, device_api api) {
  List l(api);
  Fill(&l.list, api);
  for (auto _ : state) {
    std::optional<st::Snapshot> s = st::CaptureState(&l.list);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

// What capture does at the least: the record's bytes copied.
void CopyBytes(benchmark::State& state, device_api api) {
  List l(api);
  Fill(&l.list, api);
  const std::size_t size = st::RecordSize(static_cast<std::uint32_t>(api));
  std::vector<unsigned char> out(size);
  for (auto _ : state) {
    std::memcpy(out.data(), st::GetRecord(&l.list), size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void Apply(benchmark::State& state, device_api api) {
  List l(api);
  Fill(&l.list, api);
  std::optional<st::Snapshot> s = st::CaptureState(&l.list);
  CountingList target(&l.device);
  for (auto _ : state) st::ApplyState(&target, s->body);
  state.SetItemsProcessed(state.iterations());
  state.counters["calls"] = static_cast<double>(target.calls) / static_cast<double>(state.iterations());
}

// The same calls made directly.
void Direct(benchmark::State& state, device_api api) {
  List l(api);
  CountingList target(&l.device);
  static constexpr resource_view kTargets[2] = {{0x1000}, {0x1010}};
  static constexpr viewport kViewport{0, 0, 1920, 1080, 0, 1};
  static constexpr descriptor_table kTables[2] = {{0x2000}, {0x2010}};
  static constexpr std::uint32_t kValues[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  command_list* c = &target;
  benchmark::DoNotOptimize(c);  // virtual calls, as ApplyState makes them
  for (auto _ : state) {
    c->bind_pipeline(pipeline_stage::all_graphics, {0x3000});
    c->bind_render_targets_and_depth_stencil(2, kTargets, {0x1020});
    c->bind_viewports(0, 1, &kViewport);
    // D3D11 re-applies descriptors per stage, not tables; D3D12 binds one table per call.
    if (api == device_api::d3d12) {
      c->bind_descriptor_tables(shader_stage::all_graphics, {0x4000}, 0, 1, &kTables[0]);
      c->bind_descriptor_tables(shader_stage::all_graphics, {0x4000}, 1, 1, &kTables[1]);
    } else if (api == device_api::vulkan) {
      c->bind_descriptor_tables(shader_stage::all_graphics, {0x4000}, 0, 2, kTables);
    }
    if (api != device_api::d3d11) c->push_constants(PushStages(api), {0x4000}, 2, 0, 8, kValues);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["calls"] = static_cast<double>(target.calls) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  using Fn = void (*)(benchmark::State&, device_api);
  const std::pair<const char*, Fn> kinds[] = {{"tracked", Tracked}, {"bare", Bare},     {"capture", Capture},
                                              {"copy", CopyBytes},  {"apply", Apply}, {"direct", Direct}};
  for (device_api api : kApis)
    for (const auto& [kind, fn] : kinds)
      benchmark::RegisterBenchmark((std::string(kind) + "/" + Name(api)).c_str(), fn, api);
  talvex::bench::Initialize(&argc, argv);
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Time ratios are inverse rate ratios.
  auto ratio = [&](const std::string& a, const std::string& b) {
    const double ra = reporter.Rate(a), rb = reporter.Rate(b);
    return ra > 0 ? rb / ra : 0.0;
  };
  for (device_api api : kApis) {
    const std::string n = Name(api);
    std::printf("%s: per command %.2fx (target 2), capture %.2fx (target 4), apply %.2fx (target 1.5)\n", n.c_str(),
                ratio("tracked/" + n, "bare/" + n), ratio("capture/" + n, "copy/" + n),
                ratio("apply/" + n, "direct/" + n));
  }
  benchmark::Shutdown();
  return 0;
}
