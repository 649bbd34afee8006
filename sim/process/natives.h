// Simulated native command lists of the test builds, behind a host command list's
// get_native. On Linux a Direct3D 9 or 10 list gets its device and a Direct3D 11 list an
// ID3D11DeviceContext1, whose state the list's host binds set as the native calls would,
// with stand-in buffers, views and samplers for the host's handles (named as those are); a
// Direct3D 12 list gets an ID3D12GraphicsCommandList whose calls are trace lines of their
// host list ("native NAME(ARGS)"). Every object counts its references; objects live until
// the process is reset, so a reference released once too often is counted, not a crash.
// The Windows test host models none: its Direct3D 9 to 12 lists have a native of 0.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/api.h"
#include "platform/windows.h"
#include "sim/process/dxgi.h"

namespace talvex::sim {

class CommandList;
class Device;

// What a script's device line asks of the native objects of its lists.
struct NativeOptions {
  uint32_t feature_level = 0xb000;
  bool context1 = true;
  std::set<std::string> fail;  // getters that fail, by method name
};

#ifndef _WIN32
class NativeD3D12List final : public ID3D12GraphicsCommandList, public RefCounted {
 public:
  explicit NativeD3D12List(CommandList* list) : list_(list) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void SetGraphicsRootUnorderedAccessView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override;
  void IASetVertexBuffers(UINT StartSlot, UINT NumViews, const D3D12_VERTEX_BUFFER_VIEW* pViews) override;

  // The host list is gone: calls through a reference kept past it are dropped.
  void Detach() { list_ = nullptr; }

 private:
  CommandList* list_;
};

// A Direct3D 12 device's native object: its descriptor copies go to the host device, which
// keeps what each view's descriptor shows.
class NativeD3D12Device final : public ID3D12Device, public RefCounted {
 public:
  explicit NativeD3D12Device(Device* device) : device_(device) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void CopyDescriptorsSimple(UINT NumDescriptors, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptorRangeStart,
                             D3D12_CPU_DESCRIPTOR_HANDLE SrcDescriptorRangeStart,
                             D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapsType) override;

  // The host device is gone: calls through a reference kept past it are dropped.
  void Detach() { device_ = nullptr; }

 private:
  Device* device_;
};

class NativeD3D11Device final : public ID3D11Device, public RefCounted {
 public:
  explicit NativeD3D11Device(const NativeOptions& options) : options_(options) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return static_cast<D3D_FEATURE_LEVEL>(options_.feature_level); }

 private:
  NativeOptions options_;
};

// A stand-in buffer, view or sampler for one host handle.
template <class I>
class NativeD3D11Child final : public I, public RefCounted {
 public:
  explicit NativeD3D11Child(NativeD3D11Device* device) : device_(device) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void GetDevice(ID3D11Device** device) override {
    if (device == nullptr) return;
    device_->AddRef();
    *device = device_;
  }

 private:
  NativeD3D11Device* device_;
};

using NativeBuffer = NativeD3D11Child<ID3D11Buffer>;
using NativeSrv = NativeD3D11Child<ID3D11ShaderResourceView>;
using NativeUav = NativeD3D11Child<ID3D11UnorderedAccessView>;
using NativeSampler = NativeD3D11Child<ID3D11SamplerState>;

// A Direct3D 9 list's native object is its device, which its host binds set streams and
// indices on; sampler states hold the API's defaults.
// One stand-in serves as a vertex and an index buffer, under an address for each.
class NativeD3D9Buffer final : public IDirect3DVertexBuffer9, public IDirect3DIndexBuffer9, public RefCounted {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetDesc(D3DINDEXBUFFER_DESC* desc) override;
  // The format of its last bind as indices.
  D3DFORMAT format = D3DFMT_UNKNOWN;
  const std::set<std::string>* fail = nullptr;
};

