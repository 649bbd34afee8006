// The pass that the state benchmark and the allocation test both run: the events of one
// frame's worth of binds on one command list, with a list that only counts the calls it
// receives and keeps its private data in a few fixed slots (no heap), so that what is
// measured or counted is the tracker's own work.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "host/api.h"
#include "utils/state/state.h"

namespace talvex::bench {

// The overrides for barriers, passes, binds, draws, copies and clears drop their arguments and add
// one to `calls`; nothing is checked, forwarded or remembered. Private data is the exception: a
// value set here can be read back, because code that hangs a record on the list needs to find it
// again.
class CountingList final : public reshade::api::command_list {
 public:
  explicit CountingList(reshade::api::device* device) : device_(device) {}
  // Counts calls, not items: a bind of two render targets adds 1. The private-data methods,
  // get_native and get_device leave it alone. Nothing in the class sets it back, so a count per
  // pass needs a difference or a reset by the caller.
  std::uint64_t calls = 0;

  uint64_t get_native() const override { return 0; }
  // Zero is written before the search, so a key that was never set reads as 0, the same as one
  // whose value was set back to zero.
  void get_private_data(const uint8_t guid[16], uint64_t* data) const override {
    *data = 0;
    for (const Slot& s : slots_)
      if (s.used && std::memcmp(s.guid, guid, 16) == 0) *data = s.value;
  }
  void set_private_data(const uint8_t guid[16], uint64_t data) override {
    // A used slot with this key is looked for before a free one is taken. Otherwise one key could
    // hold two slots, and the getter, which keeps the last match, might return the older value.
    for (Slot& s : slots_)
      if (s.used && std::memcmp(s.guid, guid, 16) == 0) {
        s.value = data;
        // Storing zero gives the slot back: a key set to 0x50 and then to 0 leaves room for
        // another key.
        s.used = data != 0;
        return;
      }
    // A new key takes the first free slot, and zero for an unknown key stores nothing. With four
    // keys held, a fifth is dropped without a sign and reads back as 0.
    for (Slot& s : slots_)
      if (!s.used && data != 0) {
        std::memcpy(s.guid, guid, 16);
        s.value = data;
        s.used = true;
        return;
      }
  }
  reshade::api::device* get_device() override { return device_; }

