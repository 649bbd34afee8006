// State capture into a snapshot and its re-apply through the host's command-list interface.
#include <algorithm>
#include <bit>
#include <exception>
#include <type_traits>

#include "frame/log.h"
#include "platform/windows.h"
#include "utils/resource/resource.h"
#include "utils/state/links.h"
#include "utils/state/state.h"

namespace talvex::utils::state {

namespace {

using namespace reshade::api;

// Bound-pipeline slots in bind order, one entry per bind. The slots are few: their
// sequences are sorted in place (stable, by insertion) with the slot index alongside, and
// only the kept slots are copied, into the snapshot's one allocation.
template <class Tail>
base::Vector<BoundPipelineSlot> OrderedPipelines(const Tail& t) {
  std::uint64_t sequence[Tail::kSlots];
  std::uint8_t index[Tail::kSlots];
  std::size_t n = 0;
  // The mask drops bits at or above kSlots, so a stray bit can't index past the slots; the shift
  // needs kSlots below 64. Clearing the lowest set bit each round visits the slots in ascending
  // index.
  for (std::uint64_t m = t.bound_pipeline_mask & ((std::uint64_t{1} << Tail::kSlots) - 1); m != 0; m &= m - 1) {
    const auto i = static_cast<std::uint8_t>(std::countr_zero(m));
    const std::uint64_t s = t.bound_pipelines[i].sequence;
    std::size_t k = n++;
    // The strict comparison leaves equal sequences in ascending slot order. Slots 0, 1 and 2 with
    // sequences 7, 3 and 7 sort to 3 (slot 1), 7 (slot 0), 7 (slot 2).
    for (; k > 0 && sequence[k - 1] > s; --k) {
      sequence[k] = sequence[k - 1];
      index[k] = index[k - 1];
    }
    sequence[k] = s;
    index[k] = i;
  }
  // Squeezes repeats out in place: kept never passes i, so no unread entry is overwritten. Equal
  // sequences are neighbours after the sort and the lowest slot stands for them; in the example
  // above slots 1 and 0 remain, in that order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (kept == 0 || sequence[kept - 1] != sequence[i]) {
      sequence[kept] = sequence[i];
      index[kept++] = index[i];
    }
  base::Vector<BoundPipelineSlot> out;
  if (kept == 0) return out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(t.bound_pipelines[index[i]]);
  return out;
}

// Copies the chained cells of each present parameter into one dense run of the block, in ascending
// parameter order. PushConstants reads the result back, so the packing of a parameter slot must
// agree in both places.
void PackArena(const RootConstantArena& a, ConstantBlock& block) {
  block.Empty();
  std::uint32_t o = 0;
  for (std::uint64_t m = a.entry_mask; m != 0; m &= m - 1) {
    const auto p = static_cast<std::uint32_t>(std::countr_zero(m));
    const RootConstantEntry& e = a.entries[p];
    // Low byte: the first cell in the block; high byte: the number of cells. A parameter of 4
    // cells starting at cell 3 becomes 0x0403. The size is written before the cells are copied and
    // isn't cut when the block fills up, so a reader must clamp the end to 64 itself.
    block.parameters.slots[p] = static_cast<std::uint16_t>((o & 0xFF) | (std::uint32_t{e.size} << 8));
    block.parameters.Set(p);
    std::uint32_t c = e.start;
    // Follows the chain by count and not by an end marker: the link read after the last cell is
    // never used as an index. The second condition stops the copy when the block's 64 cells are
    // used up.
    for (std::uint32_t j = 0; j < e.size && o < 64; ++j, ++o) {
      block.constants.slots[o] = a.cells[c];
      // A cell that was never written still takes its place, only without its presence bit. Later
      // cells thus keep their offset within the parameter, and the re-apply leaves the gap alone.
      if (((a.cell_mask >> c) & 1) != 0) block.constants.Set(o);
      c = a.next[c];
    }
  }
  block.in_use = o;
}

// Fills a default-made snapshot body in place: the body is large, a returned one is
// copied again.
void SnapshotOfD3D12(const D3D12Record& r, D3D12SnapshotState& s) {
  // Common state, render targets, tables and root descriptors came with `s`'s construction.
  const D3D12State& b = r.body;
  // Both records are needed: Apply scans a Direct3D 12 snapshot as exactly two stage records,
  // graphics first and compute second.
  if (b.stage_record_storage.size() >= 2) {
    s.stage_records[0] = b.stage_record_storage[0];
    s.stage_records[1] = b.stage_record_storage[1];
  } else {
    // Root descriptors pushed alone left no stage records; these stand for them.
    s.stage_records[0] = StageBindings(kGraphicsStages);
    // The layout must be filled in by hand here, because a stage record with layout 0 is skipped
    // by the re-apply.
    s.stage_records[0].layout = b.common.graphics_root_layout;
    s.stage_records[1] = StageBindings(kComputeStages);
    s.stage_records[1].layout = b.common.compute_root_layout;
  }
  // The common state reaches its stage records through a pointer, which has to lead to this
  // snapshot's own two records and not to those of the live record.
  s.Relink();
  CommonState& c = s.common;
  // The bind order, root constants, dynamic states and vertex buffers are held in the record's
  // tail, not in its body, so copying the body alone would lose them.
  c.ordered_pipelines = OrderedPipelines(r.tail);
  PackArena(r.tail.common_tail.root_constants[0], s.constant_blocks[0]);
  PackArena(r.tail.common_tail.root_constants[1], s.constant_blocks[1]);
  const auto& dyn = r.tail.common_tail.dynamic_state_values;
  // Only the low seven bits are used, which keeps the index into kD3D12DynamicStates within 0 to
  // 6. The bit position picks the state's identifier there and its value in the slots.
  for (std::uint64_t m = dyn.words[0] & 0x7Fu; m != 0; m &= m - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(m));
    *c.dynamic_states.try_emplace(kD3D12DynamicStates[i]).first = dyn.slots[i];
  }
  const auto& vb = r.tail.common_tail.vertex_buffer_slots;
  for (std::uint64_t m = vb.words[0] & 0xFFFFFFFFu; m != 0; m &= m - 1) {  // the present slots only
    const auto p = static_cast<std::uint32_t>(std::countr_zero(m));
    // The four vectors grow together, so testing the length of one is enough. Slots come in
    // ascending order and gaps are filled with zeros: with slots 0 and 3 present the vectors end
    // at length 4 and the presence bytes read 1, 0, 0, 1.
    if (c.vertex_buffers.size() < p + 1u) {
      c.vertex_buffers.resize(p + 1u, 0);
      c.vertex_buffer_offsets.resize(p + 1u, 0);
      c.vertex_buffer_strides.resize(p + 1u, 0);
      c.vertex_buffer_present.resize(p + 1u, 0);
    }
    c.vertex_buffers[p] = vb.slots[p].buffer;
    c.vertex_buffer_offsets[p] = vb.slots[p].offset;
    c.vertex_buffer_strides[p] = vb.slots[p].stride;
    c.vertex_buffer_present[p] = 1;
  }
}

