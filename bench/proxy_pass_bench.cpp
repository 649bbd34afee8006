// The swap-chain mod's present: OnPresent running the proxy pass of the current back buffer
// on Direct3D 11 and 12, through the simulated host with a queue that records nothing, after
// the first frame of each back buffer. The baseline is a present handler that issues the same
// commands directly with the same objects (the descriptor-table update included, which the
// pass writes every frame). Prints the microseconds per present, the ratio to
// the baseline and the allocations (global new, process heap) per present in the timed loops.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "counting_new.h"
#include "game/game.h"
#include "mods/swapchain/device_data.h"
#include "mods/swapchain/swapchain.h"
#include "ratio_reporter.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace {

using namespace reshade::api;
using reshade::addon_event;
using talvex::sim::Devices;
namespace sc = talvex::mods::swapchain;
using PresentHandler = reshade::addon_event_handler<addon_event::present>;

// Presents per iteration of the state loop, which spreads the loop's own cost. Totals are
// multiplied by it before anything is given per present.
constexpr int kBatch = 16;
const HWND kWindow = reinterpret_cast<HWND>(uintptr_t{0x1000});
// Handed to the mod in main and pushed by the baseline, so both work from the same values. The
// baseline's push names the count 15 itself, so the two must change together.
float constants[15] = {1000, 203, 203, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0};

// What the baseline issues for one back buffer: the pass's own objects.
struct Frame {
  // The key by which the baseline finds the objects for the buffer being presented.
  resource back_buffer{0};
  resource clone{0};
  pipeline pipe{0};
  pipeline_layout layout{0};
  std::vector<descriptor_table> tables;
  // Copies of the pass's updates. Each one still points to descriptors held elsewhere, so the pass
  // they came from has to outlive the baseline runs.
  std::vector<descriptor_table_update> updates;
  std::vector<render_pass_render_target_desc> targets;
  viewport vp{};
  rect scissor{};
};

struct Setup {
  talvex::sim::Device* device = nullptr;
  talvex::sim::CommandQueue* queue = nullptr;
  talvex::sim::Swapchain* chain = nullptr;
  std::vector<Frame> frames;
};

// Entries of a std::map stay in place when others are added, so the reference from Prepare and the
// pointer in current remain valid once the second API is set up.
std::map<device_api, Setup> setups;
// Set by Run before it presents, because the present event has no parameter that could carry the
// Setup to BaselinePresent.
const Setup* current = nullptr;

// Stands in for the mod's handler during baseline runs. It finds the Frame of the current back
// buffer by its handle and issues that frame's commands; with no match it issues nothing.
void BaselinePresent(command_queue* queue, swapchain* chain, const rect*, const rect*, uint32_t, const rect*) {
  const resource bb = chain->get_back_buffer(chain->get_current_back_buffer_index());
  for (const Frame& f : current->frames) {
    if (f.back_buffer.handle != bb.handle) continue;
    command_list* cmd = queue->get_immediate_command_list();
    // Only Direct3D 12 gets explicit barriers. There the back buffer goes from present to render
    // target and the clone from render target to shader resource, and the closing barrier swaps
    // the two arrays to undo both. Direct3D 11 flushes the immediate list instead.
    const bool d3d12 = current->device->get_api() == device_api::d3d12;
    const resource both[2] = {f.back_buffer, f.clone};
    const resource_usage before[2] = {resource_usage::present, resource_usage::render_target};
    const resource_usage after[2] = {resource_usage::render_target, resource_usage::shader_resource};
    if (d3d12) cmd->barrier(2, both, before, after);
    // The tables are written before they are bound and before the draw that reads them.
    current->device->update_descriptor_tables(static_cast<uint32_t>(f.updates.size()), f.updates.data());
    cmd->bind_pipeline(pipeline_stage::all_graphics, f.pipe);
    cmd->begin_render_pass(static_cast<uint32_t>(f.targets.size()), f.targets.data(), nullptr);
    cmd->bind_descriptor_tables(shader_stage::all_graphics, f.layout, 0, static_cast<uint32_t>(f.tables.size()),
                                f.tables.data());
    // Fills layout parameter 2 with 15 values from offset 0; the descriptor tables above are bound
    // from parameter 0.
    cmd->push_constants(shader_stage::all_graphics, f.layout, 2, 0, 15, constants);
    cmd->bind_viewports(0, 1, &f.vp);
    cmd->bind_scissor_rects(0, 1, &f.scissor);
    cmd->draw(3, 1, 0, 0);
    cmd->end_render_pass();
    if (d3d12)
      cmd->barrier(2, both, after, before);
    else
      queue->flush_immediate_command_list();
    return;
  }
}

