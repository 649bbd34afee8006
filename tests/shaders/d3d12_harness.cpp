/*
 * Draws one triangle with a given shader pair on a Direct3D 12 device and copies the resulting
 * pixels back to the CPU. TheDevice makes the device, queue, allocator, list and fence once and
 * shares them between calls; the other Direct3D objects belong to a single RunDraw. That call
 * uploads its inputs, records copies, clear, draw and readback into the shared list, submits it
 * and waits for the fence before it reads pixels or releases resources. Because the allocator and
 * list are reused without a lock, draws have to run one at a time.
 */
#include "d3d12_harness.h"

// vkd3d's headers: aggregate returns through an out-pointer as the ABI has them, and the
// interface ids defined in this file unless the renderer linked beside it defines them.
#define WIDL_EXPLICIT_AGGREGATE_RETURNS
#define NOMINMAX
#ifndef TALVEX_RENDER
#define INITGUID
#endif
#include <vkd3d_utils.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "dxbc/dxbc.h"
#include "sim/render/d3d_traps.h"

namespace talvex::shader_test {

using sim::render::SpellOutMovSwizzles;

namespace {

// Owns one reference and releases it on destruction. Copying is off because two owners would
// release the same reference twice; moving is off with it, so a vector of these has to be built at
// its final size.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
  // Hands out the raw address without releasing what is held, so it belongs on an empty pointer
  // only.
  void** Out() { return reinterpret_cast<void**>(&p); }
};

// Members are released in reverse order, so the device, declared first, goes last. A non-empty
// failure marks the whole record as unusable.
struct Device {
  Com<ID3D12Device> device;
  Com<ID3D12CommandQueue> queue;
  Com<ID3D12CommandAllocator> allocator;
  Com<ID3D12GraphicsCommandList> list;
  Com<ID3D12Fence> fence;
  HANDLE event = nullptr;
  uint64_t fence_value = 0;
  std::string failure;
};

// One device for the whole test run.
Device& TheDevice() {
  static Device d;
  static std::once_flag once;
  // Runs on the first call only, so a failure is remembered and later calls report it without
  // trying again.
  std::call_once(once, [] {
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, d.device.Out()))) {
      d.failure = "no Direct3D 12 device (vkd3d on a Vulkan driver)";
      return;
    }
    D3D12_COMMAND_QUEUE_DESC queue_desc{};
    queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    if (FAILED(d.device->CreateCommandQueue(&queue_desc, IID_ID3D12CommandQueue, d.queue.Out())) ||
        FAILED(d.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                d.allocator.Out())) ||
        FAILED(d.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, d.allocator.p, nullptr,
                                           IID_ID3D12GraphicsCommandList, d.list.Out())) ||
        FAILED(d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, d.fence.Out()))) {
      d.failure = "device objects cannot be made";
      return;
    }
    // A new list starts out open, while RunDraw begins with Reset, which needs a closed one.
    d.list->Close();
    d.event = vkd3d_create_event();
  });
  return d;
}

// Always returns false, so a caller can report and leave in one statement; a null error just drops
// the text.
bool Fail(std::string* error, const char* what) {
  if (error != nullptr) *error = what;
  return false;
}

// One mip, one layer and one sample of four 32-bit floats: 16 bytes a texel, the figure behind the
// pitch sums in RunDraw.
D3D12_RESOURCE_DESC Texture2D(uint32_t width, uint32_t height, D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = flags;
  return desc;
}

D3D12_RESOURCE_DESC Buffer(uint64_t size) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return desc;
}

D3D12_RESOURCE_BARRIER Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES from,
                                  D3D12_RESOURCE_STATES to) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = from;
  barrier.Transition.StateAfter = to;
  return barrier;
}

// Describes linear texel rows inside a buffer. The pitch has to be a multiple of 256 bytes, and
// the offset stays 0 unless the caller sets it.
D3D12_TEXTURE_COPY_LOCATION Footprint(ID3D12Resource* buffer, uint32_t width, uint32_t height,
                                      uint32_t pitch) {
  D3D12_TEXTURE_COPY_LOCATION loc{};
  loc.pResource = buffer;
  loc.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  loc.PlacedFootprint.Footprint.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
  loc.PlacedFootprint.Footprint.Width = width;
  loc.PlacedFootprint.Footprint.Height = height;
  loc.PlacedFootprint.Footprint.Depth = 1;
  loc.PlacedFootprint.Footprint.RowPitch = pitch;
  return loc;
}