class NativeD3D9Device final : public IDirect3DDevice9, public RefCounted {
 public:
  explicit NativeD3D9Device(const NativeOptions& options) : options_(options) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetDeviceCaps(D3DCAPS9* caps) override;
  HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) override;
  HRESULT GetStreamSource(UINT stream, IDirect3DVertexBuffer9** buffer, UINT* offset, UINT* stride) override;
  HRESULT GetIndices(IDirect3DIndexBuffer9** buffer) override;
  // A "dev" line of the device that the stand-in is the native of; fails with
  // D3DERR_INVALIDCALL when Natives::set_dialog_box_mode is armed.
  HRESULT SetDialogBoxMode(BOOL enable) override;
  void set_owner(const Device* owner) { owner_ = owner; }
  HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) override;
  // A "dev" line of the device with the surfaces as the host's resource handles they stand
  // for; D3DERR_INVALIDCALL when either is no resource of that device, or when armed
  // (GraphicsDlls::stretch_rect).
  HRESULT StretchRect(IDirect3DSurface9* source, const RECT* source_rect, IDirect3DSurface9* dest,
                      const RECT* dest_rect, D3DTEXTUREFILTERTYPE filter) override;

  void SetStreams(uint32_t first, uint32_t count, NativeD3D9Buffer* const* buffers, const uint64_t* offsets,
                  const uint32_t* strides);
  void SetIndices(NativeD3D9Buffer* buffer, uint32_t index_size);
  const NativeOptions& options() const { return options_; }
  // The references its bindings hold on `object`.
  long Holds(const RefCounted* object) const;

  static constexpr UINT kMaxStreams = 16;

 private:
  bool Fails(const char* method) const { return options_.fail.count(method) != 0; }
  NativeOptions options_;
  const Device* owner_ = nullptr;  // the host device whose native this is; null for a list's
  NativeD3D9Buffer* streams_[kMaxStreams] = {};
  UINT offsets_[kMaxStreams] = {};
  UINT strides_[kMaxStreams] = {};
  NativeD3D9Buffer* indices_ = nullptr;
  // Sampler states set since the device was made, by (sampler, type); the others read as
  // the API's defaults.
  std::map<std::pair<DWORD, DWORD>, DWORD> sampler_states_;
};

class NativeD3D10Device;

template <class I>
class NativeD3D10Child final : public I, public RefCounted {
 public:
  explicit NativeD3D10Child(NativeD3D10Device* device) : device_(device) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void GetDevice(ID3D10Device** device) override;

 private:
  NativeD3D10Device* device_;
};

using NativeD3D10Buffer = NativeD3D10Child<ID3D10Buffer>;
using NativeD3D10Srv = NativeD3D10Child<ID3D10ShaderResourceView>;
using NativeD3D10Sampler = NativeD3D10Child<ID3D10SamplerState>;

// A Direct3D 10 list's native object is its device, which holds the pipeline state.
class NativeD3D10Device final : public ID3D10Device, public RefCounted {
 public:
  explicit NativeD3D10Device(const NativeOptions& options) : options_(options) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
#define TALVEX_STAGE(S, K)                                                                  \
  void S##GetShaderResources(UINT first, UINT n, ID3D10ShaderResourceView** out) override { \
    Get(#S "GetShaderResources", stages_[K].views, 128, first, n, out);                     \
  }                                                                                         \
  void S##GetSamplers(UINT first, UINT n, ID3D10SamplerState** out) override {              \
    Get(#S "GetSamplers", stages_[K].samplers, 16, first, n, out);                          \
  }                                                                                         \
  void S##GetConstantBuffers(UINT first, UINT n, ID3D10Buffer** out) override {             \
    Get(#S "GetConstantBuffers", stages_[K].buffers, 14, first, n, out);                    \
  }
  TALVEX_STAGE(VS, 0)
  TALVEX_STAGE(GS, 1)
  TALVEX_STAGE(PS, 2)
#undef TALVEX_STAGE
  void IAGetVertexBuffers(UINT first, UINT n, ID3D10Buffer** buffers, UINT* strides, UINT* offsets) override;
  void IAGetIndexBuffer(ID3D10Buffer** buffer, DXGI_FORMAT* format, UINT* offset) override;
  void RSGetViewports(UINT* count, D3D10_VIEWPORT* viewports) override;

  // The host binds of the list; `stage` 0 vertex, 1 geometry, 2 pixel.
  void SetViewports(uint32_t first, uint32_t count, const reshade::api::viewport* viewports);
  void SetVertexBuffers(uint32_t first, uint32_t count, NativeD3D10Buffer* const* buffers, const uint64_t* offsets,
                        const uint32_t* strides);
  void SetIndexBuffer(NativeD3D10Buffer* buffer, uint64_t offset, uint32_t index_size);
  void SetSamplers(int stage, uint32_t first, uint32_t count, NativeD3D10Sampler* const* samplers);
  void SetViews(int stage, uint32_t first, uint32_t count, NativeD3D10Srv* const* views);
  void SetConstantBuffers(int stage, uint32_t first, uint32_t count, NativeD3D10Buffer* const* buffers);
  void ReleaseAll();
  long Holds(const RefCounted* object) const;

