// utils::command_action: actions that other parts attach to draws and dispatches, either
// through the hash of a shader of the bound pipeline or for every command of some kinds
// (hash 0, a wildcard). The tables live in a store that every module of the framework in
// the process shares, and the leader's handlers call every module's actions.
//
// Lock order: the init hook runs under PipelineUtil's exclusive lock of the record's shard
// and takes a `by_hash` shard lock (shared), releases it, then a `by_pipeline` shard lock
// (exclusive). So PipelineUtil's shard comes before `by_hash`, which comes before
// `by_pipeline`; no path holds a later one while it takes an earlier one, and no path holds
// two `by_hash` or two `by_pipeline` shards at once.
#pragma once

#include <array>
#include <cstdint>

#include "host/api.h"
#include "platform/windows.h"
#include "utils/command_action/records.h"

namespace talvex::utils::pipeline {
struct PipelineData;
}

namespace talvex::utils::command_action {

// One function per action bit, in the order 1, 2, 4, 8, 16; only those of the mask's bits
// are used.
using ActionFunctions = std::array<ActionFunction, kActionKinds>;

// Reason 1 attaches (register actions first: the events wanted are those that the
// registrations present now ask for), 0 detaches; others go to utils::state only.
void Attach(DWORD reason);

// Registers `callbacks` for the commands of `mask` (1 to 31) whose bound pipeline has a
// shader of hash `shader_hash`, or for every such command when the hash is 0. A
// registration with the same owner, data and mask replaces the earlier one.
void SetActionCallbacks(std::uint32_t shader_hash, std::uint32_t mask, std::uint64_t owner, std::uint64_t data,
                        const ActionFunctions& callbacks);
// Removes every callback record and binding of the owner.
void RemoveOwner(std::uint64_t owner);

// PipelineUtil's hooks; they work in every module on the one shared table.
void OnInitPipeline(pipeline::PipelineData* record, std::uint32_t subobject_count,
                    const reshade::api::pipeline_subobject* subobjects);
void OnDestroyPipeline(pipeline::PipelineData* record);

// Host handlers; true makes the host skip the command.
bool OnDraw(reshade::api::command_list* cmd_list, std::uint32_t vertex_count, std::uint32_t instance_count,
            std::uint32_t first_vertex, std::uint32_t first_instance);
bool OnDrawIndexed(reshade::api::command_list* cmd_list, std::uint32_t index_count, std::uint32_t instance_count,
                   std::uint32_t first_index, std::int32_t vertex_offset, std::uint32_t first_instance);
bool OnDispatch(reshade::api::command_list* cmd_list, std::uint32_t x, std::uint32_t y, std::uint32_t z);
bool OnDispatchMesh(reshade::api::command_list* cmd_list, std::uint32_t x, std::uint32_t y, std::uint32_t z);
bool OnDrawOrDispatchIndirect(reshade::api::command_list* cmd_list, reshade::api::indirect_command type,
                              reshade::api::resource buffer, std::uint64_t offset, std::uint32_t draw_count,
                              std::uint32_t stride);

// The dispatcher behind the handlers: `context` is the record of the kind of `action_bit`.
// True when the command was skipped or issued here, so that the host must not issue it.
bool RunActions(void* context, std::uint32_t action_bit);

// The shared payload once this module has joined the store, else null.
CommandActionPayload* Payload();

}  // namespace talvex::utils::command_action
