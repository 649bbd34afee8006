// A whole game frame through the simulated host on Direct3D 11, rendering off and nothing
// recorded: 4 render-target binds (the last one the back buffer), 200 draws over 20
// pipelines (10 of them of a pipeline whose pixel shader the module replaces) and a present,
// with the built module loaded and with no add-on loaded, 1,000 frames each after warm-up.
// Prints the module's CPU cost per frame (the difference; goal at most 20 us) and per draw,
// and its allocations per frame (operator new and the process heap; goal 0).

#include <benchmark/benchmark.h>

#include "counting_new.h"
#include "ratio_reporter.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/host/crc32.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace {

using namespace reshade::api;
using reshade::addon_event;
using talvex::sim::Devices;

// The count is fixed rather than left to the library, so each run averages over the same number of
// frames. The library puts it into the benchmark's name, and main builds its lookup names from
// this constant.
constexpr int kFrames = 1000;
constexpr int kWarmUp = 20;
// Must be a multiple of kTargets: Frame binds 20 / 4 = 5 pipelines per target. With 22 it would
// still bind 20, so the last pipeline, the one with kTableShader, would drop out, and main's draw
// count would be too high.
constexpr int kPipelines = 20;
constexpr int kDrawsPerPipeline = 10;
constexpr int kTargets = 4;
constexpr uint32_t kTableShader = 0x1fd0daa1;  // the tone-map pass, which the module replaces
const HWND kWindow = reinterpret_cast<HWND>(uintptr_t{0x1000});

// The game's objects, made after the module (if any) was loaded, so that it sees them made.
struct World {
  talvex::sim::Device* device = nullptr;
  talvex::sim::CommandQueue* queue = nullptr;
  talvex::sim::Swapchain* chain = nullptr;
  pipeline_layout layout{0};
  std::vector<pipeline> pipelines;
  std::vector<resource> offscreen;
  std::vector<resource_view> offscreen_views;
  std::vector<resource_view> back_buffer_views;  // one per back buffer

  // Fills an empty World. The device comes first because the queue, chain, layout, pipelines and
  // views are all created from it.
  void Make() {
    device = Devices::CreateDevice(device_api::d3d11);
    queue = Devices::CreateCommandQueue(device);
    queue->immediate()->SetRecording(false);
    chain = Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(1920, 1080), kWindow);
    const descriptor_range cb{0, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::constant_buffer};
    pipeline_layout_param table{};
    table.type = pipeline_layout_param_type::descriptor_table;
    table.descriptor_table = {1, &cb};
    layout = Devices::CreatePipelineLayout(device, 1, &table);
    // Pipelines 0 to 18 get distinct values, 0x51ade000 to 0x51ade012, and only number 19 gets
    // kTableShader.
    for (int i = 0; i < kPipelines; ++i) {
      const std::vector<uint8_t> code =
          talvex::sim::StandInCode(i == kPipelines - 1 ? kTableShader : 0x51ade000u + uint32_t(i));
      // The description points into code, which lives for one pass of the loop, so the pipeline
      // has to be created before the pass ends.
      shader_desc ps{code.data(), code.size(), nullptr, 0, nullptr, nullptr};
      pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &ps};
      pipelines.push_back(Devices::CreatePipeline(device, layout, 1, &sub));
    }
    resource_desc rd{};
    rd.type = resource_type::texture_2d;
    rd.texture = {1920, 1080, 1, 1, format::r16g16b16a16_float, 1};
    rd.heap = memory_heap::gpu_only;
    rd.usage = resource_usage::render_target | resource_usage::shader_resource;
    resource_view_desc vd{};
    vd.type = resource_view_type::texture_2d;
    vd.texture = {0, 1, 0, 1};
    // Makes three off-screen targets; the fourth target of a frame is the back buffer.
    for (int i = 0; i < kTargets - 1; ++i) {
      offscreen.push_back(Devices::CreateResource(device, rd));
      vd.format = format::r16g16b16a16_float;
      offscreen_views.push_back(Devices::CreateResourceView(device, offscreen.back(), resource_usage::render_target, vd));
    }
    // The same view description serves the back buffers, with only the format changed to the
    // chain's own.
    vd.format = chain->desc().back_buffer.texture.format;
    for (uint32_t i = 0; i < chain->get_back_buffer_count(); ++i)
      back_buffer_views.push_back(
          Devices::CreateResourceView(device, chain->get_back_buffer(i), resource_usage::render_target, vd));
  }

  // Issues one frame through the host, so that registered handlers see each bind, draw and
  // present. It needs Make to have run.
  void Frame() {
    command_list* list = queue->immediate();
    // Runs on across the targets: target t uses pipelines 5t to 5t + 4, so the replaced pipeline,
    // number 19, is bound last, on the back buffer.
    int p = 0;
    for (int t = 0; t < kTargets; ++t) {
      // The view is chosen from the chain's current index on every frame, because a present can
      // move the chain on to another back buffer.
      const resource_view target =
          t < kTargets - 1 ? offscreen_views[size_t(t)] : back_buffer_views[chain->get_current_back_buffer_index()];
      Devices::IssueRenderTargetBind(queue->immediate(), 1, &target, resource_view{0});
      for (int k = 0; k < kPipelines / kTargets; ++k, ++p) {
        Devices::Issue<addon_event::bind_pipeline>(queue->immediate(), &command_list::bind_pipeline,
                                                   pipeline_stage::all_graphics, pipelines[size_t(p)]);
        for (int d = 0; d < kDrawsPerPipeline; ++d)
          Devices::Issue<addon_event::draw>(queue->immediate(), &command_list::draw, 3u, 1u, 0u, 0u);
      }
    }
    (void)list;
    Devices::Present(queue, chain);
  }

  // Releases in reverse order of dependence: views before their resources, pipelines before their
  // layout, the device last. The reset at the end leaves no stale handles behind.
  void Destroy() {
    for (resource_view v : back_buffer_views) Devices::DestroyResourceView(device, v);
    for (resource_view v : offscreen_views) Devices::DestroyResourceView(device, v);
    for (resource r : offscreen) Devices::DestroyResource(device, r);
    for (pipeline p : pipelines) Devices::DestroyPipeline(device, p);
    Devices::DestroyPipelineLayout(device, layout);
    Devices::DestroyDevice(device);
    *this = World{};
  }
};