// Builds the objects for one API on the first call and returns the same ones later, so repetitions
// share them. It expects the mod to be attached already, since the proxy passes it copies are made
// by the mod's handlers.
Setup& Prepare(device_api api) {
  Setup& s = setups[api];
  // A new map entry has a null device, which marks it as not yet built.
  if (s.device != nullptr) return s;
  s.device = Devices::CreateDevice(api);
  s.queue = Devices::CreateCommandQueue(s.device);
  s.queue->immediate()->SetRecording(false);
  swapchain_desc desc = Devices::DefaultSwapchainDesc(1920, 1080);
  desc.present_mode = 0;
  s.chain = Devices::CreateSwapchain(s.device, desc, kWindow);
  // The first frame of each back buffer: a bind that makes its clone, and the pass.
  for (uint32_t i = 0; i < s.chain->get_back_buffer_count(); ++i) {
    resource_view_desc vd{};
    vd.type = resource_view_type::texture_2d;
    vd.format = s.chain->desc().back_buffer.texture.format;
    vd.texture = {0, 1, 0, 1};
    // Taken from the chain's current index and not from i, because the present below works on the
    // current buffer.
    const resource bb = s.chain->get_back_buffer(s.chain->get_current_back_buffer_index());
    const resource_view view = Devices::CreateResourceView(s.device, bb, resource_usage::render_target, vd);
    // Goes through Issue so that the event reaches the mod; the clone has to exist before the
    // present that runs the pass on it.
    Devices::Issue<addon_event::bind_render_targets_and_depth_stencil>(
        s.queue->immediate(), &command_list::bind_render_targets_and_depth_stencil, 1u,
        static_cast<const resource_view*>(&view), resource_view{0});
    Devices::Present(s.queue, s.chain);
  }
  sc::DeviceData* data = sc::GetDeviceData(s.device);
  // Read only after the loop above, when the passes exist. The map's key is the back buffer's
  // handle.
  data->proxy_passes.map.for_each([&](const std::uint64_t& bb, const talvex::utils::draw::SwapchainProxyPass& p) {
    Frame f;
    f.back_buffer = {bb};
    // A pass without shader resource views leaves the clone's handle at 0.
    if (!p.shader_resource_views.resources.empty()) f.clone = p.shader_resource_views.resources[0];
    f.pipe = p.pipeline;
    f.layout = p.layout;
    f.tables = p.descriptor_tables;
    f.updates = p.descriptor_updates;
    // Points each update at the table with the same index, up to the end of the shorter list: with
    // 2 updates and 3 tables, the third table gets none.
    for (std::size_t i = 0; i < f.updates.size() && i < f.tables.size(); ++i) f.updates[i].table = f.tables[i];
    f.targets = p.render_pass_targets;
    if (!p.viewports.empty()) f.vp = p.viewports[0];
    if (!p.scissor_rects.empty()) f.scissor = p.scissor_rects[0];
    s.frames.push_back(f);
  });
  return s;
}

struct PerPresent {
  double news;
  double heap;
};
std::map<std::string, PerPresent> allocations;

