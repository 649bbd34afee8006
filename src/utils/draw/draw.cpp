/*
 * Draws a shader pass from a source texture into a swapchain's back buffer, and builds and keeps
 * the GPU objects this takes. Render picks the source, points the view sets at it, fills in the
 * constants and moves resource states around Draw. Draw makes what is missing in order of
 * dependency (views, samplers, descriptor updates, layout, pipeline, tables) and then records the
 * commands, so later frames find the handles still in the pass. DestroyObjects releases what the
 * pass owns and resets it so that it can build again.
 */
#include "utils/draw/draw.h"

#include <optional>

#include "frame/log.h"
#include "frame/log_text.h"
#include "platform/windows.h"
#include "utils/resource/cloning/cloning.h"
#include "utils/resource/resource.h"
#include "utils/state/state.h"

namespace talvex::utils::draw {

namespace {

using reshade::api::command_list;
using reshade::api::descriptor_range;
using reshade::api::descriptor_table;
using reshade::api::descriptor_table_update;
using reshade::api::descriptor_type;
using reshade::api::device;
using reshade::api::device_api;
using reshade::api::pipeline_layout_param;
using reshade::api::pipeline_layout_param_type;
using reshade::api::pipeline_stage;
using reshade::api::pipeline_subobject;
using reshade::api::pipeline_subobject_type;
using reshade::api::resource;
using reshade::api::resource_desc;
using reshade::api::resource_type;
using reshade::api::resource_usage;
using reshade::api::resource_view;
using reshade::api::resource_view_desc;
using reshade::api::resource_view_type;
using reshade::api::shader_stage;
namespace res = utils::resource;

constexpr const char kRenderFailed[] = "utils::draw::SwapchainProxyPass::Render(failed: ";

void LogRenderFailure(const char* reason, resource back_buffer) {
  Log(LogLevel::warning) << kRenderFailed << reason << ", bb=" << PrintHandle(back_buffer.handle) << ")";
}

// One barrier of up to two resources.
void Barrier(command_list* cmd_list, std::uint32_t count, const resource* resources,
             const resource_usage* from, const resource_usage* to) {
  cmd_list->barrier(count, resources, from, to);
}

// The APIs on which Render records resource transitions. The answer also picks the default
// constant slot and decides whether a register space applies.
bool IsBarrierApi(device_api api) {
  return api == device_api::d3d12 || api == device_api::vulkan;
}

// The description of a view the pass made: from ResourceUtil where that keeps the view's
// description for the API, else from the device.
resource_view_desc RenderTargetViewDesc(device* d, resource_view view) {
  const device_api api = d->get_api();
  if (api == device_api::d3d12 || api == device_api::opengl || api == device_api::vulkan) {
    if (res::SharedData* tables = res::Shared()) {
      std::optional<resource_view_desc> tracked;
      tables->views.if_contains(view.handle, [&](const res::ViewInfo& info) {
        // A record marked destroyed may belong to an earlier view with the same handle value, so
        // it is passed over and the device is asked instead.
        if (info.destroyed == 0) tracked = info.desc;
      });
      if (tracked) return *tracked;
    }
  }
  return d->get_resource_view_desc(view);
}

// Re-issues a captured state. Direct3D 9 keeps sampler states on the device, where the
// pass's sampler bind changed them: each one captured goes back as it was.
void RestoreState(command_list* cmd_list, device* d, const state::Snapshot& snapshot) {
  state::ApplyState(cmd_list, snapshot.body);
  if (d->get_api() != device_api::d3d9 || snapshot.sampler_states.empty()) return;
  if (auto* native = reinterpret_cast<IDirect3DDevice9*>(cmd_list->get_native()))
    for (const state::SamplerStateValue& s : snapshot.sampler_states)
      native->SetSamplerState(s.sampler, static_cast<D3DSAMPLERSTATETYPE>(s.type), s.value);
}

}  // namespace

// The resource's description is not needed here: the view record takes what it needs from
// the resource's own record.
resource_view CreateResourceView(ViewSet& set, command_list* cmd_list, resource resource_handle,
                                 const resource_desc& /*desc*/, const resource_view_desc& view_desc) {
  device* d = cmd_list != nullptr ? cmd_list->get_device() : nullptr;
  if (d == nullptr) return {0};
  resource_view view{0};
  if (!d->create_resource_view(resource_handle, set.usage, view_desc, &view) || view.handle == 0) return {0};
  // The set owns the view from here on, even when there are no shared tables to record it in;
  // DestroyViews releases it through this list.
  set.owned_views.push_back(view);

  res::SharedData* tables = res::Shared();
  if (tables == nullptr) return view;
  res::UpgradeTarget* clone_target = nullptr;
  std::uint8_t is_swap_chain = 0;
  // The two values are copied out during the lookup so that the view's record can be built after
  // it. A resource without a record leaves them at null and 0.
  tables->resources.if_contains(resource_handle.handle, [&](const res::ResourceInfo& info) {
    clone_target = info.clone_target;
    is_swap_chain = info.is_swap_chain;
  });
  res::ViewInfo built;
  built.device = d;
  built.desc = view_desc;
  built.view = view;
  built.resource = resource_handle;
  built.clone_target = clone_target;
  built.is_swap_chain = is_swap_chain;
  built.usage = set.usage;
  tables->views.WithShardExclusive(view.handle, [&](res::ViewTable::Table& shard) {
    auto [info, made] = shard.try_emplace(view.handle, built);
    // try_emplace leaves an existing entry as it is. A record still held under a reused handle
    // value is therefore replaced whole, or the new view would carry the old one's resource and
    // description.
    if (!made) *info = built;
  });
  return view;
}

bool ViewSet::CreateViews(command_list* cmd_list) {
  // Views already made are kept, so a later frame with the same resources creates nothing. An
  // empty resource list counts as success, which lets the pass run without unordered access views.
  if (!views.empty() || resources.empty()) return true;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    device* d = cmd_list != nullptr ? cmd_list->get_device() : nullptr;
    const resource r = resources[i];
    if (d == nullptr || r.handle == 0) return false;
    resource_desc desc{};
    bool described = false;
    if (d->get_api() == device_api::opengl) {
      // OpenGL's host cannot always describe a resource; ResourceUtil's record can.
      if (res::SharedData* tables = res::Shared())
        tables->resources.if_contains(r.handle, [&](const res::ResourceInfo& info) {
          if (info.destroyed != 0) return;
          desc = info.desc;
          described = true;
        });
    }
    if (!described) desc = d->get_resource_desc(r);
    if (desc.type == resource_type::unknown) return false;
    resource_view_desc view_desc{};
    if (i < view_descs.size()) {
      view_desc = view_descs[i];
    } else {
      // A resource without a view description of its own gets a 2D view in its own format. The
      // four numbers are first level, level count, first layer and layer count, so the view covers
      // mip 0 of layer 0.
      view_desc.type = resource_view_type::texture_2d;
      view_desc.format = desc.texture.format;
      view_desc.texture = {0, 1, 0, 1};
    }
    const resource_view view = CreateResourceView(*this, cmd_list, r, desc, view_desc);
    if (view.handle == 0) return false;
    views.push_back(view);
    resource_descs.push_back(desc);
  }
  return true;
}