// ---- native state (Direct3D 11) ----

// Releases what a getter returned; the handle stays as the state's identifier.
template <class T>
std::uint64_t Keep(T* object) {
  // Null becomes handle 0, which stands for an empty slot throughout the snapshot.
  if (object == nullptr) return 0;
  // The Direct3D getters add a reference for the caller, and without this release each capture
  // would leak one. Afterwards the snapshot owns nothing: the handle can be bound again only while
  // something else keeps the object alive.
  object->Release();
  return reinterpret_cast<std::uintptr_t>(object);
}

// The vertex buffers of every slot and the index buffer, as Direct3D 10 and 11 report them;
// each returned interface is kept as its handle and released at once.
template <class Buffer, UINT kSlots, class Native>
void ReadInputBuffers(Native* native, CommonState& c) {
  // Zeroed first, so a slot the getter leaves untouched reads as null and not as stack garbage
  // passed to Release.
  Buffer* buffers[kSlots] = {};
  UINT strides[kSlots] = {};
  UINT offsets[kSlots] = {};
  native->IAGetVertexBuffers(0, kSlots, buffers, strides, offsets);
  c.vertex_buffers.resize(kSlots, 0);
  c.vertex_buffer_offsets.resize(kSlots, 0);
  c.vertex_buffer_strides.resize(kSlots, 0);
  c.vertex_buffer_present.resize(kSlots, 0);
  for (UINT i = 0; i < kSlots; ++i) {
    // Empty slots are marked present too. The re-apply then binds null to them and so clears
    // buffers that were bound after the capture; a slot marked absent would be left as it is.
    c.vertex_buffer_present[i] = 1;
    c.vertex_buffers[i] = Keep(buffers[i]);
    c.vertex_buffer_offsets[i] = offsets[i];
    c.vertex_buffer_strides[i] = strides[i];
  }
  Buffer* buffer = nullptr;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  UINT offset = 0;
  native->IAGetIndexBuffer(&buffer, &format, &offset);
  c.index_buffer = Keep(buffer);
  c.index_buffer_offset = offset;
  // The size is in bytes per index: 2 for 16-bit indices, 4 for 32-bit ones, and 0 for any other
  // format, including the unknown format that stays when no index buffer is bound.
  c.index_size = format == DXGI_FORMAT_R16_UINT ? 2 : format == DXGI_FORMAT_R32_UINT ? 4 : 0;
  // Set even when the buffer is null, because Graphics skips the index buffer unless this flag is
  // set and would then leave a later one bound.
  c.changed[kChangedIndexBuffer] = 1;
}