D3D12_TEXTURE_COPY_LOCATION Subresource(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION loc{};
  loc.pResource = texture;
  loc.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  loc.SubresourceIndex = 0;
  return loc;
}

}  // namespace

// The first call to reach TheDevice creates the device; why is written only on failure.
bool DeviceAvailable(std::string* why) {
  Device& d = TheDevice();
  if (!d.failure.empty() && why != nullptr) *why = d.failure;
  return d.failure.empty();
}

// Validates the input, builds the pipeline and resources, records one command list, then waits and
// copies the pixels out. Each early return leaves out untouched, since it is written only after
// the readback buffer has been mapped; out must not be null, while error may be.
bool RunDraw(const Draw& draw, Targets* out, std::string* error) {
  Device& d = TheDevice();
  if (!d.failure.empty()) return Fail(error, d.failure.c_str());
  ID3D12Device* device = d.device.p;
  // Rounds a row of 16-byte texels up to the 256-byte pitch that texture copies need: width 3
  // gives 48 bytes and a pitch of 256, width 17 gives 272 and 512.
  const uint32_t pitch = (draw.width * 16 + 255) & ~255u;
  // The single texture is a shorthand: it counts only when the list is empty, and becomes a
  // point-sampled entry of the draw's own size.
  std::vector<Texture> sources = draw.textures;
  if (sources.empty() && !draw.texture.empty())
    sources.push_back({draw.width, draw.height, draw.texture, false});
  const bool textured = !sources.empty();
  // The upload loop reads width × 4 floats for every row, so a short vector would be read past its
  // end. A 2 by 3 texture needs exactly 24 floats.
  for (const Texture& t : sources)
    if (t.width == 0 || t.height == 0 || t.rgba.size() != size_t(t.width) * t.height * 4)
      return Fail(error, "texture size");
  if (sources.size() > 16) return Fail(error, "texture count");
  if (draw.targets == 0 || draw.targets > 8) return Fail(error, "target count");

  // Root signature: the textures in a table, the constants, the buffer views, a sampler per
  // texture (point at s0 when there is none).
  D3D12_DESCRIPTOR_RANGE range{};
  // The base register stays 0, so source i lands at register t(i) in space 0.
  range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  range.NumDescriptors = UINT(sources.size());
  // The order of these pushes is a contract: the recording below counts param through the same
  // sequence of table, constants and buffer views, and skips the same absent parts. With two
  // textures, no constants and one buffer, the table is 0 and the buffer view 1.
  std::vector<D3D12_ROOT_PARAMETER> params;
  if (textured) {
    D3D12_ROOT_PARAMETER p{};
    p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    p.DescriptorTable.NumDescriptorRanges = 1;
    p.DescriptorTable.pDescriptorRanges = &range;
    p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    params.push_back(p);
  }
  if (!draw.constants.empty()) {
    D3D12_ROOT_PARAMETER p{};
    p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    p.Constants.ShaderRegister = draw.constant_register;
    p.Constants.RegisterSpace = draw.constant_space;
    p.Constants.Num32BitValues = uint32_t(draw.constants.size());
    p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    params.push_back(p);
  }
  for (const ConstantBuffer& cb : draw.constant_buffers) {
    D3D12_ROOT_PARAMETER p{};
    p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    p.Descriptor.ShaderRegister = cb.reg;
    p.Descriptor.RegisterSpace = cb.space;
    p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    params.push_back(p);
  }
  // At least one sampler is declared, so a shader that names s0 but has no texture still finds it
  // in the root signature.
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers(std::max<size_t>(sources.size(), 1));
  for (size_t i = 0; i < samplers.size(); ++i) {
    D3D12_STATIC_SAMPLER_DESC& sampler = samplers[i];
    const bool linear = i < sources.size() && sources[i].linear;
    sampler.Filter = linear ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
    sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    sampler.MaxLOD = 1000.0f;
    sampler.ShaderRegister = UINT(i);
    sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  // The input layout flag stays unset and the pipeline has no layout, so the vertex shader has to
  // make its positions without vertex data, for example from the vertex index.
  D3D12_ROOT_SIGNATURE_DESC rs_desc{};
  rs_desc.NumParameters = UINT(params.size());
  rs_desc.pParameters = params.data();
  rs_desc.NumStaticSamplers = UINT(samplers.size());
  rs_desc.pStaticSamplers = samplers.data();
  Com<ID3DBlob> rs_blob, rs_error;
  if (FAILED(D3D12SerializeRootSignature(&rs_desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &rs_blob.p, &rs_error.p)))
    return Fail(error, "root signature cannot be serialised");
  Com<ID3D12RootSignature> root;
  if (FAILED(device->CreateRootSignature(0, rs_blob->GetBufferPointer(), rs_blob->GetBufferSize(),
                                         IID_ID3D12RootSignature, root.Out())))
    return Fail(error, "root signature cannot be made");

  // These copies have to outlive the pipeline creation, because the description keeps bare
  // pointers into them.
  const std::vector<uint8_t> vs = SpellOutMovSwizzles(draw.vertex_shader);
  const std::vector<uint8_t> ps = SpellOutMovSwizzles(draw.pixel_shader);
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pso_desc{};
  pso_desc.pRootSignature = root.p;
  pso_desc.VS = {vs.data(), vs.size()};
  pso_desc.PS = {ps.data(), ps.size()};
  // A zeroed description masks off every colour channel and, below, every sample, so both masks
  // are opened explicitly; without them the targets would keep the clear colour.
  for (uint32_t i = 0; i < 8; ++i) pso_desc.BlendState.RenderTarget[i].RenderTargetWriteMask = 0xf;
  pso_desc.SampleMask = 0xffffffff;
  pso_desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  pso_desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  pso_desc.RasterizerState.DepthClipEnable = TRUE;
  pso_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  pso_desc.NumRenderTargets = draw.targets;
  for (uint32_t i = 0; i < draw.targets; ++i) pso_desc.RTVFormats[i] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  pso_desc.SampleDesc.Count = 1;
  Com<ID3D12PipelineState> pso;
  if (FAILED(device->CreateGraphicsPipelineState(&pso_desc, IID_ID3D12PipelineState, pso.Out())))
    return Fail(error, "pipeline cannot be made from these shaders");

  D3D12_HEAP_PROPERTIES default_heap{}, upload_heap{}, readback_heap{};
  default_heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  upload_heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  readback_heap.Type = D3D12_HEAP_TYPE_READBACK;

  // Render targets and their views.
  D3D12_DESCRIPTOR_HEAP_DESC rtv_heap_desc{};
  rtv_heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
  rtv_heap_desc.NumDescriptors = draw.targets;
  Com<ID3D12DescriptorHeap> rtv_heap;
  if (FAILED(device->CreateDescriptorHeap(&rtv_heap_desc, IID_ID3D12DescriptorHeap, rtv_heap.Out())))
    return Fail(error, "descriptor heap");
  const UINT rtv_step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  std::vector<Com<ID3D12Resource>> targets(draw.targets);
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> rtvs(draw.targets);
  D3D12_CLEAR_VALUE clear{};
  clear.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
  std::memcpy(clear.Color, draw.clear.data(), sizeof(clear.Color));
  const D3D12_RESOURCE_DESC target_desc =
      Texture2D(draw.width, draw.height, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  for (uint32_t i = 0; i < draw.targets; ++i) {
    if (FAILED(device->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE, &target_desc,
                                               D3D12_RESOURCE_STATE_RENDER_TARGET, &clear, IID_ID3D12Resource,
                                               targets[i].Out())))
      return Fail(error, "render target");
    rtvs[i] = rtv_heap->GetCPUDescriptorHandleForHeapStart();
    rtvs[i].ptr += size_t(i) * rtv_step;
    device->CreateRenderTargetView(targets[i].p, nullptr, rtvs[i]);
  }

  // The source textures, each through an upload buffer.
  std::vector<Com<ID3D12Resource>> textures(sources.size()), uploads(sources.size());
  // The upload buffers above and the heap below sit at function scope because the GPU reads them
  // long after the block that fills them, up to the fence wait.
  std::vector<uint32_t> pitches(sources.size());
  Com<ID3D12DescriptorHeap> srv_heap;
  if (textured) {
    D3D12_DESCRIPTOR_HEAP_DESC srv_heap_desc{};
    srv_heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    srv_heap_desc.NumDescriptors = UINT(sources.size());
    srv_heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    if (FAILED(device->CreateDescriptorHeap(&srv_heap_desc, IID_ID3D12DescriptorHeap, srv_heap.Out())))
      return Fail(error, "descriptor heap");
    const UINT srv_step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    for (size_t i = 0; i < sources.size(); ++i) {
      const Texture& t = sources[i];
      pitches[i] = (t.width * 16 + 255) & ~255u;
      const D3D12_RESOURCE_DESC tex_desc = Texture2D(t.width, t.height, D3D12_RESOURCE_FLAG_NONE);
      const D3D12_RESOURCE_DESC up_desc = Buffer(uint64_t(pitches[i]) * t.height);
      if (FAILED(device->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE, &tex_desc,
                                                 D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_ID3D12Resource,
                                                 textures[i].Out())) ||
          FAILED(device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE, &up_desc,
                                                 D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                 IID_ID3D12Resource, uploads[i].Out())))
        return Fail(error, "texture");
      void* mapped = nullptr;
      if (FAILED(uploads[i]->Map(0, nullptr, &mapped))) return Fail(error, "upload map");
      // Rows are copied one by one since the buffer pads each to its pitch: at width 3, 48 bytes
      // are written and the next row starts at byte 256.
      for (uint32_t y = 0; y < t.height; ++y)
        std::memcpy(static_cast<uint8_t*>(mapped) + size_t(y) * pitches[i],
                    t.rgba.data() + size_t(y) * t.width * 4, size_t(t.width) * 16);
      uploads[i]->Unmap(0, nullptr);
      D3D12_CPU_DESCRIPTOR_HANDLE handle = srv_heap->GetCPUDescriptorHandleForHeapStart();
      handle.ptr += i * srv_step;
      device->CreateShaderResourceView(textures[i].p, nullptr, handle);
    }
  }

  // The constant buffers, in upload memory that the GPU reads directly.
  std::vector<Com<ID3D12Resource>> cbuffers(draw.constant_buffers.size());
  for (size_t i = 0; i < cbuffers.size(); ++i) {
    const std::vector<float>& data = draw.constant_buffers[i].data;
    // A constant buffer view covers 256-byte blocks, so the size is rounded up: 20 floats are 80
    // bytes and take 256, 65 floats are 260 and take 512.
    const D3D12_RESOURCE_DESC cb_desc = Buffer((data.size() * 4 + 255) & ~size_t(255));
    // Empty data is refused first, as a buffer of size 0 cannot be created.
    if (data.empty() || FAILED(device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE, &cb_desc,
                                                               D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                               IID_ID3D12Resource, cbuffers[i].Out())))
      return Fail(error, "constant buffer");
    void* mapped = nullptr;
    if (FAILED(cbuffers[i]->Map(0, nullptr, &mapped))) return Fail(error, "constant buffer map");
    std::memcpy(mapped, data.data(), data.size() * 4);
    cbuffers[i]->Unmap(0, nullptr);
  }

  const D3D12_RESOURCE_DESC readback_desc = Buffer(uint64_t(pitch) * draw.height * draw.targets);
  Com<ID3D12Resource> readback;
  if (FAILED(device->CreateCommittedResource(&readback_heap, D3D12_HEAP_FLAG_NONE, &readback_desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_ID3D12Resource,
                                             readback.Out())))
    return Fail(error, "readback buffer");

  ID3D12GraphicsCommandList* list = d.list.p;
  // Resetting the allocator is allowed only once the GPU has finished with its commands, which is
  // what the wait at the end of the previous draw is for.
  d.allocator->Reset();
  list->Reset(d.allocator.p, pso.p);
  // Each texture is filled from its upload buffer, then moved to a state that covers reads from
  // the pixel shader only.
  for (size_t i = 0; i < sources.size(); ++i) {
    D3D12_TEXTURE_COPY_LOCATION dst = Subresource(textures[i].p);
    D3D12_TEXTURE_COPY_LOCATION src =
        Footprint(uploads[i].p, sources[i].width, sources[i].height, pitches[i]);
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    const D3D12_RESOURCE_BARRIER b =
        Transition(textures[i].p, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &b);
  }
  list->SetGraphicsRootSignature(root.p);
  UINT param = 0;
  if (textured) {
    ID3D12DescriptorHeap* heaps[] = {srv_heap.p};
    list->SetDescriptorHeaps(1, heaps);
    list->SetGraphicsRootDescriptorTable(param++, srv_heap->GetGPUDescriptorHandleForHeapStart());
  }
  if (!draw.constants.empty())
    list->SetGraphicsRoot32BitConstants(param++, UINT(draw.constants.size()), draw.constants.data(), 0);
  for (const Com<ID3D12Resource>& cb : cbuffers)
    list->SetGraphicsRootConstantBufferView(param++, cb->GetGPUVirtualAddress());
  // Pixels that the triangle misses or the shader discards come back as this colour.
  for (uint32_t i = 0; i < draw.targets; ++i)
    list->ClearRenderTargetView(rtvs[i], draw.clear.data(), 0, nullptr);
  list->OMSetRenderTargets(draw.targets, rtvs.data(), FALSE, nullptr);
  const D3D12_VIEWPORT viewport{0.0f, 0.0f, float(draw.width), float(draw.height), 0.0f, 1.0f};
  const D3D12_RECT scissor{0, 0, LONG(draw.width), LONG(draw.height)};
  list->RSSetViewports(1, &viewport);
  // The scissor test cannot be turned off in Direct3D 12, and a rectangle left unset would cut the
  // whole triangle away.
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(3, 1, 0, 0);
  for (uint32_t i = 0; i < draw.targets; ++i) {
    // The targets are made afresh in each call, so they need no move back to the render target
    // state.
    const D3D12_RESOURCE_BARRIER b =
        Transition(targets[i].p, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION dst = Footprint(readback.p, draw.width, draw.height, pitch);
    dst.PlacedFootprint.Offset = uint64_t(pitch) * draw.height * i;
    D3D12_TEXTURE_COPY_LOCATION src = Subresource(targets[i].p);
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  }
  // Errors made while recording surface here, not in the recording calls, which return nothing.
  if (FAILED(list->Close())) return Fail(error, "command list");
  ID3D12CommandList* lists[] = {list};
  d.queue->ExecuteCommandLists(1, lists);
  // Waited for without a time-out: a software device on a loaded machine can be slow.
  d.queue->Signal(d.fence.p, ++d.fence_value);
  d.fence->SetEventOnCompletion(d.fence_value, d.event);
  // After this wait the readback holds the finished pixels, the allocator may be reset again, and
  // the local resources may be released without the GPU still using them. The fence value rises by
  // one per draw, so each draw waits for a value of its own.
  vkd3d_wait_event(d.event, VKD3D_INFINITE);

  void* mapped = nullptr;
  if (FAILED(readback->Map(0, nullptr, &mapped))) return Fail(error, "readback map");
  out->assign(draw.targets, {});
  for (uint32_t i = 0; i < draw.targets; ++i) {
    auto& pixels = (*out)[i];
    pixels.resize(size_t(draw.width) * draw.height);
    // Drops the row padding: each row is read at the pitch but stored directly after the one
    // before, 16 bytes a pixel.
    for (uint32_t y = 0; y < draw.height; ++y)
      std::memcpy(pixels.data() + size_t(y) * draw.width,
                  static_cast<const uint8_t*>(mapped) + (size_t(i) * draw.height + y) * pitch,
                  size_t(draw.width) * 16);
  }
  readback->Unmap(0, nullptr);
  return true;
}

}  // namespace talvex::shader_test
