// A Direct3D 11 draw of a pipeline whose pixel shader has a custom shader, through the
// whole draw path: the dispatcher, the shader mod's action, the replacement lookup, the push
// of the 15 settings values and the bind of the replacement, on a command list that records
// nothing. Against the same draw event with one empty handler, measured in the same run.
// Prints ns per draw over the baseline (goal <= 150 ns) and the allocations per draw after
// warm-up (operator new and the process heap; goal 0).

#include <benchmark/benchmark.h>

#include "counting_new.h"
#include "ratio_reporter.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "frame/crc32.h"
#include "mods/shader/shader.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/command_action/command_action.h"


namespace {

using namespace reshade::api;
using reshade::addon_event;
using talvex::sim::Devices;
namespace shader = talvex::mods::shader;
using DrawHandler = reshade::addon_event_handler<addon_event::draw>;

// Draws made before the counters are read, so that allocations of the first draws don't count.
constexpr int kWarmUp = 1000;
// Draws per benchmark iteration, which spreads the loop's own cost over 64 calls. The item and
// draw totals have to be multiplied by it.
constexpr int kBatch = 64;
constexpr char kGamePixel[] = "game pixel shader with a custom shader";
const std::byte kReplacement[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};

// Returning false tells the host to go on with the draw, as true would from a handler that
// replaces it.
bool EmptyDraw(command_list*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

// Builds the scene in a fixed order: process, options, mod, device, then the objects made on the
// device. The mod is attached before the device exists, so that it is in place for the creation of
// the device, layout and pipeline.
struct Setup {
  // The address goes to the mod. The only Setup is a static object, so the array stays valid
  // through the detach at the end of main.
  float constants[15] = {1000, 203, 203, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0};
  talvex::sim::Device* device = nullptr;
  talvex::sim::CommandList* list = nullptr;
  pipeline_layout layout{0};
  pipeline game{0};

  Setup() {
    talvex::sim::StartProcess();
    // The game's options.
    shader::runtime_replacement_only = true;
    shader::injection_register_space = 50;
    shader::injection_cbuffer_register = 13;
    shader::inject_beside_push_constants = true;
    // Hashes the text without its terminating zero, exactly the bytes that the pixel shader below
    // is created from. If the two differed, the registered hash wouldn't be that of the game's
    // shader.
    const std::uint32_t hash = talvex::ComputeCrc32(kGamePixel, std::strlen(kGamePixel));
    shader::Attach(DLL_PROCESS_ATTACH, std::vector<shader::CustomShader>{shader::CustomShader(hash, kReplacement)},
                   constants);
    device = Devices::CreateDevice(device_api::d3d11);
    list = Devices::CreateCommandList(device);
    // The game's own constant buffer is at register 0, apart from register 13 chosen above for the
    // injected values.
    const descriptor_range cb{0, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::constant_buffer};
    pipeline_layout_param table{};
    table.type = pipeline_layout_param_type::descriptor_table;
    table.descriptor_table = {1, &cb};
    layout = Devices::CreatePipelineLayout(device, 1, &table);
    shader_desc ps{kGamePixel, std::strlen(kGamePixel), nullptr, 0, nullptr, nullptr};
    pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &ps};
    game = Devices::CreatePipeline(device, layout, 1, &sub);
    // Issued through the host so that the bind event reaches the handlers. The draws below call
    // OnDraw directly and rely on the pipeline bound here.
    Devices::Issue<addon_event::bind_pipeline>(list, &talvex::sim::CommandList::bind_pipeline,
                                               pipeline_stage::all_graphics, game);
    // One draw as it is recorded, to check that the action pushes and binds.
    list->ClearCalls();
    // ClearCalls has just dropped the pipeline bind, so the lines printed next come from this draw
    // alone. They are for the reader: nothing compares them.
    talvex::utils::command_action::OnDraw(list, 3, 1, 0, 0);
    for (const std::string& call : list->Calls()) std::printf("recorded: %s\n", call.c_str());
    // Recording stores a string per call, which would add time and allocations to the measured
    // draws.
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
  std::uint64_t draws;
};
// Index 0 is the empty handler and 1 the injection. Both start at zero and add up over all runs of
// their benchmark.
Allocations counted[2];

template <int Index>
void Draw(benchmark::State& state) {
  Setup& s = Instance();
  // The volatile pointer keeps both variants as real indirect calls, so that the empty one isn't
  // inlined away.
  DrawHandler volatile handler = Index == 0 ? &EmptyDraw : &talvex::utils::command_action::OnDraw;
  for (int i = 0; i < kWarmUp; ++i) handler(s.list, 3, 1, 0, 0);
  const std::uint64_t news_before = talvex::bench::News();
  const std::uint64_t heap_before = talvex::sim::Process::Get().HeapAllocations();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(handler(s.list, 3, 1, 0, 0));
  // Added rather than assigned, since the library may call this function several times with
  // growing iteration counts. The warm-up of each call is left out.
  counted[Index].news += talvex::bench::News() - news_before;
  counted[Index].heap += talvex::sim::Process::Get().HeapAllocations() - heap_before;
  counted[Index].draws += static_cast<std::uint64_t>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("draw/empty handler", Draw<0>);
  benchmark::RegisterBenchmark("draw/injection", Draw<1>);
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the scene after the argument check, so that a bad option exits early, and before the
  // first benchmark, so that its cost and its printed lines stay out of the runs.
  Instance();
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ns = [&](const char* name) {
    const double rate = reporter.Rate(name);
    // One item is one draw, so 2e7 draws per second gives 50 ns. A missing or zero rate gives 0.
    return rate > 0 ? 1e9 / rate : 0.0;
  };
  const double empty = ns("draw/empty handler");
  const double injection = ns("draw/injection");
  auto per_draw = [](std::uint64_t n, std::uint64_t draws) { return draws != 0 ? double(n) / double(draws) : 0.0; };
  std::printf("empty handler   %7.2f ns/draw\n", empty);
  std::printf("injection       %7.2f ns/draw  over the baseline %+7.2f ns (goal <= 150)\n", injection,
              injection - empty);
  std::printf("allocations per draw after warm-up: new %.4f, process heap %.4f (goal 0)\n",
              per_draw(counted[1].news, counted[1].draws), per_draw(counted[1].heap, counted[1].draws));
  // Tests the raw counts rather than the averages: one allocation in 100,000 draws prints as
  // 0.0000 but still makes the exit code 1. The time goal has no effect on it.
  const bool clean = counted[1].news == 0 && counted[1].heap == 0;
  Setup& s = Instance();
  s.list->SetRecording(true);
  // Objects go before the device they were made on, and the mod is detached last, so that it is
  // still attached while they are destroyed.
  Devices::DestroyPipeline(s.device, s.game);
  Devices::DestroyPipelineLayout(s.device, s.layout);
  Devices::DestroyCommandList(s.list);
  Devices::DestroyDevice(s.device);
  shader::Attach(DLL_PROCESS_DETACH, std::vector<shader::CustomShader>{}, nullptr);
  return clean ? 0 : 1;
}