// Overwrites the tracked values in the copied state with what the context really has bound. Render
// targets, scissors and pipelines aren't read here and stay as the record had them.
void CaptureD3D11NativeState(ID3D11DeviceContext* context, CommonState& c) {
  // A record without descriptor maps gets one, so the reads below have somewhere to go.
  if (c.stage_descriptor_maps.empty()) c.stage_descriptor_maps.emplace_back();
  StageDescriptorMaps& maps = c.stage_descriptor_maps[0];
  // Getters that write nothing leave these null: what they report is then "nothing bound".
  {
    D3D11_VIEWPORT vp[16] = {};
    // In and out: the call takes the array's capacity and returns the number of viewports bound.
    UINT n = 16;
    context->RSGetViewports(&n, vp);
    c.fixed_viewports.Clear();
    for (UINT i = 0; i < n && i < 16; ++i) {
      const viewport v{vp[i].TopLeftX, vp[i].TopLeftY, vp[i].Width, vp[i].Height, vp[i].MinDepth, vp[i].MaxDepth};
      c.fixed_viewports.Write(i, &v, 1);
    }
    c.changed[kChangedViewports] = 1;
  }
  ReadInputBuffers<ID3D11Buffer, 32>(context, c);
  using SrvGet = void (ID3D11DeviceContext::*)(UINT, UINT, ID3D11ShaderResourceView**);
  using SamplerGet = void (ID3D11DeviceContext::*)(UINT, UINT, ID3D11SamplerState**);
  using BufferGet = void (ID3D11DeviceContext::*)(UINT, UINT, ID3D11Buffer**);
  using Buffer1Get = void (ID3D11DeviceContext1::*)(UINT, UINT, ID3D11Buffer**, UINT*, UINT*);
  // The getters of a stage differ only in name, so pointers to them let one loop serve all stages.
  // The last one belongs to the newer context interface and may be called only once QueryInterface
  // has provided it.
  struct StageGetters {
    SrvGet views;
    SamplerGet samplers;
    BufferGet buffers;
    Buffer1Get buffers1;
  };
  // The order is fixed: row k fills maps.sets[k], and StageSet turns the same k into the stage bit
  // 1 << k. It also picks the pixel stage as 4 and the compute stage as 5.
  static constexpr StageGetters kStages[6] = {
      {&ID3D11DeviceContext::VSGetShaderResources, &ID3D11DeviceContext::VSGetSamplers,
       &ID3D11DeviceContext::VSGetConstantBuffers, &ID3D11DeviceContext1::VSGetConstantBuffers1},
      {&ID3D11DeviceContext::HSGetShaderResources, &ID3D11DeviceContext::HSGetSamplers,
       &ID3D11DeviceContext::HSGetConstantBuffers, &ID3D11DeviceContext1::HSGetConstantBuffers1},
      {&ID3D11DeviceContext::DSGetShaderResources, &ID3D11DeviceContext::DSGetSamplers,
       &ID3D11DeviceContext::DSGetConstantBuffers, &ID3D11DeviceContext1::DSGetConstantBuffers1},
      {&ID3D11DeviceContext::GSGetShaderResources, &ID3D11DeviceContext::GSGetSamplers,
       &ID3D11DeviceContext::GSGetConstantBuffers, &ID3D11DeviceContext1::GSGetConstantBuffers1},
      {&ID3D11DeviceContext::PSGetShaderResources, &ID3D11DeviceContext::PSGetSamplers,
       &ID3D11DeviceContext::PSGetConstantBuffers, &ID3D11DeviceContext1::PSGetConstantBuffers1},
      {&ID3D11DeviceContext::CSGetShaderResources, &ID3D11DeviceContext::CSGetSamplers,
       &ID3D11DeviceContext::CSGetConstantBuffers, &ID3D11DeviceContext1::CSGetConstantBuffers1},
  };
  for (int k = 0; k < 6; ++k) {
    StageDescriptorSet& set = maps.sets[k];
    ID3D11SamplerState* samplers[16] = {};
    (context->*kStages[k].samplers)(0, 16, samplers);
    // Null samplers are written as well, so that the re-apply unbinds what was put into an empty
    // slot later. The views and constant buffers below follow the same rule.
    for (UINT i = 0; i < 16; ++i) {
      const std::uint64_t h = Keep(samplers[i]);
      set.samplers.Write(i, &h, 1);
    }
    ID3D11ShaderResourceView* views[128] = {};
    (context->*kStages[k].views)(0, 128, views);
    for (UINT i = 0; i < 128; ++i) {
      const std::uint64_t h = Keep(views[i]);
      set.views.Write(i, &h, 1);
    }
    ID3D11Buffer* buffers[14] = {};
    (context->*kStages[k].buffers)(0, 14, buffers);
    for (UINT i = 0; i < 14; ++i) {
      // This getter reports no range, so the whole buffer is assumed: offset 0 and the largest
      // size. Where the newer context interface exists, the pass further down replaces these
      // entries with the exact ranges.
      const buffer_range r{{Keep(buffers[i])}, 0, UINT64_MAX};
      set.constant_buffers.Write(i, &r, 1);
    }
  }
  ID3D11DeviceContext1* context1 = nullptr;
  // A context without this interface can't bind parts of a constant buffer, so the whole-buffer
  // ranges already written are right for it. On success the query adds a reference, released after
  // the loop.
  if (SUCCEEDED(context->QueryInterface(IID_ID3D11DeviceContext1, reinterpret_cast<void**>(&context1))) &&
      context1 != nullptr) {
    for (int k = 0; k < 6; ++k) {
      ID3D11Buffer* buffers[14] = {};
      UINT first[14] = {};
      UINT count[14] = {};
      (context1->*kStages[k].buffers1)(0, 14, buffers, first, count);
      for (UINT i = 0; i < 14; ++i) {
        const std::uint64_t h = Keep(buffers[i]);
        // Direct3D 11.1 counts these ranges in shader constants of 16 bytes each, while
        // buffer_range counts bytes: first 16 and count 32 become offset 256 and size 512. A null
        // buffer keeps the whole-buffer form.
        const buffer_range r{{h}, std::uint64_t{first[i]} * 16, h == 0 ? UINT64_MAX : std::uint64_t{count[i]} * 16};
        maps.sets[k].constant_buffers.Write(i, &r, 1);
      }
    }
    context1->Release();
  }
  ID3D11Device* device = nullptr;
  context->GetDevice(&device);
  // Without the device the slot count is unknown: the record's views stay.
  if (device == nullptr) return;
  const D3D_FEATURE_LEVEL level = device->GetFeatureLevel();
  device->Release();
  // The number of view slots depends on the feature level: 64 from 11.1, 8 for 11.0, 1 for the
  // 10.x levels and none below. Level 0xB000 fails the first test and passes the second, which
  // gives 8. The getters must not be asked for more slots than the level has.
  const UINT u = level >= 0xB100 ? 64 : level >= 0xB000 ? 8 : level >= 0xA000 ? 1 : 0;
  ID3D11UnorderedAccessView* uavs[64] = {};
  // Cleared only now that the slot count is known; clearing before the device check would lose the
  // record's views on the early return.
  maps.compute_uavs.Clear();
  if (u > 0) {
    context->CSGetUnorderedAccessViews(0, u, uavs);
    for (UINT i = 0; i < u; ++i) {
      const std::uint64_t h = Keep(uavs[i]);
      maps.compute_uavs.Write(i, &h, 1);
    }
  }
  maps.pixel_uavs.Clear();
  // Unordered access views in the pixel stage need feature level 11.0. On lower levels the map
  // stays empty and nothing is pushed for them.
  if (level >= 0xB000) {
    ID3D11UnorderedAccessView* pixel[64] = {};
    // Zero render targets and null pointers ask for the unordered access views alone, starting at
    // slot 0.
    context->OMGetRenderTargetsAndUnorderedAccessViews(0, nullptr, nullptr, 0, u, pixel);
    // Empty slots are left out here, unlike in the compute loop. Render targets and pixel-stage
    // unordered access views share the output slots in Direct3D 11, so a null in this list would
    // be pushed over a slot that a render target may use.
    for (UINT i = 0; i < u; ++i)
      if (const std::uint64_t h = Keep(pixel[i]); h != 0) maps.pixel_uavs.Write(i, &h, 1);
  }
}

// ---- native state (Direct3D 10) ----

