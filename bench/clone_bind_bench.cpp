// The clone redirect of render-target binds, which every game bind runs: the simulated host
// raises bind_render_targets_and_depth_stencil on a Direct3D 11 command list that records
// nothing, handled by an empty handler (the baseline), by the redirect with a back-buffer
// view whose clone exists, and by the redirect with a view whose resource has no clone
// target. Prints each redirect's time ratio against the baseline and the allocations (global
// new, process heap) per call in the timed loops, also as the excess over the baseline,
// whose host dispatch allocates on its own.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "counting_new.h"
#include "ratio_reporter.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade/upgrade.h"


namespace {

using namespace reshade::api;
using reshade::addon_event;
using talvex::sim::Devices;
namespace res = talvex::utils::resource;
using BindHandler = reshade::addon_event_handler<addon_event::bind_render_targets_and_depth_stencil>;

constexpr int kBatch = 64;

void EmptyHandler(command_list*, uint32_t, const resource_view*, resource_view) {}

struct Setup {
  talvex::sim::Device* device = nullptr;
  talvex::sim::CommandList* list = nullptr;
  resource_view cloned{0};
  resource_view plain{0};
  res::UpgradeTarget target;

  Setup() {
    talvex::sim::StartProcess();
    // The tables and the upgrade's device records; the bind handlers are registered below,
    // one at a time.
    res::upgrade::Attach(DLL_PROCESS_ATTACH);
    device = Devices::CreateDevice(device_api::d3d11);
    talvex::sim::Swapchain* chain = Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(1920, 1080), nullptr);
    const resource back_buffer = chain->get_back_buffer(0);
    res::Shared()->resources.modify_if(back_buffer.handle, [&](res::ResourceInfo& info) {
      info.clone_target = &target;
      info.clone_active = 1;
    });
    resource_view_desc v{};
    v.type = resource_view_type::texture_2d;
    v.format = format::r8g8b8a8_unorm;
    v.texture = {0, 1, 0, 1};
    cloned = Devices::CreateResourceView(device, back_buffer, resource_usage::render_target, v);
    resource_desc d{};
    d.type = resource_type::texture_2d;
    d.texture = {1920, 1080, 1, 1, format::r8g8b8a8_unorm, 1};
    d.heap = memory_heap::gpu_only;
    d.usage = resource_usage::render_target;
    const resource texture = Devices::CreateResource(device, d);
    plain = Devices::CreateResourceView(device, texture, resource_usage::render_target, v);
    list = Devices::CreateCommandList(device);
    list->SetRecording(false);
  }
};

Setup& Instance() {
  static Setup setup;
  return setup;
}

struct Allocations {
  std::uint64_t news;
  std::uint64_t heap;
};
// Per call, of each benchmark's last run.
struct PerCall {
  double news;
  double heap;
};
std::map<std::string, PerCall> allocations;
Allocations Now() { return {talvex::bench::News(), talvex::sim::Process::Get().HeapAllocations()}; }

void Run(benchmark::State& state, const char* name, BindHandler handler, bool cloned) {
  Setup& s = Instance();
  const resource_view view = cloned ? s.cloned : s.plain;
  talvex::sim::Host::RegisterEvent(addon_event::bind_render_targets_and_depth_stencil,
                                   reinterpret_cast<void*>(handler));
  auto bind = [&] {
    Devices::Issue<addon_event::bind_render_targets_and_depth_stencil>(
        s.list, &command_list::bind_render_targets_and_depth_stencil, 1u, static_cast<const resource_view*>(&view),
        resource_view{0});
  };
  bind();  // the first makes the clone and its view
  const Allocations before = Now();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) bind();
  const Allocations after = Now();
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const PerCall made = {static_cast<double>(after.news - before.news) / calls,
                        static_cast<double>(after.heap - before.heap) / calls};
  allocations[name] = made;
  state.counters["new_per_call"] = made.news;
  state.counters["heap_per_call"] = made.heap;
  state.SetItemsProcessed(state.iterations() * kBatch);
  talvex::sim::Host::UnregisterEvent(addon_event::bind_render_targets_and_depth_stencil,
                                     reinterpret_cast<void*>(handler));
}

}  // namespace

int main(int argc, char** argv) {
  const BindHandler redirect = &res::upgrade::OnBindRenderTargetsAndDepthStencil;
  benchmark::RegisterBenchmark("bind/empty", Run, "bind/empty", &EmptyHandler, true);
  benchmark::RegisterBenchmark("bind/clone", Run, "bind/clone", redirect, true);
  benchmark::RegisterBenchmark("bind/no_target", Run, "bind/no_target", redirect, false);
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double empty = reporter.Rate("bind/empty");
  const PerCall base = allocations["bind/empty"];
  std::printf("%-16s timed-loop allocations per call: new=%.2f heap=%.2f (the host's dispatch)\n", "bind/empty",
              base.news, base.heap);
  for (const char* name : {"bind/clone", "bind/no_target"}) {
    const double rate = reporter.Rate(name);
    const PerCall a = allocations[name];
    std::printf("%-16s ratio %.2f (goal at most 2); allocations per call new=%.2f heap=%.2f, over the empty "
                "handler new=%+.2f heap=%+.2f (goal none)\n",
                name, rate > 0 ? empty / rate : 0.0, a.news, a.heap, a.news - base.news, a.heap - base.heap);
  }
  res::upgrade::Attach(DLL_PROCESS_DETACH);
  return 0;
}
