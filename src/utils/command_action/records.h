// The records of command actions that every module of the framework in the process shares:
// the callback and binding records of the store's tables, the store payload, the result an
// action writes and the context records given to actions. Byte for byte the same in every
// module, whichever compiler built it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sharded_map.h"
#include "base/vector.h"
#include "host/api.h"

namespace talvex::utils::swapchain {
struct CommandListData;
}
namespace talvex::utils::state {
struct CommandListState;
}
namespace talvex::utils::shader {
struct PipelineShaderDetails;
}

namespace talvex::utils::command_action {

// One bit per command kind; a registration's mask is their OR (1 to 31).
inline constexpr std::uint32_t kDraw = 1;
inline constexpr std::uint32_t kDrawIndexed = 2;
inline constexpr std::uint32_t kDispatch = 4;
inline constexpr std::uint32_t kDrawOrDispatchIndirect = 8;
inline constexpr std::uint32_t kDispatchMesh = 16;
inline constexpr std::uint32_t kAllActions = 31;
inline constexpr std::size_t kActionKinds = 5;
inline constexpr std::uint32_t kActionBits[kActionKinds] = {kDraw, kDrawIndexed, kDispatch,
                                                            kDrawOrDispatchIndirect, kDispatchMesh};

// A value and whether it is there, as the context records hold their optional fields.
template <class T>
struct Present {
  T value;
  std::uint8_t present;
};

struct CommandActionResult;

// An action: (context, data, result). The context is the record of the command's kind.
using ActionFunction = void (*)(void* context, std::uint64_t data, CommandActionResult* result);
// An after-command or clean-up function: (context, after data).
using AfterFunction = void (*)(void* context, std::uint64_t after_data);

struct CommandActionResult {
  AfterFunction after;
  std::uint64_t after_data;
  std::uint8_t skip;
  std::uint8_t pending;
  std::uint8_t reserved[6];
  AfterFunction cleanup;
};
static_assert(sizeof(CommandActionResult) == 32);
static_assert(offsetof(CommandActionResult, after) == 0);
static_assert(offsetof(CommandActionResult, after_data) == 8);
static_assert(offsetof(CommandActionResult, skip) == 16);
static_assert(offsetof(CommandActionResult, pending) == 17);
static_assert(offsetof(CommandActionResult, cleanup) == 24);

struct ActionCallback {
  std::uint32_t action;  // the one bit this record serves
  std::uint32_t reserved0;
  ActionFunction callback;
  std::uint64_t owner;  // the registrant's tag; only compared
  std::uint64_t data;
  std::uint32_t mask;  // the registration's whole mask
  std::uint32_t reserved1;
};
static_assert(sizeof(ActionCallback) == 40);
static_assert(offsetof(ActionCallback, action) == 0);
static_assert(offsetof(ActionCallback, callback) == 8);
static_assert(offsetof(ActionCallback, owner) == 16);
static_assert(offsetof(ActionCallback, data) == 24);
static_assert(offsetof(ActionCallback, mask) == 32);

inline constexpr std::size_t kStageSlots = 8;

// The callbacks of one action bit that apply to one pipeline: one binding per callback.
struct ActionBinding {
  ActionCallback callback_record;
  shader::PipelineShaderDetails* details;  // inside the pipeline's PipelineUtil record
  std::uint32_t stages;                    // the stages whose shader's hash carries the callback
  std::uint32_t hashes[kStageSlots];       // per stage slot: the first such shader's hash, or 0
  std::uint32_t reserved;
  std::uint64_t order[kStageSlots];  // per stage slot: the record's position in its hash's vector
};
static_assert(sizeof(ActionBinding) == 152);
static_assert(offsetof(ActionBinding, callback_record) == 0);
static_assert(offsetof(ActionBinding, details) == 40);
static_assert(offsetof(ActionBinding, stages) == 48);
static_assert(offsetof(ActionBinding, hashes) == 52);
static_assert(offsetof(ActionBinding, order) == 88);

using CallbackMap = base::ShardedMap<std::uint32_t, base::Vector<ActionCallback>>;
static_assert(sizeof(CallbackMap) == 1024);
static_assert(offsetof(CallbackMap::Table::node_type, value) == 8);

// A pipeline's bindings by action bit, and the generation of the record they were built from.
struct PipelineBindings {
  base::ShardedMap<std::uint32_t, base::Vector<ActionBinding>> by_action;
  std::uint64_t generation = 0;
};
static_assert(sizeof(PipelineBindings) == 1032);
static_assert(offsetof(PipelineBindings, generation) == 1024);

using PipelineMap = base::ShardedMap<std::uint64_t, PipelineBindings, base::Hash<std::uint64_t>,
                                     std::equal_to<std::uint64_t>, 64>;
static_assert(offsetof(PipelineMap::Table::node_type, value) == 64);
static_assert(sizeof(PipelineMap::Table::node_type) == 64 + 1032);

// The store payload. `wildcard` and every callback vector change only while a part attaches
// or detaches and are read without locks; `action_mask` is read by draws on every thread.
struct CommandActionPayload {
  CallbackMap by_hash;
  CallbackMap wildcard;
  PipelineMap by_pipeline;
  std::uint32_t action_mask = 0;  // through std::atomic_ref
  std::uint8_t reserved[60] = {};
};
static_assert(sizeof(CommandActionPayload) == 3136);
static_assert(offsetof(CommandActionPayload, by_hash) == 0);
static_assert(offsetof(CommandActionPayload, wildcard) == 1024);
static_assert(offsetof(CommandActionPayload, by_pipeline) == 2048);
static_assert(offsetof(CommandActionPayload, action_mask) == 3072);

// What an action learns of the pipeline it matched through.
struct PipelineInfo {
  std::uint32_t stage;
  std::uint32_t bind_stages;  // the stages the pipeline was bound with
  reshade::api::pipeline pipeline;
  shader::PipelineShaderDetails* details;
};
static_assert(sizeof(PipelineInfo) == 24);

// The part of every context record after the command's own, at the kind's base offset.
struct ActionPart {
  std::uint32_t shader_hash;  // through which the current callback matched; 0 for wildcards
  Present<std::uint32_t> stage;
  std::uint64_t current_data;
  std::uint64_t invocation;  // this thread's command counter for this command
  Present<state::CommandListState*> state;
  Present<PipelineInfo> pipeline_info;
};
static_assert(sizeof(ActionPart) == 80);
static_assert(offsetof(ActionPart, shader_hash) == 0);
static_assert(offsetof(ActionPart, stage) == 4);
static_assert(offsetof(ActionPart, stage) + offsetof(Present<std::uint32_t>, present) == 8);
static_assert(offsetof(ActionPart, current_data) == 16);
static_assert(offsetof(ActionPart, invocation) == 24);
static_assert(offsetof(ActionPart, state) == 32);
static_assert(offsetof(ActionPart, state) + offsetof(Present<state::CommandListState*>, present) == 40);
static_assert(offsetof(ActionPart, pipeline_info) == 48);
static_assert(offsetof(ActionPart, pipeline_info) + offsetof(PipelineInfo, bind_stages) == 52);
static_assert(offsetof(ActionPart, pipeline_info) + offsetof(PipelineInfo, pipeline) == 56);
static_assert(offsetof(ActionPart, pipeline_info) + offsetof(PipelineInfo, details) == 64);
static_assert(offsetof(ActionPart, pipeline_info) + offsetof(Present<PipelineInfo>, present) == 72);

using SwapchainState = Present<swapchain::CommandListData*>;
static_assert(sizeof(SwapchainState) == 16 && offsetof(SwapchainState, present) == 8);

struct DrawContext {
  reshade::api::command_list* cmd_list;
  std::uint32_t vertex_count;
  std::uint32_t instance_count;
  std::uint32_t first_vertex;
  std::uint32_t first_instance;
  SwapchainState swapchain_state;
  ActionPart action;
};
static_assert(sizeof(DrawContext) == 120);
static_assert(offsetof(DrawContext, vertex_count) == 8 && offsetof(DrawContext, instance_count) == 12);
static_assert(offsetof(DrawContext, first_vertex) == 16 && offsetof(DrawContext, first_instance) == 20);
static_assert(offsetof(DrawContext, swapchain_state) == 24 && offsetof(DrawContext, action) == 40);

struct DrawIndexedContext {
  reshade::api::command_list* cmd_list;
  std::uint32_t index_count;
  std::uint32_t instance_count;
  std::uint32_t first_index;
  std::int32_t vertex_offset;
  std::uint32_t first_instance;
  std::uint32_t reserved;
  SwapchainState swapchain_state;
  ActionPart action;
};
static_assert(sizeof(DrawIndexedContext) == 128);
static_assert(offsetof(DrawIndexedContext, index_count) == 8 && offsetof(DrawIndexedContext, instance_count) == 12);
static_assert(offsetof(DrawIndexedContext, first_index) == 16 && offsetof(DrawIndexedContext, vertex_offset) == 20);
static_assert(offsetof(DrawIndexedContext, first_instance) == 24);
static_assert(offsetof(DrawIndexedContext, swapchain_state) == 32 && offsetof(DrawIndexedContext, action) == 48);

// Dispatches and mesh dispatches.
struct DispatchContext {
  reshade::api::command_list* cmd_list;
  std::uint32_t group_count_x;
  std::uint32_t group_count_y;
  std::uint32_t group_count_z;
  std::uint32_t reserved;
  SwapchainState swapchain_state;
  ActionPart action;
};
static_assert(sizeof(DispatchContext) == 120);
static_assert(offsetof(DispatchContext, group_count_x) == 8 && offsetof(DispatchContext, group_count_y) == 12);
static_assert(offsetof(DispatchContext, group_count_z) == 16);
static_assert(offsetof(DispatchContext, swapchain_state) == 24 && offsetof(DispatchContext, action) == 40);

struct DrawOrDispatchIndirectContext {
  reshade::api::command_list* cmd_list;
  reshade::api::indirect_command type;
  std::uint32_t reserved0;
  reshade::api::resource buffer;
  std::uint64_t offset;
  std::uint32_t draw_count;
  std::uint32_t stride;
  std::uint8_t is_dispatch;
  std::uint8_t reserved1[7];
  SwapchainState swapchain_state;
  ActionPart action;
};
static_assert(sizeof(DrawOrDispatchIndirectContext) == 144);
static_assert(offsetof(DrawOrDispatchIndirectContext, type) == 8);
static_assert(offsetof(DrawOrDispatchIndirectContext, buffer) == 16);
static_assert(offsetof(DrawOrDispatchIndirectContext, offset) == 24);
static_assert(offsetof(DrawOrDispatchIndirectContext, draw_count) == 32);
static_assert(offsetof(DrawOrDispatchIndirectContext, stride) == 36);
static_assert(offsetof(DrawOrDispatchIndirectContext, is_dispatch) == 40);
static_assert(offsetof(DrawOrDispatchIndirectContext, swapchain_state) == 48);
static_assert(offsetof(DrawOrDispatchIndirectContext, action) == 64);

// The action part's offset in the context record of a kind (its action bit).
constexpr std::size_t ActionPartOffset(std::uint32_t action_bit) {
  switch (action_bit) {
    case kDrawIndexed:
      return offsetof(DrawIndexedContext, action);
    case kDrawOrDispatchIndirect:
      return offsetof(DrawOrDispatchIndirectContext, action);
    default:
      return offsetof(DrawContext, action);
  }
}
inline ActionPart& ActionPartOf(void* context, std::uint32_t action_bit) {
  return *reinterpret_cast<ActionPart*>(static_cast<unsigned char*>(context) + ActionPartOffset(action_bit));
}
// Every context record starts with its command list.
inline reshade::api::command_list* CommandListOf(const void* context) {
  return *static_cast<reshade::api::command_list* const*>(context);
}

}  // namespace talvex::utils::command_action