 private:
  bool Fails(const char* method) const { return options_.fail.count(method) != 0; }
  template <class T, class O>
  void Get(const char* method, T* const* slots, UINT size, UINT first, UINT n, O** out) {
    if (out == nullptr || Fails(method)) return;
    for (UINT i = 0; i < n; ++i) {
      T* v = first + i < size ? slots[first + i] : nullptr;
      if (v != nullptr) v->AddRef();
      out[i] = v;
    }
  }
  struct Stage {
    NativeD3D10Sampler* samplers[16] = {};
    NativeD3D10Srv* views[128] = {};
    NativeD3D10Buffer* buffers[14] = {};
  };
  NativeOptions options_;
  Stage stages_[3];
  D3D10_VIEWPORT viewports_[16] = {};
  UINT viewport_count_ = 0;
  NativeD3D10Buffer* vertex_buffers_[16] = {};
  UINT strides_[16] = {};
  UINT offsets_[16] = {};
  NativeD3D10Buffer* index_buffer_ = nullptr;
  DXGI_FORMAT index_format_ = DXGI_FORMAT_UNKNOWN;
  UINT index_offset_ = 0;
};

class NativeD3D11Context final : public ID3D11DeviceContext1, public RefCounted {
 public:
  NativeD3D11Context(NativeD3D11Device* device, const NativeOptions& options) : device_(device), options_(options) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void GetDevice(ID3D11Device** device) override;

#define TALVEX_STAGE(S, K)                                                                                  \
  void S##GetShaderResources(UINT first, UINT n, ID3D11ShaderResourceView** out) override {                 \
    Get(#S "GetShaderResources", stages_[K].views, 128, first, n, out);                                     \
  }                                                                                                         \
  void S##GetSamplers(UINT first, UINT n, ID3D11SamplerState** out) override {                              \
    Get(#S "GetSamplers", stages_[K].samplers, 16, first, n, out);                                          \
  }                                                                                                         \
  void S##GetConstantBuffers(UINT first, UINT n, ID3D11Buffer** out) override {                             \
    Get(#S "GetConstantBuffers", stages_[K].buffers, 14, first, n, out);                                    \
  }                                                                                                         \
  void S##GetConstantBuffers1(UINT first, UINT n, ID3D11Buffer** out, UINT* first_constant, UINT* count) override { \
    ConstantBuffers1(#S "GetConstantBuffers1", K, first, n, out, first_constant, count);                    \
  }
  TALVEX_STAGE(VS, 0)
  TALVEX_STAGE(HS, 1)
  TALVEX_STAGE(DS, 2)
  TALVEX_STAGE(GS, 3)
  TALVEX_STAGE(PS, 4)
  TALVEX_STAGE(CS, 5)
#undef TALVEX_STAGE
  void IAGetVertexBuffers(UINT first, UINT n, ID3D11Buffer** buffers, UINT* strides, UINT* offsets) override;
  void IAGetIndexBuffer(ID3D11Buffer** buffer, DXGI_FORMAT* format, UINT* offset) override;
  void RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) override;
  void OMGetRenderTargetsAndUnorderedAccessViews(UINT rtv_count, ID3D11RenderTargetView** rtvs,
                                                 ID3D11DepthStencilView** dsv, UINT uav_first, UINT uav_count,
                                                 ID3D11UnorderedAccessView** uavs) override;
  void CSGetUnorderedAccessViews(UINT first, UINT n, ID3D11UnorderedAccessView** out) override;

  // The host binds of the list, as the native calls would make them.
  void SetViewports(uint32_t first, uint32_t count, const reshade::api::viewport* viewports);
  void SetVertexBuffers(uint32_t first, uint32_t count, NativeBuffer* const* buffers, const uint64_t* offsets,
                        const uint32_t* strides);
  void SetIndexBuffer(NativeBuffer* buffer, uint64_t offset, uint32_t index_size);
  void SetSamplers(int stage, uint32_t first, uint32_t count, NativeSampler* const* samplers);
  void SetViews(int stage, uint32_t first, uint32_t count, NativeSrv* const* views);
  void SetConstantBuffers(int stage, uint32_t first, uint32_t count, NativeBuffer* const* buffers,
                          const reshade::api::buffer_range* ranges);
  void SetUavs(int stage, uint32_t first, uint32_t count, NativeUav* const* views);
  long Holds(const RefCounted* object) const;

 private:
  bool Fails(const char* method) const { return options_.fail.count(method) != 0; }
  template <class T, class O>
  void Get(const char* method, T* const* slots, UINT size, UINT first, UINT n, O** out) {
    if (out == nullptr || Fails(method)) return;
    for (UINT i = 0; i < n; ++i) {
      T* v = first + i < size ? slots[first + i] : nullptr;
      if (v != nullptr) v->AddRef();
      out[i] = v;
    }
  }
  void ConstantBuffers1(const char* method, int stage, UINT first, UINT n, ID3D11Buffer** out, UINT* first_constant,
                        UINT* count);

  struct Stage {
    NativeSampler* samplers[16] = {};
    NativeSrv* views[128] = {};
    NativeBuffer* buffers[14] = {};
    UINT first_constant[14] = {};
    UINT constant_count[14] = {};
  };
  NativeD3D11Device* device_;
  NativeOptions options_;
  Stage stages_[6];
  NativeUav* pixel_uavs_[64] = {};
  NativeUav* compute_uavs_[64] = {};
  D3D11_VIEWPORT viewports_[16] = {};
  UINT viewport_count_ = 0;
  NativeBuffer* vertex_buffers_[32] = {};
  UINT strides_[32] = {};
  UINT offsets_[32] = {};
  NativeBuffer* index_buffer_ = nullptr;
  DXGI_FORMAT index_format_ = DXGI_FORMAT_UNKNOWN;
  UINT index_offset_ = 0;
};
#endif