void CaptureD3D10NativeState(ID3D10Device* device, CommonState& c) {
  if (c.stage_descriptor_maps.empty()) c.stage_descriptor_maps.emplace_back();
  StageDescriptorMaps& maps = c.stage_descriptor_maps[0];
  // Getters that write nothing leave these null: what they report is then "nothing bound".
  {
    D3D10_VIEWPORT vp[16] = {};
    UINT n = 16;
    device->RSGetViewports(&n, vp);
    c.fixed_viewports.Clear();
    for (UINT i = 0; i < n && i < 16; ++i) {
      // Direct3D 10 viewports have integer positions and sizes while the host's are floats, hence
      // the casts; the depth range is float already.
      const viewport v{static_cast<float>(vp[i].TopLeftX), static_cast<float>(vp[i].TopLeftY),
                       static_cast<float>(vp[i].Width),    static_cast<float>(vp[i].Height),
                       vp[i].MinDepth,                     vp[i].MaxDepth};
      c.fixed_viewports.Write(i, &v, 1);
    }
    c.changed[kChangedViewports] = 1;
  }
  ReadInputBuffers<ID3D10Buffer, 16>(device, c);
  struct StageGetters {
    // The place in maps.sets, which is numbered as for Direct3D 11. Direct3D 10 has no hull,
    // domain or compute stage, so only sets 0, 3 and 4 are filled and the others keep what the
    // record had.
    int set;
    void (ID3D10Device::*views)(UINT, UINT, ID3D10ShaderResourceView**);
    void (ID3D10Device::*samplers)(UINT, UINT, ID3D10SamplerState**);
    void (ID3D10Device::*buffers)(UINT, UINT, ID3D10Buffer**);
  };
  static constexpr StageGetters kStages[3] = {
      {0, &ID3D10Device::VSGetShaderResources, &ID3D10Device::VSGetSamplers, &ID3D10Device::VSGetConstantBuffers},
      {3, &ID3D10Device::GSGetShaderResources, &ID3D10Device::GSGetSamplers, &ID3D10Device::GSGetConstantBuffers},
      {4, &ID3D10Device::PSGetShaderResources, &ID3D10Device::PSGetSamplers, &ID3D10Device::PSGetConstantBuffers},
  };
  for (const StageGetters& g : kStages) {
    StageDescriptorSet& set = maps.sets[g.set];
    ID3D10SamplerState* samplers[16] = {};
    (device->*g.samplers)(0, 16, samplers);
    for (UINT i = 0; i < 16; ++i) {
      const std::uint64_t h = Keep(samplers[i]);
      set.samplers.Write(i, &h, 1);
    }
    ID3D10ShaderResourceView* views[128] = {};
    (device->*g.views)(0, 128, views);
    for (UINT i = 0; i < 128; ++i) {
      const std::uint64_t h = Keep(views[i]);
      set.views.Write(i, &h, 1);
    }
    ID3D10Buffer* buffers[14] = {};
    (device->*g.buffers)(0, 14, buffers);
    for (UINT i = 0; i < 14; ++i) {
      // Direct3D 10 binds constant buffers only as a whole, so this range is final and no second
      // pass follows.
      const buffer_range r{{Keep(buffers[i])}, 0, UINT64_MAX};
      set.constant_buffers.Write(i, &r, 1);
    }
  }
}

// ---- native state (Direct3D 9) ----

void CaptureD3D9NativeState(IDirect3DDevice9* device, CommonState& c, base::Vector<SamplerStateValue>& states) {
  // Reads all 13 sampler state types of each sampler in the inclusive range. A read that fails
  // adds no entry, so the list holds only values the device reported.
  auto samplers = [&](DWORD first, DWORD last) {
    for (DWORD s = first; s <= last; ++s)
      for (DWORD type = 1; type <= 13; ++type) {
        DWORD value = 0;
        if (SUCCEEDED(device->GetSamplerState(s, static_cast<D3DSAMPLERSTATETYPE>(type), &value)))
          states.push_back({s, type, value});
      }
  };
  // The pixel samplers come first, then 256 for the displacement map and 257 to 260 for the vertex
  // textures. That makes 21 samplers and at most 273 entries. They are read before the caps, so a
  // failure there doesn't cost them.
  samplers(0, 15);
  samplers(256, 260);
  D3DCAPS9 caps{};
  // Without the caps the stream count is unknown: the record's buffers stand.
  if (FAILED(device->GetDeviceCaps(&caps))) return;
  const std::uint32_t n = std::min<std::uint32_t>(caps.MaxStreams, 64);
  c.vertex_buffers.resize(n, 0);
  c.vertex_buffer_offsets.resize(n, 0);
  c.vertex_buffer_strides.resize(n, 0);
  c.vertex_buffer_present.resize(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Absent until the stream has been read. A stream whose read fails keeps the record's old
    // values, but with this byte at 0 the re-apply passes over it.
    c.vertex_buffer_present[i] = 0;
    IDirect3DVertexBuffer9* buffer = nullptr;
    UINT offset = 0;
    UINT stride = 0;
    if (FAILED(device->GetStreamSource(i, &buffer, &offset, &stride))) continue;
    c.vertex_buffers[i] = Keep(buffer);
    c.vertex_buffer_offsets[i] = offset;
    c.vertex_buffer_strides[i] = stride;
    c.vertex_buffer_present[i] = 1;
  }
  IDirect3DIndexBuffer9* index = nullptr;
  if (FAILED(device->GetIndices(&index))) return;
  // The object is still needed for its description, so it isn't handed to Keep, and the release
  // comes after GetDesc. The size stays 0 when there is no buffer or its description can't be
  // read.
  c.index_buffer = reinterpret_cast<std::uintptr_t>(index);
  c.index_buffer_offset = 0;
  c.index_size = 0;
  if (index != nullptr) {
    D3DINDEXBUFFER_DESC desc{};
    if (SUCCEEDED(index->GetDesc(&desc))) c.index_size = desc.Format == D3DFMT_INDEX16 ? 2 : 4;
    index->Release();
  }
  c.changed[kChangedIndexBuffer] = 1;
}

// ---- re-apply ----

template <class B>
constexpr bool kD3D12 = std::is_same_v<B, D3D12SnapshotState>;
// Bodies whose descriptors are pushed one shader stage at a time from descriptor maps, and not
// through tables and stage records.
template <class B>
constexpr bool kD3D1011 = std::is_same_v<B, D3D10State> || std::is_same_v<B, D3D11State>;
// Bodies that hold viewports and scissors in fixed arrays with a count. The others use vectors
// with a presence byte per slot, and Graphics reads the two forms differently.
template <class B>
constexpr bool kFixedViewports = kD3D12<B> || kD3D1011<B>;

// The stage records that hold a layout, found in one pass: most hold none, and the graphics,
// compute and ray-tracing passes each visited all of them.
class StageRecords {
 public:
  // Borrowed from the common state, so this object must not outlive the body it was made from.
  const StageBindings* records;
  std::uint64_t count;
  std::uint64_t with_layout = 0;  // bit i: record i (of the first 64) holds a layout
  std::uint64_t first_compute;    // the first record with the compute stage, or count

  // N: the body's own number of stage records, which its links give unless the record
  // was made otherwise; with it the scan unrolls into one compare per record.
  template <std::size_t N>
  static StageRecords Of(const CommonState& s) {
    // The constructor starts with no layouts found and first_compute at count, so a scan that
    // finds nothing needs no further step.
    StageRecords r(s);
    if constexpr (N <= 64) {
      if (r.count == N) {
#pragma GCC unroll 16
        for (std::size_t i = 0; i < N; ++i)
          if (r.records[i].layout != 0) r.with_layout |= std::uint64_t{1} << i;
#pragma GCC unroll 16
        for (std::size_t i = 0; i < N; ++i)
          if ((r.records[i].stage & kComputeStage) != 0) {
            r.first_compute = i;
            break;
          }
        return r;
      }
    }
    // Reached when the count isn't the one expected, or when N exceeds the 64 bits of the mask.
    r.Scan();
    return r;
  }