void DestroyViews(device* d, std::vector<resource_view>& views) {
  // Without a device the list stays as it is, so the handles can still be destroyed by a later
  // call that has one.
  if (d == nullptr) return;
  res::SharedData* tables = res::Shared();
  for (const resource_view view : views) {
    if (view.handle == 0) continue;
    // The record is marked while the handle is still valid. After the destroy call the device may
    // give the same value to a new view, and marking then could hit that view's record.
    if (tables != nullptr)
      tables->views.modify_if(view.handle, [&](res::ViewInfo& info) {
        if (info.destroyed != 0) return;
        if (info.device == nullptr) info.device = d;
        info.destroyed = 1;
      });
    d->destroy_resource_view(view);
  }
  views.clear();
}

// Returns true when the pass was drawn. A null source, or one with a zero handle, means the back
// buffer's clone is read. With compat set, the back buffer is first copied into that clone, which
// is made if needed, and the shader then draws from the copy back into the back buffer.
bool SwapchainProxyPass::Render(reshade::api::swapchain* swapchain, reshade::api::command_queue* queue,
                                const resource* source) {
  if (swapchain == nullptr || queue == nullptr) return false;
  command_list* cmd_list = queue->get_immediate_command_list();
  const resource back_buffer = swapchain->get_back_buffer(swapchain->get_current_back_buffer_index());
  device* d = swapchain->get_device();
  // Without a device d3d11 stands in, which turns the barriers off and selects the constant slot
  // used there. Draw does not rely on this value: it takes the device from the command list.
  const device_api api = d != nullptr ? d->get_api() : device_api::d3d11;
  const bool barriers = IsBarrierApi(api);

  // One lookup: the clone and whether the back buffer still lives.
  res::SharedData* tables = res::Shared();
  resource clone{0};
  bool destroyed = false;
  std::optional<res::ResourceInfo> record;
  const bool found =
      tables != nullptr &&
      tables->resources.if_contains(back_buffer.handle, [&](const res::ResourceInfo& info) {
        clone = info.clone;
        destroyed = info.destroyed != 0;
        // A compat pass without a clone makes one from the record as it is now.
        if (compat && clone.handle == 0 && !destroyed && (source == nullptr || source->handle == 0))
          record = info;
      });
  if (!found) {
    LogRenderFailure("no resource_info", back_buffer);
    return false;
  }
  if (destroyed) {
    LogRenderFailure("resource destroyed", back_buffer);
    return false;
  }

  // On Direct3D 12 the game leaves the back buffer in present and its clone, which it drew
  // into, a render target: without the copy, the back buffer is made a target (and the clone
  // readable, when it is the source) for the draw, and both are given back after it.
  bool clone_barriers = false;
  resource drawn_source{0};
  // The source is chosen in a fixed order: the caller's, then under compat a fresh copy of the
  // back buffer, then the clone as it stands. The last case alone can set clone_barriers, because
  // there the pass itself has to make the clone readable.
  if (source != nullptr && source->handle != 0) {
    drawn_source = *source;
  } else if (compat) {
    const bool existed = clone.handle != 0;
    if (!existed) clone = res::cloning::CloneResource(back_buffer, record ? &*record : nullptr);
    if (clone.handle == 0) {
      LogRenderFailure("no clone after CloneResource", back_buffer);
      return false;
    }
    drawn_source = clone;
    if (cmd_list == nullptr) return false;
    const resource both[2] = {back_buffer, clone};
    if (barriers) {
      // The state the clone is taken to be in before the copy. On Direct3D 12 it is general with
      // shader_resource. On Vulkan a clone that already existed is taken to be in shader_resource,
      // which is where the second barrier below leaves it, and a new one in general.
      const resource_usage clone_from = api == device_api::d3d12
                                            ? resource_usage::general | resource_usage::shader_resource
                                        : existed ? resource_usage::shader_resource
                                                  : resource_usage::general;
      const resource_usage from[2] = {resource_usage::present, clone_from};
      const resource_usage to[2] = {resource_usage::copy_source, resource_usage::copy_dest};
      Barrier(cmd_list, 2, both, from, to);
    }
    cmd_list->copy_resource(back_buffer, clone);
    if (barriers) {
      // The copy is done, so both resources go straight to what the draw needs: the back buffer as
      // target, the clone as texture. The from states must repeat the to states of the barrier
      // before the copy.
      const resource_usage from[2] = {resource_usage::copy_source, resource_usage::copy_dest};
      const resource_usage to[2] = {resource_usage::render_target, resource_usage::shader_resource};
      Barrier(cmd_list, 2, both, from, to);
    }
  } else {
    if (clone.handle == 0) {
      LogRenderFailure("no clone, compat=false", back_buffer);
      return false;
    }
    drawn_source = clone;
    clone_barriers = api == device_api::d3d12 && cmd_list != nullptr;
  }

  // Views are dropped when the back buffer differs from the one they were made for, as happens
  // when a swapchain rotates its buffers. Draw then makes new ones. The old handles stay in
  // owned_views until DestroyObjects.
  if (render_target_views.resources.size() != 1 || render_target_views.resources[0] != back_buffer) {
    render_target_views.views.clear();
    render_target_views.view_descs.clear();
    render_target_views.resource_descs.clear();
    render_target_views.resources.assign(1, back_buffer);
  }
  if (shader_resource_views.resources.size() != 1 || shader_resource_views.resources[0] != drawn_source) {
    // Clearing keeps the vector's storage, so the one new view lands at the same address.
    // descriptor_updates holds that address and reads the new handle without being rebuilt.
    shader_resource_views.views.clear();
    shader_resource_views.view_descs.clear();
    shader_resource_views.resource_descs.clear();
    shader_resource_views.resources.assign(1, drawn_source);
  }

  capture_state = preserve_state;
  load_op = reshade::api::render_pass_load_op::discard;
  pipeline_desc.vertex_shader = vertex_shader;
  pipeline_desc.pixel_shader = pixel_shader;
  // An empty compute shader is what sends Draw down its graphics path.
  pipeline_desc.compute_shader = {};

  if (sampler_descs.empty()) sampler_descs.push_back(DefaultSamplerDesc());

  if (constants_count == 0) {
    constants.clear();
  } else {
    // A constant_slot of -1 means none was chosen: the slot is then 0 on Direct3D 12 and Vulkan,
    // and 13 elsewhere. With constant_slot -1 on Direct3D 11 the key is slot 13, space 0; with
    // constant_slot 2 and constant_space 1 on Direct3D 12 it is slot 2, space 1.
    const std::uint8_t slot =
        static_cast<std::uint8_t>(constant_slot != -1 ? constant_slot : (barriers ? 0 : 13));
    const std::uint8_t space = barriers ? static_cast<std::uint8_t>(constant_space & 0xFF) : 0;
    const ConstantKey key{slot, space};
    const ConstantBlock block{constants_data, constants_count};
    // The one entry stays in place from frame to frame: clearing and inserting again would
    // allocate a node every present.
    if (constants.size() == 1 && constants.begin()->first == key) {
      constants.begin()->second = block;
    } else {
      constants.clear();
      constants.emplace(key, block);
    }
  }

  // Draw flushes before it returns, while Render's closing barrier is recorded after that. Where
  // barriers are in use a flush there would put the draw and its closing barrier into different
  // submissions, so the request is not passed on.
  if (flush_after_draw && !barriers) flush_queue = true;

  // A source the caller gave is in a state of the caller's making: only the back buffer moves.
  const bool wrap = api == device_api::d3d12 && !compat && cmd_list != nullptr;
  const std::uint32_t wrapped = clone_barriers ? 2 : 1;
  const resource both[2] = {back_buffer, drawn_source};
  if (wrap) {
    const resource_usage from[2] = {resource_usage::present, resource_usage::render_target};
    const resource_usage to[2] = {resource_usage::render_target, resource_usage::shader_resource};
    Barrier(cmd_list, wrapped, both, from, to);
  }
  const bool drawn = Draw(cmd_list, queue);
  if (wrap) {
    // Given back even when the draw failed, so that the game's own barriers still start
    // from the states it left.
    const resource_usage from[2] = {resource_usage::render_target, resource_usage::shader_resource};
    const resource_usage to[2] = {resource_usage::present, resource_usage::render_target};
    Barrier(cmd_list, wrapped, both, from, to);
    return drawn;
  }
  if (!drawn) return false;
  // Serves the cases wrap leaves out, which are Vulkan and compat on Direct3D 12. A successful
  // Draw has already shown that cmd_list is not null.
  if (barriers) cmd_list->barrier(back_buffer, resource_usage::render_target, resource_usage::present);
  return true;
}

