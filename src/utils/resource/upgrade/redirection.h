// Redirection of the application's uses of cloned resources: the lookups that find or make
// the clone of a resource or view, and the per-command-list record of render passes that
// are re-opened on the clones before their first draw. The record is created and read by the
// leader's handlers, whichever module of the framework that is, so its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/vector.h"
#include "host/api.h"
#include "platform/windows.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::utils::resource::upgrade {

struct CloneOptions {
  std::uint8_t require_active = 0;  // only a resource or view with clone_active yields a clone
  std::uint8_t create = 0;          // make the clone when there is none yet
  std::uint8_t activate = 0;        // set clone_active on the resource and its live views first
};

struct CommandListData {
  base::Vector<std::uint64_t> reserved0;
  base::Vector<std::uint64_t> reserved1;
  std::uint8_t render_pass_depth = 0;
  std::uint8_t padding0[7] = {};
  // The open pass's targets with views replaced by their clones, until the pass re-opens.
  base::Vector<reshade::api::render_pass_render_target_desc> pending_render_targets;
  reshade::api::render_pass_depth_stencil_desc pending_depth_stencil{};
  std::uint8_t has_pending_depth_stencil = 0;
  std::uint8_t padding1[7] = {};
};
static_assert(sizeof(CommandListData) == 120);
static_assert(offsetof(CommandListData, reserved1) == 24);
static_assert(offsetof(CommandListData, render_pass_depth) == 48);
static_assert(offsetof(CommandListData, pending_render_targets) == 56);
static_assert(offsetof(CommandListData, pending_depth_stencil) == 80);
static_assert(offsetof(CommandListData, has_pending_depth_stencil) == 112);

inline constexpr GUID kCommandListDataGuid = {0x0A2B51AD, 0xEF13, 0x4010, {0x81, 0xA4, 0x37, 0xA4, 0xA0, 0xF8, 0x57, 0xA6}};

// The record of a command list; null on Direct3D 12 and before init_command_list.
CommandListData* GetCommandListData(reshade::api::command_list* cmd_list);

// The clone of a resource, found or (with `create`) made; `out_target` gets its clone target.
reshade::api::resource GetResourceClone(reshade::api::resource resource, CloneOptions options,
                                        UpgradeTarget** out_target = nullptr);
// Makes the clone view of `view` on `clone` (0: the view's resource's clone, made when needed)
// with `target`'s formats (null: the view's clone target). `copy`, when given, is the
// caller's copy of the view's record.
reshade::api::resource_view CloneResourceView(reshade::api::resource_view view, reshade::api::resource clone,
                                              UpgradeTarget* target, const ViewInfo* copy = nullptr);
reshade::api::resource_view GetResourceViewClone(reshade::api::resource_view view, CloneOptions options);
// Ends the open render pass and begins it again on the clones waiting in `data` (null: the
// command list's record). False when nothing waited.
bool ReopenRenderPass(reshade::api::command_list* cmd_list, CommandListData* data = nullptr);

// Whether this module leads the resource-upgrade store.
bool IsLeader();
// The second step of the view-initialisation hook: a Direct3D 12 view that its resource's
// initialisation target clones is remembered for this utility's init_resource_view handler.
void QueueFastClone(const ViewInfo& info);

}  // namespace talvex::utils::resource::upgrade
