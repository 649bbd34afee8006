/*
 * Connects State to the pipeline and pipeline layout utilities, so that the rest of State needs
 * just this small set of functions. Calls going out are plain forwards, while bind events come
 * back through the observer and end up in the command list's record. Whether the layout functions
 * do real lookups is settled at compile time by the header check, and both branches define the
 * same functions, so callers need no conditional code.
 */
#include "utils/state/links.h"

#include "utils/state/state.h"

#include "utils/pipeline/pipeline.h"
// PipelineLayoutUtil comes in beside this; until then no layout is known here.
#if __has_include("utils/pipeline_layout/pipeline_layout.h")
#include "utils/pipeline_layout/pipeline_layout.h"
#define TALVEX_STATE_HAS_LAYOUTS 1
#endif

namespace talvex::utils::state::links {

namespace {
// A command list without a record is skipped. The enums are narrowed to integers here, the form in
// which the record takes them.
void ObserveBind(reshade::api::command_list* cmd_list, reshade::api::pipeline_stage stages,
                 reshade::api::pipeline pipeline, pipeline::PipelineKind kind) {
  if (CommandListState* record = GetRecord(cmd_list))
    RecordPipelineBind(record, static_cast<std::uint32_t>(stages), pipeline.handle, static_cast<std::uint8_t>(kind));
}
}  // namespace

void EnableHashShaders() { pipeline::EnableHashShaders(); }
void AttachPipeline(DWORD reason) { pipeline::Attach(reason); }
void ObserveBinds(bool add) { pipeline::SubscribeBindPipeline(&ObserveBind, add); }

#if defined(TALVEX_STATE_HAS_LAYOUTS)
void AttachPipelineLayout(DWORD reason) { pipeline_layout::Attach(reason); }
const pipeline_layout::PipelineLayoutData* FindLayout(std::uint64_t layout) {
  if (layout == 0) return nullptr;
  return pipeline_layout::GetPipelineLayout({layout});
}
std::span<const reshade::api::pipeline_layout_param> ParamsOf(const pipeline_layout::PipelineLayoutData* data) {
  if (data == nullptr) return {};
  return {data->params.data(), data->params.size()};
}
bool WithLayoutParams(std::uint64_t layout, void (*fn)(std::span<const reshade::api::pipeline_layout_param>, void*),
                      void* context) {
  pipeline_layout::LayoutTable* table = pipeline_layout::Table();
  if (table == nullptr || layout == 0) return false;
  // The span points into the table's own record, so fn must copy whatever it wants to keep after
  // it returns.
  return table->if_contains(layout, [&](const pipeline_layout::PipelineLayoutData& data) {
    fn({data.params.data(), data.params.size()}, context);
  });
}
#else
void AttachPipelineLayout(DWORD) {}
const pipeline_layout::PipelineLayoutData* FindLayout(std::uint64_t) { return nullptr; }
std::span<const reshade::api::pipeline_layout_param> ParamsOf(const pipeline_layout::PipelineLayoutData*) {
  return {};
}
bool WithLayoutParams(std::uint64_t, void (*)(std::span<const reshade::api::pipeline_layout_param>, void*), void*) {
  return false;
}
#endif

}  // namespace talvex::utils::state::links