// Works in two halves: first the objects, then the commands. A view, sampler list, layout,
// pipeline or table is made when it is missing, and failing to make a required one returns before
// anything is bound. The viewport lookup is the one failure that comes after binding, and it
// cleans up for itself.
bool SwapchainProxyPass::Draw(command_list* cmd_list, reshade::api::command_queue* queue) {
  if (cmd_list == nullptr) return false;
  device* d = cmd_list->get_device();
  if (d == nullptr) return false;
  const bool is_vulkan = d->get_api() == device_api::vulkan;

  if (!render_target_views.CreateViews(cmd_list) || !shader_resource_views.CreateViews(cmd_list) ||
      !unordered_access_views.CreateViews(cmd_list))
    return false;

  if (samplers.size() < sampler_descs.size()) {
    // Creation starts after the samplers already held: with one made and three described, entries
    // 1 and 2 are created. samplers[i] has to match sampler_descs[i], which is why a failed one
    // keeps its place as 0.
    const std::size_t first = samplers.size();
    samplers.resize(sampler_descs.size(), reshade::api::sampler{0});
    for (std::size_t i = first; i < sampler_descs.size(); ++i) {
      reshade::api::sampler made{0};
      // A sampler that cannot be made stays 0: the shader then reads with the API's default.
      if (!d->create_sampler(sampler_descs[i], &made)) made = {0};
      samplers[i] = made;
      if (made.handle != 0) owned_samplers.push_back(made);
    }
  }

  const std::uint32_t srv_count = static_cast<std::uint32_t>(shader_resource_views.views.size());
  const std::uint32_t sampler_count = static_cast<std::uint32_t>(samplers.size());
  const std::uint32_t uav_count = static_cast<std::uint32_t>(unordered_access_views.views.size());
  // The updates hold pointers into the view and sampler vectors, not copies of the handles. They
  // can therefore be built only once those vectors are filled, and must be rebuilt if their
  // storage moves.
  if (descriptor_updates_dirty) {
    descriptor_updates.clear();
    auto add = [&](std::uint32_t binding, std::uint32_t count, descriptor_type type, const void* list) {
      // A kind with no entries adds no update, just as it adds no range to the layout below. This
      // keeps the index of an update equal to the index of its layout parameter.
      if (count != 0) descriptor_updates.push_back({{0}, binding, 0, count, type, list});
    };
    if (is_vulkan) {
      // Vulkan gets one table, in which a binding number can be used once, so the kinds are
      // numbered one after another. With one texture and one sampler the texture is binding 0 and
      // the sampler binding 1. The layout's ranges below use the same sums.
      add(0, srv_count, descriptor_type::texture_shader_resource_view, shader_resource_views.views.data());
      add(srv_count, sampler_count, descriptor_type::sampler, samplers.data());
      add(srv_count + sampler_count, uav_count, descriptor_type::texture_unordered_access_view,
          unordered_access_views.views.data());
    } else {
      // Elsewhere samplers, textures and unordered access views have separate registers, so each
      // kind starts at 0. The order here must match the order of the ranges below, because update
      // i is written to the table of parameter i.
      add(0, sampler_count, descriptor_type::sampler, samplers.data());
      add(0, srv_count, descriptor_type::texture_shader_resource_view, shader_resource_views.views.data());
      add(0, uav_count, descriptor_type::texture_unordered_access_view, unordered_access_views.views.data());
    }
    descriptor_updates_dirty = false;
  }

  // Built from the counts of this moment and kept until DestroyObjects. The numbers of views,
  // samplers and constant values, and the constant's slot and space, have to stay the same for as
  // long as the layout is in use.
  if (layout.handle == 0) {
    auto range = [](std::uint32_t binding, std::uint32_t count, descriptor_type type) {
      return descriptor_range{binding, 0, 0, count, shader_stage::all, 1, type};
    };
    std::vector<descriptor_range> ranges;
    ranges.reserve(3);
    std::vector<pipeline_layout_param> params;
    if (is_vulkan) {
      if (srv_count != 0)
        ranges.push_back(range(0, srv_count, descriptor_type::texture_shader_resource_view));
      if (sampler_count != 0) ranges.push_back(range(srv_count, sampler_count, descriptor_type::sampler));
      if (uav_count != 0)
        ranges.push_back(
            range(srv_count + sampler_count, uav_count, descriptor_type::texture_unordered_access_view));
      if (!ranges.empty()) {
        pipeline_layout_param p{};
        p.type = pipeline_layout_param_type::descriptor_table;
        p.descriptor_table.count = static_cast<std::uint32_t>(ranges.size());
        p.descriptor_table.ranges = ranges.data();
        params.push_back(p);
      }
    } else {
      if (sampler_count != 0) ranges.push_back(range(0, sampler_count, descriptor_type::sampler));
      if (srv_count != 0)
        ranges.push_back(range(0, srv_count, descriptor_type::texture_shader_resource_view));
      if (uav_count != 0)
        ranges.push_back(range(0, uav_count, descriptor_type::texture_unordered_access_view));
      for (const descriptor_range& r : ranges) {
        pipeline_layout_param p{};
        p.type = pipeline_layout_param_type::descriptor_table;
        p.descriptor_table.count = 1;
        // The parameter points into ranges, so that vector must be complete before this loop
        // starts and must outlive create_pipeline_layout.
        p.descriptor_table.ranges = &r;
        params.push_back(p);
      }
    }
    // Constants come after the tables in the layout, and BindDescriptors counts on that. With a
    // sampler table and a texture table as parameters 0 and 1, the constants are parameter 2.
    for (const auto& [key, block] : constants) {
      pipeline_layout_param p{};
      p.type = pipeline_layout_param_type::push_constants;
      p.push_constants.dx_register_index = key.slot;
      p.push_constants.dx_register_space = key.space;
      // The values the pass pushes, on every API: a parameter declaring fewer would take
      // only the first of them where the host holds pushes to what the layout declares.
      p.push_constants.count = static_cast<std::uint32_t>(block.count);
      p.push_constants.visibility = shader_stage::all;
      params.push_back(p);
    }
    reshade::api::pipeline_layout made{0};
    if (!d->create_pipeline_layout(static_cast<std::uint32_t>(params.size()), params.data(), &made) ||
        made.handle == 0)
      return false;
    layout = made;
    owns_layout = true;
  }

  const bool compute = !pipeline_desc.compute_shader.empty();
  if (pipeline.handle == 0) {
    reshade::api::pipeline made{0};
    if (compute) {
      reshade::api::shader_desc shader{pipeline_desc.compute_shader.data(),
                                       pipeline_desc.compute_shader.size(),
                                       nullptr,
                                       0,
                                       nullptr,
                                       nullptr};
      const pipeline_subobject subobject{pipeline_subobject_type::compute_shader, 1, &shader};
      if (!d->create_pipeline(layout, 1, &subobject, &made)) made = {0};
    } else {
      if (render_target_formats_dirty) {
        pipeline_desc.render_target_formats.resize(render_target_views.views.size());
        for (std::size_t i = 0; i < render_target_views.views.size(); ++i) {
          const resource_view view = render_target_views.views[i];
          if (view.handle == 0) return false;
          // The format comes from the view, not from its resource, because the two can differ, for
          // instance in sRGB encoding, and the pipeline has to match what is bound.
          const resource_view_desc desc = RenderTargetViewDesc(d, view);
          if (desc.type == resource_view_type::unknown) return false;
          pipeline_desc.render_target_formats[i] = desc.format;
        }
        render_target_formats_dirty = false;
      }
      made = CreatePipeline(d, layout, pipeline_desc);
    }
    if (made.handle == 0) return false;
    pipeline = made;
    owns_pipeline = true;
  }

  if (!compute && use_render_pass) {
    while (render_pass_targets.size() < render_target_views.views.size())
      render_pass_targets.push_back({render_target_views.views[render_pass_targets.size()],
                                     load_op,
                                     store_op,
                                     {0.0f, 0.0f, 0.0f, 0.0f}});
  }

  // Made in place from the capture: a snapshot declared first and assigned after was
  // zero-filled whole (over nine kilobytes) at every present, then moved into.
  std::optional<state::Snapshot> snapshot =
      capture_state ? state::CaptureState(cmd_list) : std::optional<state::Snapshot>();

  // Tables are allocated from the layout, so this follows its creation. It also comes before the
  // first bind, so a failure here leaves the command list's bindings as they were.
  if (!UpdateDescriptorTables(d, is_vulkan)) return false;

  if (compute) {
    cmd_list->bind_pipeline(pipeline_stage::compute_shader, pipeline);
    BindDescriptors(cmd_list, shader_stage::compute);
    if (dispatch)
      cmd_list->dispatch(dispatch_group_counts[0], dispatch_group_counts[1], dispatch_group_counts[2]);
  } else {
    cmd_list->bind_pipeline(pipeline_stage::all_graphics, pipeline);
    if (use_render_pass)
      cmd_list->begin_render_pass(static_cast<std::uint32_t>(render_pass_targets.size()),
                                  render_pass_targets.data(), nullptr);
    else
      cmd_list->bind_render_targets_and_depth_stencil(
          static_cast<std::uint32_t>(render_target_views.views.size()), render_target_views.views.data(),
          resource_view{0});
    BindDescriptors(cmd_list, shader_stage::all_graphics);

    const std::size_t target_count = render_target_views.views.size();
    if (auto_viewports && viewports.size() != target_count) {
      viewports.clear();
      for (std::size_t j = 0; j < target_count; ++j) {
        resource_desc desc{};
        // The size is looked for in three places, with an unknown type marking a miss: the
        // description kept when the view was created, then the listed resource, then the resource
        // behind the view. The last one serves views that were put in the set without a resource
        // beside them.
        if (j < render_target_views.resource_descs.size()) desc = render_target_views.resource_descs[j];
        if (desc.type == resource_type::unknown && j < render_target_views.resources.size())
          desc = res::GetResourceDesc(d, render_target_views.resources[j]);
        if (desc.type == resource_type::unknown)
          desc = res::GetResourceDesc(d, res::GetResourceFromView(d, render_target_views.views[j]));
        if (desc.type == resource_type::unknown) {
          // Close what was opened, so that the list is left as the game may go on with it.
          if (use_render_pass) cmd_list->end_render_pass();
          viewports.clear();
          if (snapshot) RestoreState(cmd_list, d, *snapshot);
          return false;
        }
        // The viewport covers the whole target with the full depth range: a 1920 by 1080 target
        // gives origin 0, 0, size 1920 by 1080 and depth 0 to 1.
        viewports.push_back({0.0f, 0.0f, static_cast<float>(desc.texture.width),
                             static_cast<float>(desc.texture.height), 0.0f, 1.0f});
      }
    }
    if (auto_scissors && scissor_rects.size() != viewports.size()) {
      // Scissor rectangles hold edges where viewports hold sizes, so the far edges are sums: a
      // viewport at x 10 with width 100 gives left 10 and right 110.
      scissor_rects.clear();
      for (const reshade::api::viewport& v : viewports)
        scissor_rects.push_back({static_cast<std::int32_t>(v.x), static_cast<std::int32_t>(v.y),
                                 static_cast<std::int32_t>(v.x + v.width),
                                 static_cast<std::int32_t>(v.y + v.height)});
    }
    cmd_list->bind_viewports(0, static_cast<std::uint32_t>(viewports.size()), viewports.data());
    cmd_list->bind_scissor_rects(0, static_cast<std::uint32_t>(scissor_rects.size()), scissor_rects.data());
    // One triangle of three vertices. The pass binds no vertex buffer, so the vertex shader has to
    // work out the positions from the vertex index.
    cmd_list->draw(3, 1, 0, 0);
    if (use_render_pass) cmd_list->end_render_pass();
  }

  // The flush comes ahead of the restore, so the captured state is put back after the submission
  // and is in place for whatever is recorded next.
  if (flush_queue && queue != nullptr) queue->flush_immediate_command_list();

  if (snapshot) RestoreState(cmd_list, d, *snapshot);
  return true;
}