 private:
  explicit StageRecords(const CommonState& s)
      : records(s.stage_bindings), count(s.stage_binding_count), first_compute(s.stage_binding_count) {}

  void Scan() {
    const std::uint64_t n = count < 64 ? count : 64;
    for (std::uint64_t i = 0; i < n; ++i)
      if (records[i].layout != 0) with_layout |= std::uint64_t{1} << i;
    // This search runs over all records, not just the first 64, since it needs no mask bit. It
    // also accepts a record without a layout, as the scan in Of does.
    for (std::uint64_t i = 0; i < count; ++i)
      if ((records[i].stage & kComputeStage) != 0) {
        first_compute = i;
        break;
      }
  }

 public:
  // Calls fn(record) for each record with a layout and a stage of `mask`, in order.
  template <class Fn>
  void Each(std::uint32_t mask, Fn fn) const {
    // Set bits are taken lowest first, which is record order; records from 64 on have no bit and
    // get the layout test in the loop after this one. A mask of 0b101 visits records 0 and 2.
    for (std::uint64_t m = with_layout; m != 0; m &= m - 1) {
      const StageBindings& r = records[std::countr_zero(m)];
      if ((r.stage & mask) != 0) fn(r);
    }
    for (std::uint64_t i = 64; i < count; ++i)
      if ((records[i].stage & mask) != 0 && records[i].layout != 0) fn(records[i]);
  }
};

struct Applier {
  // Not owned, and never null: ApplyState returns before making an Applier when there is no
  // command list.
  command_list* c;

  // Every state comes from the map: an empty one binds nothing. Most are empty, so the
  // check stays at the call site and the body out of it (as for the tables below).
  void DynamicStates(const CommonState& s, int mode) const {
    if (!s.dynamic_states.empty()) DynamicStatesOf(s, mode);
  }

  [[gnu::noinline]] void DynamicStatesOf(const CommonState& s, int mode) const {
    // States and values fill up side by side and go out in one call. The lambda below refuses a
    // seventeenth entry, so neither array can overflow.
    std::uint32_t states[16];
    std::uint32_t values[16];
    std::uint32_t n = 0;
    // Adds a state only when the map has a value for it and there is room. A missing state is
    // simply not sent, and the command list keeps its current value.
    auto take = [&](std::uint32_t state) {
      if (n >= 16) return false;
      if (const std::uint32_t* v = s.dynamic_states.find(state)) {
        states[n] = state;
        values[n++] = *v;
        return true;
      }
      return false;
    };
    // 0xC000 is the host's number for Direct3D 12.
    const bool d3d12 = s.body_api == 0xC000;
    if (d3d12) {
      // A Direct3D 12 body sends its states in the graphics pass alone, so the later mode 3 call
      // has no effect for it.
      if (mode != 1) return;
      take(1000);
      take(193);
      // On this API 1008 goes out only in the company of 57; a map with 1008 alone sends neither.
      if (s.dynamic_states.find(57) != nullptr) {
        take(57);
        take(1008);
      }
      // All three or none: when one of them is missing from the map, the other two are held back
      // as well.
      if (s.dynamic_states.find(195) && s.dynamic_states.find(1002) && s.dynamic_states.find(175)) {
        take(195);
        take(1002);
        take(175);
      }
    } else if (mode == 1) {
      // On the other APIs these five are independent and come first. The rest follow in
      // dynamic_state_order, which skips the five to avoid sending them twice, and 2000 because
      // mode 3 sends it.
      for (std::uint32_t st : {57u, 1008u, 195u, 1002u, 175u}) take(st);
      for (std::uint32_t st : s.dynamic_state_order) {
        if (st == 57 || st == 175 || st == 195 || st == 1002 || st == 1008 || st == 2000) continue;
        if (n >= 16) break;
        take(st);
      }
    } else if (mode == 3) {
      take(2000);
    }
    if (n > 0) c->bind_pipeline_states(n, reinterpret_cast<const dynamic_state*>(states), values);
  }

  void TableSlots(std::uint32_t stages, std::uint64_t layout, const GrowableSlotMap<std::uint64_t>& map,
                  std::uint8_t changed) const {
    if (changed == 0 || layout == 0) return;
    // A changed map with no tables still makes one call with a count of zero, so the layout itself
    // reaches the command list.
    if (map.Empty()) {
      c->bind_descriptor_tables(static_cast<shader_stage>(stages), {layout}, 0, 0, nullptr);
      return;
    }
    // One call for each run of neighbouring slots: slots 0, 1 and 4 give first 0 with count 2,
    // then first 4 with count 1. Absent slots are never sent.
    map.ForEachRun([&](std::uint64_t first, std::uint64_t count, const std::uint64_t* values) {
      c->bind_descriptor_tables(static_cast<shader_stage>(stages), {layout}, static_cast<std::uint32_t>(first),
                                static_cast<std::uint32_t>(count), reinterpret_cast<const descriptor_table*>(values));
    });
  }

  void TableArray(std::uint32_t stages, std::uint64_t layout, const SlotMap<std::uint64_t, 64>& map,
                  std::uint8_t changed) const {
    if (changed == 0 || layout == 0) return;
    if (!map.Any()) {
      c->bind_descriptor_tables(static_cast<shader_stage>(stages), {layout}, 0, 0, nullptr);
      return;
    }
    // Unlike TableSlots, this sends one call per table, even for neighbouring slots.
    map.ForEachSet([&](std::uint64_t i) {
      c->bind_descriptor_tables(static_cast<shader_stage>(stages), {layout}, static_cast<std::uint32_t>(i), 1,
                                reinterpret_cast<const descriptor_table*>(&map.slots[i]));
    });
  }

