// The swap-chain utility's render-target bind handler against an empty handler of the same
// type, both called through a pointer on a command list that carries its record (its private
// data read from a field, as a host keeps it), for 1, 4 and 8 views; then the time ratio
// (handler / empty) per count, and the heap blocks and operator new calls after the first call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "counting_new.h"
#include "ratio_reporter.h"
#include "host/api.h"
#include "sim/process/process.h"
#include "utils/swapchain/swapchain.h"


namespace {

using namespace reshade::api;
using BindFn = void (*)(command_list*, uint32_t, const resource_view*, resource_view);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// A command list whose only state is the one private-data value the utility hangs on it.
class BenchList final : public command_list {
 public:
  uint64_t get_native() const override { return 0; }
  // The GUID argument is ignored here and in the setter, so the list has one slot for all keys. It
  // reads as 0 until something is stored, and data stored under a second GUID would overwrite the
  // first.
  void get_private_data(const uint8_t[16], uint64_t* data) const override { *data = value_; }
  void set_private_data(const uint8_t[16], uint64_t data) override { value_ = data; }
  // Code that runs on this list gets a null device, so nothing timed here can depend on data kept
  // on a device.
  device* get_device() override { return nullptr; }
  // This and the overrides below have empty bodies because the interface requires them. A handler
  // that issues commands on the list therefore adds only the cost of the virtual call.
  void barrier(uint32_t count, const resource* resources, const resource_usage* old_states, const resource_usage* new_states) override {}
  void begin_render_pass(uint32_t count, const render_pass_render_target_desc* rts, const render_pass_depth_stencil_desc* ds) override {}
  void end_render_pass() override {}
  void bind_render_targets_and_depth_stencil(uint32_t count, const resource_view* rtvs, resource_view dsv) override {}
  void bind_pipeline(pipeline_stage stages, pipeline pipeline) override {}
  void bind_pipeline_states(uint32_t count, const dynamic_state* states, const uint32_t* values) override {}
  void bind_viewports(uint32_t first, uint32_t count, const viewport* viewports) override {}
  void bind_scissor_rects(uint32_t first, uint32_t count, const rect* rects) override {}
  void push_constants(shader_stage stages, pipeline_layout layout, uint32_t layout_param, uint32_t first, uint32_t count, const void* values) override {}
  void push_descriptors(shader_stage stages, pipeline_layout layout, uint32_t layout_param, const descriptor_table_update& update) override {}
  void bind_descriptor_tables(shader_stage stages, pipeline_layout layout, uint32_t first, uint32_t count, const descriptor_table* tables) override {}
  void bind_index_buffer(resource buffer, uint64_t offset, uint32_t index_size) override {}
  void bind_vertex_buffers(uint32_t first, uint32_t count, const resource* buffers, const uint64_t* offsets, const uint32_t* strides) override {}
  void draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t first_instance) override {}
  void draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index, int32_t vertex_offset, uint32_t first_instance) override {}
  void dispatch(uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z) override {}
  void dispatch_mesh(uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z) override {}
  void draw_or_dispatch_indirect(indirect_command type, resource buffer, uint64_t offset, uint32_t draw_count, uint32_t stride) override {}
  void copy_resource(resource source, resource dest) override {}
  void copy_buffer_region(resource source, uint64_t source_offset, resource dest, uint64_t dest_offset, uint64_t size) override {}
  void copy_buffer_to_texture(resource source, uint64_t source_offset, uint32_t row_length, uint32_t slice_height, resource dest, uint32_t dest_subresource, const subresource_box* dest_box) override {}
  void copy_texture_region(resource source, uint32_t source_subresource, const subresource_box* source_box, resource dest, uint32_t dest_subresource, const subresource_box* dest_box, filter_mode filter) override {}
  void copy_texture_to_buffer(resource source, uint32_t source_subresource, const subresource_box* source_box, resource dest, uint64_t dest_offset, uint32_t row_length, uint32_t slice_height) override {}
  void resolve_texture_region(resource source, uint32_t source_subresource, const rect* source_rect, resource dest, uint32_t dest_subresource, int32_t dest_x, int32_t dest_y, int32_t dest_z, format format) override {}
  void clear_render_target_view(resource_view rtv, const float color[4], uint32_t rect_count, const rect* rects) override {}
  void clear_unordered_access_view_uint(resource_view uav, const uint32_t values[4], uint32_t rect_count, const rect* rects) override {}
  void clear_unordered_access_view_float(resource_view uav, const float values[4], uint32_t rect_count, const rect* rects) override {}

 private:
  uint64_t value_ = 0;
};
#pragma GCC diagnostic pop