// Makes the tables match descriptor_updates and writes the views and samplers into them. Vulkan
// has a single table for all its bindings; elsewhere there is one for each update, allocated from
// the layout parameter of the same index. With no updates any tables left over are freed, and that
// counts as success.
bool SwapchainProxyPass::UpdateDescriptorTables(device* d, bool is_vulkan) {
  if (descriptor_updates.empty()) {
    FreeDescriptorTables(d);
    return true;
  }
  const std::size_t wanted = is_vulkan ? 1 : descriptor_updates.size();
  if (descriptor_tables.size() != wanted) {
    FreeDescriptorTables(d);
    if (d == nullptr) return false;
    descriptor_tables.assign(wanted, descriptor_table{0});
    for (std::size_t i = 0; i < wanted; ++i) {
      if (!d->allocate_descriptor_tables(1, layout, static_cast<std::uint32_t>(i), &descriptor_tables[i]) ||
          descriptor_tables[i].handle == 0) {
        descriptor_tables[i] = {0};
        // Entries not reached yet are still 0, and FreeDescriptorTables skips those. Taking
        // ownership at this point therefore gives back exactly the tables that were allocated
        // before the failure.
        owns_descriptor_tables = true;
        FreeDescriptorTables(d);
        return false;
      }
    }
    owns_descriptor_tables = true;
  } else if (is_vulkan) {
    // Vulkan's one table is written only when it is allocated.
    return true;
  }
  if (d == nullptr) return false;
  // The pass has at most three updates: a copy on the stack keeps the frame free of allocations.
  constexpr std::size_t kInline = 4;
  descriptor_table_update inline_copy[kInline];
  std::vector<descriptor_table_update> heap_copy;
  descriptor_table_update* copy = inline_copy;
  if (descriptor_updates.size() > kInline) {
    heap_copy.resize(descriptor_updates.size());
    copy = heap_copy.data();
  }
  for (std::size_t i = 0; i < descriptor_updates.size(); ++i) {
    copy[i] = descriptor_updates[i];
    // The table is filled in on the copy. descriptor_updates keeps its zero table, so it stays
    // valid when the tables are freed and allocated again.
    copy[i].table = descriptor_tables[is_vulkan ? 0 : i];
  }
  d->update_descriptor_tables(static_cast<std::uint32_t>(descriptor_updates.size()), copy);
  return true;
}

