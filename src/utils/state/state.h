// State: follows the commands an application records and keeps, per command list, the
// CommandListState of records.h as the list's private data. Capture copies it into a
// Snapshot and ApplyState re-issues a snapshot on a command list.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "host/api.h"
#include "platform/windows.h"
#include "utils/state/records.h"

namespace talvex::utils::state {

// This module's options, one byte each, ORed into the State store's payload at attach.
extern std::uint8_t track_all_state;
extern std::uint8_t track_bound_pipelines;
extern std::uint8_t track_render_targets;
extern std::uint8_t track_pipeline_states;
extern std::uint8_t track_viewports;
extern std::uint8_t track_buffers;
extern std::uint8_t track_push_constants;
extern std::uint8_t track_push_descriptors;
extern std::uint8_t track_descriptor_tables;

// The State store's payload: byte i is the OR of option i over every module that joined.
struct TrackingOptions {
  std::uint8_t bytes[9] = {};
};
static_assert(sizeof(TrackingOptions) == 9);

// The private-data GUID of a command list's record, {69CC992C-1DE8-424C-82A6-723F25165A7B}.
inline constexpr std::uint8_t kRecordGuid[16] = {0x2C, 0x99, 0xCC, 0x69, 0xE8, 0x1D, 0x4C, 0x42,
                                                 0x82, 0xA6, 0x72, 0x3F, 0x25, 0x16, 0x5A, 0x7B};

// Reason 1 attaches, 0 detaches, anything else does nothing.
void Attach(DWORD reason);

// The store payload once this module has joined, else null.
TrackingOptions* StorePayload();

// The command list's record, or null. Inline: every handler starts with it.
inline CommandListState* GetRecord(reshade::api::command_list* cmd_list) {
  if (cmd_list == nullptr) return nullptr;
  std::uint64_t value = 0;
  cmd_list->get_private_data(kRecordGuid, &value);
  return reinterpret_cast<CommandListState*>(static_cast<std::uintptr_t>(value));
}

// Host event handlers.
void OnInitCommandList(reshade::api::command_list* cmd_list);
void OnDestroyCommandList(reshade::api::command_list* cmd_list);
void OnResetCommandList(reshade::api::command_list* cmd_list);
void OnBeginRenderPass(reshade::api::command_list* cmd_list, std::uint32_t count,
                       const reshade::api::render_pass_render_target_desc* rts,
                       const reshade::api::render_pass_depth_stencil_desc* ds);
void OnEndRenderPass(reshade::api::command_list* cmd_list);
void OnBindRenderTargetsAndDepthStencil(reshade::api::command_list* cmd_list, std::uint32_t count,
                                        const reshade::api::resource_view* rtvs, reshade::api::resource_view dsv);
void OnBindPipelineStates(reshade::api::command_list* cmd_list, std::uint32_t count,
                          const reshade::api::dynamic_state* states, const std::uint32_t* values);
void OnBindViewports(reshade::api::command_list* cmd_list, std::uint32_t first, std::uint32_t count,
                     const reshade::api::viewport* viewports);
void OnBindScissorRects(reshade::api::command_list* cmd_list, std::uint32_t first, std::uint32_t count,
                        const reshade::api::rect* rects);
void OnBindVertexBuffers(reshade::api::command_list* cmd_list, std::uint32_t first, std::uint32_t count,
                         const reshade::api::resource* buffers, const std::uint64_t* offsets,
                         const std::uint32_t* strides);
void OnBindIndexBuffer(reshade::api::command_list* cmd_list, reshade::api::resource buffer, std::uint64_t offset,
                       std::uint32_t index_size);
void OnPushConstants(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                     reshade::api::pipeline_layout layout, std::uint32_t layout_param, std::uint32_t first,
                     std::uint32_t count, const void* values);
void OnPushDescriptors(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                       reshade::api::pipeline_layout layout, std::uint32_t layout_param,
                       const reshade::api::descriptor_table_update& update);
void OnBindDescriptorTables(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                            reshade::api::pipeline_layout layout, std::uint32_t first, std::uint32_t count,
                            const reshade::api::descriptor_table* tables);

// PipelineUtil's bind observer: the application's bind with the kind PipelineUtil knows
// for the pipeline (1 graphics, 2 compute, 3 ray tracing, 0 other).
void RecordPipelineBind(CommandListState* record, std::uint32_t stages, std::uint64_t pipeline, std::uint8_t kind);

// The pipeline recorded for `stage` (a pipeline_stage value), or 0; a found slot is copied
// to `slot` when it is not null.
std::uint64_t GetBoundPipeline(const CommandListState* record, std::uint32_t stage, BoundPipelineSlot* slot);
// A record's bound-pipeline slots, for a caller that asks for several stages at once (the
// draw path, on every command): the slot array, its presence mask and, per single stage
// bit, the slot that GetBoundPipeline reads for that stage (-1 for none). A null record or
// one of another API gives a view that finds nothing.
struct BoundPipelineView {
  const BoundPipelineSlot* slots = nullptr;
  std::uint64_t mask = 0;
  const std::int8_t* slot_of_bit = nullptr;

  // GetBoundPipeline's slot for `stage` when that slot is filled, else -1.
  int FilledSlot(std::uint32_t stage) const {
    if (mask == 0 || stage == 0 || (stage & (stage - 1)) != 0) return -1;
    const int slot = slot_of_bit[std::countr_zero(stage)];
    return slot >= 0 && ((mask >> slot) & 1) != 0 ? slot : -1;
  }
};
// Per API, found at index (api >> 12) & 63: where its record keeps the bound-pipeline
// slots and its table of slots per stage bit. An index no API of the six maps to holds
// api 0. Filled by the tracker; read inline, as the draw path asks for it on every command.
struct BoundSlotsOfApi {
  std::uint32_t api = 0;
  std::uint32_t tail = 0;  // the slots' offset in the record; the mask follows them
  std::uint32_t slots = 0;
  const std::int8_t* slot_of_bit = nullptr;
};
extern const std::array<BoundSlotsOfApi, 64> kBoundSlotsOfApi;

inline BoundPipelineView ViewBoundPipelines(const CommandListState* record) {
  BoundPipelineView view;
  if (record == nullptr) return view;
  const std::uint32_t api = record->api;
  const BoundSlotsOfApi& e = kBoundSlotsOfApi[(api >> 12) & 63];
  if (e.api != api || api == 0) return view;
  const auto* bytes = reinterpret_cast<const unsigned char*>(record) + e.tail;
  view.slots = reinterpret_cast<const BoundPipelineSlot*>(bytes);
  std::memcpy(&view.mask, bytes + std::size_t{e.slots} * sizeof(BoundPipelineSlot), 8);
  view.slot_of_bit = e.slot_of_bit;
  return view;
}

// The D3D12 root-signature change that pushes and table binds run first.
void SwitchRootLayout(CommandListState* record, std::uint32_t stages, std::uint64_t layout);

// The trackers behind the push handlers, on a record.
void RecordPushConstants(CommandListState* record, std::uint32_t stages, std::uint64_t layout,
                         std::uint32_t param, std::uint32_t first, std::uint32_t count, const void* values);
void RecordPushDescriptors(CommandListState* record, std::uint32_t stages, std::uint64_t layout,
                           std::uint32_t param, const reshade::api::descriptor_table_update& update);

// Capture and re-apply.
std::optional<Snapshot> CaptureState(reshade::api::command_list* cmd_list);
void ApplyState(reshade::api::command_list* cmd_list, const Snapshot::Body& body);

}  // namespace talvex::utils::state