// Has the same signature as the real handler, so its time is that of the indirect call, the
// argument passing and the loop.
void EmptyBind(command_list*, uint32_t, const resource_view*, resource_view) {}

// The pointers themselves are volatile, so the compiler has to load the target at each call.
// Without that it could inline the handler, and the empty one would vanish from the loop, leaving
// no baseline.
BindFn volatile handler = &talvex::utils::swapchain::OnBindRenderTargetsAndDepthStencil;
BindFn volatile empty = &EmptyBind;

// Takes the address of the volatile pointer rather than its value, so that the load stays inside
// the timed loop for both handlers. Each run builds its own list and record, and the library may
// run it several times while it looks for an iteration count.
void Run(benchmark::State& state, BindFn volatile* fn, uint32_t count) {
  BenchList list;
  // Has to come before the first bind and is paired with OnDestroyCommandList at the end. The
  // empty handler gets the same preparation, so that the two runs differ only in the function
  // called.
  talvex::utils::swapchain::OnInitCommandList(&list);
  // Eight is the largest count that main registers. A larger count there needs a larger array
  // here, or the handler is given a range that runs past its end.
  resource_view views[8];
  // The handles are distinct and non-zero: a count of 4 passes 0x100 to 0x103, and the
  // depth-stencil handle 0x200 lies outside the range.
  for (uint32_t i = 0; i < 8; ++i) views[i] = {0x100 + i};
  (*fn)(&list, count, views, {0x200});  // the first call may size the record's vector
  // Both starting values are read after the first call, so that what it allocates stays out of the
  // differences.
  const std::size_t blocks = talvex::sim::Process::Get().LiveHeapBlocks();
  const long before = static_cast<long>(talvex::bench::News());
  for (auto _ : state) {
    (*fn)(&list, count, views, {0x200});
    // Makes the compiler assume that all memory may be read here, so it can't drop or merge the
    // stores of successive binds of the same views.
    benchmark::ClobberMemory();
  }
  // Read before the record is destroyed below, since its release would change the number of
  // blocks. The value is a total for the run, not per iteration.
  state.counters["heap_blocks"] = static_cast<double>(talvex::sim::Process::Get().LiveHeapBlocks() - blocks);
  state.counters["news"] = static_cast<double>(static_cast<long>(talvex::bench::News()) - before);
  // One bind per iteration, so items_per_second is binds per second, the rate that main reads
  // back.
  state.SetItemsProcessed(state.iterations());
  // The list is a local variable, so its record has to be released before the function returns.
  talvex::utils::swapchain::OnDestroyCommandList(&list);
}

// Used both to register a benchmark and to look up its rate, so the two strings can't drift apart.
// Name("handler", 4) gives "bind/handler/4".
std::string Name(const char* impl, uint32_t count) { return std::string("bind/") + impl + "/" + std::to_string(count); }

}  // namespace

int main(int argc, char** argv) {
  constexpr uint32_t kCounts[] = {1, 4, 8};
  // Registers the handler and the baseline of a count next to each other, so that the two sides of
  // a ratio are neighbours in the run order.
  for (uint32_t n : kCounts) {
    benchmark::RegisterBenchmark(Name("handler", n).c_str(), Run, &handler, n);
    benchmark::RegisterBenchmark(Name("empty", n).c_str(), Run, &empty, n);
  }
  // Receives argc by address and has to run before the check below, which ends the program if
  // unknown arguments are left.
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (uint32_t n : kCounts) {
    const double h = reporter.Rate(Name("handler", n));
    const double e = reporter.Rate(Name("empty", n));
    // Time per bind is the inverse of the rate, so handler time over empty time is e / h. With 1e9
    // empty and 5e8 handler binds per second it prints 2.00. A handler rate of 0 prints 0.00
    // instead of dividing by zero. The goal is only printed and doesn't affect the exit code.
    std::printf("ratio bind/%u handler time / empty time: %.2f (goal: at most 2)\n", n, h > 0 ? e / h : 0.0);
  }
  return 0;
}
