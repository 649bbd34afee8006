#include "utils/draw/draw.h"

namespace talvex::utils::draw {

bool ViewSet::CreateViews(reshade::api::command_list*) { return false; }

reshade::api::resource_view CreateResourceView(ViewSet&, reshade::api::command_list*, reshade::api::resource,
                                               const reshade::api::resource_desc&,
                                               const reshade::api::resource_view_desc&) {
  return {0};
}

void DestroyViews(reshade::api::device*, std::vector<reshade::api::resource_view>&) {}

bool SwapchainProxyPass::Render(reshade::api::swapchain*, reshade::api::command_queue*,
                                const reshade::api::resource*) {
  return false;
}

bool SwapchainProxyPass::Draw(reshade::api::command_list*, reshade::api::command_queue*) { return false; }

void SwapchainProxyPass::DestroyObjects(reshade::api::device*) {}

reshade::api::pipeline SwapchainProxyPass::CreatePipeline(reshade::api::device*, reshade::api::pipeline_layout,
                                                          const PipelineDescription&) {
  return {0};
}

bool SwapchainProxyPass::UpdateDescriptorTables(reshade::api::device*, bool) { return false; }

void SwapchainProxyPass::BindDescriptors(reshade::api::command_list*, reshade::api::shader_stage) {}

void SwapchainProxyPass::FreeDescriptorTables(reshade::api::device*) {}

}  // namespace talvex::utils::draw
