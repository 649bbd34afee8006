// Add-on events of the host (API version 18): their ids, one handler type per event, and
// their lower-case names. Handlers are plain C-compatible function pointers. Events whose
// handler returns bool: true makes the host skip the command, or (create_* events) use the
// description as the handler changed it.
#pragma once

#include <cstdint>

#include "host/enums.h"
#include "host/objects.h"
#include "host/structs.h"

namespace reshade {

// Ids the host does not pin down are chosen here once: create_swapchain, create_pipeline_layout
// and the effect-runtime pair follow the init/create/destroy triplets; present,
// set_fullscreen_state and create_device take free ids.
enum class addon_event : uint32_t {
  // Ids go to the host as plain numbers beside a handler cast to void*, so a changed value would
  // attach a handler to another event with no compile error. They are written out rather than
  // counted, so adding an entry does not shift the rest. Zero is a real event: a zeroed
  // addon_event means init_device and cannot stand for "none".
  init_device = 0,
  destroy_device = 1,
  init_command_list = 2,
  destroy_command_list = 3,
  // The resize flag tells a buffer resize from a first creation, so one swap chain can raise its
  // init and destroy events more than once.
  init_swapchain = 6,
  // Runs before there is an api::swapchain, so the handler gets the device API and the window
  // handle in place of an object.
  create_swapchain = 7,  // value chosen here
  destroy_swapchain = 8,
  init_effect_runtime = 9,      // value chosen here
  destroy_effect_runtime = 10,  // value chosen here
  // The handle first appears here: create_resource sees the description before the resource
  // exists. Whatever a handler decides there and needs per resource has to be carried over to this
  // event.
  init_resource = 14,
  // initial_state comes by value, so a handler can change the description and the upload but not
  // the starting state.
  create_resource = 15,
  destroy_resource = 16,
  init_resource_view = 17,
  // Of the arguments only desc is a writable reference. A handler can change how the resource is
  // viewed but cannot point the view at another resource.
  create_resource_view = 18,
  destroy_resource_view = 19,
  // Takes the device and no command list, unlike the copy_* region events, so a handler cannot
  // record commands of its own into a list from its arguments.
  update_texture_region = 25,
  init_pipeline = 26,
  // subobject_count comes by value, so a handler can edit entries but cannot add one: with a count
  // of 4 the host still has 4 after the call. create_pipeline_layout differs, as it passes count
  // and pointer by reference.
  create_pipeline = 27,
  destroy_pipeline = 28,
  init_pipeline_layout = 29,
  // To add a parameter to a list of 3, a handler points params at its own array of 4 and sets
  // param_count to 4. The two must change together, since the count describes the array.
  create_pipeline_layout = 30,  // value chosen here
  destroy_pipeline_layout = 31,
  // One return value answers for the whole batch of count copies. Returning true drops the batch,
  // so a handler cannot skip a single entry; update_descriptor_tables works the same way.
  copy_descriptor_tables = 32,
  update_descriptor_tables = 33,
  // The three arrays run in parallel: resources[i] goes from old_states[i] to new_states[i]. The
  // handler returns nothing, so it can watch a transition but not suppress it.
  barrier = 38,
  begin_render_pass = 39,
  end_render_pass = 40,
  // count covers rtvs only. dsv is passed by value, so assigning to it in a handler does not reach
  // the host.
  bind_render_targets_and_depth_stencil = 41,
  // stages is a bit mask, so test it for the wanted bit rather than for equality.
  bind_pipeline = 42,
  bind_pipeline_states = 43,
  // viewports[0] belongs to slot first, not to slot 0: with first 2 and count 3 the array fills
  // slots 2, 3 and 4. Scissor rectangles follow the same rule.
  bind_viewports = 44,
  bind_scissor_rects = 45,
  // first and count are in 32-bit values, not bytes: first 4 and count 8 cover bytes 16 to 47 of
  // the constants. values points at the data for first, so it must not be indexed with first
  // again.
  push_constants = 46,
  push_descriptors = 47,
  bind_descriptor_tables = 48,
  // offset and index_size are in bytes. With offset 256 and index_size 2, index 10 of the buffer
  // starts at 256 + 10 * 2 = 276.
  bind_index_buffer = 49,
  // Slot first + i takes buffers[i], offsets[i] and strides[i]; slots outside that range keep
  // their earlier binding, so a handler that tracks state must merge rather than replace.
  bind_vertex_buffers = 50,
  draw = 52,
  // vertex_offset is signed because it is added to the index read from the buffer: index 5 with
  // offset -2 fetches vertex 3. Reading it as unsigned would break such draws.
  draw_indexed = 53,
  dispatch = 54,
  // One event serves the indirect commands, and type tells them apart. The counts lie in buffer,
  // so the handler learns only where they are: with offset 64, stride 20 and draw_count 3, the
  // argument blocks start at 64, 84 and 104.
  draw_or_dispatch_indirect = 55,
  copy_resource = 56,
  // row_length and slice_height describe the layout of the buffer side. They follow source_offset
  // here but come last in copy_texture_to_buffer, where the buffer is the destination.
  copy_buffer_to_texture = 58,
  copy_texture_region = 59,
  copy_texture_to_buffer = 60,
  // The destination has an offset but no size of its own; the extent comes from source_rect.
  resolve_texture_region = 61,
  clear_render_target_view = 63,
  // Separate from the float clear because the same number has other bits: 1 is 0x00000001 as an
  // integer and 0x3F800000 as a float. The [4] in these handler types is a plain pointer to the
  // compiler, so the length is not checked.
  clear_unordered_access_view_uint = 64,
  clear_unordered_access_view_float = 65,
  // A list is recorded afresh after a reset, so bindings that a handler remembers for it no longer
  // hold.
  reset_command_list = 70,
  // Gets the queue rather than a command list, and returns nothing, so a handler cannot hold back
  // the frame.
  present = 74,               // value chosen here
  set_fullscreen_state = 75,  // value chosen here
  // Has the same handler type as dispatch, so the compiler accepts one handler for both; only the
  // id used at registration tells them apart.
  dispatch_mesh = 89,
  // There is no device yet, so the handler gets the API kind instead of an api::device pointer.
  create_device = 90,  // value chosen here
};

// Declared but not defined, so naming the handler type of an event without a specialization fails
// to compile. A new event needs its id, its handler type and an entry in addon_event_name.
template <addon_event ev>
struct addon_event_traits;

// Writes one full specialization per event, so a second entry for the same event is a redefinition
// error. Taking the type as __VA_ARGS__ also admits a type with a comma outside parentheses, such
// as a template argument list.
#define TALVEX_ADDON_EVENT(ev, ...)            \
  template <>                                  \
  struct addon_event_traits<addon_event::ev> { \
    using type = __VA_ARGS__;                  \
  };

// Registration takes the callback as void*, so a wrong signature goes unnoticed there. Declaring
// the handler as addon_event_handler<addon_event::init_device> before the cast lets the compiler
// check it.
TALVEX_ADDON_EVENT(init_device, void (*)(api::device* device))
TALVEX_ADDON_EVENT(destroy_device, void (*)(api::device* device))
TALVEX_ADDON_EVENT(init_command_list, void (*)(api::command_list* cmd_list))
TALVEX_ADDON_EVENT(destroy_command_list, void (*)(api::command_list* cmd_list))
TALVEX_ADDON_EVENT(init_swapchain, void (*)(api::swapchain* swapchain, bool resize))
// hwnd: the native window handle.
TALVEX_ADDON_EVENT(create_swapchain, bool (*)(api::device_api api, api::swapchain_desc& desc, void* hwnd))
TALVEX_ADDON_EVENT(destroy_swapchain, void (*)(api::swapchain* swapchain, bool resize))
TALVEX_ADDON_EVENT(init_effect_runtime, void (*)(api::effect_runtime* runtime))
TALVEX_ADDON_EVENT(destroy_effect_runtime, void (*)(api::effect_runtime* runtime))

TALVEX_ADDON_EVENT(init_resource, void (*)(api::device* device, const api::resource_desc& desc,
                                           const api::subresource_data* initial_data,
                                           api::resource_usage initial_state, api::resource resource))
// initial_data is writable so that a handler can drop the initial upload (set data to null).
TALVEX_ADDON_EVENT(create_resource,
                   bool (*)(api::device* device, api::resource_desc& desc,
                            api::subresource_data* initial_data, api::resource_usage initial_state))
TALVEX_ADDON_EVENT(destroy_resource, void (*)(api::device* device, api::resource resource))
TALVEX_ADDON_EVENT(init_resource_view,
                   void (*)(api::device* device, api::resource resource, api::resource_usage usage_type,
                            const api::resource_view_desc& desc, api::resource_view view))
TALVEX_ADDON_EVENT(create_resource_view,
                   bool (*)(api::device* device, api::resource resource, api::resource_usage usage_type,
                            api::resource_view_desc& desc))
TALVEX_ADDON_EVENT(destroy_resource_view, void (*)(api::device* device, api::resource_view view))
TALVEX_ADDON_EVENT(update_texture_region,
                   bool (*)(api::device* device, const api::subresource_data& data, api::resource dest,
                            uint32_t dest_subresource, const api::subresource_box* dest_box))

TALVEX_ADDON_EVENT(init_pipeline,
                   void (*)(api::device* device, api::pipeline_layout layout, uint32_t subobject_count,
                            const api::pipeline_subobject* subobjects, api::pipeline pipeline))
// The subobject array is writable: a handler may change entries in place.
TALVEX_ADDON_EVENT(create_pipeline, bool (*)(api::device* device, api::pipeline_layout layout,
                                             uint32_t subobject_count, api::pipeline_subobject* subobjects))
TALVEX_ADDON_EVENT(destroy_pipeline, void (*)(api::device* device, api::pipeline pipeline))
TALVEX_ADDON_EVENT(init_pipeline_layout,
                   void (*)(api::device* device, uint32_t param_count,
                            const api::pipeline_layout_param* params, api::pipeline_layout layout))
// A handler may replace the whole parameter list (count and pointer); the new list must stay
// valid until the init_pipeline_layout event of the same layout.
TALVEX_ADDON_EVENT(create_pipeline_layout,
                   bool (*)(api::device* device, uint32_t& param_count, api::pipeline_layout_param*& params))
TALVEX_ADDON_EVENT(destroy_pipeline_layout, void (*)(api::device* device, api::pipeline_layout layout))
TALVEX_ADDON_EVENT(copy_descriptor_tables,
                   bool (*)(api::device* device, uint32_t count, const api::descriptor_table_copy* copies))
TALVEX_ADDON_EVENT(update_descriptor_tables,
                   bool (*)(api::device* device, uint32_t count, const api::descriptor_table_update* updates))

TALVEX_ADDON_EVENT(barrier,
                   void (*)(api::command_list* cmd_list, uint32_t count, const api::resource* resources,
                            const api::resource_usage* old_states, const api::resource_usage* new_states))
TALVEX_ADDON_EVENT(begin_render_pass, void (*)(api::command_list* cmd_list, uint32_t count,
                                               const api::render_pass_render_target_desc* rts,
                                               const api::render_pass_depth_stencil_desc* ds))
TALVEX_ADDON_EVENT(end_render_pass, void (*)(api::command_list* cmd_list))
// The view array belongs to the host and is not const memory: on Vulkan the module rewrites
// its entries so that the host binds other views.
TALVEX_ADDON_EVENT(bind_render_targets_and_depth_stencil,
                   void (*)(api::command_list* cmd_list, uint32_t count, const api::resource_view* rtvs,
                            api::resource_view dsv))
TALVEX_ADDON_EVENT(bind_pipeline,
                   void (*)(api::command_list* cmd_list, api::pipeline_stage stages, api::pipeline pipeline))
TALVEX_ADDON_EVENT(bind_pipeline_states, void (*)(api::command_list* cmd_list, uint32_t count,
                                                  const api::dynamic_state* states, const uint32_t* values))
TALVEX_ADDON_EVENT(bind_viewports, void (*)(api::command_list* cmd_list, uint32_t first, uint32_t count,
                                            const api::viewport* viewports))
TALVEX_ADDON_EVENT(bind_scissor_rects, void (*)(api::command_list* cmd_list, uint32_t first, uint32_t count,
                                                const api::rect* rects))
TALVEX_ADDON_EVENT(push_constants, void (*)(api::command_list* cmd_list, api::shader_stage stages,
                                            api::pipeline_layout layout, uint32_t layout_param,
                                            uint32_t first, uint32_t count, const void* values))
TALVEX_ADDON_EVENT(push_descriptors, void (*)(api::command_list* cmd_list, api::shader_stage stages,
                                              api::pipeline_layout layout, uint32_t layout_param,
                                              const api::descriptor_table_update& update))
TALVEX_ADDON_EVENT(bind_descriptor_tables, void (*)(api::command_list* cmd_list, api::shader_stage stages,
                                                    api::pipeline_layout layout, uint32_t first,
                                                    uint32_t count, const api::descriptor_table* tables))
TALVEX_ADDON_EVENT(bind_index_buffer, void (*)(api::command_list* cmd_list, api::resource buffer,
                                               uint64_t offset, uint32_t index_size))
TALVEX_ADDON_EVENT(bind_vertex_buffers,
                   void (*)(api::command_list* cmd_list, uint32_t first, uint32_t count,
                            const api::resource* buffers, const uint64_t* offsets, const uint32_t* strides))

TALVEX_ADDON_EVENT(draw, bool (*)(api::command_list* cmd_list, uint32_t vertex_count, uint32_t instance_count,
                                  uint32_t first_vertex, uint32_t first_instance))
TALVEX_ADDON_EVENT(draw_indexed,
                   bool (*)(api::command_list* cmd_list, uint32_t index_count, uint32_t instance_count,
                            uint32_t first_index, int32_t vertex_offset, uint32_t first_instance))
TALVEX_ADDON_EVENT(dispatch, bool (*)(api::command_list* cmd_list, uint32_t group_count_x,
                                      uint32_t group_count_y, uint32_t group_count_z))
TALVEX_ADDON_EVENT(dispatch_mesh, bool (*)(api::command_list* cmd_list, uint32_t group_count_x,
                                           uint32_t group_count_y, uint32_t group_count_z))
TALVEX_ADDON_EVENT(draw_or_dispatch_indirect,
                   bool (*)(api::command_list* cmd_list, api::indirect_command type, api::resource buffer,
                            uint64_t offset, uint32_t draw_count, uint32_t stride))

TALVEX_ADDON_EVENT(copy_resource,
                   bool (*)(api::command_list* cmd_list, api::resource source, api::resource dest))
TALVEX_ADDON_EVENT(copy_buffer_to_texture,
                   bool (*)(api::command_list* cmd_list, api::resource source, uint64_t source_offset,
                            uint32_t row_length, uint32_t slice_height, api::resource dest,
                            uint32_t dest_subresource, const api::subresource_box* dest_box))
TALVEX_ADDON_EVENT(copy_texture_region,
                   bool (*)(api::command_list* cmd_list, api::resource source, uint32_t source_subresource,
                            const api::subresource_box* source_box, api::resource dest,
                            uint32_t dest_subresource, const api::subresource_box* dest_box,
                            api::filter_mode filter))
TALVEX_ADDON_EVENT(copy_texture_to_buffer,
                   bool (*)(api::command_list* cmd_list, api::resource source, uint32_t source_subresource,
                            const api::subresource_box* source_box, api::resource dest, uint64_t dest_offset,
                            uint32_t row_length, uint32_t slice_height))
TALVEX_ADDON_EVENT(resolve_texture_region,
                   bool (*)(api::command_list* cmd_list, api::resource source, uint32_t source_subresource,
                            const api::rect* source_rect, api::resource dest, uint32_t dest_subresource,
                            int32_t dest_x, int32_t dest_y, int32_t dest_z, api::format format))
TALVEX_ADDON_EVENT(clear_render_target_view,
                   bool (*)(api::command_list* cmd_list, api::resource_view rtv, const float color[4],
                            uint32_t rect_count, const api::rect* rects))
TALVEX_ADDON_EVENT(clear_unordered_access_view_uint,
                   bool (*)(api::command_list* cmd_list, api::resource_view uav, const uint32_t values[4],
                            uint32_t rect_count, const api::rect* rects))
TALVEX_ADDON_EVENT(clear_unordered_access_view_float,
                   bool (*)(api::command_list* cmd_list, api::resource_view uav, const float values[4],
                            uint32_t rect_count, const api::rect* rects))
TALVEX_ADDON_EVENT(reset_command_list, void (*)(api::command_list* cmd_list))

TALVEX_ADDON_EVENT(present, void (*)(api::command_queue* queue, api::swapchain* swapchain,
                                     const api::rect* source_rect, const api::rect* dest_rect,
                                     uint32_t dirty_rect_count, const api::rect* dirty_rects))
// true keeps the swap chain in its current state; hmonitor: the native monitor handle.
TALVEX_ADDON_EVENT(set_fullscreen_state, bool (*)(api::swapchain* swapchain, bool fullscreen, void* hmonitor))
// api_version is writable: a handler may ask for another version of the API.
TALVEX_ADDON_EVENT(create_device, bool (*)(api::device_api api, uint32_t& api_version))

#undef TALVEX_ADDON_EVENT

template <addon_event ev>
using addon_event_handler = typename addon_event_traits<ev>::type;

// Lower-case name of an event, or nullptr for an id that is not an event.
constexpr const char* addon_event_name(addon_event ev) {
  // There is no default label, so compilers that warn about unhandled enumerators can point out an
  // event left out of the list.
  switch (ev) {
// The # operator turns the enumerator into its text: draw becomes case addon_event::draw: return
// "draw". The result is a string literal, so callers may keep the pointer and must not free it.
#define TALVEX_EVENT_NAME(e) \
  case addon_event::e:       \
    return #e;
    // Order does not matter here. Two events with the same id would give duplicate case labels and
    // stop the build, so the list also guards the ids against clashes.
    TALVEX_EVENT_NAME(init_device)
    TALVEX_EVENT_NAME(destroy_device)
    TALVEX_EVENT_NAME(init_command_list)
    TALVEX_EVENT_NAME(destroy_command_list)
    TALVEX_EVENT_NAME(init_swapchain)
    TALVEX_EVENT_NAME(create_swapchain)
    TALVEX_EVENT_NAME(destroy_swapchain)
    TALVEX_EVENT_NAME(init_effect_runtime)
    TALVEX_EVENT_NAME(destroy_effect_runtime)
    TALVEX_EVENT_NAME(init_resource)
    TALVEX_EVENT_NAME(create_resource)
    TALVEX_EVENT_NAME(destroy_resource)
    TALVEX_EVENT_NAME(init_resource_view)
    TALVEX_EVENT_NAME(create_resource_view)
    TALVEX_EVENT_NAME(destroy_resource_view)
    TALVEX_EVENT_NAME(update_texture_region)
    TALVEX_EVENT_NAME(init_pipeline)
    TALVEX_EVENT_NAME(create_pipeline)
    TALVEX_EVENT_NAME(destroy_pipeline)
    TALVEX_EVENT_NAME(init_pipeline_layout)
    TALVEX_EVENT_NAME(create_pipeline_layout)
    TALVEX_EVENT_NAME(destroy_pipeline_layout)
    TALVEX_EVENT_NAME(copy_descriptor_tables)
    TALVEX_EVENT_NAME(update_descriptor_tables)
    TALVEX_EVENT_NAME(barrier)
    TALVEX_EVENT_NAME(begin_render_pass)
    TALVEX_EVENT_NAME(end_render_pass)
    TALVEX_EVENT_NAME(bind_render_targets_and_depth_stencil)
    TALVEX_EVENT_NAME(bind_pipeline)
    TALVEX_EVENT_NAME(bind_pipeline_states)
    TALVEX_EVENT_NAME(bind_viewports)
    TALVEX_EVENT_NAME(bind_scissor_rects)
    TALVEX_EVENT_NAME(push_constants)
    TALVEX_EVENT_NAME(push_descriptors)
    TALVEX_EVENT_NAME(bind_descriptor_tables)
    TALVEX_EVENT_NAME(bind_index_buffer)
    TALVEX_EVENT_NAME(bind_vertex_buffers)
    TALVEX_EVENT_NAME(draw)
    TALVEX_EVENT_NAME(draw_indexed)
    TALVEX_EVENT_NAME(dispatch)
    TALVEX_EVENT_NAME(draw_or_dispatch_indirect)
    TALVEX_EVENT_NAME(copy_resource)
    TALVEX_EVENT_NAME(copy_buffer_to_texture)
    TALVEX_EVENT_NAME(copy_texture_region)
    TALVEX_EVENT_NAME(copy_texture_to_buffer)
    TALVEX_EVENT_NAME(resolve_texture_region)
    TALVEX_EVENT_NAME(clear_render_target_view)
    TALVEX_EVENT_NAME(clear_unordered_access_view_uint)
    TALVEX_EVENT_NAME(clear_unordered_access_view_float)
    TALVEX_EVENT_NAME(reset_command_list)
    TALVEX_EVENT_NAME(present)
    TALVEX_EVENT_NAME(set_fullscreen_state)
    TALVEX_EVENT_NAME(dispatch_mesh)
    TALVEX_EVENT_NAME(create_device)
#undef TALVEX_EVENT_NAME
  }
  // Reached for a number in a gap, such as 4, cast to addon_event. Callers that print the name
  // must test for null first.
  return nullptr;
}

}  // namespace reshade