struct PerFrame {
  double news = 0;
  double heap = 0;
};
// Indexed by with_module: 0 without the add-on, 1 with it. Each repetition overwrites its entry,
// so main prints the counts of the last repetition but the time of the fastest.
PerFrame counted[2];
HMODULE module = nullptr;

// One repetition of a case, from loading the module to freeing it, with a World of its own. Only
// the frames in the state loop are timed.
void Frames(benchmark::State& state, bool with_module) {
  if (with_module) {
    std::string error;
    module = talvex::sim::Process::Get().LoadLibrary(TALVEX_MODULE_PATH, "talvex-duskmere.so", &error);
    if (module == nullptr) {
      state.SkipWithError(("the module did not load: " + error).c_str());
      return;
    }
  }
  World world;
  world.Make();
  // These frames run before the counters are read, so allocations made on first use don't count as
  // a cost per frame.
  for (int i = 0; i < kWarmUp; ++i) world.Frame();
  const std::uint64_t news_before = talvex::bench::News();
  const std::uint64_t heap_before = talvex::sim::Process::Get().HeapAllocations();
  for (auto _ : state) world.Frame();
  const double frames = double(state.iterations());
  // The counters are read before SetItemsProcessed, which can allocate itself. Over 1,000 frames,
  // 500 allocations give 0.5.
  counted[with_module] = {double(talvex::bench::News() - news_before) / frames,
                          double(talvex::sim::Process::Get().HeapAllocations() - heap_before) / frames};
  // One item is one frame, so items_per_second is the frame rate that main turns into a time.
  state.SetItemsProcessed(state.iterations());
  // The objects go while the module is still loaded, so that it sees them destroyed as well as
  // made.
  world.Destroy();
  // Repetitions are interleaved by default, so a run without the add-on may come next and must not
  // find the module loaded.
  if (with_module) talvex::sim::Process::Get().FreeLibrary(module);
}

}  // namespace

int main(int argc, char** argv) {
  talvex::sim::StartProcess();
  talvex::sim::Process::Get().AddWindow(kWindow, {});
  benchmark::RegisterBenchmark("frame/no add-on", Frames, false)->Iterations(kFrames);
  benchmark::RegisterBenchmark("frame/module", Frames, true)->Iterations(kFrames);
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A fixed iteration count becomes part of the benchmark's name.
  auto us = [&](const char* name) {
    // Looks up a name such as "frame/module/iterations:1000". A case that didn't run has rate 0
    // and is given as 0 us; 20,000 frames per second give 50 us.
    const double rate = reporter.Rate(std::string(name) + "/iterations:" + std::to_string(kFrames));
    return rate > 0 ? 1e6 / rate : 0.0;
  };
  const double bare = us("frame/no add-on"), loaded = us("frame/module");
  // 20 * 10 = 200 draws, so a difference of 4 us per frame prints as 20 ns per draw.
  const double draws = kPipelines * kDrawsPerPipeline;
  std::printf("no add-on  %8.2f us/frame\n", bare);
  std::printf("module     %8.2f us/frame (ratio %.2f); the module's cost %+.2f us/frame (goal <= 20), "
              "%+.1f ns/draw\n",
              loaded, bare > 0 ? loaded / bare : 0.0, loaded - bare, (loaded - bare) * 1000 / draws);
  std::printf("allocations per frame after warm-up: module new %.2f heap %.2f, no add-on new %.2f heap %.2f; "
              "the module's %+.2f new %+.2f heap (goal 0)\n",
              counted[1].news, counted[1].heap, counted[0].news, counted[0].heap, counted[1].news - counted[0].news,
              counted[1].heap - counted[0].heap);
  // The exit status depends on the allocations and not on the time. The comparison is exact: 3
  // extra allocations in 1,000 frames print as +0.00 but still return 1.
  return counted[1].news - counted[0].news == 0 && counted[1].heap - counted[0].heap == 0 ? 0 : 1;
}