void SwapchainProxyPass::BindDescriptors(command_list* cmd_list, shader_stage stages) {
  if (!descriptor_tables.empty())
    cmd_list->bind_descriptor_tables(stages, layout, 0, static_cast<std::uint32_t>(descriptor_tables.size()),
                                     descriptor_tables.data());
  // Tables take parameters 0 up to their count, and the constants follow. The loop walks the same
  // map in the same order as the layout's construction did, which is what makes each index meet
  // its own parameter.
  std::uint32_t index = static_cast<std::uint32_t>(descriptor_tables.size());
  for (const auto& [key, block] : constants)
    cmd_list->push_constants(stages, layout, index++, 0, static_cast<std::uint32_t>(block.count), block.data);
}

void SwapchainProxyPass::FreeDescriptorTables(device* d) {
  // Tables go back to the device only if the pass allocated them. The list is emptied either way,
  // so the next update that needs tables allocates new ones.
  if (owns_descriptor_tables && d != nullptr)
    for (const descriptor_table table : descriptor_tables)
      if (table.handle != 0) d->free_descriptor_tables(1, &table);
  descriptor_tables.clear();
  owns_descriptor_tables = false;
}

reshade::api::pipeline SwapchainProxyPass::CreatePipeline(device* d, reshade::api::pipeline_layout layout,
                                                          const PipelineDescription& desc) {
  if (d == nullptr) return {0};
  // A subobject's data member is a plain void pointer, hence the cast. The subobjects refer to
  // desc's vectors without copying them, so desc must stay unchanged until create_pipeline
  // returns.
  auto data = [](const auto& v) { return const_cast<void*>(static_cast<const void*>(v.data())); };
  auto count = [](const auto& v) { return static_cast<std::uint32_t>(v.size()); };
  // Ten entries are enough: seven for the fixed states and formats, and at most three for shaders.
  // A new subobject below needs a larger array.
  pipeline_subobject subobjects[10];
  std::uint32_t n = 0;
  subobjects[n++] = {pipeline_subobject_type::blend_state, count(desc.blend_states), data(desc.blend_states)};
  subobjects[n++] = {pipeline_subobject_type::depth_stencil_state, count(desc.depth_stencil_states),
                     data(desc.depth_stencil_states)};
  subobjects[n++] = {pipeline_subobject_type::input_layout, count(desc.input_layout),
                     data(desc.input_layout)};
  subobjects[n++] = {pipeline_subobject_type::max_vertex_count, count(desc.max_vertex_counts),
                     data(desc.max_vertex_counts)};
  subobjects[n++] = {pipeline_subobject_type::primitive_topology, count(desc.topologies),
                     data(desc.topologies)};
  subobjects[n++] = {pipeline_subobject_type::rasterizer_state, count(desc.rasterizer_states),
                     data(desc.rasterizer_states)};
  subobjects[n++] = {pipeline_subobject_type::render_target_formats, count(desc.render_target_formats),
                     data(desc.render_target_formats)};
  // A fixed array, because the subobjects keep pointers to its elements; a growing vector could
  // move them. An empty shader takes no element and adds no subobject.
  reshade::api::shader_desc shaders[3];
  std::uint32_t shader_count = 0;
  auto add_shader = [&](pipeline_subobject_type type, std::span<const std::byte> code) {
    if (code.empty()) return;
    reshade::api::shader_desc& s = shaders[shader_count++];
    s = {code.data(), code.size(), nullptr, 0, nullptr, nullptr};
    subobjects[n++] = {type, 1, &s};
  };
  add_shader(pipeline_subobject_type::vertex_shader, desc.vertex_shader);
  add_shader(pipeline_subobject_type::pixel_shader, desc.pixel_shader);
  add_shader(pipeline_subobject_type::compute_shader, desc.compute_shader);
  reshade::api::pipeline made{0};
  if (!d->create_pipeline(layout, n, subobjects, &made)) return {0};
  return made;
}