  void PushConstants(const ConstantBlock& block, std::uint32_t stages, std::uint64_t layout) const {
    if (layout == 0) return;
    block.parameters.ForEachSet([&](std::uint64_t p) {
      // Undoes the packing of PackArena: 0x0403 gives o = 3 and n = 4, so the parameter owns cells
      // 3 to 6.
      const std::uint32_t o = block.parameters.slots[p] & 0xFF;
      const std::uint32_t n = block.parameters.slots[p] >> 8;
      // Each run of present constants of the parameter's cells o.. o+n-1 (within the 64).
      const std::uint64_t end = std::min<std::uint64_t>(o + n, 64);
      // Covers a parameter of size 0 and one recorded after the block was full, where o is already
      // 64.
      if (end <= o) return;
      const std::uint64_t cells = SlotMap<std::uint32_t, 64>::RunMask(o, end - o);
      // The host wants offsets relative to the parameter, hence a - o. If cell 5 of cells 3 to 6
      // was never written, two pushes follow: first 0 with count 2, and first 3 with count 1.
      block.constants.ForEachRunIn(cells, [&](std::uint64_t a, std::uint64_t count) {
        c->push_constants(static_cast<shader_stage>(stages), {layout}, static_cast<std::uint32_t>(p),
                          static_cast<std::uint32_t>(a - o), static_cast<std::uint32_t>(count), &block.constants.slots[a]);
      });
    });
  }

  // Pushes through the host, then repeats the push natively in one special case. The host call
  // comes first and is made every time, so each early return below leaves an ordinary push
  // complete.
  void PushWithRootView(std::uint32_t stages, std::uint64_t layout, std::uint32_t param,
                        const descriptor_table_update& u) const {
    c->push_descriptors(static_cast<shader_stage>(stages), {layout}, param, u);
    // Filters out everything but a single buffer UAV for a graphics stage at binding 0, using
    // values at hand, before the costlier look at the device and the layout.
    if (u.binding != 0 || u.array_offset != 0 || u.count != 1 || u.type != descriptor_type::buffer_unordered_access_view ||
        (stages & kGraphicsStages) == 0 || layout == 0 || u.descriptors == nullptr)
      return;
    device* dev = c->get_device();
    if (dev == nullptr || dev->get_api() != device_api::d3d12) return;
    // The host's push of one buffer UAV onto an inline root parameter leaves the graphics
    // root view unset; the native call sets it.
    struct Query {
      std::uint32_t param;
      bool root_uav = false;
    } q{param};
    // The lambda captures nothing and gets its input and output through the context pointer. If
    // the parameter is out of range, or isn't a lone buffer UAV pushed at binding 0, root_uav
    // stays false and no native call is made.
    links::WithLayoutParams(
        layout,
        [](std::span<const pipeline_layout_param> params, void* context) {
          auto& query = *static_cast<Query*>(context);
          if (query.param >= params.size()) return;
          const pipeline_layout_param& p = params[query.param];
          query.root_uav = p.type == pipeline_layout_param_type::push_descriptors && p.push_descriptors.binding == 0 &&
                           p.push_descriptors.count == 1 &&
                           p.push_descriptors.type == descriptor_type::buffer_unordered_access_view;
        },
        &q);
    if (!q.root_uav) return;
    // A root descriptor is set by GPU address and not by view handle. Address 0 means there is
    // nothing usable to set.
    const std::uint64_t address = dev->get_resource_view_gpu_address(*static_cast<const resource_view*>(u.descriptors));
    if (address == 0) return;
    if (auto* native = reinterpret_cast<ID3D12GraphicsCommandList*>(c->get_native()))
      native->SetGraphicsRootUnorderedAccessView(param, address);
  }

  // Most stage records hold no layout: the check stays at the call site, the body out of it.
  void PushDescriptors(const StageBindings& r) const {
    if (r.layout != 0) PushRecord(r);
  }

