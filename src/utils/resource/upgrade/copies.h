// The redirection of the application's copies: texture copies go to and from the clones of
// their resources (and, with the store's shared target, may upgrade a side on the spot);
// Vulkan buffer-texture copies go through a widened clone of the buffer or through a texture
// of the target's old format, the transfer bridge. The handlers themselves are declared in
// upgrade.h with the other event handlers.
#pragma once

#include <cstdint>

#include "host/api.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::utils::resource::upgrade {

// What a buffer-texture copy needs of a texture's record, copied under its shard's lock.
struct TextureSnapshot {
  bool exists = false;
  reshade::api::resource_usage usage{};
  bool clone_active = false;
  reshade::api::resource clone{0};
  UpgradeTarget* upgrade_target = nullptr;
  UpgradeTarget* clone_target = nullptr;
};

// What a buffer-texture copy needs of a buffer's record.
struct BufferSnapshot {
  bool exists = false;
  reshade::api::resource_type type{};
  std::uint64_t size = 0;
  reshade::api::resource clone{0};
};

TextureSnapshot TakeTextureSnapshot(reshade::api::resource texture);
BufferSnapshot TakeBufferSnapshot(reshade::api::resource buffer);

// The old-format texture that stands between `texture` and the buffers it is copied with,
// made at the first call and kept in the device's `transfer_bridges`; 0 when the device has
// no bridges or `target` changes no format.
reshade::api::resource ResolveTextureTransferBridge(reshade::api::device* device, reshade::api::resource texture,
                                                    const UpgradeTarget* target);
// The clone of a buffer that holds texels of `target`'s wider format, made when it has none;
// with `cmd_list`, refreshed from the buffer first. 0 when it cannot be made.
reshade::api::resource GetOrCreateBufferClone(reshade::api::resource buffer, const BufferSnapshot& snapshot,
                                              UpgradeTarget* target, reshade::api::command_list* cmd_list);
bool BufferNeedsClone(const BufferSnapshot& snapshot, const UpgradeTarget* target);

}  // namespace talvex::utils::resource::upgrade
