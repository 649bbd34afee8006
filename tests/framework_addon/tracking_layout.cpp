// The layout half of the fixture's tracking path: PipelineLayoutUtil and DescriptorTableUtil
// attached for their own sake, and an init_pipeline_layout handler of the fixture's that
// uses them as the shader mod will: a descriptor table per descriptor_table parameter, kept
// by DescriptorTableUtil (which frees it with the layout), and a look at the layout's copy.
#include "tracking.h"

#include <cstdint>
#include <exception>

#include "frame/host.h"
#include "frame/log.h"
#include "host/api.h"
#include "utils/descriptor_table/descriptor_table.h"
#include "utils/pipeline_layout/pipeline_layout.h"

namespace talvex::framework_fixture {

namespace {

using reshade::api::pipeline_layout_param;
using reshade::api::pipeline_layout_param_type;

bool handler_registered = false;

// The record is there and every range pointer of its parameters points into the record's
// own copy, not into the caller's array.
bool OwnCopy(const utils::pipeline_layout::PipelineLayoutData* data, std::uint32_t count,
             const pipeline_layout_param* params) {
  if (data == nullptr || data->params.size() != count) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const pipeline_layout_param& p = data->params[i];
    switch (p.type) {
      case pipeline_layout_param_type::descriptor_table:
      case pipeline_layout_param_type::push_descriptors_with_ranges:
        if (p.descriptor_table.count != 0 &&
            (p.descriptor_table.ranges != data->ranges[i].data() ||
             p.descriptor_table.ranges == params[i].descriptor_table.ranges))
          return false;
        break;
      case pipeline_layout_param_type::descriptor_table_with_static_samplers:
      case pipeline_layout_param_type::push_descriptors_with_static_samplers:
        if (p.descriptor_table_with_static_samplers.count != 0 &&
            (p.descriptor_table_with_static_samplers.ranges != data->ranges_with_static_samplers[i].data() ||
             p.descriptor_table_with_static_samplers.ranges == params[i].descriptor_table_with_static_samplers.ranges))
          return false;
        break;
      default:
        break;
    }
  }
  return true;
}

void OnInitPipelineLayout(reshade::api::device* device, std::uint32_t param_count,
                          const pipeline_layout_param* params, reshade::api::pipeline_layout layout) {
  try {
    if (params == nullptr) param_count = 0;
    for (std::uint32_t i = 0; i < param_count && device != nullptr; ++i) {
      if (params[i].type != pipeline_layout_param_type::descriptor_table) continue;
      reshade::api::descriptor_table table{0};
      if (!device->allocate_descriptor_tables(1, layout, i, &table)) continue;
      // The table kept is the one to use; a table kept before wins, and ours goes back.
      if (utils::descriptor_table::InsertDescriptorTable(device, layout, i, table) != table)
        device->free_descriptor_tables(1, &table);
    }
    const bool own = OwnCopy(utils::pipeline_layout::GetPipelineLayout(layout), param_count, params);
    Log(LogLevel::debug) << "fixture::OnInitPipelineLayout(params=" << param_count << ", own=" << (own ? 1 : 0)
                         << ")";
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "fixture::OnInitPipelineLayout(" << e.what() << ")";
  }
}

}  // namespace

}  // namespace talvex::framework_fixture

void AttachLayoutTracking(DWORD reason) {
  using namespace talvex;
  using framework_fixture::handler_registered;
  using framework_fixture::OnInitPipelineLayout;
  if (reason == DLL_PROCESS_ATTACH) {
    utils::pipeline_layout::Attach(reason);
    utils::descriptor_table::Attach(reason);
    // After the utility's own handler, which builds the record this one reads.
    if (!handler_registered) {
      frame::RegisterEvent<reshade::addon_event::init_pipeline_layout>(&OnInitPipelineLayout);
      handler_registered = true;
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    // The fixture's handler first: it reads what the utilities keep.
    if (handler_registered) {
      frame::UnregisterEvent<reshade::addon_event::init_pipeline_layout>(&OnInitPipelineLayout);
      handler_registered = false;
    }
    utils::pipeline_layout::Attach(reason);
    utils::descriptor_table::Attach(reason);
  }
}