  [[gnu::noinline]] void PushRecord(const StageBindings& r) const {
    // Replays the record in a fixed order: root descriptors, binding ranges, update records, push
    // constants. Where two of them cover the same binding, the later one wins.
    if (r.root_descriptors != nullptr) {
      const auto& t = r.root_descriptors->entries;
      t.ForEachSet([&](std::uint64_t p) {
        const RootDescriptor& d = t.slots[p];
        // Type 6 is sent as a buffer range with offset and size, any other type as a plain view
        // handle. The pointer leads into the record itself, which must stay alive during the push.
        const void* data = d.type == 6 ? static_cast<const void*>(&d.range) : static_cast<const void*>(&d.view);
        PushWithRootView(r.stage, r.layout, static_cast<std::uint32_t>(p),
                         {{0}, 0, 0, 1, static_cast<descriptor_type>(d.type), data});
      });
    }
    // A nonzero flag leaves the binding ranges out of the replay; the update records below are
    // sent in either case.
    if (r.ranges_flattened == 0) {
      for (const BindingRange& b : r.binding_ranges) {
        // One presence bit per array element, 64 to a word: element 70 is bit 6 of word 1.
        auto present = [&](std::uint32_t e) { return ((b.present[e / 64] >> (e % 64)) & 1) != 0; };
        for (std::uint32_t a = 0; a < b.capacity;) {
          if (!present(a)) {
            ++a;
            continue;
          }
          std::uint32_t e = a;
          while (e < b.capacity && present(e)) ++e;
          // Sends one run of present elements, a up to but not including e. With elements 0, 1 and
          // 3 present, the pushes are offset 0 with count 2 and offset 3 with count 1.
          PushWithRootView(r.stage, r.layout, b.parameter,
                           {{0}, b.binding, a, e - a, static_cast<descriptor_type>(b.type), b.array.At(a)});
          a = e;
        }
      }
    }
    // The count says how many records are in use and the vector's size how many exist; testing
    // both keeps the index in bounds if they differ. The push constant blocks below are guarded in
    // the same way.
    for (std::uint64_t i = 0; i < r.update_record_count && i < r.update_records.size(); ++i) {
      const DescriptorUpdateRecord& u = r.update_records[i];
      // A record with no descriptors, or with kind 0xFF, has no data to point at and is passed
      // over.
      if (u.count == 0 || u.descriptors.kind == 0xFF) continue;
      PushWithRootView(r.stage, r.layout, u.parameter,
                       {{0}, u.binding, u.array_offset, u.count, static_cast<descriptor_type>(u.type),
                        u.descriptors.At(0)});
    }
    for (std::uint64_t i = 0; i < r.push_constant_block_count && i < r.push_constant_blocks.size(); ++i) {
      const PushConstantBlock& b = r.push_constant_blocks[i];
      b.constants.ForEachRun([&](std::uint64_t first, std::uint64_t count, const std::uint32_t* values) {
        c->push_constants(static_cast<shader_stage>(r.stage), {r.layout}, b.parameter,
                          static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count), values);
      });
    }
  }

  // The caller checks that the record has descriptor maps: most have none, and the call
  // costs more than the check.
  void StageSet(const StageDescriptorMaps* maps, int k) const {
    const StageDescriptorSet& set = maps->sets[k];
    const auto stage = static_cast<shader_stage>(1u << k);
    const reshade::api::pipeline_layout layout{set.layout};
    // The slot number serves as the binding, so a run starting at slot a goes out as binding a
    // with array offset 0. Samplers, views, constant buffers and unordered access views use layout
    // parameters 0 to 3.
    auto runs = [&](const auto& map, std::uint32_t param, descriptor_type type) {
      map.ForEachRun([&](std::uint64_t a, std::uint64_t n) {
        c->push_descriptors(stage, layout, param,
                            {{0}, static_cast<std::uint32_t>(a), 0, static_cast<std::uint32_t>(n), type, &map.slots[a]});
      });
    };
    runs(set.samplers, 0, descriptor_type::sampler);
    runs(set.views, 1, descriptor_type::texture_shader_resource_view);
    runs(set.constant_buffers, 2, descriptor_type::constant_buffer);
    // The unordered access views are stored outside the stage sets, and only the pixel and compute
    // stages have any to push.
    if (k == 4) runs(maps->pixel_uavs, 3, descriptor_type::texture_unordered_access_view);
    if (k == 5) runs(maps->compute_uavs, 3, descriptor_type::texture_unordered_access_view);
  }

  template <class B>
  void Graphics(const B& b, const StageRecords& records) const {
    const CommonState& s = b.common;
    if (s.changed[kChangedRenderTargets] != 0) {
      // The targets, then the depth-stencil view, checked for liveness in one go.
      resource_view views[65];
      // The limit also protects the array: at most 64 targets plus the depth-stencil view fill its
      // 65 places. Direct3D 12 allows 8 targets.
      const std::uint64_t cap = kD3D12<B> ? 8 : 64;
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.render_target_count, cap));
      for (std::uint32_t i = 0; i < n; ++i) views[i] = {s.render_targets != nullptr ? s.render_targets[i] : 0};
      views[n] = {s.depth_stencil};
      resource::KeepAliveViews(views, n + 1);
      // With no targets the list is null, but the depth-stencil view is still passed, so a
      // depth-only pass is restored correctly.
      c->bind_render_targets_and_depth_stencil(n, n == 0 ? nullptr : views, views[n]);
    }
    DynamicStates(s, 1);
    if constexpr (kFixedViewports<B>) {
      if (s.changed[kChangedViewports] != 0) {
        const auto n = static_cast<std::uint32_t>(s.fixed_viewports.Count());
        c->bind_viewports(0, n, n == 0 ? nullptr : s.fixed_viewports.slots);
      }
      if (s.changed[kChangedScissors] != 0) {
        const auto n = static_cast<std::uint32_t>(s.fixed_scissors.Count());
        c->bind_scissor_rects(0, n, n == 0 ? nullptr : s.fixed_scissors.slots);
      }
    } else {
      // Splits the presence bytes into runs, because a single call can't leave a gap: bytes 1, 1,
      // 0, 1 give calls for slots 0 to 1 and for slot 3.
      auto each_run = [](const base::Vector<std::uint8_t>& present, auto fn) {
        for (std::size_t i = 0; i < present.size();) {
          if (present[i] == 0) {
            ++i;
            continue;
          }
          std::size_t j = i;
          while (j < present.size() && present[j] != 0) ++j;
          fn(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i));
          i = j;
        }
      };
      if (s.changed[kChangedViewports] != 0) {
        // Changed with nothing present means the list was emptied. The loop would then make no
        // call at all, so the empty state is sent explicitly.
        if (s.viewport_present.empty()) c->bind_viewports(0, 0, nullptr);
        each_run(s.viewport_present, [&](std::uint32_t i, std::uint32_t n) { c->bind_viewports(i, n, &s.viewports[i]); });
      }
      if (s.changed[kChangedScissors] != 0) {
        if (s.scissor_present.empty()) c->bind_scissor_rects(0, 0, nullptr);
        each_run(s.scissor_present, [&](std::uint32_t i, std::uint32_t n) { c->bind_scissor_rects(i, n, &s.scissors[i]); });
      }
    }
    const auto& present = s.vertex_buffer_present;
    // The presence bytes alone decide here, with no changed flag. Absent slots keep what the
    // command list has bound.
    for (std::size_t i = 0; i < present.size();) {
      if (present[i] == 0) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      // On Direct3D 12 a run also ends where null and real buffers meet. Buffers A, B, 0, 0, C
      // give slots 0 to 1 to the host, 2 to 3 to the native call and 4 to the host again. On the
      // other APIs nulls stay inside the run.
      while (j < present.size() && present[j] != 0 &&
             (!kD3D12<B> || (s.vertex_buffers[j] == 0) == (s.vertex_buffers[i] == 0)))
        ++j;
      // A D3D12 run of null buffers is the native call's to unbind; the host's takes buffers.
      if (kD3D12<B> && s.vertex_buffers[i] == 0) {
        if (auto* native = reinterpret_cast<ID3D12GraphicsCommandList*>(c->get_native()))
          native->IASetVertexBuffers(static_cast<UINT>(i), static_cast<UINT>(j - i), nullptr);
      } else {
        c->bind_vertex_buffers(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i),
                               reinterpret_cast<const reshade::api::resource*>(&s.vertex_buffers[i]), &s.vertex_buffer_offsets[i],
                               &s.vertex_buffer_strides[i]);
      }
      i = j;
    }
    if (s.changed[kChangedIndexBuffer] != 0) c->bind_index_buffer({s.index_buffer}, s.index_buffer_offset, s.index_size);
    if constexpr (kD3D1011<B>) {
      if (const StageDescriptorMaps* maps = s.descriptor_maps())
        for (int k = 0; k < 5; ++k) StageSet(maps, k);
    } else if constexpr (kD3D12<B>) {
      TableArray(kGraphicsStages, s.graphics_table_layout, b.graphics_tables, s.changed[kChangedGraphicsTables]);
      PushConstants(b.constant_blocks[0], kGraphicsStages, s.graphics_root_layout);
      // PushRecord can be called directly, since Each passes on only records that hold a layout.
      records.Each(kGraphicsStages, [&](const StageBindings& r) { PushRecord(r); });
    } else {
      TableSlots(kGraphicsStages, s.graphics_table_layout, b.graphics_tables, s.changed[kChangedGraphicsTables]);
      records.Each(kGraphicsStages, [&](const StageBindings& r) { PushRecord(r); });
    }
  }

  template <class B>
  void Compute(const B& b, const StageRecords& records) const {
    const CommonState& s = b.common;
    // The graphics stages were already pushed by Graphics, so only set 5, the compute stage, is
    // left here.
    if constexpr (kD3D1011<B>) {
      if (const StageDescriptorMaps* maps = s.descriptor_maps()) StageSet(maps, 5);
      return;
    } else {
      if constexpr (kD3D12<B>) {
        TableArray(kComputeStage, s.compute_table_layout, b.compute_tables, s.changed[kChangedComputeTables]);
        PushConstants(b.constant_blocks[1], kComputeStages, s.compute_root_layout);
      } else {
        TableSlots(kComputeStage, s.compute_table_layout, b.compute_tables, s.changed[kChangedComputeTables]);
      }
      // Only the first record with the compute stage, whether it holds a layout or not.
      if (records.first_compute < records.count) PushDescriptors(records.records[records.first_compute]);
    }
  }

  template <class B>
  void Apply(const B& b) const {
    const CommonState& s = b.common;
    // Pipelines go first, oldest bind first, so where two binds cover the same stage the newer one
    // ends up in effect, as it did when captured.
    for (const BoundPipelineSlot& p : s.ordered_pipelines)
      c->bind_pipeline(static_cast<pipeline_stage>(p.stage), {p.pipeline});
    // The number of stage records expected for this body type, known at compile time so that the
    // scan in Of can unroll.
    constexpr std::size_t kStages = [] {
      if constexpr (kD3D12<B>)
        return std::size_t{2};
      else
        return B::kStages;
    }();
    const StageRecords records = StageRecords::Of<kStages>(s);
    Graphics(b, records);
    Compute(b, records);
    if constexpr (kD3D12<B>) {
      DynamicStates(s, 3);
    } else {
      // 0xB000 is the host's number for Direct3D 11, which has no ray tracing, so nothing is left
      // to send.
      if (s.body_api == 0xB000) return;
      DynamicStates(s, 3);
      TableSlots(kRayTracingStages, s.ray_tracing_table_layout, b.ray_tracing_tables, s.changed[kChangedRayTracingTables]);
      records.Each(kRayTracingStages, [&](const StageBindings& r) { PushRecord(r); });
    }
  }
};

}  // namespace