void SwapchainProxyPass::DestroyObjects(device* d) {
  DestroyViews(d, render_target_views.owned_views);
  DestroyViews(d, shader_resource_views.owned_views);
  DestroyViews(d, unordered_access_views.owned_views);
  // Without a device nothing has been released so far, and the handles and ownership flags are
  // kept for a later call.
  if (d == nullptr) return;
  // The tables are released ahead of the layout they were allocated from.
  FreeDescriptorTables(d);
  for (const reshade::api::sampler s : owned_samplers)
    if (s.handle != 0) d->destroy_sampler(s);
  owned_samplers.clear();
  // A layout or pipeline that the pass did not create is forgotten here but not destroyed; that
  // stays with its owner.
  if (owns_layout && layout.handle != 0) d->destroy_pipeline_layout(layout);
  layout = {0};
  owns_layout = false;
  if (owns_pipeline && pipeline.handle != 0) d->destroy_pipeline(pipeline);
  pipeline = {0};
  owns_pipeline = false;
  // What pointed at the destroyed objects goes too: a pass used again builds afresh rather
  // than binding dead handles.
  for (ViewSet* set : {&render_target_views, &shader_resource_views, &unordered_access_views}) {
    // The resources lists are kept, so Render may find the same back buffer and clear nothing.
    // Emptying views here is what makes CreateViews build again in that case.
    set->views.clear();
    set->resource_descs.clear();
  }
  samplers.clear();
  // These updates point into the view and sampler vectors emptied above, so they are dropped and
  // marked for rebuilding.
  descriptor_updates.clear();
  descriptor_updates_dirty = true;
  render_pass_targets.clear();
  render_target_formats_dirty = true;
}

}  // namespace talvex::utils::draw
