// The redirection handlers of the resource upgrade, neutral for now: the clones, the
// redirection of binds, passes, clears, descriptors and barriers, and of copies, come later.
#include "utils/resource/upgrade/upgrade.h"

namespace talvex::utils::resource::upgrade {

using namespace reshade::api;

void OnInitResourceView(device*, reshade::api::resource, resource_usage, const resource_view_desc&, resource_view) {}
bool OnCopyResource(command_list*, reshade::api::resource, reshade::api::resource) { return false; }
bool OnResolveTextureRegion(command_list*, reshade::api::resource, uint32_t, const rect*, reshade::api::resource, uint32_t, int32_t, int32_t,
                            int32_t, format) {
  return false;
}
bool OnCopyTextureRegion(command_list*, reshade::api::resource, uint32_t, const subresource_box*, reshade::api::resource, uint32_t,
                         const subresource_box*, filter_mode) {
  return false;
}
void OnInitCommandList(command_list*) {}
void OnCommandAction(void*, std::uint64_t, command_action::CommandActionResult* result) { *result = {}; }
void OnIndirectCommandAction(void*, std::uint64_t, command_action::CommandActionResult* result) { *result = {}; }
void OnDestroyCommandList(command_list*) {}
void OnBindRenderTargetsAndDepthStencil(command_list*, uint32_t, const resource_view*, resource_view) {}
void OnBeginRenderPass(command_list*, uint32_t, const render_pass_render_target_desc*,
                       const render_pass_depth_stencil_desc*) {}
void OnEndRenderPass(command_list*) {}
void OnPushDescriptors(command_list*, shader_stage, pipeline_layout, uint32_t, const descriptor_table_update&) {}
bool OnUpdateDescriptorTables(device*, uint32_t, const descriptor_table_update*) { return false; }
bool OnClearRenderTargetView(command_list*, resource_view, const float[4], uint32_t, const rect*) { return false; }
bool OnClearUnorderedAccessViewUint(command_list*, resource_view, const uint32_t[4], uint32_t, const rect*) {
  return false;
}
bool OnClearUnorderedAccessViewFloat(command_list*, resource_view, const float[4], uint32_t, const rect*) {
  return false;
}
void OnBarrier(command_list*, uint32_t, const reshade::api::resource*, const resource_usage*, const resource_usage*) {}
bool OnCopyBufferToTexture(command_list*, reshade::api::resource, uint64_t, uint32_t, uint32_t, reshade::api::resource, uint32_t,
                           const subresource_box*) {
  return false;
}
bool OnCopyTextureToBuffer(command_list*, reshade::api::resource, uint32_t, const subresource_box*, reshade::api::resource, uint64_t, uint32_t,
                           uint32_t) {
  return false;
}
void OnDestroyResourceViewInfo(ViewInfo*) {}

}  // namespace talvex::utils::resource::upgrade