namespace {

// One object on every path, so that it is built where the caller keeps it; made engaged
// at once (an empty optional of it starts with zeroing all of its ten kilobytes).
std::optional<Snapshot> CaptureRecord(command_list* cmd_list, CommandListState* record) {
  std::optional<Snapshot> snapshot(std::in_place);
  try {
    snapshot->command_list = cmd_list;
    // The visitor gets the record in its concrete type, which picks the branch at compile time.
    // The result is false when the record's API matches no known type.
    const bool known = VisitRecord(record, [&](auto& r) {
      using R = std::decay_t<decltype(r)>;
      if constexpr (std::is_same_v<R, D3D12Record>) {
        // The body is copied straight into the snapshot's variant, and the rest is filled in
        // there.
        SnapshotOfD3D12(r, snapshot->body.template emplace<D3D12SnapshotState>(r.body));
      } else {
        using B = typename R::body_type;
        B& body = snapshot->body.template emplace<B>(r.body);
        // The order matters: the tracked body is copied first, and the native reads below then
        // overwrite the parts the device can report. What they can't read keeps its tracked value.
        body.common.ordered_pipelines = OrderedPipelines(r.tail);
        if constexpr (std::is_same_v<B, D3D9State>) {
          // For Direct3D 9 and 10 the native object behind the command list is the device itself.
          // When it is null, the tracked values are used unchanged.
          if (auto* device = reinterpret_cast<IDirect3DDevice9*>(cmd_list->get_native()))
            CaptureD3D9NativeState(device, body.common, snapshot->sampler_states);
        }
        if constexpr (std::is_same_v<B, D3D10State>) {
          if (auto* device = reinterpret_cast<ID3D10Device*>(cmd_list->get_native()))
            CaptureD3D10NativeState(device, body.common);
        }
        if constexpr (std::is_same_v<B, D3D11State>) {
          // A list without a native context has nothing to read back: the record stands.
          if (auto* context = reinterpret_cast<ID3D11DeviceContext*>(cmd_list->get_native()))
            CaptureD3D11NativeState(context, body.common);
        }
      }
    });
    if (!known) {
      Log(LogLevel::error) << "utils::state::CaptureState(record of unknown device API " << record->api << ")";
      // The optional was engaged from the start, so a failure has to empty it; otherwise the
      // caller would receive a snapshot without a body.
      snapshot.reset();
    }
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "utils::state::CaptureState(" << e.what() << ")";
    // An exception, such as a failed allocation, can leave the body half filled. It is dropped
    // whole, so callers see either a full snapshot or none.
    snapshot.reset();
  }
  return snapshot;
}

}  // namespace

std::optional<Snapshot> CaptureState(command_list* cmd_list) {
  // Only a shared payload whose first option byte is 0 turns capture off. When there is no
  // payload, the record lookup decides.
  if (TrackingOptions* p = StorePayload(); p != nullptr && p->bytes[0] == 0) return std::nullopt;
  CommandListState* record = GetRecord(cmd_list);
  // A command list without a record gives an empty result with no log entry, unlike the failures
  // inside CaptureRecord.
  if (record == nullptr) return std::nullopt;
  return CaptureRecord(cmd_list, record);
}

void ApplyState(command_list* cmd_list, const Snapshot::Body& body) {
  if (cmd_list == nullptr) return;
  // Index 0 is the empty alternative of the variant, as in a snapshot that was never filled. The
  // command list is left untouched.
  if (body.index() == 0) {
    Log(LogLevel::error) << "utils::state::ApplyState(snapshot holds no state)";
    return;
  }
  const Applier applier{cmd_list};
  std::visit(
      [&](const auto& b) {
        // The empty alternative has no common state, so Apply wouldn't compile for it; the check
        // above has already turned it away at run time.
        if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) applier.Apply(b);
      },
      body);
}

}  // namespace talvex::utils::state