  using R = reshade::api::resource;
  using V = reshade::api::resource_view;
  void barrier(uint32_t, const R*, const reshade::api::resource_usage*, const reshade::api::resource_usage*) override {
    ++calls;
  }
  using reshade::api::command_list::barrier;
  void begin_render_pass(uint32_t, const reshade::api::render_pass_render_target_desc*,
                         const reshade::api::render_pass_depth_stencil_desc*) override {
    ++calls;
  }
  void end_render_pass() override { ++calls; }
  void bind_render_targets_and_depth_stencil(uint32_t, const V*, V) override { ++calls; }
  void bind_pipeline(reshade::api::pipeline_stage, reshade::api::pipeline) override { ++calls; }
  void bind_pipeline_states(uint32_t, const reshade::api::dynamic_state*, const uint32_t*) override { ++calls; }
  void bind_viewports(uint32_t, uint32_t, const reshade::api::viewport*) override { ++calls; }
  void bind_scissor_rects(uint32_t, uint32_t, const reshade::api::rect*) override { ++calls; }
  void push_constants(reshade::api::shader_stage, reshade::api::pipeline_layout, uint32_t, uint32_t, uint32_t,
                      const void*) override {
    ++calls;
  }
  void push_descriptors(reshade::api::shader_stage, reshade::api::pipeline_layout, uint32_t,
                        const reshade::api::descriptor_table_update&) override {
    ++calls;
  }
  void bind_descriptor_tables(reshade::api::shader_stage, reshade::api::pipeline_layout, uint32_t, uint32_t,
                              const reshade::api::descriptor_table*) override {
    ++calls;
  }
  void bind_index_buffer(R, uint64_t, uint32_t) override { ++calls; }
  void bind_vertex_buffers(uint32_t, uint32_t, const R*, const uint64_t*, const uint32_t*) override { ++calls; }
  void draw(uint32_t, uint32_t, uint32_t, uint32_t) override { ++calls; }
  void draw_indexed(uint32_t, uint32_t, uint32_t, int32_t, uint32_t) override { ++calls; }
  void dispatch(uint32_t, uint32_t, uint32_t) override { ++calls; }
  void dispatch_mesh(uint32_t, uint32_t, uint32_t) override { ++calls; }
  void draw_or_dispatch_indirect(reshade::api::indirect_command, R, uint64_t, uint32_t, uint32_t) override {
    ++calls;
  }
  void copy_resource(R, R) override { ++calls; }
  void copy_buffer_region(R, uint64_t, R, uint64_t, uint64_t) override { ++calls; }
  void copy_buffer_to_texture(R, uint64_t, uint32_t, uint32_t, R, uint32_t,
                              const reshade::api::subresource_box*) override {
    ++calls;
  }
  void copy_texture_region(R, uint32_t, const reshade::api::subresource_box*, R, uint32_t,
                           const reshade::api::subresource_box*, reshade::api::filter_mode) override {
    ++calls;
  }
  void copy_texture_to_buffer(R, uint32_t, const reshade::api::subresource_box*, R, uint64_t, uint32_t,
                              uint32_t) override {
    ++calls;
  }
  void resolve_texture_region(R, uint32_t, const reshade::api::rect*, R, uint32_t, int32_t, int32_t, int32_t,
                              reshade::api::format) override {
    ++calls;
  }
  void clear_render_target_view(V, const float[4], uint32_t, const reshade::api::rect*) override { ++calls; }
  void clear_unordered_access_view_uint(V, const uint32_t[4], uint32_t, const reshade::api::rect*) override {
    ++calls;
  }
  void clear_unordered_access_view_float(V, const float[4], uint32_t, const reshade::api::rect*) override {
    ++calls;
  }

 private:
  struct Slot {
    // Means something only while `used` is true; a freed slot keeps its old bytes, which is why
    // both searches test `used` first.
    uint8_t guid[16] = {};
    uint64_t value = 0;
    bool used = false;
  };
  reshade::api::device* device_;
  std::array<Slot, 4> slots_{};
};

// The events of one pass, as the host raises them: a reset, a pipeline bind (through
// PipelineUtil's observer, which hands over the list's record), two render targets and a
// depth-stencil view, a viewport, two descriptor tables.
constexpr int kPassEvents = 6;

// Calls the tracker's handlers directly, with no host between. The six calls below are what
// kPassEvents counts, so the two have to change together. The handles are fixed numbers that no
// device made.
inline void StatePass(reshade::api::command_list* list) {
  namespace st = utils::state;
  using namespace reshade::api;
  // Static constants cost no set-up per pass, and pointers to them stay valid after the function
  // returns.
  static constexpr resource_view kTargets[2] = {{0x1000}, {0x1010}};
  static constexpr viewport kViewport{0, 0, 1920, 1080, 0, 1};
  static constexpr descriptor_table kTables[2] = {{0x2000}, {0x2010}};
  st::OnResetCommandList(list);
  st::RecordPipelineBind(st::GetRecord(list), static_cast<std::uint32_t>(pipeline_stage::all_graphics), 0x3000, 1);
  st::OnBindRenderTargetsAndDepthStencil(list, 2, kTargets, {0x1020});
  st::OnBindViewports(list, 0, 1, &kViewport);
  // Two calls with one table each, for parameters 0 and 1 of one layout, rather than one call with
  // two tables, so that they make two events.
  st::OnBindDescriptorTables(list, shader_stage::all_graphics, {0x4000}, 0, 1, &kTables[0]);
  st::OnBindDescriptorTables(list, shader_stage::all_graphics, {0x4000}, 1, 1, &kTables[1]);
}

}  // namespace talvex::bench