// One repetition of a case. The name is the key under which main finds the allocation counts.
void Run(benchmark::State& state, std::string name, device_api api, bool baseline) {
  Setup& s = Prepare(api);
  current = &s;
  if (baseline) {
    // Exactly one of the two handlers may be listed while timing; with both, the baseline would
    // include the pass it is compared with.
    talvex::sim::Host::UnregisterEvent(addon_event::present, reinterpret_cast<void*>(&sc::OnPresent));
    talvex::sim::Host::RegisterEvent(addon_event::present, reinterpret_cast<void*>(&BaselinePresent));
  }
  // An untimed present after any change of handler, before the counters are read.
  Devices::Present(s.queue, s.chain);
  const std::uint64_t news_before = talvex::bench::News();
  const std::uint64_t heap_before = talvex::sim::Process::Get().HeapAllocations();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) Devices::Present(s.queue, s.chain);
  const double presents = static_cast<double>(state.iterations()) * kBatch;
  // Worked out before the result is stored, since the new entries in allocations and
  // state.counters allocate too. With 1,000 iterations the divisor is 16,000 presents.
  const PerPresent made = {static_cast<double>(talvex::bench::News() - news_before) / presents,
                           static_cast<double>(talvex::sim::Process::Get().HeapAllocations() - heap_before) / presents};
  allocations[name] = made;
  state.counters["new_per_present"] = made.news;
  state.counters["heap_per_present"] = made.heap;
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (baseline) {
    // Puts the mod's handler back, because the next run may be a proxy case, which expects it to
    // be listed.
    talvex::sim::Host::UnregisterEvent(addon_event::present, reinterpret_cast<void*>(&BaselinePresent));
    talvex::sim::Host::RegisterEvent(addon_event::present, reinterpret_cast<void*>(&sc::OnPresent));
  }
}

}  // namespace

int main(int argc, char** argv) {
  talvex::sim::StartProcess();
  talvex::sim::Process::Get().AddWindow(kWindow, {});
  // The options and shaders are set before Attach, and no device exists until the first benchmark
  // calls Prepare.
  sc::target_format = format::r10g10b10a2_unorm;
  sc::target_color_space = color_space::hdr10_st2084;
  sc::use_resource_cloning = true;
  sc::swap_chain_proxy_cbuffer_slot = 13;
  sc::swap_chain_proxy_register_space = 50;
  const ::game::ProxyShaderCode d3d11 = ::game::ProxyShadersD3D11();
  const ::game::ProxyShaderCode d3d12 = ::game::ProxyShadersD3D12();
  sc::swap_chain_proxy_shaders[device_api::d3d11] = {d3d11.vertex_shader, d3d11.pixel_shader};
  sc::swap_chain_proxy_shaders[device_api::d3d12] = {d3d12.vertex_shader, d3d12.pixel_shader};
  sc::Attach(DLL_PROCESS_ATTACH, constants);

  const std::vector<std::pair<const char*, device_api>> apis = {{"d3d11", device_api::d3d11},
                                                                {"d3d12", device_api::d3d12}};
  for (const auto& [api_name, api] : apis) {
    const std::string base = std::string("present/") + api_name;
    // The name is given twice, to the library for the rate and to Run for the allocations, and
    // both must match the strings built again after the run.
    benchmark::RegisterBenchmark((base + "/baseline").c_str(), Run, base + "/baseline", api, true);
    benchmark::RegisterBenchmark((base + "/proxy").c_str(), Run, base + "/proxy", api, false);
  }
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const auto& [api_name, api] : apis) {
    const std::string base = std::string("present/") + api_name;
    const double baseline = reporter.Rate(base + "/baseline");
    const double proxy = reporter.Rate(base + "/proxy");
    // A case left out by a filter gets a new entry of zeros here, so it prints as zero.
    const PerPresent b = allocations[base + "/baseline"];
    const PerPresent p = allocations[base + "/proxy"];
    // Rates are inverse times, so baseline / proxy is the ratio of proxy time to baseline time:
    // 1,000,000 against 500,000 presents per second prints 2.000 us and ratio 2.00.
    std::printf("%-14s %.3f us per present (baseline %.3f us, ratio %.2f; goal under 2 us); allocations per "
                "present new=%.2f heap=%.2f, baseline new=%.2f heap=%.2f (the host's dispatch), over the "
                "baseline new=%+.2f heap=%+.2f (goal none)\n",
                (base + "/proxy").c_str(), proxy > 0 ? 1e6 / proxy : 0.0, baseline > 0 ? 1e6 / baseline : 0.0,
                proxy > 0 ? baseline / proxy : 0.0, p.news, p.heap, b.news, b.heap, p.news - b.news, p.heap - b.heap);
  }
  // Only APIs that ran have an entry. The devices go before the mod is detached, while its
  // handlers can still see them destroyed.
  for (auto& [api, s] : setups) Devices::DestroyDevice(s.device);
  sc::Attach(DLL_PROCESS_DETACH, nullptr);
  return 0;
}
