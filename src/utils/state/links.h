// What State takes from PipelineUtil and PipelineLayoutUtil, in one place.
#pragma once

#include <cstdint>
#include <span>

#include "host/api.h"
#include "platform/windows.h"

namespace talvex::utils::pipeline_layout {
struct PipelineLayoutData;
}

namespace talvex::utils::state::links {

void EnableHashShaders();
void AttachPipeline(DWORD reason);
void AttachPipelineLayout(DWORD reason);
// Adds State's observer to PipelineUtil's bind observers, or withdraws it.
void ObserveBinds(bool add);
// The layout's record in PipelineLayoutUtil's table, or null.
const pipeline_layout::PipelineLayoutData* FindLayout(std::uint64_t layout);
// The deep-copied parameters of a layout record.
std::span<const reshade::api::pipeline_layout_param> ParamsOf(const pipeline_layout::PipelineLayoutData* data);
// Runs fn(params) on the layout's parameters under its shard's shared lock; false without a
// record.
bool WithLayoutParams(std::uint64_t layout, void (*fn)(std::span<const reshade::api::pipeline_layout_param>, void*),
                      void* context);

}  // namespace talvex::utils::state::links