class Natives {
 public:
  static Natives& Get();
  void SetOptions(const Device* device, NativeOptions options);
  // A Direct3D 9 device's SetDialogBoxMode returns D3DERR_INVALIDCALL (it runs at init_device,
  // before the device's options are set).
  FailSwitch set_dialog_box_mode;
  // The native object of a new host command list of the device, or 0 when none is modelled.
  uint64_t NewCommandList(CommandList* list, reshade::api::device_api api);
  // The host list is destroyed: drops the process's reference on its native object and
  // gives the references still held on it (empty name) and on its stand-ins (their names).
  std::vector<std::pair<std::string, long>> ReleaseCommandList(uint64_t native);
  // The native object of a new host device, or 0 when none is modelled; its release.
  uint64_t NewDevice(Device* device, reshade::api::device_api api);
  void ReleaseDevice(uint64_t native);
  void Reset();

#ifndef _WIN32
  // The list's context, or null when its native is none.
  NativeD3D11Context* Context(uint64_t native);
  NativeD3D9Device* D3D9Device(uint64_t native);
  NativeD3D9Buffer* D3D9StandIn(NativeD3D9Device* device, uint64_t handle);
  NativeD3D10Device* D3D10Device(uint64_t native);
  template <class T>
  T* D3D10StandIn(NativeD3D10Device* device, uint64_t handle);
  // The stand-in of a host handle (or of a stand-in's address, as the add-on re-binds
  // them), made on first use; null for 0.
  template <class T>
  T* StandIn(NativeD3D11Context* context, uint64_t handle);
#endif

 private:
  std::mutex mutex_;
  std::map<const Device*, NativeOptions> options_;
  // Direct3D 9 devices' natives on the Windows host: only SetDialogBoxMode is modelled.
  std::vector<std::shared_ptr<void>> d3d9_device_stand_ins_;
#ifndef _WIN32
  struct ContextEntry {
    std::unique_ptr<NativeD3D11Device> device;
    std::unique_ptr<NativeD3D11Context> context;
    std::unique_ptr<NativeD3D9Device> d3d9;  // a Direct3D 9 list's, in place of the two above
    std::unique_ptr<NativeD3D10Device> d3d10;  // a Direct3D 10 list's, likewise
    // Stand-ins by host handle, each under the address that reaches the add-on.
    std::map<std::pair<int, uint64_t>, std::shared_ptr<RefCounted>> children;
    std::map<uint64_t, RefCounted*> by_address;
  };
  std::vector<std::unique_ptr<NativeD3D12List>> d3d12_lists_;
  std::vector<std::unique_ptr<NativeD3D12Device>> d3d12_devices_;
  std::vector<std::unique_ptr<NativeD3D9Device>> d3d9_devices_;
  std::vector<std::unique_ptr<ContextEntry>> contexts_;
  ContextEntry* Entry(uint64_t native);
  // The references still held on a list's stand-ins, less those the other lists' bindings
  // hold (the add-on re-binds stand-ins of one list on another).
  void HeldStandIns(const ContextEntry& e, std::vector<std::pair<std::string, long>>& held) const;
#endif
};

}  // namespace talvex::sim
