#include "sim/process/natives.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <string>

#include "sim/host/devices.h"
#include "sim/host/trace_text.h"
#ifndef _WIN32
#include "sim/process/graphics_dlls.h"
#endif

namespace talvex::sim {

namespace {

// The device's "dev" line for SetDialogBoxMode, and the result Natives::set_dialog_box_mode
// chooses.
HRESULT DialogBoxModeCall(const Device* owner, BOOL enable) {
  // The switch is asked once per call, so one armed failure is used up by one call from either
  // platform's device object.
  const HRESULT hr = Natives::Get().set_dialog_box_mode.Hit()
                         ? static_cast<HRESULT>(0x8876086Cu)  // D3DERR_INVALIDCALL
                         : S_OK;
  // Written whether or not the call fails, so the trace shows the attempt together with its result
  // code.
  owner->NativeCall("native SetDialogBoxMode(" + std::to_string(enable) + ")", Hex(static_cast<uint32_t>(hr)));
  return hr;
}

#ifdef _WIN32
// The Windows host's Direct3D 9 device native: an object whose interface table holds the
// real interface's slots up to SetDialogBoxMode (slot 20); the others answer E_NOTIMPL.
struct D3D9DeviceStandIn {
  // Must stay the first member: a COM caller reads the interface table's address from the start of
  // the object.
  void* const* vtable;
  // Not owned; the host device has to outlive each call made through this object.
  const Device* owner;
};
// Fills the IUnknown slots too, so this object has no reference count; Natives keeps it alive in
// d3d9_device_stand_ins_ until Reset.
HRESULT STDMETHODCALLTYPE NotModelled(void*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE StandInDialogBoxMode(D3D9DeviceStandIn* self, BOOL enable) {
  return DialogBoxModeCall(self->owner, enable);
}
// The table has to reach this slot, so its length is 21 entries, 0 to 20.
constexpr int kSetDialogBoxModeSlot = 20;
void* const* D3D9DeviceTable() {
  static void* table[kSetDialogBoxModeSlot + 1] = {};
  if (table[0] == nullptr) {
    for (int i = 0; i < kSetDialogBoxModeSlot; ++i) table[i] = reinterpret_cast<void*>(&NotModelled);
    table[kSetDialogBoxModeSlot] = reinterpret_cast<void*>(&StandInDialogBoxMode);
  }
  return table;
}
#endif

}  // namespace

#ifndef _WIN32
namespace {
inline constexpr IID kIID_ID3D12GraphicsCommandList = {
    0x5B160D0F, 0xAC1B, 0x4185, {0x8B, 0xA8, 0xB3, 0xAE, 0x42, 0xA5, 0xA4, 0x55}};

// Compares all 16 bytes of the two ids.
bool SameIid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

}  // namespace

// A caller that gets an object owes it one Release. The pointer given is the
// ID3D12GraphicsCommandList address, the same one NewCommandList reports, so the two compare
// equal. An unknown id nulls the output, so that no stale pointer is left behind.
HRESULT NativeD3D12List::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (SameIid(riid, IID_IUnknown) || SameIid(riid, kIID_ID3D12GraphicsCommandList)) {
    *object = static_cast<ID3D12GraphicsCommandList*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Answers for IUnknown alone: a request for ID3D12Device itself gets E_NOINTERFACE and a null
// output.
HRESULT NativeD3D12Device::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (SameIid(riid, IID_IUnknown)) {
    *object = static_cast<ID3D12Device*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void NativeD3D12Device::CopyDescriptorsSimple(UINT NumDescriptors, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptorRangeStart,
                                              D3D12_CPU_DESCRIPTOR_HANDLE SrcDescriptorRangeStart,
                                              D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapsType) {
  // Without a host device behind it the call does nothing.
  if (device_ == nullptr) return;
  // Of the heap type the host is told just whether it is the render target one; the other types
  // look alike to it.
  device_->NativeCopyDescriptors(NumDescriptors, DestDescriptorRangeStart.ptr, SrcDescriptorRangeStart.ptr,
                                 DescriptorHeapsType == D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
}

void NativeD3D12List::SetGraphicsRootUnorderedAccessView(UINT RootParameterIndex,
                                                         D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) {
  // Without a list behind it there is nowhere to record, so the call is dropped.
  if (list_ == nullptr) return;
  list_->Record("native SetGraphicsRootUnorderedAccessView(" + std::to_string(RootParameterIndex) + ", " +
                Hex(BufferLocation) + ")");
}

void NativeD3D12List::IASetVertexBuffers(UINT StartSlot, UINT NumViews, const D3D12_VERTEX_BUFFER_VIEW* pViews) {
  if (list_ == nullptr) return;
  // The text tells a null array from an empty one: a null pViews gives "null" even when NumViews
  // is 2, while a valid pointer with NumViews 0 gives "[]".
  std::string views = "null";
  if (pViews != nullptr) {
    views = "[";
    for (UINT i = 0; i < NumViews; ++i) {
      // Separator before each view but the first, so two views of 64 bytes and stride 16 read
      // "[{address, 64, 16}, {address, 64, 16}]".
      if (i != 0) views += ", ";
      views += "{" + Hex(pViews[i].BufferLocation) + ", " + std::to_string(pViews[i].SizeInBytes) + ", " +
               std::to_string(pViews[i].StrideInBytes) + "}";
    }
    views += "]";
  }
  list_->Record("native IASetVertexBuffers(" + std::to_string(StartSlot) + ", " + std::to_string(NumViews) + ", " +
                views + ")");
}

namespace {
// Shared by the classes that answer for IUnknown alone. The address stored is that of T itself, so
// a class with several interface bases has to cast self to one of them before calling, as
// NativeD3D9Buffer does.
template <class T>
HRESULT QueryFor(T* self, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (SameIid(riid, IID_IUnknown)) {
    *object = self;
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Replaces the slots' stand-ins, the context holding a reference on each as the real one does.
template <class T>
void Put(T** slots, uint32_t size, uint32_t first, uint32_t count, T* const* values) {
  // Slots past the table's end are dropped without an error: first 14 with count 4 in a table of
  // 16 writes slots 14 and 15. A null values array empties the range.
  for (uint32_t i = 0; i < count && first + i < size; ++i) {
    T* v = values != nullptr ? values[i] : nullptr;
    // The new reference is taken before the old one is dropped, so binding an object again in its
    // own slot does not bring its count to zero in between.
    if (v != nullptr) v->AddRef();
    if (slots[first + i] != nullptr) slots[first + i]->Release();
    slots[first + i] = v;
  }
}
// Counts slots, not objects: an object bound in three slots counts 3, matching the three
// references Put took for it. The cast to RefCounted adjusts the address, so that objects with
// different interface bases compare correctly.
template <class T>
long Count(T* const* slots, std::size_t n, const RefCounted* object) {
  long k = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i] != nullptr && static_cast<const RefCounted*>(slots[i]) == object) ++k;
  return k;
}
}  // namespace

// How many references this device's bindings hold on the object. HeldStandIns subtracts that from
// the object's count, so each table filled through Put has to be counted here, or the host's own
// bindings would be reported as held by a module.
long NativeD3D9Device::Holds(const RefCounted* object) const {
  return Count(streams_, kMaxStreams, object) + Count(&indices_, 1, object);
}

long NativeD3D10Device::Holds(const RefCounted* object) const {
  // The sizes repeat those given to Put in the setters; the single index buffer is counted as a
  // table of one.
  long k = Count(vertex_buffers_, 16, object) + Count(&index_buffer_, 1, object);
  for (const Stage& s : stages_) k += Count(s.samplers, 16, object) + Count(s.views, 128, object) + Count(s.buffers, 14, object);
  return k;
}

long NativeD3D11Context::Holds(const RefCounted* object) const {
  // Pixel and compute unordered access views sit in two tables outside the stages, so both are
  // added separately.
  long k = Count(vertex_buffers_, 32, object) + Count(&index_buffer_, 1, object) + Count(pixel_uavs_, 64, object) +
           Count(compute_uavs_, 64, object);
  for (const Stage& s : stages_) k += Count(s.samplers, 16, object) + Count(s.views, 128, object) + Count(s.buffers, 14, object);
  return k;
}

HRESULT NativeD3D9Buffer::QueryInterface(REFIID riid, void** object) {
  // The buffer is an index and a vertex buffer at once, with an IUnknown in each base. Going
  // through the index buffer side fixes which of the two addresses an IUnknown query gives.
  return QueryFor(static_cast<IDirect3DIndexBuffer9*>(this), riid, object);
}

HRESULT NativeD3D9Buffer::GetDesc(D3DINDEXBUFFER_DESC* desc) {
  if (desc == nullptr || (fail != nullptr && fail->count("GetDesc") != 0)) return E_FAIL;
  *desc = {};
  // Format is the one field filled, with what the last SetIndices stored; the rest of the
  // description reads zero.
  desc->Format = format;
  return S_OK;
}

HRESULT NativeD3D9Device::QueryInterface(REFIID riid, void** object) { return QueryFor(this, riid, object); }

HRESULT NativeD3D9Device::GetDeviceCaps(D3DCAPS9* caps) {
  if (caps == nullptr || Fails("GetDeviceCaps")) return E_FAIL;
  *caps = {};
  // The one capability filled in; it equals the length of the stream tables, so a caller that
  // loops up to MaxStreams stays within what GetStreamSource accepts.
  caps->MaxStreams = kMaxStreams;
  return S_OK;
}

HRESULT NativeD3D9Device::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) {
  if (value == nullptr || Fails("GetSamplerState")) return E_FAIL;
  // Accepts the 16 pixel samplers, the displacement map sampler 256 and the vertex samplers 257 to
  // 260. The type check also keeps the index into the 14 defaults in range.
  if (!(sampler < 16 || (sampler >= 256 && sampler <= 260)) || type < 1 || type > 13) return E_FAIL;
  // The API's defaults: wrap addressing, point filtering, no mipmaps, anisotropy 1.
  static constexpr DWORD kDefaults[14] = {0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
  // A state that was set wins; otherwise the default for its type is read. D3DSAMP_ADDRESSU is
  // type 1, so an untouched sampler answers 1, which is wrap.
  auto it = sampler_states_.find({sampler, static_cast<DWORD>(type)});
  *value = it != sampler_states_.end() ? it->second : kDefaults[type];
  return S_OK;
}

HRESULT NativeD3D9Device::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) {
  if (Fails("SetSamplerState")) return E_FAIL;
  // The same ranges as in GetSamplerState, so whatever is stored here can be read back there. The
  // value itself is not checked.
  if (!(sampler < 16 || (sampler >= 256 && sampler <= 260)) || type < 1 || type > 13) return E_FAIL;
  // A repeated set overwrites the earlier value for that pair of sampler and type.
  sampler_states_[{sampler, static_cast<DWORD>(type)}] = value;
  return S_OK;
}

HRESULT NativeD3D9Device::GetStreamSource(UINT stream, IDirect3DVertexBuffer9** buffer, UINT* offset, UINT* stride) {
  // Nothing is written when the call is refused: the caller's outputs keep their old values.
  if (buffer == nullptr || offset == nullptr || stride == nullptr || stream >= kMaxStreams ||
      Fails("GetStreamSource"))
    return E_FAIL;
  NativeD3D9Buffer* b = streams_[stream];
  // The caller receives a reference of its own and must release it; one it forgets shows up in the
  // held list of ReleaseCommandList. An empty stream gives a null buffer and still succeeds.
  if (b != nullptr) b->AddRef();
  *buffer = b;
  *offset = offsets_[stream];
  *stride = strides_[stream];
  return S_OK;
}

HRESULT NativeD3D9Device::GetIndices(IDirect3DIndexBuffer9** buffer) {
  if (buffer == nullptr || Fails("GetIndices")) return E_FAIL;
  // The caller owns this reference, as with GetStreamSource.
  if (indices_ != nullptr) indices_->AddRef();
  *buffer = indices_;
  return S_OK;
}

HRESULT NativeD3D9Device::SetDialogBoxMode(BOOL enable) {
  // Only NewDevice gives a device its owner. Those made for a command list have none, so this call
  // succeeds on them without a trace line.
  if (owner_ == nullptr) return S_OK;
  return DialogBoxModeCall(owner_, enable);
}

HRESULT NativeD3D9Device::StretchRect(IDirect3DSurface9* source, const RECT* source_rect, IDirect3DSurface9* dest,
                                      const RECT* dest_rect, D3DTEXTUREFILTERTYPE filter) {
  // The surface pointers are not dereferenced: their addresses are taken as the host's resource
  // handles.
  const uint64_t src = reinterpret_cast<uintptr_t>(source);
  const uint64_t dst = reinterpret_cast<uintptr_t>(dest);
  HRESULT hr = S_OK;
  // Without an owner there are no resources to look up and no trace to write to, so the call fails
  // silently.
  if (owner_ == nullptr) return static_cast<HRESULT>(0x8876086Cu);
  const auto resources = owner_->Resources();
  // The switch is asked first, so an armed failure is used up even if a surface is unknown to the
  // device. A null surface fails too unless the device lists a resource 0.
  if (GraphicsDlls::Get().stretch_rect.Hit() || resources.count(src) == 0 || resources.count(dst) == 0)
    hr = static_cast<HRESULT>(0x8876086Cu);  // D3DERR_INVALIDCALL
  // Failed calls are traced as well. The rectangles appear just as given or null, without their
  // coordinates.
  owner_->NativeCall("native StretchRect(" + Hex(src, 16) + ", " + (source_rect != nullptr ? "rect" : "null") + ", " +
                         Hex(dst, 16) + ", " + (dest_rect != nullptr ? "rect" : "null") + ", " +
                         std::to_string(static_cast<int>(filter)) + ")",
                     Hex(static_cast<uint32_t>(hr)));
  return hr;
}

void NativeD3D9Device::SetStreams(uint32_t first, uint32_t count, NativeD3D9Buffer* const* buffers,
                                  const uint64_t* offsets, const uint32_t* strides) {
  // Put takes the references; the loop below uses the same bounds, so buffers, offsets and strides
  // stay in step.
  Put(streams_, kMaxStreams, first, count, buffers);
  for (uint32_t i = 0; i < count && first + i < kMaxStreams; ++i) {
    // The host's offsets have 64 bits and Direct3D 9's have 32, so the upper half is cut off. A
    // missing array stores 0.
    offsets_[first + i] = offsets != nullptr ? static_cast<UINT>(offsets[i]) : 0;
    strides_[first + i] = strides != nullptr ? strides[i] : 0;
  }
}

void NativeD3D9Device::SetIndices(NativeD3D9Buffer* buffer, uint32_t index_size) {
  Put(&indices_, 1, 0, 1, &buffer);
  // Direct3D 9 keeps the index format on the buffer, not on the binding, so it is stored there for
  // GetDesc to report. A size other than 2 counts as 32-bit, and binding the buffer again with
  // another size changes its format.
  if (buffer != nullptr) buffer->format = index_size == 2 ? D3DFMT_INDEX16 : D3DFMT_INDEX32;
}

template <class I>
HRESULT NativeD3D10Child<I>::QueryInterface(REFIID riid, void** object) {
  return QueryFor(this, riid, object);
}
template <class I>
void NativeD3D10Child<I>::GetDevice(ID3D10Device** device) {
  // The caller must release the device it gets, or the list's device is reported as held.
  if (device == nullptr) return;
  device_->AddRef();
  *device = device_;
}

HRESULT NativeD3D10Device::QueryInterface(REFIID riid, void** object) { return QueryFor(this, riid, object); }

void NativeD3D10Device::IAGetVertexBuffers(UINT first, UINT n, ID3D10Buffer** buffers, UINT* strides, UINT* offsets) {
  // A failing getter of this kind returns nothing and leaves the outputs untouched, so the caller
  // sees whatever it put there beforehand.
  if (Fails("IAGetVertexBuffers")) return;
  Get("IAGetVertexBuffers", vertex_buffers_, 16, first, n, buffers);
  for (UINT i = 0; i < n; ++i) {
    // Slots past the table read as 0: first 15 with n 2 gives slot 15's stride, then 0.
    if (strides != nullptr) strides[i] = first + i < 16 ? strides_[first + i] : 0;
    if (offsets != nullptr) offsets[i] = first + i < 16 ? offsets_[first + i] : 0;
  }
}

void NativeD3D10Device::IAGetIndexBuffer(ID3D10Buffer** buffer, DXGI_FORMAT* format, UINT* offset) {
  if (Fails("IAGetIndexBuffer")) return;
  // Each output is optional; the reference is added only when the caller takes the buffer.
  if (buffer != nullptr) {
    if (index_buffer_ != nullptr) index_buffer_->AddRef();
    *buffer = index_buffer_;
  }
  if (format != nullptr) *format = index_format_;
  if (offset != nullptr) *offset = index_offset_;
}

void NativeD3D10Device::RSGetViewports(UINT* count, D3D10_VIEWPORT* viewports) {
  if (count == nullptr) return;
  // The method has no result code, so a failure appears as no viewports at all.
  if (Fails("RSGetViewports")) {
    *count = 0;
    return;
  }
  // A null array asks how many are bound.
  if (viewports == nullptr) {
    *count = viewport_count_;
    return;
  }
  // Copies the smaller of room and viewports bound, then writes that number back: with 3 bound and
  // room for 16 the caller gets 3 and a count of 3; with room for 2 it gets 2.
  const UINT n = std::min(*count, viewport_count_);
  for (UINT i = 0; i < n; ++i) viewports[i] = viewports_[i];
  *count = n;
}

void NativeD3D10Device::SetViewports(uint32_t first, uint32_t count, const reshade::api::viewport* viewports) {
  // Anything other than a replacement from slot 0 that fits the 16 entries leaves the earlier
  // viewports in place.
  if (first != 0 || count > 16) return;
  // A null array clears them whatever the count says, which also keeps the loop from reading it.
  viewport_count_ = viewports != nullptr ? count : 0;
  // Direct3D 10 viewports have whole-number positions and sizes, so fractions are cut off: a width
  // of 10.5 becomes 10. The depth range stays in floating point.
  for (uint32_t i = 0; i < viewport_count_; ++i)
    viewports_[i] = {static_cast<INT>(viewports[i].x),      static_cast<INT>(viewports[i].y),
                     static_cast<UINT>(viewports[i].width), static_cast<UINT>(viewports[i].height),
                     viewports[i].min_depth,                viewports[i].max_depth};
}

void NativeD3D10Device::SetVertexBuffers(uint32_t first, uint32_t count, NativeD3D10Buffer* const* buffers,
                                         const uint64_t* offsets, const uint32_t* strides) {
  // Same scheme as the Direct3D 9 streams, with 16 slots.
  Put(vertex_buffers_, 16, first, count, buffers);
  for (uint32_t i = 0; i < count && first + i < 16; ++i) {
    offsets_[first + i] = offsets != nullptr ? static_cast<UINT>(offsets[i]) : 0;
    strides_[first + i] = strides != nullptr ? strides[i] : 0;
  }
}

void NativeD3D10Device::SetIndexBuffer(NativeD3D10Buffer* buffer, uint64_t offset, uint32_t index_size) {
  Put(&index_buffer_, 1, 0, 1, &buffer);
  // With no buffer bound the format is unknown whatever the index size; otherwise 2 bytes means
  // 16-bit and any other size 32-bit.
  index_format_ = buffer == nullptr ? DXGI_FORMAT_UNKNOWN
                  : index_size == 2 ? DXGI_FORMAT_R16_UINT
                                    : DXGI_FORMAT_R32_UINT;
  index_offset_ = static_cast<UINT>(offset);
}

void NativeD3D10Device::SetSamplers(int stage, uint32_t first, uint32_t count, NativeD3D10Sampler* const* samplers) {
  // Stage is an index into stages_, here 0 vertex, 1 geometry, 2 pixel, as NativePushDescriptors
  // numbers them. It is not checked, so the caller must keep it in range.
  Put(stages_[stage].samplers, 16, first, count, samplers);
}
void NativeD3D10Device::SetViews(int stage, uint32_t first, uint32_t count, NativeD3D10Srv* const* views) {
  Put(stages_[stage].views, 128, first, count, views);
}
void NativeD3D10Device::SetConstantBuffers(int stage, uint32_t first, uint32_t count,
                                           NativeD3D10Buffer* const* buffers) {
  Put(stages_[stage].buffers, 14, first, count, buffers);
}
// Empties the slots through the setters, so that each bound object loses the reference Put took
// for it. ReleaseCommandList needs this before it counts. Viewports hold no references and stay.
void NativeD3D10Device::ReleaseAll() {
  for (int k = 0; k < 3; ++k) {
    SetSamplers(k, 0, 16, nullptr);
    SetViews(k, 0, 128, nullptr);
    SetConstantBuffers(k, 0, 14, nullptr);
  }
  SetVertexBuffers(0, 16, nullptr, nullptr, nullptr);
  SetIndexBuffer(nullptr, 0, 0);
}

HRESULT NativeD3D11Device::QueryInterface(REFIID riid, void** object) { return QueryFor(this, riid, object); }

template <class I>
HRESULT NativeD3D11Child<I>::QueryInterface(REFIID riid, void** object) {
  return QueryFor(this, riid, object);
}

HRESULT NativeD3D11Context::QueryInterface(REFIID riid, void** object) {
  // A null output falls through to QueryFor, which answers E_POINTER.
  if (object != nullptr && SameIid(riid, IID_ID3D11DeviceContext1)) {
    // The options decide whether this context offers the 11.1 interface. An armed "QueryInterface"
    // failure touches this id alone; IUnknown is still answered.
    if (!options_.context1 || Fails("QueryInterface")) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<ID3D11DeviceContext1*>(this);
    AddRef();
    return S_OK;
  }
  return QueryFor(this, riid, object);
}

void NativeD3D11Context::GetDevice(ID3D11Device** device) {
  if (device == nullptr) return;
  // On failure the output is nulled, so the caller can tell it from a device.
  if (Fails("GetDevice")) {
    *device = nullptr;
    return;
  }
  device_->AddRef();
  *device = device_;
}

// One body for the per-stage getters: method names the caller, so that each can be made to fail
// separately, and stage selects its table.
void NativeD3D11Context::ConstantBuffers1(const char* method, int stage, UINT first, UINT n, ID3D11Buffer** out,
                                          UINT* first_constant, UINT* count) {
  if (Fails(method)) return;
  for (UINT i = 0; i < n; ++i) {
    // Slots 14 and up are outside the table and answer null and zeros instead of being read.
    const bool in = first + i < 14;
    NativeBuffer* b = in ? stages_[stage].buffers[first + i] : nullptr;
    if (out != nullptr) {
      if (b != nullptr) b->AddRef();
      out[i] = b;
    }
    // Both numbers are in shader constants of 16 bytes each, as SetConstantBuffers stored them,
    // not in bytes.
    if (first_constant != nullptr) first_constant[i] = in ? stages_[stage].first_constant[first + i] : 0;
    if (count != nullptr) count[i] = in ? stages_[stage].constant_count[first + i] : 0;
  }
}

void NativeD3D11Context::IAGetVertexBuffers(UINT first, UINT n, ID3D11Buffer** buffers, UINT* strides, UINT* offsets) {
  if (Fails("IAGetVertexBuffers")) return;
  Get("IAGetVertexBuffers", vertex_buffers_, 32, first, n, buffers);
  for (UINT i = 0; i < n; ++i) {
    // As in Direct3D 10, slots beyond the table read 0; here it has 32 of them.
    if (strides != nullptr) strides[i] = first + i < 32 ? strides_[first + i] : 0;
    if (offsets != nullptr) offsets[i] = first + i < 32 ? offsets_[first + i] : 0;
  }
}

void NativeD3D11Context::IAGetIndexBuffer(ID3D11Buffer** buffer, DXGI_FORMAT* format, UINT* offset) {
  if (Fails("IAGetIndexBuffer")) return;
  if (buffer != nullptr) {
    if (index_buffer_ != nullptr) index_buffer_->AddRef();
    *buffer = index_buffer_;
  }
  if (format != nullptr) *format = index_format_;
  if (offset != nullptr) *offset = index_offset_;
}

void NativeD3D11Context::RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) {
  if (count == nullptr) return;
  // Failure, the count query and the copy work as in the Direct3D 10 version; the values here are
  // floating point, so nothing is rounded.
  if (Fails("RSGetViewports")) {
    *count = 0;
    return;
  }
  if (viewports == nullptr) {
    *count = viewport_count_;
    return;
  }
  const UINT n = std::min(*count, viewport_count_);
  for (UINT i = 0; i < n; ++i) viewports[i] = viewports_[i];
  *count = n;
}

void NativeD3D11Context::OMGetRenderTargetsAndUnorderedAccessViews(UINT rtv_count, ID3D11RenderTargetView** rtvs,
                                                                   ID3D11DepthStencilView** dsv, UINT uav_first,
                                                                   UINT uav_count, ID3D11UnorderedAccessView** uavs) {
  if (Fails("OMGetRenderTargetsAndUnorderedAccessViews")) return;
  // Render targets are not modelled here: the host's record keeps them.
  if (rtvs != nullptr)
    for (UINT i = 0; i < rtv_count; ++i) rtvs[i] = nullptr;
  if (dsv != nullptr) *dsv = nullptr;
  // Reads the pixel side's table, which SetUavs fills for stage 4; compute has its own.
  Get("OMGetRenderTargetsAndUnorderedAccessViews", pixel_uavs_, 64, uav_first, uav_count, uavs);
}

void NativeD3D11Context::CSGetUnorderedAccessViews(UINT first, UINT n, ID3D11UnorderedAccessView** out) {
  // Reads the compute table, so a view bound for pixel shaders does not show up here.
  Get("CSGetUnorderedAccessViews", compute_uavs_, 64, first, n, out);
}

void NativeD3D11Context::SetViewports(uint32_t first, uint32_t count, const reshade::api::viewport* viewports) {
  // RSSetViewports replaces the whole array; a first slot past 0 is the host's own.
  if (first != 0 || count > 16) return;
  // A null array leaves no viewport, whatever the count.
  viewport_count_ = viewports != nullptr ? count : 0;
  for (uint32_t i = 0; i < viewport_count_; ++i)
    viewports_[i] = {viewports[i].x,      viewports[i].y,         viewports[i].width,
                     viewports[i].height, viewports[i].min_depth, viewports[i].max_depth};
}

void NativeD3D11Context::SetVertexBuffers(uint32_t first, uint32_t count, NativeBuffer* const* buffers,
                                          const uint64_t* offsets, const uint32_t* strides) {
  Put(vertex_buffers_, 32, first, count, buffers);
  for (uint32_t i = 0; i < count && first + i < 32; ++i) {
    offsets_[first + i] = offsets != nullptr ? static_cast<UINT>(offsets[i]) : 0;
    strides_[first + i] = strides != nullptr ? strides[i] : 0;
  }
}

// Format and offset are kept with the binding, so unlike in Direct3D 9 one buffer can be bound
// with different index sizes over time without being changed itself.
void NativeD3D11Context::SetIndexBuffer(NativeBuffer* buffer, uint64_t offset, uint32_t index_size) {
  Put(&index_buffer_, 1, 0, 1, &buffer);
  index_format_ = buffer == nullptr ? DXGI_FORMAT_UNKNOWN
                  : index_size == 2 ? DXGI_FORMAT_R16_UINT
                                    : DXGI_FORMAT_R32_UINT;
  index_offset_ = static_cast<UINT>(offset);
}

void NativeD3D11Context::SetSamplers(int stage, uint32_t first, uint32_t count, NativeSampler* const* samplers) {
  // Stage runs from 0 to 5 in the order of the host's stage bits, vertex first and compute last,
  // and is not checked here.
  Put(stages_[stage].samplers, 16, first, count, samplers);
}
void NativeD3D11Context::SetViews(int stage, uint32_t first, uint32_t count, NativeSrv* const* views) {
  Put(stages_[stage].views, 128, first, count, views);
}
void NativeD3D11Context::SetConstantBuffers(int stage, uint32_t first, uint32_t count, NativeBuffer* const* buffers,
                                            const reshade::api::buffer_range* ranges) {
  Put(stages_[stage].buffers, 14, first, count, buffers);
  for (uint32_t i = 0; i < count && first + i < 14; ++i) {
    // No ranges, or a size of all ones, means the whole buffer.
    const bool whole = ranges == nullptr || ranges[i].size == UINT64_MAX;
    // Converts bytes to constants of 16 bytes: offset 256 and size 512 become first constant 16
    // and count 32. A whole buffer is reported as 4096 constants, the most one shader can see,
    // whatever its real size; its offset is still kept.
    stages_[stage].first_constant[first + i] = ranges != nullptr ? static_cast<UINT>(ranges[i].offset / 16) : 0;
    stages_[stage].constant_count[first + i] = whole ? 4096 : static_cast<UINT>(ranges[i].size / 16);
  }
}
void NativeD3D11Context::SetUavs(int stage, uint32_t first, uint32_t count, NativeUav* const* views) {
  // Stage 5 is compute; any other value lands in the pixel table, so callers must filter the
  // stages first.
  Put(stage == 5 ? compute_uavs_ : pixel_uavs_, 64, first, count, views);
}
#endif

Natives& Natives::Get() {
  static Natives natives;
  return natives;
}

// Read when a command list is created, so a call has to come before the device's lists are made;
// those that exist keep the options they were built with. The device is a mere key here and is not
// dereferenced.
void Natives::SetOptions(const Device* device, NativeOptions options) {
  std::lock_guard lock(mutex_);
  options_[device] = std::move(options);
}

// Returns the new object's interface address as the native handle, or 0 when the api has none, as
// for every api on Windows. The cast to the interface comes before the conversion to an integer
// because a base's address may differ from the object's; Entry and ReleaseCommandList repeat the
// same cast to find it again.
uint64_t Natives::NewCommandList([[maybe_unused]] CommandList* list, reshade::api::device_api api) {
#ifndef _WIN32
  std::lock_guard lock(mutex_);
  if (api == reshade::api::device_api::d3d12) {
    d3d12_lists_.push_back(std::make_unique<NativeD3D12List>(list));
    return reinterpret_cast<uintptr_t>(static_cast<ID3D12GraphicsCommandList*>(d3d12_lists_.back().get()));
  }
  if (api == reshade::api::device_api::d3d9) {
    // Defaults apply when no options were set for the list's device.
    NativeOptions options;
    if (auto it = options_.find(list->device()); it != options_.end()) options = it->second;
    auto e = std::make_unique<ContextEntry>();
    e->d3d9 = std::make_unique<NativeD3D9Device>(options);
    // The entry stays here after the list's release, so a pointer that a module kept still refers
    // to an object; Reset is what destroys it.
    contexts_.push_back(std::move(e));
    return reinterpret_cast<uintptr_t>(static_cast<IDirect3DDevice9*>(contexts_.back()->d3d9.get()));
  }
  if (api == reshade::api::device_api::d3d10) {
    NativeOptions options;
    if (auto it = options_.find(list->device()); it != options_.end()) options = it->second;
    auto e = std::make_unique<ContextEntry>();
    e->d3d10 = std::make_unique<NativeD3D10Device>(options);
    contexts_.push_back(std::move(e));
    return reinterpret_cast<uintptr_t>(static_cast<ID3D10Device*>(contexts_.back()->d3d10.get()));
  }
  if (api == reshade::api::device_api::d3d11) {
    NativeOptions options;
    if (auto it = options_.find(list->device()); it != options_.end()) options = it->second;
    auto e = std::make_unique<ContextEntry>();
    e->device = std::make_unique<NativeD3D11Device>(options);
    // Each Direct3D 11 list has a device object of its own, which must exist first because the
    // context points to it.
    e->context = std::make_unique<NativeD3D11Context>(e->device.get(), options);
    contexts_.push_back(std::move(e));
    return reinterpret_cast<uintptr_t>(static_cast<ID3D11DeviceContext*>(contexts_.back()->context.get()));
  }
#else
  (void)api;
#endif
  return 0;
}

// Gives up the host's reference on a list's native object and returns what is still held, as pairs
// of name and count. An empty name stands for the list itself. An unknown handle or 0 gives an
// empty result.
std::vector<std::pair<std::string, long>> Natives::ReleaseCommandList([[maybe_unused]] uint64_t native) {
  std::vector<std::pair<std::string, long>> held;
#ifndef _WIN32
  if (native == 0) return held;
  std::lock_guard lock(mutex_);
  for (auto& l : d3d12_lists_)
    if (native == reinterpret_cast<uintptr_t>(static_cast<ID3D12GraphicsCommandList*>(l.get()))) {
      // Cut from the host's list first, since the object stays in d3d12_lists_ and its recording
      // methods skip their work when they have no list.
      l->Detach();
      // Drops the reference the object started with. Reaching zero does not free it, which is why
      // refs can be read next; whatever is left was added and not given back.
      l->Release();
      if (l->refs() > 0) held.emplace_back("", l->refs());
      return held;
    }
  if (ContextEntry* e = Entry(native); e != nullptr && e->d3d9 != nullptr) {
    NativeD3D9Device& d = *e->d3d9;
    // The slots are emptied before anything is counted: HeldStandIns leaves out this entry's own
    // bindings when it subtracts, so any still in place would be reported as held.
    d.SetStreams(0, NativeD3D9Device::kMaxStreams, nullptr, nullptr, nullptr);
    d.SetIndices(nullptr, 0);
    d.Release();
    if (d.refs() > 0) held.emplace_back("", d.refs());
    HeldStandIns(*e, held);
    return held;
  }
  if (ContextEntry* e = Entry(native); e != nullptr && e->d3d10 != nullptr) {
    NativeD3D10Device& d = *e->d3d10;
    d.ReleaseAll();
    d.Release();
    if (d.refs() > 0) held.emplace_back("", d.refs());
    HeldStandIns(*e, held);
    return held;
  }
  // The two other kinds have returned above, so this entry has a Direct3D 11 context and device.
  if (ContextEntry* e = Entry(native)) {
    // The context lets go of what it binds, as a released one does, before the count.
    NativeD3D11Context& c = *e->context;
    // Clears the whole length of every table, for all six stages.
    for (int k = 0; k < 6; ++k) {
      c.SetSamplers(k, 0, 16, nullptr);
      c.SetViews(k, 0, 128, nullptr);
      c.SetConstantBuffers(k, 0, 14, nullptr, nullptr);
    }
    // Stage 4 selects the pixel table and 5 the compute one, and each has to be emptied.
    c.SetUavs(4, 0, 64, nullptr);
    c.SetUavs(5, 0, 64, nullptr);
    c.SetVertexBuffers(0, 32, nullptr, nullptr, nullptr);
    c.SetIndexBuffer(nullptr, 0, 0);
    c.Release();
    if (c.refs() > 0) held.emplace_back("", c.refs());
    // The device still has its own first reference, which is not dropped here: a count of 3 is
    // reported as 2 held.
    if (e->device->refs() > 1) held.emplace_back("device of the list", e->device->refs() - 1);
    HeldStandIns(*e, held);
  }
#endif
  return held;
}

// Makes the native object behind a host device and returns its interface address: Direct3D 9 on
// both platforms, Direct3D 12 on Linux, and 0 for the rest.
uint64_t Natives::NewDevice([[maybe_unused]] Device* device, [[maybe_unused]] reshade::api::device_api api) {
#ifdef _WIN32
  if (api == reshade::api::device_api::d3d9) {
    auto stand_in = std::make_shared<D3D9DeviceStandIn>(D3D9DeviceStandIn{D3D9DeviceTable(), device});
    std::lock_guard lock(mutex_);
    d3d9_device_stand_ins_.push_back(stand_in);
    return reinterpret_cast<uintptr_t>(stand_in.get());
  }
#endif
#ifndef _WIN32
  if (api == reshade::api::device_api::d3d9) {
    std::lock_guard lock(mutex_);
    // Built with default options: those from SetOptions reach the objects of command lists, not
    // this one.
    d3d9_devices_.push_back(std::make_unique<NativeD3D9Device>(NativeOptions{}));
    // The owner is what lets SetDialogBoxMode and StretchRect write to the trace and look up
    // resources.
    d3d9_devices_.back()->set_owner(device);
    return reinterpret_cast<uintptr_t>(static_cast<IDirect3DDevice9*>(d3d9_devices_.back().get()));
  }
  if (api != reshade::api::device_api::d3d12) return 0;
  std::lock_guard lock(mutex_);
  d3d12_devices_.push_back(std::make_unique<NativeD3D12Device>(device));
  return reinterpret_cast<uintptr_t>(static_cast<ID3D12Device*>(d3d12_devices_.back().get()));
#else
  return 0;
#endif
}

// Handles Direct3D 12 devices; any other handle matches nothing and is ignored. The object itself
// remains until Reset.
void Natives::ReleaseDevice([[maybe_unused]] uint64_t native) {
#ifndef _WIN32
  if (native == 0) return;
  std::lock_guard lock(mutex_);
  for (auto& d : d3d12_devices_)
    if (native == reinterpret_cast<uintptr_t>(static_cast<ID3D12Device*>(d.get()))) {
      // Detached before the release, because a module that kept a reference can still call it
      // after the host device is gone.
      d->Detach();
      d->Release();
      return;
    }
#endif
}

void Natives::Reset() {
  std::lock_guard lock(mutex_);
  options_.clear();
  set_dialog_box_mode.Clear();
  d3d9_device_stand_ins_.clear();
#ifndef _WIN32
  d3d12_devices_.clear();
  d3d9_devices_.clear();
  d3d12_lists_.clear();
  contexts_.clear();
#endif
}

#ifndef _WIN32
// Takes no lock: each caller already holds mutex_. The pointer stays good while contexts_ grows,
// because the vector holds owning pointers and not the entries themselves.
Natives::ContextEntry* Natives::Entry(uint64_t native) {
  for (auto& e : contexts_) {
    if (e->d3d9 != nullptr && native == reinterpret_cast<uintptr_t>(static_cast<IDirect3DDevice9*>(e->d3d9.get())))
      return e.get();
    if (e->d3d10 != nullptr && native == reinterpret_cast<uintptr_t>(static_cast<ID3D10Device*>(e->d3d10.get())))
      return e.get();
    if (e->context != nullptr &&
        native == reinterpret_cast<uintptr_t>(static_cast<ID3D11DeviceContext*>(e->context.get())))
      return e.get();
  }
  return nullptr;
}

void Natives::HeldStandIns(const ContextEntry& e, std::vector<std::pair<std::string, long>>& held) const {
  for (const auto& [key, object] : e.children) {
    long refs = object->refs() - 1;
    for (const auto& other : contexts_) {
      if (other.get() == &e) continue;
      if (other->d3d9 != nullptr) refs -= other->d3d9->Holds(object.get());
      if (other->d3d10 != nullptr) refs -= other->d3d10->Holds(object.get());
      if (other->context != nullptr) refs -= other->context->Holds(object.get());
    }
    if (refs <= 0) continue;
    // Reported under the name of the host handle it stands for, or that handle in hex when it has
    // no name.
    std::string name = Names::Get(key.second);
    held.emplace_back(name.empty() ? Hex(key.second, 16) : name, refs);
  }
}

// Null for 0, an unknown handle or a list of another api, which is how the bind functions below
// find the api. The lock covers just the lookup; the object stays valid until Reset.
NativeD3D10Device* Natives::D3D10Device(uint64_t native) {
  if (native == 0) return nullptr;
  std::lock_guard lock(mutex_);
  ContextEntry* e = Entry(native);
  return e != nullptr ? e->d3d10.get() : nullptr;
}

namespace {
template <class T> constexpr int kKind10 = 0;
template <> constexpr int kKind10<NativeD3D10Srv> = 1;
template <> constexpr int kKind10<NativeD3D10Sampler> = 3;
template <class T> using Interface10 = std::conditional_t<
    kKind10<T> == 0, ID3D10Buffer, std::conditional_t<kKind10<T> == 1, ID3D10ShaderResourceView, ID3D10SamplerState>>;
}  // namespace

// Returns the object that represents a host handle on this device, making it on first use; later
// calls with the same kind and handle give the same one. A null device or handle 0 gives null,
// which the setters store as an empty slot.
template <class T>
T* Natives::D3D10StandIn(NativeD3D10Device* device, uint64_t handle) {
  if (device == nullptr || handle == 0) return nullptr;
  std::lock_guard lock(mutex_);
  ContextEntry* e = nullptr;
  for (auto& c : contexts_) {
    if (c->d3d10.get() == device) e = c.get();
    if (c->d3d10 == nullptr) continue;
    if (auto it = c->by_address.find(handle); it != c->by_address.end()) {
      for (auto& [key, object] : c->children)
        if (object.get() == it->second && key.first == kKind10<T>) return static_cast<T*>(object.get());
      return nullptr;
    }
  }
  if (e == nullptr) return nullptr;
  // Indexing creates an empty slot for a new key, which is filled just below.
  auto& slot = e->children[{kKind10<T>, handle}];
  if (slot == nullptr) {
    auto made = std::make_shared<T>(device);
    const uint64_t address = reinterpret_cast<uintptr_t>(static_cast<Interface10<T>*>(made.get()));
    std::string name = Names::Get(handle);
    if (name.empty()) name = Names::Apply(Hex(handle, 16));
    Names::Set(address, name);
    // Recorded so that a later bind by this address finds the object again.
    e->by_address[address] = made.get();
    slot = made;
  }
  return static_cast<T*>(slot.get());
}

NativeD3D9Device* Natives::D3D9Device(uint64_t native) {
  if (native == 0) return nullptr;
  std::lock_guard lock(mutex_);
  ContextEntry* e = Entry(native);
  return e != nullptr ? e->d3d9.get() : nullptr;
}

// Works like D3D10StandIn, but buffers are the one kind here, so the key's kind is 0 and a match
// by address needs no check of it.
NativeD3D9Buffer* Natives::D3D9StandIn(NativeD3D9Device* device, uint64_t handle) {
  if (device == nullptr || handle == 0) return nullptr;
  std::lock_guard lock(mutex_);
  ContextEntry* e = nullptr;
  for (auto& c : contexts_) {
    if (c->d3d9.get() == device) e = c.get();
    if (auto it = c->by_address.find(handle); it != c->by_address.end() && c->d3d9 != nullptr)
      return static_cast<NativeD3D9Buffer*>(it->second);
  }
  if (e == nullptr) return nullptr;
  auto& slot = e->children[{0, handle}];
  if (slot == nullptr) {
    auto made = std::make_shared<NativeD3D9Buffer>();
    // Points at the device's own failure set, so that the buffer's GetDesc fails when that
    // device's options say so.
    made->fail = &device->options().fail;
    std::string name = Names::Get(handle);
    if (name.empty()) name = Names::Apply(Hex(handle, 16));
    // Both interface addresses are recorded, because GetIndices hands out one and GetStreamSource
    // the other, and either may be bound again.
    for (const uint64_t address : {reinterpret_cast<uintptr_t>(static_cast<IDirect3DIndexBuffer9*>(made.get())),
                                   reinterpret_cast<uintptr_t>(static_cast<IDirect3DVertexBuffer9*>(made.get()))}) {
      Names::Set(address, name);
      e->by_address[address] = made.get();
    }
    slot = made;
  }
  return static_cast<NativeD3D9Buffer*>(slot.get());
}

NativeD3D11Context* Natives::Context(uint64_t native) {
  if (native == 0) return nullptr;
  std::lock_guard lock(mutex_);
  ContextEntry* e = Entry(native);
  return e != nullptr ? e->context.get() : nullptr;
}

namespace {
// Tells the kinds apart in the children keys, as kKind10 does, with unordered access views added.
template <class T> constexpr int kKind = 0;
template <> constexpr int kKind<NativeSrv> = 1;
template <> constexpr int kKind<NativeUav> = 2;
template <> constexpr int kKind<NativeSampler> = 3;
template <class T> using Interface = std::conditional_t<
    kKind<T> == 0, ID3D11Buffer,
    std::conditional_t<kKind<T> == 1, ID3D11ShaderResourceView,
                       std::conditional_t<kKind<T> == 2, ID3D11UnorderedAccessView, ID3D11SamplerState>>>;
}  // namespace

template <class T>
T* Natives::StandIn(NativeD3D11Context* context, uint64_t handle) {
  if (context == nullptr || handle == 0) return nullptr;
  std::lock_guard lock(mutex_);
  ContextEntry* e = nullptr;
  for (auto& c : contexts_)
    if (c->context.get() == context) e = c.get();
  // A context that is not in the books gives null, even if the handle would match a known address.
  if (e == nullptr) return nullptr;
  // A stand-in re-bound by its address (what capture handed out) is itself, of any list.
  for (auto& c : contexts_)
    if (auto it = c->by_address.find(handle); it != c->by_address.end()) {
      // Goes back to the owning entry for the kind, since by_address does not hold it; a mismatch
      // gives null.
      for (auto& [key, object] : c->children)
        if (object.get() == it->second && key.first == kKind<T>) return static_cast<T*>(object.get());
      return nullptr;
    }
  auto& slot = e->children[{kKind<T>, handle}];
  if (slot == nullptr) {
    auto made = std::make_shared<T>(e->device.get());
    const uint64_t address = reinterpret_cast<uintptr_t>(static_cast<Interface<T>*>(made.get()));
    std::string name = Names::Get(handle);
    if (name.empty()) name = Names::Apply(Hex(handle, 16));
    Names::Set(address, name);
    e->by_address[address] = made.get();
    slot = made;
  }
  return static_cast<T*>(slot.get());
}
// The template's body is in this source file, so these instantiations are what other sources link
// against; a further type needs a line here.
template NativeBuffer* Natives::StandIn<NativeBuffer>(NativeD3D11Context*, uint64_t);
template NativeSrv* Natives::StandIn<NativeSrv>(NativeD3D11Context*, uint64_t);
template NativeUav* Natives::StandIn<NativeUav>(NativeD3D11Context*, uint64_t);
template NativeSampler* Natives::StandIn<NativeSampler>(NativeD3D11Context*, uint64_t);
#endif

// The process layer's side of sim/host/devices.h.
uint64_t NewNativeCommandList(CommandList* list, reshade::api::device_api api) {
  return Natives::Get().NewCommandList(list, api);
}
std::vector<std::pair<std::string, long>> ReleaseNativeCommandList(uint64_t native) {
  return Natives::Get().ReleaseCommandList(native);
}
uint64_t NewNativeDevice(Device* device, reshade::api::device_api api) { return Natives::Get().NewDevice(device, api); }
void ReleaseNativeDevice(uint64_t native) { Natives::Get().ReleaseDevice(native); }

#ifndef _WIN32
void NativeBindViewports(uint64_t native, uint32_t first, uint32_t count, const reshade::api::viewport* viewports) {
  // Tries each api in turn. A Direct3D 9 or 12 handle matches neither lookup, and the call does
  // nothing.
  if (NativeD3D10Device* d = Natives::Get().D3D10Device(native)) return d->SetViewports(first, count, viewports);
  if (NativeD3D11Context* c = Natives::Get().Context(native)) c->SetViewports(first, count, viewports);
}

void NativeBindVertexBuffers(uint64_t native, uint32_t first, uint32_t count, const reshade::api::resource* buffers,
                             const uint64_t* offsets, const uint32_t* strides) {
  if (NativeD3D9Device* d = Natives::Get().D3D9Device(native)) {
    // Checked before the subtraction, which would otherwise wrap around to a huge count.
    if (first >= NativeD3D9Device::kMaxStreams) return;
    // Keeps the loop within the local array: with 16 streams, first 14 and count 5 leaves 2.
    count = std::min<uint32_t>(count, NativeD3D9Device::kMaxStreams - first);
    NativeD3D9Buffer* stand_ins[NativeD3D9Device::kMaxStreams] = {};
    for (uint32_t i = 0; i < count; ++i)
      stand_ins[i] = buffers != nullptr ? Natives::Get().D3D9StandIn(d, buffers[i].handle) : nullptr;
    d->SetStreams(first, count, stand_ins, offsets, strides);
    return;
  }
  if (NativeD3D10Device* d = Natives::Get().D3D10Device(native)) {
    if (first >= 16) return;
    count = std::min<uint32_t>(count, 16 - first);
    NativeD3D10Buffer* stand_ins[16] = {};
    for (uint32_t i = 0; i < count; ++i)
      stand_ins[i] = buffers != nullptr ? Natives::Get().D3D10StandIn<NativeD3D10Buffer>(d, buffers[i].handle) : nullptr;
    d->SetVertexBuffers(first, count, stand_ins, offsets, strides);
    return;
  }
  NativeD3D11Context* c = Natives::Get().Context(native);
  if (c == nullptr || first >= 32) return;
  // Same clamp for 32 slots: first 30 and count 4 leaves 2.
  count = std::min<uint32_t>(count, 32 - first);
  NativeBuffer* stand_ins[32] = {};
  for (uint32_t i = 0; i < count; ++i)
    stand_ins[i] = buffers != nullptr ? Natives::Get().StandIn<NativeBuffer>(c, buffers[i].handle) : nullptr;
  c->SetVertexBuffers(first, count, stand_ins, offsets, strides);
}

void NativeBindIndexBuffer(uint64_t native, reshade::api::resource buffer, uint64_t offset, uint32_t index_size) {
  if (NativeD3D9Device* d = Natives::Get().D3D9Device(native)) {
    d->SetIndices(Natives::Get().D3D9StandIn(d, buffer.handle), index_size);
    return;
  }
  if (NativeD3D10Device* d = Natives::Get().D3D10Device(native)) {
    d->SetIndexBuffer(Natives::Get().D3D10StandIn<NativeD3D10Buffer>(d, buffer.handle), offset, index_size);
    return;
  }
  if (NativeD3D11Context* c = Natives::Get().Context(native))
    c->SetIndexBuffer(Natives::Get().StandIn<NativeBuffer>(c, buffer.handle), offset, index_size);
}

// Spreads one descriptor update over every stage named in the mask. The param number selects the
// table: 0 samplers, 1 shader resource views, 2 constant buffers and, for Direct3D 11 alone, 3
// unordered access views.
void NativePushDescriptors(uint64_t native, reshade::api::shader_stage stages, uint32_t param,
                           const reshade::api::descriptor_table_update& u) {
  if (NativeD3D10Device* d = Natives::Get().D3D10Device(native)) {
    // 128 is the size of the local arrays below; a larger update is ignored whole, not cut short.
    if (param > 2 || u.descriptors == nullptr || u.count > 128) return;
    const uint32_t first = u.binding + u.array_offset;
    const auto mask = static_cast<uint32_t>(stages);
    // Vertex, geometry and pixel: the stages Direct3D 10 has.
    const int kBits[3] = {0, 3, 4};
    for (int k = 0; k < 3; ++k) {
      // The index k counts Direct3D 10's stages while kBits gives their place in the mask: a mask
      // of 0x11 has bits 0 and 4 set, so k 0 and 2 run, vertex and pixel.
      if (((mask >> kBits[k]) & 1) == 0) continue;
      if (param == 0) {
        NativeD3D10Sampler* v[128] = {};
        const auto* items = static_cast<const uint64_t*>(u.descriptors);
        for (uint32_t i = 0; i < u.count; ++i) v[i] = Natives::Get().D3D10StandIn<NativeD3D10Sampler>(d, items[i]);
        // Up to 128 samplers may be passed here; Put drops those past the 16 slots.
        d->SetSamplers(k, first, u.count, v);
      } else if (param == 1) {
        NativeD3D10Srv* v[128] = {};
        const auto* items = static_cast<const uint64_t*>(u.descriptors);
        for (uint32_t i = 0; i < u.count; ++i) v[i] = Natives::Get().D3D10StandIn<NativeD3D10Srv>(d, items[i]);
        d->SetViews(k, first, u.count, v);
      } else {
        NativeD3D10Buffer* v[128] = {};
        const auto* ranges = static_cast<const reshade::api::buffer_range*>(u.descriptors);
        for (uint32_t i = 0; i < u.count; ++i)
          v[i] = Natives::Get().D3D10StandIn<NativeD3D10Buffer>(d, ranges[i].buffer.handle);
        // Offsets and sizes of the ranges are not passed on: Direct3D 10 binds whole constant
        // buffers.
        d->SetConstantBuffers(k, first, u.count, v);
      }
    }
    return;
  }
  NativeD3D11Context* c = Natives::Get().Context(native);
  if (c == nullptr || param > 3 || u.descriptors == nullptr || u.count > 128) return;
  const auto mask = static_cast<uint32_t>(stages);
  for (int k = 0; k < 6; ++k) {
    // Here the bit number is the stage index itself, since Direct3D 11 has all six.
    if (((mask >> k) & 1) == 0) continue;
    const uint32_t first = u.binding + u.array_offset;
    switch (param) {
      case 0: {
        NativeSampler* s[128] = {};
        const auto* items = static_cast<const uint64_t*>(u.descriptors);
        for (uint32_t i = 0; i < u.count; ++i) s[i] = Natives::Get().StandIn<NativeSampler>(c, items[i]);
        c->SetSamplers(k, first, u.count, s);
        break;
      }
      case 1: {
        NativeSrv* v[128] = {};
        const auto* items = static_cast<const uint64_t*>(u.descriptors);
        for (uint32_t i = 0; i < u.count; ++i) v[i] = Natives::Get().StandIn<NativeSrv>(c, items[i]);
        c->SetViews(k, first, u.count, v);
        break;
      }
      case 2: {
        NativeBuffer* b[128] = {};
        const auto* ranges = static_cast<const reshade::api::buffer_range*>(u.descriptors);
        for (uint32_t i = 0; i < u.count; ++i) b[i] = Natives::Get().StandIn<NativeBuffer>(c, ranges[i].buffer.handle);
        // The ranges go along with the buffers, because the 11.1 getters report the bound part of
        // each.
        c->SetConstantBuffers(k, first, u.count, b, ranges);
        break;
      }
      case 3: {
        // Just pixel and compute have tables for these views. The break leaves the switch, so the
        // loop goes on to the next stage.
        if (k != 4 && k != 5) break;
        NativeUav* v[128] = {};
        const auto* items = static_cast<const uint64_t*>(u.descriptors);
        for (uint32_t i = 0; i < u.count; ++i) v[i] = Natives::Get().StandIn<NativeUav>(c, items[i]);
        c->SetUavs(k, first, u.count, v);
        break;
      }
    }
  }
}

void NativeBindSampler(uint64_t native, uint32_t sampler, const reshade::api::sampler_desc& desc) {
  NativeD3D9Device* d = Natives::Get().D3D9Device(native);
  if (d == nullptr) return;
  // The addressing modes are carried over as plain numbers; the other fields of the description
  // are left out. A sampler number outside Direct3D 9's ranges is refused by SetSamplerState, and
  // that result is ignored.
  d->SetSamplerState(sampler, D3DSAMP_ADDRESSU, static_cast<DWORD>(desc.address_u));
  d->SetSamplerState(sampler, D3DSAMP_ADDRESSV, static_cast<DWORD>(desc.address_v));
  d->SetSamplerState(sampler, D3DSAMP_ADDRESSW, static_cast<DWORD>(desc.address_w));
}
#else
// Empty on Windows, where NewCommandList returns 0 and there is no object to bind on; the host can
// call these on both platforms alike.
void NativeBindSampler(uint64_t, uint32_t, const reshade::api::sampler_desc&) {}
void NativeBindViewports(uint64_t, uint32_t, uint32_t, const reshade::api::viewport*) {}
void NativeBindVertexBuffers(uint64_t, uint32_t, uint32_t, const reshade::api::resource*, const uint64_t*,
                             const uint32_t*) {}
void NativeBindIndexBuffer(uint64_t, reshade::api::resource, uint64_t, uint32_t) {}
void NativePushDescriptors(uint64_t, reshade::api::shader_stage, uint32_t, const reshade::api::descriptor_table_update&) {}
#endif

}  // namespace talvex::sim
